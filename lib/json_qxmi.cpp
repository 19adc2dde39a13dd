// QXMI: the binary encoding of values, its decoders and the packet forms.
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <optional>

#include "diag.h"
#include "json.h"
#include "json_internal.h"
#include "socket.h"

namespace {
using JSON::Access;
using JSON::finishMembers;
using JSON::Member;
using JSON::prefetchDistance;
using JSON::Value;
}  // namespace

// QXMI ------------------------------------------------------------------------

namespace {
// The three bytes that close every QXMI array and object.
const char endMarker[3] = {0, 0, (char)0xEE};

inline void putBE(char* p, unsigned long long v, int n) {
  for (int k = n - 1; k >= 0; --k) {
    p[k] = (char)(v & 0xFF);
    v >>= 8;
  }
}

inline unsigned long long getBE(const unsigned char* p, int n) {
  unsigned long long v = 0;
  for (int k = 0; k < n; ++k) v = (v << 8) | p[k];
  return v;
}

inline uint16_t get16(const unsigned char* p) { return (uint16_t)((p[0] << 8) | p[1]); }
inline uint32_t get32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline uint64_t get64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

bool isContainer(const Value& v) { return v.isArray() || v.isObject(); }

inline void prefetchAhead(const JSON::Elements& el, size_t k) {
  if (k + prefetchDistance < el.size()) JSON::prefetchNode(el[k + prefetchDistance]);
  if (k + JSON::contentDistance < el.size()) Access::prefetchList(*el[k + JSON::contentDistance]);
}
inline void prefetchAhead(const JSON::Members& mem, size_t k) {
  if (k + prefetchDistance < mem.size()) JSON::prefetchNode(mem[k + prefetchDistance].val);
  if (k + JSON::contentDistance < mem.size()) {
    Access::prefetchList(*mem[k + JSON::contentDistance].val);
  }
}
// The children prefetchAhead does not reach: the first few of a list.
inline void prefetchFirst(const JSON::Elements& el) {
  for (size_t k = 0; k < prefetchDistance && k < el.size(); ++k) JSON::prefetchNode(el[k]);
}
inline void prefetchFirst(const JSON::Members& mem) {
  for (size_t k = 0; k < prefetchDistance && k < mem.size(); ++k) JSON::prefetchNode(mem[k].val);
}

// Keys longer than their 16-bit length field, and strings longer than their
// 32-bit one, are written cut to what the field can say. Writing all their
// bytes behind a cut length would make every later byte decode as garbage.
inline size_t keyBytes(const std::string& key) { return key.size() < 0xFFFF ? key.size() : 0xFFFF; }
inline size_t strBytes(const std::string& str) {
  return str.size() < 0xFFFFFFFFull ? str.size() : (size_t)0xFFFFFFFFull;
}

// Containers at the nesting bound are written as null, like scalars that
// are not strings: a 9-byte integer 0.
inline size_t scalarSize(const Value& v) {
  return v.getType() == JSON::STRING ? 5 + strBytes(Access::strOf(v)) : 9;
}
size_t packedSizeOf(const Value& v, unsigned int depth) {
  if (depth >= JSON::maxDepth && isContainer(v)) return 9;
  switch (v.getType()) {
    case JSON::STRING:
      return 5 + strBytes(Access::strOf(v));
    case JSON::ARRAY: {
      size_t n = 4;
      const JSON::Elements& el = Access::arrOf(v);
      prefetchFirst(el);
      for (size_t k = 0; k < el.size(); ++k) {
        prefetchAhead(el, k);
        // Scalars without a call: long arrays are mostly of them.
        const Value& e = *el[k];
        n += isContainer(e) ? packedSizeOf(e, depth + 1) : scalarSize(e);
      }
      return n;
    }
    case JSON::OBJECT: {
      size_t n = 4;
      const JSON::Members& mem = Access::objOf(v);
      prefetchFirst(mem);
      for (size_t k = 0; k < mem.size(); ++k) {
        prefetchAhead(mem, k);
        const Member& m = mem[k];
        if (m.key.empty()) continue;
        const Value& e = *m.val;
        n += 2 + keyBytes(m.key) + (isContainer(e) ? packedSizeOf(e, depth + 1) : scalarSize(e));
      }
      return n;
    }
    default:
      return 9;
  }
}

inline char* put16(char* p, uint16_t v) {
  p[0] = (char)(v >> 8);
  p[1] = (char)v;
  return p + 2;
}
inline char* put32(char* p, uint32_t v) {
  v = __builtin_bswap32(v);
  memcpy(p, &v, 4);
  return p + 4;
}
inline char* put64(char* p, uint64_t v) {
  v = __builtin_bswap64(v);
  memcpy(p, &v, 8);
  return p + 8;
}

// Null is 0 and BOOL 0 or 1 already.
inline long long integerOf(const Value& v) { return Access::numOf(v); }

// The writer keeps its position in a register and asks its room for space
// once per value, not per byte: a position kept in memory would be stored
// and loaded again around every byte written, as any char store may alias
// it. Keys and strings from byReference bytes on are not copied by the
// writer but handed to the room whole: a packed result takes them straight
// from the value (which does not change while it is encoded), a connection
// gets them in one write.
constexpr size_t byReference = 1024;

__attribute__((always_inline)) inline char* putBytes(char* p, const char* d, size_t n) {
  // Most keys and strings are short: two overlapping fixed-size copies
  // instead of a call.
  if (n <= 32) {
    if (n >= 16) {
      memcpy(p, d, 16);
      memcpy(p + n - 16, d + n - 16, 16);
    } else if (n >= 8) {
      memcpy(p, d, 8);
      memcpy(p + n - 8, d + n - 8, 8);
    } else if (n >= 4) {
      memcpy(p, d, 4);
      memcpy(p + n - 4, d + n - 4, 4);
    } else if (n) {
      p[0] = d[0];
      p[n / 2] = d[n / 2];
      p[n - 1] = d[n - 1];
    }
    return p + n;
  }
  memcpy(p, d, n);
  return p + n;
}

inline char* putInteger(char* p, long long v) {
  *p = 1;
  return put64(p + 1, (uint64_t)v);
}

// A text a std::string holds in itself lies in 16 bytes of the string:
// with the layout known (rooms that say wholeShort), all 16 are copied at
// once, in place of copies chosen by its length (which short texts of
// mixed lengths make the processor guess wrong about every other time).
inline bool heldInItself(const char* d, const std::string& s) {
  return d == reinterpret_cast<const char*>(&s) + offsetof(JSON::StrRep, cap);
}

// A length field and the bytes behind it; a room is never asked for more
// than byReference + 4 bytes at once.
template <class Room>
__attribute__((always_inline)) inline char* putCounted(Room& room, char* p, const std::string& s,
                                                       size_t n, int lenBytes) {
  const char* d = s.data();
  if (Room::wholeShort && heldInItself(d, s)) {
    p = room.ensure(p, (size_t)lenBytes + 16);
    p = lenBytes == 4 ? put32(p, (uint32_t)n) : put16(p, (uint16_t)n);
    memcpy(p, d, 16);
    return p + n;
  }
  if (__builtin_expect(n < byReference, 1)) {
    p = room.ensure(p, (size_t)lenBytes + n);
    p = lenBytes == 4 ? put32(p, (uint32_t)n) : put16(p, (uint16_t)n);
    return putBytes(p, d, n);
  }
  p = room.ensure(p, (size_t)lenBytes);
  p = lenBytes == 4 ? put32(p, (uint32_t)n) : put16(p, (uint16_t)n);
  return room.refer(p, d, n);
}

// The marker, length and bytes of a string, with one ask for room.
template <class Room>
__attribute__((always_inline)) inline char* writeString(Room& room, char* p,
                                                        const std::string& str) {
  size_t n = strBytes(str);
  if (Room::wholeShort && heldInItself(str.data(), str)) {
    p = room.ensure(p, 5 + 16);
    *p = 2;
    p = put32(p + 1, (uint32_t)n);
    memcpy(p, str.data(), 16);
    return p + n;
  }
  if (__builtin_expect(n < byReference, 1)) {
    p = room.ensure(p, 5 + n);
    *p = 2;
    p = put32(p + 1, (uint32_t)n);
    return putBytes(p, str.data(), n);
  }
  p = room.ensure(p, 5);
  *p = 2;
  p = put32(p + 1, (uint32_t)n);
  return room.refer(p, str.data(), n);
}

template <class Room>
char* writeContainer(Room& room, char* p, const Value& v, unsigned int depth);

template <class Room>
inline char* writeValue(Room& room, char* p, const Value& v, unsigned int depth) {
  switch (v.getType()) {
    case JSON::STRING:
      return writeString(room, p, Access::strOf(v));
    case JSON::ARRAY:
    case JSON::OBJECT:
      return writeContainer(room, p, v, depth);
    default:
      p = room.ensure(p, 9);
      return putInteger(p, integerOf(v));
  }
}

// A child: scalars, most of a large tree, written in the caller's loop
// (writeValue, which may recurse, is not inlined there).
template <class Room>
__attribute__((always_inline)) inline char* writeChild(Room& room, char* p, const Value& v,
                                                       unsigned int depth) {
  JSON::ValueType t = v.getType();
  if (t == JSON::STRING) return writeString(room, p, Access::strOf(v));
  if (t == JSON::ARRAY || t == JSON::OBJECT) return writeContainer(room, p, v, depth);
  p = room.ensure(p, 9);
  return putInteger(p, integerOf(v));
}

inline bool isNetField(const std::string& key) {
  return key == "trackid" || key == "time" || key == "datatype";
}

// The members of an object (key length, key, value); skipNetFields leaves
// out "trackid", "time" and "datatype", which a "QXP2" header carries.
// The list's bounds are held apart from it: stores through p might
// otherwise make the compiler read them again for every member.
template <class Room>
inline char* writeMembers(Room& room, char* p, const Value& v, unsigned int depth,
                          bool skipNetFields) {
  const JSON::Members& mem = Access::objOf(v);
  const Member* at = mem.data();
  const size_t count = mem.size();
  prefetchFirst(mem);
  for (size_t n = 0; n < count; ++n) {
    if (n + prefetchDistance < count) JSON::prefetchNode(at[n + prefetchDistance].val);
    JSON::prefetchStream(at[n].val);
    if (n + JSON::contentDistance < count)
      JSON::prefetchContent(*at[n + JSON::contentDistance].val);
    const Member& m = at[n];
    size_t k = keyBytes(m.key);
    if (!k) continue;
    if (skipNetFields && isNetField(m.key)) continue;
    p = putCounted(room, p, m.key, k, 2);
    p = writeChild(room, p, *m.val, depth + 1);
  }
  return p;
}

template <class Room>
inline char* writeEnd(Room& room, char* p) {
  p = room.ensure(p, 3);
  memcpy(p, endMarker, 3);
  return p + 3;
}

template <class Room>
char* writeContainer(Room& room, char* p, const Value& v, unsigned int depth) {
  p = room.ensure(p, 9);
  // A container at the nesting bound: null.
  if (depth >= JSON::maxDepth) return putInteger(p, 0);
  if (v.getType() == JSON::OBJECT) {
    *p++ = (char)0xE0;
    p = writeMembers(room, p, v, depth, false);
    return writeEnd(room, p);
  }
  *p++ = 0x0A;
  const JSON::Elements& el = Access::arrOf(v);
  Value* const* at = el.data();
  const size_t count = el.size();
  prefetchFirst(el);
  // Children that hold nothing but their nodes (long arrays of numbers or
  // short texts), made in one go, lie one after the other: the look-ahead
  // past the child at hand covers them, and their content is in them. Of
  // the two asks per child more that other lists need, the node's cost
  // more than they spared there (2.16 against 1.72 ms for a million
  // integers).
  if (Access::leafOnly(v)) {
    for (size_t n = 0; n < count; ++n) {
      JSON::prefetchStream(at[n]);
      p = writeChild(room, p, *at[n], depth + 1);
    }
    return writeEnd(room, p);
  }
  for (size_t n = 0; n < count; ++n) {
    if (n + prefetchDistance < count) JSON::prefetchNode(at[n + prefetchDistance]);
    JSON::prefetchStream(at[n]);
    if (n + JSON::contentDistance < count) JSON::prefetchContent(*at[n + JSON::contentDistance]);
    p = writeChild(room, p, *at[n], depth + 1);
  }
  return writeEnd(room, p);
}

// The room of a packed result where the string's layout is not known
// (else StringRoom below): the output space (kept by the thread, growing
// without copying), copied once into the result at the end, with long
// strings taken from the value there rather than copied twice. That
// spares the walk that would size the tree first (for a tree of many small
// nodes it costs about as much as the encoding) and every copy a growing
// string would make.
struct PackBuffer {
  static constexpr bool wholeShort = false;
  JSON::OutBuffer buf;
  // Bytes that go in at a place of the output space, in order.
  struct Ref {
    size_t at;
    const char* d;
    size_t n;
  };
  std::vector<Ref> refs;
  char* start() { return buf.start(); }
  char* ensure(char* p, size_t n) { return buf.ensure(p, n); }
  char* refer(char* p, const char* d, size_t n) {
    refs.push_back(Ref{(size_t)(p - buf.start()), d, n});
    return p;
  }
  // The encoding up to p, copied into out.
  void moveTo(std::string& out, char* p) {
    const char* b = buf.start();
    size_t used = (size_t)(p - b);
    if (refs.empty()) {
      out.assign(b, used);
      return;
    }
    size_t total = used;
    for (const Ref& r : refs) total += r.n;
    out.clear();
    out.reserve(total);
    size_t from = 0;
    for (const Ref& r : refs) {
      out.append(b + from, r.at - from);
      out.append(r.d, r.n);
      from = r.at;
    }
    out.append(b + from, used - from);
  }
};

// What this thread packed lately (see JSON::ResultHint).
thread_local JSON::ResultHint packHint;

// The bytes a writer puts from the start of its room, as a result string:
// straight into it where its layout is known, else through PackBuffer.
// A result that took far less than its guess is moved into a string of
// its own size, so that a small value kept for long does not hold a large
// block.
template <class Write>
std::string packResult(const Write& write) {
  std::string out;
  if (!JSON::strPoolWorks()) {
    PackBuffer room;
    room.moveTo(out, write(room, room.start()));
    return out;
  }
  JSON::StringRoom room(out, packHint);
  room.finish(write(room, room.start()));
  return room.result();
}

// The room of a connection: one fixed block, sent whenever it is full, so
// that a large value costs a few writes and no memory that grows with it.
// Strings too long for the block go out directly.
struct ConnectionRoom {
  static constexpr bool wholeShort = false;
  Socket::Connection& conn;
  char block[8192];
  explicit ConnectionRoom(Socket::Connection& c) : conn(c) {}
  char* start() { return block; }
  char* ensure(char* p, size_t n) {
    if (__builtin_expect((size_t)(block + sizeof(block) - p) >= n, 1)) return p;
    flush(p);
    return block;
  }
  char* refer(char* p, const char* d, size_t n) {
    if (n < sizeof(block)) {
      p = ensure(p, n);
      memcpy(p, d, n);
      return p + n;
    }
    flush(p);
    conn.SendNow(d, n);
    return block;
  }
  void flush(char* p) {
    if (p != block) conn.SendNow(block, (size_t)(p - block));
  }
};

// A member whose key is still in the input: objects are built only when
// complete, with each key made straight from the input bytes.
struct PendingMember {
  unsigned int keyAt;
  unsigned int keyLen;
  Value* val;
};

// The decoder's state for one call. Children of the containers being read
// are gathered on stacks shared by all levels (a container's children sit
// above those of the containers around it) and moved into each container
// in one exact allocation when it is complete, so that no list is ever
// sized from anything but bytes already read.
// Set when the thread's scratch below is destroyed at the thread's end; a
// decode after that (from a later exit handler) uses stacks of its own.
thread_local bool qxmiScratchEnded = false;
struct QxmiScratch {
  JSON::ChildStack elements;
  std::vector<PendingMember> members;
  bool busy = false;
};
struct ThreadScratch : QxmiScratch {
  ~ThreadScratch() { qxmiScratchEnded = true; }
};
// Kept by each thread between decodes, so that a large decode does not
// grow its stacks anew each time; what a very large one grew is given back.
thread_local ThreadScratch qxmiScratch;

QxmiScratch& scratchFor(QxmiScratch& own) {
  if (qxmiScratchEnded) return own;
  QxmiScratch& t = qxmiScratch;
  return t.busy ? own : t;
}

struct QxmiDecoder {
  const unsigned char* d;
  unsigned int len;
  bool stop = false;
  QxmiScratch own;  // only when the thread's stacks are in use already
  QxmiScratch& sc;
  JSON::ChildStack& elements;
  std::vector<PendingMember>& members;
  QxmiDecoder(const unsigned char* data, unsigned int l)
      : d(data), len(l), sc(scratchFor(own)), elements(sc.elements), members(sc.members) {
    sc.busy = true;
  }
  ~QxmiDecoder() {
    // Entries are left only if an allocation threw.
    for (Value* v : elements) Access::drop(v);
    for (const PendingMember& m : members) {
      if (m.val) Access::drop(m.val);
    }
    elements.clear();
    members.clear();
    if (members.capacity() > ((size_t)1 << 16)) std::vector<PendingMember>().swap(members);
    sc.busy = false;
  }
  QxmiDecoder(const QxmiDecoder&) = delete;
  QxmiDecoder& operator=(const QxmiDecoder&) = delete;
};

// True when the two bytes at i are the start of an end marker; false when
// they are not or when fewer than two bytes are left (the caller checks).
inline bool atEnd(const unsigned char* d, unsigned int i) { return d[i] == 0 && d[i + 1] == 0; }

// The position after an end marker at i, never past the end of the buffer.
inline unsigned int skipEnd(const unsigned char* d, unsigned int len, unsigned int i) {
  if (len - i >= 2 && atEnd(d, i)) return (len - i >= 3) ? i + 3 : len;
  return i;
}

// Too deep: the whole decode stops, and its position becomes the end.
bool containerTooDeep(QxmiDecoder& r, unsigned int depth) {
  if (depth < JSON::maxDepth) return false;
  DIAG_MSG(DIAG_ERROR, "QXMI nested deeper than %u levels - stopped decoding.", JSON::maxDepth);
  r.stop = true;
  return true;
}

// Byte-wise key order, as std::string compares.
// Keys are short and usually differ early, so a plain loop beats a call.
inline bool keyBefore(const unsigned char* a, unsigned int al, const unsigned char* b,
                      unsigned int bl) {
  unsigned int n = al < bl ? al : bl;
  for (unsigned int k = 0; k < n; ++k) {
    if (a[k] != b[k]) return a[k] < b[k];
  }
  return al < bl;
}

// Makes a string of the n bytes at p. One that std::string holds in itself
// (15 bytes at most) is made by a copy of fixed size, when the buffer has
// 16 bytes from p: that spares a call per string, most of the cost of a
// short one.
inline void makeBytes(std::string* s, const unsigned char* p, unsigned int n,
                      const unsigned char* end) {
  const char* c = reinterpret_cast<const char*>(p);
  if (n <= JSON::strInPlace && end - p >= 16) {
    JSON::makeShort(s, c, n);
  } else {
    new (s) std::string(c, n);
  }
}

unsigned int decodeArray(QxmiDecoder& r, unsigned int i, Value& t, unsigned int depth);
unsigned int decodeObject(QxmiDecoder& r, unsigned int i, Value& t, unsigned int depth);

// The integer whose marker is at i (before len), into t, which must be
// null; i itself when it does not fit.
__attribute__((always_inline)) inline unsigned int decodeInteger(const unsigned char* d,
                                                                 unsigned int len, unsigned int i,
                                                                 Value& t) {
  if (len - i < 9) return i;
  Access::type(t) = JSON::INTEGER;
  Access::num(t) = (long long)get64(d + i + 1);
  return i + 9;
}

// The string whose marker is at i (before len), into t, which must be null;
// i itself when it does not fit.
__attribute__((always_inline)) inline unsigned int decodeString(const unsigned char* d,
                                                                unsigned int len, unsigned int i,
                                                                Value& t) {
  unsigned int left = len - i;
  if (left < 5) return i;
  uint32_t l = get32(d + i + 1);
  if (left - 5 < l) return i;
  if (l <= JSON::strInPlace) {
    makeBytes(&Access::str(t), d + i + 5, l, d + len);
    Access::type(t) = JSON::STRING;
    Access::pooled(t) = false;
  } else {
    Access::becomeString(t, reinterpret_cast<const char*>(d + i + 5), l);
  }
  return i + 5 + l;
}

// Decodes the value at i into t, which must be null, and gives the position
// after it: i itself when the value does not fit, the end of the buffer
// when the decode stopped. Depth is checked only where a container opens.
// Positions go by value, so that they stay in registers while a string's
// bytes are copied (a store through a char pointer may alias anything in
// memory).
inline unsigned int decodeValue(QxmiDecoder& r, unsigned int i, Value& t, unsigned int depth) {
  const unsigned char* d = r.d;
  const unsigned int len = r.len;
  if (i >= len || r.stop) return i;
  switch (d[i]) {
    case 0x01:
      return decodeInteger(d, len, i, t);
    case 0x02:
      return decodeString(d, len, i, t);
    case 0x0A:
      return decodeArray(r, i, t, depth);
    case 0xE0:
    case 0xFF:
      return decodeObject(r, i, t, depth);
    default:
      DIAG_MSG(DIAG_FAIL, "Unimplemented QXMI type %hhx, @ %i / %i - returning.", d[i], (int)i,
               (int)len);
      return i + 1;
  }
}

// A child: scalars, most of a large tree, decoded in their container's
// loop; only containers take the call (decodeValue recurses, so it is not
// inlined there). The loops end at a stopped decode's position before
// coming here, so the stop needs no look.
__attribute__((always_inline)) inline unsigned int decodeChild(QxmiDecoder& r,
                                                               const unsigned char* d,
                                                               unsigned int len, unsigned int i,
                                                               Value& t, unsigned int depth) {
  if (i >= len) return i;
  if (d[i] == 0x01) return decodeInteger(d, len, i, t);
  if (d[i] == 0x02) return decodeString(d, len, i, t);
  return decodeValue(r, i, t, depth);
}

// A child for the value at i: one for a long string gets room for its text
// after it, once all of the text's bytes are there.
inline Value* makeChild(const unsigned char* d, unsigned int len, unsigned int i) {
  if (i < len && d[i] == 0x02 && len - i >= 5) {
    uint32_t l = get32(d + i + 1);
    if (l > JSON::strInPlace && l <= len - i - 5) return Access::makeBefore(l);
  }
  return Access::make();
}

// A stopped decode has its position at the end of the buffer, so the loops
// below end on their length test without looking at the stop flag.
unsigned int decodeArray(QxmiDecoder& r, unsigned int i, Value& t, unsigned int depth) {
  if (containerTooDeep(r, depth)) return r.len;
  ++i;
  Access::become(t, JSON::ARRAY);
  JSON::ChildStack& gathered = r.elements;
  const size_t base = gathered.size();
  const unsigned char* d = r.d;
  const unsigned int len = r.len;
  // Every pass must move i; one that does not met an element cut short by
  // the end of the buffer, which is left out and ends the array.
  bool clean = true;
  // The block of the first child, and the pieces of the children while all
  // of them lie there (see Value::blockPieces_).
  const JSON::PoolBlock* blk = nullptr;
  size_t pieces = 0;
  bool one = JSON::oneBlockWorks();
  while (len - i >= 2 && !atEnd(d, i)) {
    Value* e = makeChild(d, len, i);
    gathered.push_back(e);
    unsigned int next = decodeChild(r, d, len, i, *e, depth + 1);
    if (next == i) {
      gathered.pop_back();
      Access::drop(e);
      break;
    }
    clean = clean && Access::leafClean(*e);
    if (one) {
      if (!blk) blk = JSON::blockOf(e);
      size_t share = Access::blockShare(*e, blk);
      one = share != 0;
      pieces += share;
    }
    i = next;
  }
  JSON::Elements& arr = Access::arr(t);
  const size_t n = gathered.size() - base;
  if (n && JSON::oneBlockWorks()) {
    Value** list = JSON::listTake<Value*>(n);  // may throw: the stack still holds the children
    Value** from = gathered.begin() + base;
    if (n <= 8) {
      for (size_t k = 0; k < n; ++k) list[k] = from[k];
    } else {
      memcpy(list, from, n * sizeof(Value*));
    }
    JSON::listAdopt(arr, list, n);
  } else {
    arr.assign(gathered.begin() + base, gathered.end());
  }
  Access::setLeafOnly(t, clean);
  if (one && pieces) Access::setBlockPieces(t, blk, pieces, arr.capacity() * sizeof(Value*));
  gathered.resize(base);
  return r.stop ? i : skipEnd(d, len, i);
}

// A member's key, made in its place in the object's list: a key built apart
// and moved in would copy its bytes twice. On failure the key is left empty.
inline void setKey(std::string& key, const unsigned char* p, unsigned int n,
                   const unsigned char* end) {
  key.~basic_string();
  try {
    makeBytes(&key, p, n, end);
  } catch (...) {
    new (&key) std::string();
    throw;
  }
}

unsigned int decodeObject(QxmiDecoder& r, unsigned int i, Value& t, unsigned int depth) {
  if (containerTooDeep(r, depth)) return r.len;
  ++i;
  Access::become(t, JSON::OBJECT);
  const unsigned char* d = r.d;
  const unsigned int len = r.len;
  std::vector<PendingMember>& gathered = r.members;
  const size_t base = gathered.size();
  bool sorted = true;
  bool clean = true;
  // Every key fits in its string and has 16 bytes of the buffer from it
  // (see makeBytes), so that the list is made without a call that can fail.
  bool shortKeys = true;
  // As in decodeArray; keys must hold their texts in themselves.
  const JSON::PoolBlock* blk = nullptr;
  size_t pieces = 0;
  bool one = JSON::oneBlockWorks();
  while (len - i >= 2 && !atEnd(d, i)) {
    if (len - i < 3) break;
    unsigned int k = get16(d + i);
    if (len - i - 2 < k) break;
    unsigned int keyAt = i + 2;
    shortKeys = shortKeys && k <= JSON::strInPlace && len - keyAt >= 16;
    // Keys usually arrive in order; only when one does not is the object
    // sorted, once, at the end.
    if (sorted && gathered.size() > base) {
      const PendingMember& prev = gathered.back();
      if (!keyBefore(d + prev.keyAt, prev.keyLen, d + keyAt, k)) sorted = false;
    }
    Value* child = makeChild(d, len, keyAt + k);
    gathered.push_back(PendingMember{keyAt, k, child});
    i += 2 + k;
    // A value cut short stays null under its key.
    unsigned int next = decodeChild(r, d, len, i, *child, depth + 1);
    if (next == i) {
      one = false;
      break;
    }
    clean = clean && Access::leafClean(*child);
    if (one) {
      if (!blk) blk = JSON::blockOf(child);
      size_t share = k <= JSON::strInPlace ? Access::blockShare(*child, blk) : 0;
      one = share != 0;
      pieces += share;
    }
    i = next;
  }
  JSON::Members& obj = Access::obj(t);
  const size_t count = gathered.size() - base;
  if (count && shortKeys && JSON::oneBlockWorks()) {
    Member* list = JSON::listTake<Member>(count);  // may throw: the stack still holds the children
    for (size_t n = 0; n < count; ++n) {
      const PendingMember& m = gathered[base + n];
      JSON::makeShort(&list[n].key, reinterpret_cast<const char*>(d + m.keyAt), m.keyLen);
      list[n].val = m.val;
    }
    JSON::listAdopt(obj, list, count);
  } else {
    obj.reserve(count);
    for (size_t n = base; n < gathered.size(); ++n) {
      PendingMember& m = gathered[n];
      obj.emplace_back();  // room reserved: cannot fail
      Member& dst = obj.back();
      try {
        setKey(dst.key, d + m.keyAt, m.keyLen, d + len);
      } catch (...) {
        obj.pop_back();
        throw;
      }
      // The object owns the child from here on, the stack no more.
      dst.val = m.val;
      m.val = nullptr;
    }
  }
  gathered.resize(base);
  finishMembers(obj, sorted);
  Access::setLeafOnly(t, clean);
  if (one && sorted && pieces) {
    Access::setBlockPieces(t, blk, pieces, obj.capacity() * sizeof(Member));
  }
  return r.stop ? i : skipEnd(d, len, i);
}

const std::string& sharedEmptyPacket() {
  static const std::string* s = new std::string();
  return *s;
}
}  // namespace

std::string JSON::Value::toPacked() const {
  return packResult([this](auto& room, char* p) { return writeValue(room, p, *this, 0); });
}

uint32_t JSON::Value::packedSize() const { return (uint32_t)packedSizeOf(*this, 0); }

void JSON::Value::netPrepare() {
  if (type_ != OBJECT) {
    DIAG_MSG(DIAG_ERROR, "Only objects may be netpacked!");
    return;
  }
  long long time = isMember("time") ? (*this)["time"].asInt() : 0;
  std::string packed;
  if (isMember("datatype") || isMember("trackid")) {
    std::string dataType = isMember("datatype") ? (*this)["datatype"].asString() : "";
    long long track = 0;
    if (isMember("trackid")) {
      track = (*this)["trackid"].asInt();
    } else if (dataType == "video") {
      track = 1;
    } else if (dataType == "audio") {
      track = 2;
    } else if (dataType == "meta") {
      track = 3;
    }
    removeMember("time");
    removeMember("trackid");
    if (track != 0) removeMember("datatype");
    packed = packResult([this, track, time](auto& room, char* p) {
      p = room.ensure(p, 20);
      memcpy(p, "QXP2", 4);
      putBE(p + 8, (unsigned long long)track & 0xFFFFFFFFULL, 4);
      putBE(p + 12, (unsigned long long)time, 8);
      return writeValue(room, p + 20, *this, 0);
    });
    putBE(&packed[4], (packed.size() - 8) & 0xFFFFFFFFULL, 4);
    (*this)["time"] = time;
    (*this)["datatype"] = dataType;
    (*this)["trackid"] = track;
  } else {
    packed = packResult([this](auto& room, char* p) {
      p = room.ensure(p, 8);
      memcpy(p, "QXSC", 4);
      return writeValue(room, p + 8, *this, 0);
    });
    putBE(&packed[4], (packed.size() - 8) & 0xFFFFFFFFULL, 4);
  }
  if (!obj_.net) obj_.net = new std::string();
  obj_.net->swap(packed);
}

const std::string& JSON::Value::toNetPacked() {
  if (type_ != OBJECT) {
    DIAG_MSG(DIAG_INFO, "Ignored attempt to netpack a non-object.");
    return sharedEmptyPacket();
  }
  if (!obj_.net || obj_.net->size() < 2) netPrepare();
  return *obj_.net;
}

void JSON::Value::sendTo(Socket::Connection& conn) const {
  ConnectionRoom room(conn);
  char* p = room.start();
  if (type_ == OBJECT && isMember("trackid") && isMember("time")) {
    // The header carries track and time; "datatype" is not sent at all.
    size_t len = 16;
    for (const Member& m : obj_.members) {
      if (m.key.empty() || isNetField(m.key)) continue;
      len += 2 + keyBytes(m.key) + packedSizeOf(*m.val, 1);
    }
    p = room.ensure(p, 21);
    memcpy(p, "QXP2", 4);
    putBE(p + 4, len & 0xFFFFFFFFULL, 4);
    putBE(p + 8, (unsigned long long)(*this)["trackid"].asInt() & 0xFFFFFFFFULL, 4);
    putBE(p + 12, (unsigned long long)(*this)["time"].asInt(), 8);
    p[20] = (char)0xE0;
    p = writeMembers(room, p + 21, *this, 0, true);
    p = writeEnd(room, p);
  } else {
    if (type_ == OBJECT && isMember("tracks")) {
      p = room.ensure(p, 8);
      memcpy(p, "QXSC", 4);
      putBE(p + 4, packedSizeOf(*this, 0) & 0xFFFFFFFFULL, 4);
      p += 8;
    }
    p = writeValue(room, p, *this, 0);
  }
  room.flush(p);
}

void JSON::fromQXMI(const unsigned char* data, unsigned int len, unsigned int& i, Value& target) {
  // Decoded apart and moved in: the bytes may live inside target (a packed
  // member decoded into its parent), and must outlive the decode.
  Value decoded;
  QxmiDecoder r(data, len);
  i = decodeValue(r, i, decoded, 0);
  target = std::move(decoded);
}

JSON::Value JSON::fromQXMI(const unsigned char* data, unsigned int len, unsigned int& i) {
  Value ret;
  fromQXMI(data, len, i, ret);
  return ret;
}

void JSON::fromQXMI(const char* data, unsigned int len, unsigned int& i, Value& target) {
  fromQXMI(reinterpret_cast<const unsigned char*>(data), len, i, target);
}

JSON::Value JSON::fromQXMI(const char* data, unsigned int len, unsigned int& i) {
  Value ret;
  fromQXMI(reinterpret_cast<const unsigned char*>(data), len, i, ret);
  return ret;
}

void JSON::fromQXMI(const std::string& data, Value& target) {
  unsigned int i = 0;
  fromQXMI(reinterpret_cast<const unsigned char*>(data.data()), (unsigned int)data.size(), i,
           target);
}

JSON::Value JSON::fromQXMI(const std::string& data) {
  Value ret;
  fromQXMI(data, ret);
  return ret;
}

void JSON::fromQXMI2(const unsigned char* data, unsigned int len, unsigned int& i, Value& target) {
  // The header must lie within the buffer from i, not only in total.
  if (len < 13 || i > len || len - i < 12) return;
  unsigned long long track = getBE(data + i, 4);
  unsigned long long time = (getBE(data + i + 4, 4) << 32) | getBE(data + i + 8, 4);
  i += 12;
  fromQXMI(data, len, i, target);
  target["time"] = (long long)time;
  target["trackid"] = (long long)track;
}

JSON::Value JSON::fromQXMI2(const unsigned char* data, unsigned int len, unsigned int& i) {
  Value ret;
  fromQXMI2(data, len, i, ret);
  return ret;
}

void JSON::fromQXMI2(const char* data, unsigned int len, unsigned int& i, Value& target) {
  fromQXMI2(reinterpret_cast<const unsigned char*>(data), len, i, target);
}

JSON::Value JSON::fromQXMI2(const char* data, unsigned int len, unsigned int& i) {
  Value ret;
  fromQXMI2(reinterpret_cast<const unsigned char*>(data), len, i, ret);
  return ret;
}

void JSON::fromQXMI2(const std::string& data, Value& target) {
  unsigned int i = 0;
  fromQXMI2(reinterpret_cast<const unsigned char*>(data.data()), (unsigned int)data.size(), i,
            target);
}

JSON::Value JSON::fromQXMI2(const std::string& data) {
  Value ret;
  fromQXMI2(data, ret);
  return ret;
}
