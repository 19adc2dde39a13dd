#include "json.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>

#include "diag.h"
#include "socket.h"

namespace JSON {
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
  static void releaseChildren(Value& v);
  static void copyTree(Value& dst, const Value& src);
  static bool equalTrees(const Value& a, const Value& b);
};
}  // namespace JSON

namespace {
using JSON::Access;
using JSON::Member;
using JSON::Value;

// The shared placeholders live until the process ends, so references to
// them never dangle; function-local statics initialise thread-safely.
const Value& sharedNull() {
  static const Value* v = new Value();
  return *v;
}
Value& sharedMutableNull() {
  // Handed out by misused iterators; a caller may write to it, so it is
  // reset on every hand-out.
  static Value* v = new Value();
  if (!v->isNull()) v->null();
  return *v;
}
const std::string& sharedEmpty() {
  static const std::string* s = new std::string();
  return *s;
}

bool keyLess(const Member& m, const std::string& key) { return m.key < key; }

// Position of key in the sorted member list, or where it belongs.
std::vector<Member>::const_iterator findMember(const std::vector<Member>& obj,
                                               const std::string& key) {
  return std::lower_bound(obj.begin(), obj.end(), key, keyLess);
}

// Children live apart from their parent's list; asking for a child a few
// places ahead hides most of the memory latency of a walk.
constexpr size_t prefetchDistance = 4;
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
          delete c;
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
          delete c;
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
    delete c;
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
        Value* n = new Value();
        d->arr_.push_back(n);
        copyShallow(*n, *e);
        if (hasChildren(*e)) stack.emplace_back(e, n);
      }
    } else {
      d->obj_.members.reserve(s->obj_.members.size());
      for (const Member& m : s->obj_.members) {
        Value* n = new Value();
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
    obj_.members.push_back(Member{std::move(k), new Value()});
    return *obj_.members.back().val;
  }
  std::vector<Member>& obj = obj_.members;
  // Members usually arrive in key order; appending skips the search.
  if (obj.empty() || obj.back().key < key) {
    obj.push_back(Member{key, new Value()});
    return *obj.back().val;
  }
  auto it = std::lower_bound(obj.begin(), obj.end(), key, keyLess);
  if (it != obj.end() && it->key == key) return *it->val;
  it = obj.insert(it, Member{key, new Value()});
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
  while (i >= arr_.size()) arr_.push_back(new Value());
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
  Value* n = new Value(rhs);  // copied first: rhs may be our own child
  if (type_ != ARRAY) {
    null();
    Access::become(*this, ARRAY);
  }
  arr_.push_back(n);
}

void JSON::Value::append(Value&& rhs) {
  Value* n = new Value(std::move(rhs));
  if (type_ != ARRAY) {
    null();
    Access::become(*this, ARRAY);
  }
  arr_.push_back(n);
}

void JSON::Value::prepend(const Value& rhs) {
  Value* n = new Value(rhs);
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
  delete child;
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

// Text writers -------------------------------------------------------------

namespace {
const char hexDigits[] = "0123456789ABCDEF";

// 0: copied as is; 1: short escape; 2: \u00XX; 3: possible UTF-8 lead.
struct EscapeTable {
  unsigned char kind[256];
  char shortForm[256];
  EscapeTable() {
    for (int c = 0; c < 256; ++c) {
      kind[c] = (c >= 0x20 && c <= 0x7E) ? 0 : 2;
      if (c >= 0xC0 && c <= 0xF7) kind[c] = 3;
      shortForm[c] = 0;
    }
    const char* from = "\b\t\n\f\r\"\\";
    const char* to = "btnfr\"\\";
    for (int k = 0; from[k]; ++k) {
      kind[(unsigned char)from[k]] = 1;
      shortForm[(unsigned char)from[k]] = to[k];
    }
  }
};
const EscapeTable escapes;

void appendU16(std::string& out, unsigned int unit) {
  char b[6] = {'\\',
               'u',
               hexDigits[(unit >> 12) & 15],
               hexDigits[(unit >> 8) & 15],
               hexDigits[(unit >> 4) & 15],
               hexDigits[unit & 15]};
  out.append(b, 6);
}

// Length of the well-formed UTF-8 sequence starting at s[i] (lead byte
// 0xC0 or above), or 0; stores its code point.
size_t utf8Sequence(const unsigned char* s, size_t i, size_t len, unsigned int& cp) {
  unsigned char c = s[i];
  size_t n;
  if (c < 0xE0) {
    n = 2;
    cp = c & 0x1F;
  } else if (c < 0xF0) {
    n = 3;
    cp = c & 0x0F;
  } else {
    n = 4;
    cp = c & 0x07;
  }
  if (len - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char t = s[i + k];
    if (t < 0x80 || t > 0xBF) return 0;
    cp = (cp << 6) | (t & 0x3F);
  }
  return n;
}

void appendEscaped(std::string& out, const std::string& str) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(str.data());
  size_t len = str.size();
  out.push_back('"');
  size_t i = 0;
  while (i < len) {
    size_t run = i;
    while (run < len && escapes.kind[s[run]] == 0) ++run;
    if (run > i) {
      out.append(str, i, run - i);
      i = run;
      if (i == len) break;
    }
    unsigned char c = s[i];
    switch (escapes.kind[c]) {
      case 1: {
        char b[2] = {'\\', escapes.shortForm[c]};
        out.append(b, 2);
        ++i;
        break;
      }
      case 3: {
        unsigned int cp = 0;
        size_t n = utf8Sequence(s, i, len, cp);
        if (n) {
          if (cp < 0x10000) {
            appendU16(out, cp);
          } else {
            cp -= 0x10000;
            appendU16(out, 0xD800 + (cp >> 10));
            appendU16(out, 0xDC00 + (cp & 0x3FF));
          }
          i += n;
          break;
        }
        appendU16(out, c);
        ++i;
        break;
      }
      default:
        appendU16(out, c);
        ++i;
        break;
    }
  }
  out.push_back('"');
}

void appendInt(std::string& out, long long v) {
  char b[24];
  char* e = b + sizeof(b);
  char* p = e;
  unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
  do {
    *--p = char('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *--p = '-';
  out.append(p, e - p);
}

void appendScalar(std::string& out, const Value& v) {
  switch (v.getType()) {
    case JSON::BOOL:
      if (v.asBool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      break;
    case JSON::INTEGER:
      appendInt(out, v.asInt());
      break;
    case JSON::STRING:
      appendEscaped(out, v.asStringRef());
      break;
    default:
      out.append("null", 4);
      break;
  }
}

void writeCompact(std::string& out, const Value& v, unsigned int depth) {
  if (depth >= JSON::maxDepth && (v.isArray() || v.isObject())) {
    out.append("null", 4);
    return;
  }
  if (v.isArray()) {
    out.push_back('[');
    bool first = true;
    for (const Value* e : v.elements()) {
      if (!first) out.push_back(',');
      first = false;
      writeCompact(out, *e, depth + 1);
    }
    out.push_back(']');
    return;
  }
  if (v.isObject()) {
    out.push_back('{');
    bool first = true;
    for (const Member& m : v.members()) {
      if (!first) out.push_back(',');
      first = false;
      appendEscaped(out, m.key);
      out.push_back(':');
      writeCompact(out, *m.val, depth + 1);
    }
    out.push_back('}');
    return;
  }
  appendScalar(out, v);
}

void writePretty(std::string& out, const Value& v, int indent, unsigned int depth) {
  if (indent < 0) indent = 0;
  if (depth >= JSON::maxDepth && (v.isArray() || v.isObject())) {
    out.append("null", 4);
    return;
  }
  switch (v.getType()) {
    case JSON::STRING: {
      const std::string& s = v.asStringRef();
      bool summarise = s.size() > 200;
      for (size_t i = 0; !summarise && i < s.size(); ++i) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x20 || c > 0x7E) summarise = true;
      }
      if (summarise) {
        out.push_back('"');
        appendInt(out, (long long)s.size());
        out.append(" bytes of data\"");
      } else {
        appendEscaped(out, s);
      }
      return;
    }
    case JSON::ARRAY: {
      if (v.elements().empty()) {
        out.append("[]", 2);
        return;
      }
      out.append("[\n", 2);
      out.append(indent + 2, ' ');
      bool first = true;
      for (const Value* e : v.elements()) {
        if (!first) out.append(", ", 2);
        first = false;
        writePretty(out, *e, indent + 2, depth + 1);
      }
      out.push_back('\n');
      out.append(indent, ' ');
      out.push_back(']');
      return;
    }
    case JSON::OBJECT: {
      const std::vector<Member>& mem = v.members();
      if (mem.empty()) {
        out.append("{}", 2);
        return;
      }
      if (mem.size() <= 3 && v.isMember("len")) {
        out.push_back('{');
        bool first = true;
        for (const Member& m : mem) {
          if (!first) out.append(", ", 2);
          first = false;
          appendEscaped(out, m.key);
          out.push_back(':');
          writePretty(out, *m.val, indent + 2, depth + 1);
        }
        out.push_back('}');
        return;
      }
      out.append("{\n", 2);
      bool first = true;
      for (const Member& m : mem) {
        if (!first) out.append(",\n", 2);
        first = false;
        out.append(indent + 2, ' ');
        appendEscaped(out, m.key);
        out.push_back(':');
        writePretty(out, *m.val, indent + 2, depth + 1);
      }
      out.push_back('\n');
      out.append(indent, ' ');
      out.push_back('}');
      return;
    }
    default:
      appendScalar(out, v);
      return;
  }
}
}  // namespace

std::string JSON::Value::toString() const {
  std::string out;
  writeCompact(out, *this, 0);
  return out;
}

std::string JSON::Value::toPrettyString(int indent) const {
  std::string out;
  writePretty(out, *this, indent, 0);
  return out;
}

// Text reader ---------------------------------------------------------------

namespace {
// Members and elements of the containers being read, gathered on stacks
// shared by all levels of one read (a container's children sit above those
// of the containers around it) and moved into each container in one exact
// allocation when it is complete.
struct ScratchUse {
  std::vector<Member> members;
  std::vector<Value*> elements;
  ~ScratchUse() {
    // Entries are left only if reading threw.
    for (Member& m : members) delete m.val;
    for (Value* v : elements) delete v;
  }
};

// Text held in memory. The reader looks at one character at a time but
// copies plain runs of string bytes in one go.
struct TextSource {
  const char* p;
  const char* end;
  bool stop = false;
  ScratchUse scratch;
  TextSource(const char* b, const char* e) : p(b), end(e) {}
  bool good() const { return p < end; }
  int peek() const { return (unsigned char)*p; }
  void take() { ++p; }
  // Appends the bytes up to the next terminator, backslash or the end.
  void copyRun(std::string& out, char term) {
    const char* q = static_cast<const char*>(memchr(p, term, (size_t)(end - p)));
    if (!q) q = end;
    const char* esc = static_cast<const char*>(memchr(p, '\\', (size_t)(q - p)));
    if (esc) q = esc;
    out.append(p, (size_t)(q - p));
    p = q;
  }
  // Before the first escape of a string: room for at least the bytes up to
  // the next quote, so that a string with a few escapes grows once.
  void reserveRest(std::string& out, char term) {
    const char* q = static_cast<const char*>(memchr(p, term, (size_t)(end - p)));
    out.reserve(out.size() + (size_t)((q ? q : end) - p) + 16);
  }
};

// A stream that can seek, read in blocks; afterwards the position is set
// back to just after the last character the reader took, so the stream
// ends up where the character-wise reader would leave it.
struct SeekableStreamSource {
  std::istream& in;
  std::streambuf* sb;
  std::streampos start;
  std::streamoff fetched = 0;  // bytes read from the stream so far
  const char* p = nullptr;
  const char* end = nullptr;
  bool atEnd = false;
  bool metEnd = false;  // the reader looked for a character and found none
  bool stop = false;
  ScratchUse scratch;
  char block[65536];
  SeekableStreamSource(std::istream& s, std::streambuf* b, std::streampos at)
      : in(s), sb(b), start(at) {}
  ~SeekableStreamSource() {
    std::streamoff unread = end - p;
    sb->pubseekpos(start + (fetched - unread), std::ios::in);
    if (metEnd) in.setstate(std::ios::eofbit);
  }
  bool refill() {
    if (atEnd) return false;
    std::streamsize n = sb->sgetn(block, sizeof(block));
    // A short block means the stream has ended: sgetn waits for more.
    if (n < (std::streamsize)sizeof(block)) atEnd = true;
    if (n <= 0) {
      p = end = block;
      return false;
    }
    fetched += n;
    p = block;
    end = block + n;
    return true;
  }
  bool good() {
    if (p < end || refill()) return true;
    metEnd = true;
    return false;
  }
  int peek() const { return (unsigned char)*p; }
  void take() { ++p; }
  void copyRun(std::string& out, char term) {
    while (good()) {
      const char* q = static_cast<const char*>(memchr(p, term, (size_t)(end - p)));
      if (!q) q = end;
      const char* esc = static_cast<const char*>(memchr(p, '\\', (size_t)(q - p)));
      if (esc) q = esc;
      out.append(p, (size_t)(q - p));
      p = q;
      if (q < end) return;
    }
  }
  void reserveRest(std::string& out, char term) {
    const char* q = static_cast<const char*>(memchr(p, term, (size_t)(end - p)));
    out.reserve(out.size() + (size_t)((q ? q : end) - p) + 16);
  }
};

// Any other stream (a pipe, a terminal), read through its buffer one
// character at a time, so that it stops exactly after the last character
// the reader took. Taking a character never asks for the next one: on a
// pipe whose writer waits for an answer, that would block after a complete
// value.
struct StreamSource {
  std::istream& in;
  std::streambuf* sb;  // not null: the caller checked
  bool stop = false;
  ScratchUse scratch;
  explicit StreamSource(std::istream& s) : in(s), sb(s.rdbuf()) {}
  bool good() {
    if (sb->sgetc() != std::char_traits<char>::eof()) return true;
    in.setstate(std::ios::eofbit);
    return false;
  }
  int peek() const { return (unsigned char)sb->sgetc(); }
  void take() { sb->sbumpc(); }
  void copyRun(std::string& out, char term) {
    while (good() && peek() != (unsigned char)term && peek() != '\\') {
      out.push_back((char)peek());
      take();
    }
  }
  void reserveRest(std::string&, char) {}
};

int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Reads n hex digit positions; a missing or non-hex character counts as 0.
template <class Src>
unsigned int readHex(Src& s, int n) {
  unsigned int v = 0;
  for (int k = 0; k < n; ++k) {
    v <<= 4;
    if (s.good()) {
      v |= (unsigned int)hexValue(s.peek());
      s.take();
    }
  }
  return v;
}

void appendUtf8(std::string& out, unsigned int cp) {
  if (cp < 0x80) {
    out.push_back((char)cp);
  } else if (cp < 0x800) {
    char b[2] = {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[3] = {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)),
                 char(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)),
                 char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// Reads a string body after its opening quote, up to the unescaped
// terminator (taken) or the end of the input.
template <class Src>
void readString(Src& s, char term, std::string& out) {
  unsigned int held = 0;  // a high surrogate waiting for its low half
  bool first = true;
  while (true) {
    if (held && !(s.good() && s.peek() == '\\')) {
      appendUtf8(out, held);
      held = 0;
    }
    s.copyRun(out, term);
    if (!s.good()) break;
    if (first) {
      first = false;
      if (s.peek() == '\\') s.reserveRest(out, term);
    }
    int c = s.peek();
    s.take();
    if (c == (unsigned char)term) break;
    // c is a backslash.
    if (!s.good()) break;
    int e = s.peek();
    s.take();
    if (e == 'u') {
      unsigned int unit = readHex(s, 4);
      if (held) {
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          appendUtf8(out, 0x10000 + (held - 0xD800) * 1024 + (unit - 0xDC00));
          held = 0;
          continue;
        }
        appendUtf8(out, held);
        held = 0;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        held = unit;
      } else {
        appendUtf8(out, unit);
      }
      continue;
    }
    if (held) {
      appendUtf8(out, held);
      held = 0;
    }
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'x':
        out.push_back((char)readHex(s, 2));
        break;
      default:
        out.push_back((char)e);
        break;
    }
  }
  if (held) appendUtf8(out, held);
}

// Skips a literal's remaining letters, up to a ",", "]" or "}".
template <class Src>
void skipLiteral(Src& s) {
  while (s.good()) {
    int c = s.peek();
    if (c == ',' || c == ']' || c == '}') break;
    s.take();
  }
}

template <class Src>
void readValue(Src& s, Value& out, unsigned int depth);

// Reads one child a level deeper. Only containers call it, and tooDeep
// keeps them above the bound, so the recursion ends there.
template <class Src>
Value* readChild(Src& s, unsigned int depth) {
  Value* child = new Value();
  readValue(s, *child, depth + 1);
  return child;
}

// True (and the whole read stops) when a container would open too deep.
template <class Src>
bool tooDeep(Src& s, unsigned int depth) {
  if (depth < JSON::maxDepth) return false;
  DIAG_MSG(DIAG_WARN, "JSON nested deeper than %u levels; stopped reading", JSON::maxDepth);
  s.stop = true;
  return true;
}

// Members are gathered in text order and sorted once at the end, so that an
// object with many keys out of order costs n log n, not n squared. A later
// duplicate replaces an earlier one.
void finishMembers(std::vector<Member>& obj, bool sorted) {
  if (sorted || obj.size() < 2) return;
  std::stable_sort(obj.begin(), obj.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  size_t w = 0;
  for (size_t r = 0; r < obj.size(); ++r) {
    if (w > 0 && obj[w - 1].key == obj[r].key) {
      delete obj[w - 1].val;
      obj[w - 1] = std::move(obj[r]);
    } else {
      if (w != r) obj[w] = std::move(obj[r]);
      ++w;
    }
  }
  obj.resize(w);
}

// The lenient reader: a character-driven state machine. The type ends up as
// the last one the text set; children of another kind gathered on the way
// (only in malformed text) are dropped, so the value stays consistent.
template <class Src>
void readValue(Src& s, Value& out, unsigned int depth) {
  std::vector<Value*>& arr = s.scratch.elements;
  const size_t arrBase = arr.size();
  std::vector<Member>& gathered = s.scratch.members;
  const size_t base = gathered.size();
  std::string str;
  bool inObj = false, inArr = false, neg = false, sorted = true;
  JSON::ValueType type = JSON::EMPTY;
  unsigned long long num = 0;  // wraps on overflow; never undefined
  bool done = false;
  std::string key;
  while (!done && !s.stop && s.good()) {
    int c = s.peek();
    switch (c) {
      case '{':
        if (tooDeep(s, depth)) break;
        s.take();
        inObj = true;
        type = JSON::OBJECT;
        break;
      case '[': {
        if (tooDeep(s, depth)) break;
        s.take();
        inArr = true;
        type = JSON::ARRAY;
        Value* child = readChild(s, depth);
        if (child->isNull()) {
          delete child;
        } else {
          arr.push_back(child);
        }
        break;
      }
      case '"':
      case '\'':
        s.take();
        if (inObj) {
          key.clear();
          readString(s, (char)c, key);
          Value* child = readChild(s, depth);
          if (sorted && gathered.size() > base && !(gathered.back().key < key)) sorted = false;
          gathered.push_back(Member{std::move(key), child});
        } else {
          type = JSON::STRING;
          readString(s, (char)c, str);
          done = true;
        }
        break;
      case ',':
        if (!inObj && !inArr) {
          done = true;
          break;
        }
        s.take();
        if (inArr) {
          arr.push_back(readChild(s, depth));
        }
        break;
      case '-':
        s.take();
        neg = true;
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        type = JSON::INTEGER;
        do {
          num = num * 10 + (unsigned long long)(s.peek() - '0');
          s.take();
        } while (s.good() && s.peek() >= '0' && s.peek() <= '9');
        break;
      case 't':
      case 'T':
        skipLiteral(s);
        type = JSON::BOOL;
        num = 1;
        done = true;
        break;
      case 'f':
      case 'F':
        skipLiteral(s);
        type = JSON::BOOL;
        num = 0;
        done = true;
        break;
      case 'n':
      case 'N':
        skipLiteral(s);
        type = JSON::EMPTY;
        done = true;
        break;
      case ']':
        if (inArr) s.take();
        done = true;
        break;
      case '}':
        if (inObj) s.take();
        done = true;
        break;
      default:
        s.take();
        break;
    }
  }
  // out is null: it starts the field of the type the text ended with.
  Access::become(out, type);
  if (type == JSON::OBJECT) {
    std::vector<Member>& obj = Access::obj(out);
    obj.reserve(gathered.size() - base);
    for (size_t k = base; k < gathered.size(); ++k) obj.push_back(std::move(gathered[k]));
    gathered.resize(base);
    finishMembers(obj, sorted);
  } else if (gathered.size() > base) {
    Value holder;
    Access::become(holder, JSON::OBJECT);
    Access::obj(holder).assign(std::make_move_iterator(gathered.begin() + base),
                               std::make_move_iterator(gathered.end()));
    gathered.resize(base);
  }
  if (type == JSON::ARRAY) {
    Access::arr(out).assign(arr.begin() + arrBase, arr.end());
    arr.resize(arrBase);
  } else if (arr.size() > arrBase) {
    Value holder;
    Access::become(holder, JSON::ARRAY);
    Access::arr(holder).assign(arr.begin() + arrBase, arr.end());
    arr.resize(arrBase);
  }
  if (type == JSON::STRING) {
    Access::str(out).swap(str);
  } else if (type == JSON::INTEGER) {
    Access::num(out) = (long long)(neg ? 0ULL - num : num);
  } else if (type == JSON::BOOL) {
    Access::num(out) = (long long)num;
  }
}
}  // namespace

JSON::Value::Value(std::istream& in) : intVal_(0), type_(EMPTY) {
  std::streambuf* sb = in.rdbuf();
  if (!sb || !in.good()) {
    in.setstate(std::ios::eofbit);
    return;
  }
  std::streampos at = sb->pubseekoff(0, std::ios::cur, std::ios::in);
  if (at != std::streampos(std::streamoff(-1))) {
    // The block lives on the heap: 64 KiB is too much for a thread's stack.
    std::unique_ptr<SeekableStreamSource> s(new SeekableStreamSource(in, sb, at));
    if (s->good()) readValue(*s, *this, 0);
    return;
  }
  StreamSource s(in);
  if (!s.good()) return;
  readValue(s, *this, 0);
}

JSON::Value JSON::fromString(const std::string& json) {
  Value ret;
  TextSource s(json.data(), json.data() + json.size());
  readValue(s, ret, 0);
  return ret;
}

JSON::Value JSON::fromFile(const std::string& filename) {
  std::ifstream in(filename, std::ios::binary);
  if (!in) return Value();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return fromString(text);
}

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

inline void prefetchAhead(const std::vector<Value*>& el, size_t k) {
  if (k + prefetchDistance < el.size()) __builtin_prefetch(el[k + prefetchDistance]);
}
inline void prefetchAhead(const std::vector<Member>& mem, size_t k) {
  if (k + prefetchDistance < mem.size()) __builtin_prefetch(mem[k + prefetchDistance].val);
}
// The children prefetchAhead does not reach: the first few of a list.
inline void prefetchFirst(const std::vector<Value*>& el) {
  for (size_t k = 0; k < prefetchDistance && k < el.size(); ++k) __builtin_prefetch(el[k]);
}
inline void prefetchFirst(const std::vector<Member>& mem) {
  for (size_t k = 0; k < prefetchDistance && k < mem.size(); ++k) __builtin_prefetch(mem[k].val);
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
size_t packedSizeOf(const Value& v, unsigned int depth) {
  if (depth >= JSON::maxDepth && isContainer(v)) return 9;
  switch (v.getType()) {
    case JSON::STRING:
      return 5 + strBytes(Access::strOf(v));
    case JSON::ARRAY: {
      size_t n = 4;
      const std::vector<Value*>& el = v.elements();
      for (size_t k = 0; k < el.size(); ++k) {
        prefetchAhead(el, k);
        n += packedSizeOf(*el[k], depth + 1);
      }
      return n;
    }
    case JSON::OBJECT: {
      size_t n = 4;
      const std::vector<Member>& mem = v.members();
      for (size_t k = 0; k < mem.size(); ++k) {
        prefetchAhead(mem, k);
        const Member& m = mem[k];
        if (m.key.empty()) continue;
        n += 2 + keyBytes(m.key) + packedSizeOf(*m.val, depth + 1);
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

// Collects an encoding in blocks that never move and copies them once into
// the result at the end. That spares the walk that would size the tree
// first (for a tree of many small nodes that walk costs as much as the
// encoding) and every copy a growing buffer would make. The first block
// lives inside the object, so small values allocate only their result.
struct BlockBuffer {
  char* p;
  char* lim;
  char* cur;
  size_t nextSize = 4096;
  std::vector<std::pair<char*, size_t>> full;  // earlier blocks and their lengths
  char first[512];
  BlockBuffer() : p(first), lim(first + sizeof(first)), cur(first) {}
  ~BlockBuffer() {
    for (const std::pair<char*, size_t>& b : full) {
      if (b.first != first) delete[] b.first;
    }
    if (cur != first) delete[] cur;
  }
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;
  // Room for n more bytes at p; n is at most 64.
  void need(size_t n) {
    if ((size_t)(lim - p) < n) nextBlock();
  }
  void bytes(const char* d, size_t n) {
    while ((size_t)(lim - p) < n) {
      size_t k = (size_t)(lim - p);
      memcpy(p, d, k);
      p += k;
      d += k;
      n -= k;
      nextBlock();
    }
    memcpy(p, d, n);
    p += n;
  }
  void nextBlock() {
    full.emplace_back(cur, (size_t)(p - cur));
    cur = p = lim = first;  // owns nothing new until the allocation succeeds
    cur = new char[nextSize];
    p = cur;
    lim = cur + nextSize;
    if (nextSize < (size_t)256 * 1024) nextSize *= 2;
  }
  size_t size() const {
    size_t n = (size_t)(p - cur);
    for (const std::pair<char*, size_t>& b : full) n += b.second;
    return n;
  }
  void moveTo(std::string& out) {
    out.clear();
    out.reserve(size());
    for (const std::pair<char*, size_t>& b : full) out.append(b.first, b.second);
    out.append(cur, (size_t)(p - cur));
  }
};

// Gathers the small pieces of an encoding into one fixed block before they
// go to the connection, so that a large value costs a few writes and no
// memory that grows with it. Long strings go out directly.
struct ConnectionSink {
  Socket::Connection& conn;
  char* p;
  char* lim;
  char block[8192];
  explicit ConnectionSink(Socket::Connection& c) : conn(c), p(block), lim(block + sizeof(block)) {}
  void need(size_t n) {
    if ((size_t)(lim - p) < n) flush();
  }
  void bytes(const char* d, size_t n) {
    if ((size_t)(lim - p) < n) {
      flush();
      if (n >= sizeof(block)) {
        conn.SendNow(d, n);
        return;
      }
    }
    memcpy(p, d, n);
    p += n;
  }
  void flush() {
    if (p != block) conn.SendNow(block, (size_t)(p - block));
    p = block;
  }
};

template <class Sink>
inline void putInteger(Sink& out, long long v) {
  out.need(9);
  *out.p = 1;
  out.p = put64(out.p + 1, (uint64_t)v);
}

template <class Sink>
inline void putEnd(Sink& out) {
  out.need(3);
  memcpy(out.p, endMarker, 3);
  out.p += 3;
}

template <class Sink>
void encode(Sink& out, const Value& v, unsigned int depth);

inline bool isNetField(const std::string& key) {
  return key == "trackid" || key == "time" || key == "datatype";
}

// The members of an object (key length, key, value); skipNetFields leaves
// out "trackid", "time" and "datatype", which a "QXP2" header carries.
template <class Sink>
void encodeMembers(Sink& out, const Value& v, unsigned int depth, bool skipNetFields) {
  const std::vector<Member>& mem = Access::objOf(v);
  prefetchFirst(mem);
  for (size_t n = 0; n < mem.size(); ++n) {
    prefetchAhead(mem, n);
    const Member& m = mem[n];
    size_t k = keyBytes(m.key);
    if (!k) continue;
    if (skipNetFields && isNetField(m.key)) continue;
    out.need(2);
    out.p = put16(out.p, (uint16_t)k);
    out.bytes(m.key.data(), k);
    encode(out, *m.val, depth + 1);
  }
}

template <class Sink>
void encode(Sink& out, const Value& v, unsigned int depth) {
  switch (v.getType()) {
    case JSON::STRING: {
      const std::string& str = Access::strOf(v);
      out.need(5);
      *out.p = 2;
      size_t len = strBytes(str);
      out.p = put32(out.p + 1, (uint32_t)len);
      out.bytes(str.data(), len);
      return;
    }
    case JSON::ARRAY: {
      if (depth >= JSON::maxDepth) break;
      out.need(1);
      *out.p++ = 0x0A;
      const std::vector<Value*>& el = Access::arrOf(v);
      prefetchFirst(el);
      for (size_t n = 0; n < el.size(); ++n) {
        prefetchAhead(el, n);
        encode(out, *el[n], depth + 1);
      }
      putEnd(out);
      return;
    }
    case JSON::OBJECT:
      if (depth >= JSON::maxDepth) break;
      out.need(1);
      *out.p++ = (char)0xE0;
      encodeMembers(out, v, depth, false);
      putEnd(out);
      return;
    default:
      putInteger(out, integerOf(v));
      return;
  }
  // A container at the nesting bound: null.
  putInteger(out, 0);
}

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
struct QxmiDecoder {
  const unsigned char* d;
  unsigned int len;
  bool stop = false;
  std::vector<Value*> elements;
  std::vector<PendingMember> members;
  QxmiDecoder(const unsigned char* data, unsigned int l) : d(data), len(l) {}
  ~QxmiDecoder() {
    // Entries are left only if an allocation threw.
    for (Value* v : elements) delete v;
    for (const PendingMember& m : members) delete m.val;
  }
};

// True when the two bytes at i are the start of an end marker; false when
// they are not or when fewer than two bytes are left (the caller checks).
inline bool atEnd(const QxmiDecoder& r, unsigned int i) { return r.d[i] == 0 && r.d[i + 1] == 0; }

// Steps over an end marker, never past the end of the buffer.
inline void skipEnd(const QxmiDecoder& r, unsigned int& i) {
  if (r.len - i >= 2 && atEnd(r, i)) i = (r.len - i >= 3) ? i + 3 : r.len;
}

bool containerTooDeep(QxmiDecoder& r, unsigned int& i, unsigned int depth) {
  if (depth < JSON::maxDepth) return false;
  DIAG_MSG(DIAG_ERROR, "QXMI nested deeper than %u levels - stopped decoding.", JSON::maxDepth);
  r.stop = true;
  i = r.len;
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

void decodeArray(QxmiDecoder& r, unsigned int& i, Value& t, unsigned int depth);
void decodeObject(QxmiDecoder& r, unsigned int& i, Value& t, unsigned int depth);

// Decodes the value at i into t, which must be null. Depth is checked only
// where a container opens.
inline void decodeValue(QxmiDecoder& r, unsigned int& i, Value& t, unsigned int depth) {
  if (i >= r.len || r.stop) return;
  const unsigned char* d = r.d;
  unsigned int left = r.len - i;
  switch (d[i]) {
    case 0x01:
      if (left < 9) return;
      Access::type(t) = JSON::INTEGER;
      Access::num(t) = (long long)get64(d + i + 1);
      i += 9;
      return;
    case 0x02: {
      if (left < 5) return;
      uint32_t l = get32(d + i + 1);
      if (left - 5 < l) return;
      Access::becomeString(t, reinterpret_cast<const char*>(d + i + 5), l);
      i += 5 + l;
      return;
    }
    case 0x0A:
      decodeArray(r, i, t, depth);
      return;
    case 0xE0:
    case 0xFF:
      decodeObject(r, i, t, depth);
      return;
    default:
      DIAG_MSG(DIAG_FAIL, "Unimplemented QXMI type %hhx, @ %i / %i - returning.", d[i], (int)i,
               (int)r.len);
      ++i;
      return;
  }
}

void decodeArray(QxmiDecoder& r, unsigned int& i, Value& t, unsigned int depth) {
  if (containerTooDeep(r, i, depth)) return;
  ++i;
  Access::become(t, JSON::ARRAY);
  std::vector<Value*>& gathered = r.elements;
  const size_t base = gathered.size();
  const unsigned int len = r.len;
  // Every pass must move i; one that does not met an element cut short by
  // the end of the buffer, which is left out and ends the array.
  while (!r.stop && len - i >= 2 && !atEnd(r, i)) {
    unsigned int before = i;
    Value* e = new Value();
    gathered.push_back(e);
    decodeValue(r, i, *e, depth + 1);
    if (i == before) {
      gathered.pop_back();
      delete e;
      break;
    }
  }
  Access::arr(t).assign(gathered.begin() + base, gathered.end());
  gathered.resize(base);
  if (!r.stop) skipEnd(r, i);
}

void decodeObject(QxmiDecoder& r, unsigned int& i, Value& t, unsigned int depth) {
  if (containerTooDeep(r, i, depth)) return;
  ++i;
  Access::become(t, JSON::OBJECT);
  const unsigned char* d = r.d;
  const unsigned int len = r.len;
  std::vector<PendingMember>& gathered = r.members;
  const size_t base = gathered.size();
  bool sorted = true;
  while (!r.stop && len - i >= 2 && !atEnd(r, i)) {
    if (len - i < 3) break;
    unsigned int k = get16(d + i);
    if (len - i - 2 < k) break;
    unsigned int keyAt = i + 2;
    // Keys usually arrive in order; only when one does not is the object
    // sorted, once, at the end.
    if (sorted && gathered.size() > base) {
      const PendingMember& prev = gathered.back();
      if (!keyBefore(d + prev.keyAt, prev.keyLen, d + keyAt, k)) sorted = false;
    }
    Value* child = new Value();
    gathered.push_back(PendingMember{keyAt, k, child});
    i += 2 + k;
    unsigned int before = i;
    decodeValue(r, i, *child, depth + 1);
    if (i == before) break;
  }
  std::vector<Member>& obj = Access::obj(t);
  obj.reserve(gathered.size() - base);
  for (size_t n = base; n < gathered.size(); ++n) {
    const PendingMember& m = gathered[n];
    obj.push_back(Member{std::string(reinterpret_cast<const char*>(d + m.keyAt), m.keyLen), m.val});
  }
  gathered.resize(base);
  finishMembers(obj, sorted);
  if (!r.stop) skipEnd(r, i);
}

const std::string& sharedEmptyPacket() {
  static const std::string* s = new std::string();
  return *s;
}
}  // namespace

std::string JSON::Value::toPacked() const {
  BlockBuffer out;
  encode(out, *this, 0);
  std::string ret;
  out.moveTo(ret);
  return ret;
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
    BlockBuffer out;
    out.need(20);
    memcpy(out.p, "QXP2", 4);
    putBE(out.p + 8, (unsigned long long)track & 0xFFFFFFFFULL, 4);
    putBE(out.p + 12, (unsigned long long)time, 8);
    out.p += 20;
    encode(out, *this, 0);
    out.moveTo(packed);
    putBE(&packed[4], (packed.size() - 8) & 0xFFFFFFFFULL, 4);
    (*this)["time"] = time;
    (*this)["datatype"] = dataType;
    (*this)["trackid"] = track;
  } else {
    BlockBuffer out;
    out.need(8);
    memcpy(out.p, "QXSC", 4);
    out.p += 8;
    encode(out, *this, 0);
    out.moveTo(packed);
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
  ConnectionSink out(conn);
  if (type_ == OBJECT && isMember("trackid") && isMember("time")) {
    // The header carries track and time; "datatype" is not sent at all.
    size_t len = 16;
    for (const Member& m : obj_.members) {
      if (m.key.empty() || isNetField(m.key)) continue;
      len += 2 + keyBytes(m.key) + packedSizeOf(*m.val, 1);
    }
    out.need(21);
    char* head = out.p;
    memcpy(head, "QXP2", 4);
    putBE(head + 4, len & 0xFFFFFFFFULL, 4);
    putBE(head + 8, (unsigned long long)(*this)["trackid"].asInt() & 0xFFFFFFFFULL, 4);
    putBE(head + 12, (unsigned long long)(*this)["time"].asInt(), 8);
    head[20] = (char)0xE0;
    out.p += 21;
    encodeMembers(out, *this, 0, true);
    putEnd(out);
  } else {
    if (type_ == OBJECT && isMember("tracks")) {
      out.need(8);
      memcpy(out.p, "QXSC", 4);
      putBE(out.p + 4, packedSizeOf(*this, 0) & 0xFFFFFFFFULL, 4);
      out.p += 8;
    }
    encode(out, *this, 0);
  }
  out.flush();
}

void JSON::fromQXMI(const unsigned char* data, unsigned int len, unsigned int& i, Value& target) {
  // Decoded apart and moved in: the bytes may live inside target (a packed
  // member decoded into its parent), and must outlive the decode.
  Value decoded;
  QxmiDecoder r(data, len);
  decodeValue(r, i, decoded, 0);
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
