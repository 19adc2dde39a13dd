// Container files made with the library alone (QXSC::File, Meta and
// genericFill), for the tests of the programs and areas that read them,
// and a small FLV tag walker to look at what the outputs make of them.
#ifndef VORN_TEST_CONTAINER_UTIL_H
#define VORN_TEST_CONTAINER_UTIL_H
#include <stdint.h>

#include <string>
#include <vector>

#include "bit.h"
#include "qxsc.h"
#include "qxscfile.h"
#include "qxscmeta.h"

namespace testutil {

// One media packet of a made file.
struct MediaPkt {
  uint32_t track;
  uint64_t time;
  int32_t offset;
  bool key;
  unsigned size;
};

// Payload bytes that tell packets apart.
inline std::string mediaPayload(const MediaPkt& p) {
  std::string d(p.size, '\0');
  for (unsigned i = 0; i < p.size; ++i) d[i] = (char)(p.track * 31 + p.time * 7 + i);
  return d;
}

inline QXSC::Track& addTrack(QXSC::Meta& m, uint32_t id, const std::string& type,
                             const std::string& codec, const std::string& init = "") {
  QXSC::Track& t = m.tracks[id];
  t.trackID = id;
  t.type = type;
  t.codec = codec;
  t.init = init;
  if (type == "video") {
    t.width = 320;
    t.height = 240;
    t.fpks = 25000;
  } else {
    t.rate = 44100;
    t.size = 16;
    t.channels = 2;
  }
  return t;
}

// The bytes of a container file: the header of tracks (their properties as
// in tracks, the index built with Meta::update), then the packets in the
// order given, each with its byte position. Positions depend on the
// header's size, which does not depend on them: made once to learn the
// size, then again with the real positions.
inline std::string containerBytes(const QXSC::Meta& tracks, const std::vector<MediaPkt>& pkts) {
  uint64_t base = 1;
  for (int round = 0; round < 2; ++round) {
    QXSC::Meta m = tracks;
    std::string body;
    uint64_t pos = base;
    for (const MediaPkt& p : pkts) {
      std::string d = mediaPayload(p);
      QXSC::Packet q;
      q.genericFill((long long)p.time, p.offset, p.track, d.data(), d.size(), pos, p.key);
      m.update(q);
      body.append(q.getData(), q.getDataLen());
      pos += q.getDataLen();
    }
    std::string head(m.getSendLen(), '\0');
    m.writeTo(&head[0]);
    if (round == 1) return head + body;
    base = head.size();
  }
  return "";
}

// Video track 1 (H264, an init) and audio track 2 (AAC): video every 40 ms
// with a key frame every keyEvery frames and composition offsets, audio
// every 23 ms, interleaved by time, for ms milliseconds.
inline std::vector<MediaPkt> avPackets(uint64_t ms, int keyEvery = 25, unsigned videoSize = 900) {
  std::vector<MediaPkt> out;
  uint64_t v = 0, a = 0;
  int frame = 0;
  while (v < ms || a < ms) {
    if (v <= a && v < ms) {
      out.push_back({1, v, (frame % 3) * 40, frame % keyEvery == 0, videoSize + frame % 7});
      v += 40;
      ++frame;
    } else {
      out.push_back({2, a, 0, false, 200 + (unsigned)(a % 11)});
      a += 23;
    }
  }
  return out;
}

inline QXSC::Meta avTracks() {
  QXSC::Meta m;
  addTrack(m, 1, "video", "H264", std::string("\x01\x64\x00\x1f\xff\xe1", 6));
  addTrack(m, 2, "audio", "AAC", std::string("\x12\x10", 2));
  return m;
}

// One tag of an FLV stream.
struct Tag {
  uint8_t type;
  uint32_t time;  // with the extension byte
  std::string body;
};

// Walks an FLV stream: false when it is not whole (a cut tag, a wrong
// previous-tag size, a wrong header).
inline bool walkFLV(const std::string& flv, std::vector<Tag>& tags, uint8_t* flags = nullptr) {
  tags.clear();
  if (flv.size() < 13 || flv.compare(0, 3, "FLV") != 0) return false;
  if (flags) *flags = (uint8_t)flv[4];
  size_t at = 13;
  while (at < flv.size()) {
    if (flv.size() - at < 15) return false;
    Tag t;
    t.type = (uint8_t)flv[at];
    uint32_t size = (uint32_t)Bit::btoh24(&flv[at + 1]);
    t.time = (uint32_t)Bit::btoh24(&flv[at + 4]) | ((uint32_t)(uint8_t)flv[at + 7] << 24);
    if (flv.size() - at < 15 + (size_t)size) return false;
    t.body = flv.substr(at + 11, size);
    if (Bit::btohl(&flv[at + 11 + size]) != 11 + size) return false;
    tags.push_back(t);
    at += 15 + size;
  }
  return true;
}

}  // namespace testutil

#endif  // VORN_TEST_CONTAINER_UTIL_H
