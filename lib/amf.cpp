#include "amf.h"

#include <float.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <stdexcept>
#include <utility>

#include "diag.h"

namespace AMF {
// The decoder's key to building nodes in place, and to the parts of a node
// that the algorithms here work on directly.
struct Access {
  static Object*& kids(Object& o) { return o.kids_; }
  static uint32_t& count(Object& o) { return o.count_; }
  static const Object* kids(const Object& o) { return o.kids_; }
  static uint32_t count(const Object& o) { return o.count_; }
  // A copy of o without its children, built at `at`.
  static void placeShallow(Object* at, const Object& o) {
    new (at) Object(Access{}, o.name_.data(), o.name_.size(), o.type_, o.numVal_, o.strVal_.data(),
                    o.strVal_.size(), nullptr, 0);
  }
};
}  // namespace AMF

namespace {
using AMF::Access;
using AMF::obj0type;
using AMF::Object;

// Blocks of children: the capacity, then that many nodes' room.
constexpr size_t blockHead = sizeof(size_t);
static_assert(blockHead % alignof(Object) == 0, "nodes follow the head aligned");
inline Object* newBlock(size_t cap) {
  char* p = (char*)::operator new(blockHead + cap * sizeof(Object));
  memcpy(p, &cap, sizeof(cap));
  return (Object*)(p + blockHead);
}
inline size_t capacityOf(const Object* kids) {
  size_t cap;
  memcpy(&cap, (const char*)kids - blockHead, sizeof(cap));
  return cap;
}
inline void freeBlock(Object* kids) { ::operator delete((char*)kids - blockHead); }

// How deep destruction recurses before it takes the rest of the subtree apart
// without recursion. Per thread, since nodes may die on any thread.
thread_local unsigned int destroyDepth = 0;

inline uint16_t read16(const unsigned char* p) { return (uint16_t)((p[0] << 8) | p[1]); }
inline uint32_t read32(const unsigned char* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
inline double readDouble(const unsigned char* p) {  // big-endian IEEE 754
  uint64_t v;
  memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);  // one instruction, where a loop over the bytes stays a loop
#endif
  double d;
  memcpy(&d, &v, 8);
  return d;
}
// The integer a double truncates to, for the one- and two-byte fields;
// 0 for NaN and the nearest bound beyond the range, where a plain cast is
// undefined.
inline long long toInteger(double d) {
  if (!(d == d)) return 0;
  if (d >= 9.2e18) return LLONG_MAX;
  if (d <= -9.2e18) return LLONG_MIN;
  return (long long)d;
}
inline void put16(std::string& out, uint32_t v) {
  char b[2] = {(char)(v >> 8), (char)v};
  out.append(b, 2);
}
inline void put32(std::string& out, uint32_t v) {
  char b[4] = {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
  out.append(b, 4);
}
inline void putDouble(std::string& out, double d) {
  uint64_t v;
  memcpy(&v, &d, 8);
  char b[8];
  for (int k = 7; k >= 0; --k, v >>= 8) b[k] = (char)v;
  out.append(b, 8);
}

// The label Print shows for a type, with its length; "" for unlisted types.
struct Label {
  const char* text;
  size_t len;
};
#define AMF_LABEL(s) \
  { s, sizeof(s) - 1 }
const Label labels[0x12] = {
    AMF_LABEL("Number"),       AMF_LABEL("Bool"),         AMF_LABEL("String"),
    AMF_LABEL("Object"),       AMF_LABEL("MovieClip"),    AMF_LABEL("Null"),
    AMF_LABEL("Undefined"),    AMF_LABEL("Reference"),    AMF_LABEL("ECMA Array"),
    AMF_LABEL("Object end"),   AMF_LABEL("Strict Array"), AMF_LABEL("Date"),
    AMF_LABEL("String"),       AMF_LABEL("Unsupported"),  AMF_LABEL("Recordset"),
    AMF_LABEL("XML Document"), AMF_LABEL("Typed Object"), AMF_LABEL("Upgrade to AMF3"),
};
const Label containerLabel = AMF_LABEL("Quorvex Container");
#undef AMF_LABEL

inline Label labelOf(obj0type t) {
  if (t < 0x12) return labels[t];
  if (t == AMF::AMF0_CONTAINER) return containerLabel;
  return {"", 0};
}

// "00" to "99", for writing two digits at a time.
const char pairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
// Writes the 2 * n decimal digits of m (below 100^n) at p.
inline void putPairs(char* p, uint32_t m, int n) {
  for (int k = n - 1; k >= 0; --k, m /= 100) memcpy(p + 2 * k, pairs + 2 * (m % 100), 2);
}

// The six digits and decimal exponent of a finite a > 0 outside the range
// where formatNumber rounds exactly: scaled in long double, whose 64 bits
// keep the error of the few products far below what could change a digit,
// except next to a tie, which is left to snprintf (false). So is all of it
// where long double is no wider than double.
bool roundFar(double a, uint32_t& m, int& x) {
#if LDBL_MANT_DIG >= 64
  static const long double powers[9] = {1e1L,  1e2L,  1e4L,   1e8L,  1e16L,
                                        1e32L, 1e64L, 1e128L, 1e256L};
  int e2;
  frexp(a, &e2);
  x = (int)floor((e2 - 1) * 0.30102999566398119521);
  for (int tries = 0; tries < 4; ++tries) {
    int k = x - 5;
    unsigned q = (unsigned)(k < 0 ? -k : k);
    long double p = 1.0L;
    for (int b = 0; q && b < 9; ++b, q >>= 1) {
      if (q & 1) p *= powers[b];
    }
    long double scaled = k >= 0 ? (long double)a / p : (long double)a * p;
    // Outside [10^5, 10^6) the exponent is off by one; right at either end
    // both exponents give the same digits.
    if (scaled < 100000.0L) {
      --x;
      continue;
    }
    if (scaled >= 1000000.0L) {
      ++x;
      continue;
    }
    long double whole = floorl(scaled);
    long double frac = scaled - whole;
    if (fabsl(frac - 0.5L) < 1e-7L) return false;
    m = (uint32_t)whole + (frac > 0.5L ? 1 : 0);
    if (m == 1000000) {
      m = 100000;
      ++x;
    }
    return true;
  }
#else
  (void)a;
  (void)m;
  (void)x;
#endif
  return false;
}

// Writes d at buf (room for 32 bytes) as `std::ostream << d` does, which is
// "%g": six significant digits, trailing zeros dropped, exponent form below
// 1e-4 and from 1e6 on (as the value rounds). Returns the length. NaN,
// infinities and -0 (and the rare value too close to a tie to tell outside
// 1e-17 to 1e27) are left to snprintf.
size_t formatNumber(char* buf, double d) {
  char digits[16];
  char* end = digits + sizeof(digits);
  if (d > -1000000.0 && d < 1000000.0 && d == (double)(int32_t)d && (d != 0.0 || !signbit(d))) {
    int32_t v = (int32_t)d;
    uint32_t u = v < 0 ? (uint32_t)-v : (uint32_t)v;
    char* p = end;
    while (u >= 100) {
      p -= 2;
      memcpy(p, pairs + 2 * (u % 100), 2);
      u /= 100;
    }
    if (u >= 10) {
      p -= 2;
      memcpy(p, pairs + 2 * u, 2);
    } else {
      *--p = (char)('0' + u);
    }
    if (v < 0) *--p = '-';
    memcpy(buf, p, (size_t)(end - p));
    return (size_t)(end - p);
  }
  // Powers of ten up to 1e22 are exact doubles: tens[k] is 10^(k - 17),
  // exact from index 17 on; exact[k] is 10^k.
  static const double exact[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  static const double tens[46] = {
      1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9, 1e-8, 1e-7, 1e-6,
      1e-5,  1e-4,  1e-3,  1e-2,  1e-1,  1e0,   1e1,   1e2,   1e3,  1e4,  1e5,  1e6,
      1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,  1e14,  1e15, 1e16, 1e17, 1e18,
      1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,  1e26,  1e27, 1e28};
  double a = fabs(d);
  uint32_t m = 0;  // six digits, and the decimal exponent of the first
  int x = 0;
  if (a >= 1e-17 && a < 1e27) {
    // The decimal exponent, 10^x <= a < 10^(x+1), from the binary one; the
    // table's inexact small powers may put it one off right next to a
    // power of ten, which the digits' range below takes care of.
    // floor(log10(2) * (e2 - 1)) for 2^(e2 - 1) <= a < 2^e2, by integers:
    // no library call for what runs once a number.
    uint64_t bits;
    memcpy(&bits, &a, sizeof(bits));
    const int e2 = (int)((bits >> 52) & 0x7FF) - 1022;  // a is normal here
    x = ((e2 - 1) * 78913) >> 18;
    if (x < -17) x = -17;
    if (x > 27) x = 27;
    while (x < 27 && a >= tens[x + 18]) ++x;
    while (x > -17 && a < tens[x + 17]) --x;
    // Six digits before the point: the quotient or product is rounded
    // once, so its error is below half a unit in its last place, while
    // its fraction and 0.5 are whole multiples of that unit. So the
    // fraction alone decides unless it is exactly 0.5; then the exact
    // remainder (from fma) decides, and an exact tie rounds to even, as
    // printf does.
    double scaled, err;
    if (x >= 5) {
      const double p = exact[x - 5];
      scaled = a / p;
      err = fma(-scaled, p, a);  // a - scaled * p, the sign of the true excess
    } else {
      const double p = exact[5 - x];
      scaled = a * p;
      err = fma(a, p, -scaled);
    }
    m = (uint32_t)scaled;  // scaled is positive and below 10^7: truncation is floor
    double frac = scaled - (double)m;
    if (frac > 0.5) {
      ++m;
    } else if (frac == 0.5) {
      if (err > 0 || (err == 0 && (m & 1))) ++m;
    }
    if (m == 1000000) {  // rounded up to the next power of ten
      m = 100000;
      ++x;
    }
  } else if (a > 0 && a <= DBL_MAX && !roundFar(a, m, x)) {
    m = 0;
  }
  if (m >= 100000 && m < 1000000) {
    char* p = end - 6;
    putPairs(p, m, 3);
    char* o = buf;
    if (d < 0) *o++ = '-';
    if (x < -4 || x >= 6) {
      // d.ddddde+XX: one digit, the rest without trailing zeros.
      int last = 5;
      while (last >= 1 && p[last] == '0') --last;
      *o++ = p[0];
      if (last >= 1) {
        *o++ = '.';
        memcpy(o, p + 1, (size_t)last);
        o += last;
      }
      *o++ = 'e';
      *o++ = x < 0 ? '-' : '+';
      unsigned ex = (unsigned)(x < 0 ? -x : x);
      if (ex >= 100) *o++ = (char)('0' + ex / 100);
      *o++ = (char)('0' + ex / 10 % 10);
      *o++ = (char)('0' + ex % 10);
      return (size_t)(o - buf);
    }
    // p holds six digits; the first x + 1 of them are whole (x >= 0).
    int last = 5;
    int firstFrac = x >= 0 ? x + 1 : 0;
    while (last >= firstFrac && p[last] == '0') --last;
    if (x >= 0) {
      memcpy(o, p, (size_t)(x + 1));
      o += x + 1;
      if (last >= firstFrac) {
        *o++ = '.';
        memcpy(o, p + firstFrac, (size_t)(last - firstFrac + 1));
        o += last - firstFrac + 1;
      }
    } else {
      *o++ = '0';
      *o++ = '.';
      for (int k = -1; k > x; --k) *o++ = '0';
      memcpy(o, p, (size_t)(last + 1));
      o += last + 1;
    }
    return (size_t)(o - buf);
  }
  int n = snprintf(buf, 32, "%g", d);
  return n > 0 ? (n < 32 ? (size_t)n : 31) : 0;
}

// Text written straight into a std::string: s holds `used` bytes of text,
// then room that is not text yet. room(n) gives slack beyond the n bytes
// asked for, so that short copies may write whole pieces past their end.
constexpr size_t slack = 32;
struct Out {
  std::string& s;
  size_t used;
  char* room(size_t n) {
    n += slack;
    if (__builtin_expect(s.size() - used < n, 0)) grow(n);
    return &s[used];
  }
  __attribute__((noinline)) void grow(size_t n) {
    s.resize(used + n > 2 * s.size() ? used + n : 2 * s.size());
  }
  void finish() { s.resize(used); }
};

// Copies n bytes from `from` to `to`, where slack bytes past to + n may be
// written. wide: 32 bytes can be read at from. Most names and values are
// that short, and go without a call.
inline void copyShort(char* to, const char* from, size_t n, bool wide) {
  if (wide && n <= 32) {
    memcpy(to, from, 32);
    return;
  }
  memcpy(to, from, n);
}
// The spaces of an indent, slack bytes past them writable.
inline char* putSpaces(char* p, size_t n) {
  static const char spaces[32] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                  ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                  ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  for (size_t k = 0; k < n; k += 32) memcpy(p + k, spaces, 32);
  return p + n;
}
// Labels padded so that 32 bytes can be read at each.
struct PaddedLabel {
  char text[32];
};
const PaddedLabel paddedLabels[0x12] = {
    {"Number"},       {"Bool"},         {"String"},         {"Object"},      {"MovieClip"},
    {"Null"},         {"Undefined"},    {"Reference"},      {"ECMA Array"},  {"Object end"},
    {"Strict Array"}, {"Date"},         {"String"},         {"Unsupported"}, {"Recordset"},
    {"XML Document"}, {"Typed Object"}, {"Upgrade to AMF3"}};
const PaddedLabel paddedContainer = {"Quorvex Container"};
const PaddedLabel paddedNone = {""};

// Appends the line Print writes for one node at the given depth. Bytes in
// [wideFrom, wideEnd) (the data being decoded, or nothing) may be read in
// wider pieces than the name and string they hold.
void appendLine(Out& out, const std::string& indent, size_t depth, obj0type type, const char* name,
                size_t nameLen, double num, const char* str, size_t strLen,
                const char* wideFrom = nullptr, const char* wideEnd = nullptr) {
  Label l = labelOf(type);
  const PaddedLabel& pl = type < 0x12                   ? paddedLabels[type]
                          : type == AMF::AMF0_CONTAINER ? paddedContainer
                                                        : paddedNone;
  bool isNum = type == AMF::AMF0_NUMBER || type == AMF::AMF0_BOOL || type == AMF::AMF0_REFERENCE ||
               type == AMF::AMF0_DATE;
  bool isStr = type == AMF::AMF0_STRING || type == AMF::AMF0_LONGSTRING ||
               type == AMF::AMF0_XMLDOC || type == AMF::AMF0_TYPED_OBJ;
  char* start = out.room(indent.size() + 2 * depth + l.len + nameLen + 3 + (isNum ? 32 : 0) +
                         (isStr ? strLen : 0));
  char* p = start;
  if (!indent.empty()) {
    memcpy(p, indent.data(), indent.size());
    p += indent.size();
  }
  p = putSpaces(p, 2 * depth);
  memcpy(p, pl.text, 32);
  p += l.len;
  *p++ = ' ';
  copyShort(p, name, nameLen, name >= wideFrom && name + 32 <= wideEnd);
  p += nameLen;
  *p++ = ' ';
  if (isNum) p += formatNumber(p, num);
  if (isStr) {
    copyShort(p, str, strLen, str >= wideFrom && str + 32 <= wideEnd);
    p += strLen;
  }
  *p++ = '\n';
  out.used += (size_t)(p - start);
}

// Decoding ------------------------------------------------------------------
// One decode's position over data[0, len). Once stopped, pos is len and every
// level returns without reading. A quiet decode issues no messages.
struct Reader {
  const unsigned char* data;
  size_t len;
  size_t pos;
  bool stopped;
  bool quiet = false;
};

// Ends the decode: the data stops inside the value that starts at `at`.
void stopCut(Reader& r, size_t at) {
  if (!r.quiet) {
    DIAG_MSG(DIAG_ERROR, "Error: AMF data ends inside the value at byte %llu - returning.",
             (unsigned long long)at);
  }
  r.stopped = true;
  r.pos = r.len;
}

// A decoded value whose node is not built yet: names and strings still
// point into the data. Plain data, so the stack of them costs no more than
// the bytes.
struct Pending {
  const char* name;
  const char* str;
  double num;
  Object* kids;      // a closed container's children, else null
  uint32_t strLen;   // string lengths on the wire are at most 32 bits
  uint32_t nameLen;  // a key length is 16 bits; a top-level name fits too
  uint32_t count;    // the number of kids
  obj0type type;
};

const Access decoderKey{};

// The stack of pending values, per thread, kept so that decoding many small
// messages does not allocate it again each time. Entries are written field
// by field where they stay: a record built aside and copied in would be
// read back in wider pieces than it was written, which stalls the copy.
struct PendingStack {
  Pending* base = nullptr;
  size_t size = 0;
  size_t cap = 0;
  ~PendingStack() { free(base); }
  Pending* push() {
    if (size == cap) grow();
    return base + size++;
  }
  void grow() {
    size_t c = cap ? cap * 2 : 256;
    void* p = realloc(base, c * sizeof(Pending));
    if (!p) throw std::bad_alloc();
    base = (Pending*)p;
    cap = c;
  }
};
thread_local PendingStack scratch;

// The names the decoder gives on its own, padded as the labels are, so
// that a copy of a name may read 32 bytes at any of them.
const PaddedLabel errorName = {"error"};
const PaddedLabel arrValName = {"arrVal"};
const PaddedLabel returnedName = {"returned"};

// Sinks receive the decoded values in order: scalar(), string() and error()
// for one value each, open() for a container, matched by a close() after
// its children.
// TreeSink keeps unfinished containers and their decoded children on one
// stack of plain records. A container's close() builds its children's nodes
// once, in a block of their exact number, so no node is ever moved or
// copied; the block waits in the container's own record until its parent
// closes in turn.
struct TreeSink {
  PendingStack& stack;
  void push(const char* name, size_t nameLen, obj0type type, double num, const char* s,
            size_t len) {
    Pending* p = stack.push();
    p->name = name;
    p->str = s;
    p->num = num;
    p->kids = nullptr;
    p->strLen = (uint32_t)len;
    p->nameLen = (uint32_t)nameLen;
    p->count = 0;
    p->type = type;
  }
  void scalar(const char* name, size_t nameLen, obj0type type, double num) {
    push(name, nameLen, type, num, "", 0);
  }
  void string(const char* name, size_t nameLen, obj0type type, const unsigned char* s, size_t len) {
    push(name, nameLen, type, 0.0, (const char*)s, len);
  }
  void error() { push(errorName.text, 5, AMF::AMF0_CONTAINER, 0.0, "", 0); }
  size_t open(const char* name, size_t nameLen, obj0type type) {
    push(name, nameLen, type, 0.0, "", 0);
    return stack.size - 1;
  }
  void close(size_t at) {
    size_t n = stack.size - at - 1;
    if (n == 0) return;
    Object* kids = newBlock(n);
    Object* k = kids;
    for (const Pending *q = stack.base + at + 1, *e = stack.base + stack.size; q != e; ++q, ++k) {
      new (k) Object(decoderKey, q->name, q->nameLen, q->type, q->num, q->str, q->strLen, q->kids,
                     q->count);
    }
    Pending& c = stack.base[at];
    c.kids = kids;
    c.count = (uint32_t)n;
    stack.size = at + 1;
  }
  // The node of the value pending at `at`, the last one on the stack.
  Object take(size_t at) {
    const Pending& p = stack.base[at];
    stack.size = at;
    return Object(decoderKey, p.name, p.nameLen, p.type, p.num, p.str, p.strLen, p.kids, p.count);
  }
};

// PrintSink writes the lines Print would write for the tree, as the values
// come, and hands the text out in pieces.
struct PrintSink {
  Out out;
  const std::function<void(std::string&)>& flush;
  size_t flushAt;
  size_t depth;
  const char* wideFrom;  // the data, whose names and strings may be read wide
  const char* wideEnd;
  // The line appendLine writes, with no indent: the types are known where
  // the decoder calls, so each place gets only the parts its type needs.
  template <bool isNum, bool isStr>
  void line(obj0type type, const char* name, size_t nameLen, double num, const char* s,
            size_t len) {
    const PaddedLabel& l = type < 0x12 ? paddedLabels[type] : paddedContainer;
    const size_t labelLen = type < 0x12 ? labels[type].len : containerLabel.len;
    char* start =
        out.room(2 * depth + sizeof(l.text) + nameLen + 2 + (isNum ? 32 : 0) + (isStr ? len : 0));
    char* p = putSpaces(start, 2 * depth);
    memcpy(p, l.text, sizeof(l.text));
    p += labelLen;
    *p++ = ' ';
    copyShort(p, name, nameLen, name >= wideFrom && name + 32 <= wideEnd);
    p += nameLen;
    *p++ = ' ';
    if (isNum) p += formatNumber(p, num);
    if (isStr) {
      copyShort(p, s, len, s >= wideFrom && s + 32 <= wideEnd);
      p += len;
    }
    *p++ = '\n';
    out.used += (size_t)(p - start);
    if (out.used >= flushAt) hand();
  }
  // Hands the text so far to flush, then reuses the string's room.
  void hand() {
    out.finish();
    flush(out.s);
    out.used = 0;
    out.s.resize(out.s.capacity());
  }
  void scalar(const char* name, size_t nameLen, obj0type type, double num) {
    if (type == AMF::AMF0_NUMBER || type == AMF::AMF0_BOOL || type == AMF::AMF0_REFERENCE ||
        type == AMF::AMF0_DATE) {
      line<true, false>(type, name, nameLen, num, "", 0);
    } else {
      line<false, false>(type, name, nameLen, num, "", 0);
    }
  }
  void string(const char* name, size_t nameLen, obj0type type, const unsigned char* s, size_t len) {
    line<false, true>(type, name, nameLen, 0.0, (const char*)s, len);
  }
  void error() { line<false, false>(AMF::AMF0_CONTAINER, errorName.text, 5, 0.0, "", 0); }
  // A typed object's string value, which Print writes, is empty.
  size_t open(const char* name, size_t nameLen, obj0type type) {
    line<false, false>(type, name, nameLen, 0.0, "", 0);
    return ++depth;
  }
  void close(size_t) { --depth; }
};

// NullSink keeps nothing: a decode through it only issues the messages.
struct NullSink {
  void scalar(const char*, size_t, obj0type, double) {}
  void string(const char*, size_t, obj0type, const unsigned char*, size_t) {}
  void error() {}
  size_t open(const char*, size_t, obj0type) { return 0; }
  void close(size_t) {}
};

template <class Sink>
void decodeValue(Reader& r, Sink& sink, const char* name, size_t nameLen, unsigned int depth);

// Members of an object, ECMA array or typed object, through the end marker.
template <class Sink>
void decodeMembers(Reader& r, Sink& sink, unsigned int depth) {
  const unsigned char* d = r.data;
  while (!r.stopped) {
    size_t i = r.pos, left = r.len - i;
    if (left < 2) return stopCut(r, i);
    if (d[i] == 0 && d[i + 1] == 0) {
      if (left < 3) return stopCut(r, i);
      r.pos = i + 3;  // the end marker's own value is not examined
      return;
    }
    size_t keyLen = read16(d + i);
    if (left - 2 < keyLen) return stopCut(r, i);
    r.pos = i + 2 + keyLen;
    decodeValue(r, sink, (const char*)d + i + 2, keyLen, depth + 1);
  }
}

template <class Sink>
void decodeValue(Reader& r, Sink& sink, const char* name, size_t nameLen, unsigned int depth) {
  const size_t i = r.pos;
  const unsigned char* d = r.data + i;
  if (i >= r.len) {
    sink.error();
    return stopCut(r, i);
  }
  const size_t left = r.len - i;
  if (depth >= AMF::maxDepth) {
    if (!r.quiet) {
      DIAG_MSG(DIAG_ERROR, "Error: AMF data nested deeper than %u levels - returning.",
               AMF::maxDepth);
    }
    sink.error();
    r.stopped = true;
    r.pos = r.len;
    return;
  }
  // need(n): the value takes n bytes from its marker on; else it is cut short.
#define AMF_NEED(n)       \
  if (left < (n)) {       \
    sink.error();         \
    return stopCut(r, i); \
  }
  switch (d[0]) {
    case AMF::AMF0_NUMBER:
      AMF_NEED(9);
      sink.scalar(name, nameLen, AMF::AMF0_NUMBER, readDouble(d + 1));
      r.pos = i + 9;
      return;
    case AMF::AMF0_BOOL:
      AMF_NEED(2);
      sink.scalar(name, nameLen, AMF::AMF0_BOOL, d[1] ? 1.0 : 0.0);
      r.pos = i + 2;
      return;
    case AMF::AMF0_STRING: {
      AMF_NEED(3);
      size_t len = read16(d + 1);
      AMF_NEED(3 + len);
      sink.string(name, nameLen, AMF::AMF0_STRING, d + 3, len);
      r.pos = i + 3 + len;
      return;
    }
    case AMF::AMF0_LONGSTRING:
    case AMF::AMF0_XMLDOC: {
      AMF_NEED(5);
      size_t len = read32(d + 1);
      AMF_NEED(5 + len);
      sink.string(name, nameLen, (obj0type)d[0], d + 5, len);
      r.pos = i + 5 + len;
      return;
    }
    case AMF::AMF0_NULL:
    case AMF::AMF0_UNDEFINED:
    case AMF::AMF0_UNSUPPORTED:
      sink.scalar(name, nameLen, (obj0type)d[0], 0.0);
      r.pos = i + 1;
      return;
    case AMF::AMF0_REFERENCE:
      AMF_NEED(3);
      sink.scalar(name, nameLen, AMF::AMF0_REFERENCE, read16(d + 1));
      r.pos = i + 3;
      return;
    case AMF::AMF0_DATE:
      AMF_NEED(11);  // the time zone that follows is not kept
      sink.scalar(name, nameLen, AMF::AMF0_DATE, readDouble(d + 1));
      r.pos = i + 11;
      return;
    case AMF::AMF0_OBJECT: {
      size_t at = sink.open(name, nameLen, AMF::AMF0_OBJECT);
      r.pos = i + 1;
      decodeMembers(r, sink, depth);
      sink.close(at);
      return;
    }
    case AMF::AMF0_ECMA_ARRAY: {
      AMF_NEED(5);  // the count is not trusted: the end marker ends the array
      size_t at = sink.open(name, nameLen, AMF::AMF0_ECMA_ARRAY);
      r.pos = i + 5;
      decodeMembers(r, sink, depth);
      sink.close(at);
      return;
    }
    case AMF::AMF0_TYPED_OBJ: {
      AMF_NEED(3);
      size_t len = read16(d + 1);
      AMF_NEED(3 + len);
      size_t at = sink.open((const char*)d + 3, len, AMF::AMF0_TYPED_OBJ);
      r.pos = i + 3 + len;
      decodeMembers(r, sink, depth);
      sink.close(at);
      return;
    }
    case AMF::AMF0_STRICT_ARRAY: {
      AMF_NEED(5);
      uint32_t count = read32(d + 1);
      size_t at = sink.open(name, nameLen, AMF::AMF0_STRICT_ARRAY);
      r.pos = i + 5;
      // Each element takes at least one byte, so the data ends the loop
      // long before a false count could. An element with an unknown marker
      // takes none, and every later one would repeat it: the array ends.
      for (uint32_t k = 0; k < count && !r.stopped; ++k) {
        size_t before = r.pos;
        if (before >= r.len) {
          stopCut(r, before);
          break;
        }
        decodeValue(r, sink, arrValName.text, 6, depth + 1);
        if (r.pos == before) break;
      }
      sink.close(at);
      return;
    }
    default:
      if (!r.quiet) DIAG_MSG(DIAG_ERROR, "Error: Unimplemented AMF type %hhx - returning.", d[0]);
      sink.error();
      return;
  }
#undef AMF_NEED
}

// The top-level loop of parse: values until the end or until one does not
// move the position on.
template <class Sink>
void decodeAll(Reader& r, Sink& sink) {
  size_t last = 0;
  while (r.pos < r.len) {
    decodeValue(r, sink, "", 0, 0);
    if (r.pos <= last) break;
    last = r.pos;
  }
}

// Returns the scratch stacks to a small size after a large decode.
void trimScratch() {
  if (scratch.cap > 65536) {
    free(scratch.base);
    scratch.base = nullptr;
    scratch.cap = 0;
  }
}

Object parseRange(const unsigned char* data, size_t len) {
  TreeSink sink{scratch};
  Reader r{data, len, 0, false};
  size_t at = sink.open(returnedName.text, 8, AMF::AMF0_CONTAINER);
  decodeAll(r, sink);
  sink.close(at);
  Object root = sink.take(at);
  trimScratch();
  return root;
}

// Takes apart a subtree too deep to destroy by recursion: each block's
// children give up their own blocks to a work list before they go, so no
// destructor below recurses.
__attribute__((noinline)) void releaseFlat(Object* kids, uint32_t count) {
  std::vector<std::pair<Object*, uint32_t>> work{{kids, count}};
  while (!work.empty()) {
    std::pair<Object*, uint32_t> w = work.back();
    work.pop_back();
    for (uint32_t i = 0; i < w.second; ++i) {
      Object& k = w.first[i];
      if (Access::kids(k)) {
        work.push_back({Access::kids(k), Access::count(k)});
        Access::kids(k) = nullptr;
        Access::count(k) = 0;
      }
      k.~Object();
    }
    freeBlock(w.first);
  }
}
}  // namespace

// Object --------------------------------------------------------------------
AMF::Object::Object() : name_("error", 5), type_(AMF0_CONTAINER), numVal_(0.0) {}

AMF::Object::Object(std::string indice, double val, obj0type setType)
    : name_(indice), type_(setType), numVal_(val) {}

AMF::Object::Object(std::string indice, std::string val, obj0type setType)
    : name_(indice), type_(setType), strVal_(val), numVal_(0.0) {}

AMF::Object::Object(std::string indice, obj0type setType)
    : name_(indice), type_(setType), numVal_(0.0) {}

AMF::Object::Object(const Object& other)
    : name_(other.name_),
      type_(other.type_),
      count_(0),
      strVal_(other.strVal_),
      numVal_(other.numVal_),
      kids_(nullptr) {
  if (!other.kids_) return;
  // Level by level with a work list, so any depth copies without recursion.
  // Each block is made at its final size before it is filled, so the
  // addresses kept in the list stay valid; count_ follows what is built, so
  // a failed allocation leaves a tree that destroys cleanly.
  std::vector<std::pair<const Object*, Object*>> work{{&other, this}};
  while (!work.empty()) {
    std::pair<const Object*, Object*> w = work.back();
    work.pop_back();
    const Object& from = *w.first;
    Object& to = *w.second;
    to.kids_ = newBlock(from.count_);
    for (uint32_t i = 0; i < from.count_; ++i) {
      const Object& k = from.kids_[i];
      Access::placeShallow(to.kids_ + i, k);
      ++to.count_;
      if (k.kids_) work.push_back({&k, to.kids_ + i});
    }
  }
}

AMF::Object& AMF::Object::operator=(const Object& other) {
  if (this != &other) *this = Object(other);
  return *this;
}

AMF::Object& AMF::Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    // other may lie in this node's subtree: take it over before the old
    // children go.
    Object taken(std::move(other));
    std::swap(name_, taken.name_);
    std::swap(type_, taken.type_);
    std::swap(count_, taken.count_);
    std::swap(strVal_, taken.strVal_);
    std::swap(numVal_, taken.numVal_);
    std::swap(kids_, taken.kids_);
  }
  return *this;
}

void AMF::Object::addContent(Object c) {
  size_t cap = kids_ ? capacityOf(kids_) : 0;
  if (count_ == cap) {
    if (count_ == UINT32_MAX) throw std::length_error("AMF::Object::addContent");
    size_t grown = cap ? cap * 2 : 4;
    if (grown > UINT32_MAX) grown = UINT32_MAX;
    Object* moved = newBlock(grown);
    for (uint32_t i = 0; i < count_; ++i) {
      new (moved + i) Object(std::move(kids_[i]));
      kids_[i].~Object();
    }
    if (kids_) freeBlock(kids_);
    kids_ = moved;
  }
  new (kids_ + count_) Object(std::move(c));
  ++count_;
}

void AMF::Object::destroyChildren() {
  Object* kids = kids_;
  uint32_t n = count_;
  kids_ = nullptr;
  count_ = 0;
  if (destroyDepth >= maxDepth) {
    releaseFlat(kids, n);
    return;
  }
  ++destroyDepth;
  for (uint32_t i = 0; i < n; ++i) kids[i].~Object();
  --destroyDepth;
  freeBlock(kids);
}

AMF::Object* AMF::Object::getContentP(unsigned int i) { return i < count_ ? &kids_[i] : nullptr; }

AMF::Object AMF::Object::getContent(unsigned int i) const {
  if (i >= count_) throw std::out_of_range("AMF::Object::getContent");
  return kids_[i];
}

AMF::Object* AMF::Object::getContentP(const std::string& s) {
  for (uint32_t i = 0; i < count_; ++i) {
    if (kids_[i].name_ == s) return &kids_[i];
  }
  return nullptr;
}

AMF::Object AMF::Object::getContent(const std::string& s) const {
  for (uint32_t i = 0; i < count_; ++i) {
    if (kids_[i].name_ == s) return kids_[i];
  }
  return Object();
}

std::string AMF::Object::Print(std::string indent) const {
  std::string text;
  Out out{text, 0};
  struct Frame {
    const Object* node;
    size_t next;
  };
  std::vector<Frame> stack;
  appendLine(out, indent, 0, type_, name_.data(), name_.size(), numVal_, strVal_.data(),
             strVal_.size());
  if (kids_) stack.push_back({this, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.node->count_) {
      stack.pop_back();
      continue;
    }
    const Object& k = f.node->kids_[f.next++];
    // Below the depth of any decoded tree a node with children prints as a
    // Null, so that the text (whose indentation grows with the depth) stays
    // bounded for trees built in code.
    if (k.kids_ && stack.size() > maxDepth) {
      appendLine(out, indent, stack.size(), AMF0_NULL, k.name_.data(), k.name_.size(), 0.0, "", 0);
      continue;
    }
    appendLine(out, indent, stack.size(), k.type_, k.name_.data(), k.name_.size(), k.numVal_,
               k.strVal_.data(), k.strVal_.size());
    if (k.kids_) stack.push_back({&k, 0});
  }
  out.finish();
  return text;
}

namespace {
// Types whose children are written as key and value pairs.
inline bool hasMembers(obj0type t) {
  return t == AMF::AMF0_OBJECT || t == AMF::AMF0_TYPED_OBJ || t == AMF::AMF0_ECMA_ARRAY;
}
inline bool hasChildren(obj0type t) {
  return hasMembers(t) || t == AMF::AMF0_STRICT_ARRAY || t == AMF::AMF0_CONTAINER;
}
}  // namespace

std::string AMF::Object::Pack() {
  std::string out;
  struct Frame {
    Object* node;
    size_t next;
  };
  std::vector<Frame> stack;
  // The depth parse gives a value is the number of frames above it, less
  // one when this node is the container, whose children are the top-level
  // values. parse refuses values maxDepth levels deep, so a container whose
  // children would lie there is written as a Null instead.
  const size_t top = type_ == AMF0_CONTAINER ? 1 : 0;
  Object* node = this;
  for (;;) {
    // The head of node: marker, scalar value or container header.
    if (node->type_ == AMF0_STRING && node->strVal_.size() > 65535) node->type_ = AMF0_LONGSTRING;
    obj0type t = node->type_;
    if (hasChildren(t) && node->kids_ && stack.size() >= top + maxDepth - 1) {
      t = AMF0_NULL;
    }
    if (t != AMF0_CONTAINER) out.push_back((char)(t & 0xFF));
    switch (t) {
      case AMF0_NUMBER:
        putDouble(out, node->numVal_);
        break;
      case AMF0_BOOL:
        out.push_back((char)toInteger(node->numVal_));
        break;
      case AMF0_STRING:
        put16(out, (uint32_t)node->strVal_.size());
        out.append(node->strVal_.data(), node->strVal_.size());
        break;
      case AMF0_LONGSTRING:
      case AMF0_XMLDOC:
        put32(out, (uint32_t)node->strVal_.size());
        out.append(node->strVal_.data(), node->strVal_.size());
        break;
      case AMF0_REFERENCE: {
        long long ref = toInteger(node->numVal_);
        out.push_back((char)(ref / 256));
        out.push_back((char)(ref % 256));
        break;
      }
      case AMF0_DATE:
        putDouble(out, node->numVal_);
        out.append(2, '\0');
        break;
      case AMF0_TYPED_OBJ:
        put16(out, (uint32_t)node->name_.size());
        out.append(node->name_.data(), node->name_.size());
        break;
      case AMF0_ECMA_ARRAY:
      case AMF0_STRICT_ARRAY:
        put32(out, (uint32_t)node->count_);
        break;
      default:
        break;
    }
    if (hasChildren(t)) stack.push_back({node, 0});
    // The next node to write a head for, closing finished containers.
    node = nullptr;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next < f.node->count_) {
        node = &f.node->kids_[f.next++];
        if (hasMembers(f.node->type_)) {
          put16(out, (uint32_t)node->name_.size());
          out.append(node->name_.data(), node->name_.size());
        }
        break;
      }
      if (hasMembers(f.node->type_)) out.append("\0\0\x09", 3);
      stack.pop_back();
    }
    if (!node) return out;
  }
}

// Decoding entry points ------------------------------------------------------
AMF::Object AMF::parseOne(const unsigned char*& data, unsigned int& len, unsigned int& i,
                          std::string indice) {
  TreeSink sink{scratch};
  Reader r{data, len, i, false};
  size_t at = scratch.size;
  decodeValue(r, sink, indice.data(), indice.size(), 0);
  i = (unsigned int)r.pos;
  Object result = sink.take(at);
  trimScratch();
  return result;
}

AMF::Object AMF::parse(const unsigned char* data, unsigned int len) {
  return parseRange(data, len);
}

AMF::Object AMF::parse(const std::string& data) {
  return parseRange((const unsigned char*)data.data(), data.size());
}

void AMF::printParsed(const unsigned char* data, size_t len,
                      const std::function<void(std::string&)>& out, size_t flushAt) {
  // parse issues all its messages before Print writes a line, while pieces
  // of text go out during the decode. So when messages can show, a first
  // decode that keeps nothing issues them, and the printing one is quiet.
  if (Util::DebugLevel::printDebugLevel >= DIAG_ERROR) {
    NullSink check;
    Reader first{data, len, 0, false};
    decodeAll(first, check);
  }
  std::string text;
  text.resize(4096);  // grows as the text does, up to about flushAt
  PrintSink sink{Out{text, 0}, out, flushAt, 0, (const char*)data, (const char*)data + len};
  Reader r{data, len, 0, false, true};
  size_t at = sink.open(returnedName.text, 8, AMF0_CONTAINER);
  decodeAll(r, sink);
  sink.close(at);
  sink.out.finish();
  if (!text.empty()) out(text);
}
