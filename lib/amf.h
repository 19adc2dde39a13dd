// AMF0 values: the typed tree, its decoder, encoder and rendering.
//
// Decoding takes bytes from outside, so it is bounded: it never reads past
// the length it is given, allocates nothing for a declared count or length
// before the bytes are there, and nests at most AMF::maxDepth levels.
// Whatever the bytes hold, `parse` returns its root:
//   - an unknown type marker gives an "error" node (container type) and an
//     ERROR message; the enclosing object goes on from the same position, a
//     strict array ends at that element, and at top level decoding ends;
//   - a value cut short by the end of the data gives an "error" node in its
//     place, while an object or array cut short keeps its type and the
//     children decoded before the cut; decoding then ends (ERROR message);
//   - a value nested AMF::maxDepth levels below the top gives an "error"
//     node and decoding ends there, all levels at once (ERROR message).
#ifndef VORN_AMF_H
#define VORN_AMF_H
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#pragma GCC visibility push(default)

namespace AMF {

// The type of a node: its value is the AMF0 marker byte. Other values may
// be held; they have no label and encode as their low byte alone.
enum obj0type : unsigned int {
  AMF0_NUMBER = 0x00,
  AMF0_BOOL = 0x01,
  AMF0_STRING = 0x02,
  AMF0_OBJECT = 0x03,
  AMF0_MOVIECLIP = 0x04,
  AMF0_NULL = 0x05,
  AMF0_UNDEFINED = 0x06,
  AMF0_REFERENCE = 0x07,
  AMF0_ECMA_ARRAY = 0x08,
  AMF0_OBJ_END = 0x09,
  AMF0_STRICT_ARRAY = 0x0A,
  AMF0_DATE = 0x0B,
  AMF0_LONGSTRING = 0x0C,
  AMF0_UNSUPPORTED = 0x0D,
  AMF0_RECORDSET = 0x0E,
  AMF0_XMLDOC = 0x0F,
  AMF0_TYPED_OBJ = 0x10,
  AMF0_UPGRADE = 0x11,
  AMF0_CONTAINER = 0xFF,  // our own: groups top-level values, never a marker
};

// Deepest nesting the decoder builds: top-level values are at depth 0, and
// a value at depth maxDepth becomes the "error" node that ends the decode,
// so a decoded tree is at most maxDepth + 1 levels under its root.
// Real AMF0 nests a few levels; the bound keeps the decoder's recursion
// (and Print's output, which grows with the square of the depth) small.
constexpr unsigned int maxDepth = 1000;

struct Access;

// The byte strings of a node: 16 bytes where a std::string takes 32, which
// keeps decoded trees small. Up to 15 bytes live inside; longer ones
// elsewhere, as Policy::freeLong(bytes, tag) knows how to give back. Always
// followed by a NUL. Copies are deep and allocate alone.
template <class Policy>
class BasicText {
 public:
  // raw_[15] of a long string: bytes in an allocation of their own, or
  // bytes in memory the policy keeps (AMF3 decoding's pools).
  static constexpr unsigned char heapTag = 0xFF;
  static constexpr unsigned char poolTag = 0xFE;

  BasicText() noexcept { setShort(0); }
  BasicText(const char* s, size_t n) { assign(s, n); }
  BasicText(const std::string& s) { assign(s.data(), s.size()); }
  BasicText(const BasicText& o) { assign(o.data(), o.size()); }
  BasicText(BasicText&& o) noexcept {
    memcpy(raw_, o.raw_, sizeof(raw_));
    o.setShort(0);
  }
  BasicText& operator=(const BasicText& o) {
    if (this != &o) *this = BasicText(o);
    return *this;
  }
  BasicText& operator=(BasicText&& o) noexcept {
    if (this != &o) {
      release();
      memcpy(raw_, o.raw_, sizeof(raw_));
      o.setShort(0);
    }
    return *this;
  }
  ~BasicText() { release(); }
  const char* data() const { return isLong() ? longPtr() : raw_; }
  const char* c_str() const { return data(); }
  size_t size() const { return isLong() ? longLen() : 15 - (unsigned char)raw_[15]; }
  operator std::string() const { return std::string(data(), size()); }
  // An empty text has 8 bytes to spare beside its NUL and tag, which its
  // owner may use: a move keeps them, a copy does not, and they hold
  // nothing until put.
  bool empty() const { return (unsigned char)raw_[15] == 15; }
  uint64_t spare() const {
    uint64_t v;
    memcpy(&v, raw_ + 4, 8);
    return v;
  }
  void putSpare(uint64_t v) { memcpy(raw_ + 4, &v, 8); }  // only while empty()
  bool operator==(const std::string& s) const {
    return size() == s.size() && memcmp(data(), s.data(), s.size()) == 0;
  }

 private:
  // Short: the bytes, a NUL, and raw_[15] = 15 - length (itself the NUL at
  // length 15). Long: a pointer, 7 bytes of length, and raw_[15] = a tag.
  bool isLong() const { return (unsigned char)raw_[15] >= poolTag; }
  char* longPtr() const {
    char* p;
    memcpy(&p, raw_, sizeof(p));
    return p;
  }
  size_t longLen() const {
    uint64_t n = 0;
    for (int k = 14; k >= 8; --k) n = (n << 8) | (unsigned char)raw_[k];
    return (size_t)n;
  }
  void setShort(size_t n) {
    raw_[n] = 0;
    raw_[15] = (char)(15 - n);
  }
  void assign(const char* s, size_t n) {
    if (n <= 15) {
      // Fixed-size overlapping copies: no call for the short keys and values
      // that make up most data, and no byte read outside s[0, n).
      if (n >= 8) {
        memcpy(raw_, s, 8);
        memcpy(raw_ + n - 8, s + n - 8, 8);
      } else if (n >= 4) {
        memcpy(raw_, s, 4);
        memcpy(raw_ + n - 4, s + n - 4, 4);
      } else if (n) {
        raw_[0] = s[0];
        raw_[n / 2] = s[n / 2];
        raw_[n - 1] = s[n - 1];
      }
      setShort(n);
      return;
    }
    char* p = new char[n + 1];
    memcpy(p, s, n);
    p[n] = 0;
    memcpy(raw_, &p, sizeof(p));
    for (int k = 8; k < 15; ++k, n >>= 8) raw_[k] = (char)n;
    raw_[15] = (char)heapTag;
  }
  void release() {
    if (isLong()) Policy::freeLong(longPtr(), (unsigned char)raw_[15]);
  }
  static_assert(sizeof(char*) <= 8, "the long form keeps the pointer in 8 bytes");
  char raw_[16];
};

// AMF0's strings: long ones always in an allocation of their own.
struct HeapText {
  static void freeLong(char* p, unsigned char) { delete[] p; }
};
using Text = BasicText<HeapText>;

// One node: a name, a type, a string value, a number value and its children
// in order (duplicate names allowed). Copies are deep; destroying a node
// destroys its subtree. Copying, destroying, Print and Pack handle trees of
// any depth without deep recursion. No lock: distinct nodes may be used from
// distinct threads.
class Object {
 public:
  // A node named "error" of type AMF0_CONTAINER, the decoder's error node.
  Object();
  Object(std::string indice, double val, obj0type setType);
  Object(std::string indice, std::string val, obj0type setType);
  Object(std::string indice, obj0type setType);
  Object(const Object& other);
  Object(Object&& other) noexcept
      : name_(std::move(other.name_)),
        type_(other.type_),
        count_(other.count_),
        strVal_(std::move(other.strVal_)),
        numVal_(other.numVal_),
        kids_(other.kids_) {
    other.kids_ = nullptr;
    other.count_ = 0;
  }
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  // For the decoder, which alone can name an Access: builds the node where
  // it will stay, taking over children that are already built (a block
  // from the decoder's allocator, or null when count is 0).
  Object(const Access&, const char* indice, size_t indiceLen, obj0type setType, double val,
         const char* str, size_t strLen, Object* kids, uint32_t count)
      : name_(indice, indiceLen),
        type_(setType),
        count_(count),
        strVal_(str, strLen),
        numVal_(val),
        kids_(kids) {}
  ~Object() {
    if (kids_) destroyChildren();
  }

  // The name: a member's key, "arrVal" in a strict array, "" at top level,
  // a typed object's class name, "returned" for parse's root, "error".
  std::string Indice() const { return name_; }
  obj0type GetType() const { return type_; }
  double NumValue() const { return numVal_; }
  std::string StrValue() const { return strVal_; }
  // The string value's characters; valid while this node lives unchanged.
  const char* Str() const { return strVal_.c_str(); }
  // The number of children.
  unsigned int hasContent() const { return count_; }
  // Throws std::length_error past 2^32 - 1 children.
  void addContent(Object c);
  // The child at i, or null when i is not below hasContent().
  Object* getContentP(unsigned int i);
  // A copy of the child at i; throws std::out_of_range when there is none.
  Object getContent(unsigned int i) const;
  // The first child named s, or null.
  Object* getContentP(const std::string& s);
  // A copy of the first child named s, or an "error" node when none is.
  Object getContent(const std::string& s) const;
  // One line per node, parents first: indent, the type's label, a space,
  // the name, a space, the value (numbers as an ostream writes a double,
  // strings raw), a line feed; each level indents two more spaces.
  // Bounded like the decoder: a node that has children and lies more than
  // maxDepth levels below this one (deeper than any tree parse returns,
  // printed from its root) prints as a Null line, "Null <name> ", and its
  // subtree is left out.
  std::string Print(std::string indent = "") const;
  // The AMF0 bytes of this node. A String longer than 65535 bytes (here or
  // below) becomes AMF0_LONGSTRING first, and stays one. The container
  // writes no marker: its children's bytes follow each other. Bounded so
  // that parse reads back everything written: counting this node (or, for
  // the container, its children) as depth 0, an object, array or container
  // at depth maxDepth - 1 or deeper that has children is written as a Null
  // (0x05) in its place, without its subtree.
  std::string Pack();

 private:
  friend struct Access;
  void destroyChildren();
  // Children sit in one block of exact size when decoded (room for more
  // when added to), its capacity kept just before the first child: a node
  // takes 56 bytes where a vector of children alone would take 24.
  Text name_;
  obj0type type_;
  uint32_t count_ = 0;
  Text strVal_;
  double numVal_;
  Object* kids_ = nullptr;
};

// Decodes the one value at data[i] (bounded by len), names it indice (a
// typed object takes its class name instead, an error node keeps "error")
// and moves i past it. An unknown marker leaves i where it was; a value cut
// short, or nested too deep, sets i to len. See the top of this file.
Object parseOne(const unsigned char*& data, unsigned int& len, unsigned int& i, std::string indice);
// Decodes the top-level values of data into a container named "returned":
// each becomes a child, until the end of the data or until a value does not
// move the position on (that value, an "error" node, is the last child).
Object parse(const unsigned char* data, unsigned int len);
Object parse(const std::string& data);

// Writes what parse(data, len).Print("") returns, but without building the
// tree, so that memory does not grow with the data. out receives the text in
// order, in pieces of at least flushAt bytes (the last may be shorter); it
// may keep or clear the string it gets. Messages are those of parse, and all
// of them come before the first piece, as with parse followed by Print: when
// the print level shows them, the data is decoded once more, first.
void printParsed(const unsigned char* data, size_t len,
                 const std::function<void(std::string&)>& out, size_t flushAt = 1 << 20);

}  // namespace AMF

#pragma GCC visibility pop
#endif  // VORN_AMF_H
