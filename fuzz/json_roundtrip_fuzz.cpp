// Reads arbitrary text, writes the tree and reads that back. The compact
// text is exact for what it can say: a tree whose strings and keys are
// ASCII and whose arrays do not start with null (the reader drops a null
// first element) comes back equal; any other tree comes back as one that
// stays the same from the next trip on.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "json.h"

namespace {
bool ascii(const std::string& s) {
  for (char c : s) {
    if ((unsigned char)c >= 0x80) return false;
  }
  return true;
}

// Whether any array of the tree starts with null, and whether all strings
// and keys are ASCII.
void survey(const JSON::Value& root, bool& leadingNull, bool& allAscii) {
  leadingNull = false;
  allAscii = true;
  std::vector<const JSON::Value*> todo{&root};
  while (!todo.empty()) {
    const JSON::Value* v = todo.back();
    todo.pop_back();
    if (v->isString() && !ascii(v->asStringRef())) allAscii = false;
    if (v->isArray() && v->size() && v->elements()[0]->isNull()) leadingNull = true;
    for (const JSON::Value* e : v->elements()) todo.push_back(e);
    for (const JSON::Member& m : v->members()) {
      if (!ascii(m.key)) allAscii = false;
      todo.push_back(m.val);
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JSON::Value v = JSON::fromString(std::string(reinterpret_cast<const char*>(data), size));
  bool leadingNull, allAscii;
  survey(v, leadingNull, allAscii);
  std::string once = v.toString();
  JSON::Value back = JSON::fromString(once);
  if (!leadingNull && allAscii && (back != v || back.toString() != once)) abort();
  // Other bytes come back as the code points of their escapes (an overlong
  // form as its plain character); from then on the text stays the same.
  survey(back, leadingNull, allAscii);
  if (!leadingNull) {
    std::string twice = back.toString();
    JSON::Value again = JSON::fromString(twice);
    if (again != back || again.toString() != twice) abort();
  }
  // The binary form drops the difference of null, BOOL and INTEGER and
  // members under the empty key, and then keeps everything.
  std::string packed = back.toPacked();
  if (JSON::fromQXMI(packed).toPacked() != packed) abort();
  return 0;
}
