#include "amf3.h"

#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <atomic>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "diag.h"
#include "mapping_internal.h"

namespace {
// A run of memory that the children blocks of one decode are carved from,
// so that a decoded tree costs a few allocations instead of one for each
// container. It lives while any block carved from it lives: refs counts
// them. Nodes may be destroyed on any thread, hence the atomic count.
struct Pool {
  std::atomic<size_t> refs;
  size_t mapped;  // the length of its own mapping; 0 when from malloc
  size_t room;    // the bytes after the header
  char* next;     // the free room, up to end
  char* end;
  bool region;  // a large decode's mapping (see takeRegion), kept when let go
};

using Mapping::hugePage;
using Mapping::keepRegion;

// The last small pool this thread let go of, kept for its next decode: one
// message after another then reuses the same memory, warm in the cache,
// where malloc would cost a call each way and may give memory it has not
// touched for a while.
constexpr size_t spareMax = 64 << 10;
struct Spare {
  Pool* pool = nullptr;
  bool closed = false;  // the thread is ending: nothing more is kept
  ~Spare() {
    free(pool);
    pool = nullptr;
    closed = true;
  }
};
thread_local Spare spare;
inline void freePool(Pool* p) {
  if (p->region) {
    keepRegion(p, p->mapped);
    return;
  }
  if (p->mapped) {
    munmap(p, p->mapped);
    return;
  }
  Spare& k = spare;
  if (p->room <= spareMax && !k.closed) {
    if (k.pool) {
      if (k.pool->room >= p->room) {
        free(p);
        return;
      }
      free(k.pool);
    }
    k.pool = p;
    return;
  }
  free(p);
}
// A pool of at least room bytes from malloc, or the spare one when it has
// them.
inline void* takePool(size_t& room) {
  Spare& k = spare;
  if (k.pool && k.pool->room >= room) {
    Pool* p = k.pool;
    k.pool = nullptr;
    room = p->room;
    return p;
  }
  void* m = malloc(sizeof(Pool) + room);
  if (!m) throw std::bad_alloc();
  return m;
}
inline void unref(Pool* p, size_t n) {
  // Holding all that are left, this thread alone can change the count: the
  // common end of a tree dropped whole goes without a locked instruction.
  if (p->refs.load(std::memory_order_acquire) == n ||
      p->refs.fetch_sub(n, std::memory_order_acq_rel) == n)
    freePool(p);
}

// The blocks that the destruction running on this thread has released and
// not yet handed back to their pool: counted, and handed back in one step
// when the destruction ends or meets a block of another pool. A block is
// counted only once its own nodes are gone, so handing back never frees a
// pool that still holds live nodes.
struct Returns {
  Pool* pool = nullptr;
  size_t held = 0;
};
thread_local Returns returns;
inline void giveBack(Pool* p, size_t n = 1) {
  Returns& r = returns;
  if (r.pool != p) {
    if (r.pool) unref(r.pool, r.held);
    r.pool = p;
    r.held = 0;
  }
  r.held += n;
}
inline void flushReturns() {
  Returns& r = returns;
  if (r.pool) {
    unref(r.pool, r.held);
    r.pool = nullptr;
    r.held = 0;
  }
}
}  // namespace

namespace AMF {
// The decoder's key to building nodes in place, and to the parts of a node
// that the algorithms here work on directly.
struct Access3 {
  using Block = Object3::Block;
  static Block*& kids(Object3& o) { return o.kids_; }
  static const Block* kids(const Object3& o) { return o.kids_; }
  static const Text3& name(const Object3& o) { return o.name_; }
  static const Text3& str(const Object3& o) { return o.strVal_; }
  static Text3& name(Object3& o) { return o.name_; }
  static Text3& str(Object3& o) { return o.strVal_; }
  // Where the decoder writes a node's parts as whole pieces (see copyNode).
  static constexpr size_t nameAt = offsetof(Object3, name_);
  static constexpr size_t strAt = offsetof(Object3, strVal_);
  static constexpr size_t typeAt = offsetof(Object3, type_);
  static constexpr size_t intAt = offsetof(Object3, intVal_);
  static constexpr size_t kidsAt = offsetof(Object3, kids_);
  static constexpr unsigned char poolTag = Text3::poolTag;
  static constexpr unsigned char heapTag = Text3::heapTag;
  // A block with room for cap nodes and none in it.
  static Block* allocate(size_t cap) {
    void* p = malloc(sizeof(Block) + cap * sizeof(Object3));
    if (!p) throw std::bad_alloc();
    Block* b = static_cast<Block*>(p);
    b->size = 0;
    b->cap = (uint32_t)cap;
    b->pool = nullptr;
    b->whole = 0;
    return b;
  }
  // Destroys the nodes of b (their subtrees first) and releases it; a
  // block of a pool waits on `returns` for flushReturns.
  static void release(Block* b) {
    if (b->whole) return giveBack(static_cast<Pool*>(b->pool), b->whole);
    Object3* it = b->items();
    for (uint32_t k = 0; k < b->size; ++k) it[k].~Object3();
    if (b->pool) {
      giveBack(static_cast<Pool*>(b->pool));
    } else {
      free(b);
    }
  }
  // Gives o room for at least cap children, moving those it has.
  static void reserve(Object3& o, size_t cap) {
    Block* old = o.kids_;
    if (old && old->cap >= cap) return;
    Block* b = allocate(cap);
    if (old) {
      Object3* from = old->items();
      Object3* to = b->items();
      for (uint32_t k = 0; k < old->size; ++k) new (&to[k]) Object3(std::move(from[k]));
      b->size = old->size;
      old->whole = 0;  // its nodes have moved: they go with the new block
      release(old);
      flushReturns();
    }
    o.kids_ = b;
  }
  // The next free slot of o's children, growing them when they are full;
  // the caller constructs a node there.
  static void* slot(Object3& o) {
    Block* b = o.kids_;
    if (!b || b->size == b->cap) reserve(o, b ? 2 * (size_t)b->cap : 4);
    return &o.kids_->items()[o.kids_->size];
  }
  // A decoded block may have room left: what is added there is not the
  // decode's, so the block goes part by part.
  static void filled(Object3& o) {
    ++o.kids_->size;
    o.kids_->whole = 0;
  }
  // A node with from's name, type and values, and no children.
  static void constructShallow(void* at, const Object3& from) {
    new (at)
        Object3(Access3(), from.name_.data(), from.name_.size(), from.type_, from.strVal_.data(),
                from.strVal_.size(), from.DblValue(), from.intVal_, nullptr);
  }
};
}  // namespace AMF

namespace {
using AMF::Access3;
using AMF::obj3type;
using AMF::Object3;

// How deep destruction recurses before it takes the rest of the subtree apart
// without recursion. Per thread, since nodes may die on any thread.
thread_local unsigned int destroyDepth3 = 0;

inline double readDouble(const unsigned char* p) {  // big-endian IEEE 754
  uint64_t v;
  memcpy(&v, p, 8);
  v = __builtin_bswap64(v);
  double d;
  memcpy(&d, &v, 8);
  return d;
}

// The label Print shows for a type, with its length; "" for unlisted types.
struct Label {
  const char* text;
  size_t len;
};
#define AMF3_LABEL(s) \
  { s, sizeof(s) - 1 }
const Label labels[0x0D] = {
    AMF3_LABEL("Undefined"), AMF3_LABEL("Null"),   AMF3_LABEL("False"),  AMF3_LABEL("True"),
    AMF3_LABEL("Integer"),   AMF3_LABEL("Double"), AMF3_LABEL("String"), AMF3_LABEL("XML Doc"),
    AMF3_LABEL("Date"),      AMF3_LABEL("Array"),  AMF3_LABEL("Object"), AMF3_LABEL("XML"),
    AMF3_LABEL("ByteArray"),
};
const Label containerLabel = AMF3_LABEL("Quorvex Container");
#undef AMF3_LABEL

inline Label labelOf(obj3type t) {
  if (t < 0x0D) return labels[t];
  if (t == AMF::AMF3_CONTAINER) return containerLabel;
  return {"", 0};
}

// Appends the line Print writes for one node at the given depth.
void appendLine(std::string& out, const std::string& indent, size_t depth, const Object3& o) {
  Label l = labelOf(o.GetType());
  out += indent;
  out.append(2 * depth, ' ');
  out.append(l.text, l.len);
  out += ' ';
  const AMF::Text3& name = Access3::name(o);
  out.append(name.data(), name.size());
  out += ' ';
  char num[40];
  int n = 0;
  switch (o.GetType()) {
    case AMF::AMF3_INTEGER:
      n = snprintf(num, sizeof(num), "%d", o.IntValue());
      break;
    case AMF::AMF3_DOUBLE:
      n = snprintf(num, sizeof(num), "%g", o.DblValue());  // what an ostream writes
      break;
    case AMF::AMF3_DATE:
      if (o.IntValue() > 0) {
        n = snprintf(num, sizeof(num), "REF%d", o.IntValue());
      } else {
        n = snprintf(num, sizeof(num), "%g", o.DblValue());
      }
      break;
    case AMF::AMF3_ARRAY:
    case AMF::AMF3_OBJECT:
      if (o.IntValue() > 0) n = snprintf(num, sizeof(num), "REF%d", o.IntValue());
      break;
    case AMF::AMF3_STRING:
    case AMF::AMF3_XMLDOC:
    case AMF::AMF3_XML:
    case AMF::AMF3_BYTES:
      if (o.IntValue() > 0) {
        n = snprintf(num, sizeof(num), "REF%d", o.IntValue());
      } else {
        const AMF::Text3& str = Access3::str(o);  // raw, NULs included
        out.append(str.data(), str.size());
      }
      break;
    default:
      break;
  }
  if (n > 0) out.append(num, (size_t)n < sizeof(num) ? (size_t)n : sizeof(num) - 1);
  out += '\n';
}

// Decoding ------------------------------------------------------------------
// A node's bytes are written as three pieces (name, string or double,
// type with integer and children) and copied in the same three:
// a load that takes what several smaller stores wrote must wait for them
// to reach the cache, and the copy follows the writes closely.
typedef unsigned char V16 __attribute__((vector_size(16)));
typedef uint64_t U64x2 __attribute__((vector_size(16)));
static_assert(Access3::strAt == Access3::nameAt + 16 && Access3::typeAt == Access3::strAt + 16 &&
                  Access3::intAt == Access3::typeAt + 4 && Access3::kidsAt == Access3::intAt + 4 &&
                  sizeof(Object3) == Access3::kidsAt + 8,
              "a node is name, string, type, integer, children, in that order");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the pieces put a text's length and tag in one little-endian word");

inline V16 load16(const void* p) {
  V16 v;
  memcpy(&v, p, 16);
  return v;
}
inline void store16(void* p, V16 v) { memcpy(p, &v, 16); }
inline void copyNode(unsigned char* to, const unsigned char* from) {
  // All loads first: a store to `to` may not hold a later load back.
  V16 a = load16(from), b = load16(from + 16), c = load16(from + 32);
  store16(to, a);
  store16(to + 16, b);
  store16(to + 32, c);
}

// 16 bytes from firstBytes + 16 - n keep the first n bytes of a piece;
// shortTags[n] is the last byte of a short text of n bytes.
const unsigned char firstBytes[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
#define AMF3_TAG(n) \
  { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15 - n }
const V16 shortTags[16] = {AMF3_TAG(0),  AMF3_TAG(1),  AMF3_TAG(2),  AMF3_TAG(3),
                           AMF3_TAG(4),  AMF3_TAG(5),  AMF3_TAG(6),  AMF3_TAG(7),
                           AMF3_TAG(8),  AMF3_TAG(9),  AMF3_TAG(10), AMF3_TAG(11),
                           AMF3_TAG(12), AMF3_TAG(13), AMF3_TAG(14), AMF3_TAG(15)};
#undef AMF3_TAG
// The 16 bytes of a text of n (at most 15) bytes: the bytes, NULs, and
// 15 - n last. wide: 16 bytes can be read at p.
// Otherwise the bytes come in overlapping loads that stay inside them:
// bytes copied to the stack and loaded again in one piece would wait for
// the copy to reach the cache.
inline V16 shortImage(const char* p, size_t n, bool wide) {
  if (wide) return (load16(p) & load16(firstBytes + 16 - n)) | shortTags[n];
  uint64_t lo = 0, hi = 0;
  if (n >= 8) {
    memcpy(&lo, p, 8);
    if (n > 8) {
      memcpy(&hi, p + n - 8, 8);
      hi >>= 8 * (16 - n);  // the bytes from p + 8 on
    }
  } else if (n >= 4) {
    uint32_t a, b;
    memcpy(&a, p, 4);
    memcpy(&b, p + n - 4, 4);
    lo = a | (uint64_t)b << (8 * (n - 4));
  } else if (n > 0) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    lo = u[0] | (uint64_t)u[n / 2] << (8 * (n / 2)) | (uint64_t)u[n - 1] << (8 * (n - 1));
  }
  U64x2 w = {lo, hi};
  return (V16)w | shortTags[n];
}
const V16 emptyImage = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15};
// An empty text with the double d in its spare bytes (4 to 11): moved
// there inside a vector register where it can, for the way through the
// integer registers takes several steps for each node.
inline V16 doubleImage(double d) {
#ifdef __SSE2__
  return (V16)_mm_slli_si128(_mm_castpd_si128(_mm_set_sd(d)), 4) | emptyImage;
#else
  uint64_t bits;
  memcpy(&bits, &d, 8);
  U64x2 w = {bits << 32, bits >> 32 | (uint64_t)15 << 56};
  return (V16)w;
#endif
}
// The 16 bytes of a long text at `at`: its address, 7 bytes of length and
// the tag.
inline V16 longImage(const char* at, size_t n, unsigned char tag) {
  U64x2 w = {(uint64_t)(uintptr_t)at, (uint64_t)n | (uint64_t)tag << 56};
  return (V16)w;
}

// Bytes of the data (a key, class name, sealed member name or string
// value), or any name a node takes: the bytes, and the 16 bytes a node
// takes for them as its name when they are short, made once when they
// enter the string table. A long one of the table has there either the
// image of the body that nodes named by it share, once one of them is
// built, or its place in the table + 1 (see tableSlot); a long name from
// outside the table has 0 there.
struct Span {
  V16 image;
  const char* p;
  uint32_t n;
};
using Name = Span;

// The decoder's tables and stack: plain records that grow by doubling.
// A record is written field by field where it stays, by code small enough
// to be inlined at each use; one built apart and then copied in would be
// loaded in one piece where it was stored in several, which stalls the
// load.
template <class T>
struct Records {
  static_assert(std::is_trivially_copyable<T>::value, "records move by realloc");
  T* items = nullptr;
  size_t size = 0;
  size_t cap = 0;
  Records() = default;
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;
  ~Records() { free(items); }
  // The room for one more record, counted in size; the caller fills it.
  T& add() {
    if (size == cap) grow();
    return items[size++];
  }
  T& operator[](size_t k) { return items[k]; }
  void shrink(size_t n) { size = n; }
  // Doubles the room: each record took bytes of the data first.
  __attribute__((noinline)) void grow() {
    size_t c = cap ? 2 * cap : 64;
    T* m = static_cast<T*>(realloc(static_cast<void*>(items), c * sizeof(T)));
    if (!m) throw std::bad_alloc();
    items = m;
    cap = c;
  }
  // Returns the room after a large decode.
  void trim() {
    if (cap <= 65536) return;
    free(items);
    items = nullptr;
    size = cap = 0;
  }
};

// One entry of the traits table. Sealed names are not kept: only how many
// values to drop matters.
struct Traits {
  Span className;
  uint32_t sealed;
  bool dynamic;
  bool externalizable;
};

// A top-level value whose node is built but not yet where it goes (the
// root's block, or parseOne3's result): the bytes of an Object3 that moves
// there by a plain copy, its destructor never run (what it owns goes with
// the copy). Plain storage, so the stack of them grows by realloc. Nested
// values go straight to their parent's block.
struct alignas(Object3) Pending {
  unsigned char bytes[sizeof(Object3)];
};
inline Object3& node(Pending& p) { return *reinterpret_cast<Object3*>(p.bytes); }
// An array or object whose members are being read: the decoder keeps one
// for each level instead of a call, so nesting costs no native stack.
// A kept one writes its children straight into their block, which grows
// in place while it is the last in its pool (so an array or object whose
// members hold no children of their own is never copied) and moves to
// twice its room otherwise.
struct Frame {
  Object3* node;         // its node, where its parent's children are (when kept)
  Access3::Block* kids;  // the block its children go to (when kept)
  // Where its parent's next child goes, and the room there, for when it
  // ends.
  unsigned char* parentTip;
  unsigned char* parentLimit;
  uint32_t left;  // dense elements or sealed values still to read
  uint8_t phase;
  bool keep;
  bool dynamic;  // an object's: dynamic members follow the sealed values
  // The pool's count of parts and Scratch::serial when it opened: what
  // its subtree carves is the difference.
  size_t carved;
  size_t serial;
};
enum : uint8_t { arrayKeys, arrayDense, sealedValues, dynamicKeys };

// Decoder state per thread, kept so that decoding many small messages does
// not allocate it again each time: the tables, the top-level values whose
// nodes are not yet where they go, and the open levels.
struct Scratch {
  Records<Span> strings;
  Records<Traits> traits;
  Records<Pending> pending;
  Records<Frame> frames;
  // The pool blocks are carved from, and how many: handOver adds them to
  // its refs once the decoder is done with it.
  Pool* pool = nullptr;
  size_t carved = 0;
  size_t nextRoom = 0;  // the room of the next pool
  // Moves on whenever a part is allocated outside the current pool, or the
  // pool changes: a block whose subtree saw no change of it can be handed
  // back whole.
  size_t serial = 0;
};
thread_local Scratch scratch;

// A decode's first pool takes what the tree of an input of len bytes needs
// at most, as a rule: messages come to 6 to 13 bytes of blocks and long
// strings for each byte, and too small a first pool would add a second of
// twice its size. Each later pool takes twice the last, up to a huge page.
// So a small message costs one allocation for all its containers and long
// strings, and a large input one for each 2 MB.
// parseOne3 starts at most at firstMax, for it may decode one small value
// out of a large buffer. Even a tiny message takes poolMin: a smaller pool
// would send a level's first block to malloc, and the thread keeps its
// last small pool for the next decode anyway.
constexpr size_t poolMin = 4096;
constexpr size_t poolMax = hugePage - sizeof(Pool);
constexpr size_t firstMax = 4096;
void startPools(Scratch& s, size_t len, size_t most) {
  s.pool = nullptr;
  s.carved = 0;
  s.nextRoom = len > most / 16 ? most : len * 16 < poolMin ? poolMin : len * 16;
}
// The decoder is done with its pool: the blocks it carved keep it alive.
// Until now refs counted only those released already (the root's first
// block, when it grows), down from 0 and modulo 2^64.
inline void handOver(Scratch& s) {
  Pool* p = s.pool;
  if (!p) return;
  // Until the decode returns, no other thread can reach its nodes: the
  // count changes on this thread alone.
  size_t refs = p->refs.load(std::memory_order_relaxed) + s.carved;
  p->refs.store(refs, std::memory_order_relaxed);
  if (refs == 0) freePool(p);
  s.pool = nullptr;
  s.carved = 0;
}
// A mapping of one huge page, aligned to its size and marked for the
// kernel to back with a huge page where it can: a large tree fills its
// pools at once, and 4 KB pages would cost a fault for each (the most of
// its decoding time). Null when it cannot be had.
void* mapHuge() { return Mapping::mapAligned(hugePage, false); }

// A pool is filled from both ends: children blocks from the bottom, where
// the block of the level being decoded grows in place while it is the
// last, and long strings from the top, so that they never split it.
//
// need bytes of a pool (a multiple of 8) from its bottom, or null when
// they are too many for one and go in an allocation of their own.
__attribute__((noinline)) bool newPool(Scratch& s, size_t need);
inline char* carveRoom(Scratch& s, size_t need) {
  Pool* p = s.pool;
  if (__builtin_expect(!p || (size_t)(p->end - p->next) < need, 0)) {
    if (!newPool(s, need)) return nullptr;
    p = s.pool;
  }
  char* at = p->next;
  p->next += need;
  ++s.carved;
  return at;
}
// The same from the top.
inline char* carveTop(Scratch& s, size_t need) {
  Pool* p = s.pool;
  if (__builtin_expect(!p || (size_t)(p->end - p->next) < need, 0)) {
    if (!newPool(s, need)) return nullptr;
    p = s.pool;
  }
  p->end -= need;
  ++s.carved;
  return p->end;
}
// The current pool has not the room for need bytes: a new one, or false
// when they are too many for one.
bool newPool(Scratch& s, size_t need) {
  if (need > s.nextRoom / 4) {
    ++s.serial;  // allocated alone
    return false;
  }
  if (s.pool) ++s.serial;
  handOver(s);
  size_t room = s.nextRoom;
  s.nextRoom = 2 * room < poolMax ? 2 * room : poolMax;
  size_t mapped = room == poolMax ? hugePage : 0;
  void* m = mapped ? mapHuge() : nullptr;
  if (!m) {
    mapped = 0;
    m = takePool(room);
  }
  Pool* p = new (m) Pool;
  p->mapped = mapped;
  p->region = false;
  p->room = room;
  p->refs.store(0, std::memory_order_relaxed);
  p->next = reinterpret_cast<char*>(p + 1);
  p->end = p->next + room;
  s.pool = p;
  return true;
}
// An empty block with room for n nodes, carved from the pool when it fits;
// a large one is allocated alone.
inline Access3::Block* carve(Scratch& s, size_t n) {
  char* at = carveRoom(s, sizeof(Access3::Block) + n * sizeof(Object3));
  if (!at) return Access3::allocate(n);
  Access3::Block* b = reinterpret_cast<Access3::Block*>(at);
  b->size = 0;
  b->cap = (uint32_t)n;
  b->pool = s.pool;
  b->whole = 0;
  return b;
}
// Lets go of a block that holds no node: handed back to the pool, which
// takes its room again when it is the last one there.
void uncarve(Scratch& s, Access3::Block* b) {
  Pool* p = static_cast<Pool*>(b->pool);
  if (!p) {
    free(b);
  } else if (p == s.pool) {
    --s.carved;
    char* end = reinterpret_cast<char*>(b->items() + b->cap);
    if (end == p->next) p->next = reinterpret_cast<char*>(b);
  } else {
    unref(p, 1);  // an earlier pool of this decode, already handed over
  }
}
// Room in the pool for a long string of n bytes and its NUL, after the
// pool's address, which its release needs; null when it goes alone.
// The first long string of a decode, most often that of a lone value
// from parseOne3, takes the thread's spare pool without a call.
__attribute__((noinline)) char* carveText(Scratch& s, size_t n) {
  const size_t need = (sizeof(Pool*) + n + 1 + 7) & ~(size_t)7;
  Pool* p = s.pool;
  if (!p && spare.pool && need <= s.nextRoom / 4 && spare.pool->room >= s.nextRoom &&
      s.nextRoom < poolMax) {
    Spare& k = spare;
    p = k.pool;
    k.pool = nullptr;
    s.nextRoom = 2 * s.nextRoom < poolMax ? 2 * s.nextRoom : poolMax;
    p->refs.store(0, std::memory_order_relaxed);
    p->next = reinterpret_cast<char*>(p + 1);
    p->end = p->next + p->room;
    s.pool = p;
  }
  char* at = carveTop(s, need);
  if (!at) return nullptr;
  memcpy(at, &s.pool, sizeof(Pool*));
  return at + sizeof(Pool*);
}
static_assert(sizeof(Pool) % alignof(Object3) == 0 && sizeof(Object3) % alignof(Object3) == 0,
              "blocks carved one after another stay aligned");
// A long string too large for a pool, in a pool of its own that holds it
// alone: counted like any part, so that the nodes named by it can share it
// as they share those in pools.
__attribute__((noinline, cold)) char* loneText(size_t n) {
  const size_t need = (sizeof(Pool*) + n + 1 + 7) & ~(size_t)7;
  void* m = malloc(sizeof(Pool) + need);
  if (!m) throw std::bad_alloc();
  Pool* p = new (m) Pool;
  p->mapped = 0;
  p->region = false;
  p->room = need;
  p->refs.store(1, std::memory_order_relaxed);
  p->next = reinterpret_cast<char*>(p + 1);
  p->end = p->next;  // full: nothing else is carved from it
  memcpy(p->next, &p, sizeof(Pool*));
  return p->next + sizeof(Pool*);
}
inline uint64_t low64(V16 v) { return ((U64x2)v)[0]; }
// One more node takes the long string body of image, already built: a
// part more of the pool it lies in. Until the decode returns no other
// thread reaches its nodes, so the count of a pool already handed over
// changes on this thread alone. A part outside the current pool keeps the
// blocks above it from going whole (see Scratch::serial).
inline V16 shareText(Scratch& s, V16 image) {
  const char* body = reinterpret_cast<const char*>((uintptr_t)low64(image));
  Pool* p;
  memcpy(&p, body - sizeof(Pool*), sizeof(p));
  if (p == s.pool) {
    ++s.carved;
  } else {
    p->refs.fetch_add(1, std::memory_order_relaxed);
    ++s.serial;
  }
  return image;
}
// What a long string at place k of the table holds until its body is built.
inline V16 tableSlot(size_t k) {
  U64x2 w = {(uint64_t)k + 1, (uint64_t)15 << 56};
  return (V16)w;
}

// The names the decoder gives.
const Name arrValName{{'a', 'r', 'r', 'V', 'a', 'l', 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, "arrVal", 6};
const Name errorName{{'e', 'r', 'r', 'o', 'r', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10}, "error", 5};
const Name noName{emptyImage, "", 0};
// The name of the n bytes at p, which may lie anywhere.
inline Name nameOf(const char* p, size_t n) {
  return Name{n <= 15 ? shortImage(p, n, false) : emptyImage, p, (uint32_t)n};
}

// One decode's position over data[0, len). Once stopped, pos is len and
// every level returns without reading. Values decoded with keep false
// (sealed members) only feed the tables.
struct Reader {
  const unsigned char* data;
  size_t len;
  size_t pos;
  bool stopped;
  Scratch& s;
  bool quiet = false;  // a counting pass: the messages come from the real one
  // Where the next node of the innermost level goes and the end of its
  // room (at depth 0 the pending stack), and the string table, as
  // decodeTree works on them: its own copy of their state, which the
  // compiler can keep in registers while nodes are written, and which goes
  // back to s when it returns.
  unsigned char* tip = nullptr;
  unsigned char* limit = nullptr;
  Span* strings = nullptr;
  size_t stringsSize = 0;
  size_t stringsCap = 0;
};

// Room for one more record of a table whose state a Reader holds: the
// table grows in s, and the reader takes its new place and room.
template <class T>
__attribute__((noinline)) T* growTable(Records<T>& t, size_t size, size_t& cap) {
  t.size = size;
  t.grow();
  cap = t.cap;
  return t.items;
}
// The children a level starts with room for: most arrays and objects of
// messages hold fewer, and one whose children hold none of their own gives
// back what it did not use.
constexpr size_t firstKids = 8;
inline unsigned char* pendingAt(Scratch& s, size_t k) {
  return reinterpret_cast<unsigned char*>(s.pending.items + k);
}
// The innermost level is full: its block takes twice the room, in place
// when it is the last in the current pool, else moved. At depth 0 the
// pending stack grows. tip and limit are the reader's.
// The functions that are not inlined take no Reader: one whose address
// leaves decodeTree stays in memory there, every field a load and store.
__attribute__((noinline)) void growRoom(Scratch& s, unsigned char*& tip, unsigned char*& limit) {
  if (s.frames.size == 0) {
    size_t used = (size_t)(tip - pendingAt(s, 0)) / sizeof(Object3);
    s.pending.size = used;
    s.pending.grow();
    tip = pendingAt(s, used);
    limit = pendingAt(s, s.pending.cap);
    return;
  }
  Frame& f = s.frames.items[s.frames.size - 1];
  Access3::Block* b = f.kids;
  const size_t n = b->cap, more = n * sizeof(Object3);
  Pool* p = static_cast<Pool*>(b->pool);
  if (p && p == s.pool && reinterpret_cast<char*>(limit) == p->next &&
      (size_t)(p->end - p->next) >= more) {
    p->next += more;
    b->cap = (uint32_t)(2 * n);
    limit += more;
    return;
  }
  Access3::Block* to;
  if (!p) {
    to = static_cast<Access3::Block*>(realloc(b, sizeof(Access3::Block) + 2 * more));
    if (!to) throw std::bad_alloc();
    to->cap = (uint32_t)(2 * n);
  } else {
    to = carve(s, 2 * n);
    memcpy(static_cast<void*>(to->items()), b->items(), more);
    uncarve(s, b);
  }
  f.kids = to;
  tip = reinterpret_cast<unsigned char*>(to->items() + n);
  limit = reinterpret_cast<unsigned char*>(to->items() + 2 * n);
}
inline unsigned char* nextSlot(Reader& __restrict r) {
  if (__builtin_expect(r.tip == r.limit, 0)) {
    unsigned char *tip = r.tip, *limit = r.limit;
    growRoom(r.s, tip, limit);
    r.tip = tip;
    r.limit = limit;
  }
  unsigned char* at = r.tip;
  r.tip += sizeof(Object3);
  return at;
}
inline void addString(Reader& __restrict r, V16 image, const char* p, uint32_t n) {
  if (r.stringsSize == r.stringsCap) {
    size_t cap;
    r.strings = growTable(r.s.strings, r.stringsSize, cap);
    r.stringsCap = cap;
  }
  Span& e = r.strings[r.stringsSize++];
  e.image = image;
  e.p = p;
  e.n = n;
}
// Whether 16 bytes can be read at p, a place in the data.
inline bool wideAt(const Reader& r, const char* p) { return (const char*)r.data + r.len - p >= 16; }

inline void stopAt(Reader& r) {
  r.stopped = true;
  r.pos = r.len;
}

__attribute__((noinline, cold)) void reportCut(size_t at) {
  DIAG_MSG(DIAG_ERROR, "Error: AMF3 data ends inside the value at byte %llu - returning.",
           (unsigned long long)at);
}
// Ends the decode: the data stops inside the value that starts at `at`.
inline void stopCut(Reader& r, size_t at) {
  if (!r.quiet) reportCut(at);
  stopAt(r);
}

__attribute__((noinline, cold)) void reportBadRef(const char* what, uint32_t index) {
  DIAG_MSG(DIAG_ERROR, "Error: AMF3 %s reference %u points at nothing - returning.", what,
           (unsigned int)index);
}
inline void stopBadRef(Reader& r, const char* what, uint32_t index) {
  if (!r.quiet) reportBadRef(what, index);
  stopAt(r);
}

// Copies the n (16 or more) bytes of a long text: the short ones among
// them, most of those in messages, in a few overlapping pieces that stay
// inside the n bytes, without a call.
inline void copyLong(char* to, const char* from, size_t n) {
  if (n <= 32) {
    V16 a = load16(from), b = load16(from + n - 16);
    store16(to, a);
    store16(to + n - 16, b);
  } else if (n <= 64) {
    V16 a = load16(from), b = load16(from + 16), c = load16(from + n - 32),
        d = load16(from + n - 16);
    store16(to, a);
    store16(to + 16, b);
    store16(to + n - 32, c);
    store16(to + n - 16, d);
  } else {
    memcpy(to, from, n);
  }
}
// The 16 bytes of a text of the n bytes at p: one copy from the data when
// it has 16 bytes there, a long one in the pool (or alone). A short text
// is always in the data (short names come with their image).
inline __attribute__((always_inline)) V16 textImage(Reader& __restrict r, const char* p, size_t n) {
  if (n <= 15) return shortImage(p, n, wideAt(r, p));
  char* room = carveText(r.s, n);
  if (!room) room = loneText(n);
  copyLong(room, p, n);
  room[n] = 0;
  return longImage(room, n, Access3::poolTag);
}
// The 16 bytes of a long name. Every node named by one string of the table
// shares its one body: a key sent as a reference takes a byte or two of
// the data, and a copy of a long string for each would let a little data
// take memory without bound.
__attribute__((noinline)) V16 longName(Scratch& s, Span* strings, V16 image, const char* p,
                                       size_t n) {
  if (image[15] == Access3::poolTag) return shareText(s, image);
  char* room = carveText(s, n);
  if (!room) room = loneText(n);
  copyLong(room, p, n);
  room[n] = 0;
  V16 built = longImage(room, n, Access3::poolTag);
  if (uint64_t k = low64(image)) strings[k - 1].image = built;
  return built;
}

// Records a value, unless it is being dropped: its node is built on the
// stack at once.
inline __attribute__((always_inline)) void emitWith(Reader& __restrict r, const Name& name,
                                                    obj3type type, V16 st, int32_t integer) {
  unsigned char* at = nextSlot(r);
  V16 nm = name.n <= 15 ? name.image : longName(r.s, r.strings, name.image, name.p, name.n);
  U64x2 rest = {(uint64_t)(uint32_t)type | (uint64_t)(uint32_t)integer << 32, 0};
  store16(at + Access3::nameAt, nm);
  store16(at + Access3::strAt, st);
  store16(at + Access3::typeAt, (V16)rest);
}
// A node with the string of strLen bytes at str, or none and the double.
inline __attribute__((always_inline)) void emit(Reader& __restrict r, bool keep, const Name& name,
                                                obj3type type, const char* str, size_t strLen,
                                                double dbl, int32_t integer) {
  if (!keep) return;
  // A node with a string holds no double.
  emitWith(r, name, type, strLen == 0 ? doubleImage(dbl) : textImage(r, str, strLen), integer);
}
inline void emitError(Reader& __restrict r, bool keep) {
  emit(r, keep, errorName, AMF::AMF3_CONTAINER, "", 0, 0.0, 0);
}
// Reference and Integer nodes, built as the integer constructor builds them.
inline void emitInt(Reader& __restrict r, bool keep, const Name& name, obj3type type, uint32_t v) {
  emit(r, keep, name, type, "", 0, (double)(int32_t)v, (int32_t)v);
}
// Records a container and opens its level: its children go to a block of
// their own from here on. The node goes to its parent's level before the
// new one is the innermost.
inline __attribute__((always_inline)) Frame* open(Reader& __restrict r, bool keep, const Name& name,
                                                  obj3type type) {
  if (keep) emit(r, keep, name, type, "", 0, 0.0, 0);
  Frame& f = r.s.frames.add();
  f.keep = keep;
  if (!keep) return &f;
  f.node = reinterpret_cast<Object3*>(r.tip - sizeof(Object3));
  f.parentTip = r.tip;
  f.parentLimit = r.limit;
  Access3::Block* b = carve(r.s, firstKids);
  f.kids = b;
  f.serial = r.s.serial;
  f.carved = r.s.carved - (b->pool ? 1 : 0);
  r.tip = reinterpret_cast<unsigned char*>(b->items());
  r.limit = reinterpret_cast<unsigned char*>(b->items() + firstKids);
  return &f;
}
// Ends the level f: its block keeps the children it has, and gives back
// the room it did not use when it is the last in its pool. When all its
// subtree carved came from one pool, the block can be handed back whole.
inline __attribute__((always_inline)) void close(Reader& __restrict r, const Frame& f) {
  if (!f.keep) return;
  Access3::Block* b = f.kids;
  size_t n = (size_t)(r.tip - reinterpret_cast<unsigned char*>(b->items())) / sizeof(Object3);
  r.tip = f.parentTip;
  r.limit = f.parentLimit;
  if (n == 0) {
    uncarve(r.s, b);
    return;
  }
  Pool* p = static_cast<Pool*>(b->pool);
  if (p && p == r.s.pool && reinterpret_cast<char*>(b->items() + b->cap) == p->next) {
    p->next = reinterpret_cast<char*>(b->items() + n);
    b->cap = (uint32_t)n;
  }
  b->size = (uint32_t)n;
  if (p && r.s.serial == f.serial) b->whole = r.s.carved - f.carved;
  Access3::kids(*f.node) = b;
}
// Moves the node of the value pending at `at`, the last one on the stack,
// into the next child slot of to.
void takeInto(Reader& r, size_t at, Object3& to) {
  if (!Access3::kids(to)) Access3::kids(to) = carve(r.s, 4);
  copyNode(static_cast<unsigned char*>(Access3::slot(to)), r.s.pending.items[at].bytes);
  Access3::filled(to);
  r.s.pending.shrink(at);
}

// Reads a U29 from the left bytes at d into v: its size, or 0 when the
// data ends first. Up to four bytes: seven bits from each of the first
// three while their top bit is set, all eight of a fourth. Never
// sign-extended.
inline size_t readU29At(const unsigned char* d, size_t left, uint32_t& v) {
  if (left && d[0] < 0x80) {
    v = d[0];
    return 1;
  }
  uint32_t acc = 0;
  for (size_t k = 0; k < 3; ++k) {
    if (k >= left) return 0;
    acc = (acc << 7) | (d[k] & 0x7F);
    if (!(d[k] & 0x80)) {
      v = acc;
      return k + 1;
    }
  }
  if (left < 4) return 0;
  v = (acc << 8) | d[3];
  return 4;
}
// The same at r.pos, moving past it; false when the data ends first
// (nothing moved).
inline bool readU29(Reader& __restrict r, uint32_t& v) {
  size_t n = readU29At(r.data + r.pos, r.len - r.pos, v);
  r.pos += n;
  return n != 0;
}

// Reads a string header and body, or a reference to the string table, as
// keys, class names and sealed names come: the bytes go to s. Inline
// non-empty strings enter the table. False when the decode stopped.
inline bool readTableString(Reader& __restrict r, Span& s) {
  size_t at = r.pos;
  uint32_t h;
  if (!readU29(r, h)) {
    stopCut(r, at);
    return false;
  }
  if (!(h & 1)) {
    uint32_t index = h >> 1;
    if (index >= r.stringsSize) {
      stopBadRef(r, "string", index);
      return false;
    }
    s = r.strings[index];
    return true;
  }
  uint32_t n = h >> 1;
  if (r.len - r.pos < n) {
    stopCut(r, at);
    return false;
  }
  const char* p = (const char*)r.data + r.pos;
  s.image = n <= 15 ? shortImage(p, n, wideAt(r, p)) : tableSlot(r.stringsSize);
  s.p = p;
  s.n = n;
  r.pos += n;
  if (n) addString(r, s.image, p, n);
  return true;
}

// How decodeScalar ended: the value is recorded, the data ends inside it,
// or the marker is not a scalar's or string's.
enum Step { scalarDone, scalarCut, scalarOther };
// Decodes the scalar or string whose marker was at r.pos - 1, as the loop
// of decodeTree does, for a top-level value: its string enters no table,
// for none follows it.
inline __attribute__((always_inline)) Step decodeScalar(Reader& __restrict r, unsigned char marker,
                                                        bool keep, const Name& name) {
  uint32_t h;
  switch (marker) {
    case AMF::AMF3_UNDEFINED:
    case AMF::AMF3_NULL:
    case AMF::AMF3_FALSE:
    case AMF::AMF3_TRUE:
      emit(r, keep, name, (obj3type)marker, "", 0, 0.0, 0);
      return scalarDone;
    case AMF::AMF3_INTEGER:
      if (!readU29(r, h)) return scalarCut;
      emitInt(r, keep, name, AMF::AMF3_INTEGER, h);
      return scalarDone;
    case AMF::AMF3_DOUBLE:
      if (r.len - r.pos < 8) return scalarCut;
      emit(r, keep, name, AMF::AMF3_DOUBLE, "", 0, readDouble(r.data + r.pos), 0);
      r.pos += 8;
      return scalarDone;
    case AMF::AMF3_STRING:
    case AMF::AMF3_XMLDOC:
    case AMF::AMF3_XML:
    case AMF::AMF3_BYTES: {
      if (!readU29(r, h)) return scalarCut;
      if (!(h & 1)) {
        emitInt(r, keep, name, (obj3type)marker, (h >> 1) + 1);
        return scalarDone;
      }
      uint32_t n = h >> 1;
      if (r.len - r.pos < n) return scalarCut;
      const char* s = (const char*)r.data + r.pos;
      emit(r, keep, name, (obj3type)marker, s, n, 0.0, 0);
      r.pos += n;
      return scalarDone;
    }
    case AMF::AMF3_DATE:
      if (!readU29(r, h)) return scalarCut;
      if (!(h & 1)) {
        emitInt(r, keep, name, AMF::AMF3_DATE, (h >> 1) + 1);
        return scalarDone;
      }
      if (r.len - r.pos < 8) return scalarCut;
      emit(r, keep, name, AMF::AMF3_DATE, "", 0, readDouble(r.data + r.pos), 0);
      r.pos += 8;
      return scalarDone;
    default:
      return scalarOther;
  }
}

// A fresh decode of one top-level value at data[pos] (bounded by len),
// its node written at tip, which moves past it: the tables start empty.
// Room up to limit is the pending stack's, which grows when it is full,
// or a place where one node is sure to fit. Returns the position after
// it; stopped tells whether the decode ended there.
// The value and all it holds come in one loop, one frame for each open
// array or object. A value decoded with keep false (a sealed member, and
// all it holds) only feeds the tables. A stop ends every open level at
// once: each closes with the children it has, and an object stopped among
// its sealed values takes an "error" child first.
// The loop runs on a reader of its own that lives in registers, made from
// plain values: one copied from the caller's, whose fields were just
// written, would be loaded in pieces other than those stored, which
// stalls the loads.
__attribute__((noinline)) size_t decodeTree(Scratch& s, const unsigned char* data, size_t len,
                                            size_t pos, bool quiet, unsigned char*& tip,
                                            unsigned char* limit, bool keep, Name name,
                                            bool& stopped) {
  Reader r{data, len, pos, false, s, quiet};
  s.traits.shrink(0);
  r.tip = tip;
  r.limit = limit;
  r.strings = s.strings.items;
  r.stringsSize = 0;
  r.stringsCap = s.strings.cap;
  Records<Frame>& frames = r.s.frames;
  frames.shrink(0);
  unsigned int depth = 0;
  Frame* f = nullptr;    // the innermost open level, null at depth 0
  size_t i;              // where the value being decoded starts
  unsigned char marker;  // its marker
  uint32_t h;
  // Each place that takes the next value or the next member jumps to it
  // through a table of its own (computed gotos): the branch predictor then
  // learns what follows what at each, where one shared switch mixes them.
  // Eight entries to a row.
  // clang-format off
#define AMF3_U4 &&unknown, &&unknown, &&unknown, &&unknown
#define AMF3_U8 AMF3_U4, AMF3_U4
#define AMF3_U64 AMF3_U8, AMF3_U8, AMF3_U8, AMF3_U8, AMF3_U8, AMF3_U8, AMF3_U8, AMF3_U8
  static const void* const values[256] = {
      &&scalar, &&scalar, &&scalar, &&scalar, &&integer, &&number,  &&text,    &&text,
      &&date,   &&array,  &&object, &&text,   &&text,    &&unknown, &&unknown, &&unknown,
      AMF3_U8,  AMF3_U8,  AMF3_U8,  AMF3_U8,  AMF3_U8,   AMF3_U8,   AMF3_U64,  AMF3_U64,
      AMF3_U64};
#undef AMF3_U64
#undef AMF3_U8
#undef AMF3_U4
  // clang-format on
  static const void* const phases[4] = {&&members, &&dense, &&sealed, &&members};
  static_assert(arrayKeys == 0 && arrayDense == 1 && sealedValues == 2 && dynamicKeys == 3,
                "phases index their table");
  // The value at r.pos, named `name`, kept as `keep`, at `depth`.
#define AMF3_VALUE()                                               \
  do {                                                             \
    i = r.pos;                                                     \
    if (__builtin_expect(i >= r.len, 0)) goto cutBefore;           \
    if (__builtin_expect(depth >= AMF::maxDepth, 0)) goto tooDeep; \
    marker = r.data[i];                                            \
    r.pos = i + 1;                                                 \
    goto* values[marker];                                          \
  } while (0)
  // After a value: the next of the innermost level, or the end.
#define AMF3_NEXT()         \
  do {                      \
    if (!f) goto done;      \
    goto* phases[f->phase]; \
  } while (0)

  AMF3_VALUE();

cutBefore:
  emitError(r, keep);
  stopCut(r, i);
  goto unwind;
tooDeep:
  if (!r.quiet)
    DIAG_MSG(DIAG_ERROR, "Error: AMF3 data nested deeper than %u levels - returning.",
             AMF::maxDepth);
  emitError(r, keep);
  stopAt(r);
  goto unwind;
scalar:
  emit(r, keep, name, (obj3type)marker, "", 0, 0.0, 0);
  AMF3_NEXT();
integer:
  if (!readU29(r, h)) goto cut;
  emitInt(r, keep, name, AMF::AMF3_INTEGER, h);
  AMF3_NEXT();
number:
  if (r.len - r.pos < 8) goto cut;
  emit(r, keep, name, AMF::AMF3_DOUBLE, "", 0, readDouble(r.data + r.pos), 0);
  r.pos += 8;
  AMF3_NEXT();
text : {
  if (!readU29(r, h)) goto cut;
  if (!(h & 1)) {
    emitInt(r, keep, name, (obj3type)marker, (h >> 1) + 1);
    AMF3_NEXT();
  }
  uint32_t n = h >> 1;
  if (r.len - r.pos < n) goto cut;
  const char* s = (const char*)r.data + r.pos;
  r.pos += n;
  // A short string's 16 bytes serve its node and, as a name, its entry
  // in the table; a long one's body serves the names that refer to it.
  V16 image = n <= 15 ? shortImage(s, n, wideAt(r, s))
              : keep  ? textImage(r, s, n)
                      : tableSlot(r.stringsSize);
  if (keep) emitWith(r, name, (obj3type)marker, image, 0);
  if (marker == AMF::AMF3_STRING && n) addString(r, image, s, n);
  AMF3_NEXT();
}
date:
  if (!readU29(r, h)) goto cut;
  if (!(h & 1)) {
    emitInt(r, keep, name, AMF::AMF3_DATE, (h >> 1) + 1);
    AMF3_NEXT();
  }
  if (r.len - r.pos < 8) goto cut;
  emit(r, keep, name, AMF::AMF3_DATE, "", 0, readDouble(r.data + r.pos), 0);
  r.pos += 8;
  AMF3_NEXT();
array:
  if (!readU29(r, h)) goto cut;
  if (!(h & 1)) {
    emitInt(r, keep, name, AMF::AMF3_ARRAY, (h >> 1) + 1);
    AMF3_NEXT();
  }
  f = open(r, keep, name, AMF::AMF3_ARRAY);
  f->left = h >> 1;
  f->phase = arrayKeys;
  f->dynamic = false;
  ++depth;
  goto members;
object : {
  if (!readU29(r, h)) goto cut;
  if (!(h & 1)) {
    emitInt(r, keep, name, AMF::AMF3_OBJECT, (h >> 1) + 1);
    AMF3_NEXT();
  }
  Traits t;
  if (h & 2) {
    t.externalizable = (h & 4) != 0;
    t.dynamic = (h & 8) != 0;
    t.sealed = h >> 4;
    if (!readTableString(r, t.className)) {
      emitError(r, keep);
      goto unwind;
    }
    // Each name takes at least one byte: the data ends a false count.
    for (uint32_t k = 0; k < t.sealed; ++k) {
      Span ignored;
      if (!readTableString(r, ignored)) {
        emitError(r, keep);
        goto unwind;
      }
    }
    // Field by field: a record stored whole from one built apart would
    // wait for the pieces it was built from.
    Traits& e = r.s.traits.add();
    e.className = t.className;
    e.sealed = t.sealed;
    e.dynamic = t.dynamic;
    e.externalizable = t.externalizable;
  } else {
    uint32_t index = h >> 2;
    if (index >= r.s.traits.size) {
      emitError(r, keep);
      stopBadRef(r, "traits", index);
      goto unwind;
    }
    t = r.s.traits[index];
  }
  if (t.externalizable) {
    if (!r.quiet)
      DIAG_MSG(DIAG_ERROR,
               "Error: AMF3 object of externalizable class %.*s cannot be decoded - returning.",
               (int)t.className.n, t.className.p);
    emitError(r, keep);
    stopAt(r);
    goto unwind;
  }
  f = open(r, keep, name, AMF::AMF3_OBJECT);
  f->left = t.sealed;
  f->phase = sealedValues;
  f->dynamic = t.dynamic;
  ++depth;
  goto sealed;
}
unknown:
  if (!r.quiet) DIAG_MSG(DIAG_ERROR, "Error: Unimplemented AMF3 type %hhx - returning.", marker);
  emitError(r, keep);
  r.pos = i;
  // Inside an array or object, nothing after it can be placed.
  if (depth > 0) {
    stopAt(r);
    goto unwind;
  }
  goto done;
cut:
  // The data ends inside this scalar or header.
  emitError(r, keep);
  stopCut(r, i);
  goto unwind;

members : {
  Span key;
  if (!readTableString(r, key)) {
    emitError(r, f->keep);
    goto unwind;
  }
  if (key.n == 0) {
    if (f->phase == arrayKeys) {
      f->phase = arrayDense;
      goto dense;
    }
    goto end;
  }
  keep = f->keep;
  // Short keys are copied in one piece when the data has the room.
  name = key;
  AMF3_VALUE();
}
dense:
  if (f->left == 0) goto end;
  // Each element takes at least one byte, so the data ends the loop long
  // before a false count could.
  if (r.pos >= r.len) {
    emitError(r, f->keep);
    stopCut(r, r.pos);
    goto unwind;
  }
  --f->left;
  keep = f->keep;
  name = arrValName;
  AMF3_VALUE();
sealed:
  if (f->left == 0) {
    if (!f->dynamic) goto end;
    f->phase = dynamicKeys;
    goto members;
  }
  if (r.pos >= r.len) {
    stopCut(r, r.pos);
    goto unwind;
  }
  --f->left;
  keep = false;
  name = noName;
  AMF3_VALUE();
end:
  close(r, *f);
  frames.shrink(frames.size - 1);
  --depth;
  f = frames.size ? &frames.items[frames.size - 1] : nullptr;
  AMF3_NEXT();
#undef AMF3_VALUE
#undef AMF3_NEXT

unwind:
  // Stopped: every open level ends with what it holds, innermost first
  // (an error node goes to the innermost level's block).
  while (frames.size) {
    Frame& g = frames.items[frames.size - 1];
    // Sealed values are dropped, so a fault among them shows here, where
    // the tree can hold it.
    if (g.phase == sealedValues) emitError(r, g.keep);
    close(r, g);
    frames.shrink(frames.size - 1);
  }
done:
  tip = r.tip;
  s.strings.size = r.stringsSize;
  stopped = r.stopped;
  return r.pos;
}
// decodeTree from r's position, with the pending stack as it stands. A
// scalar or string, most of the values of a long top level, goes without
// the loop and its setup: it needs no table.
void decodeTop(Reader& r, bool keep, Name name) {
  Scratch& s = r.s;
  const unsigned char m = r.pos < r.len ? r.data[r.pos] : (unsigned char)AMF::AMF3_ARRAY;
  if (m <= AMF::AMF3_DATE || m == AMF::AMF3_XML || m == AMF::AMF3_BYTES) {
    Reader q{r.data, r.len, r.pos + 1, false, s, r.quiet};
    q.tip = pendingAt(s, s.pending.size);
    q.limit = pendingAt(s, s.pending.cap);
    if (decodeScalar(q, m, keep, name) == scalarCut) {
      emitError(q, keep);
      stopCut(q, r.pos);
    }
    s.pending.size = (size_t)(q.tip - pendingAt(s, 0)) / sizeof(Object3);
    r.pos = q.pos;
    r.stopped = q.stopped;
    return;
  }
  unsigned char* tip = pendingAt(s, s.pending.size);
  r.pos = decodeTree(s, r.data, r.len, r.pos, r.quiet, tip, pendingAt(s, s.pending.cap), keep, name,
                     r.stopped);
  s.pending.size = (size_t)(tip - pendingAt(s, 0)) / sizeof(Object3);
}
// Copies the nodes staged in [from, end) to `to`. The nodes of a large
// top level fill far more than the caches hold and are not read again
// during the decode: stores that bypass the cache write them without first
// reading each line from memory. to and from are 16-byte aligned.
inline void flushStage(unsigned char*& to, const unsigned char* from, const unsigned char* end,
                       bool stream) {
  const size_t n = (size_t)(end - from);
#ifdef __SSE2__
  if (stream) {
    for (size_t k = 0; k < n; k += 16) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + k),
                       _mm_load_si128(reinterpret_cast<const __m128i*>(from + k)));
    }
    to += n;
    return;
  }
#else
  (void)stream;
#endif
  memcpy(to, from, n);
  to += n;
}
// The top level of a large decode into the root's block b, which has room
// for every value the data can hold: each node is built in a small stage
// that stays in the cache, and the stage goes to the block when full.
// Nodes are plain bytes until they reach their place (see Pending).
constexpr size_t streamFrom = 1 << 20;
void decodeRegionTop(Scratch& s, const unsigned char* data, size_t len, Access3::Block* b) {
  constexpr size_t stageNodes = 64;
  alignas(64) unsigned char stage[stageNodes * sizeof(Object3)];
  unsigned char* to = reinterpret_cast<unsigned char*>(b->items());
  const bool stream = len >= streamFrom;
  Reader q{data, len, 0, false, s};
  q.tip = stage;
  q.limit = stage + sizeof(stage);
  size_t last = 0;
  while (q.pos < q.len) {
    // Room for the one node each value makes at this level.
    if (q.tip == q.limit) {
      flushStage(to, stage, q.tip, stream);
      q.tip = stage;
    }
    const size_t at = q.pos;
    const unsigned char m = data[at];
    if (m <= AMF::AMF3_DATE || m == AMF::AMF3_XML || m == AMF::AMF3_BYTES) {
      q.pos = at + 1;
      if (decodeScalar(q, m, true, noName) == scalarCut) {
        emitError(q, true);
        stopCut(q, at);
      }
    } else {
      unsigned char* tip = q.tip;
      q.pos = decodeTree(s, data, len, at, false, tip, q.limit, true, noName, q.stopped);
      q.tip = tip;
    }
    if (q.pos <= last) break;
    last = q.pos;
  }
  flushStage(to, stage, q.tip, stream);
#ifdef __SSE2__
  if (stream) _mm_sfence();  // the streamed stores reach memory before anyone reads the tree
#endif
  b->size =
      (uint32_t)((size_t)(to - reinterpret_cast<unsigned char*>(b->items())) / sizeof(Object3));
}

// Returns the scratch to a small size after a large decode.
void trimScratch() {
  Scratch& s = scratch;
  s.strings.trim();
  s.traits.trim();
  s.pending.trim();
  s.frames.trim();
}

// The top-level values parse3 finds from r's position on, with `last` the
// position the previous one ended at.
size_t countTop(const Reader& from, size_t last) {
  Reader r{from.data, from.len, from.pos, false, from.s, true};
  size_t n = 0;
  while (r.pos < r.len) {
    decodeTop(r, false, noName);
    ++n;
    if (r.pos <= last) break;
    last = r.pos;
  }
  return n;
}

// A large decode takes one mapping for the whole tree (see takeRegion):
// the root's block at its bottom with room for as many top-level values as
// the data has bytes (each takes at least one, and one more may end the
// decode), so that it never moves or needs counting first; then a pool for
// everything below the top, of more than the trees of such data need as a
// rule (when it fills up, pools of the usual kind follow). Only what is
// written is ever backed by memory. Smaller data, or a mapping that cannot
// be had, takes the usual way.
constexpr size_t regionMin = 64 << 10;
constexpr size_t regionMax = (size_t)1 << 31;
constexpr size_t regionPerByte = 32;
bool startRegion(Scratch& s, size_t len, Object3& root) {
  if (len < regionMin || len >= regionMax) return false;
  const size_t cap = len + 1;
  size_t want = sizeof(Pool) + sizeof(Access3::Block) + cap * sizeof(Object3) +
                regionPerByte * len + hugePage;
  want = (want + hugePage - 1) & ~(hugePage - 1);
  size_t got = 0;
  void* m = Mapping::takeRegion(want, (size_t)-1, got);
  if (!m) return false;
  Pool* p = new (m) Pool;
  p->mapped = got;
  p->region = true;
  p->room = got - sizeof(Pool);
  p->refs.store(0, std::memory_order_relaxed);
  p->next = reinterpret_cast<char*>(p + 1);
  p->end = p->next + p->room;
  // The root's nodes start on a cache line (see flushStage).
  p->next += (size_t)(-(uintptr_t)(p->next + sizeof(Access3::Block)) & 63);
  s.pool = p;
  s.carved = 0;
  s.nextRoom = poolMax;
  Access3::kids(root) = carve(s, cap);
  return true;
}

// Each top-level value becomes its node as soon as it is decoded, so that
// a buffer of many small values keeps no pending record for each. Past a
// few thousand of them, a quick pass that builds nothing counts the rest:
// one block of their exact number then takes them, where a growing vector
// would move them all and touch twice the memory. A large decode has its
// root's room from the start, and when nothing of its tree went outside
// its mapping, the tree goes as a whole: its nodes need no visit.
constexpr size_t countAfter = 4096;
Object3 parseRange(const unsigned char* data, size_t len) {
  Object3 root(Access3(), "returned", 8, AMF::AMF3_CONTAINER, "", 0, 0.0, 0, nullptr);
  Reader r{data, len, 0, false, scratch};
  size_t at = scratch.pending.size;
  size_t last = 0;
  const size_t serial = scratch.serial;
  if (startRegion(scratch, len, root)) {
    decodeRegionTop(scratch, data, len, Access3::kids(root));
    if (scratch.serial == serial) Access3::kids(root)->whole = scratch.carved;
    handOver(scratch);
    trimScratch();
    return root;
  }
  startPools(scratch, len, poolMax);
  while (r.pos < r.len) {
    if (root.hasContent() == countAfter) Access3::reserve(root, countAfter + countTop(r, last));
    decodeTop(r, true, noName);
    if (r.s.pending.size > at) takeInto(r, at, root);
    if (r.pos <= last) break;
    last = r.pos;
  }
  handOver(scratch);
  trimScratch();
  return root;
}

// Takes apart a subtree too deep to destroy by recursion: each block's
// children blocks are taken from their nodes before the nodes go, so no
// destructor below recurses.
__attribute__((noinline)) void releaseFlat(Access3::Block* top) {
  std::vector<Access3::Block*> todo{top};
  while (!todo.empty()) {
    Access3::Block* b = todo.back();
    todo.pop_back();
    Object3* it = b->items();
    // A block handed back whole takes its subtree with it.
    for (uint32_t k = 0; !b->whole && k < b->size; ++k) {
      Access3::Block*& sub = Access3::kids(it[k]);
      if (sub) todo.push_back(sub);
      sub = nullptr;
    }
    Access3::release(b);
  }
}
}  // namespace

// Object3 -------------------------------------------------------------------
AMF::Object3::Object3() : name_("error", 5), type_(AMF3_CONTAINER), intVal_(0) { setDouble(0.0); }

AMF::Object3::Object3(std::string indice, double val, obj3type setType)
    : name_(indice), type_(setType), intVal_(0) {
  setDouble(val);
}

AMF::Object3::Object3(std::string indice, int val, obj3type setType)
    : name_(indice), type_(setType), intVal_(val) {
  setDouble((double)val);
}

AMF::Object3::Object3(std::string indice, std::string val, obj3type setType)
    : name_(indice), strVal_(val), type_(setType), intVal_(0) {
  setDouble(0.0);
}

AMF::Object3::Object3(std::string indice, obj3type setType)
    : name_(indice), type_(setType), intVal_(0) {
  setDouble(0.0);
}

AMF::Object3::Object3(const Object3& other)
    : name_(other.name_), strVal_(other.strVal_), type_(other.type_), intVal_(other.intVal_) {
  setDouble(other.DblValue());
  if (!other.kids_) return;
  // Level by level with a work list, so any depth copies without recursion.
  // Each block is allocated at its final size before it is filled, so the
  // addresses kept in the list stay valid.
  std::vector<std::pair<const Object3*, Object3*>> work{{&other, this}};
  while (!work.empty()) {
    std::pair<const Object3*, Object3*> w = work.back();
    work.pop_back();
    const Block* from = w.first->kids_;
    Block* to = Access3::allocate(from->size);
    w.second->kids_ = to;
    const Object3* src = from->items();
    Object3* dst = to->items();
    for (uint32_t k = 0; k < from->size; ++k) {
      Access3::constructShallow(&dst[k], src[k]);
      to->size = k + 1;
      if (src[k].kids_) work.push_back({&src[k], &dst[k]});
    }
  }
}

AMF::Object3& AMF::Object3::operator=(const Object3& other) {
  if (this != &other) *this = Object3(other);
  return *this;
}

AMF::Object3& AMF::Object3::operator=(Object3&& other) noexcept {
  if (this == &other) return *this;
  // other may live below this node: take it all before the old children go.
  Text3 name(std::move(other.name_));
  Text3 str(std::move(other.strVal_));
  Block* kids = other.kids_;
  other.kids_ = nullptr;
  type_ = other.type_;
  intVal_ = other.intVal_;
  if (kids_) destroyChildren();
  name_ = std::move(name);
  strVal_ = std::move(str);
  kids_ = kids;
  return *this;
}

void AMF::Object3::addContent(Object3 c) {
  new (Access3::slot(*this)) Object3(std::move(c));
  Access3::filled(*this);
}

void AMF::PooledText::freeLong(char* p, unsigned char tag) {
  if (tag == Text3::heapTag) {
    delete[] p;
    return;
  }
  Pool* pool;
  memcpy(&pool, p - sizeof(Pool*), sizeof(pool));
  // Inside a destruction the count waits with the blocks'; alone it goes.
  if (destroyDepth3) {
    giveBack(pool);
  } else {
    unref(pool, 1);
  }
}

void AMF::Object3::destroyChildren() {
  Block* b = kids_;
  kids_ = nullptr;
  if (destroyDepth3 >= maxDepth) {
    releaseFlat(b);
    return;
  }
  ++destroyDepth3;
  Access3::release(b);
  if (--destroyDepth3 == 0) flushReturns();
}

AMF::Object3* AMF::Object3::getContentP(int i) {
  if (i < 0 || (unsigned int)i >= hasContent())
    throw std::out_of_range("AMF::Object3: no child " + std::to_string(i));
  kids_->whole = 0;  // the child may change: its parts go one by one
  return &kids_->items()[i];
}

// The copies below read the children without handing them out, so the
// block stays whole and a const node is not written to.
AMF::Object3 AMF::Object3::getContent(int i) const {
  if (i < 0 || (unsigned int)i >= hasContent())
    throw std::out_of_range("AMF::Object3: no child " + std::to_string(i));
  return kids_->items()[i];
}

AMF::Object3* AMF::Object3::getContentP(const std::string& s) {
  for (unsigned int k = 0; k < hasContent(); ++k) {
    if (kids_->items()[k].name_ == s) {
      kids_->whole = 0;  // as above
      return &kids_->items()[k];
    }
  }
  return nullptr;
}

AMF::Object3 AMF::Object3::getContent(const std::string& s) const {
  for (unsigned int k = 0; k < hasContent(); ++k) {
    if (kids_->items()[k].name_ == s) return kids_->items()[k];
  }
  return Object3();
}

std::string AMF::Object3::Print(std::string indent) const {
  std::string text;
  struct Frame {
    const Object3* node;
    size_t next;
  };
  std::vector<Frame> stack;
  appendLine(text, indent, 0, *this);
  if (kids_) stack.push_back({this, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.node->hasContent()) {
      stack.pop_back();
      continue;
    }
    const Object3& k = f.node->kids_->items()[f.next++];
    appendLine(text, indent, stack.size(), k);
    if (k.kids_) stack.push_back({&k, 0});
  }
  return text;
}

// Decoding entry points ------------------------------------------------------
namespace {
// parseOne3 of an array, an object, a marker that is neither, or a number
// cut short: the decoder's loop, its node in a slot where one node is
// sure to fit.
__attribute__((noinline)) Object3 parseOneTree(const unsigned char* data, size_t len,
                                               unsigned int& i, const Name& name) {
  Scratch& s = scratch;
  Pending slot;
  startPools(s, i < len ? len - i : 0, firstMax);
  unsigned char* tip = slot.bytes;
  bool stopped = false;
  i = (unsigned int)decodeTree(s, data, len, i, false, tip, slot.bytes + sizeof(slot.bytes), true,
                               name, stopped);
  handOver(s);
  trimScratch();
  return Object3(std::move(node(slot)));
}
}  // namespace

AMF::Object3 AMF::parseOne3(const unsigned char*& data, unsigned int& len, unsigned int& i,
                            std::string indice) {
  const size_t at = i;
  const unsigned char m = at < len ? data[at] : (unsigned char)AMF3_ARRAY;
  const Name name = indice.empty() ? noName : nameOf(indice.data(), indice.size());
  if (!(m <= AMF3_DATE || m == AMF3_XML || m == AMF3_BYTES))
    return parseOneTree(data, len, i, name);
  // A number or a marker alone, named in a node's own bytes, owns nothing:
  // it needs neither the pools nor the scratch.
  if (m <= AMF3_DOUBLE && name.n <= 15) {
    const unsigned char* d = data + at + 1;
    const size_t left = len - at - 1;
    uint32_t h = 0;
    size_t used = 0;
    V16 st = emptyImage;
    if (m == AMF3_INTEGER) {
      used = readU29At(d, left, h);
      st = doubleImage((double)(int32_t)h);
    } else if (m == AMF3_DOUBLE) {
      if (left >= 8) {
        st = doubleImage(readDouble(d));
        used = 8;
      }
    } else {
      st = doubleImage(0.0);
    }
    if (m >= AMF3_INTEGER && !used) return parseOneTree(data, len, i, name);  // cut short
    Pending slot;
    U64x2 rest = {(uint64_t)m | (uint64_t)(m == AMF3_INTEGER ? h : 0) << 32, 0};
    store16(slot.bytes + Access3::nameAt, name.image);
    store16(slot.bytes + Access3::strAt, st);
    store16(slot.bytes + Access3::typeAt, (V16)rest);
    i = (unsigned int)(at + 1 + used);
    return Object3(std::move(node(slot)));
  }
  // A scalar or string needs no table and no loop: its node is built in a
  // slot of its own and moves out of it once, and the scratch is left as
  // it is.
  Scratch& s = scratch;
  startPools(s, at < len ? len - at : 0, firstMax);
  Pending slot;
  Reader q{data, len, at + 1, false, s};
  q.tip = slot.bytes;
  q.limit = slot.bytes + sizeof(slot.bytes);
  const Step step = decodeScalar(q, m, true, name);
  if (step == scalarOther) __builtin_unreachable();  // the marker is a scalar's
  if (step == scalarCut) {
    emitError(q, true);
    stopCut(q, at);
  }
  i = (unsigned int)q.pos;
  if (s.pool) handOver(s);
  return Object3(std::move(node(slot)));
}

AMF::Object3 AMF::parse3(const unsigned char* data, unsigned int len) {
  return parseRange(data, len);
}

AMF::Object3 AMF::parse3(const std::string& data) {
  return parseRange((const unsigned char*)data.data(), data.size());
}
