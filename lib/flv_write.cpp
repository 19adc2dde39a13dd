// Writing FLV: the file header, tags and the onMetaData script body.
#include <string.h>

#include "amf.h"
#include "bit.h"
#include "flv.h"

// Builds the pieces of an FLV stream as byte strings and keeps no state between calls. The file
// header comes first, followed by tags. videoHead or audioHead fills a small caller buffer and
// returns the length used, which goes to appendTag as the head before the payload. A caller that
// appends the payload itself brackets it with appendTagStart and appendTagEnd.
std::string FLV::fileHeader(bool audio, bool video) {
  char h[headerSize + prevSizeLen] = {'F', 'L', 'V', 1, 0, 0, 0, 0, (char)headerSize, 0, 0, 0, 0};
  h[4] = (char)((audio ? headerHasAudio : 0) | (video ? headerHasVideo : 0));
  return std::string(h, sizeof(h));
}

bool FLV::appendTagStart(std::string& out, uint8_t type, uint64_t time, const char* head,
                         size_t headLen, size_t bodyLen) {
  size_t size = headLen + bodyLen;
  // The size field has 24 bits. Checking before the first append leaves the contents of out
  // unchanged on false.
  if (size > 0xFFFFFF) return false;
  char h[tagHeaderSize];
  h[0] = (char)type;
  Bit::htob24(h + 1, (uint32_t)size);
  Bit::htob24(h + 4, (uint32_t)(time & 0xFFFFFF));
  // The top byte of the time follows its low 24 bits: 0x01000002 is stored as 00 00 02, then 01.
  h[7] = (char)((time >> 24) & 0xFF);
  Bit::htob24(h + 8, 0);
  out.append(h, tagHeaderSize);
  if (headLen) out.append(head, headLen);
  return true;
}

// tagBodyLen must count head and payload together, as appendTagStart did, or the trailing size
// will not match the tag.
void FLV::appendTagEnd(std::string& out, size_t tagBodyLen) {
  char prev[prevSizeLen];
  Bit::htobl(prev, (uint32_t)(tagHeaderSize + tagBodyLen));
  out.append(prev, prevSizeLen);
}

bool FLV::appendTag(std::string& out, uint8_t type, uint64_t time, const char* head, size_t headLen,
                    const char* body, size_t bodyLen) {
  out.reserve(out.size() + tagHeaderSize + headLen + bodyLen + prevSizeLen);
  if (!appendTagStart(out, type, time, head, headLen, bodyLen)) return false;
  if (bodyLen) out.append(body, bodyLen);
  appendTagEnd(out, headLen + bodyLen);
  return true;
}

// head needs room for 5 bytes, the longest case.
unsigned FLV::videoHead(unsigned id, bool keyframe, bool sequenceHeader, int32_t offset,
                        uint8_t adjust, char* head) {
  // A sequence header is a key frame's configuration: players expect it so.
  head[0] = (char)((((keyframe || sequenceHeader) ? frameKey : frameInter) << 4) | (id & 0x0F));
  if (id == videoH264) {
    head[1] = (char)(sequenceHeader ? avcSequenceHeader : avcNALU);
    if (sequenceHeader) offset = 0;
    // Clamped to the signed 24-bit range, since masking alone would flip the sign of larger
    // values; -1 is stored as FF FF FF.
    if (offset > 0x7FFFFF) offset = 0x7FFFFF;
    if (offset < -0x800000) offset = -0x800000;
    Bit::htob24(head + 2, (uint32_t)offset & 0xFFFFFF);
    return 5;
  }
  if (id == videoVP6 || id == videoVP6Alpha) {
    head[1] = (char)adjust;
    return 2;
  }
  return 1;
}

unsigned FLV::audioHead(uint8_t flags, bool sequenceHeader, char* head) {
  head[0] = (char)flags;
  // The codec is in the upper four bits, so 0xAF gives 10, AAC, which takes a second byte.
  if ((flags >> 4) != audioAAC) return 1;
  head[1] = (char)(sequenceHeader ? aacSequenceHeader : aacRaw);
  return 2;
}

std::string FLV::metaDataBody(const char* const* names, const double* values, size_t count) {
  AMF::Object root("", AMF::AMF0_CONTAINER);
  root.addContent(AMF::Object("", std::string("onMetaData"), AMF::AMF0_STRING));
  AMF::Object arr("", AMF::AMF0_ECMA_ARRAY);
  // names and values are parallel and must each hold count entries.
  for (size_t i = 0; i < count; ++i) {
    arr.addContent(AMF::Object(names[i], values[i], AMF::AMF0_NUMBER));
  }
  root.addContent(arr);
  return root.Pack();
}
