// The FLV container format: its constants, the fixed table between FLV codec
// ids and the suite's codec names, the codec configurations that give track
// fields, a bounded tag reader, the demuxer that turns tags into container
// packets with their track metadata, and the container file an input
// writes. Writing FLV follows at the end.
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
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "qxsc.h"
#include "qxscmeta.h"

#pragma GCC visibility push(default)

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
// samples (size 16), 1 for more than one channel. Codecs of one fixed rate
// (Nellymoser 16 and 8 kHz, ALAW, ULAW, MP3 8 kHz) get the rate bits 0,
// Speex those of 11 kHz, as ffmpeg writes them.
int audioFlags(const std::string& codec, uint32_t rate, uint32_t size, uint32_t channels);
// Per-codec header bytes at the start of a tag body, before the codec data:
// 5 for H264, 2 for VP6 and VP6Alpha, otherwise 1 (video); 2 for AAC,
// otherwise 1 (audio).
unsigned videoHeaderLen(unsigned id);
unsigned audioHeaderLen(unsigned id);

// Codec configuration and frame headers, for the track fields. Each reads
// only data[0, len) and answers false for bytes it cannot take (leaving
// the outputs unchanged).
// AVCDecoderConfigurationRecord: the display size of its first SPS (after
// cropping). False for a record or SPS that is cut, has another version,
// no SPS, or values no stream can have.
bool avcSize(const char* data, size_t len, uint32_t& width, uint32_t& height);
// AudioSpecificConfig: the output sample rate (for SBR the extension's) and
// the channel count (0 when the configuration leaves it to a program
// config element). False for fewer than 2 bytes, object type 0, a reserved
// rate index or a cut explicit rate.
bool aacConfig(const char* data, size_t len, uint32_t& rate, uint32_t& channels);
// The MPEG audio frame header at data: its sample rate and channel count.
bool mpegAudioHeader(const char* data, size_t len, uint32_t& rate, uint32_t& channels);
// The picture size of a Sorenson H.263 frame (the codec data of a tag).
bool h263Size(const char* data, size_t len, uint32_t& width, uint32_t& height);
// The image size of a Screen Video (1 or 2) frame.
bool screenSize(const char* data, size_t len, uint32_t& width, uint32_t& height);

// One tag as the reader found it. body points into the reader's buffer and
// is valid until the reader's next call.
struct Tag {
  uint8_t type = 0;   // the whole first byte: tagAudio, tagVideo, tagScript, or other
  uint32_t time = 0;  // ms, the extension byte included
  const char* body = nullptr;
  uint32_t size = 0;  // body bytes
  uint64_t pos = 0;   // byte position of the tag header in the source
};

// Reads an FLV source tag by tag: the file header, then each tag with the
// previous-tag size after it, which must be 11 + the tag's body size. Works
// from a descriptor (a file or a pipe; not closed here) or from memory
// (borrowed: the bytes must outlive the reader). Resumable: next() parses
// only bytes already read and asks for more with More, fill() reads once
// (blocking as the descriptor does), so a caller can act before it blocks.
// Never trusts a declared size: the buffer grows only when full, at most to
// what one tag needs (16 MiB + 15 bytes), so memory follows the bytes that
// arrived. One thread at a time; no copies.
class Reader {
 public:
  enum Status {
    Got,     // tag holds the next tag
    More,    // call fill(), then next() again
    End,     // the source ended after a whole tag (or after the header)
    NotFLV,  // the source is no FLV file (error() says why)
    Bad,     // damage at errorPos() (error() says what); nothing more is read
  };
  enum FillResult { Read, Ended, Interrupted, Failed };

  explicit Reader(int fd);
  Reader(const char* data, size_t len);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  Status next(Tag& tag);
  // One read() into the buffer. Ended: the source has no more bytes (also
  // after a failure); Interrupted: a signal came first (EINTR), call again
  // if going on; Failed: a read error (errno kept), after which the source
  // counts as ended. Memory sources are always Ended.
  FillResult fill();
  // The file header's flags (headerHasAudio, headerHasVideo), once read.
  uint8_t headerFlags() const { return flags_; }
  // Bytes of the source taken so far.
  uint64_t consumed() const { return base_ + begin_; }
  const std::string& error() const { return error_; }
  uint64_t errorPos() const { return errorPos_; }

 private:
  Status fail(Status s, uint64_t pos, const std::string& why);
  int fd_;
  char* buf_;
  size_t cap_;
  size_t begin_ = 0;   // first unparsed byte
  size_t end_ = 0;     // one past the last byte read
  uint64_t base_ = 0;  // source position of buf_[0]
  bool owned_;
  bool ended_ = false;
  int state_ = 0;      // 0 header, 1 skipping to the data offset, 2 tags, 3 done
  uint64_t skip_ = 0;  // bytes left to skip in state 1
  size_t want_ = 0;    // bytes the unit being parsed needs, for fill()
  uint8_t flags_ = 0;
  Status final_ = End;  // what next() answers once done
  std::string error_;
  uint64_t errorPos_ = 0;
};

// The script data of a tag, decoded: whether it decoded cleanly (no unknown
// marker, nothing cut, nesting within AMF::maxDepth), its name (the first
// value when it is a string) and, for "onMetaData" (also behind
// "@setDataFrame"), the numbers read from its object or ECMA array.
struct ScriptInfo {
  bool ok = false;
  std::string name;
  double width = 0, height = 0, framerate = 0;
  double audiosamplerate = 0, audiosamplesize = 0;
  bool hasStereo = false, stereo = false;
};
ScriptInfo readScript(const char* body, size_t len);

// Turns tags into container packets and keeps the stream's metadata: the
// video track is track 1 and the audio track track 2, each made when its
// first tag arrives, with codec, type, init and the fields above; every
// packet is folded into meta with the core Meta::update. One thread at a
// time.
class Demuxer {
 public:
  enum Result {
    Packet,  // out holds the tag's packet, already in meta
    None,    // nothing to store: script data, sequence headers, empty tags
    Bad,     // damage: error() and errorPos()
  };
  static constexpr uint32_t videoTrack = 1;
  static constexpr uint32_t audioTrack = 2;
  // bpos: where out will lie in the container file.
  Result take(const Tag& tag, uint64_t bpos, QXSC::Packet& out);
  // finalize() on every track with keys and parts; call once at the end.
  void finish();
  QXSC::Meta meta;
  // What was damaged (a sentence without the position), and where: the
  // byte position of its tag in the source.
  const std::string& error() const { return error_; }
  uint64_t errorPos() const { return errorPos_; }

 private:
  Result bad(const Tag& tag, const char* what);
  QXSC::Track& track(uint32_t id, const char* type, const char* codec);
  Result media(const Tag& tag, uint32_t id, uint64_t bpos, QXSC::Packet& out, const char* data,
               size_t len, int32_t offset, bool key);
  Result audio(const Tag& tag, uint64_t bpos, QXSC::Packet& out);
  Result video(const Tag& tag, uint64_t bpos, QXSC::Packet& out);
  ScriptInfo info_;              // the last onMetaData
  bool sizeFromStream_ = false;  // width/height came from the codec data
  bool rateFromStream_ = false;  // rate/channels came from an MP3 frame
  bool warnedOrder_ = false;
  bool warnedSkip_ = false;
  std::string error_;
  uint64_t errorPos_ = 0;
};

// The container file an input writes: packets at the front of the data
// file (which therefore starts with "QXP2"), and the stream header in the
// side file beside it (path + ".qxsh"), which is replaced whole by a rename,
// so that a reader opening either at any time finds a complete header that
// indexes only packets already in the data file, and never a packet cut
// short. Packets are copied into one batch of whole packets, written about
// 1 MiB at a time: measured, that beats writing large packets from where
// they were made (writev), the batch being hot in the cache.
class Recording {
 public:
  Recording() = default;
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  ~Recording();
  // Removes an old side file, then creates (or truncates) path. False with
  // FAIL "Could not create %s: %s".
  bool open(const std::string& path);
  // Where the next packet will lie.
  uint64_t position() const { return written_ + batch_.size(); }
  // Adds a whole packet; writes the batch when it holds 1 MiB or more.
  bool add(const QXSC::Packet& p);
  // Reserves the file's blocks up to bytes (without changing its size),
  // where the file system can; the data may go beyond. Without a call, the
  // blocks are reserved 64 MiB ahead as the data grows. close() gives back
  // what was not used.
  void reserve(uint64_t bytes);
  // Writes every added packet. False with ERROR "Could not write %s: %s".
  bool flush();
  // flush(), then the side file with meta as its header (written to a
  // temporary name, then renamed over it).
  bool writeHeader(QXSC::Meta& meta);
  void close();
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::string batch_;
  uint64_t written_ = 0;
  uint64_t allocated_ = 0;  // blocks reserved up to here
  bool preallocate_ = true;
};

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
// The same in two parts, for a body sent from where it lies rather than
// copied: appendTagStart appends the tag header and head of a tag whose
// body will have bodyLen bytes (false, nothing appended, when that is too
// large); after the body, appendTagEnd appends the previous-tag size of a
// tag body of headLen + bodyLen bytes.
bool appendTagStart(std::string& out, uint8_t type, uint64_t time, const char* head, size_t headLen,
                    size_t bodyLen);
void appendTagEnd(std::string& out, size_t tagBodyLen);
// The header bytes of a video tag body, written at head (room for 5): the
// frame type (key or inter) and codec id; for H264 the packet type (a
// sequence header or NAL units) and the composition offset as a signed
// 24-bit value, limited to its range; for VP6 and VP6Alpha the adjustment
// byte. Returns their count, videoHeaderLen(id).
unsigned videoHead(unsigned id, bool keyframe, bool sequenceHeader, int32_t offset, uint8_t adjust,
                   char* head);
// The header bytes of an audio tag body at head (room for 2): the
// sound-format byte (audioFlags), and for AAC the packet type. Returns their
// count.
unsigned audioHead(uint8_t flags, bool sequenceHeader, char* head);
// The body of an onMetaData script tag: the AMF0 string "onMetaData" and an
// ECMA array of count numbers, named names[i] with values[i], in order.
std::string metaDataBody(const char* const* names, const double* values, size_t count);
}  // namespace FLV
#pragma GCC visibility pop
#endif  // VORN_FLV_H
