// One track read from an arbitrary track object; its entry's size must be
// what the writer writes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "diag.h"
#include "qxsc.h"
#include "qxscmeta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Util::DebugLevel::printDebugLevel = 0;
  std::vector<char> bytes(data, data + size);
  QXSC::Scan s(bytes.empty() ? nullptr : bytes.data(), bytes.size());
  QXSC::Track t(s);
  const uint32_t len = t.getSendLen(false);
  std::string out(len + 8, '\x55');
  char* p = &out[0];
  t.writeTo(p);
  if (p != out.data() + len || out.compare(len, 8, std::string(8, '\x55'))) abort();
  return 0;
}
