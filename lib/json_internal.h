// What the JSON sources share: access to a value's fields and the helpers
// that the value, the text forms and QXMI all use. Not installed.
#ifndef VORN_JSON_INTERNAL_H
#define VORN_JSON_INTERNAL_H
#include <new>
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
// Children are nodes of one fixed size from a pool: each keeps its own
// address for life, and taking or giving one back is a few instructions on
// a list of the calling thread, without the general allocator's work per
// node. A thread keeps at most nodeCacheMax free nodes; the rest wait, in
// whole lists, in a process-wide store that any thread takes from. A node
// may be given back on another thread than the one that took it (a tree
// handed over): it joins that thread's list. Nodes are never returned to
// the system; the pool stays as large as the most nodes alive at once.
struct NodeSlot {
  NodeSlot* next;       // the next free node
  NodeSlot* nextBatch;  // in the store: the next list
  size_t count;         // in the store: the nodes in this list
};
struct NodeCache {
  NodeSlot* free;
  size_t count;  // nodeCacheMax once the thread's cache has ended
};
constexpr size_t nodeCacheMax = 4096;
inline thread_local NodeCache nodeCache = {nullptr, 0};
void* nodeRefill();
void nodeSpill(NodeSlot* s) noexcept;

// Under the address sanitizer a free node is poisoned past its list links,
// so that a use after release (which reads the type at least) is caught.
inline void nodePoison(NodeSlot* s) {
#ifdef VORN_JSON_POISON
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(s) + sizeof(NodeSlot),
                            sizeof(Value) - sizeof(NodeSlot));
#else
  (void)s;
#endif
}
inline void nodeUnpoison(void* s) {
#ifdef VORN_JSON_POISON
  ASAN_UNPOISON_MEMORY_REGION(s, sizeof(Value));
#else
  (void)s;
#endif
}

inline void* nodeTake() {
  NodeCache& c = nodeCache;
  NodeSlot* s = c.free;
  if (__builtin_expect(s != nullptr, 1)) {
    c.free = s->next;
    --c.count;
    // The next take reads that node's link: ask for it now.
    __builtin_prefetch(c.free);
    nodeUnpoison(s);
    return s;
  }
  return nodeRefill();
}

inline void nodeGive(void* p) noexcept {
  NodeCache& c = nodeCache;
  NodeSlot* s = static_cast<NodeSlot*>(p);
  // An empty list goes the long way once, so that a thread that only
  // gives nodes back also hands them on when it ends.
  if (__builtin_expect(c.free != nullptr && c.count < nodeCacheMax, 1)) {
    s->next = c.free;
    c.free = s;
    ++c.count;
    nodePoison(s);
    return;
  }
  nodeSpill(s);
}

// Internal helpers that need the fields of Value. Only the field of the
// current type is alive: become() starts one on a null value, and
// destroyField() ends it (children must be gone by then).
struct Access {
  static ValueType& type(Value& v) { return v.type_; }
  static long long& num(Value& v) { return v.intVal_; }
  static long long numOf(const Value& v) { return v.intVal_; }
  static std::string& str(Value& v) { return v.strVal_; }
  static std::vector<Value*>& arr(Value& v) { return v.arr_; }
  static std::vector<Member>& obj(Value& v) { return v.obj_.members; }
  static std::string*& net(Value& v) { return v.obj_.net; }
  static bool hasChildren(const Value& v) {
    return (v.type_ == ARRAY && !v.arr_.empty()) || (v.type_ == OBJECT && !v.obj_.members.empty());
  }
  static bool isContainer(const Value& v) { return v.type_ == ARRAY || v.type_ == OBJECT; }
  static const std::string& strOf(const Value& v) { return v.strVal_; }
  static const std::vector<Value*>& arrOf(const Value& v) { return v.arr_; }
  static const std::vector<Member>& objOf(const Value& v) { return v.obj_.members; }
  static void become(Value& v, ValueType t) {
    switch (t) {
      case STRING:
        new (&v.strVal_) std::string();
        break;
      case ARRAY:
        new (&v.arr_) std::vector<Value*>();
        break;
      case OBJECT:
        new (&v.obj_) Value::ObjectStore{std::vector<Member>(), nullptr};
        break;
      default:
        v.intVal_ = 0;
        break;
    }
    v.type_ = t;
  }
  static void becomeString(Value& v, const char* p, size_t n) {
    new (&v.strVal_) std::string(p, n);
    v.type_ = STRING;
  }
  static void destroyField(Value& v) {
    switch (v.type_) {
      case STRING:
        v.strVal_.~basic_string();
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
  }
  // Moves src's content into dst, which must be null; src becomes null.
  static void moveInto(Value& dst, Value& src) {
    switch (src.type_) {
      case STRING:
        new (&dst.strVal_) std::string(std::move(src.strVal_));
        break;
      case ARRAY:
        new (&dst.arr_) std::vector<Value*>(std::move(src.arr_));
        break;
      case OBJECT:
        new (&dst.obj_) Value::ObjectStore{std::move(src.obj_.members), src.obj_.net};
        src.obj_.net = nullptr;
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
  // Destroys a child made by make and gives its node back. Scalars, most
  // of a large tree's nodes, are ended here rather than by a call.
  static void drop(Value* v) noexcept {
    if (v->type_ == STRING) {
      v->strVal_.~basic_string();
    } else if (v->type_ == ARRAY || v->type_ == OBJECT) {
      v->~Value();
    }
    nodeGive(v);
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
constexpr size_t prefetchDistance = 4;

// Members gathered in input order become an object's sorted list: sorted
// once unless they already are, a later duplicate replacing an earlier one.
void finishMembers(std::vector<Member>& obj, bool sorted);
}  // namespace JSON

#endif  // VORN_JSON_INTERNAL_H
