// The lenient JSON reader on arbitrary text, then both writers on the tree.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JSON::Value v = JSON::fromString(std::string(reinterpret_cast<const char*>(data), size));
  v.toString();
  v.toPrettyString();
  return 0;
}
