// AMF3 values: the typed tree, its decoder and rendering. There is no
// encoder: Pack gives "".
//
// Decoding takes bytes from outside, so it is bounded like AMF0's: it never
// reads past the length it is given, allocates nothing for a declared count
// or length before the bytes are there, and nests at most AMF::maxDepth
// levels (values that are read and dropped, such as sealed members, count
// too). Whatever the bytes hold, `parse3` returns its root.
//
// Tables. Each top-level value of parse3, and each call of parseOne3,
// starts with an empty string table and an empty traits table, which the
// values nested in it share. The string table holds the non-empty inline
// strings in order of appearance: String values, member and associative
// keys, class names and sealed member names (never XML, XML Doc or
// ByteArray bodies). A member key sent as a reference names its child with
// the string it refers to; every node so named shares the one stored copy
// of a long string, so a key of a byte or two that refers to a long one
// costs its node no more than a short key would. Value references (String,
// XML Doc, Date, Array, Object, XML, ByteArray) are kept as they stand: the
// integer value is the index + 1, and they are never resolved.
//
// Objects. Inline traits (bit 1 of the header set) enter the traits table;
// a traits reference uses the traits it names. The class name and the
// sealed members are not kept: sealed values are decoded (their strings and
// traits enter the tables) and dropped, and only the dynamic members become
// children.
//
// Bad input gives an ERROR message and an "error" node (container type):
//   - an unknown marker (0x0D to 0xFF, which includes vectors and
//     dictionaries): at top level the position stays, so parse3 ends with
//     that node; inside an array or object the node stays where it was met
//     and decoding ends there, all levels at once;
//   - a value cut short by the end of the data, a key, class name or traits
//     reference to an entry that does not exist, an externalizable object
//     (which only its class's own code can read), or a value nested
//     AMF::maxDepth levels deep: the node takes that value's place and
//     decoding ends, all levels at once; enclosing arrays and objects keep
//     the children decoded before. A fault inside a dropped sealed value
//     puts its "error" node among the children of the object that holds it.
// Well-formed input issues no message.
#ifndef VORN_AMF3_H
#define VORN_AMF3_H
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>

#include "amf.h"

#pragma GCC visibility push(default)

namespace AMF {

// The type of a node: its value is the AMF3 marker. Other values may be
// held; they have no label.
enum obj3type : unsigned int {
  AMF3_UNDEFINED = 0x00,
  AMF3_NULL = 0x01,
  AMF3_FALSE = 0x02,
  AMF3_TRUE = 0x03,
  AMF3_INTEGER = 0x04,
  AMF3_DOUBLE = 0x05,
  AMF3_STRING = 0x06,
  AMF3_XMLDOC = 0x07,
  AMF3_DATE = 0x08,
  AMF3_ARRAY = 0x09,
  AMF3_OBJECT = 0x0A,
  AMF3_XML = 0x0B,
  AMF3_BYTES = 0x0C,
  AMF3_CONTAINER = 0xFF,  // our own: groups top-level values, never a marker
};

struct Access3;

// The byte strings of a node: AMF::Text's 16-byte form, except that a long
// string the decoder builds lives in the pool of its tree's blocks (see
// Object3), or when too long for one in a pool that holds it alone, and is
// shared by the nodes of its tree that it names. Copies allocate alone.
struct PooledText {
  static void freeLong(char* p, unsigned char tag);
};
using Text3 = BasicText<PooledText>;

// One node: a name, a type, a string value, a double, a signed 32-bit
// integer and its children in order (duplicate names allowed). A reference
// node has the reference index + 1 as its integer, so an integer above 0
// on a String, XML Doc, XML, ByteArray, Date, Array or Object marks a
// reference. Copies are deep; destroying a node destroys its subtree.
// The children and long strings of the nodes one decode builds share a
// few allocations (8 to 16 bytes for each byte of a message, up to about
// 80 for data made of nothing but small nested arrays, whatever the keys
// refer to), which go when the last node among them does: a node moved out
// of a decoded tree keeps them. Copies and added children allocate apart.
// parse3 of 64 KiB or more reserves one mapping of about 80 bytes of
// address space for each byte of data, of which only what the tree takes
// is ever backed by memory (more goes to 2 MB huge pages); when the tree
// goes, the process keeps a few such mappings for the next large decodes,
// marked so that the kernel may take their memory back whenever it runs
// short.
// Copying, destroying and Print handle trees of any depth without deep
// recursion. No lock: distinct nodes may be used from distinct threads.
class Object3 {
  struct Block;  // the children, below

 public:
  // A node named "error" of type AMF3_CONTAINER, the decoder's error node.
  Object3();
  // Integer 0, string empty.
  Object3(std::string indice, double val, obj3type setType);
  // The double holds the same number as the integer. The decoder builds
  // Integer and reference nodes this way.
  Object3(std::string indice, int val, obj3type setType);
  Object3(std::string indice, std::string val, obj3type setType);
  Object3(std::string indice, obj3type setType);
  Object3(const Object3& other);
  Object3(Object3&& other) noexcept
      : name_(std::move(other.name_)),
        strVal_(std::move(other.strVal_)),
        type_(other.type_),
        intVal_(other.intVal_),
        kids_(other.kids_) {
    other.kids_ = nullptr;
  }
  Object3& operator=(const Object3& other);
  Object3& operator=(Object3&& other) noexcept;
  // For the decoder, which alone can name an Access3: builds the node
  // where it will stay, taking over children that are already built. dbl
  // is kept only with an empty string: a node with a string holds 0.
  Object3(const Access3&, const char* indice, size_t indiceLen, obj3type setType, const char* str,
          size_t strLen, double dbl, int32_t integer, Block* kids)
      : name_(indice, indiceLen),
        strVal_(str, strLen),
        type_(setType),
        intVal_(integer),
        kids_(kids) {
    setDouble(dbl);
  }
  ~Object3() {
    if (kids_) destroyChildren();
  }

  // The name: a member's key, "arrVal" for a dense array element, "" at
  // top level, "returned" for parse3's root, "error".
  std::string Indice() const { return name_; }
  obj3type GetType() const { return type_; }
  double DblValue() const {
    if (!strVal_.empty()) return 0.0;
    uint64_t bits = strVal_.spare();
    double d;
    memcpy(&d, &bits, sizeof(d));
    return d;
  }
  int IntValue() const { return intVal_; }
  // The bytes of a String, XML Doc, XML or ByteArray, unchanged.
  std::string StrValue() const { return strVal_; }
  // The string value's characters, NUL-terminated (a ByteArray may hold
  // NULs of its own); valid while this node lives unchanged.
  const char* Str() const { return strVal_.c_str(); }
  // The number of children.
  unsigned int hasContent() const;
  void addContent(Object3 c);
  // The child at i; throws std::out_of_range when i is negative or not
  // below hasContent().
  Object3* getContentP(int i);
  Object3 getContent(int i) const;
  // The first child named s, or null.
  Object3* getContentP(const std::string& s);
  // A copy of the first child named s, or an "error" node when none is.
  Object3 getContent(const std::string& s) const;
  // One line per node, parents first: indent, the type's label, a space,
  // the name, a space, the value, a line feed; each level indents two more
  // spaces. Values: Integer in decimal; Double as an ostream writes a
  // double; Date likewise, or "REF" and the integer when that is above 0;
  // String, XML Doc, XML and ByteArray raw, or "REF" and the integer;
  // Array and Object nothing, or "REF" and the integer; others nothing.
  std::string Print(std::string indent = "") const;
  // There is no AMF3 encoder: always "".
  std::string Pack() const { return std::string(); }

 private:
  friend struct Access3;
  void destroyChildren();
  // The double of a node without a string, kept in the empty string's
  // spare bytes: no node has both.
  void setDouble(double d) {
    if (!strVal_.empty()) return;
    uint64_t bits;
    memcpy(&bits, &d, sizeof(bits));
    strVal_.putSpare(bits);
  }
  // The double inside the string, type_ beside intVal_, and the children
  // behind one pointer, pack a node into 48 bytes.
  Text3 name_;
  Text3 strVal_;
  obj3type type_;
  int32_t intVal_;
  Block* kids_ = nullptr;  // null when there are none
};

// The children of a node: a header and then `cap` slots, of which the
// first `size` hold nodes. One allocation for all of them.
struct Object3::Block {
  uint32_t size;
  uint32_t cap;
  void* pool;  // where the block was carved from; null when allocated alone
  // Not 0: the block and all below it are as one decode left them, every
  // part carved from `pool`: this many parts, handed back at once when the
  // block goes. Handing out a child (getContentP) or adding one sets it
  // to 0.
  size_t whole;
  Object3* items() { return reinterpret_cast<Object3*>(this + 1); }
  const Object3* items() const { return reinterpret_cast<const Object3*>(this + 1); }
};
inline unsigned int Object3::hasContent() const { return kids_ ? kids_->size : 0; }

// Decodes the one value at data[i] (bounded by len) with fresh tables,
// names it indice (an error node keeps "error") and moves i past it. An
// unknown marker at data[i] leaves i where it was; a value that ends the
// decode (see the top of this file) sets i to len.
Object3 parseOne3(const unsigned char*& data, unsigned int& len, unsigned int& i,
                  std::string indice);
// Decodes the top-level values of data into a container named "returned":
// each becomes a child, until the end of the data or until a value does not
// move the position on (that value, an "error" node, is the last child).
Object3 parse3(const unsigned char* data, unsigned int len);
Object3 parse3(const std::string& data);

}  // namespace AMF

#pragma GCC visibility pop
#endif  // VORN_AMF3_H
