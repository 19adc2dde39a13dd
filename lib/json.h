// Dynamic JSON values, their text forms, the lenient reader and the QXMI
// binary encoding.
//
// A Value is null, boolean, 64-bit integer, byte string, array or object.
// Values are deep-copied value types: every child is a node of its own owned
// by its parent, so adding or removing siblings never moves a child and a
// reference from an index operator stays valid until that child itself is
// removed or its parent is reset, reassigned or destroyed.
// Objects keep their members ordered by byte-wise key comparison, which is
// also the order of iteration and of every output. No locks: a value and its
// iterators belong to one thread at a time; a tree may be handed to another
// thread whole, and any part of it taken out (copied, moved, assigned) may
// be released on any thread. Children's nodes, their long texts and the
// lists of children are cut in order from blocks of a pool, which a block
// goes back to whole once nothing cut from it is alive; the pool keeps the
// memory for later values of any thread rather than giving it back to the
// system. Lists of a MiB and more have mappings of their own, of which a
// few (shared with the AMF3 decoder's) are kept for later lists, their
// pages the system's to take back when it needs them. The writers and
// readers keep working
// memory of their own for each thread that uses them (see toString).
//
// Nesting: the readers (text and QXMI) stop at containers nested
// JSON::maxDepth levels deep (see there); the writers write such containers
// as null. Copying, comparing and destroying walk the tree without recursion, so
// a tree built in code may be nested as deep as memory allows.
#ifndef VORN_JSON_H
#define VORN_JSON_H
#include <stddef.h>
#include <stdint.h>

#include <istream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// Befriended below but the library's own: declared before the exported
// region, so that it stays hidden.
namespace JSON {
struct Access;
}

#pragma GCC visibility push(default)

namespace Socket {
class Connection;
}

namespace JSON {

// Most containers nested one inside another that the readers accept and
// the writers write. The top value is at depth 0, its children at depth 1,
// and so on; containers may sit at depths 0 to maxDepth - 1, scalars one
// deeper. A reader that meets a container at depth maxDepth stops the whole
// decode there (that container and everything after it are not read); a
// writer writes such a container as null. 1000 levels keep every recursion
// far inside a thread's stack.
constexpr unsigned int maxDepth = 1000;

// The type of a value, stored as a plain integer.
enum ValueType { EMPTY = 0, BOOL = 1, INTEGER = 2, STRING = 3, ARRAY = 4, OBJECT = 5 };

class Value;

// The memory of children and of lists of children: pieces cut in order
// from the blocks of the pool (large lists from the general allocator).
// Any thread may give a piece back. Used through ChildAllocator.
void* poolTake(size_t bytes);
void poolGive(void* p, size_t bytes) noexcept;

// The allocator of the lists below; all instances are interchangeable.
template <class T>
struct ChildAllocator {
  using value_type = T;
  ChildAllocator() noexcept = default;
  template <class U>
  ChildAllocator(const ChildAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(poolTake(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { poolGive(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const ChildAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const ChildAllocator<U>&) const noexcept {
    return false;
  }
};

// One member of an object: its key and the child it owns.
struct Member {
  std::string key;
  Value* val;
};

// An array's elements, in order.
using Elements = std::vector<Value*, ChildAllocator<Value*>>;
// An object's members, sorted by key, keys unique.
using Members = std::vector<Member, ChildAllocator<Member>>;

class Value {
 public:
  // Null.
  Value();
  ~Value();
  // Deep copies. The cached network form of an object is not copied.
  Value(const Value& rhs);
  // Takes over rhs's content, cache included; rhs becomes null.
  Value(Value&& rhs) noexcept;
  Value(const std::string& val);
  Value(const char* val);
  Value(long long val);
  Value(bool val);
  // Every other integer type is an INTEGER too (unsigned ones without sign
  // extension), so that Value(5) or Value(someSize) picks no bool overload.
  template <typename T,
            typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value &&
                                        !std::is_same<T, long long>::value,
                                    int>::type = 0>
  Value(T val) : Value((long long)val) {}
  // Reads one value from the stream with the lenient reader (see
  // fromString); the stream is left just after the last character the
  // reader took, with eofbit set when the reader looked past the end (not
  // when the value's last character was the stream's last). A stream that
  // can seek is read in blocks and its position set back afterwards; any
  // other stream is read one character at a time.
  Value(std::istream& in);

  // Each assignment first resets this value to null. Copy assignment
  // copies the source before releasing the old content, so a value may be
  // assigned from one of its own descendants. Moving an ancestor into its
  // own descendant is not allowed: the tree would come to own itself.
  Value& operator=(const Value& rhs);
  Value& operator=(Value&& rhs) noexcept;
  Value& operator=(const std::string& rhs);
  Value& operator=(const char* rhs);
  Value& operator=(const long long& rhs);
  Value& operator=(const int& rhs);
  Value& operator=(const unsigned int& rhs);
  Value& operator=(const bool& rhs);
  template <typename T,
            typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value &&
                                        !std::is_same<T, long long>::value &&
                                        !std::is_same<T, int>::value &&
                                        !std::is_same<T, unsigned int>::value,
                                    int>::type = 0>
  Value& operator=(const T& rhs) {
    return *this = (long long)rhs;
  }

  // Resets to null: destroys all children, clears the string (and with it
  // an object's cached network form) and the integer.
  void null();

  // Type tests, each true only for its own type.
  bool isNull() const { return type_ == EMPTY; }
  bool isBool() const { return type_ == BOOL; }
  bool isInt() const { return type_ == INTEGER; }
  bool isString() const { return type_ == STRING; }
  bool isArray() const { return type_ == ARRAY; }
  bool isObject() const { return type_ == OBJECT; }
  ValueType getType() const { return type_; }

  // INTEGER: the number; STRING: the text's optional sign and leading
  // digits in base 10 (0 without any, clamped when out of range);
  // anything else (BOOL included): 0.
  operator long long() const;
  long long asInt() const;
  // STRING: the text itself; null: ""; anything else: toString().
  operator std::string() const;
  std::string asString() const;
  // STRING: not empty; INTEGER and BOOL: not 0; ARRAY and OBJECT: has a
  // child; null: false. Explicit, so that a Value never silently becomes an
  // int through bool.
  explicit operator bool() const;
  bool asBool() const;
  // The string of a STRING; for every other type one shared empty string.
  const std::string& asStringRef() const;
  // The characters of a STRING; "" otherwise.
  const char* c_str() const;

  // Different types are unequal (BOOL true is not INTEGER 1). Containers
  // compare their children; object insertion order does not matter.
  bool operator==(const Value& rhs) const;
  bool operator!=(const Value& rhs) const;
  // v == 5 or v == "text" compare with the Value those make (so a STRING
  // "5" is not equal to 5); without these the conversions to long long and
  // std::string would make such comparisons ambiguous.
  template <typename T,
            typename std::enable_if<!std::is_same<typename std::decay<T>::type, Value>::value &&
                                        std::is_constructible<Value, const T&>::value,
                                    int>::type = 0>
  bool operator==(const T& rhs) const {
    return *this == Value(rhs);
  }
  template <typename T,
            typename std::enable_if<!std::is_same<typename std::decay<T>::type, Value>::value &&
                                        std::is_constructible<Value, const T&>::value,
                                    int>::type = 0>
  bool operator!=(const T& rhs) const {
    return !(*this == Value(rhs));
  }

  // Modifiable lookups. A value that is not an OBJECT becomes an empty one
  // first (its old content is lost); an absent member is created as null.
  Value& operator[](const std::string& key);
  Value& operator[](const char* key);
  // A value that is not an ARRAY becomes an empty one first; null elements
  // are appended until the index exists.
  Value& operator[](unsigned int i);
  // Other integer index types, so that v[0] or v[size_t] is not ambiguous.
  template <typename T,
            typename std::enable_if<
                std::is_integral<T>::value && !std::is_same<T, unsigned int>::value, int>::type = 0>
  Value& operator[](T i) {
    return (*this)[(unsigned int)i];
  }
  // Read-only lookups: callers test first (isMember, size). A missing key,
  // an index past the end or a value of the wrong type gives one shared
  // null value, never a read outside this value.
  const Value& operator[](const std::string& key) const;
  const Value& operator[](const char* key) const;
  const Value& operator[](unsigned int i) const;
  template <typename T,
            typename std::enable_if<
                std::is_integral<T>::value && !std::is_same<T, unsigned int>::value, int>::type = 0>
  const Value& operator[](T i) const {
    return (*this)[(unsigned int)i];
  }

  // A value that is not an ARRAY becomes an empty one first; a copy of rhs
  // becomes the last (append) or first (prepend) element. Prepending moves
  // the element pointers, never the elements.
  void append(const Value& rhs);
  void append(Value&& rhs);
  void prepend(const Value& rhs);
  // Keeps the last n elements, then the n members with the largest keys.
  void shrink(unsigned int n);
  void removeMember(const std::string& key);
  bool isMember(const std::string& key) const;
  // Elements plus members; 0 for every scalar, strings included.
  unsigned int size() const;

  // Compact JSON text: no white space, pure ASCII. The text is written in
  // memory that the thread keeps for its next text (64 MiB of it for sure,
  // more while the system does not take it back) and copied into the
  // result; toPrettyString and toPacked do the same.
  std::string toString() const;
  // Indented JSON text; indent is the number of spaces before the current
  // nesting level (0 at top level). Strings over 200 bytes or with bytes
  // outside 0x20-0x7E are summarised as "<n> bytes of data".
  std::string toPrettyString(int indent = 0) const;

  // QXMI: the binary encoding of this value. Null and BOOL encode as
  // integers; members with an empty key are skipped. Keys over 65535 bytes
  // and strings over 4 GiB - 1 are cut to what their length fields can say.
  std::string toPacked() const;
  // Length of toPacked(), computed without allocating.
  uint32_t packedSize() const;
  // OBJECT only: builds the object's packet ("QXP2" when it has "datatype"
  // or "trackid", else "QXSC") into its cached network form. The cache is
  // not refreshed when members change later. Other types: ERROR message,
  // nothing changes.
  void netPrepare();
  // OBJECT only: the cached packet, built first when there is none. Other
  // types: INFO message and one shared empty string.
  const std::string& toNetPacked();
  // Writes the encoding to conn piece by piece, with a "QXP2" header for an
  // object with "trackid" and "time" or a "QXSC" header for one with
  // "tracks". Allocates nothing that grows with the value; write errors are
  // the connection's business.
  void sendTo(Socket::Connection& conn) const;

  // Direct access for code that walks a tree quickly; the iterators are the
  // general way. The children are for reading only: change them through the
  // modifiable lookups or an Iter. Elements in order; members sorted by key, so a lookup is a
  // binary search and appending keys in order costs no search at all. A
  // value of another type gives one shared empty list.
  const Elements& elements() const { return type_ == ARRAY ? arr_ : noElements(); }
  const Members& members() const { return type_ == OBJECT ? obj_.members : noMembers(); }

 private:
  friend class Iter;
  friend class ConstIter;
  friend struct Access;

  struct ObjectStore {
    Members members;
    std::string* net;  // the cached network form, owned; or none
  };
  // Null, made without a call: the decoders make a node for every value.
  struct Blank {};
  explicit Value(Blank) noexcept : intVal_(0), type_(EMPTY) {}
  static const Elements& noElements();
  static const Members& noMembers();

  // Only the field that belongs to type_ is alive (intVal_ for null, BOOL
  // and INTEGER). One field at a time keeps a value at 40 bytes, so a large
  // tree takes less than half the memory (and the time to walk it) that a
  // field for every type would.
  union {
    long long intVal_;
    std::string strVal_;
    Elements arr_;
    ObjectStore obj_;
  };
  ValueType type_;
  // STRING: the text's bytes lie in the pool, in the block of this node,
  // right after it, and go with the node rather than on their own.
  bool strPooled_ = false;
  // ARRAY and OBJECT, set by the readers and copies: every child is a
  // scalar that holds nothing but its node, and no child has been handed
  // out for change since. A release then gives the nodes back without
  // reading them.
  bool leafOnly_ = false;
  // ARRAY and OBJECT, set by the reader of QXMI: not 0 when the whole
  // content (every node, list and text below this value, not this value's
  // own list) is that many pieces, all in the block of this value's list,
  // none of which needs ending (texts and keys held in place or in the
  // pool), and no child has been handed out for change since. A release
  // then gives them back in one count without reading them. Fits in the
  // room after the flags, so a value stays at 40 bytes.
  uint16_t blockPieces_ = 0;
};

// Walks the elements (in order) or members (in key order) of a value that
// must outlive the iterator and must not change while it walks. A scalar or
// an empty container yields nothing. Holds no ownership.
class Iter {
 public:
  explicit Iter(Value& root);
  // True while on an element or member.
  explicit operator bool() const;
  // The current element or member value. Not on one: WARN "Dereferenced
  // invalid JSON iterator" and one shared null value.
  Value& operator*() const;
  Value* operator->() const;
  // The current member's key. Not on a member: WARN "Got key from invalid
  // JSON iterator" and one shared empty string.
  const std::string& key() const;
  // Zero-based index of the current element or member.
  unsigned int num() const { return num_; }
  // Advances when valid; does nothing otherwise.
  Iter& operator++();

 private:
  ValueType type_;
  unsigned int num_;
  Value* root_;
  size_t arrPos_;
  size_t objPos_;
};

// As Iter, over a read-only value.
class ConstIter {
 public:
  explicit ConstIter(const Value& root);
  explicit operator bool() const;
  const Value& operator*() const;
  const Value* operator->() const;
  const std::string& key() const;
  unsigned int num() const { return num_; }
  ConstIter& operator++();

 private:
  ValueType type_;
  unsigned int num_;
  const Value* root_;
  size_t arrPos_;
  size_t objPos_;
};

// Reads one value from the text with the lenient reader. Reading never
// fails: malformed text gives whatever the reader makes of it, empty text
// gives null. Numbers are integers read digit by digit with everything else
// skipped (1.5 reads as 15; digits beyond 64 bits wrap around), literals are
// recognised by their first letter, strings and keys may use ' or ".
Value fromString(const std::string& json);
// Reads the whole file and then one value from it; a file that cannot be
// opened gives null.
Value fromFile(const std::string& filename);

// Decodes one QXMI value from data[i..len) into target (reset to null
// first) and advances i past it. A value that does not fit in the buffer
// stays null and i does not move past it; an unknown marker gives a FAIL
// message and skips one byte. Never reads at or past len. A value nested
// deeper than maxDepth stops the whole decode: it stays null and i becomes
// len, so that no caller's loop reads the rest of the nest as new values.
// The bytes may lie inside target (a packed string member of it).
void fromQXMI(const unsigned char* data, unsigned int len, unsigned int& i, Value& target);
Value fromQXMI(const unsigned char* data, unsigned int len, unsigned int& i);
void fromQXMI(const char* data, unsigned int len, unsigned int& i, Value& target);
Value fromQXMI(const char* data, unsigned int len, unsigned int& i);
void fromQXMI(const std::string& data, Value& target);
Value fromQXMI(const std::string& data);

// Decodes the body of a "QXP2" packet from position i (track number, time,
// object) and sets the members "time" and "trackid". With fewer than 13
// bytes from i the target is left as it was.
void fromQXMI2(const unsigned char* data, unsigned int len, unsigned int& i, Value& target);
Value fromQXMI2(const unsigned char* data, unsigned int len, unsigned int& i);
void fromQXMI2(const char* data, unsigned int len, unsigned int& i, Value& target);
Value fromQXMI2(const char* data, unsigned int len, unsigned int& i);
void fromQXMI2(const std::string& data, Value& target);
Value fromQXMI2(const std::string& data);

}  // namespace JSON

#pragma GCC visibility pop
#endif  // VORN_JSON_H
