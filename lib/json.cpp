// The value model: construction, assignment, conversions, comparison,
// children and iterators.
#include "json.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "diag.h"
#include "json_internal.h"
#include "mapping_internal.h"

namespace {
using JSON::Access;
using JSON::Member;
using JSON::Value;
}  // namespace

// Function-local statics initialise thread-safely.
const JSON::Value& JSON::sharedNull() {
  static const Value* v = new Value();
  return *v;
}

JSON::Value& JSON::sharedMutableNull() {
  // Handed out by misused iterators; a caller may write to it, so it is
  // reset on every hand-out.
  static Value* v = new Value();
  if (!v->isNull()) v->null();
  return *v;
}

const std::string& JSON::sharedEmpty() {
  static const std::string* s = new std::string();
  return *s;
}

// Pool ------------------------------------------------------------------

namespace {
// The store: the blocks that nothing alive is cut from, and the chunk that
// new blocks are cut from. Plain data with a static initialiser, so it is
// usable from the first value made to the last one destroyed at exit.
// Blocks are never given back to the system: the pool stays as large as
// the most pieces alive at once needed.
struct BlockStore {
  pthread_mutex_t lock;
  JSON::PoolBlock* free;  // linked by next
  char* cut;              // the rest of the newest chunk
  char* cutEnd;
  JSON::Carver shared;  // cut from by threads whose own carver has ended
};
BlockStore store = {PTHREAD_MUTEX_INITIALIZER, nullptr, nullptr, nullptr, {}};

// One huge page of the system: a large tree walked from one end to the
// other then misses in the address cache once per chunk, not once per
// small page.
constexpr size_t chunkBytes = 32 * JSON::blockBytes;

// A chunk aligned to its size (so to every block's), asked to be one huge
// page. Throws std::bad_alloc when the system has no memory.
char* mapChunk() {
#ifdef VORN_JSON_POISON
  // The leak checker looks for pointers in the general allocator's memory
  // only: children there keep what they point at from being taken for
  // leaked.
  return static_cast<char*>(::operator new(chunkBytes, std::align_val_t(chunkBytes)));
#else
  static_assert(chunkBytes == Mapping::hugePage, "a chunk is one huge page");
  void* m = Mapping::mapAligned(chunkBytes, false);
  if (!m) throw std::bad_alloc();
  return static_cast<char*>(m);
#endif
}

struct StoreLock {
  StoreLock() { pthread_mutex_lock(&store.lock); }
  ~StoreLock() { pthread_mutex_unlock(&store.lock); }
};

// A block nothing alive is cut from; the lock is held.
void storeFree(JSON::PoolBlock* b) {
  b->next = store.free;
  store.free = b;
}

// A block to cut from, counted as its carver's own; the lock is held.
// May throw when a new chunk cannot be had: nothing changed then.
JSON::PoolBlock* storeTake() {
  JSON::PoolBlock* b = store.free;
  if (b) {
    store.free = b->next;
  } else {
    if (store.cut == store.cutEnd) {
      char* chunk = mapChunk();
      store.cut = chunk;
      store.cutEnd = chunk + chunkBytes;
    }
    b = new (store.cut) JSON::PoolBlock();
    store.cut += JSON::blockBytes;
  }
  b->live.store(JSON::pieceBias, std::memory_order_relaxed);
  JSON::piecePoison(reinterpret_cast<char*>(b) + JSON::blockHead,
                    JSON::blockBytes - JSON::blockHead);
  return b;
}

// Hands c's block on: it goes to the store when nothing cut from it is
// alive. The lock is held when c is the shared carver.
void retire(JSON::Carver& c) {
  JSON::PoolBlock* b = c.blk;
  if (!b) return;
  int64_t add = c.net - JSON::pieceBias;
  c.blk = nullptr;
  c.cur = c.end = nullptr;
  c.net = 0;
  if (b->live.fetch_add(add, std::memory_order_acq_rel) + add == 0) {
    if (&c == &store.shared) {
      storeFree(b);
    } else {
      StoreLock l;
      storeFree(b);
    }
  }
}

// Cuts from c, with a new block when c's has no room left. The lock is
// held when c is the shared carver.
void* carveFrom(JSON::Carver& c, size_t bytes, bool locked) {
  if ((size_t)(c.end - c.cur) < bytes) {
    JSON::PoolBlock* b;
    if (locked) {
      b = storeTake();
    } else {
      StoreLock l;
      b = storeTake();
    }
    retire(c);
    c.blk = b;
    c.cur = reinterpret_cast<char*>(b) + JSON::blockHead;
    c.end = reinterpret_cast<char*>(b) + JSON::blockBytes;
    c.net = 0;
  }
  void* p = c.cur;
  c.cur += bytes;
  ++c.net;
  JSON::pieceUnpoison(p, bytes);
  return p;
}

// When a thread ends, its block is handed on, and every piece it cuts from
// then on (for values made by later thread exit handlers) comes from the
// shared carver.
struct CarverEnd {
  bool armed = false;
  ~CarverEnd() {
    JSON::Carver& c = JSON::carver;
    retire(c);
    c.ended = true;
  }
};

void armCarverEnd() {
  static thread_local CarverEnd end;
  end.armed = true;
}
}  // namespace

void* JSON::carveSlow(size_t bytes) {
  Carver& c = carver;
  if (c.ended) {
    StoreLock l;
    return carveFrom(store.shared, bytes, true);
  }
  armCarverEnd();
  return carveFrom(c, bytes, false);
}

void JSON::blockGive(PoolBlock* b, int64_t pieces) noexcept {
  if (b->live.fetch_sub(pieces, std::memory_order_acq_rel) == pieces) {
    StoreLock l;
    storeFree(b);
  }
}

bool JSON::strPoolCheck() {
  // A string too long to hold in itself must show its pointer, length and
  // capacity where a pooled one puts them (its last 8 bytes are the rest
  // of the room for a text held in itself), and a short one its pointer at
  // that room, which starts where the capacity would be.
  std::string s(40, 'x');
  s.reserve(60);
  StrRep rep;
  memcpy(&rep, static_cast<const void*>(&s), sizeof(rep));
  std::string t("short");
  StrRep trep;
  memcpy(&trep, static_cast<const void*>(&t), sizeof(trep));
  return sizeof(std::string) == sizeof(StrRep) + 8 && rep.p == s.data() && rep.len == s.size() &&
         rep.cap == s.capacity() && trep.len == 5 &&
         trep.p == reinterpret_cast<const char*>(&t) + offsetof(StrRep, cap) &&
         t.capacity() == strInPlace;
}

namespace {
template <class T>
bool vectorLayoutIs(std::vector<T, JSON::ChildAllocator<T>>& v) {
  T* rep[3];
  if (sizeof(v) != sizeof(rep)) return false;
  memcpy(rep, static_cast<const void*>(&v), sizeof(rep));
  return rep[0] == v.data() && rep[1] == v.data() + v.size() && rep[2] == v.data() + v.capacity();
}
}  // namespace

bool JSON::listLayoutCheck() {
  Members m;
  m.reserve(3);
  m.emplace_back();
  if (!vectorLayoutIs(m)) return false;
  Member* had = m.data();
  listAdopt(m, static_cast<Member*>(nullptr), 0);
  poolGive(had, 3 * sizeof(Member));  // its one key holds nothing apart
  if (!m.empty() || m.capacity() != 0) return false;
  Elements e;
  e.reserve(5);
  e.push_back(nullptr);
  e.push_back(nullptr);
  if (!vectorLayoutIs(e)) return false;
  Elements adopted;
  Value** p = listTake<Value*>(2);
  p[0] = p[1] = nullptr;
  listAdopt(adopted, p, 2);
  return adopted.size() == 2 && adopted.capacity() == 2 && adopted.data() == p;
}

// Output space ----------------------------------------------------------------

namespace {
struct OutEnd {
  bool armed = false;
  ~OutEnd() {
    JSON::OutSpace& s = JSON::outSpace;
    JSON::outRelease(s);
    s.ended = true;
  }
};
}  // namespace

void JSON::outArmEnd() {
  static thread_local OutEnd end;
  end.armed = true;
}

// Giving memory back to the system and taking it are ordered by the
// system itself, but ThreadSanitizer does not see mremap: a space moved to
// where another thread's space lay before it moved away would look
// written by that thread. In its builds every give and take of a space
// passes one counter, which shows it the order.
#if defined(__SANITIZE_THREAD__)
#define VORN_JSON_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORN_JSON_TSAN 1
#endif
#endif
namespace {
#ifdef VORN_JSON_TSAN
std::atomic<unsigned> spaceOrder{0};
inline void orderSpaces() { spaceOrder.fetch_add(1, std::memory_order_acq_rel); }
#else
inline void orderSpaces() {}
#endif
}  // namespace

void JSON::outGrow(OutSpace& s, size_t need) {
  size_t size = s.size ? s.size : ((size_t)64 << 10);
  while (size < need) {
    if (size > ((size_t)-1) / 4) throw std::bad_alloc();
    size *= 2;
  }
  void* m;
  orderSpaces();
  if (!s.base) {
    m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    m = mremap(s.base, s.size, size, MREMAP_MAYMOVE);
  }
  orderSpaces();
  if (m == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  madvise(m, size, MADV_HUGEPAGE);
#endif
  s.base = static_cast<char*>(m);
  s.size = size;
}

void JSON::outTrim(OutSpace& s) noexcept {
  // The pages past what a thread keeps are the system's to take when it
  // needs them; until it does, the next large text finds them in place.
#ifdef MADV_FREE
  if (s.size > outKeepMax) madvise(s.base + outKeepMax, s.size - outKeepMax, MADV_FREE);
  s.past = false;
#else
  outRelease(s);
#endif
}

void JSON::populatePages(char* from, char* to) noexcept {
#ifdef MADV_POPULATE_WRITE
  const int populateWrite = MADV_POPULATE_WRITE;
#else
  const int populateWrite = 23;  // older headers; an older kernel refuses it
#endif
  uintptr_t f = (uintptr_t)from & ~(uintptr_t)4095;
  uintptr_t t = (uintptr_t)to & ~(uintptr_t)4095;
  if (t > f) madvise(reinterpret_cast<void*>(f), t - f, populateWrite);
}

void JSON::outRelease(OutSpace& s) noexcept {
  orderSpaces();
  if (s.base) munmap(s.base, s.size);
  s.base = nullptr;
  s.size = 0;
  s.past = false;
}

namespace {
// Lists of a megabyte and more (arrays of hundreds of thousands of values)
// go in mappings kept for the next ones: from the general allocator each
// would be a fresh mapping, faulted in and cleared by the kernel page by
// page, which cost about a quarter of reading a large array of numbers.
// Under the address sanitizer they stay with the general allocator, whose
// memory the leak checker reads for pointers.
#ifdef VORN_JSON_POISON
constexpr bool listRegions = false;
#else
constexpr bool listRegions = true;
#endif
constexpr size_t listRegionMin = (size_t)1 << 20;
// Before the list: the length of its mapping, or 0 when the general
// allocator had to give it.
constexpr size_t listHead = 64;

void* bigListTake(size_t bytes) {
  size_t want = (bytes + listHead + Mapping::hugePage - 1) & ~(Mapping::hugePage - 1);
  size_t got = 0;
  // A kept mapping up to twice the size wanted rather than a fresh one.
  char* at = static_cast<char*>(Mapping::takeRegion(want, 2 * want, got));
  if (!at) {
    at = static_cast<char*>(::operator new(bytes + listHead));
    got = 0;
  }
  memcpy(at, &got, sizeof(got));
  return at + listHead;
}

void bigListGive(void* p) noexcept {
  char* at = static_cast<char*>(p) - listHead;
  size_t len;
  memcpy(&len, at, sizeof(len));
  if (len) {
    Mapping::keepRegion(at, len);
  } else {
    ::operator delete(at);
  }
}
}  // namespace

void* JSON::poolTake(size_t bytes) {
  if (bytes > pieceMax) {
    if (listRegions && bytes >= listRegionMin) return bigListTake(bytes);
    return ::operator new(bytes);
  }
  return pieceTake(bytes ? pieceBytes(bytes) : 8);
}

void JSON::poolGive(void* p, size_t bytes) noexcept {
  if (bytes > pieceMax) {
    if (listRegions && bytes >= listRegionMin) {
      bigListGive(p);
    } else {
      ::operator delete(p);
    }
    return;
  }
  size_t n = bytes ? pieceBytes(bytes) : 8;
  if (PieceRelease* r = activeRelease) {
    r->give(p, n);
  } else {
    pieceGive(p, n);
  }
}

namespace {
bool keyLess(const Member& m, const std::string& key) { return m.key < key; }

// Position of key in the sorted member list, or where it belongs.
JSON::Members::const_iterator findMember(const JSON::Members& obj, const std::string& key) {
  return std::lower_bound(obj.begin(), obj.end(), key, keyLess);
}
}  // namespace

const JSON::Elements& JSON::Value::noElements() {
  static const Elements* v = new Elements();
  return *v;
}

const JSON::Members& JSON::Value::noMembers() {
  static const Members* v = new Members();
  return *v;
}

// Destruction walks the tree with a heap stack instead of recursing, so
// that a tree of any depth can be destroyed. Leaves v an empty container.
// A tree made in one go lies in its blocks in the order it was made, each
// container's children after it: walking the children first to last and
// the containers in the order met reads the blocks mostly in order, and
// the nodes of one block go back in one count.
// A release does little for each child: it must ask for the nodes further
// ahead than the other walks to keep ahead of the memory.
constexpr size_t releaseAhead = 64;

#ifdef VORN_JSON_POISON
namespace {
// Under the address sanitizer, a content given back in one count is walked
// first: each of its pieces must lie in the counted block, the count must
// be theirs, and each is poisoned as a release one by one would.
void checkOneBlock(const Value& v, const JSON::PoolBlock* b, size_t want) {
  std::vector<const Value*> todo{&v};
  std::vector<std::pair<void*, size_t>> pieces;
  while (!todo.empty()) {
    const Value* c = todo.back();
    todo.pop_back();
    if (c != &v) pieces.emplace_back(const_cast<Value*>(c), sizeof(Value));
    if (c->isArray()) {
      const JSON::Elements& el = c->elements();
      if (el.capacity() && c != &v) {
        pieces.emplace_back(const_cast<Value**>(el.data()),
                            JSON::pieceBytes(el.capacity() * sizeof(Value*)));
      }
      for (Value* e : el) todo.push_back(e);
    } else if (c->isObject()) {
      const JSON::Members& ms = c->members();
      if (ms.capacity() && c != &v) {
        pieces.emplace_back(const_cast<Member*>(ms.data()),
                            JSON::pieceBytes(ms.capacity() * sizeof(Member)));
      }
      for (const Member& m : ms) {
        if (m.key.size() > JSON::strInPlace) abort();
        todo.push_back(m.val);
      }
    } else if (!Access::leafClean(*c)) {
      abort();
    }
  }
  if (pieces.size() != want) abort();
  for (const auto& p : pieces) {
    if (JSON::blockOf(p.first) != b) abort();
  }
  for (const auto& p : pieces) JSON::piecePoison(p.first, p.second);
}
}  // namespace
#endif

bool JSON::Access::releaseOneBlock(Value& v, PieceRelease& nodes) {
  if (!v.blockPieces_) return false;
  void* list = const_cast<void*>(listOf(v));
#ifdef VORN_JSON_POISON
  checkOneBlock(v, blockOf(list), v.blockPieces_);
#endif
  // The list goes in the same count: it is a piece of the same block.
  if (v.type_ == ARRAY) {
    piecePoison(list, pieceBytes(v.arr_.capacity() * sizeof(Value*)));
    nodes.giveMany(list, v.blockPieces_ + 1);
    listAdopt(v.arr_, static_cast<Value**>(nullptr), 0);
  } else {
    piecePoison(list, pieceBytes(v.obj_.members.capacity() * sizeof(Member)));
    nodes.giveMany(list, v.blockPieces_ + 1);
    listAdopt(v.obj_.members, static_cast<Member*>(nullptr), 0);
  }
  v.blockPieces_ = 0;
  v.leafOnly_ = false;
  return true;
}

void JSON::Access::releaseChildren(Value& v) {
  std::vector<Value*> stack;
  PieceRelease nodes;
  // The lists of the containers released join the nodes' counts.
  struct Active {
    PieceRelease* before;
    explicit Active(PieceRelease* r) : before(activeRelease) { activeRelease = r; }
    ~Active() { activeRelease = before; }
  } active(&nodes);
  auto take = [&stack, &nodes](Value& from) {
    Value* const* at;
    size_t count;
    size_t stride;
    if (from.type_ == ARRAY) {
      at = from.arr_.data();
      count = from.arr_.size();
      stride = 1;
    } else if (from.type_ == OBJECT) {
      at = &from.obj_.members.data()->val;
      count = from.obj_.members.size();
      stride = sizeof(Member) / sizeof(Value*);
    } else {
      return;
    }
    static_assert(sizeof(Member) % sizeof(Value*) == 0, "members are a whole number of pointers");
    if (from.leafOnly_) {
      // Nothing in the children but their nodes: given back unread.
      for (size_t k = 0; k < count; ++k) nodes.give(at[k * stride], sizeof(Value));
      if (from.type_ == ARRAY) {
        from.arr_.clear();
      } else {
        from.obj_.members.clear();
      }
      from.leafOnly_ = false;
      return;
    }
    size_t firstContainer = stack.size();
    for (size_t k = 0; k < count && k < releaseAhead; ++k) JSON::prefetchNode(at[k * stride]);
    for (size_t k = 0; k < count; ++k) {
      if (k + releaseAhead < count) JSON::prefetchNode(at[(k + releaseAhead) * stride]);
      Value* c = at[k * stride];
      prefetchStream(c);
      switch (c->type_) {
        case STRING:
          endString(*c);
          nodes.give(c, sizeof(Value));
          break;
        case ARRAY:
        case OBJECT:
          if (releaseOneBlock(*c, nodes)) {
            destroyField(*c);  // nothing left but the field
            nodes.give(c, sizeof(Value));
          } else if (!hasChildren(*c)) {
            c->~Value();
            nodes.give(c, sizeof(Value));
          } else {
            stack.push_back(c);
          }
          break;
        default:
          nodes.give(c, sizeof(Value));
          break;
      }
    }
    // Containers met first are taken first.
    std::reverse(stack.begin() + (ptrdiff_t)firstContainer, stack.end());
    if (from.type_ == ARRAY) {
      from.arr_.clear();
    } else {
      from.obj_.members.clear();
    }
  };
  if (releaseOneBlock(v, nodes)) return;
  take(v);
  while (!stack.empty()) {
    // The containers taken next, and then their lists, asked for ahead.
    size_t n = stack.size();
    if (n > 2 * prefetchDistance) JSON::prefetchNode(stack[n - 1 - 2 * prefetchDistance]);
    if (n > prefetchDistance) prefetchList(*stack[n - 1 - prefetchDistance]);
    Value* c = stack.back();
    stack.pop_back();
    take(*c);
    c->~Value();
    nodes.give(c, sizeof(Value));
  }
}

namespace {
// Copies a scalar, or starts an empty container of the same type.
void copyShallow(Value& d, const Value& s) {
  if (s.isString()) {
    Access::becomeString(d, s.asStringRef());
  } else if (s.isArray() || s.isObject()) {
    Access::become(d, s.getType());
  } else {
    Access::type(d) = s.getType();
    Access::num(d) = Access::numOf(s);
  }
}
}  // namespace

// Copies without recursion; dst must be null. An object's cached network
// form is not copied.
void JSON::Access::copyTree(Value& dst, const Value& src) {
  copyShallow(dst, src);
  if (!hasChildren(src)) return;
  std::vector<std::pair<const Value*, Value*>> stack;
  stack.emplace_back(&src, &dst);
  while (!stack.empty()) {
    const Value* s = stack.back().first;
    Value* d = stack.back().second;
    stack.pop_back();
    bool clean = true;
    if (s->type_ == ARRAY) {
      d->arr_.reserve(s->arr_.size());
      for (const Value* e : s->arr_) {
        prefetchStream(e);
        Value* n = Access::make();
        d->arr_.push_back(n);
        copyShallow(*n, *e);
        clean = clean && leafClean(*n);
        if (hasChildren(*e)) stack.emplace_back(e, n);
      }
    } else {
      d->obj_.members.reserve(s->obj_.members.size());
      for (const Member& m : s->obj_.members) {
        prefetchStream(m.val);
        Value* n = Access::make();
        d->obj_.members.push_back(Member{m.key, n});
        copyShallow(*n, *m.val);
        clean = clean && leafClean(*n);
        if (hasChildren(*m.val)) stack.emplace_back(m.val, n);
      }
    }
    d->leafOnly_ = clean;
  }
}

// Compares without recursion. Both member lists are sorted by key, so two
// objects with equal counts are equal exactly when they match pairwise.
bool JSON::Access::equalTrees(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> stack;
  stack.emplace_back(&a, &b);
  while (!stack.empty()) {
    const Value* x = stack.back().first;
    const Value* y = stack.back().second;
    stack.pop_back();
    if (x->type_ != y->type_) return false;
    switch (x->type_) {
      case EMPTY:
        break;
      case BOOL:
      case INTEGER:
        if (x->intVal_ != y->intVal_) return false;
        break;
      case STRING:
        if (x->strVal_ != y->strVal_) return false;
        break;
      case ARRAY:
        if (x->arr_.size() != y->arr_.size()) return false;
        for (size_t i = 0; i < x->arr_.size(); ++i) stack.emplace_back(x->arr_[i], y->arr_[i]);
        break;
      case OBJECT: {
        const Members& xm = x->obj_.members;
        const Members& ym = y->obj_.members;
        if (xm.size() != ym.size()) return false;
        for (size_t i = 0; i < xm.size(); ++i) {
          if (xm[i].key != ym[i].key) return false;
          stack.emplace_back(xm[i].val, ym[i].val);
        }
        break;
      }
    }
  }
  return true;
}

// Construction and assignment -------------------------------------------

JSON::Value::Value() : intVal_(0), type_(EMPTY) {}

JSON::Value::~Value() {
  if (Access::hasChildren(*this)) Access::releaseChildren(*this);
  Access::destroyField(*this);
}

JSON::Value::Value(const Value& rhs) : intVal_(0), type_(EMPTY) { Access::copyTree(*this, rhs); }

JSON::Value::Value(Value&& rhs) noexcept : intVal_(0), type_(EMPTY) {
  Access::moveInto(*this, rhs);
}

JSON::Value::Value(const std::string& val) : strVal_(val), type_(STRING) {}

JSON::Value::Value(const char* val) : strVal_(val ? val : ""), type_(STRING) {}

JSON::Value::Value(long long val) : intVal_(val), type_(INTEGER) {}

JSON::Value::Value(bool val) : intVal_(val ? 1 : 0), type_(BOOL) {}

JSON::Value& JSON::Value::operator=(const Value& rhs) {
  if (this == &rhs) return *this;
  // Copy first: rhs may be one of our own descendants.
  Value tmp(rhs);
  return *this = std::move(tmp);
}

JSON::Value& JSON::Value::operator=(Value&& rhs) noexcept {
  if (this == &rhs) return *this;
  // Hold our old content until rhs has been taken over: rhs may live inside
  // it.
  Value old(std::move(*this));
  Access::moveInto(*this, rhs);
  return *this;
}

JSON::Value& JSON::Value::operator=(const std::string& rhs) {
  std::string copy(rhs);  // rhs may be our own string
  null();
  new (&strVal_) std::string(std::move(copy));
  type_ = STRING;
  return *this;
}

JSON::Value& JSON::Value::operator=(const char* rhs) { return *this = std::string(rhs ? rhs : ""); }

JSON::Value& JSON::Value::operator=(const long long& rhs) {
  long long v = rhs;
  null();
  type_ = INTEGER;
  intVal_ = v;
  return *this;
}

JSON::Value& JSON::Value::operator=(const int& rhs) { return *this = (long long)rhs; }

JSON::Value& JSON::Value::operator=(const unsigned int& rhs) { return *this = (long long)rhs; }

JSON::Value& JSON::Value::operator=(const bool& rhs) {
  bool v = rhs;
  null();
  type_ = BOOL;
  intVal_ = v ? 1 : 0;
  return *this;
}

void JSON::Value::null() {
  if (Access::hasChildren(*this)) Access::releaseChildren(*this);
  // Ending the field gives its capacity back too: a reset value should
  // cost nothing.
  Access::destroyField(*this);
}

// Conversions -------------------------------------------------------------

JSON::Value::operator long long() const { return asInt(); }

long long JSON::Value::asInt() const {
  if (type_ == INTEGER) return intVal_;
  if (type_ == STRING) return strtoll(strVal_.c_str(), nullptr, 10);  // clamps, never undefined
  return 0;
}

JSON::Value::operator std::string() const { return asString(); }

std::string JSON::Value::asString() const {
  if (type_ == STRING) return strVal_;
  if (type_ == EMPTY) return std::string();
  return toString();
}

JSON::Value::operator bool() const { return asBool(); }

bool JSON::Value::asBool() const {
  switch (type_) {
    case STRING:
      return !strVal_.empty();
    case INTEGER:
    case BOOL:
      return intVal_ != 0;
    case ARRAY:
    case OBJECT:
      return size() > 0;
    default:
      return false;
  }
}

const std::string& JSON::Value::asStringRef() const {
  if (type_ == STRING) return strVal_;
  return sharedEmpty();
}

const char* JSON::Value::c_str() const {
  if (type_ == STRING) return strVal_.c_str();
  return "";
}

bool JSON::Value::operator==(const Value& rhs) const { return Access::equalTrees(*this, rhs); }

bool JSON::Value::operator!=(const Value& rhs) const { return !(*this == rhs); }

// Children ---------------------------------------------------------------

JSON::Value& JSON::Value::operator[](const std::string& key) {
  Access::childrenChange(*this);  // the child handed out may change
  if (type_ != OBJECT) {
    // The key may live in the content about to be dropped (our own string,
    // or an element's): copy it first.
    std::string k(key);
    null();
    Access::become(*this, OBJECT);
    obj_.members.push_back(Member{std::move(k), Access::make()});
    return *obj_.members.back().val;
  }
  Members& obj = obj_.members;
  // Members usually arrive in key order; appending skips the search.
  if (obj.empty() || obj.back().key < key) {
    obj.push_back(Member{key, Access::make()});
    return *obj.back().val;
  }
  auto it = std::lower_bound(obj.begin(), obj.end(), key, keyLess);
  if (it != obj.end() && it->key == key) return *it->val;
  it = obj.insert(it, Member{key, Access::make()});
  return *it->val;
}

JSON::Value& JSON::Value::operator[](const char* key) {
  return (*this)[std::string(key ? key : "")];
}

JSON::Value& JSON::Value::operator[](unsigned int i) {
  if (type_ != ARRAY) {
    null();
    Access::become(*this, ARRAY);
  }
  Access::childrenChange(*this);  // the child handed out may change
  while (i >= arr_.size()) arr_.push_back(Access::make());
  return *arr_[i];
}

const JSON::Value& JSON::Value::operator[](const std::string& key) const {
  if (type_ != OBJECT) return sharedNull();
  auto it = findMember(obj_.members, key);
  if (it != obj_.members.end() && it->key == key) return *it->val;
  return sharedNull();
}

const JSON::Value& JSON::Value::operator[](const char* key) const {
  return (*this)[std::string(key ? key : "")];
}

const JSON::Value& JSON::Value::operator[](unsigned int i) const {
  if (type_ == ARRAY && i < arr_.size()) return *arr_[i];
  return sharedNull();
}

void JSON::Value::append(const Value& rhs) {
  Value* n = Access::make(rhs);  // copied first: rhs may be our own child
  if (type_ != ARRAY) {
    null();
    Access::become(*this, ARRAY);
  }
  Access::childrenChange(*this);
  arr_.push_back(n);
}

void JSON::Value::append(Value&& rhs) {
  Value* n = Access::make(std::move(rhs));
  if (type_ != ARRAY) {
    null();
    Access::become(*this, ARRAY);
  }
  Access::childrenChange(*this);
  arr_.push_back(n);
}

void JSON::Value::prepend(const Value& rhs) {
  Value* n = Access::make(rhs);
  if (type_ != ARRAY) {
    null();
    Access::become(*this, ARRAY);
  }
  Access::childrenChange(*this);
  arr_.insert(arr_.begin(), n);
}

void JSON::Value::shrink(unsigned int n) {
  blockPieces_ = 0;  // the count would include the children dropped
  if (type_ == ARRAY && arr_.size() > n) {
    size_t drop = arr_.size() - n;
    Value holder;
    Access::become(holder, ARRAY);
    holder.arr_.assign(arr_.begin(), arr_.begin() + drop);
    arr_.erase(arr_.begin(), arr_.begin() + drop);
  }
  if (type_ == OBJECT && obj_.members.size() > n) {
    Members& obj = obj_.members;
    size_t drop = obj.size() - n;
    Value holder;
    Access::become(holder, OBJECT);
    holder.obj_.members.assign(std::make_move_iterator(obj.begin()),
                               std::make_move_iterator(obj.begin() + drop));
    obj.erase(obj.begin(), obj.begin() + drop);
  }
}

void JSON::Value::removeMember(const std::string& key) {
  if (type_ != OBJECT) return;
  Members& obj = obj_.members;
  auto it = std::lower_bound(obj.begin(), obj.end(), key, keyLess);
  if (it == obj.end() || it->key != key) return;
  blockPieces_ = 0;  // the count would include the child dropped
  Value* child = it->val;
  obj.erase(it);
  Access::drop(child);
}

bool JSON::Value::isMember(const std::string& key) const {
  if (type_ != OBJECT) return false;
  auto it = findMember(obj_.members, key);
  return it != obj_.members.end() && it->key == key;
}

unsigned int JSON::Value::size() const {
  if (type_ == ARRAY) return (unsigned int)arr_.size();
  if (type_ == OBJECT) return (unsigned int)obj_.members.size();
  return 0;
}

// Iterators --------------------------------------------------------------

JSON::Iter::Iter(Value& root)
    : type_(root.size() ? root.type_ : EMPTY), num_(0), root_(&root), arrPos_(0), objPos_(0) {
  Access::childrenChange(root);  // the children it hands out may change
}

JSON::Iter::operator bool() const {
  if (type_ == ARRAY) return arrPos_ < root_->elements().size();
  if (type_ == OBJECT) return objPos_ < root_->members().size();
  return false;
}

JSON::Value& JSON::Iter::operator*() const {
  if (type_ == ARRAY && arrPos_ < root_->elements().size()) return *root_->elements()[arrPos_];
  if (type_ == OBJECT && objPos_ < root_->members().size()) return *root_->members()[objPos_].val;
  DIAG_MSG(DIAG_WARN, "Dereferenced invalid JSON iterator");
  return sharedMutableNull();
}

JSON::Value* JSON::Iter::operator->() const { return &**this; }

const std::string& JSON::Iter::key() const {
  if (type_ == OBJECT && objPos_ < root_->members().size()) return root_->members()[objPos_].key;
  DIAG_MSG(DIAG_WARN, "Got key from invalid JSON iterator");
  return sharedEmpty();
}

JSON::Iter& JSON::Iter::operator++() {
  if (*this) {
    if (type_ == ARRAY) ++arrPos_;
    if (type_ == OBJECT) ++objPos_;
    ++num_;
  }
  return *this;
}

JSON::ConstIter::ConstIter(const Value& root)
    : type_(root.size() ? root.type_ : EMPTY), num_(0), root_(&root), arrPos_(0), objPos_(0) {}

JSON::ConstIter::operator bool() const {
  if (type_ == ARRAY) return arrPos_ < root_->elements().size();
  if (type_ == OBJECT) return objPos_ < root_->members().size();
  return false;
}

const JSON::Value& JSON::ConstIter::operator*() const {
  if (type_ == ARRAY && arrPos_ < root_->elements().size()) return *root_->elements()[arrPos_];
  if (type_ == OBJECT && objPos_ < root_->members().size()) return *root_->members()[objPos_].val;
  DIAG_MSG(DIAG_WARN, "Dereferenced invalid JSON iterator");
  return sharedNull();
}

const JSON::Value* JSON::ConstIter::operator->() const { return &**this; }

const std::string& JSON::ConstIter::key() const {
  if (type_ == OBJECT && objPos_ < root_->members().size()) return root_->members()[objPos_].key;
  DIAG_MSG(DIAG_WARN, "Got key from invalid JSON iterator");
  return sharedEmpty();
}

JSON::ConstIter& JSON::ConstIter::operator++() {
  if (*this) {
    if (type_ == ARRAY) ++arrPos_;
    if (type_ == OBJECT) ++objPos_;
    ++num_;
  }
  return *this;
}

// Members are gathered in text order and sorted once at the end, so that an
// object with many keys out of order costs n log n, not n squared. A later
// duplicate replaces an earlier one.
void JSON::finishMembers(Members& obj, bool sorted) {
  if (sorted || obj.size() < 2) return;
  std::stable_sort(obj.begin(), obj.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  size_t w = 0;
  for (size_t r = 0; r < obj.size(); ++r) {
    if (w > 0 && obj[w - 1].key == obj[r].key) {
      Access::drop(obj[w - 1].val);
      obj[w - 1] = std::move(obj[r]);
    } else {
      if (w != r) obj[w] = std::move(obj[r]);
      ++w;
    }
  }
  obj.resize(w);
}
