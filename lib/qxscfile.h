// QXSC container files: a stream header packet followed by media packets,
// read one after the other or in time order across a chosen set of tracks,
// and written by appending or by overwriting in place.
//
// A File owns one buffered stream. Copies share the open file through a
// duplicated descriptor (and so share its offset in the kernel); every
// access to the stream therefore starts by seeking to this object's own
// position, and bytes it read ahead are dropped once another copy used the
// descriptor, so copies never disturb one another's reading and see one
// another's writes. Positions are 64-bit throughout, so files past 2 GiB and
// 4 GiB read and seek correctly; the few interfaces that take an int
// position cannot name those bytes (a negative int fails). No lock: an
// object and all its copies are used by one thread at a time.
#ifndef VORN_QXSCFILE_H
#define VORN_QXSCFILE_H
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "json.h"
#include "qxsc.h"
#include "qxscmeta.h"

namespace QXSC {

// Where the next packet of a track lies: its time (ms), the byte position of
// its first byte, and the track number. Ordered by time, then by track
// number; two positions of equal time and track are equivalent, so a set
// holds one of them.
struct seekPos {
  bool operator<(const seekPos& rhs) const {
    return seekTime != rhs.seekTime ? seekTime < rhs.seekTime : trackID < rhs.trackID;
  }
  uint64_t seekTime;
  uint64_t bytePos;
  uint32_t trackID;
};

// A container file: the stream header at byte 0 ("QXSC", big-endian payload
// length, the metadata), then packets. A file that starts with a data or
// command packet takes its metadata from the side file named like it plus
// ".qxsh".
//
// Reading never trusts a length field: a packet or header is only read (and
// memory only taken for it) when the file really holds all of its bytes, so
// a truncated file, or one that is still being written, ends reading with an
// empty packet and only whole packets are ever delivered. Reads go through
// read-ahead windows of 256 KiB, at most four: after the file was cut,
// packets that were read ahead before the cut may still be delivered, whole
// as they were.
class File {
 public:
  // Not open.
  File();
  // create truncates or makes the file and writes an empty header ("QXSC"
  // and a zero length); failure to open it or to write that header: ERROR
  // "Could not create file %s: %s", and the object stays closed.
  // Otherwise opens an existing file for reading and writing; failures:
  // HIGH "Could not open file %s", ERROR "Can't read file contents of %s",
  // ERROR "%s is not a valid QXSC file". Then reads the metadata (following
  // the header chain, or from the side file) and leaves the stream at the
  // first packet. Test the result with operator bool.
  File(std::string filename, bool create = false);
  // Shares rhs's file through dup() (a stream opened "w+b" when rhs created
  // its file, "r+b" otherwise) and copies the metadata, the current packet
  // (when valid) and the positions. Pending seek positions and selected
  // tracks are not copied. A copy of a closed file is closed; a failed dup()
  // gives a closed copy and ERROR "Could not share file: %s".
  File(const File& rhs);
  File& operator=(const File& rhs);
  ~File();

  // The stream is open.
  explicit operator bool() const;
  Meta& getMeta();
  // The packet of the last read; empty after a failed one.
  Packet& getPacket();
  // Where the last read started: the packet parseNext or seekNext gave.
  uint64_t getLastReadPos();
  // Where this object reads or writes next.
  uint64_t getBytePos();
  // The end of the file as last seen; it grows as this object writes or
  // finds the file grown.
  uint64_t getBytePosEOF();
  // The stream's end-of-file indicator: the last read ran into the end.
  bool reachedEOF();

  // Moves the stream to bytePos; false (and no move) when that fails, for
  // instance for a negative position.
  bool seek_bpos(int bytePos);
  // Reads the stream header packet at pos into the metadata and follows its
  // "moreheader" chain, but only forward: a header pointing at itself or
  // back is not followed (WARN). The chain takes all 64 bits of the stored
  // integer, so it reaches headers past 2 GiB. The last header read marks
  // the stream as video on demand unless it is live. Failures leave empty
  // metadata: INFO "End of file reached while reading header @ %d", ERROR
  // "Could not read header @ %d", "Invalid header - %.4s != %.4s  @ %i", "Could not read
  // header size @ %i" or "Could not read header packet @ %i" (also when the
  // length promises more than the file holds).
  void readHeader(int pos);

  // Overwrites the first header's payload. Without force the new payload
  // must be as long as the current one: else ERROR "Could not overwrite
  // header - not equal size" and false, nothing written. With force the
  // length field is rewritten too; whatever follows the header is then
  // overwritten or misaligned. Leaves the stream just after the header;
  // true when both the length and the payload were written.
  bool writeHeader(std::string& header, bool force = false);
  // Appends a stream header packet with this payload; its position, or 0
  // when a write failed.
  uint64_t addHeader(std::string& header);
  // Appends these bytes (one or more whole packets) at the end; true when
  // all were written.
  bool writePacket(std::string& newPacket);
  // Appends the value's network packet form (toNetPacked).
  bool writePacket(JSON::Value& newPacket);
  // Overwrites the bytes at bytePos with newPacket; true when all were
  // written.
  bool rewritePacket(std::string& newPacket, int bytePos);

  // Reads the packet at the stream position ("QXSC", "QXPD", "QXP2" or
  // "QXCM") into the current packet (a copy) and leaves the stream after
  // it. Failures give an empty packet and leave the stream where the read
  // started, so that a retry after the file has grown reads the whole
  // packet: INFO "End of file reached @ %d", ERROR "Could not read header
  // @ %d", "Invalid packet header @ %#x: %.4s", "Could not read packet size
  // @ %#x", "Could not read packet @ %d".
  void parseNext();

  // Reads the selected tracks from time 0: replaces the selection, drops
  // every pending seek position and calls seek_time(0).
  //
  // Selecting, seeking every selected track and reading in time order each
  // read the file about once, whatever the header declares: a track that
  // has no packets (or none late enough) where a search already went is
  // not searched for there again, and a track's first packet in a stretch
  // already walked is found without walking it. Pending positions are a
  // heap, so each packet read costs the logarithm of the selected tracks.
  // Searching for a track's next packet still steps over the packets of
  // the tracks that lie between.
  void selectTracks(std::set<unsigned long>& tracks);
  // Drops every pending seek position and schedules each selected track's
  // first packet at or after ms. Always true.
  bool seek_time(unsigned int ms);
  // Schedules the first "QXP2" packet of trackNo at or after ms, scanning
  // from the track's last key at or before ms (or from the current packet
  // when it is already further on and not forceSeek). False, with nothing
  // scheduled, when the scan reaches the end (WARN "Could not read header
  // from file. Much sadface." or "Reached EOF during seek to ...") or meets
  // bytes that are no packet twice (WARN "Invalid header during seek to
  // ..."; the first time the scan restarts from byte 0).
  bool seek_time(unsigned int ms, unsigned int trackNo, bool forceSeek = false);
  // Reads the earliest scheduled packet (ties by track number) and schedules
  // the next packet of its track, which always lies after it in the file, so
  // every packet of the selected tracks is delivered once and in time order
  // (a track's own packets are expected in time order in the file). The
  // stream is then left after the packet in a merged file, at its start
  // otherwise.
  // Gives an empty packet when nothing is scheduled (WARN "No seek positions
  // set - returning empty packet.") or the packet cannot be read (the
  // messages of parseNext, with "End of file reached while seeking @ %i" and
  // "Could not seek to next @ %i" for the magic).
  void seekNext();
  // The current packet starts a key: its "keyframe" member is set, or its
  // time is that of the first key of its track at or after it.
  bool atKeyframe();

 private:
  void open(const std::string& filename, bool create, bool sideFile);
  void close();
  void unbuffer();
  bool seekTo(uint64_t pos);
  void backTo(uint64_t pos);
  void claim();
  void dropWindows();
  void walk(uint64_t from, uint64_t to, const char* header);
  struct SeenHint;
  bool skipWalked(uint64_t& bytePos, uint32_t trackNo, uint64_t want, SeenHint* hints,
                  uint64_t& quietUntil);
  void refreshSize();
  const char* fill(uint64_t pos, size_t len);
  size_t streamRead(uint64_t pos, char* dst, size_t len, bool& atEnd);
  const char* view(uint64_t pos, size_t len);
  bool readAt(uint64_t pos, char* dst, size_t len);
  const char* peek(uint64_t pos, size_t len);
  const char* inWindow(uint64_t pos, uint64_t len);
  bool writeAt(uint64_t pos, const char* src, size_t len);
  bool append(const char* src, size_t len, uint64_t* at);
  uint64_t fileSize();
  int readBody(uint64_t start, const char*& packet, uint32_t& total);
  void readHeaderAt(int64_t pos);
  bool seekTrack(uint64_t ms, uint32_t trackNo, bool forceSeek);
  void schedule(const seekPos& p);
  bool scanFrom(uint64_t fromPos, uint64_t ms, uint32_t trackNo, uint64_t minPos, seekPos& found);

  uint64_t endPos_;
  Packet myPack_;
  Meta metadata_;
  uint64_t lastReadPos_;
  FILE* F_;
  uint64_t headerSize_;
  char buffer_[20];  // magics, lengths and the fixed "QXP2" header
  bool created_;
  // The pending seek positions: a heap, earliest (by seekPos order, then
  // the order they came in) at the front. Of equivalent positions only the
  // first one that came in is read: the others are dropped as it is taken.
  struct Pending {
    seekPos pos;
    uint64_t order;
  };
  static bool later(const Pending& a, const Pending& b);
  bool takeEarliest(seekPos& cur);
  std::vector<Pending> currentPositions_;
  uint64_t pendingCount_;
  std::set<unsigned long> selectedTracks_;
  uint64_t pos_;  // where this object reads or writes next
  bool eof_;      // the last read ran into the end of the file
  // Which of the objects sharing the descriptor used it last.
  std::shared_ptr<const File*> user_;
  // Bytes read ahead, in a few windows: reading in time order reads on at
  // one place in the file per track, and tracks may lie apart, so each
  // place keeps a window of its own and is read like a stream.
  struct Window {
    std::unique_ptr<char[]> bytes;  // taken at first use
    uint64_t start = 0;             // len bytes of the file from start
    size_t len = 0;
    size_t lastRead = 0;    // bytes asked of the stream at the last fill
    uint64_t lastView = 0;  // end of the last bytes asked of it
    uint64_t hopBack = 0;   // longest hop back from there so far
    uint64_t used = 0;      // when it last gave bytes
    // Notes that the len bytes at pos were asked of it.
    void noteView(uint64_t pos, uint64_t len) {
      if (pos < lastView && lastView - pos > hopBack) hopBack = lastView - pos;
      lastView = pos + len;
    }
  };
  static constexpr int windowCount = 4;
  Window windows_[windowCount];
  Window* win_;        // the window that gave bytes last
  uint64_t useClock_;  // counts uses, to drop the least recently used window
  // Stretches of the file already walked packet by packet, and where in
  // each the first packet of every track in it starts, where its last one
  // ends and its latest time: the search for a track's packet skips a
  // stretch that holds no more of that track late enough, and jumps to its
  // first one in a stretch, so that a track ending early, lying apart from
  // the others, or declared by the header without any packets is not
  // searched for through the same bytes again and again. Every selected
  // track met is noted, other tracks only up to a few per stretch (a
  // stretch that met more cannot tell about those). Marks note a packet
  // start about every 2^grainBits bytes, so that a search from a packet
  // start the stretch did not note, such as a key's, is told from the next
  // mark on. Bounded in count, in marks, and in tracks by the selection;
  // dropped with the windows and when the selection changes.
  static constexpr int walkExtras = 8;
  static constexpr size_t walkMarks = 4096;
  struct Seen {
    uint64_t first;    // where its first packet in the stretch starts
    uint64_t after;    // where its last packet in the stretch ends
    uint64_t maxTime;  // the latest time of its packets there, as seeking counts
  };
  struct Walked {
    uint64_t start = 0;  // a chain of whole packets from start to end
    uint64_t end = 0;
    uint64_t lastHeader = 0;  // where its last packet starts
    uint64_t used = 0;
    uint64_t generation = 0;  // counts resets
    int extras = 0;           // tracks noted that are not selected
    bool partial = false;     // a track was met and not noted
    std::unordered_map<uint32_t, Seen> tracks;
    uint32_t lastTrack = 0;  // the track noted last, and its entry
    Seen* lastSeen = nullptr;
    int grainBits = 16;           // marks[i]: first packet start at or after
    std::vector<uint64_t> marks;  // start + (i << grainBits)
    void reset(uint64_t from);
    void mark(uint64_t from);
    bool isMark(uint64_t pos) const;
  };
  static constexpr int walkedCount = 4;
  Walked walked_[walkedCount];
  // A search's own note of what each stretch holds of its track, so that
  // it looks the track up once per stretch and not at every step.
  struct SeenHint {
    uint64_t generation = ~0ull;
    const Seen* seen = nullptr;
  };
  int walkedLive_;                   // stretches not empty
  Walked* lastWalked_;               // the one noted last
  uint64_t walkedEnd_;               // no stretch ends after this
  std::unique_ptr<char[]> scratch_;  // packets too long for the window
  size_t scratchSize_;
};

}  // namespace QXSC

#endif  // VORN_QXSCFILE_H
