// A packet taken from arbitrary bytes, then every accessor.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "bit.h"
#include "diag.h"
#include "qxsc.h"

namespace {
void use(const QXSC::Packet& p) {
  (void)(bool)p;
  (void)p.getVersion();
  (void)p.getDataLen();
  (void)p.getPayloadLen();
  (void)p.getTime();
  (void)p.getTrackId();
  char* out;
  unsigned int len;
  p.getString("data", out, len);
  std::string s;
  p.getString("datatype", s);
  int i;
  p.getInt("offset", i);
  bool flag;
  p.getFlag("keyframe", flag);
  (void)p.hasMember("bpos");
  (void)p.getScan().toPrettyString(0);
  (void)p.toJSON();
  (void)p.toSummary();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Util::DebugLevel::printDebugLevel = 0;  // messages are expected here
  std::vector<char> bytes(data, data + size);
  const char* d = bytes.empty() ? nullptr : bytes.data();
  QXSC::Packet borrowed(d, (unsigned int)size, true);
  use(borrowed);
  QXSC::Packet owned(d, (unsigned int)size, false);
  use(owned);
  QXSC::Packet copy(owned);
  use(copy);
  // Taking the length from the header is for bytes known to hold it all.
  if (size >= 8 && (uint64_t)Bit::btohl(d + 4) + 8 <= size) {
    borrowed.reInit(d, 0, true);
    use(borrowed);
  }
  return 0;
}
