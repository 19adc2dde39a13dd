// Every scanner lookup, conversion and rendering over arbitrary bytes.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "diag.h"
#include "qxsc.h"

namespace {
void visit(const QXSC::Scan& s, int depth) {
  (void)s.getType();
  (void)s.asBool();
  (void)s.asInt();
  (void)s.asString();
  char* out;
  unsigned int len;
  s.getString(out, len);
  (void)s.getMember("data");
  (void)s.getMember(std::string("time"));
  (void)s.hasMember("a", 1);
  unsigned int n = s.getSize();
  if (depth >= 3) return;
  // A bounded number of positions, one past the last included.
  for (unsigned int i = 0; i <= n && i < 16; ++i) {
    (void)s.getIndiceName(i);
    visit(s.getIndice(i), depth + 1);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Util::DebugLevel::printDebugLevel = 0;  // messages are expected here
  // An exactly sized copy, so that a read past the end is caught.
  std::vector<char> bytes(data, data + size);
  QXSC::Scan s(bytes.empty() ? nullptr : bytes.data(), bytes.size());
  visit(s, 0);
  (void)s.toPrettyString(0);
  (void)s.asJSON();
  return 0;
}
