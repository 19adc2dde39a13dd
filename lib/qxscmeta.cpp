#include "qxscmeta.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <iomanip>
#include <limits>
#include <sstream>
#include <type_traits>

#include "bit.h"
#include "diag.h"
#include "socket.h"

static_assert(sizeof(QXSC::Part) == 9 && alignof(QXSC::Part) == 1, "Part is its 9 bytes");
static_assert(sizeof(QXSC::Key) == 25 && alignof(QXSC::Key) == 1, "Key is its 25 bytes");
static_assert(sizeof(QXSC::Fragment) == 13 && alignof(QXSC::Fragment) == 1,
              "Fragment is its 13 bytes");
static_assert(std::is_trivially_copyable<QXSC::Part>::value &&
                  std::is_trivially_copyable<QXSC::Key>::value &&
                  std::is_trivially_copyable<QXSC::Fragment>::value,
              "records copy as bytes");

namespace {

// ------------------------------------------------------------ QXMI walking

typedef const unsigned char* Bytes;
constexpr uint64_t noPos = std::numeric_limits<uint64_t>::max();

// Positions are offsets from the walked value's first byte, in 64 bits so
// that adding a 32-bit length never wraps; every read is tested against end.
// These follow the scanner's own rules exactly, so that a member found here
// is the one Scan::getMember finds.
inline bool walkStops(Bytes b, uint64_t r, uint64_t end) {
  return r >= end || (r + 1 < end && b[r] == 0 && b[r + 1] == 0);
}

inline uint64_t skipValue(Bytes b, uint64_t q, uint64_t end, unsigned int depth) {
  return QXSC::skipValue(b, q, end, depth);
}

// Calls f(name, nameLen, value) for each member of the object at p[0..len)
// in order, until f returns false or the walk cannot go on. value reaches to
// len, as the scanner's lookups do. One walk instead of one lookup per name.
template <typename F>
void forEachMember(char* p, uint64_t len, F f) {
  if (!p || !len || ((unsigned char)p[0] != 0xE0 && (unsigned char)p[0] != 0xFF)) return;
  Bytes b = (Bytes)p;
  uint64_t r = 1;
  for (;;) {
    if (walkStops(b, r, len) || r + 2 >= len) return;
    uint64_t n = Bit::btohs(p + r);
    uint64_t v = r + 2 + n;
    if (v >= len) return;
    if (!f(p + r + 2, (unsigned int)n, QXSC::Scan(p + v, (unsigned long)(len - v)), v)) return;
    r = skipValue(b, v, len, 1);
    if (r == noPos) return;
  }
}

// Calls f(value) for each element of the array or member value of the
// object at p[0..len), in order, as Scan::getIndice counts them, until f
// returns false or the walk cannot go on.
template <typename F>
void forEachValue(char* p, uint64_t len, F f) {
  if (!p || !len) return;
  const unsigned char t = (unsigned char)p[0];
  const bool object = t == 0xE0 || t == 0xFF;
  if (!object && t != 0x0A) return;
  Bytes b = (Bytes)p;
  uint64_t r = 1;
  for (;;) {
    if (walkStops(b, r, len)) return;
    if (object) {
      if (r + 2 >= len) return;
      r += 2 + Bit::btohs(p + r);
    }
    if (r >= len) return;
    if (!f(QXSC::Scan(p + r, (unsigned long)(len - r)))) return;
    r = skipValue(b, r, len, 1);
    if (r == noPos) return;
  }
}

inline bool nameIs(const char* name, unsigned int n, const char* want, unsigned int wantLen) {
  return n == wantLen && !memcmp(name, want, n);
}

// Where the payload of a valid packet starts and how long it is; false for
// an invalid packet. Tests what Packet's operator bool tests, without its
// messages, since reading metadata reports nothing.
bool payloadOf(const QXSC::Packet& pack, char*& p, uint64_t& len) {
  char* d = pack.getData();
  uint64_t dataLen = (uint64_t)(uint32_t)pack.getDataLen();
  const int version = pack.getVersion();
  if (!d || dataLen < 8 || !version) return false;
  if ((uint64_t)Bit::btohl(d + 4) + 8 > dataLen) return false;
  const uint64_t head = version == 3 ? 20 : 8;
  if (dataLen <= head) return false;
  p = d + head;
  len = dataLen - head;
  return true;
}

// --------------------------------------------------------------- writing

// The constant member headers: name length, name, type marker.
#define MEMBER(n, s) const char n[] = s; constexpr size_t n##Len = sizeof(n) - 1
MEMBER(mFragments, "\000\011fragments\002");
MEMBER(mKeys, "\000\004keys\002");
MEMBER(mKeySizes, "\000\010keysizes\002");
MEMBER(mParts, "\000\005parts\002");
MEMBER(mTrackId, "\000\007trackid\001");
MEMBER(mMissedFrags, "\000\014missed_frags\001");
MEMBER(mFirstms, "\000\007firstms\001");
MEMBER(mLastms, "\000\006lastms\001");
MEMBER(mBps, "\000\003bps\001");
MEMBER(mInit, "\000\004init\002");
MEMBER(mCodec, "\000\005codec\002");
MEMBER(mType, "\000\004type\002");
MEMBER(mLang, "\000\004lang\002");
MEMBER(mRate, "\000\004rate\001");
MEMBER(mSize, "\000\004size\001");
MEMBER(mChannels, "\000\010channels\001");
MEMBER(mWidth, "\000\005width\001");
MEMBER(mHeight, "\000\006height\001");
MEMBER(mFpks, "\000\004fpks\001");
MEMBER(mVod, "\000\003vod\001");
MEMBER(mLive, "\000\004live\001");
MEMBER(mMerged, "\000\006merged\001");
MEMBER(mVersion, "\000\007version\001");
MEMBER(mSource, "\000\006source\002");
MEMBER(mBufferWindow, "\000\015buffer_window\001");
MEMBER(mMoreheader, "\000\012moreheader\001");
MEMBER(mTracksStart, "\340\000\006tracks\340");
MEMBER(mEnd, "\000\000\356");
#undef MEMBER

// Member names are at most 65535 bytes; a longer identifier (a huge codec
// name from a hostile header) is cut in the size and in every writer alike,
// so the header stays well-formed and its size exact.
constexpr size_t maxNameLen = 0xFFFF;

// The records are trivially copyable arrays of bytes with alignment 1, and
// a list keeps them in one block, so a list copies out as one run of bytes.
template <typename R>
void copyOut(const R* from, const R* to, char* p) {
  if (from != to) memcpy(p, (const void*)from, (size_t)(to - from) * sizeof(R));
}

// Writes into a buffer the caller sized with getSendLen.
struct PtrSink {
  char* p;
  void put(const char* d, size_t n) {
    memcpy(p, d, n);
    p += n;
  }
  template <typename R>
  void putList(const QXSC::RecordDeque<R>& list) {
    copyOut<R>(list.begin(), list.end(), p);
    p += list.size() * sizeof(R);
  }
};

// Collects pieces and sends them in blocks, so that a track with a large
// index costs a few sends instead of one per record. The bytes are those of
// PtrSink, in the same order.
struct ConnSink {
  Socket::Connection& conn;
  std::string buf;
  static constexpr size_t block = 65536;
  explicit ConnSink(Socket::Connection& c) : conn(c) { buf.reserve(block + 256); }
  void put(const char* d, size_t n) {
    if (buf.size() + n > block && !buf.empty()) flush();
    if (n >= block) {
      conn.SendNow(d, n);
      return;
    }
    buf.append(d, n);
  }
  template <typename R>
  void putList(const QXSC::RecordDeque<R>& list) {
    const size_t per = block / sizeof(R);
    for (auto it = list.begin(); it != list.end();) {
      const size_t n = std::min(per, (size_t)(list.end() - it));
      if (buf.size() + n * sizeof(R) > block) flush();
      const size_t at = buf.size();
      buf.resize(at + n * sizeof(R));
      copyOut<R>(it, it + (std::ptrdiff_t)n, &buf[at]);
      it += (std::ptrdiff_t)n;
    }
  }
  void flush() {
    if (!buf.empty()) conn.SendNow(buf.data(), buf.size());
    buf.clear();
  }
};

template <typename S>
void putInt(S& s, const char* member, size_t memberLen, long long v) {
  char b[8];
  Bit::htobll(b, (unsigned long long)v);
  s.put(member, memberLen);
  s.put(b, 8);
}

template <typename S>
void putString(S& s, const char* member, size_t memberLen, const char* d, size_t n) {
  char b[4];
  Bit::htobl(b, (unsigned long)n);
  s.put(member, memberLen);
  s.put(b, 4);
  if (n) s.put(d, n);
}

template <typename S>
void putString(S& s, const char* member, size_t memberLen, const std::string& str) {
  putString(s, member, memberLen, str.data(), str.size());
}

// The records of a list as one string member, each record's bytes in order.
template <typename S, typename R>
void putRecords(S& s, const char* member, size_t memberLen, const QXSC::RecordDeque<R>& list) {
  char b[4];
  Bit::htobl(b, (unsigned long)(list.size() * sizeof(R)));
  s.put(member, memberLen);
  s.put(b, 4);
  s.putList(list);
}

template <typename S>
void putKeySizes(S& s, const QXSC::RecordDeque<uint64_t>& list) {
  char b[4];
  Bit::htobl(b, (unsigned long)(list.size() * 4));
  s.put(mKeySizes, mKeySizesLen);
  s.put(b, 4);
  for (uint64_t v : list) {
    Bit::htobl(b, (unsigned long)(v & 0xFFFFFFFFull));
    s.put(b, 4);
  }
}

bool showLang(const std::string& lang) { return !lang.empty() && lang != "und"; }

template <typename S>
void putTrack(S& s, QXSC::Track& t, bool skipIndex) {
  std::string ident = t.getWritableIdentifier();
  if (ident.size() > maxNameLen) ident.resize(maxNameLen);
  char b[2];
  Bit::htobs(b, (unsigned short)ident.size());
  s.put(b, 2);
  s.put(ident.data(), ident.size());
  s.put("\340", 1);
  if (!skipIndex) {
    putRecords(s, mFragments, mFragmentsLen, t.fragments);
    putRecords(s, mKeys, mKeysLen, t.keys);
    putKeySizes(s, t.keySizes);
    putRecords(s, mParts, mPartsLen, t.parts);
  }
  putInt(s, mTrackId, mTrackIdLen, (long long)t.trackID);
  if (t.missedFrags && !skipIndex) putInt(s, mMissedFrags, mMissedFragsLen, t.missedFrags);
  putInt(s, mFirstms, mFirstmsLen, (long long)t.firstms);
  putInt(s, mLastms, mLastmsLen, (long long)t.lastms);
  putInt(s, mBps, mBpsLen, t.bps);
  putString(s, mInit, mInitLen, t.init);
  putString(s, mCodec, mCodecLen, t.codec);
  putString(s, mType, mTypeLen, t.type);
  if (showLang(t.lang)) putString(s, mLang, mLangLen, t.lang);
  if (t.type == "audio") {
    putInt(s, mRate, mRateLen, t.rate);
    putInt(s, mSize, mSizeLen, t.size);
    putInt(s, mChannels, mChannelsLen, t.channels);
  } else if (t.type == "video") {
    putInt(s, mWidth, mWidthLen, t.width);
    putInt(s, mHeight, mHeightLen, t.height);
    putInt(s, mFpks, mFpksLen, t.fpks);
  }
  s.put(mEnd, mEndLen);
}

bool selected(const std::set<unsigned long>& sel, uint32_t id) {
  return sel.empty() || sel.count(id);
}

template <typename S>
void putMeta(S& s, QXSC::Meta& m, bool skipIndex, const std::set<unsigned long>& sel) {
  char b[4];
  s.put(QXSC::Magic_Header, 4);
  Bit::htobl(b, (unsigned long)(m.getSendLen(skipIndex, sel) - 8));
  s.put(b, 4);
  s.put(mTracksStart, mTracksStartLen);
  for (auto& it : m.tracks) {
    if (selected(sel, it.first)) putTrack(s, it.second, skipIndex);
  }
  s.put(mEnd, mEndLen);
  if (m.vod) putInt(s, mVod, mVodLen, 1);
  if (m.live) putInt(s, mLive, mLiveLen, 1);
  if (m.merged) putInt(s, mMerged, mMergedLen, 1);
  if (m.version) putInt(s, mVersion, mVersionLen, (long long)m.version);
  if (!m.sourceURI.empty()) putString(s, mSource, mSourceLen, m.sourceURI);
  if (m.bufferWindow) putInt(s, mBufferWindow, mBufferWindowLen, m.bufferWindow);
  putInt(s, mMoreheader, mMoreheaderLen, m.moreheader);
  s.put(mEnd, mEndLen);
}

// Replaces list with the whole records in a string value; anything but a
// string leaves it empty.
template <typename R>
void readRecords(const QXSC::Scan& value, QXSC::RecordDeque<R>& list) {
  list.clear();
  if (value.getType() != 0x02) return;
  char* s = nullptr;
  unsigned int len = 0;
  value.getString(s, len);
  if (!s) return;
  const R* first = reinterpret_cast<const R*>(s);
  list.assign(first, first + len / sizeof(R));
}

template <typename R>
void readRecords(JSON::Value& value, QXSC::RecordDeque<R>& list) {
  list.clear();
  if (!value.isString()) return;
  const std::string& str = value.asStringRef();
  const R* first = reinterpret_cast<const R*>(str.data());
  list.assign(first, first + str.size() / sizeof(R));
}

void readKeySizes(const char* s, size_t len, QXSC::RecordDeque<uint64_t>& list) {
  list.clear();
  list.shrink_to_fit();
  list.resize(len / 4);
  for (size_t i = 0; i + 4 <= len; i += 4) list[i / 4] = Bit::btohl(s + i);
}

template <typename R>
std::string recordString(const QXSC::RecordDeque<R>& list) {
  std::string out(list.size() * sizeof(R), '\0');
  if (!out.empty()) copyOut<R>(list.begin(), list.end(), &out[0]);
  return out;
}

std::string keySizesString(const QXSC::RecordDeque<uint64_t>& list) {
  std::string out;
  out.reserve(list.size() * 4);
  char b[4];
  for (uint64_t v : list) {
    Bit::htobl(b, (unsigned long)(v & 0xFFFFFFFFull));
    out.append(b, 4);
  }
  return out;
}

// The held key with that number, or null: a direct index, since held key
// numbers are consecutive from the first one's.
inline QXSC::Key* findKey(QXSC::RecordDeque<QXSC::Key>& keys, unsigned long keyNum) {
  if (keys.empty()) return nullptr;
  const unsigned long first = keys.front().getNumber();
  if (keyNum < first || keyNum - first >= keys.size()) return nullptr;
  return &keys[keyNum - first];
}

// The time of that key; 0, as the all-zero key has it, when none is held.
// Every new key looks one up, so the list's index arithmetic is pulled in
// here rather than left as a call.
#if defined(__GNUC__)
__attribute__((flatten))
#endif
inline uint64_t
keyTime(QXSC::RecordDeque<QXSC::Key>& keys, unsigned long keyNum) {
  QXSC::Key* k = findKey(keys, keyNum);
  return k ? k->getTime() : 0;
}

// Set by the first out-of-order packet in the process, never cleared.
// Atomic, since tracks of different streams may be updated in different
// threads; no lock is taken.
std::atomic<bool> wrongOrderSeen(false);

}  // namespace

// ---------------------------------------------------------------- convert

char* QXSC::convertShort(short val) {
  static char buf[2];
  Bit::htobs(buf, (unsigned short)val);
  return buf;
}

char* QXSC::convertInt(int val) {
  static char buf[4];
  Bit::htobl(buf, (unsigned long)(unsigned int)val);
  return buf;
}

char* QXSC::convertLongLong(long long val) {
  static char buf[8];
  Bit::htobll(buf, (unsigned long long)val);
  return buf;
}

// ---------------------------------------------------------------- records

void QXSC::Part::toPrettyString(std::ostream& out, int indent) const {
  out << std::string(indent > 0 ? indent : 0, ' ') << "Part: Size(" << getSize() << "), Dur("
      << getDuration() << "), Offset(" << (uint32_t)getOffset() << ")\n";
}

void QXSC::Key::toPrettyString(std::ostream& out, int indent) const {
  out << std::string(indent > 0 ? indent : 0, ' ') << "Key " << getNumber() << ": Pos("
      << getBpos() << "), Dur(" << getLength() << "), Parts(" << getParts() << "), Time("
      << getTime() << ")\n";
}

void QXSC::Fragment::toPrettyString(std::ostream& out, int indent) const {
  out << std::string(indent > 0 ? indent : 0, ' ') << "Fragment " << getNumber() << ": Dur("
      << getDuration() << "), Len(" << getLength() << "), Size(" << getSize() << ")\n";
}

// ------------------------------------------------------------------ Track

QXSC::Track::Track()
    : trackID(0),
      firstms(0),
      lastms(0),
      bps(0),
      missedFrags(0),
      rate(0),
      size(0),
      channels(0),
      width(0),
      height(0),
      fpks(0) {}

void QXSC::Track::update(long long packTime, long long packOffset, long long packDataSize,
                         unsigned long packBytePos, bool isKeyframe, long long packSendSize,
                         unsigned long segmentSize) {
  const uint64_t now = (uint64_t)packTime;
  if (lastms > now) {
    if (!wrongOrderSeen.exchange(true, std::memory_order_relaxed)) {
      DIAG_MSG(DIAG_ERROR,
               "Received packets for track %u in wrong order (%lld < %llu) - ignoring! Further "
               "messages on HIGH level.",
               trackID, packTime, (unsigned long long)lastms);
    } else {
      DIAG_MSG(DIAG_HIGH,
               "Received packets for track %u in wrong order (%lld < %llu) - ignoring! Further "
               "messages on HIGH level.",
               trackID, packTime, (unsigned long long)lastms);
    }
    return;
  }

  // Records are built in place: a record assembled byte by byte elsewhere
  // and then copied in makes the copy wait for those byte stores.
  const unsigned int gap = parts.empty() ? 0 : (unsigned int)(now - lastms);
  if (!parts.empty()) parts.back().setDuration(gap);
  parts.emplace_back();
  Part& newPart = parts.back();
  newPart.setSize((unsigned int)packDataSize);
  newPart.setDuration(gap);
  newPart.setOffset((unsigned int)packOffset);
  lastms = now;

  // The type comparison last: it is the costly test, and rarely reached.
  const bool newKey = isKeyframe || keys.empty() ||
                      (packTime > 4999 && now - keys.back().getTime() > 4999 && type != "video");
  if (newKey) {
    unsigned long number = 1;
    if (!keys.empty()) {
      Key& prev = keys.back();
      number = prev.getNumber() + 1;
      prev.setLength((unsigned long)(now - prev.getTime()));
    }
    keys.emplace_back();
    Key& k = keys.back();
    k.setTime(now);
    k.setBpos(packBytePos);
    k.setNumber(number);
    keySizes.push_back(0);
    firstms = keys.front().getTime();

    // Every fragment may have gone with removeFirstKey while keys remain;
    // the next key then opens a fresh one.
    const bool newFrag =
        fragments.empty() ||
        (now > segmentSize && now - segmentSize >= keyTime(keys, fragments.back().getNumber()));
    if (newFrag) {
      if (!fragments.empty()) {
        Fragment& last = fragments.back();
        last.setDuration((unsigned long)(now - keyTime(keys, last.getNumber())));
        const uint64_t dur = last.getDuration();
        if (dur) {
          const uint32_t rate = (uint32_t)((uint64_t)last.getSize() * 1000 / dur);
          if (rate > (uint32_t)bps) bps = (int32_t)rate;
        }
      }
      fragments.emplace_back();
      Fragment& f = fragments.back();
      f.setLength(1);
      f.setNumber(number);
      fragInsertTime.push_back((uint32_t)(Util::bootSecs() + (long long)((lastms - firstms) / 1000)));
    } else {
      fragments.back().setLength((char)(fragments.back().getLength() + 1));
    }
  }

  keys.back().setParts((unsigned short)(keys.back().getParts() + 1));
  // A track read from a header may hold fewer key sizes than keys.
  if (!keySizes.empty()) keySizes.back() += (uint64_t)packSendSize;
  if (!fragments.empty()) {
    fragments.back().setSize((unsigned long)(fragments.back().getSize() + packDataSize));
  }
}

void QXSC::Track::removeFirstKey() {
  // One key must stay: firstms and the next update need it.
  if (keys.size() < 2) return;
  DIAG_MSG(DIAG_HIGH, "Erasing key %d:%lu", (int)trackID, keys.front().getNumber());
  size_t n = keys.front().getParts();
  if (n > parts.size()) n = parts.size();
  parts.erase(parts.begin(), parts.begin() + (std::ptrdiff_t)n);
  keys.pop_front();
  if (!keySizes.empty()) keySizes.pop_front();
  firstms = keys.front().getTime();
  while (!fragments.empty() && fragments.front().getNumber() < keys.front().getNumber()) {
    fragments.pop_front();
    // Tracks read from a header carry no insert times.
    if (!fragInsertTime.empty()) fragInsertTime.pop_front();
    ++missedFrags;
  }
}

void QXSC::Track::finalize() {
  if (keys.empty() || parts.empty()) return;
  Key& last = keys.back();
  last.setLength((unsigned long)(lastms - last.getTime() + parts.back().getDuration()));
}

uint32_t QXSC::Track::biggestFragment() {
  uint32_t best = 0;
  for (const Fragment& f : fragments) {
    if (f.getDuration() > best) best = (uint32_t)f.getDuration();
  }
  return best;
}

QXSC::Key& QXSC::Track::getKey(unsigned int keyNum) {
  if (Key* k = findKey(keys, keyNum)) return *k;
  // One per thread: it is cleared on every miss, and threads that each own
  // their metadata must not write into the same bytes.
  static thread_local Key none;
  memset(none.getData(), 0, 25);
  return none;
}

uint32_t QXSC::Track::timeToKeynum(unsigned int timestamp) {
  uint32_t result = 0;
  for (const Key& k : keys) {
    if (k.getTime() > timestamp) break;
    result = (uint32_t)k.getNumber();
  }
  return result;
}

uint32_t QXSC::Track::timeToFragnum(unsigned long long timestamp) {
  uint32_t i = 0;
  for (const Fragment& f : fragments) {
    if (keyTime(keys, (unsigned int)f.getNumber()) + f.getDuration() > timestamp) return i;
    ++i;
  }
  return (uint32_t)(fragments.size() - 1);
}

uint32_t QXSC::Track::secsSinceFirstFragmentInsert() {
  if (fragInsertTime.empty()) return 0;
  const uint32_t now = (uint32_t)Util::bootSecs();
  const uint32_t first = fragInsertTime.front();
  return first < now ? now - first : 0;
}

void QXSC::Track::reset() {
  fragments.clear();
  fragInsertTime.clear();
  parts.clear();
  keySizes.clear();
  keys.clear();
  bps = 0;
  firstms = 0;
  lastms = 0;
}

// ------------------------------------------------------- Track: the forms

std::string QXSC::Track::getIdentifier() {
  if (type.empty()) return "metadata_" + std::to_string(trackID);
  std::stringstream r;
  r << type << "_" << codec << "_";
  if (type == "audio") {
    r << channels << "ch_" << rate << "hz";
  } else if (type == "video") {
    r << width << "x" << height << "_" << (double)fpks / 1000 << "fps";
  }
  if (showLang(lang)) r << "_" << lang;
  return r.str();
}

std::string QXSC::Track::getWritableIdentifier() {
  if (cachedIdent.empty()) cachedIdent = getIdentifier() + "_" + std::to_string(trackID);
  return cachedIdent;
}

uint32_t QXSC::Track::getSendLen(bool skipIndex) {
  size_t identLen = getWritableIdentifier().size();
  if (identLen > maxNameLen) identLen = maxNameLen;
  uint64_t len = 107 + init.size() + codec.size() + type.size() + identLen;
  if (!skipIndex) {
    len += 16 + 13 * (uint64_t)fragments.size() + 11 + 25 * (uint64_t)keys.size() + 15 +
           4 * (uint64_t)keySizes.size() + 12 + 9 * (uint64_t)parts.size();
    if (missedFrags) len += 23;
  }
  if (showLang(lang)) len += 11 + lang.size();
  if (type == "audio") {
    len += 49;
  } else if (type == "video") {
    len += 48;
  }
  return (uint32_t)len;
}

void QXSC::Track::writeTo(char*& p) {
  PtrSink s{p};
  putTrack(s, *this, false);
  p = s.p;
}

void QXSC::Track::send(Socket::Connection& conn, bool skipIndex) {
  ConnSink s(conn);
  putTrack(s, *this, skipIndex);
  s.flush();
}

JSON::Value QXSC::Track::toJSON(bool skipIndex) {
  JSON::Value r;
  if (!skipIndex) {
    r["fragments"] = recordString(fragments);
    r["keys"] = recordString(keys);
    r["parts"] = recordString(parts);
    r["keysizes"] = keySizesString(keySizes);
  }
  r["init"] = init;
  if (showLang(lang)) r["lang"] = lang;
  r["trackid"] = (long long)trackID;
  r["firstms"] = (long long)firstms;
  r["lastms"] = (long long)lastms;
  r["bps"] = (long long)bps;
  if (missedFrags) r["missed_frags"] = (long long)missedFrags;
  r["codec"] = codec;
  r["type"] = type;
  if (type == "audio") {
    r["rate"] = (long long)rate;
    r["size"] = (long long)size;
    r["channels"] = (long long)channels;
  } else if (type == "video") {
    r["width"] = (long long)width;
    r["height"] = (long long)height;
    r["fpks"] = (long long)fpks;
  }
  return r;
}

void QXSC::Track::toPrettyString(std::ostream& out, int indent, int verbosity) {
  if (indent < 0) indent = 0;
  const std::string pad(indent + 2, ' ');
  out << std::string(indent, ' ') << "Track " << getWritableIdentifier() << "\n";
  out << pad << "ID: " << trackID << "\n";
  out << pad << "Firstms: " << firstms << "\n";
  out << pad << "Lastms: " << lastms << "\n";
  out << pad << "Bps: " << bps << "\n";
  if (missedFrags) out << pad << "missedFrags: " << missedFrags << "\n";
  out << pad << "Codec: " << codec << "\n";
  out << pad << "Type: " << type << "\n";
  out << pad << "Init: ";
  for (unsigned char c : init) {
    out << std::hex << std::setw(2) << std::setfill('0') << (unsigned int)c;
  }
  out << std::dec << std::setfill(' ') << "\n";
  if (!lang.empty()) out << pad << "Language: " << lang << "\n";
  if (type == "audio") {
    out << pad << "Rate: " << rate << "\n";
    out << pad << "Size: " << size << "\n";
    out << pad << "Channel: " << channels << "\n";
  } else if (type == "video") {
    out << pad << "Width: " << width << "\n";
    out << pad << "Height: " << height << "\n";
    out << pad << "Fpks: " << fpks << "\n";
  }
  out << pad << "Fragments: " << fragments.size() << "\n";
  if (verbosity & 1) {
    for (const Fragment& f : fragments) f.toPrettyString(out, indent + 4);
  }
  out << pad << "Keys: " << keys.size() << "\n";
  if (verbosity & 2) {
    for (const Key& k : keys) k.toPrettyString(out, indent + 4);
  }
  out << pad << "KeySizes: " << keySizes.size() << "\n";
  if (!keySizes.empty() && (verbosity & 2)) {
    const std::string pad4(indent + 4, ' ');
    size_t i = 0;
    for (uint64_t v : keySizes) out << pad4 << "[" << i++ << "] " << v << "\n";
  }
  out << pad << "Parts: " << parts.size() << "\n";
  if (verbosity & 4) {
    for (const Part& p : parts) p.toPrettyString(out, indent + 4);
  }
}

QXSC::Track::Track(Scan& source) : Track() {
  readRecords(source.getMember("fragments"), fragments);
  readRecords(source.getMember("keys"), keys);
  readRecords(source.getMember("parts"), parts);
  trackID = (uint32_t)source.getMember("trackid").asInt();
  firstms = (uint64_t)source.getMember("firstms").asInt();
  lastms = (uint64_t)source.getMember("lastms").asInt();
  bps = (int32_t)source.getMember("bps").asInt();
  missedFrags = (int32_t)source.getMember("missed_frags").asInt();
  codec = source.getMember("codec").asString();
  type = source.getMember("type").asString();
  init = source.getMember("init").asString();
  Scan l = source.getMember("lang");
  if (l) lang = l.asString();
  if (type == "audio") {
    rate = (int32_t)source.getMember("rate").asInt();
    size = (int32_t)source.getMember("size").asInt();
    channels = (int32_t)source.getMember("channels").asInt();
  } else if (type == "video") {
    width = (int32_t)source.getMember("width").asInt();
    height = (int32_t)source.getMember("height").asInt();
    fpks = (int32_t)source.getMember("fpks").asInt();
  }
  Scan ks = source.getMember("keysizes");
  if (ks.getType() == 0x02) {
    char* s = nullptr;
    unsigned int len = 0;
    ks.getString(s, len);
    if (s) readKeySizes(s, len, keySizes);
  }
}

QXSC::Track::Track(JSON::Value& source) : Track() {
  if (source.isMember("fragments")) readRecords(source["fragments"], fragments);
  if (source.isMember("keys")) readRecords(source["keys"], keys);
  if (source.isMember("parts")) readRecords(source["parts"], parts);
  trackID = (uint32_t)source["trackid"].asInt();
  firstms = (uint64_t)source["firstms"].asInt();
  lastms = (uint64_t)source["lastms"].asInt();
  bps = (int32_t)source["bps"].asInt();
  missedFrags = (int32_t)source["missed_frags"].asInt();
  codec = source["codec"].asStringRef();
  type = source["type"].asStringRef();
  init = source["init"].asStringRef();
  if (source.isMember("lang")) lang = source["lang"].asStringRef();
  if (type == "audio") {
    rate = (int32_t)source["rate"].asInt();
    size = (int32_t)source["size"].asInt();
    channels = (int32_t)source["channels"].asInt();
  } else if (type == "video") {
    width = (int32_t)source["width"].asInt();
    height = (int32_t)source["height"].asInt();
    fpks = (int32_t)source["fpks"].asInt();
  }
  if (source.isMember("keysizes") && source["keysizes"].isString()) {
    const std::string& ks = source["keysizes"].asStringRef();
    readKeySizes(ks.data(), ks.size(), keySizes);
  }
}

// ------------------------------------------------------------------- Meta

QXSC::Meta::Meta()
    : vod(false), live(false), merged(false), version(3), moreheader(0), bufferWindow(0) {}

QXSC::Meta::Meta(const Packet& source) : Meta() { reinit(source); }

void QXSC::Meta::reinit(const Packet& source) {
  tracks.clear();
  vod = live = merged = false;
  version = 0;
  bufferWindow = 0;
  moreheader = 0;
  sourceURI.clear();
  char* p = nullptr;
  uint64_t len = 0;
  if (!payloadOf(source, p, len)) return;

  // One walk over the top level, keeping each name's first member as the
  // scanner's lookup would.
  Scan sVod, sLive, sVersion, sMerged, sWindow, sMore, sSource;
  char* tracksAt = nullptr;
  uint64_t tracksLen = 0;
  forEachMember(p, len, [&](const char* name, unsigned int n, const Scan& v, uint64_t at) {
    Scan* slot = nullptr;
    if (nameIs(name, n, "vod", 3)) {
      slot = &sVod;
    } else if (nameIs(name, n, "live", 4)) {
      slot = &sLive;
    } else if (nameIs(name, n, "version", 7)) {
      slot = &sVersion;
    } else if (nameIs(name, n, "merged", 6)) {
      slot = &sMerged;
    } else if (nameIs(name, n, "buffer_window", 13)) {
      slot = &sWindow;
    } else if (nameIs(name, n, "moreheader", 10)) {
      slot = &sMore;
    } else if (nameIs(name, n, "source", 6)) {
      slot = &sSource;
    } else if (nameIs(name, n, "tracks", 6) && !tracksAt) {
      tracksAt = p + at;
      tracksLen = len - at;
    }
    if (slot && !*slot) *slot = v;
    return true;
  });
  // The 32-bit reads of the packet accessors, widened with their sign;
  // "moreheader" is a byte position and keeps all 64 bits, so that a
  // header past 2 GiB is found.
  vod = (int)sVod.asInt() != 0;
  live = (int)sLive.asInt() != 0;
  version = (uint16_t)(int)sVersion.asInt();
  merged = (int)sMerged.asInt() != 0;
  bufferWindow = (int64_t)(int)sWindow.asInt();
  moreheader = (int64_t)sMore.asInt();
  sourceURI = sSource.asString();

  // Tracks by position, stopping at the first member that is not true (an
  // empty object hides every track after it). One walk, so that a header
  // of many small tracks costs time in proportion to its bytes.
  forEachValue(tracksAt, tracksLen, [&](const Scan& v) {
    if (!v.asBool()) return false;
    const uint32_t id = (uint32_t)v.getMember("trackid").asInt();
    if (id) {
      Scan t = v;
      tracks[id] = Track(t);
    }
    return true;
  });
}

QXSC::Meta::Meta(JSON::Value& source) : Meta() {
  vod = source.isMember("vod") && source["vod"].asBool();
  live = source.isMember("live") && source["live"].asBool();
  merged = source.isMember("merged") && source["merged"].asBool();
  if (source.isMember("source")) sourceURI = source["source"].asString();
  version = source.isMember("version") ? (uint16_t)source["version"].asInt() : 0;
  bufferWindow = source.isMember("buffer_window") ? source["buffer_window"].asInt() : 0;
  for (JSON::Iter it(source["tracks"]); it; ++it) {
    const uint32_t id = (uint32_t)(*it)["trackid"].asInt();
    if (id) tracks[id] = Track(*it);
  }
  moreheader = source.isMember("moreheader") ? source["moreheader"].asInt() : 0;
}

void QXSC::Meta::update(long long packTime, long long packOffset, long long packTrack,
                        long long packDataSize, unsigned long packBytePos, bool isKeyframe,
                        long long packSendSize, unsigned long segmentSize) {
  if (!packSendSize) {
    // The "QXP2" packet these fields make, with a "bpos" member.
    packSendSize = packDataSize + 11 + (packOffset ? 56 : 39) + (isKeyframe ? 19 : 0);
  }
  const bool nowVod = packBytePos != 0;
  if (vod != nowVod) {
    DIAG_MSG(DIAG_INFO, "Changing stream from %s to %s (bPos=%lld)", vod ? "VoD" : "live",
             nowVod ? "VoD" : "live", (long long)packBytePos);
  }
  vod = nowVod;
  live = !nowVod;
  if (packTrack < 1) return;
  auto it = tracks.find((uint32_t)packTrack);
  if (it == tracks.end()) return;
  it->second.update(packTime, packOffset, packDataSize, packBytePos, isKeyframe, packSendSize,
                    segmentSize);
}

namespace {
// The fields Meta::update takes from a packet, in one walk over its payload
// with the accessors' own conversions.
struct PacketFields {
  long long time = 0;
  long long offset = 0;
  long long track = 0;
  long long dataSize = 0;
  long long bpos = 0;
  bool keyframe = false;
};

PacketFields readPacketFields(QXSC::Packet& pack) {
  PacketFields f;
  char* p = nullptr;
  uint64_t len = 0;
  const bool v2 = pack.getVersion() == 3;
  if (v2) {
    // The header fields, as Packet::getTime and getTrackId read them.
    const char* d = pack.getData();
    const uint32_t dataLen = (uint32_t)pack.getDataLen();
    if (d && dataLen >= 20) f.time = (long long)Bit::btohll(d + 12);
    if (d && dataLen >= 12) f.track = (long)Bit::btohl(d + 8);
  }
  if (!payloadOf(pack, p, len)) {
    (void)(bool)pack;  // prints why, as the accessors would
    return f;
  }
  enum { kTime = 1, kTrack = 2, kOffset = 4, kData = 8, kBpos = 16, kKey = 32 };
  unsigned int seen = v2 ? (kTime | kTrack) : 0;
  // Integers as the scanner reads them, with the common whole 8-byte
  // integer read here directly. Byte positions keep all 64 bits, as files
  // grow past 2 and 4 GiB; the other fields go through the accessors'
  // 32-bit reading.
  auto int64Of = [](char* at, uint64_t left) -> long long {
    if ((unsigned char)at[0] == 0x01 && left >= 9) return (long long)Bit::btohll(at + 1);
    return QXSC::Scan(at, (unsigned long)left).asInt();
  };
  auto int32Of = [&](char* at, uint64_t left) -> int { return (int)int64Of(at, left); };
  Bytes b = (Bytes)p;
  uint64_t r = 1;
  if ((unsigned char)p[0] != 0xE0 && (unsigned char)p[0] != 0xFF) return f;
  while (seen != 63) {
    if (walkStops(b, r, len) || r + 2 >= len) break;
    const unsigned int n = Bit::btohs(p + r);
    const char* name = p + r + 2;
    const uint64_t v = r + 2 + n;
    if (v >= len) break;
    char* at = p + v;
    const uint64_t left = len - v;
    switch (n) {
      case 4:
        if (!(seen & kData) && !memcmp(name, "data", 4)) {
          seen |= kData;
          // Only a whole string counts, as Scan::getString has it.
          if ((unsigned char)at[0] == 0x02 && left >= 5 &&
              5 + (uint64_t)Bit::btohl(at + 1) <= left) {
            f.dataSize = Bit::btohl(at + 1);
          }
        } else if (!(seen & kBpos) && !memcmp(name, "bpos", 4)) {
          seen |= kBpos;
          f.bpos = int64Of(at, left);
        } else if (!(seen & kTime) && !memcmp(name, "time", 4)) {
          seen |= kTime;
          f.time = (long long)(uint64_t)(int64_t)int32Of(at, left);
        }
        break;
      case 6:
        if (!(seen & kOffset) && !memcmp(name, "offset", 6)) {
          seen |= kOffset;
          f.offset = int32Of(at, left);
        }
        break;
      case 7:
        if (!(seen & kTrack) && !memcmp(name, "trackid", 7)) {
          seen |= kTrack;
          f.track = (long)int32Of(at, left);
        }
        break;
      case 8:
        if (!(seen & kKey) && !memcmp(name, "keyframe", 8)) {
          seen |= kKey;
          f.keyframe = at[0] != 0;
        }
        break;
    }
    // Scalars inline; containers through the bounded walk.
    if (left > 4 && (unsigned char)at[0] == 0x01) {
      r = v + 9;
    } else if (left > 4 && (unsigned char)at[0] == 0x02) {
      r = v + 5 + Bit::btohl(at + 1);
    } else {
      r = skipValue(b, v, len, 1);
      if (r == noPos) break;
    }
  }
  return f;
}
}  // namespace

void QXSC::Meta::update(Packet& pack, unsigned long segmentSize) {
  PacketFields f = readPacketFields(pack);
  update(f.time, f.offset, f.track, f.dataSize, (unsigned long)f.bpos, f.keyframe,
         pack.getDataLen(), segmentSize);
}

void QXSC::Meta::updatePosOverride(Packet& pack, unsigned long bytePos) {
  PacketFields f = readPacketFields(pack);
  update(f.time, f.offset, f.track, f.dataSize, bytePos, f.keyframe, pack.getDataLen(), 5000);
}

void QXSC::Meta::update(JSON::Value& pack, unsigned long segmentSize) {
  const long long time = pack["time"].asInt();
  const long long offset = pack.isMember("offset") ? pack["offset"].asInt() : 0;
  const long long track = pack["trackid"].asInt();
  JSON::Value& data = pack["data"];
  // No copy of the payload just to measure it.
  const long long dataSize =
      (long long)(data.isString() ? data.asStringRef().size() : data.asString().size());
  const long long bpos = pack.isMember("bpos") ? pack["bpos"].asInt() : 0;
  const bool keyframe = pack.isMember("keyframe");
  update(time, offset, track, dataSize, (unsigned long)bpos, keyframe, pack.packedSize(),
         segmentSize);
}

QXSC::Track& QXSC::Meta::mainTrack() {
  if (tracks.empty()) {
    // A valid object, so that a careless caller does not crash; emptied
    // every time so that nothing written into it is seen again.
    // One per thread, like the stand-in key of getKey.
    static thread_local Track nonsense;
    DIAG_MSG(DIAG_WARN, "Returning nonsense reference - crashing is likely");
    nonsense = Track();
    return nonsense;
  }
  for (auto& it : tracks) {
    if (it.second.type == "video") return it.second;
  }
  return tracks.begin()->second;
}

uint32_t QXSC::Meta::biggestFragment() {
  if (tracks.empty()) return 0;
  return mainTrack().biggestFragment();
}

void QXSC::Meta::reset() {
  for (auto& it : tracks) it.second.reset();
}

uint32_t QXSC::Meta::getSendLen(bool skipIndex, std::set<unsigned long> selectedTracks) {
  uint64_t len = 107;
  if (!vod) len -= 14;
  if (!live) len -= 15;
  if (!merged) len -= 17;
  if (!bufferWindow) len -= 24;
  for (auto& it : tracks) {
    if (selected(selectedTracks, it.first)) len += it.second.getSendLen(skipIndex);
  }
  if (version) len += 18;
  if (!sourceURI.empty()) len += 13 + sourceURI.size();
  return (uint32_t)(len + 8);
}

void QXSC::Meta::writeTo(char* p) {
  PtrSink s{p};
  putMeta(s, *this, false, std::set<unsigned long>());
}

void QXSC::Meta::send(Socket::Connection& conn, bool skipIndex,
                      std::set<unsigned long> selectedTracks) {
  ConnSink s(conn);
  putMeta(s, *this, skipIndex, selectedTracks);
  s.flush();
}

JSON::Value QXSC::Meta::toJSON() {
  JSON::Value r;
  JSON::Value& t = r["tracks"];
  for (auto& it : tracks) t[it.second.getWritableIdentifier()] = it.second.toJSON(false);
  if (tracks.empty()) {
    // An empty object rather than null.
    t["x"];
    t.removeMember("x");
  }
  if (vod) r["vod"] = 1ll;
  if (live) r["live"] = 1ll;
  if (merged) r["merged"] = 1ll;
  if (bufferWindow) r["buffer_window"] = (long long)bufferWindow;
  if (version) r["version"] = (long long)version;
  if (!sourceURI.empty()) r["source"] = sourceURI;
  r["moreheader"] = (long long)moreheader;
  return r;
}

void QXSC::Meta::toFile(const std::string& path) {
  JSON::Value j = toJSON();
  const std::string& bytes = j.toNetPacked();
  FILE* f = fopen(path.c_str(), "wbe");  // e: close-on-exec
  if (!f) return;
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

void QXSC::Meta::toPrettyString(std::ostream& out, int indent, int verbosity) {
  if (indent < 0) indent = 0;
  const std::string pad(indent, ' ');
  for (auto& it : tracks) it.second.toPrettyString(out, indent, verbosity);
  if (vod) out << pad << "Video on Demand\n";
  if (live) out << pad << "Live\n";
  if (merged) out << pad << "Merged file\n";
  if (bufferWindow) out << pad << "Buffer Window: " << bufferWindow << "\n";
  if (!sourceURI.empty()) out << pad << "Source: " << sourceURI << "\n";
  out << pad << "More Header: " << moreheader << "\n";
}

// --------------------------------------------------------------- PartIter

QXSC::PartIter::PartIter(Track& track, Fragment& fragment)
    : lastKey_((uint32_t)(fragment.getNumber() + fragment.getLength())),
      partsPassed_(0),
      tr_(&track),
      pIt_(track.parts.begin()),
      kIt_(track.keys.begin()) {
  while (kIt_ != track.keys.end() && kIt_->getNumber() < fragment.getNumber()) {
    size_t n = kIt_->getParts();
    const size_t left = (size_t)(track.parts.end() - pIt_);
    if (n > left) n = left;
    pIt_ += (std::ptrdiff_t)n;
    ++kIt_;
  }
  if (kIt_ == track.keys.end()) tr_ = nullptr;
}

QXSC::PartIter::operator bool() const { return tr_ && pIt_ != tr_->parts.end(); }

QXSC::Part& QXSC::PartIter::operator*() const {
  if (!*this) {
    static thread_local Part none;  // per thread, as in Track::getKey
    DIAG_MSG(DIAG_WARN, "Dereferenced invalid Part iterator");
    memset(none.getData(), 0, 9);
    return none;
  }
  return *pIt_;
}

QXSC::Part* QXSC::PartIter::operator->() const { return &**this; }

QXSC::PartIter& QXSC::PartIter::operator++() {
  if (!*this) return *this;
  ++pIt_;
  ++partsPassed_;
  if (partsPassed_ >= kIt_->getParts()) {
    partsPassed_ = 0;
    ++kIt_;
    if (kIt_ == tr_->keys.end() || kIt_->getNumber() >= lastKey_) tr_ = nullptr;
  }
  return *this;
}
