// The lenient JSON reader on arbitrary text, then both writers on the tree.
// The text is read a second time through a stream that cannot seek, which
// takes another path through the reader and must give the same tree.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <istream>
#include <streambuf>
#include <string>

#include "json.h"

namespace {
class OneWayBuf : public std::streambuf {
 public:
  OneWayBuf(const char* data, size_t size) {
    char* p = const_cast<char*>(data);  // only ever read
    setg(p, p, p + size);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  JSON::Value v = JSON::fromString(std::string(text, size));
  v.toString();
  v.toPrettyString();
  OneWayBuf buf(text, size);
  std::istream in(&buf);
  if (JSON::Value(in) != v) abort();
  return 0;
}
