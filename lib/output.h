// What outputs share: a container file read for one viewer (the chosen
// tracks, a start at a key frame, a live file followed while its input
// writes it) and the FLV made of it.
//
// Each viewer has a Source of its own, with its own QXSC::File, so that a
// slow or vanished viewer never holds up another. No lock: a Source and a
// FLVMaker belong to one thread at a time.
#ifndef VORN_OUTPUT_H
#define VORN_OUTPUT_H
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qxsc.h"
#include "qxscfile.h"
#include "qxscmeta.h"

#pragma GCC visibility push(default)

namespace Output {

// A list of track numbers as "1" or "1,3,4". False for anything else (an
// empty item, a sign, a number of 2^32 or more).
bool parseTrackList(const std::string& text, std::vector<unsigned long>& tracks);
// A start time in milliseconds: decimal digits only, below 2^32. False for
// anything else (negative, huge, not a number).
bool parseStartTime(const std::string& text, uint32_t& ms);

// The packets of a container file's chosen tracks, from a start, for one
// viewer. Copies are not meant: one Source per viewer.
class Source {
 public:
  Source();
  // Opens the container file. False when it cannot be opened (the file's
  // own messages say why).
  bool open(const std::string& path);
  QXSC::Meta& meta();
  // Chooses the tracks to read: the wanted ones, each of which must exist
  // and be audio or video; without any, the first video and the first audio
  // track. False with the reason in error when none can be chosen.
  bool choose(const std::vector<unsigned long>& wanted, std::string& error);
  const std::set<unsigned long>& tracks() const { return tracks_; }
  // Follows the file while the input of stream holds its input lock
  // (Util::streamAlive): at the end of the file next() says Wait instead of
  // End until the input has ended and every packet it wrote has been read.
  // Call before start(). Packets are then read in the order the input wrote
  // them, which for a live input is the order they arrived in.
  void follow(const std::string& stream);
  bool following() const { return follow_; }
  // Starts every chosen track at the last key frame of the first chosen
  // video track (else of the first chosen track) at or before ms; ms < 0 is
  // the start of the file, or, while following a running input, the last
  // key frame written so far (a viewer joins live). Times stay as they are.
  void start(int64_t ms);

  enum Result { Packet, Wait, End };
  // The next packet of the chosen tracks in time order (Packet, with pack
  // pointing at it until the next call), Wait while following and no
  // further whole packet is in the file yet, or End.
  Result next(QXSC::Packet*& pack);

 private:
  bool scanStart(int64_t ms, uint64_t& pos);
  void rewindTo(uint64_t pos, uint64_t time, uint32_t track);
  std::unique_ptr<QXSC::File> file_;  // one per viewer; null until open()
  std::set<unsigned long> tracks_;
  uint32_t keyTrack_;  // the track whose keys decide the start
  bool follow_;
  bool inputEnded_;  // the input had ended before the last look at the end
  std::string stream_;
  uint64_t firstPacket_;  // where the packets start, after the header
};

// Builds FLV from a Source's packets: the file header, onMetaData and the
// sequence headers before the first packet, then one tag per packet. Tags
// of tracks whose codec FLV cannot carry are left out. Appends to a buffer
// the caller empties as it sends it.
class FLVMaker {
 public:
  FLVMaker(QXSC::Meta& meta, const std::set<unsigned long>& tracks, bool live);
  // A tag body left where it lies, in the packet: the caller sends out,
  // then these bytes, and then the tag's end (FLV::appendTagEnd of
  // tagBodyLen).
  struct Direct {
    const char* body = nullptr;
    size_t len = 0;
    size_t tagBodyLen = 0;
  };
  // The head (once, before the first tag), then pack's tag. False when the
  // packet has no tag (another track, an unknown codec, too large a body).
  // With direct, a payload of at least directMin bytes is not copied into
  // out but handed back there (direct->body stays null otherwise); it
  // points into pack and lives as long as pack stays unchanged.
  bool add(std::string& out, QXSC::Packet& pack, Direct* direct = nullptr, size_t directMin = 0);
  // The head alone, when it was not written yet (a stream without packets).
  void finish(std::string& out);

 private:
  void head(std::string& out, uint64_t time);
  bool tag(std::string& out, uint8_t type, uint64_t time, const char* h, unsigned hl,
           const char* data, size_t len, Direct* direct, size_t directMin);
  QXSC::Meta& meta_;
  std::set<unsigned long> tracks_;
  bool live_;
  bool headDone_;
};

// Writes the FLV of source to sink until the end, until sink returns false
// (the viewer went away) or, while waiting for a live file to grow, until
// active turns false. Bytes are handed to sink in pieces of about 64 KiB,
// and whatever is made is handed over before each wait, so a live viewer
// gets each packet at once. The result: whether the whole stream was sent.
bool writeFLV(Source& source, const std::function<bool(const char*, size_t)>& sink,
              const std::atomic<bool>* active = nullptr, int pollMs = 50);

}  // namespace Output

#pragma GCC visibility pop
#endif  // VORN_OUTPUT_H
