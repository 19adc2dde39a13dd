/*
 * Turns a stored or still growing stream into FLV and feeds it to a sink in pieces. A Source is
 * opened, given its tracks with choose, optionally set to follow a live input, and placed with
 * start; after that next yields one packet at a time. writeFLV pulls those packets through an
 * FLVMaker, which puts the file header, metadata and codec setup before the first tag. Followed
 * streams are read in file order with parseNext, others through the seek index with seekNext.
 */
#include "output.h"

#include <limits.h>

#include <memory>

#include "bit.h"
#include "flv.h"
#include "stream.h"

namespace {
// Bytes made before they are handed to the sink: large enough that a write
// moves many tags, small enough to keep a viewer's memory low.
constexpr size_t sinkPiece = 65536;

// Reads the digits in [from, to) and sets out only on success. An empty range, a sign or a space
// fails. Ten digits at most keep v far from overflow, so the limit can be checked after the loop:
// 4294967296 has ten digits but fails a limit of UINT32_MAX.
bool parseNumber(const std::string& text, size_t from, size_t to, uint64_t limit, uint64_t& out) {
  if (from >= to || to - from > 10) return false;
  uint64_t v = 0;
  for (size_t i = from; i < to; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (uint64_t)(text[i] - '0');
  }
  if (v > limit) return false;
  out = v;
  return true;
}
}  // namespace

// Parses ids separated by commas, such as "1,2". An empty text, a doubled comma or a trailing one
// leaves an empty piece, which parseNumber refuses. tracks is untouched unless the whole list is
// good.
bool Output::parseTrackList(const std::string& text, std::vector<unsigned long>& tracks) {
  std::vector<unsigned long> got;
  size_t at = 0;
  while (true) {
    size_t comma = text.find(',', at);
    size_t end = comma == std::string::npos ? text.size() : comma;
    uint64_t v;
    if (!parseNumber(text, at, end, UINT32_MAX, v)) return false;
    got.push_back((unsigned long)v);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  tracks = got;
  return true;
}

bool Output::parseStartTime(const std::string& text, uint32_t& ms) {
  uint64_t v;
  if (!parseNumber(text, 0, text.size(), UINT32_MAX, v)) return false;
  ms = (uint32_t)v;
  return true;
}

// Source ----------------------------------------------------------------

Output::Source::Source()
    : file_(new QXSC::File()), keyTrack_(0), follow_(false), inputEnded_(true), firstPacket_(0) {}

bool Output::Source::open(const std::string& path) {
  file_.reset(new QXSC::File(path, false));
  if (!*file_) return false;
  firstPacket_ = file_->getBytePos();
  return true;
}

QXSC::Meta& Output::Source::meta() { return file_->getMeta(); }

// Fills the track set and picks the key track. One bad id in wanted fails the whole call and
// leaves no track chosen; an empty wanted takes the first video and the first audio track by id,
// whichever exist.
bool Output::Source::choose(const std::vector<unsigned long>& wanted, std::string& error) {
  tracks_.clear();
  std::map<uint32_t, QXSC::Track>& all = file_->getMeta().tracks;
  if (!wanted.empty()) {
    for (unsigned long id : wanted) {
      auto it = all.find((uint32_t)id);
      if (it == all.end() || (it->second.type != "video" && it->second.type != "audio")) {
        error = "Track " + std::to_string(id) + " is no audio or video track of the stream";
        tracks_.clear();
        return false;
      }
      tracks_.insert(id);
    }
  } else {
    bool video = false, audio = false;
    for (auto& t : all) {
      if (!video && t.second.type == "video") video = tracks_.insert(t.first).second;
      if (!audio && t.second.type == "audio") audio = tracks_.insert(t.first).second;
    }
    if (tracks_.empty()) {
      error = "The stream has no audio or video track";
      return false;
    }
  }
  // A video track is preferred because playback has to begin on a key frame: with audio 1 and
  // video 2 the key track is 2. Without video the first chosen track stays.
  keyTrack_ = (uint32_t)*tracks_.begin();
  for (unsigned long id : tracks_) {
    if (all[(uint32_t)id].type == "video") {
      keyTrack_ = (uint32_t)id;
      break;
    }
  }
  return true;
}

void Output::Source::follow(const std::string& stream) {
  follow_ = true;
  stream_ = stream;
}

// Moves the stream to the packet at pos, of that track and time. Positions
// past what seek_bpos takes (an int) are reached through the time index:
// seekNext leaves an unmerged file's stream at the start of the packet it
// read.
void Output::Source::rewindTo(uint64_t pos, uint64_t time, uint32_t track) {
  if (pos <= (uint64_t)INT_MAX) {
    file_->seek_bpos((int)pos);
    return;
  }
  file_->seek_time((unsigned int)time, track, true);
  file_->seekNext();
}

// The start of the last key frame of the key track at or before ms, found
// by reading on from the last key the index knows there, as far as the
// file goes: a live file's index lags behind its packets.
bool Output::Source::scanStart(int64_t ms, uint64_t& pos) {
  QXSC::Track& t = file_->getMeta().tracks[keyTrack_];
  uint64_t from = firstPacket_, fromTime = 0;
  // The loop relies on keys in rising time order. A key with position 0 is passed over, so from
  // stays at an earlier key or at the first packet.
  for (QXSC::Key& k : t.keys) {
    if ((int64_t)k.getTime() > ms) break;
    if (k.getBpos()) {
      from = k.getBpos();
      fromTime = k.getTime();
    }
  }
  rewindTo(from, fromTime, keyTrack_);
  bool video = t.type == "video";
  pos = from;
  uint64_t posTime = fromTime;
  for (;;) {
    file_->parseNext();
    QXSC::Packet& p = file_->getPacket();
    if (!p) break;
    if (p.getVersion() != 3 || (uint32_t)p.getTrackId() != keyTrack_) continue;
    if ((int64_t)p.getTime() > ms) break;
    // For audio every packet is a valid start. With a video key indexed at 4000, a later unindexed
    // one at 6000 and ms at 7000, the scan begins at 4000 and settles on 6000.
    if (!video || p.hasMember("keyframe")) {
      pos = file_->getLastReadPos();
      posTime = p.getTime();
    }
  }
  // The scan has read past the packet it found, so the stream goes back for next to read it.
  rewindTo(pos, posTime, keyTrack_);
  return true;
}

// Places the stream for the first call of next, so choose and, if wanted, follow must come before.
// A negative ms means no start time was given: a live followed stream then begins at its last key
// frame, an ended or stored one at its beginning.
void Output::Source::start(int64_t ms) {
  if (follow_) {
    inputEnded_ = !Util::streamAlive(stream_);
    uint64_t pos = firstPacket_;
    if (ms >= 0 || !inputEnded_)
      scanStart(ms >= 0 ? ms : INT64_MAX, pos);
    else
      rewindTo(firstPacket_, 0, keyTrack_);
    return;
  }
  file_->selectTracks(tracks_);  // every chosen track from its first packet
  if (ms < 0) return;
  // The last key of the key track at or before ms, then every track from
  // that key's time: seek_time alone would land after the key frame.
  QXSC::Track& t = file_->getMeta().tracks[keyTrack_];
  bool found = false;
  uint64_t keyTime = 0;
  for (QXSC::Key& k : t.keys) {
    if ((int64_t)k.getTime() > ms) break;
    keyTime = k.getTime();
    found = true;
  }
  if (found) file_->seek_time((unsigned int)keyTime);
}

// Gives the next packet in pack, which points at the file's own packet and so is good only until
// the following call. Wait is returned only when following, once the packets written so far are
// used up.
Output::Source::Result Output::Source::next(QXSC::Packet*& pack) {
  if (!follow_) {
    file_->seekNext();
    QXSC::Packet& p = file_->getPacket();
    if (!p) return End;
    pack = &p;
    return Packet;
  }
  for (;;) {
    file_->parseNext();
    QXSC::Packet& p = file_->getPacket();
    if (p) {
      if (p.getVersion() == 3 && tracks_.count((unsigned long)p.getTrackId())) {
        pack = &p;
        return Packet;
      }
      continue;
    }
    // End needs an empty read made after the input was seen to be gone; otherwise packets written
    // between the last read and the check would be lost.
    if (inputEnded_) return End;
    // Once the input has ended, one more pass reads what it wrote last.
    if (!Util::streamAlive(stream_)) {
      inputEnded_ = true;
      continue;
    }
    return Wait;
  }
}

// FLVMaker --------------------------------------------------------------

Output::FLVMaker::FLVMaker(QXSC::Meta& meta, const std::set<unsigned long>& tracks, bool live)
    : meta_(meta), tracks_(tracks), live_(live), headDone_(false) {}

void Output::FLVMaker::head(std::string& out, uint64_t time) {
  headDone_ = true;
  bool audio = false, video = false;
  // At most nine are used: duration, four for video and four for audio.
  const char* names[12];
  double values[12];
  size_t n = 0;
  double duration = 0;
  for (unsigned long id : tracks_) {
    QXSC::Track& t = meta_.tracks[(uint32_t)id];
    if ((double)t.lastms / 1000.0 > duration) duration = (double)t.lastms / 1000.0;
  }
  // A live stream's length isn't known yet, so none is announced.
  if (!live_) {
    names[n] = "duration";
    values[n++] = duration;
  }
  for (unsigned long id : tracks_) {
    QXSC::Track& t = meta_.tracks[(uint32_t)id];
    if (t.type == "video" && !video) {
      video = true;
      names[n] = "width";
      values[n++] = t.width;
      names[n] = "height";
      values[n++] = t.height;
      if (t.fpks > 0) {
        names[n] = "framerate";
        values[n++] = t.fpks / 1000.0;
      }
      names[n] = "videocodecid";
      values[n++] = FLV::videoCodecId(t.codec);
    }
    if (t.type == "audio" && !audio) {
      audio = true;
      names[n] = "audiosamplerate";
      values[n++] = t.rate;
      names[n] = "audiosamplesize";
      values[n++] = t.size;
      names[n] = "audiochannels";
      values[n++] = t.channels;
      names[n] = "audiocodecid";
      values[n++] = FLV::audioCodecId(t.codec, (uint32_t)t.rate);
    }
  }
  out += FLV::fileHeader(audio, video);
  std::string body = FLV::metaDataBody(names, values, n);
  FLV::appendTag(out, FLV::tagScript, 0, nullptr, 0, body.data(), body.size());
  char h[5];
  // Decoders need this setup data before the first frame, so it goes out here, stamped with the
  // first packet's time.
  for (unsigned long id : tracks_) {
    QXSC::Track& t = meta_.tracks[(uint32_t)id];
    if (t.init.empty()) continue;
    if (t.type == "video" && t.codec == "H264") {
      unsigned hl = FLV::videoHead(FLV::videoH264, true, true, 0, 0, h);
      FLV::appendTag(out, FLV::tagVideo, time, h, hl, t.init.data(), t.init.size());
    }
    if (t.type == "audio" && t.codec == "AAC") {
      unsigned hl = FLV::audioHead(0xAF, true, h);
      FLV::appendTag(out, FLV::tagAudio, time, h, hl, t.init.data(), t.init.size());
    }
  }
}

// Appends a whole tag, or for payloads of directMin bytes or more only its start, leaving the
// payload in direct. The caller must then send out, the payload and the tag's end, in that order.
bool Output::FLVMaker::tag(std::string& out, uint8_t type, uint64_t time, const char* h,
                           unsigned hl, const char* data, size_t len, Direct* direct,
                           size_t directMin) {
  if (!direct || len < directMin) return FLV::appendTag(out, type, time, h, hl, data, len);
  if (!FLV::appendTagStart(out, type, time, h, hl, len)) return false;
  direct->body = data;
  direct->len = len;
  direct->tagBodyLen = hl + len;
  return true;
}

bool Output::FLVMaker::add(std::string& out, QXSC::Packet& pack, Direct* direct, size_t directMin) {
  // Cleared first, so that a packet skipped below can't leave the previous payload to be sent
  // again.
  if (direct) direct->body = nullptr;
  uint32_t id = (uint32_t)pack.getTrackId();
  if (!tracks_.count(id)) return false;
  char* data = nullptr;
  unsigned int len = 0;
  pack.getString("data", data, len);
  if (!data || !len) return false;
  uint64_t time = pack.getTime();
  if (!headDone_) head(out, time);
  QXSC::Track& t = meta_.tracks[id];
  char h[5];
  if (t.type == "video") {
    int codec = FLV::videoCodecId(t.codec);
    if (codec < 0) return false;
    uint8_t adjust = t.init.empty() ? 0 : (uint8_t)t.init[0];
    unsigned hl = FLV::videoHead((unsigned)codec, pack.hasMember("keyframe"), false,
                                 pack.getInt("offset"), adjust, h);
    return tag(out, FLV::tagVideo, time, h, hl, data, len, direct, directMin);
  }
  int flags = FLV::audioFlags(t.codec, (uint32_t)t.rate, (uint32_t)t.size, (uint32_t)t.channels);
  if (t.type != "audio" || flags < 0) return false;
  unsigned hl = FLV::audioHead((uint8_t)flags, false, h);
  return tag(out, FLV::tagAudio, time, h, hl, data, len, direct, directMin);
}

// A stream that ended without a usable packet still yields a valid header and metadata.
void Output::FLVMaker::finish(std::string& out) {
  if (!headDone_) head(out, 0);
}

// Returns true when the source ends, false when the sink refuses data or active turns false during
// a wait. A null active means waiting goes on until the input ends.
bool Output::writeFLV(Source& source, const std::function<bool(const char*, size_t)>& sink,
                      const std::atomic<bool>* active, int pollMs) {
  FLVMaker maker(source.meta(), source.tracks(), source.following());
  std::string out;
  out.reserve(sinkPiece);
  for (;;) {
    QXSC::Packet* p = nullptr;
    Source::Result r = source.next(p);
    if (r == Source::Packet) {
      // Large payloads go to the sink from the packet itself: no copy, and
      // the buffer stays at about one piece.
      FLVMaker::Direct direct;
      // With a threshold of 32768, a payload of 40000 bytes goes straight to the sink while one of
      // 10000 is gathered in out.
      maker.add(out, *p, &direct, sinkPiece / 2);
      if (direct.body) {
        // The payload belongs to the packet, so it must be sent before next reads another.
        if (!sink(out.data(), out.size()) || !sink(direct.body, direct.len)) return false;
        out.clear();
        FLV::appendTagEnd(out, direct.tagBodyLen);
      } else if (out.size() >= sinkPiece) {
        if (!sink(out.data(), out.size())) return false;
        out.clear();
      }
      continue;
    }
    if (r == Source::End) maker.finish(out);
    // Also flushed before a wait, so that a live viewer gets the latest tags without a full piece
    // having to gather.
    if (!out.empty() && !sink(out.data(), out.size())) return false;
    out.clear();
    if (r == Source::End) return true;
    if (active && !active->load()) return false;
    Util::sleep(pollMs);
  }
}
