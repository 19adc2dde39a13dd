// The value model: construction, assignment, conversions, comparison,
// children and iterators.
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "diag.h"
#include "json.h"
#include "json_internal.h"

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

// Node pool -----------------------------------------------------------------

namespace {
static_assert(sizeof(Value) >= sizeof(JSON::NodeSlot), "a free node holds its list links");

// The process-wide store: lists of free nodes, and the chunk that new
// nodes are cut from. Plain data with a static initialiser, so it is
// usable from the first value made to the last one destroyed at exit.
struct NodeStore {
  pthread_mutex_t lock;
  JSON::NodeSlot* batches;  // free lists, linked by nextBatch
  char* cut;                // the rest of the newest chunk
  char* cutEnd;
  void* chunks;  // every chunk, linked through its first word
};
NodeStore store = {PTHREAD_MUTEX_INITIALIZER, nullptr, nullptr, nullptr, nullptr};

constexpr size_t chunkBytes = 256 * 1024;
constexpr size_t nodesPerCut = 512;

struct StoreLock {
  StoreLock() { pthread_mutex_lock(&store.lock); }
  ~StoreLock() { pthread_mutex_unlock(&store.lock); }
};

// Pushes a list of count nodes from head onto the store; the lock is held.
void storeBatch(JSON::NodeSlot* head, size_t count) {
  head->nextBatch = store.batches;
  head->count = count;
  store.batches = head;
}

// When a thread ends, its free nodes go to the store, and every node it
// takes or gives from then on (values destroyed by later thread exit
// handlers) goes straight through the store.
struct CacheEnd {
  bool armed = false;
  ~CacheEnd() {
    JSON::NodeCache& c = JSON::nodeCache;
    if (c.free) {
      StoreLock l;
      storeBatch(c.free, c.count);
    }
    c.free = nullptr;
    c.count = JSON::nodeCacheMax;
  }
};

// Makes sure the thread's list is handed on when the thread ends.
void armCacheEnd() {
  static thread_local CacheEnd end;
  end.armed = true;
}
}  // namespace

void* JSON::nodeRefill() {
  NodeCache& c = nodeCache;
  bool ended = c.count >= nodeCacheMax;
  if (!ended) armCacheEnd();
  StoreLock l;
  if (NodeSlot* b = store.batches) {
    store.batches = b->nextBatch;
    if (b->count > 1) {
      if (ended) {
        storeBatch(b->next, b->count - 1);
      } else {
        c.free = b->next;
        c.count = b->count - 1;
      }
    }
    nodeUnpoison(b);
    return b;
  }
  size_t want = ended ? 1 : nodesPerCut;
  if ((size_t)(store.cutEnd - store.cut) < sizeof(Value)) {
    char* chunk = static_cast<char*>(::operator new(chunkBytes));  // may throw: nothing changed
    *reinterpret_cast<void**>(chunk) = store.chunks;
    store.chunks = chunk;
    store.cut = chunk + alignof(std::max_align_t);
    store.cutEnd = chunk + chunkBytes;
  }
  size_t n = (size_t)(store.cutEnd - store.cut) / sizeof(Value);
  if (n > want) n = want;
  char* first = store.cut;
  store.cut += n * sizeof(Value);
  // The first node is the caller's; the others become the thread's list.
  NodeSlot* list = nullptr;
  for (size_t k = n; k-- > 1;) {
    NodeSlot* s = reinterpret_cast<NodeSlot*>(first + k * sizeof(Value));
    s->next = list;
    list = s;
    nodePoison(s);
  }
  if (!ended) {
    c.free = list;
    c.count = n - 1;
  }
  return first;
}

void JSON::nodeSpill(NodeSlot* s) noexcept {
  NodeCache& c = nodeCache;
  s->next = nullptr;
  nodePoison(s);
  if (!c.free && c.count < nodeCacheMax) {
    // The list is empty: this node starts it.
    armCacheEnd();
    c.free = s;
    c.count = 1;
    return;
  }
  StoreLock l;
  if (!c.free) {
    // The thread's cache has ended.
    storeBatch(s, 1);
    return;
  }
  // The full list goes to the store in one piece; this node starts anew.
  storeBatch(c.free, c.count);
  c.free = s;
  c.count = 1;
}

namespace {
bool keyLess(const Member& m, const std::string& key) { return m.key < key; }

// Position of key in the sorted member list, or where it belongs.
std::vector<Member>::const_iterator findMember(const std::vector<Member>& obj,
                                               const std::string& key) {
  return std::lower_bound(obj.begin(), obj.end(), key, keyLess);
}
}  // namespace

const std::vector<Value*>& JSON::Value::noElements() {
  static const std::vector<Value*>* v = new std::vector<Value*>();
  return *v;
}

const std::vector<Member>& JSON::Value::noMembers() {
  static const std::vector<Member>* v = new std::vector<Member>();
  return *v;
}

// Destruction walks the tree with a heap stack instead of recursing, so
// that a tree of any depth can be destroyed. Leaves v an empty container.
void JSON::Access::releaseChildren(Value& v) {
  // Each container's children go last to first, and containers in the order
  // they were met: of the orders tried, this one lets the allocator reuse
  // and merge the freed blocks of a large tree fastest.
  std::vector<Value*> stack;
  auto take = [&stack](Value& from) {
    if (from.type_ == ARRAY) {
      std::vector<Value*>& el = from.arr_;
      for (size_t k = el.size(); k-- > 0;) {
        if (k >= prefetchDistance) __builtin_prefetch(el[k - prefetchDistance]);
        Value* c = el[k];
        if (hasChildren(*c)) {
          stack.push_back(c);
        } else {
          Access::drop(c);
        }
      }
      el.clear();
    } else if (from.type_ == OBJECT) {
      std::vector<Member>& mem = from.obj_.members;
      for (size_t k = mem.size(); k-- > 0;) {
        if (k >= prefetchDistance) __builtin_prefetch(mem[k - prefetchDistance].val);
        Value* c = mem[k].val;
        if (hasChildren(*c)) {
          stack.push_back(c);
        } else {
          Access::drop(c);
        }
      }
      mem.clear();
    }
  };
  take(v);
  while (!stack.empty()) {
    Value* c = stack.back();
    stack.pop_back();
    take(*c);
    Access::drop(c);
  }
}

namespace {
// Copies a scalar, or starts an empty container of the same type.
void copyShallow(Value& d, const Value& s) {
  if (s.isString()) {
    Access::becomeString(d, s.asStringRef().data(), s.asStringRef().size());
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
    if (s->type_ == ARRAY) {
      d->arr_.reserve(s->arr_.size());
      for (const Value* e : s->arr_) {
        Value* n = Access::make();
        d->arr_.push_back(n);
        copyShallow(*n, *e);
        if (hasChildren(*e)) stack.emplace_back(e, n);
      }
    } else {
      d->obj_.members.reserve(s->obj_.members.size());
      for (const Member& m : s->obj_.members) {
        Value* n = Access::make();
        d->obj_.members.push_back(Member{m.key, n});
        copyShallow(*n, *m.val);
        if (hasChildren(*m.val)) stack.emplace_back(m.val, n);
      }
    }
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
        const std::vector<Member>& xm = x->obj_.members;
        const std::vector<Member>& ym = y->obj_.members;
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
  if (type_ != OBJECT) {
    // The key may live in the content about to be dropped (our own string,
    // or an element's): copy it first.
    std::string k(key);
    null();
    Access::become(*this, OBJECT);
    obj_.members.push_back(Member{std::move(k), Access::make()});
    return *obj_.members.back().val;
  }
  std::vector<Member>& obj = obj_.members;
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
  arr_.push_back(n);
}

void JSON::Value::append(Value&& rhs) {
  Value* n = Access::make(std::move(rhs));
  if (type_ != ARRAY) {
    null();
    Access::become(*this, ARRAY);
  }
  arr_.push_back(n);
}

void JSON::Value::prepend(const Value& rhs) {
  Value* n = Access::make(rhs);
  if (type_ != ARRAY) {
    null();
    Access::become(*this, ARRAY);
  }
  arr_.insert(arr_.begin(), n);
}

void JSON::Value::shrink(unsigned int n) {
  if (type_ == ARRAY && arr_.size() > n) {
    size_t drop = arr_.size() - n;
    Value holder;
    Access::become(holder, ARRAY);
    holder.arr_.assign(arr_.begin(), arr_.begin() + drop);
    arr_.erase(arr_.begin(), arr_.begin() + drop);
  }
  if (type_ == OBJECT && obj_.members.size() > n) {
    std::vector<Member>& obj = obj_.members;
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
  std::vector<Member>& obj = obj_.members;
  auto it = std::lower_bound(obj.begin(), obj.end(), key, keyLess);
  if (it == obj.end() || it->key != key) return;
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
    : type_(root.size() ? root.type_ : EMPTY), num_(0), root_(&root), arrPos_(0), objPos_(0) {}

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
void JSON::finishMembers(std::vector<Member>& obj, bool sorted) {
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
