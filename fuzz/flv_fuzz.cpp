// FLV reading of arbitrary bytes: the tag reader over memory, every tag
// through the demuxer. Tags stay inside the data, each packet's payload is
// a piece of its tag's body, and the index holds exactly the packets made.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>

#include "diag.h"
#include "flv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Util::DebugLevel::printDebugLevel = 0;
  const char* bytes = (const char*)data;
  FLV::Reader reader(bytes, size);
  FLV::Demuxer demux;
  QXSC::Packet packet;
  std::map<uint32_t, size_t> made;
  uint64_t bpos = 0, lastPos = 0;
  bool first = true;
  for (;;) {
    FLV::Tag tag;
    FLV::Reader::Status st = reader.next(tag);
    if (st == FLV::Reader::More) {
      if (reader.fill() != FLV::Reader::Ended) abort();  // memory never has more
      continue;
    }
    if (st != FLV::Reader::Got) {
      if ((st == FLV::Reader::Bad || st == FLV::Reader::NotFLV) && reader.error().empty()) abort();
      break;
    }
    if (tag.body < bytes || tag.body + tag.size > bytes + size) abort();
    if ((uint64_t)(tag.body - bytes) != tag.pos + FLV::tagHeaderSize) abort();
    if (!first && tag.pos <= lastPos) abort();
    first = false;
    lastPos = tag.pos;
    FLV::Demuxer::Result r = demux.take(tag, bpos, packet);
    if (r == FLV::Demuxer::Bad) {
      if (demux.errorPos() != tag.pos || demux.error().empty()) abort();
      break;
    }
    if (r != FLV::Demuxer::Packet) continue;
    char* payload = nullptr;
    unsigned int len = 0;
    packet.getString("data", payload, len);
    if (!len || len > tag.size) abort();
    if (memcmp(payload, tag.body + tag.size - len, len) != 0) abort();
    ++made[(uint32_t)packet.getTrackId()];
    bpos += (uint64_t)packet.getDataLen();
  }
  demux.finish();
  for (auto& t : demux.meta.tracks) {
    if (t.second.parts.size() != made[t.first]) abort();
  }
  return 0;
}
