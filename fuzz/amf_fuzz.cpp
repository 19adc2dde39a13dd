// AMF0 decoding of arbitrary bytes: parse, then Print and Pack the tree.
// The streaming rendering the analyser uses must equal Print of the tree,
// and a tree without error nodes must survive Pack and a second decode.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "amf.h"
#include "diag.h"

namespace {
// Whether Pack then parse must give the same tree back: not when it holds
// error nodes (the only containers below the root), nor when a member's
// name is empty (a typed object's empty class name), since an empty key
// reads as the end of its object.
bool roundTrips(AMF::Object& root) {
  std::vector<AMF::Object*> todo{&root};
  while (!todo.empty()) {
    AMF::Object* o = todo.back();
    todo.pop_back();
    AMF::obj0type t = o->GetType();
    bool members = t == AMF::AMF0_OBJECT || t == AMF::AMF0_ECMA_ARRAY || t == AMF::AMF0_TYPED_OBJ;
    for (unsigned k = 0; k < o->hasContent(); ++k) {
      AMF::Object* c = o->getContentP(k);
      if (c->GetType() == AMF::AMF0_CONTAINER) return false;
      if (members && c->Indice().empty()) return false;
      todo.push_back(c);
    }
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Util::DebugLevel::printDebugLevel = 0;  // the decoder's messages would drown the fuzzer's
  AMF::Object root = AMF::parse(data, (unsigned int)size);
  std::string printed = root.Print("");
  std::string streamed;
  AMF::printParsed(
      data, size, [&streamed](std::string& piece) { streamed += piece; }, 4096);
  if (streamed != printed) abort();
  std::string packed = root.Pack();
  if (roundTrips(root) && AMF::parse(packed).Print("") != printed) abort();
  return 0;
}
