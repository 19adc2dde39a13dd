// What the JSON sources share: access to a value's fields and the helpers
// that the value, the text forms and QXMI all use. Not installed.
#ifndef VORN_JSON_INTERNAL_H
#define VORN_JSON_INTERNAL_H
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json.h"

#if defined(__SANITIZE_ADDRESS__)
#define VORN_JSON_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_JSON_POISON 1
#endif
#endif
#ifdef VORN_JSON_POISON
#include <sanitizer/asan_interface.h>
#endif

namespace JSON {
// The pool. Pieces (nodes, lists of children) are cut one after another
// from blocks of blockBytes, each aligned to its size so that a piece finds
// its block from its own address. A block counts its pieces alive; when
// none is left it goes back to the store whole and is cut again from its
// start. So a tree made in one go lies in memory in the order it was made,
// and later walks of it (writing, copying, releasing) read ahead in that
// order instead of chasing nodes scattered by earlier releases.
//
// Each thread cuts from a block of its own without a locked instruction:
// while the block is its current one, the count holds pieceBias plus the
// pieces other threads gave back (as a negative), and the thread counts its
// own cuts and gives in `net`; handing the block on adds net - pieceBias
// once. A piece given back on another thread takes one atomic subtraction,
// and a release of many pieces gathers those of one block into one.
constexpr size_t blockBytes = 64 * 1024;
// Larger pieces (long lists) come from the general allocator.
constexpr size_t pieceMax = 8 * 1024;
// A text cut after its node may be longer: it is never given back on its
// own. Texts of some KiB (a track's init data) freed one by one make the
// general allocator hand its top back to the system after each release and
// fault it in again on the next read; a quarter block still fits after
// most nodes.
constexpr size_t textPieceMax = blockBytes / 4;
constexpr int64_t pieceBias = (int64_t)1 << 40;
struct PoolBlock {
  std::atomic<int64_t> live;
  PoolBlock* next;  // in the store: the next free block
};
constexpr size_t blockHead = 64;  // pieces start after the header, on their own line
static_assert(sizeof(PoolBlock) <= blockHead, "the header fits before the first piece");

struct Carver {
  char* cur;
  char* end;
  PoolBlock* blk;  // the block being cut, or none
  int64_t net;     // pieces cut from blk minus those this thread gave back
  bool ended;      // the thread's carver has ended: cut under the store's lock
};
inline thread_local Carver carver = {nullptr, nullptr, nullptr, 0, false};
void* carveSlow(size_t bytes);
void blockGive(PoolBlock* b, int64_t pieces) noexcept;

inline PoolBlock* blockOf(const void* p) {
  return reinterpret_cast<PoolBlock*>(reinterpret_cast<uintptr_t>(p) &
                                      ~(uintptr_t)(blockBytes - 1));
}
inline size_t pieceBytes(size_t bytes) { return (bytes + 7) & ~(size_t)7; }

// Under the address sanitizer a piece is poisoned from its release to its
// next cut, so that a use after release is caught.
inline void piecePoison(void* p, size_t bytes) {
#ifdef VORN_JSON_POISON
  ASAN_POISON_MEMORY_REGION(p, bytes);
#else
  (void)p;
  (void)bytes;
#endif
}
inline void pieceUnpoison(void* p, size_t bytes) {
#ifdef VORN_JSON_POISON
  ASAN_UNPOISON_MEMORY_REGION(p, bytes);
#else
  (void)p;
  (void)bytes;
#endif
}

// A small piece (a multiple of 8 bytes, at most pieceMax).
inline void* pieceTake(size_t bytes) {
  Carver& c = carver;
  if (__builtin_expect((size_t)(c.end - c.cur) >= bytes, 1)) {
    void* p = c.cur;
    // The block is cut in order: its next lines are wanted soon.
    __builtin_prefetch(c.cur + 1024, 1);
    c.cur += bytes;
    ++c.net;
    pieceUnpoison(p, bytes);
    return p;
  }
  return carveSlow(bytes);
}

// A piece that goes with the node at `after` rather than being counted on
// its own: cut only when that node lies in the block being cut and the
// piece fits there; otherwise none.
inline void* pieceAfter(const void* after, size_t bytes) {
  Carver& c = carver;
  if (blockOf(after) != c.blk || (size_t)(c.end - c.cur) < bytes) return nullptr;
  char* p = c.cur;
  // A long text covers many lines, each wanted as soon as the text is
  // copied: all are asked for as far ahead as a node asks for one. Of 512,
  // 1024 and 2048 bytes, 1024 decoded 16 times the streams shape fastest
  // (4.55, 4.03 and 4.28 ms; without: 4.55). Texts of some KiB are copied
  // by the string instructions, which need no asking and were slowed by it
  // (a fifth, on the metadata shape).
  if (bytes <= 1024) {
    for (size_t o = 0; o < bytes; o += 64) __builtin_prefetch(p + 1024 + o, 1);
  }
  c.cur += bytes;
  pieceUnpoison(p, bytes);
  return p;
}

inline void pieceGive(void* p, size_t bytes) noexcept {
  PoolBlock* b = blockOf(p);
  piecePoison(p, bytes);
  Carver& c = carver;
  if (b == c.blk) {
    // Nothing cut from the block is alive any more (no other thread can
    // have given a piece of it back while net counts it): cut it anew.
    if (--c.net == 0) c.cur = reinterpret_cast<char*>(b) + blockHead;
    return;
  }
  blockGive(b, 1);
}

// Gives back many pieces, those of one block at a time in one count.
struct PieceRelease {
  PoolBlock* blk = nullptr;
  int64_t count = 0;
  PieceRelease() = default;
  PieceRelease(const PieceRelease&) = delete;
  PieceRelease& operator=(const PieceRelease&) = delete;
  ~PieceRelease() { flush(); }
  void give(void* p, size_t bytes) noexcept {
    PoolBlock* b = blockOf(p);
    piecePoison(p, bytes);
    if (b != blk) {
      flush();
      blk = b;
    }
    ++count;
  }
  // n pieces of the block of p, not poisoned here.
  void giveMany(const void* p, int64_t n) noexcept {
    PoolBlock* b = blockOf(p);
    if (b != blk) {
      flush();
      blk = b;
    }
    count += n;
  }
  void flush() noexcept {
    if (!count) return;
    Carver& c = carver;
    if (blk == c.blk) {
      c.net -= count;
      if (c.net == 0) c.cur = reinterpret_cast<char*>(blk) + blockHead;
    } else {
      blockGive(blk, count);
    }
    count = 0;
  }
};

// The release under way on this thread, if any: lists given back while it
// runs join its counts.
inline thread_local PieceRelease* activeRelease = nullptr;

inline void* nodeTake() { return pieceTake(sizeof(Value)); }
inline void nodeGive(void* p) noexcept { pieceGive(p, sizeof(Value)); }

// Long texts made by the readers and by copies live in the pool too, cut
// right after their node, so that they are neither allocated nor freed one
// by one by the general allocator (which, freeing a large tree's strings,
// spends most of the release merging their blocks). The std::string keeps
// its usual form (pointer, length, capacity) with the pointer at such a
// piece; it is never changed in place and never destroyed as a string, but
// its piece is given back. This needs libstdc++'s layout, checked once; any
// other library, and texts that fit in the string itself or are longer
// than textPieceMax, keep their own allocations.
struct StrRep {
  char* p;
  size_t len;
  size_t cap;
};
bool strPoolCheck();
inline bool strPoolWorks() {
#if defined(__GLIBCXX__) && defined(_GLIBCXX_USE_CXX11_ABI) && _GLIBCXX_USE_CXX11_ABI
  static const bool works = strPoolCheck();
  return works;
#else
  return false;
#endif
}
constexpr size_t strInPlace = 15;  // the longest text a std::string holds in itself

// A list of members whose keys all hold their texts in themselves can be
// given back without reading it (no key needs ending): with libstdc++'s
// layout of a vector (first, end, end of room), by setting the vector's
// pointers to none. The readers fill a new list in place and hand it to
// its vector the same way, without the vector's calls and checks for each
// entry.
// Checked once; without it, containers are never counted as lying in one
// block (see Value::blockPieces_) and lists are made the usual way.
bool listLayoutCheck();
inline bool oneBlockWorks() {
#if defined(__GLIBCXX__)
  static const bool works = strPoolWorks() && listLayoutCheck();
  return works;
#else
  return false;
#endif
}
// Room for a list of n entries of T (n > 0), as its vector's allocator
// would cut it; may throw std::bad_alloc.
template <class T>
inline T* listTake(size_t n) {
  size_t bytes = n * sizeof(T);
  return static_cast<T*>(bytes > pieceMax ? poolTake(bytes) : pieceTake(pieceBytes(bytes)));
}
// Hands vec, an empty vector without room, the n entries made at p (from
// listTake(n)); only when oneBlockWorks(). With none at none, makes vec
// forget its list (given back apart) without ending its entries.
template <class T>
inline void listAdopt(std::vector<T, ChildAllocator<T>>& vec, T* p, size_t n) {
  char* at = reinterpret_cast<char*>(&vec);
  T* end = p + n;
  memcpy(at, &p, sizeof(p));
  memcpy(at + sizeof(T*), &end, sizeof(end));
  memcpy(at + 2 * sizeof(T*), &end, sizeof(end));
}

// A string of the n bytes at p (n at most strInPlace), held in itself; 16
// bytes must be readable at p. With libstdc++'s layout it is written in
// place by one copy of fixed size.
inline void makeShort(std::string* s, const char* p, size_t n) {
  if (!strPoolWorks()) {
    new (s) std::string(p, n);
    return;
  }
  new (s) std::string();
  char* local = reinterpret_cast<char*>(s) + sizeof(StrRep) - sizeof(size_t);
  memcpy(local, p, 16);
  local[n] = 0;
  memcpy(reinterpret_cast<char*>(s) + sizeof(char*), &n, sizeof(n));
}

// Where the writers put their bytes before the result gets them in one
// copy: memory of the thread's own that grows without copying (the system
// moves its pages) and is kept for the thread's next text, so that a large
// text neither copies itself at each doubling nor faults in fresh pages on
// every write. Between texts a thread keeps outKeepMax bytes for sure; the
// pages past that are left for the system to take back when it needs
// them. A writer that finds the thread's memory in use (or the thread
// ending) uses memory of its own. Only a text that wrote past outKeepMax
// leaves pages to give: every text after one large one would otherwise pay
// for a system call over the whole of its space.
constexpr size_t outKeepMax = (size_t)64 << 20;
struct OutSpace {
  char* base;
  size_t size;
  bool busy;
  bool ended;
  bool past;  // bytes past outKeepMax written since the last trim
};
inline thread_local OutSpace outSpace = {nullptr, 0, false, false, false};
// The end of what a writer may use of s before it must say so (by growing).
inline size_t outUsable(const OutSpace& s) {
  return s.past || s.size <= outKeepMax ? s.size : outKeepMax;
}
// Maps or grows space to at least need bytes; throws std::bad_alloc when
// the system has none (the space is as it was then).
void outGrow(OutSpace& s, size_t need);
void outRelease(OutSpace& s) noexcept;
void outTrim(OutSpace& s) noexcept;
void outArmEnd();

struct OutBuffer {
  OutSpace own = {nullptr, 0, false, false, false};
  OutSpace* sp;
  char* lim;
  OutBuffer() {
    OutSpace& t = outSpace;
    if (t.busy || t.ended) {
      sp = &own;
    } else {
      sp = &t;
      outArmEnd();
    }
    if (!sp->base) outGrow(*sp, (size_t)64 << 10);
    sp->busy = true;
    lim = sp->base + outUsable(*sp);
  }
  ~OutBuffer() {
    sp->busy = false;
    if (sp == &own) {
      outRelease(*sp);
    } else if (sp->past) {
      outTrim(*sp);
    }
  }
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;
  char* start() const { return sp->base; }
  // Room for n bytes at p; the bytes before p stay (at the returned place).
  char* ensure(char* p, size_t n) {
    if (__builtin_expect((size_t)(lim - p) >= n, 1)) return p;
    return grow(p, n);
  }
  __attribute__((noinline)) char* grow(char* p, size_t n) {
    size_t used = (size_t)(p - sp->base);
    if (used + n > sp->size) outGrow(*sp, used + n);
    if (sp->size > outKeepMax) sp->past = true;
    lim = sp->base + sp->size;
    return sp->base + used;
  }
};

// What a thread's results of one kind took lately: the size of the last,
// or, after a smaller one, a guess that halves its way down to it, so that
// one large result neither makes every small one after it take a large
// block nor, among results of mixed sizes, leaves the large ones to grow
// step by step.
struct ResultHint {
  size_t h = 0;
  static constexpr size_t least = 256;
  size_t guess() const { return h < least ? least : h + h / 32; }
  void seen(size_t n) { h = n >= h ? n : n + (h - n) / 2; }
};

// Asks for the pages of [from, to) to be made now, a few MiB in one call,
// rather than by a fault for every 4 KiB a writer reaches. Only a hint.
void populatePages(char* from, char* to) noexcept;

// The room of a result string: the bytes go straight into the result (no
// second copy, no fresh pages of an output space to fault in), whose
// capacity is what the thread's results of the kind took lately, and
// whose length is set only when the writing is done (resize would first
// fill it with zeros). A result that outgrows the guess goes on in the
// output space and is copied into a string of its size at the end: a
// string doubling its way up copies about as much, but faults in about
// twice the fresh pages (144 MB after 9: 120 to 200 against 90 ms).
// Without the string's layout known, the output space from the start,
// copied once.
class StringRoom {
 public:
  static constexpr bool wholeShort = true;  // see heldInItself
  // out must be empty and stay alive while the room is.
  StringRoom(std::string& out, ResultHint& hint) : out_(out), hint_(hint) {
    if (!strPoolWorks()) {
      spill_.emplace();
      base_ = spill_->start();
      lim_ = end_ = spill_->lim;
      return;
    }
    size_t cap = hint.guess();
    // A guess left by a very large result may be more than the system
    // gives now; the value at hand may be small.
    try {
      out_.reserve(cap);
    } catch (const std::bad_alloc&) {
      out_.reserve(cap / 64);
    }
    base_ = &out_[0];
    end_ = base_ + out_.capacity();
    // Of a large block, the first bytes fault in as they are written, so
    // that a small value packed into it (after a large one) touches only
    // the pages it writes; the rest is asked for ahead as it is reached.
    lim_ = large(out_.capacity()) ? base_ + firstUnasked : end_;
  }
  StringRoom(const StringRoom&) = delete;
  StringRoom& operator=(const StringRoom&) = delete;
  char* start() const { return base_; }
  char* ensure(char* p, size_t n) {
    if (__builtin_expect((size_t)(lim_ - p) >= n, 1)) return p;
    return grow(p, n);
  }
  char* refer(char* p, const char* d, size_t n) {
    p = ensure(p, n);
    memcpy(p, d, n);
    return p + n;
  }
  // Ends the result at p.
  void finish(char* p) {
    used_ = (size_t)(p - base_);
    hint_.seen(used_);
    if (spill_ && !strPoolWorks()) {
      out_.assign(base_, used_);
      return;
    }
    char* d = base_;
    if (spill_) {
      out_.reserve(used_);
      d = &out_[0];
      if (large(used_)) populatePages(d, d + used_);
      memcpy(d, base_, used_);
    }
    memcpy(reinterpret_cast<char*>(&out_) + offsetof(StrRep, len), &used_, sizeof(used_));
    d[used_] = 0;
  }
  // The finished result; one that took far less than its guess moved into
  // a string of its own size, so that a small value kept for long does not
  // hold a large block.
  std::string result() {
    if (out_.capacity() > ResultHint::least && out_.capacity() / 4 > used_)
      return std::string(out_.data(), used_);
    return std::move(out_);
  }

 private:
  // A large block is most likely fresh from the system: its pages are
  // asked for populateStep at a time (69 against 82 ms for 144 MB). Pages
  // of 2 MiB would spare more, but where the system is itself a guest they
  // came back slower than small ones whenever they had been idle a while
  // (300 against 100 ms). Below populateFrom, glibc's malloc, once a block
  // that size was given back, serves from memory already in use, whose
  // pages it would only walk again (text of 12 MB: 4.0 against 3.4 ms).
  static constexpr size_t populateFrom = (size_t)32 << 20;
  static constexpr size_t populateStep = (size_t)4 << 20;
  static constexpr size_t firstUnasked = (size_t)64 << 10;
  static bool large(size_t n) { return n >= populateFrom; }
  __attribute__((noinline)) char* grow(char* p, size_t n) {
    if (spill_) {
      p = spill_->ensure(p, n);
      base_ = spill_->start();
      lim_ = spill_->lim;
      return p;
    }
    if ((size_t)(end_ - p) >= n) {
      char* want = p + n > lim_ + step_ ? p + n : lim_ + step_;
      if (step_ < populateStep) step_ *= 2;
      char* to = want < end_ ? want : end_;
      populatePages(lim_, to);
      lim_ = to;
      return p;
    }
    size_t used = (size_t)(p - base_);
    spill_.emplace();
    char* q = spill_->ensure(spill_->start(), used + n);
    memcpy(q, base_, used);
    std::string().swap(out_);
    base_ = q;
    lim_ = spill_->lim;
    return q + used;
  }
  std::string& out_;
  ResultHint& hint_;
  char* base_;
  char* lim_;  // where the writer must ask again
  char* end_;  // the end of the string's capacity
  size_t used_ = 0;
  size_t step_ = firstUnasked;  // the next ask for pages, growing to populateStep
  std::optional<OutBuffer> spill_;
};

// Moves src into dst, an empty member, leaving src an empty one. With
// libstdc++'s layout a key is moved by a plain copy of its bytes (and its
// pointer set to its new place when it holds its text in itself), not by
// a call per key.
inline void relocateMember(Member& dst, Member& src) {
  if (!strPoolWorks()) {
    dst.key.swap(src.key);
    dst.val = src.val;
    src.val = nullptr;
    return;
  }
  char* d = reinterpret_cast<char*>(&dst.key);
  char* s = reinterpret_cast<char*>(&src.key);
  const size_t local = sizeof(StrRep) - sizeof(size_t);  // where a text held in itself lies
  char* p;
  memcpy(&p, s, sizeof(p));
  memcpy(d, s, sizeof(std::string));
  if (p == s + local) {
    char* q = d + local;
    memcpy(d, &q, sizeof(q));
  }
  // src becomes empty, holding its text in itself again.
  char* q = s + local;
  memcpy(s, &q, sizeof(q));
  size_t zero = 0;
  memcpy(s + sizeof(char*), &zero, sizeof(zero));
  s[local] = 0;
  dst.val = src.val;
  src.val = nullptr;
}

// The children of the containers a reader has open, gathered before each
// container takes them in one exact allocation: pointers in memory that
// grows without copying (the system moves its pages), so that an array of
// millions of children is neither copied at each doubling nor, kept by the
// thread, faulted in anew by every read. Beyond outKeepMax bytes, the pages
// are left for the system to take back between reads. Owns no child.
class ChildStack {
 public:
  ChildStack() = default;
  ~ChildStack() { outRelease(space_); }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  void push_back(Value* v) {
    if (__builtin_expect(count_ == limit_, 0)) grow();
    at()[count_++] = v;
  }
  void pop_back() { --count_; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Value** begin() { return at(); }
  Value** end() { return at() + count_; }
  Value*& operator[](size_t k) { return at()[k]; }
  // Drops the entries from n on (n at most size()).
  void resize(size_t n) { count_ = n; }
  // Empties the stack and trims what a very large read grew.
  void clear() {
    count_ = 0;
    if (space_.past) {
      outTrim(space_);
      limit_ = outUsable(space_) / sizeof(Value*);
    }
  }

 private:
  Value** at() { return reinterpret_cast<Value**>(space_.base); }
  __attribute__((noinline)) void grow() {
    if ((count_ + 1) * sizeof(Value*) > space_.size) outGrow(space_, (count_ + 1) * sizeof(Value*));
    if (space_.size > outKeepMax) space_.past = true;
    limit_ = space_.size / sizeof(Value*);
  }
  OutSpace space_ = {nullptr, 0, false, false, false};
  size_t count_ = 0;
  size_t limit_ = 0;  // entries usable before grow() is asked
};

// Internal helpers that need the fields of Value. Only the field of the
// current type is alive: become() starts one on a null value, and
// destroyField() ends it (children must be gone by then).
struct Access {
  static ValueType& type(Value& v) { return v.type_; }
  static bool& pooled(Value& v) { return v.strPooled_; }
  static long long& num(Value& v) { return v.intVal_; }
  static long long numOf(const Value& v) { return v.intVal_; }
  static std::string& str(Value& v) { return v.strVal_; }
  static Elements& arr(Value& v) { return v.arr_; }
  static Members& obj(Value& v) { return v.obj_.members; }
  static std::string*& net(Value& v) { return v.obj_.net; }
  static bool hasChildren(const Value& v) {
    return (v.type_ == ARRAY && !v.arr_.empty()) || (v.type_ == OBJECT && !v.obj_.members.empty());
  }
  static bool isContainer(const Value& v) { return v.type_ == ARRAY || v.type_ == OBJECT; }
  static const std::string& strOf(const Value& v) { return v.strVal_; }
  static const Elements& arrOf(const Value& v) { return v.arr_; }
  static const Members& objOf(const Value& v) { return v.obj_.members; }
  static void become(Value& v, ValueType t) {
    switch (t) {
      case STRING:
        new (&v.strVal_) std::string();
        v.strPooled_ = false;
        break;
      case ARRAY:
        new (&v.arr_) Elements();
        break;
      case OBJECT:
        new (&v.obj_) Value::ObjectStore{Members(), nullptr};
        break;
      default:
        v.intVal_ = 0;
        break;
    }
    v.type_ = t;
  }
  // A STRING of the n bytes at p; a long one goes right after v's node
  // when v is a node of the block being cut and it fits there.
  static void becomeString(Value& v, const char* p, size_t n) {
    char* body;
    if (n > strInPlace && n < textPieceMax && strPoolWorks() &&
        (body = static_cast<char*>(pieceAfter(&v, pieceBytes(n + 1))))) {
      memcpy(body, p, n);
      body[n] = 0;
      new (&v.strVal_) std::string();
      // Field by field: one copy of a struct built on the stack waits for
      // its parts to be stored first.
      char* rep = reinterpret_cast<char*>(&v.strVal_);
      memcpy(rep + offsetof(StrRep, p), &body, sizeof(body));
      memcpy(rep + offsetof(StrRep, len), &n, sizeof(n));
      memcpy(rep + offsetof(StrRep, cap), &n, sizeof(n));
      v.strPooled_ = true;
    } else {
      new (&v.strVal_) std::string(p, n);
      v.strPooled_ = false;
    }
    v.type_ = STRING;
  }
  // A copy of s: a short one by one fixed-size copy (any std::string has
  // 16 bytes from its data when it holds 15 or fewer).
  static void becomeString(Value& v, const std::string& s) {
    if (s.size() <= strInPlace) {
      makeShort(&v.strVal_, s.data(), s.size());
      v.strPooled_ = false;
      v.type_ = STRING;
      return;
    }
    becomeString(v, s.data(), s.size());
  }
  // Ends a STRING's field; a pooled text goes with its node.
  static void endString(Value& v) {
    if (v.strPooled_) {
      v.strPooled_ = false;
    } else {
      v.strVal_.~basic_string();
    }
  }
  // A child that a release may give back without reading: a scalar that
  // holds nothing but its node.
  static bool leafClean(const Value& c) {
    return c.type_ != ARRAY && c.type_ != OBJECT &&
           (c.type_ != STRING || c.strPooled_ || c.strVal_.capacity() <= strInPlace);
  }
  static void setLeafOnly(Value& v, bool on) { v.leafOnly_ = on; }
  static bool leafOnly(const Value& v) { return v.leafOnly_; }
  // Ends what a change to v's children would make untrue.
  static void childrenChange(Value& v) {
    v.leafOnly_ = false;
    v.blockPieces_ = 0;
  }
  // The list of a container (none when empty and never given room).
  static const void* listOf(const Value& v) {
    return v.type_ == ARRAY ? static_cast<const void*>(v.arr_.data())
                            : static_cast<const void*>(v.obj_.members.data());
  }
  // The pieces child c adds to a parent whose content lies in block b
  // (see Value::blockPieces_): its node, and a container's list and
  // content; 0 when some of it lies elsewhere or needs ending.
  static size_t blockShare(const Value& c, const PoolBlock* b) {
    if (blockOf(&c) != b) return 0;
    if (c.type_ == ARRAY) {
      if (c.arr_.capacity() == 0) return 1;
      return c.blockPieces_ && blockOf(c.arr_.data()) == b ? 2 + (size_t)c.blockPieces_ : 0;
    }
    if (c.type_ == OBJECT) {
      if (c.obj_.net) return 0;
      if (c.obj_.members.capacity() == 0) return 1;
      return c.blockPieces_ && blockOf(c.obj_.members.data()) == b ? 2 + (size_t)c.blockPieces_ : 0;
    }
    return leafClean(c) ? 1 : 0;
  }
  // Sets v's count when its list lies in block b, is a piece of the pool
  // and the count fits; 0 otherwise.
  static void setBlockPieces(Value& v, const PoolBlock* b, size_t pieces, size_t listBytes) {
    bool fits = pieces && pieces <= 0xFFFF && listBytes <= pieceMax && blockOf(listOf(v)) == b;
    v.blockPieces_ = fits ? (uint16_t)pieces : 0;
  }
  // Gives v's content back in one count when it lies in one block; false
  // when it does not (nothing done then). Leaves v an empty container.
  static bool releaseOneBlock(Value& v, PieceRelease& nodes);
  static void destroyField(Value& v) {
    switch (v.type_) {
      case STRING:
        endString(v);
        break;
      case ARRAY:
        v.arr_.~vector();
        break;
      case OBJECT:
        delete v.obj_.net;
        v.obj_.members.~vector();
        break;
      default:
        break;
    }
    v.intVal_ = 0;
    v.type_ = EMPTY;
    v.leafOnly_ = false;
    v.blockPieces_ = 0;
  }
  // Moves src's content into dst, which must be null; src becomes null.
  static void moveInto(Value& dst, Value& src) {
    switch (src.type_) {
      case STRING:
        if (src.strPooled_) {
          // The text goes with src's node: dst gets a copy.
          becomeString(dst, src.strVal_.data(), src.strVal_.size());
        } else {
          new (&dst.strVal_) std::string(std::move(src.strVal_));
          dst.strPooled_ = false;
        }
        break;
      case ARRAY:
        new (&dst.arr_) Elements(std::move(src.arr_));
        dst.leafOnly_ = src.leafOnly_;
        dst.blockPieces_ = src.blockPieces_;
        break;
      case OBJECT:
        new (&dst.obj_) Value::ObjectStore{std::move(src.obj_.members), src.obj_.net};
        src.obj_.net = nullptr;
        dst.leafOnly_ = src.leafOnly_;
        dst.blockPieces_ = src.blockPieces_;
        break;
      default:
        dst.intVal_ = src.intVal_;
        break;
    }
    dst.type_ = src.type_;
    destroyField(src);
  }
  // A child: a node from the pool, constructed from the arguments.
  template <class... A>
  static Value* make(A&&... a) {
    void* m = nodeTake();
    try {
      return new (m) Value(std::forward<A>(a)...);
    } catch (...) {
      nodeGive(m);
      throw;
    }
  }
  static Value* make() { return new (nodeTake()) Value(Value::Blank()); }
  // A null child with room for a text of n bytes right after it, so that
  // becomeString puts the text there even when the block being cut has too
  // little room left: the room is cut with the node, in a new block if
  // need be, and handed back to the block at once.
  static Value* makeBefore(size_t n) {
    Carver& c = carver;
    const size_t room = pieceBytes(n + 1);
    if (c.ended || n <= strInPlace || n >= textPieceMax || !strPoolWorks() ||
        (size_t)(c.end - c.cur) >= sizeof(Value) + room) {
      return make();
    }
    char* p = static_cast<char*>(pieceTake(sizeof(Value) + room));
    c.cur = p + sizeof(Value);
    piecePoison(c.cur, room);
    return new (p) Value(Value::Blank());
  }
  // Destroys a child made by make and gives its node back. Scalars, most
  // of a large tree's nodes, are ended here rather than by a call.
  static void drop(Value* v) noexcept {
    if (v->type_ == STRING) {
      endString(*v);
    } else if (v->type_ == ARRAY || v->type_ == OBJECT) {
      v->~Value();
    }
    nodeGive(v);
  }
  static void prefetchContent(const Value& v) {
    if (v.type_ == STRING) {
      __builtin_prefetch(v.strVal_.data());
    } else {
      prefetchList(v);
    }
  }
  // A list's first lines (most lists are short: all of them).
  static void prefetchList(const Value& v) {
    const char* p;
    size_t n;
    if (v.type_ == ARRAY) {
      p = reinterpret_cast<const char*>(v.arr_.data());
      n = v.arr_.size() * sizeof(Value*);
    } else if (v.type_ == OBJECT) {
      p = reinterpret_cast<const char*>(v.obj_.members.data());
      n = v.obj_.members.size() * sizeof(Member);
    } else {
      return;
    }
    if (n > 512) n = 512;
    for (size_t k = 0; k < n; k += 64) __builtin_prefetch(p + k);
    if (n) __builtin_prefetch(p + n - 1);
  }
  static void releaseChildren(Value& v);
  static void copyTree(Value& dst, const Value& src);
  static bool equalTrees(const Value& a, const Value& b);
};

// The shared placeholders live until the process ends, so references to
// them never dangle.
const Value& sharedNull();
Value& sharedMutableNull();
const std::string& sharedEmpty();

// Children live apart from their parent's list; asking for a child a few
// places ahead hides most of the memory latency of a walk.
constexpr size_t prefetchDistance = 16;
// A tree made in one go lies in memory in the order a walk visits it:
// asking for the bytes this far past a child keeps the walk ahead of the
// memory even where the hardware's own look-ahead stops (at every small
// page it crosses).
// Of 0, 1024 and 4096 bytes, 4096 made the QXMI encoding of 16 times the
// configuration shape fastest (43, 32 and 29 ms).
constexpr size_t streamAhead = 4096;
// A node may lie across two cache lines (its type at the end): both are
// asked for.
inline void prefetchNode(const void* p) {
  __builtin_prefetch(p);
  __builtin_prefetch(static_cast<const char*>(p) + sizeof(Value) - 1);
}
inline void prefetchStream(const void* p) {
  __builtin_prefetch(static_cast<const char*>(p) + streamAhead);
}
// What a node points at (a long text, a list of children), asked for
// once the node itself is near: for a walk at child n, nodes are asked
// for at n + prefetchDistance and their content at n + contentDistance.
constexpr size_t contentDistance = prefetchDistance / 2;
inline void prefetchContent(const Value& v) { Access::prefetchContent(v); }

// Members gathered in input order become an object's sorted list: sorted
// once unless they already are, a later duplicate replacing an earlier one.
void finishMembers(Members& obj, bool sorted);
}  // namespace JSON

#endif  // VORN_JSON_INTERNAL_H
