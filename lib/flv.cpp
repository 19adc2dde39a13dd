#include "flv.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "amf.h"
#include "bit.h"
#include "diag.h"
#include "socket.h"

namespace {
const char* const videoNames[16] = {"",    "",         "H263",         "ScreenVideo1",
                                    "VP6", "VP6Alpha", "ScreenVideo2", "H264"};
const char* const audioNames[16] = {"PCMPE",      "ADPCM",      "MP3",  "PCM",  "Nellymoser",
                                    "Nellymoser", "Nellymoser", "ALAW", "ULAW", "",
                                    "AAC",        "Speex",      "",     "",     "MP3"};
const uint32_t rates[4] = {5512, 11025, 22050, 44100};
}  // namespace

const char* FLV::videoCodecName(unsigned id) {
  return id < 16 && videoNames[id] ? videoNames[id] : "";
}
const char* FLV::audioCodecName(unsigned id) {
  return id < 16 && audioNames[id] ? audioNames[id] : "";
}

int FLV::videoCodecId(const std::string& codec) {
  if (codec.empty()) return -1;
  for (int id = 0; id < 16; ++id) {
    if (videoNames[id] && codec == videoNames[id]) return id;
  }
  return -1;
}

int FLV::audioCodecId(const std::string& codec, uint32_t rate) {
  if (codec == "MP3") return rate == 8000 ? audioMP38k : audioMP3;
  if (codec == "Nellymoser") {
    return rate == 16000 ? audioNelly16k : rate == 8000 ? audioNelly8k : audioNelly;
  }
  if (codec.empty()) return -1;
  for (int id = 0; id < 16; ++id) {
    if (audioNames[id] && codec == audioNames[id]) return id;
  }
  return -1;
}

uint32_t FLV::rateOfIndex(unsigned index) { return rates[index & 3]; }

unsigned FLV::indexOfRate(uint32_t rate) {
  unsigned best = 0;
  for (unsigned i = 1; i < 4; ++i) {
    uint32_t d = rate > rates[i] ? rate - rates[i] : rates[i] - rate;
    uint32_t b = rate > rates[best] ? rate - rates[best] : rates[best] - rate;
    if (d < b) best = i;
  }
  return best;
}

int FLV::audioFlags(const std::string& codec, uint32_t rate, uint32_t size, uint32_t channels) {
  int id = audioCodecId(codec, rate);
  if (id < 0) return -1;
  if (id == audioAAC) return 0xAF;
  // Codecs of one fixed rate carry the rate bits writers give them (those
  // of ffmpeg): 0, and for Speex those of 11 kHz.
  unsigned bits = indexOfRate(rate);
  if (id == audioNelly16k || id == audioNelly8k || id == audioALAW || id == audioULAW ||
      id == audioMP38k) {
    bits = 0;
  } else if (id == audioSpeex) {
    bits = 1;
  }
  return (id << 4) | (int)(bits << 2) | (size == 16 ? 2 : 0) | (channels > 1 ? 1 : 0);
}

unsigned FLV::videoHeaderLen(unsigned id) {
  return id == videoH264 ? 5 : (id == videoVP6 || id == videoVP6Alpha) ? 2 : 1;
}
unsigned FLV::audioHeaderLen(unsigned id) { return id == audioAAC ? 2 : 1; }

// Codec configuration ------------------------------------------------------

namespace {
// Reads bits most significant first from bytes [data, data + len); every
// read past the end sets over_ and yields 0, so a parser checks once at the
// end of a step instead of before every field.
class Bits {
 public:
  Bits(const unsigned char* data, size_t len) : d_(data), len_(len) {}
  uint32_t u(unsigned n) {
    uint32_t v = 0;
    for (unsigned k = 0; k < n; ++k) {
      if (pos_ >= len_ * 8) {
        over_ = true;
        return 0;
      }
      v = (v << 1) | ((d_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1);
      ++pos_;
    }
    return v;
  }
  // Exp-Golomb; more than 31 leading zeros cannot be a value of ours.
  uint32_t ue() {
    unsigned zeros = 0;
    while (!u(1)) {
      if (over_ || ++zeros > 31) {
        over_ = true;
        return 0;
      }
    }
    if (zeros == 0) return 0;
    return (uint32_t)(((1ull << zeros) - 1) + u(zeros));
  }
  int32_t se() {
    uint32_t k = ue();
    return (k & 1) ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
  }
  bool over() const { return over_; }

 private:
  const unsigned char* d_;
  size_t len_;
  size_t pos_ = 0;
  bool over_ = false;
};

bool highProfile(uint32_t p) {
  return p == 100 || p == 110 || p == 122 || p == 244 || p == 44 || p == 83 || p == 86 ||
         p == 118 || p == 128 || p == 138 || p == 139 || p == 134 || p == 135;
}

// The display size of one SPS NAL unit (header byte included).
bool spsSize(const unsigned char* nal, size_t len, uint32_t& width, uint32_t& height) {
  if (len < 4 || (nal[0] & 0x1F) != 7) return false;
  // The RBSP without emulation-prevention bytes; an SPS is small, and its
  // length is bounded by the 16-bit field it came with.
  std::vector<unsigned char> rbsp;
  rbsp.reserve(len);
  for (size_t i = 1, zeros = 0; i < len; ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] ? 0 : zeros + 1;
    rbsp.push_back(nal[i]);
  }
  Bits b(rbsp.data(), rbsp.size());
  uint32_t profile = b.u(8);
  b.u(16);  // constraint flags, level
  b.ue();   // sps id
  uint32_t chroma = 1;
  bool separate = false;
  if (highProfile(profile)) {
    chroma = b.ue();
    if (chroma > 3) return false;
    if (chroma == 3) separate = b.u(1);
    b.ue();  // bit depths
    b.ue();
    b.u(1);
    if (b.u(1)) {  // scaling matrices
      for (int i = 0; i < (chroma != 3 ? 8 : 12) && !b.over(); ++i) {
        if (!b.u(1)) continue;
        int n = i < 6 ? 16 : 64, last = 8, nextScale = 8;
        for (int j = 0; j < n && !b.over(); ++j) {
          if (nextScale) nextScale = (last + b.se() + 256) % 256;
          if (nextScale) last = nextScale;
        }
      }
    }
  }
  b.ue();  // log2 max frame num
  uint32_t pocType = b.ue();
  if (pocType == 0) {
    b.ue();
  } else if (pocType == 1) {
    b.u(1);
    b.se();
    b.se();
    uint32_t cycle = b.ue();
    if (cycle > 255) return false;
    for (uint32_t i = 0; i < cycle && !b.over(); ++i) b.se();
  } else if (pocType != 2) {
    return false;
  }
  b.ue();  // max ref frames
  b.u(1);
  uint32_t wMbs = b.ue() + 1;
  uint32_t hUnits = b.ue() + 1;
  uint32_t frameMbsOnly = b.u(1);
  if (!frameMbsOnly) b.u(1);
  b.u(1);
  uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
  if (b.u(1)) {
    cl = b.ue();
    cr = b.ue();
    ct = b.ue();
    cb = b.ue();
  }
  if (b.over() || wMbs > 4096 || hUnits > 4096) return false;
  uint32_t arrayType = separate ? 0 : chroma;
  uint32_t unitX = arrayType == 0 ? 1 : (arrayType == 3 ? 1 : 2);
  uint32_t unitY = (arrayType == 1 ? 2 : 1) * (2 - frameMbsOnly);
  uint64_t w = (uint64_t)wMbs * 16, h = (uint64_t)hUnits * 16 * (2 - frameMbsOnly);
  uint64_t cropX = ((uint64_t)cl + cr) * unitX, cropY = ((uint64_t)ct + cb) * unitY;
  if (cropX >= w || cropY >= h) return false;
  width = (uint32_t)(w - cropX);
  height = (uint32_t)(h - cropY);
  return true;
}

const uint32_t aacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};
}  // namespace

bool FLV::avcSize(const char* data, size_t len, uint32_t& width, uint32_t& height) {
  const unsigned char* d = (const unsigned char*)data;
  if (len < 7 || d[0] != 1) return false;
  unsigned count = d[5] & 0x1F;
  if (!count) return false;
  size_t at = 6;
  uint32_t w = 0, h = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (len - at < 2) return false;
    size_t n = Bit::btohs(data + at);
    at += 2;
    if (len - at < n) return false;
    if (i == 0 && !spsSize(d + at, n, w, h)) return false;
    at += n;
  }
  // The picture parameter sets must be whole too.
  if (len - at < 1) return false;
  unsigned pps = d[at++];
  for (unsigned i = 0; i < pps; ++i) {
    if (len - at < 2) return false;
    size_t n = Bit::btohs(data + at);
    at += 2;
    if (len - at < n) return false;
    at += n;
  }
  width = w;
  height = h;
  return true;
}

bool FLV::aacConfig(const char* data, size_t len, uint32_t& rate, uint32_t& channels) {
  Bits b((const unsigned char*)data, len);
  auto objectType = [&b]() {
    uint32_t t = b.u(5);
    return t == 31 ? 32 + b.u(6) : t;
  };
  auto sampleRate = [&b](uint32_t& r) {
    uint32_t i = b.u(4);
    if (i == 15) {
      r = b.u(24);
      return r != 0;
    }
    if (i >= 13) return false;
    r = aacRates[i];
    return true;
  };
  if (len < 2) return false;
  uint32_t type = objectType();
  uint32_t r = 0;
  if (type == 0 || !sampleRate(r)) return false;
  uint32_t config = b.u(4);
  if (type == 5 || type == 29) {  // SBR: the extension's rate is the output's
    if (!sampleRate(r)) return false;
  }
  if (b.over()) return false;
  static const uint32_t layouts[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 24, 0, 0};
  rate = r;
  channels = layouts[config];
  return true;
}

bool FLV::mpegAudioHeader(const char* data, size_t len, uint32_t& rate, uint32_t& channels) {
  const unsigned char* d = (const unsigned char*)data;
  if (len < 4 || d[0] != 0xFF || (d[1] & 0xE0) != 0xE0) return false;
  unsigned version = (d[1] >> 3) & 3, layer = (d[1] >> 1) & 3, index = (d[2] >> 2) & 3;
  if (version == 1 || layer == 0 || index == 3 || (d[2] >> 4) == 15) return false;
  static const uint32_t base[3] = {44100, 48000, 32000};
  rate = base[index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  channels = (d[3] >> 6) == 3 ? 1 : 2;
  return true;
}

bool FLV::h263Size(const char* data, size_t len, uint32_t& width, uint32_t& height) {
  Bits b((const unsigned char*)data, len);
  if (b.u(17) != 1) return false;
  b.u(5);  // version
  b.u(8);  // temporal reference
  static const uint32_t sizes[7][2] = {{0, 0},    {0, 0},     {352, 288}, {176, 144},
                                       {128, 96}, {320, 240}, {160, 120}};
  uint32_t format = b.u(3), w, h;
  if (format == 7) return false;
  if (format < 2) {
    unsigned n = format == 0 ? 8 : 16;
    w = b.u(n);
    h = b.u(n);
  } else {
    w = sizes[format][0];
    h = sizes[format][1];
  }
  if (b.over() || !w || !h) return false;
  width = w;
  height = h;
  return true;
}

bool FLV::screenSize(const char* data, size_t len, uint32_t& width, uint32_t& height) {
  if (len < 4) return false;
  uint32_t w = Bit::btohs(data) & 0x0FFF, h = Bit::btohs(data + 2) & 0x0FFF;
  if (!w || !h) return false;
  width = w;
  height = h;
  return true;
}

// Reading tags ---------------------------------------------------------------

namespace {
// What one read asks for: large enough that a file is read in few calls,
// small against the memory bound.
constexpr size_t readChunk = 1 << 20;
// A tag with its previous-tag size: the most one unit can need.
constexpr size_t biggestUnit = FLV::tagHeaderSize + 0xFFFFFF + FLV::prevSizeLen;
}  // namespace

FLV::Reader::Reader(int fd) : fd_(fd), buf_(nullptr), cap_(0), owned_(true) {}

FLV::Reader::Reader(const char* data, size_t len)
    : fd_(-1), buf_(const_cast<char*>(data)), cap_(len), end_(len), owned_(false), ended_(true) {}

FLV::Reader::~Reader() {
  if (owned_) free(buf_);
}

FLV::Reader::Status FLV::Reader::fail(Status s, uint64_t pos, const std::string& why) {
  state_ = 3;
  final_ = s;
  error_ = why;
  errorPos_ = pos;
  return s;
}

FLV::Reader::FillResult FLV::Reader::fill() {
  if (ended_ || !owned_) return Ended;
  // Make room: move the unparsed bytes to the front when that frees space,
  // and grow only when the buffer is full of one unit's bytes, doubling but
  // never past what the unit needs.
  if (begin_ && (end_ == cap_ || begin_ >= cap_ / 2)) {
    memmove(buf_, buf_ + begin_, end_ - begin_);
    base_ += begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == cap_) {
    size_t grown = cap_ ? cap_ * 2 : readChunk;
    if (cap_ && grown > want_) grown = want_ > cap_ ? want_ : cap_ + readChunk;
    if (grown > biggestUnit + readChunk) grown = biggestUnit + readChunk;
    char* p = (char*)realloc(buf_, grown);
    if (!p) {
      ended_ = true;
      errno = ENOMEM;
      return Failed;
    }
    buf_ = p;
    cap_ = grown;
  }
  ssize_t n = ::read(fd_, buf_ + end_, cap_ - end_);
  if (n > 0) {
    end_ += (size_t)n;
    return Read;
  }
  if (n < 0 && errno == EINTR) return Interrupted;
  ended_ = true;
  return n == 0 ? Ended : Failed;
}

FLV::Reader::Status FLV::Reader::next(Tag& tag) {
  for (;;) {
    size_t avail = end_ - begin_;
    const char* p = buf_ + begin_;
    uint64_t pos = base_ + begin_;
    switch (state_) {
      case 0: {  // the file header and the first previous-tag size
        want_ = headerSize;
        if (avail < headerSize) {
          if (!ended_) return More;
          return fail(NotFLV, pos, avail ? "it is shorter than an FLV header" : "it is empty");
        }
        if (memcmp(p, "FLV", 3) != 0) return fail(NotFLV, 0, "it does not start with FLV");
        if (p[3] != 1)
          return fail(NotFLV, 3, "it has version " + std::to_string((unsigned char)p[3]));
        uint32_t offset = Bit::btohl(p + 5);
        if (offset < headerSize) {
          return fail(NotFLV, 5, "its header size " + std::to_string(offset) + " is below 9");
        }
        flags_ = (uint8_t)p[4];
        begin_ += headerSize;
        skip_ = (uint64_t)(offset - headerSize) + prevSizeLen;
        state_ = 1;
        continue;
      }
      case 1: {  // to the first tag, reading (not seeking) what lies between
        size_t n = avail < skip_ ? avail : (size_t)skip_;
        begin_ += n;
        skip_ -= n;
        if (!skip_) {
          state_ = 2;
          continue;
        }
        want_ = readChunk;
        if (!ended_) return More;
        // A source that ends here holds no tags: an FLV file without media.
        if (skip_ <= prevSizeLen) {
          state_ = 3;
          return End;
        }
        return fail(Bad, pos, "The source ends inside its header");
      }
      case 2: {
        if (!avail && ended_) {
          state_ = 3;
          return End;
        }
        want_ = tagHeaderSize;
        if (avail < tagHeaderSize) {
          if (!ended_) return More;
          return fail(Bad, pos,
                      "A tag header cut short (" + std::to_string(avail) + " of 11 bytes)");
        }
        uint32_t size = (uint32_t)Bit::btoh24(p + 1);
        size_t whole = tagHeaderSize + (size_t)size;
        want_ = whole + prevSizeLen;
        if (avail < want_) {
          if (!ended_) return More;
          if (avail < whole) {
            return fail(Bad, pos,
                        "A tag cut short (" + std::to_string(size) + " body bytes declared, " +
                            std::to_string(avail - tagHeaderSize) + " there)");
          }
          if (avail > whole) return fail(Bad, pos + whole, "A previous-tag size cut short");
          // A last tag without its previous-tag size is whole all the same.
        } else {
          uint32_t prev = (uint32_t)Bit::btohl(p + whole);
          if (prev != whole) {
            return fail(Bad, pos,
                        "A previous-tag size of " + std::to_string(prev) + " after a tag of " +
                            std::to_string(whole) + " bytes");
          }
        }
        tag.type = (uint8_t)p[0];
        tag.time = (uint32_t)Bit::btoh24(p + 4) | ((uint32_t)(unsigned char)p[7] << 24);
        tag.body = p + tagHeaderSize;
        tag.size = size;
        tag.pos = pos;
        begin_ += avail < want_ ? whole : want_;
        return Got;
      }
      default:
        return final_;
    }
  }
}

// Script data ----------------------------------------------------------------

namespace {
// Whether data holds whole AMF0 values of the types the decoder knows,
// nested less than AMF::maxDepth deep, so that AMF::parse decodes it without
// an error node or a cut. Walks with its own stack (no recursion); counts
// declared by the data are only counted down, never allocated.
bool amfClean(const unsigned char* d, size_t len) {
  struct Level {
    bool counted;  // strict array: left values; else members up to the end
    uint32_t left;
  };
  std::vector<Level> stack;
  size_t i = 0;
  auto need = [&](size_t n) { return len - i >= n; };
  while (i < len || !stack.empty()) {
    if (!stack.empty() && !stack.back().counted) {
      if (!need(2)) return false;
      size_t key = Bit::btohs((const char*)d + i);
      if (!key) {
        if (!need(3)) return false;
        i += 3;
        stack.pop_back();
        continue;
      }
      if (!need(2 + key)) return false;
      i += 2 + key;
    } else if (!stack.empty()) {
      if (!stack.back().left) {
        stack.pop_back();
        continue;
      }
      --stack.back().left;
    }
    if (!need(1)) return false;
    if (stack.size() >= AMF::maxDepth) return false;
    unsigned char marker = d[i++];
    switch (marker) {
      case AMF::AMF0_NUMBER:
        if (!need(8)) return false;
        i += 8;
        break;
      case AMF::AMF0_BOOL:
        if (!need(1)) return false;
        i += 1;
        break;
      case AMF::AMF0_STRING:
        if (!need(2) || !need(2 + (size_t)Bit::btohs((const char*)d + i))) return false;
        i += 2 + (size_t)Bit::btohs((const char*)d + i);
        break;
      case AMF::AMF0_REFERENCE:
        if (!need(2)) return false;
        i += 2;
        break;
      case AMF::AMF0_DATE:
        if (!need(10)) return false;
        i += 10;
        break;
      case AMF::AMF0_LONGSTRING:
      case AMF::AMF0_XMLDOC:
        if (!need(4) || !need(4 + (size_t)Bit::btohl((const char*)d + i))) return false;
        i += 4 + (size_t)Bit::btohl((const char*)d + i);
        break;
      case AMF::AMF0_NULL:
      case AMF::AMF0_UNDEFINED:
      case AMF::AMF0_UNSUPPORTED:
        break;
      case AMF::AMF0_OBJECT:
        stack.push_back({false, 0});
        break;
      case AMF::AMF0_ECMA_ARRAY:
        if (!need(4)) return false;
        i += 4;
        stack.push_back({false, 0});
        break;
      case AMF::AMF0_TYPED_OBJ:
        if (!need(2) || !need(2 + (size_t)Bit::btohs((const char*)d + i))) return false;
        i += 2 + (size_t)Bit::btohs((const char*)d + i);
        stack.push_back({false, 0});
        break;
      case AMF::AMF0_STRICT_ARRAY:
        if (!need(4)) return false;
        stack.push_back({true, (uint32_t)Bit::btohl((const char*)d + i)});
        i += 4;
        break;
      default:
        return false;
    }
  }
  return true;
}

double number(AMF::Object& o, const char* name) {
  AMF::Object* c = o.getContentP(std::string(name));
  if (!c) return 0;
  return (c->GetType() == AMF::AMF0_NUMBER || c->GetType() == AMF::AMF0_BOOL) ? c->NumValue() : 0;
}
}  // namespace

FLV::ScriptInfo FLV::readScript(const char* body, size_t len) {
  ScriptInfo info;
  if (!amfClean((const unsigned char*)body, len)) return info;
  info.ok = true;
  AMF::Object root = AMF::parse((const unsigned char*)body, (unsigned)len);
  unsigned at = 0;
  AMF::Object* first = root.getContentP(at);
  if (first && first->GetType() == AMF::AMF0_STRING && first->StrValue() == "@setDataFrame") {
    first = root.getContentP(++at);
  }
  if (!first || first->GetType() != AMF::AMF0_STRING) return info;
  info.name = first->StrValue();
  AMF::Object* data = root.getContentP(at + 1);
  if (info.name != "onMetaData" || !data) return info;
  if (data->GetType() != AMF::AMF0_OBJECT && data->GetType() != AMF::AMF0_ECMA_ARRAY) return info;
  info.width = number(*data, "width");
  info.height = number(*data, "height");
  info.framerate = number(*data, "framerate");
  info.audiosamplerate = number(*data, "audiosamplerate");
  info.audiosamplesize = number(*data, "audiosamplesize");
  AMF::Object* stereo = data->getContentP(std::string("stereo"));
  if (stereo && stereo->GetType() == AMF::AMF0_BOOL) {
    info.hasStereo = true;
    info.stereo = stereo->NumValue() != 0;
  }
  return info;
}

// Tags into packets ------------------------------------------------------------

namespace {
// A number from onMetaData as a track field: whole, positive and within an
// int32, else 0 (not known).
int32_t field(double v) {
  if (!(v >= 1 && v < 2147483647.0)) return 0;
  return (int32_t)(v + 0.5);
}
}  // namespace

FLV::Demuxer::Result FLV::Demuxer::bad(const Tag& tag, const char* what) {
  error_ = what;
  errorPos_ = tag.pos;
  return Bad;
}

QXSC::Track& FLV::Demuxer::track(uint32_t id, const char* type, const char* codec) {
  auto it = meta.tracks.find(id);
  if (it != meta.tracks.end()) return it->second;
  QXSC::Track& t = meta.tracks[id];
  t.trackID = id;
  t.type = type;
  t.codec = codec;
  if (id == videoTrack) {
    t.width = field(info_.width);
    t.height = field(info_.height);
    t.fpks = field(info_.framerate * 1000);
  }
  return t;
}

FLV::Demuxer::Result FLV::Demuxer::media(const Tag& tag, uint32_t id, uint64_t bpos,
                                         QXSC::Packet& out, const char* data, size_t len,
                                         int32_t offset, bool key) {
  QXSC::Track& t = meta.tracks[id];
  uint64_t time = tag.time;
  // The index takes a track's packets in time order only; a tag that goes
  // back in time keeps its place in the stream at the time reached so far.
  if (!t.parts.empty() && time < t.lastms) {
    if (!warnedOrder_) {
      DIAG_MSG(DIAG_WARN, "Tag at byte %llu goes back in time (%llu < %llu ms); kept at %llu ms",
               (unsigned long long)tag.pos, (unsigned long long)time, (unsigned long long)t.lastms,
               (unsigned long long)t.lastms);
      warnedOrder_ = true;
    }
    time = t.lastms;
  }
  out.genericFill((long long)time, offset, id, data, (long long)len, (unsigned long)bpos, key);
  meta.update((long long)time, offset, id, (long long)len, (unsigned long)bpos, key,
              out.getDataLen(), 5000);
  return Packet;
}

FLV::Demuxer::Result FLV::Demuxer::audio(const Tag& tag, uint64_t bpos, QXSC::Packet& out) {
  const unsigned char* b = (const unsigned char*)tag.body;
  unsigned id = b[0] >> 4;
  const char* codec = audioCodecName(id);
  if (!*codec) {
    if (!warnedSkip_) DIAG_MSG(DIAG_WARN, "Skipping audio of unknown codec %u", id);
    warnedSkip_ = true;
    return None;
  }
  unsigned head = audioHeaderLen(id);
  if (tag.size < head) return bad(tag, "An audio tag shorter than its codec header");
  bool fresh = !meta.tracks.count(audioTrack);
  QXSC::Track& t = track(audioTrack, "audio", codec);
  if (fresh) {
    switch (id) {
      case audioNelly16k:
      case audioSpeex:
        t.rate = 16000;
        break;
      case audioNelly8k:
      case audioMP38k:
      case audioALAW:
      case audioULAW:
        t.rate = 8000;
        break;
      default:
        t.rate = (int32_t)rateOfIndex((b[0] >> 2) & 3);
    }
    t.size = (b[0] & 2) ? 16 : 8;
    t.channels = (b[0] & 1) ? 2 : 1;
  }
  const char* data = tag.body + head;
  size_t len = tag.size - head;
  if (id == audioAAC) {
    if (b[1] == aacSequenceHeader) {
      uint32_t rate, channels;
      if (!aacConfig(data, len, rate, channels)) return bad(tag, "A damaged AAC configuration");
      t.init.assign(data, len);
      t.rate = (int32_t)rate;
      if (channels) t.channels = (int32_t)channels;
      t.size = 16;
      return None;
    }
    if (b[1] != aacRaw) return None;
  }
  if (!len) return None;
  if ((id == audioMP3 || id == audioMP38k) && !rateFromStream_) {
    uint32_t rate, channels;
    if (mpegAudioHeader(data, len, rate, channels)) {
      t.rate = (int32_t)rate;
      t.channels = (int32_t)channels;
      rateFromStream_ = true;
    }
  }
  return media(tag, audioTrack, bpos, out, data, len, 0, false);
}

FLV::Demuxer::Result FLV::Demuxer::video(const Tag& tag, uint64_t bpos, QXSC::Packet& out) {
  const unsigned char* b = (const unsigned char*)tag.body;
  unsigned frame = (b[0] >> 4) & 7, id = b[0] & 15;
  // Bit 7 marks the extended header of newer writers (FourCC codecs),
  // which the table does not name.
  const char* codec = (b[0] & 0x80) ? "" : videoCodecName(id);
  if (frame == frameInfo) return None;
  if (!*codec) {
    if (!warnedSkip_) DIAG_MSG(DIAG_WARN, "Skipping video of unknown codec %u", id);
    warnedSkip_ = true;
    return None;
  }
  unsigned head = videoHeaderLen(id);
  if (tag.size < head) return bad(tag, "A video tag shorter than its codec header");
  QXSC::Track& t = track(videoTrack, "video", codec);
  const char* data = tag.body + head;
  size_t len = tag.size - head;
  int32_t offset = 0;
  uint32_t w, h;
  if (id == videoH264) {
    if (b[1] == avcSequenceHeader) {
      if (!avcSize(data, len, w, h)) return bad(tag, "A damaged AVC configuration");
      t.init.assign(data, len);
      t.width = (int32_t)w;
      t.height = (int32_t)h;
      sizeFromStream_ = true;
      return None;
    }
    if (b[1] != avcNALU) return None;
    offset = (int32_t)((Bit::btoh24(tag.body + 2) ^ 0x800000) - 0x800000);
  } else if (id == videoVP6 || id == videoVP6Alpha) {
    t.init.assign(tag.body + 1, 1);
  } else if (!sizeFromStream_ && (id == videoH263 ? h263Size(data, len, w, h)
                                                  : (id == videoScreen || id == videoScreen2) &&
                                                        screenSize(data, len, w, h))) {
    t.width = (int32_t)w;
    t.height = (int32_t)h;
    sizeFromStream_ = true;
  }
  if (!len) return None;
  return media(tag, videoTrack, bpos, out, data, len, offset, frame == frameKey);
}

FLV::Demuxer::Result FLV::Demuxer::take(const Tag& tag, uint64_t bpos, QXSC::Packet& out) {
  uint8_t type = tag.type & 0x1F;
  if (tag.type & 0x20) {  // encrypted ("filtered") content cannot be read here
    if (!warnedSkip_) DIAG_MSG(DIAG_WARN, "Skipping encrypted tags");
    warnedSkip_ = true;
    return None;
  }
  if (type == tagScript) {
    ScriptInfo s = readScript(tag.body, tag.size);
    if (!s.ok)
      return bad(tag, "Script data that does not decode (cut, unknown types or nested too deep)");
    if (s.name != "onMetaData") return None;
    info_ = s;
    auto v = meta.tracks.find(videoTrack);
    if (v != meta.tracks.end()) {
      if (!sizeFromStream_ && field(s.width) && field(s.height)) {
        v->second.width = field(s.width);
        v->second.height = field(s.height);
      }
      if (field(s.framerate * 1000)) v->second.fpks = field(s.framerate * 1000);
    }
    return None;
  }
  if (!tag.size || (type != tagAudio && type != tagVideo)) return None;
  return type == tagAudio ? audio(tag, bpos, out) : video(tag, bpos, out);
}

void FLV::Demuxer::finish() {
  for (auto& t : meta.tracks) {
    if (!t.second.keys.empty() && !t.second.parts.empty()) t.second.finalize();
  }
}

// The container file ------------------------------------------------------------

namespace {
constexpr size_t batchLimit = 1 << 20;
// How far ahead of the data the file's blocks are reserved when nobody said
// how much will come: writing into reserved blocks costs the file system a
// third less than allocating them write by write.
constexpr uint64_t reserveStep = 64 << 20;

bool writeAll(int fd, const char* p, size_t len) {
  while (len) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}
}  // namespace

FLV::Recording::~Recording() { close(); }

bool FLV::Recording::open(const std::string& path) {
  close();
  path_ = path;
  // A header left by an earlier recording must never describe these bytes.
  unlink((path + ".qxsh").c_str());
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    DIAG_MSG(DIAG_FAIL, "Could not create %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  written_ = 0;
  allocated_ = 0;
  preallocate_ = true;
  batch_.clear();
  batch_.reserve(batchLimit * 2);
  return true;
}

bool FLV::Recording::add(const QXSC::Packet& p) {
  const char* d = p.getData();
  size_t n = (size_t)p.getDataLen();
  if (batch_.size() + n > batchLimit * 2 && !flush()) return false;
  if (n >= batchLimit && batch_.empty()) {
    if (fd_ < 0 || !writeAll(fd_, d, n)) {
      DIAG_MSG(DIAG_ERROR, "Could not write %s: %s", path_.c_str(), strerror(errno));
      return false;
    }
    written_ += n;
    return true;
  }
  batch_.append(d, n);
  return batch_.size() < batchLimit || flush();
}

void FLV::Recording::reserve(uint64_t bytes) {
  if (fd_ < 0 || !preallocate_ || bytes <= allocated_) return;
  // Beyond the end of the file, which keeps its size: readers see only
  // what was written. A file system that cannot do it is not asked again.
  if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, (off_t)allocated_, (off_t)(bytes - allocated_)) != 0) {
    preallocate_ = false;
    return;
  }
  allocated_ = bytes;
}

bool FLV::Recording::flush() {
  if (batch_.empty()) return true;
  if (written_ + batch_.size() > allocated_) reserve(written_ + batch_.size() + reserveStep);
  if (fd_ < 0 || !writeAll(fd_, batch_.data(), batch_.size())) {
    DIAG_MSG(DIAG_ERROR, "Could not write %s: %s", path_.c_str(), strerror(errno));
    return false;
  }
  written_ += batch_.size();
  batch_.clear();
  return true;
}

bool FLV::Recording::writeHeader(QXSC::Meta& meta) {
  if (!flush()) return false;
  std::string side = path_ + ".qxsh";
  std::string tmp = side + "." + std::to_string(getpid()) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  bool ok = fd >= 0;
  if (ok) {
    // Sent piece by piece, so that the header is never a second copy of
    // the index in memory.
    Socket::Connection file(fd, -1);
    meta.send(file, false, {});
    ok = file.connected();
    file.drop();
  }
  if (ok && rename(tmp.c_str(), side.c_str()) != 0) ok = false;
  if (!ok) {
    DIAG_MSG(DIAG_ERROR, "Could not write %s: %s", side.c_str(), strerror(errno));
    unlink(tmp.c_str());
  }
  return ok;
}

void FLV::Recording::close() {
  if (fd_ < 0) return;
  flush();
  // Gives back the blocks reserved beyond the end.
  if (allocated_ > written_ && ftruncate(fd_, (off_t)written_) != 0) {
    DIAG_MSG(DIAG_WARN, "Could not release the space reserved for %s: %s", path_.c_str(),
             strerror(errno));
  }
  ::close(fd_);
  fd_ = -1;
}
