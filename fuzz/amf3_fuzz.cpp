// AMF3 decoding of arbitrary bytes: parse3, then Print the tree and a copy
// of it, which must render the same; parseOne3 from the start must give the
// first top-level value. For one input in eight, the bytes repeated past
// the size where parse3 builds a large tree its own way must give, value by
// value, what parseOne3 gives. Then the decoded tree is taken apart: a
// child added to each decoded container, and the containers moved out of
// it, so that the sanitizers see every part go once.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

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
  if (size > 0 && data[size - 1] % 8 == 0) {
    std::string big;
    while (big.size() < (80u << 10)) big.append((const char*)data, size);
    AMF::Object3 whole = AMF::parse3(big);
    const unsigned char* d = (const unsigned char*)big.data();
    unsigned int len = (unsigned int)big.size(), i = 0, k = 0;
    while (i < len) {
      unsigned int before = i;
      AMF::Object3 one = AMF::parseOne3(d, len, i, "");
      if (k >= whole.hasContent() || whole.getContent((int)k).Print("") != one.Print("")) abort();
      ++k;
      if (i <= before) break;
    }
    if (k != whole.hasContent()) abort();
  }
  // Breadth first over the top-level values' containers, at most a few
  // thousand of them.
  std::vector<AMF::Object3> taken;
  for (unsigned int k = 0; k < root.hasContent() && taken.size() < 4096; ++k) {
    AMF::Object3& one = *root.getContentP((int)k);
    if (one.hasContent()) taken.push_back(std::move(one));
  }
  for (size_t k = 0; k < taken.size() && taken.size() < 4096; ++k) {
    unsigned int n = taken[k].hasContent();
    taken[k].addContent(AMF::Object3("added", std::string(20 + k % 20, 'x'), AMF::AMF3_STRING));
    for (unsigned int c = 0; c < n && taken.size() < 4096; ++c) {
      AMF::Object3 child = taken[k].getContent((int)c);  // a copy leaves the block whole
      if (child.hasContent()) taken.push_back(std::move(child));
    }
  }
  return 0;
}
