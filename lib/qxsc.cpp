#include "qxsc.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <limits>

#include "bit.h"
#include "diag.h"
#include "json.h"
#include "socket.h"

char QXSC::Magic_Header[5] = "QXSC";
char QXSC::Magic_Packet[5] = "QXPD";
char QXSC::Magic_Packet2[5] = "QXP2";
char QXSC::Magic_Command[5] = "QXCM";

namespace {

typedef const unsigned char* Bytes;

// Positions below are offsets from the scanned value's first byte, kept in
// 64 bits so that adding a 32-bit string length to one never wraps. A
// position may lie past the end (a container that is cut short "ends" there);
// every loop tests it against the end before reading.
constexpr uint64_t noPos = std::numeric_limits<uint64_t>::max();

// Containers nested more than this many levels below the scanned value are
// neither skipped nor rendered, so that no walk recurses without bound.
constexpr unsigned int maxDepth = JSON::maxDepth;

inline bool isObjectMarker(unsigned char t) { return t == 0xE0 || t == 0xFF; }

// The first two bytes of the end marker 00 00 EE, both within the end.
inline bool atEndMarker(Bytes b, uint64_t r, uint64_t end) {
  return r + 1 < end && b[r] == 0 && b[r + 1] == 0;
}

// Where a container walk stops before reading the next member or element.
inline bool walkStops(Bytes b, uint64_t r, uint64_t end) {
  return r >= end || atEndMarker(b, r, end);
}

// An integer whose 8 bytes do not all lie before the end reads as 0.
inline long long intAt(Bytes b, uint64_t q, uint64_t end) {
  if (q + 9 > end) return 0;
  return (long long)Bit::btohll((const char*)b + q + 1);
}

// A string whose length field or bytes do not all lie before the end reads
// as the empty string (s null).
inline void stringAt(Bytes b, uint64_t q, uint64_t end, const char*& s, uint64_t& n) {
  s = nullptr;
  n = 0;
  if (q + 5 > end) return;
  uint64_t l = Bit::btohl((const char*)b + q + 1);
  if (q + 5 + l > end) return;
  s = (const char*)b + q + 5;
  n = l;
}

// Position just past the value at q, or noPos when it cannot be skipped. A
// container cut short ends where the bytes end, so the result may lie past
// the end.
uint64_t skipValue(Bytes b, uint64_t q, uint64_t end, unsigned int depth) {
  if (q + 1 >= end || b[q] == 0) return noPos;
  switch (b[q]) {
    case 0x01:
      return q + 9;
    case 0x02:
      if (q + 4 >= end) return noPos;
      return q + 5 + Bit::btohl((const char*)b + q + 1);
    case 0xE0:
    case 0xFF: {
      if (depth > maxDepth) return noPos;
      uint64_t r = q + 1;
      for (;;) {
        if (walkStops(b, r, end)) return r + 3;
        if (r + 2 >= end) return noPos;
        r = skipValue(b, r + 2 + Bit::btohs((const char*)b + r), end, depth + 1);
        if (r == noPos) return noPos;
      }
    }
    case 0x0A: {
      if (depth > maxDepth) return noPos;
      uint64_t r = q + 1;
      for (;;) {
        if (walkStops(b, r, end)) return r + 3;
        r = skipValue(b, r, end, depth + 1);
        if (r == noPos) return noPos;
      }
    }
    default:
      return noPos;
  }
}

}  // namespace

uint64_t QXSC::skipValue(const unsigned char* data, uint64_t at, uint64_t end,
                         unsigned int depth) {
  return ::skipValue(data, at, end, depth);
}

namespace {

// skipValue with the scalars, the bulk of most payloads, done inline.
inline uint64_t skipMember(Bytes b, uint64_t q, uint64_t end, unsigned int depth) {
  if (q + 4 < end) {
    if (b[q] == 0x01) return q + 9;
    if (b[q] == 0x02) return q + 5 + Bit::btohl((const char*)b + q + 1);
  }
  return skipValue(b, q, end, depth);
}

// strncmp(stored, name, n) == 0, with memcmp doing the usual work: the two
// differ only when both names hold a zero byte before their first
// difference, which needs a zero byte in name.
inline bool namesMatch(const char* stored, const char* name, size_t n) {
  if (!memcmp(stored, name, n)) return true;
  return memchr(name, 0, n) && !strncmp(stored, name, n);
}

inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// strtoll(s, 0, 0) over exactly n bytes, which need not end in a zero byte:
// white space, sign, then hexadecimal after "0x", octal after "0", decimal
// otherwise; out-of-range values clamp to the nearest limit as strtoll does.
long long parseInteger(const char* s, uint64_t n) {
  uint64_t i = 0;
  while (i < n && isSpace(s[i])) ++i;
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  if (i < n && s[i] == '0') {
    if (i + 2 < n && (s[i + 1] == 'x' || s[i + 1] == 'X') && digitValue(s[i + 2]) < 16) {
      base = 16;
      i += 2;
    } else {
      base = 8;
    }
  }
  const unsigned long long limit = neg ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull;
  unsigned long long acc = 0;
  bool over = false;
  for (; i < n; ++i) {
    int d = digitValue(s[i]);
    if (d >= base) break;
    if (over) continue;
    if (acc > (limit - (unsigned long long)d) / (unsigned long long)base) {
      over = true;
      acc = limit;
      continue;
    }
    acc = acc * (unsigned long long)base + (unsigned long long)d;
  }
  if (neg)
    return acc == 0x8000000000000000ull ? std::numeric_limits<long long>::min() : -(long long)acc;
  return (long long)acc;
}

void appendQuoted(std::string& out, const char* s, uint64_t n) {
  static const char hex[] = "0123456789ABCDEF";
  out += '"';
  for (uint64_t i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)s[i];
    switch (c) {
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c > 0x7E) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += (char)c;
        }
    }
  }
  out += '"';
}

// Appends the rendering of the value at q and returns what skipValue(q)
// returns, so that a container renders its members in one walk instead of
// skipping each member's value again after rendering it.
uint64_t render(Bytes b, uint64_t q, uint64_t end, unsigned int indent, unsigned int depth,
                std::string& out) {
  unsigned char t = q < end ? b[q] : 0;
  // skipValue's own first test; the containers below walk regardless.
  const bool skippable = q + 1 < end && t != 0;
  switch (t) {
    case 0x01:
      out += std::to_string(intAt(b, q, end));
      return skippable ? q + 9 : noPos;
    case 0x02: {
      const char* s;
      uint64_t n;
      stringAt(b, q, end, s, n);
      if (n > 250) {
        out += '"';
        out += std::to_string(n);
        out += " bytes of data\"";
      } else {
        appendQuoted(out, s, n);
      }
      if (!skippable || q + 4 >= end) return noPos;
      return q + 5 + Bit::btohl((const char*)b + q + 1);
    }
    case 0x0A: {
      if (depth > maxDepth) break;
      out += "[\n";
      uint64_t r = q + 1, result = noPos;
      for (bool first = true;; first = false) {
        if (walkStops(b, r, end)) {
          if (skippable) result = r + 3;
          break;
        }
        if (b[r] == 0) break;  // an element without a type ends the list
        if (!first) out += ",\n";
        out.append(indent + 2, ' ');
        r = render(b, r, end, indent + 2, depth + 1, out);
        if (r == noPos) break;
      }
      out += '\n';
      out.append(indent, ' ');
      out += ']';
      return result;
    }
    case 0xE0:
    case 0xFF: {
      if (depth > maxDepth) break;
      out += "{\n";
      uint64_t r = q + 1;
      for (bool first = true;; first = false) {
        if (walkStops(b, r, end)) {
          out += '\n';
          out.append(indent, ' ');
          out += '}';
          return skippable ? r + 3 : noPos;
        }
        if (r + 2 >= end) {
          out.append(indent, ' ');
          out += "} //walked out of object here";
          return noPos;
        }
        uint64_t n = Bit::btohs((const char*)b + r);
        if (!first) out += ",\n";
        out.append(indent + 2, ' ');
        out += '"';
        // A name cut by the end shows the bytes that are there; its value
        // then starts past the end and ends the walk below.
        out.append((const char*)b + r + 2, (size_t)(r + 2 + n <= end ? n : end - r - 2));
        out += "\": ";
        r = render(b, r + 2 + n, end, indent + 2, depth + 1, out);
        if (r == noPos) {
          out.append(indent, ' ');
          out += "} //could not locate next object";
          return noPos;
        }
      }
    }
    default:
      break;
  }
  out += "Error";
  return noPos;
}

}  // namespace

// ---------------------------------------------------------------- Scan

QXSC::Scan::Scan() : p_(nullptr), len_(0) {}

QXSC::Scan::Scan(char* pointer, unsigned long len) : p_(pointer), len_(pointer ? len : 0) {}

QXSC::Scan::operator bool() const { return p_ && len_; }

char QXSC::Scan::getType() const { return (p_ && len_) ? p_[0] : 0; }

QXSC::Scan QXSC::Scan::getMember(const char* name, unsigned int nameLen) const {
  if (!p_ || !len_ || !isObjectMarker((unsigned char)p_[0])) return Scan();
  Bytes b = (Bytes)p_;
  const uint64_t end = len_;
  uint64_t r = 1;
  for (;;) {
    if (walkStops(b, r, end) || r + 2 >= end) return Scan();
    uint64_t n = Bit::btohs(p_ + r);
    uint64_t v = r + 2 + n;
    if (n == nameLen && v <= end && namesMatch(p_ + r + 2, name, n)) {
      return v < end ? Scan(p_ + v, end - v) : Scan();
    }
    r = skipMember(b, v, end, 1);
    if (r == noPos) return Scan();
  }
}

QXSC::Scan QXSC::Scan::getMember(const char* name) const {
  return getMember(name, (unsigned int)strlen(name));
}

QXSC::Scan QXSC::Scan::getMember(const std::string& name) const {
  return getMember(name.data(), (unsigned int)name.size());
}

bool QXSC::Scan::hasMember(const char* name, unsigned int nameLen) const {
  return (bool)getMember(name, nameLen);
}

bool QXSC::Scan::hasMember(const std::string& name) const { return (bool)getMember(name); }

unsigned int QXSC::Scan::getSize() const {
  if (!p_ || !len_) return 0;
  Bytes b = (Bytes)p_;
  const uint64_t end = len_;
  const unsigned char t = b[0];
  const bool object = isObjectMarker(t);
  if (!object && t != 0x0A) return 0;
  unsigned int count = 0;
  for (uint64_t r = 1;;) {
    if (walkStops(b, r, end)) return count;
    if (object) {
      if (r + 2 >= end) return 0;
      r += 2 + Bit::btohs(p_ + r);
    }
    ++count;
    r = skipValue(b, r, end, 1);
    if (r == noPos) return count;
  }
}

QXSC::Scan QXSC::Scan::getIndice(unsigned int num) const {
  if (!p_ || !len_) return Scan();
  Bytes b = (Bytes)p_;
  const uint64_t end = len_;
  const unsigned char t = b[0];
  const bool object = isObjectMarker(t);
  if (!object && t != 0x0A) return Scan();
  uint64_t r = 1;
  for (unsigned int i = 0;; ++i) {
    if (walkStops(b, r, end)) return Scan();
    if (object) {
      if (r + 2 >= end) return Scan();
      r += 2 + Bit::btohs(p_ + r);
    }
    if (i == num) return r < end ? Scan(p_ + r, end - r) : Scan();
    r = skipValue(b, r, end, 1);
    if (r == noPos) return Scan();
  }
}

std::string QXSC::Scan::getIndiceName(unsigned int num) const {
  if (!p_ || !len_ || !isObjectMarker((unsigned char)p_[0])) return std::string();
  Bytes b = (Bytes)p_;
  const uint64_t end = len_;
  uint64_t r = 1;
  for (unsigned int i = 0;; ++i) {
    if (walkStops(b, r, end) || r + 2 >= end) return std::string();
    uint64_t n = Bit::btohs(p_ + r);
    if (i == num) {
      if (r + 2 + n > end) return std::string();
      return std::string(p_ + r + 2, (size_t)n);
    }
    r = skipValue(b, r + 2 + n, end, 1);
    if (r == noPos) return std::string();
  }
}

bool QXSC::Scan::asBool() const {
  if (!p_ || !len_) return false;
  Bytes b = (Bytes)p_;
  switch (b[0]) {
    case 0x01:
      return intAt(b, 0, len_) != 0;
    case 0x02: {
      const char* s;
      uint64_t n;
      stringAt(b, 0, len_, s, n);
      return n != 0;
    }
    case 0x0A:
    case 0xE0:
    case 0xFF:
      // Non-empty exactly when a walk would find a first element.
      return len_ > 1 && !atEndMarker(b, 1, len_);
    default:
      return false;
  }
}

long long QXSC::Scan::asInt() const {
  if (!p_ || !len_) return 0;
  Bytes b = (Bytes)p_;
  if (b[0] == 0x01) return intAt(b, 0, len_);
  if (b[0] == 0x02) {
    const char* s;
    uint64_t n;
    stringAt(b, 0, len_, s, n);
    return n ? parseInteger(s, n) : 0;
  }
  return 0;
}

std::string QXSC::Scan::asString() const {
  if (!p_ || !len_) return std::string();
  Bytes b = (Bytes)p_;
  if (b[0] == 0x01) return std::to_string(intAt(b, 0, len_));
  if (b[0] == 0x02) {
    const char* s;
    uint64_t n;
    stringAt(b, 0, len_, s, n);
    return n ? std::string(s, (size_t)n) : std::string();
  }
  return std::string();
}

void QXSC::Scan::getString(char*& out, unsigned int& len) const {
  out = nullptr;
  len = 0;
  if (!p_ || !len_ || p_[0] != 0x02) return;
  const char* s;
  uint64_t n;
  stringAt((Bytes)p_, 0, len_, s, n);
  if (!s) return;
  out = const_cast<char*>(s);
  len = (unsigned int)n;
}

JSON::Value QXSC::Scan::asJSON() const {
  JSON::Value result;
  if (!p_ || !len_) return result;
  unsigned int i = 0;
  const uint64_t maxLen = std::numeric_limits<unsigned int>::max();
  JSON::fromQXMI((const unsigned char*)p_, (unsigned int)(len_ < maxLen ? len_ : maxLen), i,
                 result);
  return result;
}

std::string QXSC::Scan::toPrettyString(unsigned int indent) const {
  std::string out;
  if (!p_ || !len_) return "Error";
  render((Bytes)p_, 0, len_, indent, 0, out);
  return out;
}

// ---------------------------------------------------------------- Packet

namespace {
// Bytes of the "QXP2" header: magic, length, track id, time.
constexpr uint32_t headerLen2 = 20;
}  // namespace

namespace {
// The kind number of a packet's bytes; 0, with the reason at FAIL, when
// there is no known magic.
int kindOf(const char* d, uint32_t len) {
  if (len < 4) {
    DIAG_MSG(DIAG_FAIL, "ReInit received a packet with size < 4");
    return 0;
  }
  if (!memcmp(d, QXSC::Magic_Packet2, 4)) return 3;
  if (!memcmp(d, QXSC::Magic_Packet, 4)) return 2;
  if (!memcmp(d, QXSC::Magic_Header, 4)) return 1;
  if (!memcmp(d, QXSC::Magic_Command, 4)) return 4;
  DIAG_MSG(DIAG_FAIL, "ReInit received a packet with invalid header");
  return 0;
}
}  // namespace

QXSC::Packet::Packet() : ownsData(false), version(0), data(nullptr), capacity(0), dataLen(0) {}

QXSC::Packet::Packet(const char* data_, unsigned int len, bool noCopy) : Packet() {
  reInit(data_, len, noCopy);
}

QXSC::Packet::Packet(const Packet& other) : Packet() {
  if (other.data && other.dataLen) {
    reInit(other.data, other.dataLen, !other.ownsData);
  } else {
    null();
  }
}

QXSC::Packet& QXSC::Packet::operator=(const Packet& other) {
  if (this == &other) return *this;
  if (ownsData && !other.ownsData) null();
  if (other && other.data && other.dataLen) {
    reInit(other.data, other.dataLen, !other.ownsData);
  } else {
    null();
  }
  return *this;
}

QXSC::Packet::~Packet() {
  if (ownsData) free(data);
}

void QXSC::Packet::null() {
  if (ownsData) free(data);
  ownsData = false;
  version = 0;
  data = nullptr;
  capacity = 0;
  dataLen = 0;
}

void QXSC::Packet::resize(unsigned int len) {
  if (!ownsData || capacity >= len) return;
  char* grown = (char*)realloc(data, len);
  if (!grown) {
    DIAG_MSG(DIAG_FAIL, "Out of memory on parsing a packet");
    null();
    return;
  }
  data = grown;
  capacity = len;
}

QXSC::Packet::operator bool() const {
  if (!data) {
    DIAG_MSG(DIAG_DONTEVEN, "No data");
    return false;
  }
  if (dataLen < 8) {
    DIAG_MSG(DIAG_VERYHIGH, "Datalen < 8");
    return false;
  }
  if (!version) {
    DIAG_MSG(DIAG_VERYHIGH, "No valid version");
    return false;
  }
  // 64-bit sum: a length field of 0xFFFFFFF8 or more must not wrap to a
  // small number and let a short packet pass.
  if ((uint64_t)Bit::btohl(data + 4) + 8 > dataLen) {
    DIAG_MSG(DIAG_VERYHIGH, "Length mismatch");
    return false;
  }
  return true;
}

int QXSC::Packet::getVersion() const { return version; }

void QXSC::Packet::reInit(const char* data_, unsigned int len, bool noCopy) {
  if (!data_) {
    DIAG_MSG(DIAG_WARN, "ReInit received a null pointer with len %d, nulling", (int)len);
    null();
    return;
  }
  // With len 0 the caller vouches for a whole packet, header included.
  const bool fromHeader = len == 0;
  if ((fromHeader || len >= 4) && !data_[0] && !data_[1] && !data_[2] && !data_[3]) {
    null();
    return;
  }
  if ((!fromHeader && len < 2) || data_[0] != 'Q' || data_[1] != 'X') {
    unsigned int n = len < 20 ? len : 20;
    DIAG_MSG(DIAG_HIGH,
             "ReInit received a pointer that didn't start with 'QX' but with %s (%u) - data "
             "corruption?",
             JSON::Value(std::string(data_, n)).toString().c_str(), len);
    null();
    return;
  }
  if (fromHeader) {
    uint64_t whole = (uint64_t)Bit::btohl(data_ + 4) + 8;
    if (whole > std::numeric_limits<uint32_t>::max()) {
      // No packet this long can be held; treat the header as lying.
      DIAG_MSG(DIAG_VERYHIGH, "Length mismatch");
      null();
      return;
    }
    len = (unsigned int)whole;
  }
  if (ownsData && noCopy) null();
  if (noCopy) {
    ownsData = false;
    data = const_cast<char*>(data_);
    capacity = 0;
  } else {
    if (!ownsData) {
      // Storage of our own from now on; borrowed memory is never resized.
      data = nullptr;
      capacity = 0;
      ownsData = true;
    }
    resize(len);
    if (!data || capacity < len) return;  // resize printed why and emptied us
    memmove(data, data_, len);
  }
  dataLen = len;
  version = kindOf(data, len);
}

namespace {
// Connection::spool() reads nothing into a buffer of more parts than this;
// waiting then is all that can be done.
constexpr unsigned int spoolPartLimit = 10000;
// An empty poll gives up when more than this many came before it, so a
// call waits 151 times 100 ms (about 15 seconds) without data in total.
constexpr unsigned int maxEmptyPolls = 150;
constexpr int pollMs = 100;
// Storage is first grown by at least this much, so that reads straight
// into it are not tiny; a smaller rest of a packet is read the ordinary way.
constexpr uint32_t directRead = 64 * 1024;
}  // namespace

// The bytes of the announced packet move into the packet's own storage as
// they arrive: what is buffered is taken out, and the rest is read from the
// connection straight into the storage, never past the packet's end. Left
// in the buffer, a packet holding many 0x0A bytes would be one part per
// byte, and spool() would stop reading long before the packet was whole.
// The storage grows by doubling up to the packet's length, so it stays
// within twice the bytes that have arrived plus one read, whatever the
// length field says. When the call gives up, the bytes it took go back to
// the front of the buffer as one part.
void QXSC::Packet::reInit(Socket::Connection& src) {
  // Owned storage is kept for the new packet; the packet is empty
  // meanwhile, and made so for good by every way out but success.
  if (!ownsData) null();
  dataLen = 0;
  version = 0;
  // Whole packet length (length field + 8) once a header has been seen; 64
  // bits so that a field of 0xFFFFFFF8 or more does not wrap to a small
  // count. Such a packet can never be held, so it is never taken.
  uint64_t whole = 0;
  uint32_t got = 0;  // packet bytes moved into data so far
  unsigned int silentWaits = 0;
  bool wokeForNothing = false;
  Socket::Buffer& in = src.Received();
  auto giveBack = [&] {
    if (got) in.prepend(data, got);
    null();
  };
  // Storage for at least one more byte, or false (and the packet given
  // back) when memory runs out.
  auto grow = [&](uint32_t want, uint32_t atLeast) {
    if (capacity >= atLeast) return true;
    uint64_t size = std::max<uint64_t>(std::max<uint64_t>(atLeast, 2ull * capacity), directRead);
    if (size > want) size = want;
    char* bigger = (char*)realloc(ownsData ? data : nullptr, (size_t)size);
    if (!bigger) {
      DIAG_MSG(DIAG_FAIL, "Out of memory on parsing a packet");
      giveBack();
      return false;
    }
    data = bigger;
    capacity = (uint32_t)size;
    ownsData = true;
    return true;
  };
  while (src.connected()) {
    if (!whole && in.available(8)) {
      if (in.copy(2) != "QX") {
        // c_str: printed up to the first zero byte.
        DIAG_MSG(DIAG_WARN, "Invalid QXSC Packet header encountered (%s)", in.copy(4).c_str());
        null();
        return;
      }
      uint32_t field = Bit::btohl(in.copy(8).data() + 4);
      // A length field of 0 is never taken; the call ends by close or time-out.
      if (field) whole = (uint64_t)field + 8;
    }
    bool more;
    if (whole && whole <= std::numeric_limits<uint32_t>::max()) {
      const uint32_t want = (uint32_t)whole;
      const uint32_t buffered = in.bytes(want - got);
      if (buffered) {
        if (!grow(want, got + buffered)) return;
        got += in.take(data + got, buffered);
      }
      if (got == want) {
        dataLen = want;
        version = kindOf(data, want);
        return;
      }
      if (want - got < directRead) {
        // A short rest comes through the buffer in one ordinary read, with
        // the start of whatever follows it.
        more = src.iread(in, MSG_DONTWAIT);
      } else {
        // The buffer is empty now: read on into the storage.
        if (!grow(want, got + 1)) return;
        int n = src.iread(data + got, (int)std::min<uint32_t>(capacity - got, 0x7FFFFFFF),
                          MSG_DONTWAIT);
        got += (uint32_t)n;
        more = n > 0;
      }
    } else {
      // spool() without waiting, so that a blocking connection never blocks
      // here; the wait for more is bounded below instead.
      more = in.size() <= spoolPartLimit && src.iread(in, MSG_DONTWAIT);
    }
    if (more) {
      wokeForNothing = false;
      continue;
    }
    if (!src.connected()) break;
    // A wake-up for bytes that then did not come counts as a silent wait,
    // so that a descriptor that keeps saying "readable" cannot spin here.
    if (wokeForNothing) ++silentWaits;
    if (silentWaits > maxEmptyPolls) {
      DIAG_MSG(DIAG_WARN, "Waiting for packet on connection timed out");
      giveBack();
      return;
    }
    // Up to 100 ms, cut short when bytes arrive. Only a wait that passes
    // without new bytes counts towards the time-out: a sender that trickles
    // a packet in many small pieces is waited for as long as it keeps
    // sending. An overfull buffer is never read, and a pair without a read
    // descriptor has nothing to look at: both simply wait.
    const long long start = Util::getMS();
    wokeForNothing = false;
    if (in.size() > spoolPartLimit || !src.readable(pollMs)) {
      long long left = pollMs - (Util::getMS() - start);
      if (left > 0) Util::wait((int)(left < pollMs ? left : pollMs));
      ++silentWaits;
    } else {
      wokeForNothing = true;
    }
  }
  giveBack();
}

char* QXSC::Packet::getData() const { return data; }

int QXSC::Packet::getDataLen() const { return (int)dataLen; }

int QXSC::Packet::getPayloadLen() const {
  return (int)((int64_t)dataLen - (version == 3 ? (int64_t)headerLen2 : 8));
}

QXSC::Scan QXSC::Packet::getScan() const {
  if (!*this || !dataLen) return Scan();
  int64_t payload = (int64_t)dataLen - (version == 3 ? (int64_t)headerLen2 : 8);
  if (payload <= 0 || payload >= (int64_t)dataLen) return Scan();
  return Scan(data + (dataLen - payload), (unsigned long)payload);
}

uint64_t QXSC::Packet::getTime() const {
  if (version == 3) return dataLen >= 20 ? Bit::btohll(data + 12) : 0;
  if (!data) return 0;
  return (uint64_t)(int64_t)getInt("time");
}

long QXSC::Packet::getTrackId() const {
  if (version == 3) return dataLen >= 12 ? (long)Bit::btohl(data + 8) : 0;
  return (long)getInt("trackid");
}

void QXSC::Packet::getString(const char* name, char*& out, unsigned int& len) const {
  getScan().getMember(name).getString(out, len);
}

void QXSC::Packet::getString(const char* name, std::string& out) const {
  out = getScan().getMember(name).asString();
}

void QXSC::Packet::getInt(const char* name, int& out) const { out = getInt(name); }

int QXSC::Packet::getInt(const char* name) const { return (int)getScan().getMember(name).asInt(); }

void QXSC::Packet::getFlag(const char* name, bool& out) const { out = getFlag(name); }

bool QXSC::Packet::getFlag(const char* name) const { return getInt(name) != 0; }

bool QXSC::Packet::hasMember(const char* name) const {
  return getScan().getMember(name).getType() != 0;
}

JSON::Value QXSC::Packet::toJSON() const {
  JSON::Value result;
  unsigned int i = 8;
  if (version == 2) {
    JSON::fromQXMI((const unsigned char*)data, dataLen, i, result);
  } else if (version == 3) {
    JSON::fromQXMI2((const unsigned char*)data, dataLen, i, result);
  }
  return result;
}

std::string QXSC::Packet::toSummary() const {
  char* payload = nullptr;
  unsigned int payloadLen = 0;
  getString("data", payload, payloadLen);
  std::string out = std::to_string(getTrackId());
  out += '@';
  out += std::to_string(getTime());
  out += ": ";
  out += std::to_string(payloadLen);
  out += " bytes";
  if (hasMember("keyframe")) out += " (keyframe)";
  return out;
}

namespace {
// Member fragments of a generated packet: name length, name, type marker.
const char offsetMember[] = "\000\006offset\001";
const char bposMember[] = "\000\004bpos\001";
const char keyframeMember[] = "\000\010keyframe\001\000\000\000\000\000\000\000\001";
const char dataMember[] = "\000\004data\002";
const char objectEnd[] = "\000\000\356";
}  // namespace

void QXSC::Packet::genericFill(long long time, long long offset, long long trackId,
                               const char* payloadData, long long payloadSize,
                               unsigned long bytePos, bool keyframe) {
  // The old storage goes only once the new packet is written, so that the
  // payload may come from this packet's own bytes.
  char* old = ownsData ? data : nullptr;
  ownsData = false;
  null();
  ownsData = true;
  struct FreeOld {
    char* p;
    ~FreeOld() { free(p); }
  } freeOld{old};
  // Header and object marker 21, members 17, 15, 19 and 11 plus the payload,
  // end marker 3.
  const long long fixed =
      21 + (offset ? 17 : 0) + (bytePos ? 15 : 0) + (keyframe ? 19 : 0) + 11 + 3;
  if (payloadSize < 1 || payloadSize > (long long)std::numeric_limits<uint32_t>::max() - fixed) {
    DIAG_MSG(DIAG_FAIL, "Attempted to fill a packet with %lli bytes!", payloadSize);
    return;
  }
  const uint32_t size = (uint32_t)(fixed + payloadSize);
  resize(size);
  if (!data || capacity < size) return;
  version = 3;
  dataLen = size;
  char* p = data;
  memcpy(p, Magic_Packet2, 4);
  Bit::htobl(p + 4, size - 8);
  Bit::htobl(p + 8, (unsigned long)(trackId & 0xFFFFFFFF));
  Bit::htobll(p + 12, (unsigned long long)time);
  p[20] = (char)0xE0;
  p += 21;
  if (offset) {
    memcpy(p, offsetMember, 9);
    Bit::htobll(p + 9, (unsigned long long)offset);
    p += 17;
  }
  if (bytePos) {
    memcpy(p, bposMember, 7);
    Bit::htobll(p + 7, (unsigned long long)bytePos);
    p += 15;
  }
  if (keyframe) {
    memcpy(p, keyframeMember, 19);
    p += 19;
  }
  memcpy(p, dataMember, 7);
  Bit::htobl(p + 7, (unsigned long)(payloadSize & 0xFFFFFFFF));
  p += 11;
  if (payloadData) {
    memcpy(p, payloadData, (size_t)payloadSize);
  } else {
    memset(p, 0, (size_t)payloadSize);
  }
  p += payloadSize;
  memcpy(p, objectEnd, 3);
}
