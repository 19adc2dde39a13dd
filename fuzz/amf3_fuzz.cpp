// AMF3 decoding of arbitrary bytes: parse3, then Print the tree and a copy
// of it, which must render the same; parseOne3 from the start must give the
// first top-level value.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "amf3.h"
#include "diag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Util::DebugLevel::printDebugLevel = 0;  // the decoder's messages would drown the fuzzer's
  AMF::Object3 root = AMF::parse3(data, (unsigned int)size);
  std::string printed = root.Print("");
  AMF::Object3 copy = root;
  if (copy.Print("") != printed) abort();
  if (size > 0) {
    unsigned int len = (unsigned int)size, i = 0;
    AMF::Object3 first = AMF::parseOne3(data, len, i, "");
    if (i > len || root.hasContent() == 0) abort();
    if (first.Print("") != root.getContent(0).Print("")) abort();
  }
  return 0;
}
