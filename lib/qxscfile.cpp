// 64-bit off_t for fseeko/ftello also where long is 32 bits.
#define _FILE_OFFSET_BITS 64
#include "qxscfile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <limits>
#include <new>

#include "bit.h"
#include "diag.h"

namespace {

// Stream buffer size. Reading in time order hops back and forth over about
// two packets; a buffer of this size keeps most hops inside it.
constexpr size_t streamBuffer = 1 << 16;

// Times this close to 2^64 are taken as small negative times and sorted first.
constexpr uint64_t timeWrap = 18446744073709551360ull;

// A packet length (field plus 8) that a Packet can hold.
constexpr uint64_t maxPacket = std::numeric_limits<uint32_t>::max();

inline bool isMagic(const char* p, const char* magic) { return !memcmp(p, magic, 4); }

void bufferStream(FILE* f) { setvbuf(f, nullptr, _IOFBF, streamBuffer); }

}  // namespace

bool QXSC::seekPos::operator<(const seekPos& rhs) const {
  if (seekTime != rhs.seekTime) return seekTime < rhs.seekTime;
  return trackID < rhs.trackID;
}

QXSC::File::File()
    : endPos_(0),
      lastReadPos_(0),
      F_(nullptr),
      headerSize_(0),
      buffer_(),
      created_(false),
      pos_(0),
      scratchSize_(0) {}

QXSC::File::File(std::string filename, bool create) : File() { open(filename, create, false); }

QXSC::File::File(const File& rhs) : File() { *this = rhs; }

QXSC::File& QXSC::File::operator=(const File& rhs) {
  if (this == &rhs) return *this;
  close();
  if (rhs.F_) {
    fflush(rhs.F_);  // the copy reads through its own buffer
    int fd = fcntl(fileno(rhs.F_), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) {
      F_ = fdopen(fd, rhs.created_ ? "w+b" : "r+b");
      if (F_) {
        bufferStream(F_);
      } else {
        DIAG_MSG(DIAG_ERROR, "Could not share file: %s", strerror(errno));
        ::close(fd);
      }
    } else {
      DIAG_MSG(DIAG_ERROR, "Could not share file: %s", strerror(errno));
    }
  }
  created_ = rhs.created_;
  endPos_ = rhs.endPos_;
  if (rhs.myPack_) {
    myPack_ = rhs.myPack_;
  } else {
    myPack_.null();
  }
  metadata_ = rhs.metadata_;
  lastReadPos_ = rhs.lastReadPos_;
  headerSize_ = rhs.headerSize_;
  memcpy(buffer_, rhs.buffer_, sizeof(buffer_));
  pos_ = rhs.pos_;
  currentPositions_.clear();
  selectedTracks_.clear();
  return *this;
}

QXSC::File::~File() { close(); }

void QXSC::File::close() {
  if (F_) fclose(F_);
  F_ = nullptr;
}

QXSC::File::operator bool() const { return F_ != nullptr; }
QXSC::Meta& QXSC::File::getMeta() { return metadata_; }
QXSC::Packet& QXSC::File::getPacket() { return myPack_; }
uint64_t QXSC::File::getLastReadPos() { return lastReadPos_; }
uint64_t QXSC::File::getBytePos() { return pos_; }
uint64_t QXSC::File::getBytePosEOF() { return endPos_; }
bool QXSC::File::reachedEOF() { return F_ && feof(F_); }

// Every access seeks first: a copy may have moved the shared kernel offset,
// and the seek also resets the end-of-file indicator of an earlier read.
bool QXSC::File::seekTo(uint64_t pos) {
  if (!F_ || pos > (uint64_t)std::numeric_limits<off_t>::max()) return false;
  if (fseeko(F_, (off_t)pos, SEEK_SET)) return false;
  pos_ = pos;
  return true;
}

bool QXSC::File::readAt(uint64_t pos, char* dst, size_t len) {
  if (!seekTo(pos)) return false;
  size_t got = 0;
  while (got < len) {
    size_t n = fread(dst + got, 1, len - got, F_);
    got += n;
    pos_ += n;
    if (got == len) break;
    if (!ferror(F_) || errno != EINTR) return false;
    clearerr(F_);
    if (!seekTo(pos + got)) return false;
  }
  return true;
}

bool QXSC::File::writeAt(uint64_t pos, const char* src, size_t len) {
  if (!seekTo(pos)) return false;
  size_t done = 0;
  while (done < len) {
    size_t n = fwrite(src + done, 1, len - done, F_);
    done += n;
    pos_ += n;
    if (done == len) break;
    if (!ferror(F_) || errno != EINTR) break;
    clearerr(F_);
    if (!seekTo(pos + done)) break;
  }
  // Flushed at once, so that copies and other readers see whole writes.
  bool ok = done == len && fflush(F_) == 0;
  if (pos_ > endPos_) endPos_ = pos_;
  return ok;
}

bool QXSC::File::append(const char* src, size_t len, uint64_t* at) {
  uint64_t end = fileSize();
  if (at) *at = end;
  return writeAt(end, src, len);
}

// The real size of the file now; the last known end when it cannot be told.
// Writes are flushed as they are made, so the size counts them; no flush
// here, which would drop the read buffer.
uint64_t QXSC::File::fileSize() {
  if (!F_) return 0;
  struct stat st;
  if (fstat(fileno(F_), &st) || st.st_size < 0) return endPos_;
  return (uint64_t)st.st_size;
}

char* QXSC::File::scratch(size_t len) {
  if (len > scratchSize_) {
    scratch_.reset(new (std::nothrow) char[len]);
    scratchSize_ = scratch_ ? len : 0;
  }
  return scratch_.get();
}

// Reads the length and the payload of the packet whose magic was just read
// into buffer_ at start; the whole packet is then the first total bytes of
// scratch_. 0 on success, 1 when the length cannot be read, 2 when the
// payload cannot (the file does not hold it all, or the read fails).
int QXSC::File::readBody(uint64_t start, uint32_t& total) {
  if (!readAt(start + 4, buffer_ + 4, 4)) return 1;
  uint64_t whole = (uint64_t)Bit::btohl(buffer_ + 4) + 8;
  // The length field is checked against the bytes really there before any
  // memory is taken for it. The size is asked anew every time: the file may
  // have grown or been cut since, and the stream buffer may still hold
  // bytes that are no longer in the file.
  endPos_ = fileSize();
  if (whole > maxPacket || start + whole > endPos_) return 2;
  char* p = scratch(whole);
  if (!p) return 2;
  memcpy(p, buffer_, 8);
  if (!readAt(start + 8, p + 8, whole - 8)) return 2;
  total = (uint32_t)whole;
  return 0;
}

void QXSC::File::open(const std::string& filename, bool create, bool sideFile) {
  F_ = fopen(filename.c_str(), create ? "w+be" : "r+be");
  if (!F_) {
    if (create) {
      DIAG_MSG(DIAG_ERROR, "Could not create file %s: %s", filename.c_str(), strerror(errno));
    } else {
      DIAG_MSG(DIAG_HIGH, "Could not open file %s", filename.c_str());
    }
    return;
  }
  bufferStream(F_);
  if (create) {
    char empty[8] = {'Q', 'X', 'S', 'C', 0, 0, 0, 0};
    writeAt(0, empty, 8);
    headerSize_ = 0;
  }
  created_ = create;
  endPos_ = fileSize();
  bool noHeader = false;
  if (!create) {
    if (!readAt(0, buffer_, 4)) {
      DIAG_MSG(DIAG_ERROR, "Can't read file contents of %s", filename.c_str());
      close();
      return;
    }
    if (isMagic(buffer_, Magic_Packet2) || isMagic(buffer_, Magic_Packet) ||
        isMagic(buffer_, Magic_Command)) {
      noHeader = true;
      metadata_.moreheader = -1;
    } else if (!isMagic(buffer_, Magic_Header)) {
      DIAG_MSG(DIAG_ERROR, "%s is not a valid QXSC file", filename.c_str());
      close();
      return;
    }
  }
  if (readAt(4, buffer_ + 4, 4)) {
    headerSize_ = Bit::btohl(buffer_ + 4);
  } else {
    char zero[4] = {0, 0, 0, 0};
    writeAt(4, zero, 4);
  }
  if (noHeader) {
    seekTo(0);
    // A side file is itself never completed from a side file, so that a
    // run of files named ".qxsh.qxsh..." cannot nest the opening.
    if (!sideFile) {
      File side;
      side.open(filename + ".qxsh", false, true);
      if (side) metadata_ = side.metadata_;
    }
    return;
  }
  readHeaderAt(0);
  seekTo(headerSize_ + 8);
}

void QXSC::File::readHeader(int pos) { readHeaderAt(pos); }

void QXSC::File::readHeaderAt(int64_t pos) {
  // The chain is followed only forward, so that it always ends.
  for (;;) {
    if (pos < 0 || !readAt((uint64_t)pos, buffer_, 4)) {
      if (reachedEOF()) {
        DIAG_MSG(DIAG_INFO, "End of file reached while reading header @ %lld", (long long)pos);
      } else {
        DIAG_MSG(DIAG_ERROR, "Could not read header @ %lld", (long long)pos);
      }
      metadata_ = Meta();
      return;
    }
    if (!isMagic(buffer_, Magic_Header)) {
      DIAG_MSG(DIAG_ERROR, "Invalid header - %.4s != %.4s  @ %lld", buffer_, Magic_Header,
               (long long)pos);
      metadata_ = Meta();
      return;
    }
    uint32_t total = 0;
    int r = readBody((uint64_t)pos, total);
    if (r) {
      if (r == 1) {
        DIAG_MSG(DIAG_ERROR, "Could not read header size @ %lld", (long long)pos);
      } else {
        DIAG_MSG(DIAG_ERROR, "Could not read header packet @ %lld", (long long)pos);
      }
      metadata_ = Meta();
      return;
    }
    Packet header(scratch_.get(), total, true);
    metadata_.reinit(header);
    // The metadata reads "moreheader" through 32 bits; the chain needs all
    // 64 of the stored integer to reach headers past 2 GiB.
    Scan more = header.getScan().getMember("moreheader");
    if (more.getType() == 0x01) metadata_.moreheader = more.asInt();
    int64_t next = metadata_.moreheader;
    if (next != 0 && next < (int64_t)endPos_) {
      if (next > pos) {
        pos = next;
        continue;
      }
      DIAG_MSG(DIAG_WARN, "Header @ %lld points back to %lld - not following", (long long)pos,
               (long long)next);
    }
    if (!metadata_.live) metadata_.vod = true;
    return;
  }
}

bool QXSC::File::seek_bpos(int bytePos) { return bytePos >= 0 && seekTo((uint64_t)bytePos); }

bool QXSC::File::writeHeader(std::string& header, bool force) {
  if (headerSize_ != header.size() && !force) {
    DIAG_MSG(DIAG_ERROR, "Could not overwrite header - not equal size");
    return false;
  }
  if (header.size() > maxPacket - 8) {
    DIAG_MSG(DIAG_ERROR, "Could not overwrite header - %zu bytes do not fit", header.size());
    return false;
  }
  headerSize_ = header.size();
  char len[4];
  Bit::htobl(len, (unsigned long)headerSize_);
  if (!writeAt(4, len, 4)) return false;
  return writeAt(8, header.data(), header.size());
}

uint64_t QXSC::File::addHeader(std::string& header) {
  if (header.size() > maxPacket - 8) return 0;
  char head[8];
  memcpy(head, Magic_Header, 4);
  Bit::htobl(head + 4, (unsigned long)header.size());
  uint64_t at = 0;
  if (!append(head, 8, &at)) return 0;
  if (!writeAt(at + 8, header.data(), header.size())) return 0;
  return at;
}

bool QXSC::File::writePacket(std::string& newPacket) {
  return append(newPacket.data(), newPacket.size(), nullptr);
}

bool QXSC::File::writePacket(JSON::Value& newPacket) {
  const std::string& packed = newPacket.toNetPacked();
  return append(packed.data(), packed.size(), nullptr);
}

bool QXSC::File::rewritePacket(std::string& newPacket, int bytePos) {
  return bytePos >= 0 && writeAt((uint64_t)bytePos, newPacket.data(), newPacket.size());
}

void QXSC::File::parseNext() {
  uint64_t start = pos_;
  lastReadPos_ = start;
  if (!readAt(start, buffer_, 4)) {
    if (reachedEOF()) {
      DIAG_MSG(DIAG_INFO, "End of file reached @ %llu", (unsigned long long)start);
    } else {
      DIAG_MSG(DIAG_ERROR, "Could not read header @ %llu", (unsigned long long)start);
    }
    myPack_.null();
    seekTo(start);
    return;
  }
  if (!isMagic(buffer_, Magic_Packet) && !isMagic(buffer_, Magic_Command) &&
      !isMagic(buffer_, Magic_Header) && !isMagic(buffer_, Magic_Packet2)) {
    DIAG_MSG(DIAG_ERROR, "Invalid packet header @ %#llx: %.4s", (unsigned long long)start,
             buffer_);
    myPack_.null();
    seekTo(start);
    return;
  }
  uint32_t total = 0;
  int r = readBody(start, total);
  if (!r) {
    myPack_.reInit(scratch_.get(), total, false);
    return;
  }
  if (r == 1) {
    DIAG_MSG(DIAG_ERROR, "Could not read packet size @ %#llx", (unsigned long long)start);
  } else {
    DIAG_MSG(DIAG_ERROR, "Could not read packet @ %llu", (unsigned long long)start);
  }
  myPack_.null();
  seekTo(start);
}

void QXSC::File::selectTracks(std::set<unsigned long>& tracks) {
  selectedTracks_ = tracks;
  currentPositions_.clear();
  seek_time(0);
}

bool QXSC::File::seek_time(unsigned int ms) {
  currentPositions_.clear();
  for (unsigned long t : selectedTracks_) seekTrack(ms, (uint32_t)t, true);
  return true;
}

bool QXSC::File::seek_time(unsigned int ms, unsigned int trackNo, bool forceSeek) {
  return seekTrack(ms, trackNo, forceSeek);
}

bool QXSC::File::seekTrack(uint64_t ms, uint32_t trackNo, bool forceSeek) {
  uint64_t fromTime = 0;
  uint64_t fromPos = 0;
  if (!forceSeek && myPack_ && ms >= myPack_.getTime() &&
      (long long)trackNo >= (long long)myPack_.getTrackId()) {
    fromTime = myPack_.getTime();
    fromPos = pos_;
  }
  if (reachedEOF()) {
    clearerr(F_);
    seekTo(0);
    fromTime = 0;
    fromPos = 0;
  }
  // Start at the last key at or before ms, unless already further on.
  std::map<uint32_t, Track>::iterator it = metadata_.tracks.find(trackNo);
  if (it != metadata_.tracks.end()) {
    for (const Key& k : it->second.keys) {
      if (k.getTime() > ms) break;
      if (k.getTime() > fromTime) {
        fromTime = k.getTime();
        fromPos = k.getBpos();
      }
    }
  }
  return scanFrom(fromPos, ms, trackNo, 0);
}

// Walks the packets from bytePos to the first "QXP2" packet of trackNo at or
// after ms that starts at minPos or later, and schedules it. Bytes that are
// no packet restart the walk from byte 0 once; meeting such bytes again ends
// it, so that a walk always ends. minPos keeps a restarted walk from finding
// a packet that was delivered already.
bool QXSC::File::scanFrom(uint64_t bytePos, uint64_t ms, uint32_t trackNo, uint64_t minPos) {
  bool restarted = false;
  for (;;) {
    lastReadPos_ = pos_;
    if (reachedEOF()) {
      DIAG_MSG(DIAG_WARN, "Reached EOF during seek to %llu in track %u - aborting @ %llu",
               (unsigned long long)ms, trackNo, (unsigned long long)lastReadPos_);
      return false;
    }
    if (!readAt(bytePos, buffer_, 20)) {
      DIAG_MSG(DIAG_WARN, "Could not read header from file. Much sadface.");
      return false;
    }
    uint64_t len = Bit::btohl(buffer_ + 4);
    // A "QXP2" packet too short for its fixed header belongs to no track.
    if (isMagic(buffer_, Magic_Packet2) && len >= 12 && Bit::btohl(buffer_ + 8) == trackNo) {
      uint64_t t = Bit::btohll(buffer_ + 12);
      if (t >= ms && bytePos >= minPos) {
        seekPos found;
        found.seekTime = t > timeWrap ? 0 : t;
        found.bytePos = bytePos;
        found.trackID = trackNo;
        currentPositions_.insert(found);
        return true;
      }
    } else if (buffer_[0] != 'Q' || buffer_[1] != 'X') {
      DIAG_MSG(DIAG_WARN,
               "Invalid header during seek to %llu in track %u @ %llu - resetting bytePos from "
               "%llu to zero",
               (unsigned long long)ms, trackNo, (unsigned long long)lastReadPos_,
               (unsigned long long)bytePos);
      if (restarted) return false;
      restarted = true;
      bytePos = 0;
      continue;
    }
    bytePos += len + 8;
  }
}

void QXSC::File::seekNext() {
  for (;;) {
    if (currentPositions_.empty()) {
      DIAG_MSG(DIAG_WARN, "No seek positions set - returning empty packet.");
      myPack_.null();
      return;
    }
    seekPos cur = *currentPositions_.begin();
    if (!seekTo(cur.bytePos)) {
      myPack_.null();
      return;
    }
    clearerr(F_);
    currentPositions_.erase(currentPositions_.begin());
    lastReadPos_ = cur.bytePos;
    if (!readAt(cur.bytePos, buffer_, 4)) {
      if (reachedEOF()) {
        DIAG_MSG(DIAG_INFO, "End of file reached while seeking @ %llu",
                 (unsigned long long)cur.bytePos);
      } else {
        DIAG_MSG(DIAG_ERROR, "Could not seek to next @ %llu", (unsigned long long)cur.bytePos);
      }
      myPack_.null();
      return;
    }
    if (isMagic(buffer_, Magic_Header)) {
      // A header where the track's packet was (the file changed under us):
      // the track goes on with its next packet after the header.
      if (readAt(cur.bytePos + 4, buffer_ + 4, 4)) {
        scanFrom(cur.bytePos + 8 + Bit::btohl(buffer_ + 4), cur.seekTime, cur.trackID,
                 cur.bytePos + 1);
      }
      continue;
    }
    if (!isMagic(buffer_, Magic_Packet) && !isMagic(buffer_, Magic_Packet2)) {
      DIAG_MSG(DIAG_ERROR, "Invalid packet header @ %#llx - %.4s != %.4s @ %llu",
               (unsigned long long)cur.bytePos, buffer_, Magic_Packet2,
               (unsigned long long)cur.bytePos);
      myPack_.null();
      return;
    }
    uint32_t total = 0;
    int r = readBody(cur.bytePos, total);
    if (r) {
      if (r == 1) {
        DIAG_MSG(DIAG_ERROR, "Could not read packet size @ %llu", (unsigned long long)cur.bytePos);
      } else {
        DIAG_MSG(DIAG_ERROR, "Could not read packet @ %llu", (unsigned long long)cur.bytePos);
      }
      myPack_.null();
      return;
    }
    myPack_.reInit(scratch_.get(), total, false);
    // The track's next packet lies after this one in the file, at or after
    // its (unwrapped) time: searching from here never finds this packet
    // again, so every packet is delivered once.
    uint64_t after = pos_;
    uint64_t t = myPack_.getTime();
    if (metadata_.merged) {
      // Merged files hold their packets in time order: the next one is
      // often the same track's, and then it is taken without a search.
      if (readAt(after, buffer_, 20) && isMagic(buffer_, Magic_Packet2) &&
          Bit::btohl(buffer_ + 4) >= 12 && Bit::btohl(buffer_ + 8) == cur.trackID &&
          Bit::btohll(buffer_ + 12) >= t) {
        uint64_t nt = Bit::btohll(buffer_ + 12);
        seekPos next;
        next.seekTime = nt > timeWrap ? 0 : nt;
        next.bytePos = after;
        next.trackID = cur.trackID;
        currentPositions_.insert(next);
      } else {
        clearerr(F_);
        scanFrom(after, t, cur.trackID, after);
      }
      seekTo(after);
    } else {
      scanFrom(after, t, cur.trackID, after);
      seekTo(cur.bytePos);
    }
    lastReadPos_ = cur.bytePos;
    return;
  }
}

bool QXSC::File::atKeyframe() {
  if (myPack_.getFlag("keyframe")) return true;
  long long track = myPack_.getTrackId();
  if (track < 0 || track > std::numeric_limits<uint32_t>::max()) return false;
  std::map<uint32_t, Track>::iterator it = metadata_.tracks.find((uint32_t)track);
  if (it == metadata_.tracks.end()) return false;
  uint64_t t = myPack_.getTime();
  for (const Key& k : it->second.keys) {
    if (k.getTime() >= t) return k.getTime() == t;
  }
  return false;
}
