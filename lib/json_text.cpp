// The JSON text forms: the compact and indented writers and the lenient
// reader over strings, files and streams.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <istream>
#include <memory>
#include <type_traits>

#include "diag.h"
#include "json.h"
#include "json_internal.h"

namespace {
using JSON::Access;
using JSON::finishMembers;
using JSON::Member;
using JSON::Value;
}  // namespace

// Text writers -------------------------------------------------------------

namespace {
const char hexDigits[] = "0123456789ABCDEF";

// 0: copied as is; 1: short escape; 2: \u00XX; 3: possible UTF-8 lead.
struct EscapeTable {
  unsigned char kind[256];
  char shortForm[256];
  char u00[256][6];  // the \u00XX form of each byte
  EscapeTable() {
    for (int c = 0; c < 256; ++c) {
      kind[c] = (c >= 0x20 && c <= 0x7E) ? 0 : 2;
      if (c >= 0xC0 && c <= 0xF7) kind[c] = 3;
      shortForm[c] = 0;
      const char f[6] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 15]};
      memcpy(u00[c], f, 6);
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

// Pairs of decimal digits, for writing numbers two digits at a time.
struct DigitPairs {
  char d[200];
  DigitPairs() {
    for (int k = 0; k < 100; ++k) {
      d[2 * k] = char('0' + k / 10);
      d[2 * k + 1] = char('0' + k % 10);
    }
  }
};
const DigitPairs digitPairs;

// The text being written: bytes go through a cursor straight into the
// result (see JSON::StringRoom), which spares a length check and a call
// for each piece, and the copies and zeroing of a string grown by
// doubling. Compact and pretty texts are sized apart from each other.
thread_local JSON::ResultHint compactHint;
thread_local JSON::ResultHint prettyHint;
struct TextOut {
  std::string text;
  JSON::StringRoom room;
  char* p;
  explicit TextOut(JSON::ResultHint& hint) : room(text, hint), p(room.start()) {}
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;
  // Room for n more bytes at p.
  void need(size_t n) { p = room.ensure(p, n); }
  void put(char c) {
    need(1);
    *p++ = c;
  }
  void put(const char* d, size_t n) {
    need(n);
    memcpy(p, d, n);
    p += n;
  }
  void fill(size_t n, char c) {
    need(n);
    memset(p, c, n);
    p += n;
  }
  std::string result() {
    room.finish(p);
    return room.result();
  }
};

inline char* putU16(char* p, unsigned int unit) {
  p[0] = '\\';
  p[1] = 'u';
  p[2] = hexDigits[(unit >> 12) & 15];
  p[3] = hexDigits[(unit >> 8) & 15];
  p[4] = hexDigits[(unit >> 4) & 15];
  p[5] = hexDigits[unit & 15];
  return p + 6;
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

// Input bytes escaped per room check. No byte takes more than six output
// bytes, and a UTF-8 sequence started at the end of a piece takes at most
// three more input bytes.
constexpr size_t escapePiece = 4096;

// The escaped form of each byte that is not a UTF-8 lead, 8 bytes wide so
// that it is stored by one fixed-size copy, and its length: a byte of
// binary data is as likely escaped as not, and a branch on which would be
// mispredicted half the time.
struct ByteForms {
  char form[256][8];
  unsigned char len[256];
  ByteForms() {
    for (int c = 0; c < 256; ++c) {
      memset(form[c], 0, 8);
      if (escapes.kind[c] == 1) {
        form[c][0] = '\\';
        form[c][1] = escapes.shortForm[c];
        len[c] = 2;
      } else if (escapes.kind[c] == 0) {
        form[c][0] = (char)c;
        len[c] = 1;
      } else {
        memcpy(form[c], escapes.u00[c], 6);
        len[c] = 6;
      }
    }
  }
};
const ByteForms byteForms;

#ifdef __SSE2__
// A mask of the bytes of v that are not copied as they are.
inline unsigned int escapedMask(__m128i v) {
  const __m128i plain =
      _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F)));
  const __m128i special =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return (unsigned int)_mm_movemask_epi8(_mm_andnot_si128(plain, _mm_set1_epi8(-1))) |
         (unsigned int)_mm_movemask_epi8(special);
}
#endif

void appendEscaped(TextOut& out, const std::string& str) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(str.data());
  const size_t len = str.size();
  out.put('"');
  size_t i = 0;
  while (i < len) {
    size_t stop = len - i > escapePiece ? i + escapePiece : len;
    // Room for the piece, and for the 16 bytes a run copy stores at once.
    out.need(6 * (stop - i + 3) + 16);
    char* p = out.p;
    while (i < stop) {
#ifdef __SSE2__
      if (stop - i >= 16) {
        // Sixteen bytes stored as they are; the cursor moves past those
        // that are plain, up to the first that is not.
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
        unsigned int m = escapedMask(v);
        if (!m) {
          p += 16;
          i += 16;
          continue;
        }
        size_t run = (size_t)__builtin_ctz(m);
        p += run;
        i += run;
      }
#endif
      unsigned char c = s[i];
      if (escapes.kind[c] != 3) {
        memcpy(p, byteForms.form[c], 8);
        p += byteForms.len[c];
        ++i;
        continue;
      }
      unsigned int cp = 0;
      size_t n = utf8Sequence(s, i, len, cp);
      if (n) {
        if (cp < 0x10000) {
          p = putU16(p, cp);
        } else {
          cp -= 0x10000;
          p = putU16(p, 0xD800 + (cp >> 10));
          p = putU16(p, 0xDC00 + (cp & 0x3FF));
        }
        i += n;
      } else {
        memcpy(p, escapes.u00[c], 6);
        p += 6;
        ++i;
      }
    }
    out.p = p;
  }
  out.put('"');
}

unsigned int decimalDigits(unsigned long long u) {
  unsigned int n = 1;
  while (u >= 10000) {
    u /= 10000;
    n += 4;
  }
  if (u >= 10) ++n;
  if (u >= 100) ++n;
  if (u >= 1000) ++n;
  return n;
}

void appendInt(TextOut& out, long long v) {
  out.need(20);
  unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
  if (v < 0) *out.p++ = '-';
  // Written in place from the last digit back, two at a time.
  char* e = out.p + decimalDigits(u);
  out.p = e;
  while (u >= 100) {
    unsigned int k = (unsigned int)(u % 100) * 2;
    u /= 100;
    e -= 2;
    e[0] = digitPairs.d[k];
    e[1] = digitPairs.d[k + 1];
  }
  if (u >= 10) {
    e[-2] = digitPairs.d[u * 2];
    e[-1] = digitPairs.d[u * 2 + 1];
  } else {
    e[-1] = char('0' + u);
  }
}

void appendScalar(TextOut& out, const Value& v) {
  switch (v.getType()) {
    case JSON::BOOL:
      if (v.asBool()) {
        out.put("true", 4);
      } else {
        out.put("false", 5);
      }
      break;
    case JSON::INTEGER:
      appendInt(out, v.asInt());
      break;
    case JSON::STRING:
      appendEscaped(out, v.asStringRef());
      break;
    default:
      out.put("null", 4);
      break;
  }
}

void writeCompact(TextOut& out, const Value& v, unsigned int depth) {
  if (depth >= JSON::maxDepth && (v.isArray() || v.isObject())) {
    out.put("null", 4);
    return;
  }
  if (v.isArray()) {
    out.put('[');
    const JSON::Elements& el = v.elements();
    for (size_t k = 0; k < el.size() && k < JSON::prefetchDistance; ++k) JSON::prefetchNode(el[k]);
    for (size_t k = 0; k < el.size(); ++k) {
      if (k + JSON::prefetchDistance < el.size()) {
        JSON::prefetchNode(el[k + JSON::prefetchDistance]);
      }
      JSON::prefetchStream(el[k]);
      if (k + JSON::contentDistance < el.size())
        JSON::prefetchContent(*el[k + JSON::contentDistance]);
      if (k) out.put(',');
      writeCompact(out, *el[k], depth + 1);
    }
    out.put(']');
    return;
  }
  if (v.isObject()) {
    out.put('{');
    const JSON::Members& mem = v.members();
    for (size_t k = 0; k < mem.size() && k < JSON::prefetchDistance; ++k) {
      JSON::prefetchNode(mem[k].val);
    }
    for (size_t k = 0; k < mem.size(); ++k) {
      if (k + JSON::prefetchDistance < mem.size()) {
        JSON::prefetchNode(mem[k + JSON::prefetchDistance].val);
      }
      JSON::prefetchStream(mem[k].val);
      if (k + JSON::contentDistance < mem.size()) {
        JSON::prefetchContent(*mem[k + JSON::contentDistance].val);
      }
      if (k) out.put(',');
      appendEscaped(out, mem[k].key);
      out.put(':');
      writeCompact(out, *mem[k].val, depth + 1);
    }
    out.put('}');
    return;
  }
  appendScalar(out, v);
}

void writePretty(TextOut& out, const Value& v, int indent, unsigned int depth) {
  if (indent < 0) indent = 0;
  if (depth >= JSON::maxDepth && (v.isArray() || v.isObject())) {
    out.put("null", 4);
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
        out.put('"');
        appendInt(out, (long long)s.size());
        out.put(" bytes of data\"", 15);
      } else {
        appendEscaped(out, s);
      }
      return;
    }
    case JSON::ARRAY: {
      if (v.elements().empty()) {
        out.put("[]", 2);
        return;
      }
      out.put("[\n", 2);
      out.fill((size_t)indent + 2, ' ');
      bool first = true;
      for (const Value* e : v.elements()) {
        if (!first) out.put(", ", 2);
        first = false;
        writePretty(out, *e, indent + 2, depth + 1);
      }
      out.put('\n');
      out.fill((size_t)indent, ' ');
      out.put(']');
      return;
    }
    case JSON::OBJECT: {
      const JSON::Members& mem = v.members();
      if (mem.empty()) {
        out.put("{}", 2);
        return;
      }
      if (mem.size() <= 3 && v.isMember("len")) {
        out.put('{');
        bool first = true;
        for (const Member& m : mem) {
          if (!first) out.put(", ", 2);
          first = false;
          appendEscaped(out, m.key);
          out.put(':');
          writePretty(out, *m.val, indent + 2, depth + 1);
        }
        out.put('}');
        return;
      }
      out.put("{\n", 2);
      bool first = true;
      for (const Member& m : mem) {
        if (!first) out.put(",\n", 2);
        first = false;
        out.fill((size_t)indent + 2, ' ');
        appendEscaped(out, m.key);
        out.put(':');
        writePretty(out, *m.val, indent + 2, depth + 1);
      }
      out.put('\n');
      out.fill((size_t)indent, ' ');
      out.put('}');
      return;
    }
    default:
      appendScalar(out, v);
      return;
  }
}
}  // namespace

std::string JSON::Value::toString() const {
  TextOut out(compactHint);
  writeCompact(out, *this, 0);
  return out.result();
}

std::string JSON::Value::toPrettyString(int indent) const {
  TextOut out(prettyHint);
  writePretty(out, *this, indent, 0);
  return out.result();
}

// Text reader ---------------------------------------------------------------

namespace {
// Members and elements of the containers being read, gathered on stacks
// shared by all levels of one read (a container's children sit above those
// of the containers around it) and moved into each container in one exact
// allocation when it is complete.
struct ReadStacks {
  std::vector<Member> members;
  JSON::ChildStack elements;
  bool busy = false;
};
// Set when the thread's stacks below are destroyed at the thread's end; a
// read after that (from a later exit handler) uses stacks of its own.
thread_local bool readStacksEnded = false;
struct ThreadReadStacks : ReadStacks {
  ~ThreadReadStacks() { readStacksEnded = true; }
};
// Kept by each thread between reads, so that a large read does not grow
// its stacks anew each time; what a very large one grew is given back.
thread_local ThreadReadStacks readStacks;

struct ScratchUse {
  ReadStacks own;  // only when the thread's stacks are in use already
  ReadStacks& sc;
  std::vector<Member>& members;
  JSON::ChildStack& elements;
  ScratchUse() : sc(pick(own)), members(sc.members), elements(sc.elements) { sc.busy = true; }
  ~ScratchUse() {
    // Entries are left only if reading threw.
    for (Member& m : members) {
      if (m.val) Access::drop(m.val);
    }
    for (Value* v : elements) Access::drop(v);
    members.clear();
    elements.clear();
    if (members.capacity() > ((size_t)1 << 16)) std::vector<Member>().swap(members);
    sc.busy = false;
  }
  ScratchUse(const ScratchUse&) = delete;
  ScratchUse& operator=(const ScratchUse&) = delete;
  static ReadStacks& pick(ReadStacks& own) {
    if (readStacksEnded) return own;
    ReadStacks& t = readStacks;
    return t.busy ? own : t;
  }
};

// Characters the reader takes without acting on them (white space, ":",
// letters that start no literal, and so on): runs of them are skipped in
// one go.
struct IgnorableTable {
  bool t[256];
  IgnorableTable() {
    for (int c = 0; c < 256; ++c) t[c] = true;
    for (const char* k = "{[\"',-0123456789tTfFnN]}"; *k; ++k) t[(unsigned char)*k] = false;
  }
  bool operator[](unsigned char c) const { return t[c]; }
};
const IgnorableTable ignorable;

// The bytes a source holds at hand, [p, end), and the fast paths that
// work on them alone; a source refills them as it may.
struct BytesAtHand {
  const char* p = nullptr;
  const char* end = nullptr;
  // The first terminator or backslash from q on, or end. Sixteen bytes are
  // looked at in one go while sixteen are at hand.
  const char* stopAt(const char* q, char term) const {
#ifdef __SSE2__
    const __m128i t = _mm_set1_epi8(term);
    const __m128i bs = _mm_set1_epi8('\\');
    while (end - q >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, t), _mm_cmpeq_epi8(v, bs)));
      if (m) return q + __builtin_ctz((unsigned int)m);
      q += 16;
    }
#endif
    while (q < end && *q != term && *q != '\\') ++q;
    return q;
  }
  // The next n bytes when they are all at hand, else null; skip takes them.
  const unsigned char* window(size_t n) const {
    return (size_t)(end - p) >= n ? reinterpret_cast<const unsigned char*>(p) : nullptr;
  }
  // A string body without escapes that ends at hand: its bytes, with the
  // terminator taken; false (nothing taken) for any other.
  bool plainString(char term, const char*& b, size_t& n) {
    const char* q = stopAt(p, term);
    if (q == end || *q != term) return false;
    b = p;
    n = (size_t)(q - p);
    p = q + 1;
    return true;
  }
  // True when 16 bytes from b are at hand (a short text copied by one
  // fixed-size copy reads no further).
  bool sixteenAt(const char* b) const { return end - b >= 16; }
  // The bytes at hand from the next one on, and their number.
  const unsigned char* rest(size_t& n) const {
    n = (size_t)(end - p);
    return reinterpret_cast<const unsigned char*>(p);
  }
  void skip(size_t n) { p += n; }
};

// Text held in memory. The reader looks at one character at a time but
// copies plain runs of string bytes in one go.
struct TextSource : BytesAtHand {
  bool stop = false;
  ScratchUse scratch;
  TextSource(const char* b, const char* e) {
    p = b;
    end = e;
  }
  bool good() const { return p < end; }
  int peek() const { return (unsigned char)*p; }
  void take() { ++p; }
  // Appends the bytes up to the next terminator, backslash or the end.
  // Most strings are short: a plain look at their first bytes finds the end
  // sooner than a search for each of the two stops would.
  void copyRun(std::string& out, char term) {
    const char* q = stopAt(p, term);
    out.append(p, (size_t)(q - p));
    p = q;
  }
  void skipIgnorable() {
    while (p < end && ignorable[(unsigned char)*p]) ++p;
  }
  // Before the first escape of a string: room for at least the bytes up to
  // the next quote, so that a string with a few escapes grows once.
  void reserveRest(std::string& out, char term) {
    const char* q = static_cast<const char*>(memchr(p, term, (size_t)(end - p)));
    out.reserve(out.size() + (size_t)((q ? q : end) - p) + 16);
  }
};

// Sets state bits without the stream's exception mask turning that into a
// throw: nothing leaves the reader but its value.
void setState(std::istream& in, std::ios::iostate bits) {
  try {
    in.setstate(bits);
  } catch (...) {
    // The bits are set before the stream throws.
  }
}

// A stream that can seek, read in blocks of what its buffer holds; the
// position is set back afterwards to just after the last character the
// reader took, so the stream ends up where the character-wise reader would
// leave it. Only sgetc asks the stream for new bytes, and it consumes none,
// so a read that fails (a file buffer throws then) loses nothing that was
// read before: the reader ends there and the stream gets badbit.
struct SeekableStreamSource : BytesAtHand {
  std::istream& in;
  std::streambuf* sb;
  std::streampos start;
  std::streamoff fetched = 0;  // bytes read from the stream so far
  bool atEnd = false;
  bool metEnd = false;  // the reader looked for a character and found none
  bool failed = false;  // the stream's read failed
  bool stop = false;
  ScratchUse scratch;
  char block[65536];
  SeekableStreamSource(std::istream& s, std::streambuf* b, std::streampos at)
      : in(s), sb(b), start(at) {}
  ~SeekableStreamSource() {
    if (failed) {
      setState(in, std::ios::badbit);
      return;
    }
    try {
      std::streamoff unread = end - p;
      sb->pubseekpos(start + (fetched - unread), std::ios::in);
    } catch (...) {
      setState(in, std::ios::badbit);
    }
    if (metEnd) setState(in, std::ios::eofbit);
  }
  bool refill() {
    if (atEnd) return false;
    std::streamsize n = 0;
    try {
      if (sb->sgetc() == std::char_traits<char>::eof()) {
        atEnd = true;
      } else {
        // What the buffer holds now comes without another read; a stream
        // that keeps no buffer gives one character at a time.
        std::streamsize avail = sb->in_avail();
        if (avail < 1) avail = 1;
        if (avail > (std::streamsize)sizeof(block)) avail = sizeof(block);
        n = sb->sgetn(block, avail);
      }
    } catch (...) {
      failed = atEnd = true;
      n = 0;
    }
    if (n <= 0) {
      atEnd = true;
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
    if (!failed) metEnd = true;
    return false;
  }
  int peek() const { return (unsigned char)*p; }
  void take() { ++p; }
  void skipIgnorable() {
    while (good() && ignorable[(unsigned char)*p]) ++p;
  }
  void copyRun(std::string& out, char term) {
    while (good()) {
      const char* q = p;
      const char* lim = (end - p) > 32 ? p + 32 : end;
      while (q < lim && *q != term && *q != '\\') ++q;
      if (q == lim && q < end) {
        const char* t = static_cast<const char*>(memchr(q, term, (size_t)(end - q)));
        if (!t) t = end;
        const char* esc = static_cast<const char*>(memchr(q, '\\', (size_t)(t - q)));
        q = esc ? esc : t;
      }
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
// value. A read that fails ends the reader with what it has and sets
// badbit.
struct StreamSource {
  std::istream& in;
  std::streambuf* sb;  // not null: the caller checked
  int next = -1;       // the character sgetc gave, or -1 when not asked yet
  bool failed = false;
  bool stop = false;
  ScratchUse scratch;
  explicit StreamSource(std::istream& s) : in(s), sb(s.rdbuf()) {}
  ~StreamSource() {
    if (failed) setState(in, std::ios::badbit);
  }
  bool good() {
    if (next >= 0) return true;
    if (failed) return false;
    try {
      int c = sb->sgetc();
      if (c != std::char_traits<char>::eof()) {
        next = (unsigned char)c;
        return true;
      }
      setState(in, std::ios::eofbit);
    } catch (...) {
      failed = true;
    }
    return false;
  }
  int peek() const { return next; }
  void take() {
    next = -1;
    try {
      sb->sbumpc();
    } catch (...) {
      failed = true;
    }
  }
  void skipIgnorable() {
    while (good() && ignorable[(unsigned char)next]) take();
  }
  // Bytes are taken one at a time here.
  const unsigned char* window(size_t) const { return nullptr; }
  bool plainString(char, const char*&, size_t&) { return false; }
  bool sixteenAt(const char*) const { return false; }
  const unsigned char* rest(size_t& n) const {
    n = 0;
    return nullptr;
  }
  void skip(size_t) {}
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

// The digit value of each byte; 0 for a byte that is not a hex digit.
struct HexTable {
  unsigned char v[256];
  HexTable() {
    for (int c = 0; c < 256; ++c) v[c] = (unsigned char)hexValue(c);
  }
};
const HexTable hexTable;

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

// The byte a backslash and e stand for, for every e but 'u' and 'x': the
// usual short escapes, and any other character as itself.
inline char escapedByte(int e) {
  switch (e) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return (char)e;
  }
}

// Decodes, from a source's bytes at hand into out, plain bytes and every
// escape that is whole within its own bytes, up to the terminator, a
// surrogate half, a "\x" escape or the end of what is at hand; the reader's
// own loop goes on from there. Binary data written as text is mostly
// escapes a byte or two apart, and a call and a check per byte for each
// would cost several times the decoding.
void escapedRun(BytesAtHand& s, std::string& out, char term) {
  char buf[256];
  size_t n = 0;
  const unsigned char* q = reinterpret_cast<const unsigned char*>(s.p);
  const unsigned char* end = reinterpret_cast<const unsigned char*>(s.end);
  while (q < end) {
    if (n > sizeof(buf) - 4) {
      out.append(buf, n);
      n = 0;
    }
    unsigned char c = *q;
    if (c != '\\') {
      if (c == (unsigned char)term) break;
      buf[n++] = (char)c;
      ++q;
      continue;
    }
    if (end - q < 2) break;
    unsigned char e = q[1];
    if (e == 'u') {
      if (end - q < 6) break;
      unsigned int cp = (unsigned int)hexTable.v[q[2]] << 12 | (unsigned int)hexTable.v[q[3]] << 8 |
                        (unsigned int)hexTable.v[q[4]] << 4 | hexTable.v[q[5]];
      if (cp >= 0xD800 && cp <= 0xDFFF) break;
      if (cp < 0x80) {
        buf[n++] = (char)cp;
      } else if (cp < 0x800) {
        buf[n] = (char)(0xC0 | (cp >> 6));
        buf[n + 1] = (char)(0x80 | (cp & 0x3F));
        n += 2;
      } else {
        buf[n] = (char)(0xE0 | (cp >> 12));
        buf[n + 1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        buf[n + 2] = (char)(0x80 | (cp & 0x3F));
        n += 3;
      }
      q += 6;
      continue;
    }
    if (e == 'x') break;
    buf[n++] = escapedByte(e);
    q += 2;
  }
  out.append(buf, n);
  s.p = reinterpret_cast<const char*>(q);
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
    if constexpr (std::is_base_of<BytesAtHand, Src>::value) {
      if (!held && s.peek() == '\\') {
        escapedRun(s, out, term);
        if (!s.good()) break;
        // It stopped at the end of a block: the next one starts afresh.
        if (s.peek() != '\\' && s.peek() != (unsigned char)term) continue;
      }
    }
    int c = s.peek();
    s.take();
    if (c == (unsigned char)term) break;
    // c is a backslash.
    if (!s.good()) break;
    int e = s.peek();
    s.take();
    if (e == 'u') {
      unsigned int unit;
      if (const unsigned char* w = s.window(4)) {
        // All four digits at hand: by table, without a look at each.
        unit = (unsigned int)hexTable.v[w[0]] << 12 | (unsigned int)hexTable.v[w[1]] << 8 |
               (unsigned int)hexTable.v[w[2]] << 4 | hexTable.v[w[3]];
        s.skip(4);
      } else {
        unit = readHex(s, 4);
      }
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
    out.push_back(e == 'x' ? (char)readHex(s, 2) : escapedByte(e));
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

// a < b in byte order, as std::string compares. Keys are short and usually
// differ early, so a plain loop beats a call.
inline bool keyBefore(const std::string& a, const std::string& b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a.data());
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b.data());
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t k = 0; k < n; ++k) {
    if (x[k] != y[k]) return x[k] < y[k];
  }
  return a.size() < b.size();
}

// The value of the decimal digits at the start of the n bytes at w, and
// their number; wraps on overflow, as the digit by digit way does. Eight at
// a time while eight bytes are at hand: the first byte that is not a digit
// is found, and the digits before it are summed, by arithmetic on all
// eight at once.
inline unsigned long long readDigits(const unsigned char* w, size_t n, size_t& count) {
  unsigned long long num = 0;
  size_t at = 0;
  while (n - at >= 8) {
    uint64_t v;
    memcpy(&v, w + at, 8);
    uint64_t sub = v - 0x3030303030303030ULL;
    // A byte's top bit is set where it is below '0' (the subtraction
    // borrows), above '9' or not ASCII; borrows only spoil bytes after the
    // first such one.
    uint64_t stop = (sub | (v + 0x4646464646464646ULL) | v) & 0x8080808080808080ULL;
    size_t len = stop ? (size_t)__builtin_ctzll(stop) / 8 : 8;
    if (len) {
      // The digits moved to the top, zeros (leading digits 0) below them.
      uint64_t d = len == 8 ? sub : sub << (8 * (8 - len));
      d = d * 10 + (d >> 8);
      d = (((d & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
           (((d >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
          32;
      static const unsigned long long scale[9] = {1,      10,      100,      1000,     10000,
                                                  100000, 1000000, 10000000, 100000000};
      num = num * scale[len] + d;
      at += len;
    }
    if (len < 8) {
      count = at;
      return num;
    }
  }
  while (at < n && w[at] >= '0' && w[at] <= '9')
    num = num * 10 + (unsigned long long)(w[at++] - '0');
  count = at;
  return num;
}

// Reads one child a level deeper. Only containers call it, and tooDeep
// keeps them above the bound, so the recursion ends there.
template <class Src>
Value* readChild(Src& s, unsigned int depth) {
  Value* child = Access::make();
  if (s.stop || !s.good()) return child;
  // The usual children, read here as the child's own state machine would
  // read them from this first character: a string, a literal, or a number
  // that the next "," or bracket ends. Anything else takes the full way.
  int c = s.peek();
  switch (c) {
    case '"':
    case '\'': {
      s.take();
      const char* b;
      size_t len;
      if (s.plainString((char)c, b, len)) {
        if (len <= JSON::strInPlace && s.sixteenAt(b)) {
          JSON::makeShort(&Access::str(*child), b, len);
          Access::type(*child) = JSON::STRING;
          Access::pooled(*child) = false;
        } else {
          Access::becomeString(*child, b, len);
        }
      } else {
        Access::become(*child, JSON::STRING);
        readString(s, (char)c, Access::str(*child));
      }
      return child;
    }
    case 't':
    case 'T':
    case 'f':
    case 'F':
      skipLiteral(s);
      Access::type(*child) = JSON::BOOL;
      Access::num(*child) = (c == 't' || c == 'T') ? 1 : 0;
      return child;
    case 'n':
    case 'N':
      skipLiteral(s);
      return child;
    default:
      break;
  }
  size_t n = 0;
  if (const unsigned char* w = s.rest(n)) {
    size_t k = (c == '-') ? 1 : 0;
    size_t digits;
    unsigned long long num = readDigits(w + k, n - k, digits);
    digits += k;
    if (digits > k && digits < n && (w[digits] == ',' || w[digits] == ']' || w[digits] == '}')) {
      s.skip(digits);
      Access::type(*child) = JSON::INTEGER;
      Access::num(*child) = (long long)(k ? 0ULL - num : num);
      return child;
    }
  }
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

// Counts a read container's content as lying in one block of the pool
// when it does (see Value::blockPieces_), so that its release gives it
// back in one count: a small object's nodes, texts and list are mostly cut
// one after another from the same block.
inline void markOneBlock(Value& v, const JSON::Members& obj) {
  if (obj.empty() || !JSON::oneBlockWorks()) return;
  const JSON::PoolBlock* blk = JSON::blockOf(obj.front().val);
  size_t pieces = 0;
  for (const JSON::Member& m : obj) {
    if (m.key.capacity() > JSON::strInPlace) return;
    size_t share = Access::blockShare(*m.val, blk);
    if (!share) return;
    pieces += share;
  }
  Access::setBlockPieces(v, blk, pieces, obj.capacity() * sizeof(JSON::Member));
}
inline void markOneBlock(Value& v, const JSON::Elements& arr) {
  if (arr.empty() || !JSON::oneBlockWorks()) return;
  const JSON::PoolBlock* blk = JSON::blockOf(arr.front());
  size_t pieces = 0;
  for (const Value* e : arr) {
    size_t share = Access::blockShare(*e, blk);
    if (!share) return;
    pieces += share;
  }
  Access::setBlockPieces(v, blk, pieces, arr.capacity() * sizeof(Value*));
}

// The lenient reader: a character-driven state machine. The type ends up as
// the last one the text set; children of another kind gathered on the way
// (only in malformed text) are dropped, so the value stays consistent.
template <class Src>
void readValue(Src& s, Value& out, unsigned int depth) {
  JSON::ChildStack& arr = s.scratch.elements;
  const size_t arrBase = arr.size();
  std::vector<Member>& gathered = s.scratch.members;
  const size_t base = gathered.size();
  bool inObj = false, inArr = false, neg = false, sorted = true;
  JSON::ValueType type = JSON::EMPTY;
  unsigned long long num = 0;  // wraps on overflow; never undefined
  bool done = false;
  while (!done && !s.stop) {
    s.skipIgnorable();
    if (!s.good()) break;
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
          Access::drop(child);
        } else {
          arr.push_back(child);
        }
        break;
      }
      case '"':
      case '\'':
        s.take();
        if (inObj) {
          // The key goes straight into its place; its child follows.
          const size_t at = gathered.size();
          const char* b;
          size_t len;
          gathered.emplace_back();
          if (s.plainString((char)c, b, len)) {
            std::string& key = gathered[at].key;
            if (len <= JSON::strInPlace && s.sixteenAt(b)) {
              key.~basic_string();
              JSON::makeShort(&key, b, len);
            } else {
              key.assign(b, len);
            }
          } else {
            readString(s, (char)c, gathered[at].key);
          }
          if (sorted && at > base && !keyBefore(gathered[at - 1].key, gathered[at].key)) {
            sorted = false;
          }
          // The child would take the usual ":" first: taken here, where it
          // is expected, the child's first look is at its value.
          if (s.good() && s.peek() == ':') s.take();
          Value* child = readChild(s, depth);
          gathered[at].val = child;
          // What follows a member is usually the "," before the next.
          if (!inArr && !s.stop && s.good() && s.peek() == ',') s.take();
        } else {
          // Read straight into the value: nothing can change the type now.
          type = JSON::STRING;
          Access::become(out, JSON::STRING);
          readString(s, (char)c, Access::str(out));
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
          // Elements usually follow one another directly.
          while (!s.stop && s.good() && s.peek() == ',') {
            s.take();
            arr.push_back(readChild(s, depth));
          }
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
        // A number that is a container's child ends at the "," or bracket
        // after it, which stays for the container.
        if (!inObj && !inArr && s.good()) {
          int n = s.peek();
          if (n == ',' || n == ']' || n == '}') done = true;
        }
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
  // out is null, or already the STRING it was read into: it starts the
  // field of the type the text ended with.
  if (type != JSON::STRING) Access::become(out, type);
  if (type == JSON::OBJECT) {
    JSON::Members& obj = Access::obj(out);
    obj.resize(gathered.size() - base);
    bool clean = true;
    for (size_t k = base; k < gathered.size(); ++k) {
      clean = clean && Access::leafClean(*gathered[k].val);
      JSON::relocateMember(obj[k - base], gathered[k]);
    }
    gathered.resize(base);
    finishMembers(obj, sorted);
    Access::setLeafOnly(out, clean);
    markOneBlock(out, obj);
  } else if (gathered.size() > base) {
    Value holder;
    Access::become(holder, JSON::OBJECT);
    Access::obj(holder).assign(std::make_move_iterator(gathered.begin() + base),
                               std::make_move_iterator(gathered.end()));
    gathered.resize(base);
  }
  if (type == JSON::ARRAY) {
    bool clean = true;
    for (size_t k = arrBase; k < arr.size(); ++k) clean = clean && Access::leafClean(*arr[k]);
    Access::arr(out).assign(arr.begin() + arrBase, arr.end());
    arr.resize(arrBase);
    Access::setLeafOnly(out, clean);
    markOneBlock(out, Access::arr(out));
  } else if (arr.size() > arrBase) {
    Value holder;
    Access::become(holder, JSON::ARRAY);
    Access::arr(holder).assign(arr.begin() + arrBase, arr.end());
    arr.resize(arrBase);
  }
  if (type == JSON::INTEGER) {
    Access::num(out) = (long long)(neg ? 0ULL - num : num);
  } else if (type == JSON::BOOL) {
    Access::num(out) = (long long)num;
  }
}
}  // namespace

JSON::Value::Value(std::istream& in) : intVal_(0), type_(EMPTY) {
  std::streambuf* sb = in.rdbuf();
  if (!sb || !in.good()) {
    setState(in, std::ios::eofbit);
    return;
  }
  std::streampos at;
  try {
    at = sb->pubseekoff(0, std::ios::cur, std::ios::in);
  } catch (...) {
    at = std::streampos(std::streamoff(-1));  // read it as a stream that cannot seek
  }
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
  int fd;
  do {
    fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Value();
  std::string text;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    text.reserve((size_t)st.st_size);  // what the file holds now; it may still change
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
      text.append(buf, (size_t)n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // A directory, or a file whose read fails: nothing half-read is taken
    // for the file's value.
    DIAG_MSG(DIAG_ERROR, "Could not read JSON file %s: %s", filename.c_str(), strerror(errno));
    close(fd);
    return Value();
  }
  close(fd);
  return fromString(text);
}
