// The FLV container format: its constants, the fixed table between FLV codec
// ids and the suite's codec names, and (below) reading FLV files tag by tag.
//
// What a media packet holds. A container packet made from an FLV tag holds
// the codec data only: the tag body after its per-codec header bytes.
//  - Audio: after the sound-format byte; for AAC also after the packet-type
//    byte. The sound-format byte follows from the track (audioFlags below).
//  - Video: after the frame-type/codec byte; for H264 also after the
//    packet-type byte and the signed 24-bit composition time, which is the
//    packet's offset; for VP6 and VP6Alpha also after the one adjustment
//    byte, which is the track's init. The frame type follows from the
//    packet's key-frame flag (1 key, 2 inter).
//  - Sequence headers (AVC packet type 0, AAC packet type 0) are the track's
//    init and never packets; AVC end-of-sequence tags, video info frames and
//    empty tags are dropped.
// These are the bytes a demuxer hands a decoder, so a writer rebuilds each
// tag from packet and track alone, and ffprobe's data hashes of the source
// and the rebuilt file are those of the packets.
#ifndef VORN_FLV_H
#define VORN_FLV_H
#include <stdint.h>

#include <string>

namespace FLV {
// Tag types.
constexpr uint8_t tagAudio = 8;
constexpr uint8_t tagVideo = 9;
constexpr uint8_t tagScript = 18;

// "FLV", version 1, flags, data offset 9; then the first previous-tag size
// (0). Each tag: type, 24-bit body size, 24-bit time, 8-bit time extension
// (bits 24-31), 24-bit stream id (0), body, 32-bit previous-tag size
// (11 + body size).
constexpr unsigned headerSize = 9;
constexpr unsigned tagHeaderSize = 11;
constexpr unsigned prevSizeLen = 4;
constexpr uint8_t headerHasAudio = 0x04;
constexpr uint8_t headerHasVideo = 0x01;

// Video frame types (high nibble of the first body byte).
constexpr uint8_t frameKey = 1;
constexpr uint8_t frameInter = 2;
constexpr uint8_t frameDisposable = 3;
constexpr uint8_t frameGeneratedKey = 4;
constexpr uint8_t frameInfo = 5;

// Codec ids (low nibble of a video tag's first byte, high nibble of an
// audio tag's first byte).
constexpr uint8_t videoH263 = 2;
constexpr uint8_t videoScreen = 3;
constexpr uint8_t videoVP6 = 4;
constexpr uint8_t videoVP6Alpha = 5;
constexpr uint8_t videoScreen2 = 6;
constexpr uint8_t videoH264 = 7;
constexpr uint8_t audioPCM = 0;  // platform byte order
constexpr uint8_t audioADPCM = 1;
constexpr uint8_t audioMP3 = 2;
constexpr uint8_t audioPCMLE = 3;
constexpr uint8_t audioNelly16k = 4;
constexpr uint8_t audioNelly8k = 5;
constexpr uint8_t audioNelly = 6;
constexpr uint8_t audioALAW = 7;
constexpr uint8_t audioULAW = 8;
constexpr uint8_t audioAAC = 10;
constexpr uint8_t audioSpeex = 11;
constexpr uint8_t audioMP38k = 14;

// AVC and AAC packet types (the byte after the first body byte).
constexpr uint8_t avcSequenceHeader = 0;
constexpr uint8_t avcNALU = 1;
constexpr uint8_t avcEndOfSequence = 2;
constexpr uint8_t aacSequenceHeader = 0;
constexpr uint8_t aacRaw = 1;

// The codec table, fixed:
//   video 2 H263, 3 ScreenVideo1, 4 VP6, 5 VP6Alpha, 6 ScreenVideo2, 7 H264
//   audio 0 PCMPE (platform byte order), 1 ADPCM, 2 MP3, 3 PCM (little
//         endian), 4/5/6 Nellymoser (16 kHz mono, 8 kHz mono, any rate),
//         7 ALAW, 8 ULAW, 10 AAC, 11 Speex, 14 MP3 (8 kHz)
// Names of an id; "" for an id without a codec (1, 8-15 video; 9, 12, 13,
// 15 audio) or above 15.
const char* videoCodecName(unsigned id);
const char* audioCodecName(unsigned id);
// The id of a name (exact, case-sensitive); -1 for a name the table lacks.
// Audio needs the rate: MP3 at 8000 Hz is 14, Nellymoser at 16000 Hz is 4,
// at 8000 Hz 5, otherwise 6.
int videoCodecId(const std::string& codec);
int audioCodecId(const std::string& codec, uint32_t rate);

// The rate an audio tag's rate bits (2-3) name: 5512, 11025, 22050, 44100.
uint32_t rateOfIndex(unsigned index);
// The rate bits for a rate: the index of the nearest of the four above, so
// 48000 (MP3) is 3 and 8000 is 0.
unsigned indexOfRate(uint32_t rate);
// The sound-format byte for an audio track, or -1 for a codec the table
// lacks. AAC is always 0xAF; otherwise id << 4, the rate bits, 2 for 16-bit
// samples (size 16), 1 for more than one channel.
int audioFlags(const std::string& codec, uint32_t rate, uint32_t size, uint32_t channels);
// Per-codec header bytes at the start of a tag body, before the codec data:
// 5 for H264, 2 for VP6 and VP6Alpha, otherwise 1 (video); 2 for AAC,
// otherwise 1 (audio).
unsigned videoHeaderLen(unsigned id);
unsigned audioHeaderLen(unsigned id);

// Writing FLV (lib/flv_write.cpp)
// The writer builds tags from their parts; which bytes a media packet's tag
// holds (see the top of this header) is its caller's choice. Times are
// milliseconds; tags carry 32 of their bits (the extension byte holds bits
// 24-31), so later times wrap as the format does.

// The 9-byte file header with the kinds of tags that follow, then the first
// previous-tag size (0): 13 bytes.
std::string fileHeader(bool audio, bool video);
// Appends one whole tag to out: the 11-byte tag header, head and body as the
// tag body, and the previous-tag size. A body of 16 MiB or more cannot be
// framed: nothing is appended and the result is false.
bool appendTag(std::string& out, uint8_t type, uint64_t time, const char* head, size_t headLen,
               const char* body, size_t bodyLen);
// The header bytes of a video tag body, written at head (room for 5): the
// frame type (key or inter) and codec id; for H264 the packet type (a
// sequence header or NAL units) and the composition offset as a signed
// 24-bit value, limited to its range; for VP6 and VP6Alpha the adjustment
// byte. Returns their count, videoHeaderLen(id).
unsigned videoHead(unsigned id, bool keyframe, bool sequenceHeader, int32_t offset,
                   uint8_t adjust, char* head);
// The header bytes of an audio tag body at head (room for 2): the
// sound-format byte (audioFlags), and for AAC the packet type. Returns their
// count.
unsigned audioHead(uint8_t flags, bool sequenceHeader, char* head);
// The body of an onMetaData script tag: the AMF0 string "onMetaData" and an
// ECMA array of count numbers, named names[i] with values[i], in order.
std::string metaDataBody(const char* const* names, const double* values, size_t count);
}  // namespace FLV
#endif  // VORN_FLV_H
