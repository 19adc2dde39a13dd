// 64-bit off_t for fseeko/ftello also where long is 32 bits.
#define _FILE_OFFSET_BITS 64
#include "qxscfile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <new>

#include "bit.h"
#include "diag.h"

namespace {

// Read window. Reading in time order hops back and forth over about two
// packets; a window of this size keeps nearly every hop inside it, so that
// the stream is read about once, in large pieces. Packets longer than half
// of it are read straight into memory of their own. Where tracks lie apart
// in the file, each place read from has a window of its own.
constexpr size_t windowSize = 1 << 18;

// What a jump away from the read window reads.
constexpr size_t jumpRead = 1 << 14;

// Times this close to 2^64 are taken as small negative times and sorted first.
constexpr uint64_t timeWrap = 18446744073709551360ull;

// A time as seeking counts it: the negative ones as 0, so that a track
// that starts before 0 is read from its start and goes on past 0.
inline uint64_t seekTimeOf(uint64_t t) { return t > timeWrap ? 0 : t; }

// A packet length (field plus 8) that a Packet can hold.
constexpr uint64_t maxPacket = std::numeric_limits<uint32_t>::max();

inline bool isMagic(const char* p, const char* magic) { return !memcmp(p, magic, 4); }

}  // namespace

QXSC::File::File()
    : endPos_(0),
      lastReadPos_(0),
      F_(nullptr),
      headerSize_(0),
      buffer_(),
      created_(false),
      pendingCount_(0),
      pos_(0),
      eof_(false),
      win_(windows_),
      useClock_(0),
      walkedLive_(0),
      lastWalked_(walked_),
      walkedEnd_(0),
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
      if (!F_) {
        DIAG_MSG(DIAG_ERROR, "Could not share file: %s", strerror(errno));
        ::close(fd);
      } else {
        unbuffer();
      }
    } else {
      DIAG_MSG(DIAG_ERROR, "Could not share file: %s", strerror(errno));
    }
  }
  if (F_) user_ = rhs.user_;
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
  eof_ = false;  // a new stream
  currentPositions_.clear();
  selectedTracks_.clear();
  return *this;
}

QXSC::File::~File() { close(); }

void QXSC::File::close() {
  if (F_) fclose(F_);
  F_ = nullptr;
  user_.reset();
  dropWindows();
}

void QXSC::File::dropWindows() {
  for (Window& w : windows_) w.len = 0;
  for (Walked& w : walked_) w.start = w.end = 0;
  walkedLive_ = 0;
  walkedEnd_ = 0;
}

// The size asked again; a file found shorter than before was cut, and what
// was walked of it may be gone.
void QXSC::File::refreshSize() {
  uint64_t size = fileSize();
  if (size < endPos_) {
    for (Walked& w : walked_) w.start = w.end = 0;
    walkedLive_ = 0;
    walkedEnd_ = 0;
  }
  endPos_ = size;
}

void QXSC::File::Walked::reset(uint64_t from) {
  ++generation;
  start = end = from;
  extras = 0;
  partial = false;
  tracks.clear();
  lastSeen = nullptr;
  grainBits = 16;
  marks.clear();
}

// Notes from, a packet start, among the marks. A stretch longer than the
// marks can cover takes a coarser grain: every other mark of the finer one.
void QXSC::File::Walked::mark(uint64_t from) {
  uint64_t need = ((from - start) >> grainBits) + 1;
  if (need <= marks.size()) return;
  while (need > walkMarks) {
    size_t kept = 0;
    for (size_t i = 0; i < marks.size(); i += 2) marks[kept++] = marks[i];
    marks.resize(kept);
    ++grainBits;
    need = ((from - start) >> grainBits) + 1;
  }
  while (marks.size() < need) marks.push_back(from);
}

bool QXSC::File::Walked::isMark(uint64_t pos) const {
  uint64_t i = (pos - start) >> grainBits;
  return i < marks.size() && marks[i] == pos;
}

// Notes that the packet whose (at least 12, with a track 20) header bytes
// are at header, from from to to, was walked. Only a packet whose 20 header
// bytes the file holds is noted, as the search reads that many.
void QXSC::File::walk(uint64_t from, uint64_t to, const char* header) {
  if (from + 20 > endPos_ || to <= from) return;
  Walked* w = nullptr;
  // Reading on mostly walks on from the stretch noted last.
  if (from >= lastWalked_->start && from < lastWalked_->end) return;
  if (from == lastWalked_->end && lastWalked_->end != lastWalked_->start) {
    w = lastWalked_;
  } else if (walkedLive_) {
    for (Walked& c : walked_) {
      if (c.end == c.start) continue;
      if (from >= c.start && from < c.end) return;  // known already
      if (from == c.end) w = &c;
    }
  }
  if (!w) {
    for (Walked& c : walked_) {
      if (!w || (w->end != w->start && (c.end == c.start || c.used < w->used))) w = &c;
    }
    if (w->end == w->start) ++walkedLive_;
    w->reset(from);
  }
  if (isMagic(header, Magic_Packet2) && Bit::btohl(header + 4) >= 12) {
    const uint32_t track = Bit::btohl(header + 8);
    Seen* seen = w->lastSeen && w->lastTrack == track ? w->lastSeen : nullptr;
    if (!seen) {
      auto it = w->tracks.find(track);
      if (it != w->tracks.end()) {
        seen = &it->second;
      } else if (selectedTracks_.count(track) || w->extras < walkExtras) {
        if (!selectedTracks_.count(track)) ++w->extras;
        seen = &w->tracks.emplace(track, Seen{from, to, 0}).first->second;
      } else {
        w->partial = true;
      }
      if (seen) {
        w->lastTrack = track;
        w->lastSeen = seen;  // entries of an unordered_map stay where they are
      }
    }
    if (seen) {
      seen->after = to;
      const uint64_t t = seekTimeOf(Bit::btohll(header + 12));
      if (t > seen->maxTime) seen->maxTime = t;
    }
  }
  w->mark(from);
  w->end = to;
  w->lastHeader = from;
  w->used = ++useClock_;
  lastWalked_ = w;
  if (to > walkedEnd_) walkedEnd_ = to;
}

// Moves bytePos, a packet start, on when a walked stretch tells where the
// search for trackNo's next packet goes: to the end of the stretch when no
// packet of trackNo lies between (leaving the stream as the search through
// the stretch would have left it), or to the track's first packet in the
// stretch when that lies ahead. Only a packet start the stretch knows is
// surely one of its chain. False when no stretch tells.
bool QXSC::File::skipWalked(uint64_t& bytePos, uint32_t trackNo, uint64_t want, SeenHint* hints,
                            uint64_t& quietUntil) {
  if (!F_) return false;
  if (*user_ != this) {
    claim();  // another copy may have written: nothing walked holds
    return false;
  }
  for (int i = 0; i < walkedCount; ++i) {
    Walked& c = walked_[i];
    if (bytePos < c.start || bytePos >= c.end) continue;
    // Entries stay where they are until the stretch is reset.
    SeenHint& hint = hints[i];
    if (hint.generation != c.generation) {
      auto it = c.tracks.find(trackNo);
      hint.seen = it == c.tracks.end() ? nullptr : &it->second;
      hint.generation = c.generation;
    }
    const Seen* seen = hint.seen;
    // More of the track here that may be late enough, or a stretch that
    // cannot tell: search on. The search meets a packet of the track before
    // the end of its last one here, so it asks again only from there.
    const bool ahead = seen && seen->after > bytePos && seen->maxTime >= want;
    if (ahead && seen->first <= bytePos) {
      quietUntil = seen->after;
      continue;
    }
    if (!seen && c.partial && !selectedTracks_.count(trackNo)) continue;
    if (!(bytePos == c.start || (seen && (seen->after == bytePos || seen->first == bytePos)) ||
          c.isMark(bytePos))) {
      continue;
    }
    if (ahead) {
      bytePos = seen->first;
      c.used = ++useClock_;
      return true;
    }
    // No packet of the track late enough before the end of the stretch.
    bytePos = c.end;
    pos_ = c.lastHeader + 20;
    eof_ = false;
    c.used = ++useClock_;
    return true;
  }
  return false;
}

QXSC::File::operator bool() const { return F_ != nullptr; }
QXSC::Meta& QXSC::File::getMeta() { return metadata_; }
QXSC::Packet& QXSC::File::getPacket() { return myPack_; }
uint64_t QXSC::File::getLastReadPos() { return lastReadPos_; }
uint64_t QXSC::File::getBytePos() { return pos_; }
uint64_t QXSC::File::getBytePosEOF() { return endPos_; }
bool QXSC::File::reachedEOF() { return eof_; }

// The logical position only: the stream itself is moved when it is next
// read or written, so that hops that stay inside the read window cost no
// call at all.
bool QXSC::File::seekTo(uint64_t pos) {
  if (!F_ || pos > (uint64_t)std::numeric_limits<off_t>::max()) return false;
  pos_ = pos;
  eof_ = false;
  return true;
}

// Back to where a failed read started, keeping its end-of-file indicator.
void QXSC::File::backTo(uint64_t pos) {
  bool atEnd = eof_;
  seekTo(pos);
  eof_ = atEnd;
}

// The read window is the only buffer. A buffer of the stream would keep
// bytes beyond the window that a copy may overwrite, and a seek into them
// would give the old bytes; all reads are large and every write is flushed
// at once, so the stream's buffer saves nothing.
void QXSC::File::unbuffer() {
  if (F_) setvbuf(F_, nullptr, _IONBF, 0);
}

// Copies share the descriptor and so its offset in the kernel, and may have
// written where this object's window lies: whenever another object used the
// descriptor since this one did, the window is dropped. Every stream access
// also starts with its own seek.
void QXSC::File::claim() {
  if (*user_ != this) {
    dropWindows();
    *user_ = this;
  }
}

// len bytes from pos straight from the stream into dst; the count read.
// atEnd tells whether a short count was the end of the file.
size_t QXSC::File::streamRead(uint64_t pos, char* dst, size_t len, bool& atEnd) {
  atEnd = false;
  claim();
  if (fseeko(F_, (off_t)pos, SEEK_SET)) return 0;
  size_t got = 0;
  while (got < len) {
    size_t n = fread(dst + got, 1, len - got, F_);
    got += n;
    if (got == len || !ferror(F_) || errno != EINTR) break;
    clearerr(F_);
    if (fseeko(F_, (off_t)(pos + got), SEEK_SET)) break;
  }
  if (got < len) atEnd = feof(F_);
  return got;
}

// Where the len bytes at pos lie in a window, reading them into one first
// when they are not there yet; null when the file does not hold them all
// (eof_ tells the end from an error) or they are too long for a window.
const char* QXSC::File::view(uint64_t pos, size_t len) {
  if (len > windowSize / 2) return nullptr;
  if (*user_ != this) claim();
  Window* w = nullptr;
  for (Window& c : windows_) {
    if (c.len && pos >= c.start && pos + len <= c.start + c.len) {
      w = &c;
      break;
    }
  }
  if (!w) return fill(pos, len);
  // The longest hop back so far: reading in time order hops back over the
  // other tracks' packets since the one just read.
  w->noteView(pos, len);
  w->used = ++useClock_;
  win_ = w;
  return w->bytes.get() + (pos - w->start);
}

// Reads the len bytes at pos into a window: the one whose reading goes on
// into them, else an unused one or the one least recently used.
const char* QXSC::File::fill(uint64_t pos, size_t len) {
  Window* w = nullptr;
  uint64_t keepFrom = 0;
  for (Window& c : windows_) {
    if (!c.len || pos < c.start) continue;
    // Reading on past a window keeps as much of its end as the hops back
    // need and reads only what follows it, so that each place of the file
    // is read about once, in order.
    uint64_t margin = c.hopBack + 64 < windowSize / 2 ? c.hopBack + 64 : windowSize / 2;
    uint64_t from = pos > margin ? pos - margin : 0;
    if (from < c.start) from = c.start;
    // A scan that steps over packets may land a little past the end: that
    // too is reading on.
    uint64_t end = c.start + c.len;
    if (pos < end || pos - end <= c.lastRead) {
      if (!w || c.start + c.len > w->start + w->len) {
        w = &c;
        keepFrom = from;
      }
    }
  }
  size_t keep = 0;
  size_t grow = jumpRead;
  if (w) {
    w->noteView(pos, len);
    if (keepFrom < w->start + w->len) {
      keep = (size_t)(w->start + w->len - keepFrom);
      memmove(w->bytes.get(), w->bytes.get() + (keepFrom - w->start), keep);
      w->start = keepFrom;
    } else {
      w->start = pos;
    }
    grow = 2 * w->lastRead;
  } else {
    // A jump to just before a window (reading a file whose packets lie in
    // the reverse of their time order) reads the piece that ends a little
    // into that window, so that stepping back costs no more than stepping
    // on, and a packet across the window's start lies whole in the piece.
    uint64_t start = pos;
    const uint64_t back = jumpRead - jumpRead / 4;
    for (Window& c : windows_) {
      if (c.len && pos < c.start && c.start - pos < back) {
        start = c.start > back ? c.start - back : 0;
      }
    }
    for (Window& c : windows_) {
      if (!w || (w->len && (!c.len || c.used < w->used))) w = &c;
    }
    w->start = start;
    w->hopBack = 0;
  }
  w->lastView = pos + len;
  w->used = ++useClock_;
  win_ = w;
  if (!w->bytes) w->bytes.reset(new (std::nothrow) char[windowSize]);
  if (!w->bytes) {
    w->len = 0;
    return nullptr;
  }
  // A jump away from the windows reads a small piece, and reading on from
  // there reads twice as much each time up to a whole window: a jump to a
  // place read only once then costs little.
  size_t need = (size_t)(pos + len - w->start) - keep;
  size_t want = grow > need ? grow : need;
  if (want > windowSize - keep) want = windowSize - keep;
  w->lastRead = want;
  bool atEnd = false;
  w->len = keep + streamRead(w->start + keep, w->bytes.get() + keep, want, atEnd);
  if (pos + len > w->start + w->len) {
    eof_ = atEnd;
    return nullptr;
  }
  return w->bytes.get() + (pos - w->start);
}

bool QXSC::File::readAt(uint64_t pos, char* dst, size_t len) {
  if (!seekTo(pos)) return false;
  const char* v = view(pos, len);
  if (v) {
    memcpy(dst, v, len);
    pos_ += len;
    return true;
  }
  if (len <= windowSize / 2) return false;
  bool atEnd = false;
  size_t got = streamRead(pos, dst, len, atEnd);
  pos_ += got;
  if (got < len) eof_ = atEnd;
  return got == len;
}

// The len bytes at pos in place when the window used last holds them all
// (the stream does not move); null otherwise.
inline const char* QXSC::File::inWindow(uint64_t pos, uint64_t len) {
  Window& w = *win_;
  if (!F_ || *user_ != this || pos < w.start || pos - w.start > w.len ||
      len > w.len - (pos - w.start)) {
    return nullptr;
  }
  w.noteView(pos, len);
  w.used = ++useClock_;
  return w.bytes.get() + (pos - w.start);
}

// The len (at most 20) bytes at pos, in place; the stream moves past them.
// Null when the file does not hold them.
inline const char* QXSC::File::peek(uint64_t pos, size_t len) {
  // Most reads in time order land inside the window used last: no more
  // than this.
  if (const char* v = inWindow(pos, len)) {
    pos_ = pos + len;
    eof_ = false;
    return v;
  }
  if (!seekTo(pos)) return nullptr;
  const char* v = view(pos, len);
  if (v) pos_ += len;
  return v;
}

bool QXSC::File::writeAt(uint64_t pos, const char* src, size_t len) {
  if (!seekTo(pos)) return false;
  claim();
  dropWindows();  // they may hold the old bytes
  if (fseeko(F_, (off_t)pos, SEEK_SET)) return false;
  size_t done = 0;
  while (done < len) {
    size_t n = fwrite(src + done, 1, len - done, F_);
    done += n;
    if (done == len || !ferror(F_) || errno != EINTR) break;
    clearerr(F_);
    if (fseeko(F_, (off_t)(pos + done), SEEK_SET)) break;
  }
  pos_ += done;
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
// Writes are flushed as they are made, so the size counts them.
uint64_t QXSC::File::fileSize() {
  if (!F_) return 0;
  struct stat st;
  if (fstat(fileno(F_), &st) || st.st_size < 0) return endPos_;
  return (uint64_t)st.st_size;
}

// Reads the length and the payload of the packet whose magic was just read
// into buffer_ at start; the whole packet is then the total bytes at
// packet, inside the window or scratch_. 0 on success, 1 when the length
// cannot be read, 2 when the payload cannot (the file does not hold it all,
// or the read fails).
int QXSC::File::readBody(uint64_t start, const char*& packet, uint32_t& total) {
  const char* lenField = peek(start + 4, 4);
  if (!lenField) return 1;
  memcpy(buffer_ + 4, lenField, 4);
  uint64_t whole = (uint64_t)Bit::btohl(lenField) + 8;
  // The length field is checked against the bytes really there before any
  // memory is taken for it; the size is asked again when the packet seems
  // to reach past the end last seen, as the file may have grown.
  if (start + whole > endPos_) refreshSize();
  if (whole > maxPacket || start + whole > endPos_) return 2;
  total = (uint32_t)whole;
  packet = view(start, whole);
  if (packet) {
    pos_ = start + whole;
    return 0;
  }
  if (whole <= windowSize / 2) {
    refreshSize();  // cut since it was last seen
    return 2;
  }
  if (whole > scratchSize_) {
    scratch_.reset(new (std::nothrow) char[whole]);
    scratchSize_ = scratch_ ? whole : 0;
  }
  if (!scratch_) return 2;
  memcpy(scratch_.get(), buffer_, 8);
  if (!readAt(start + 8, scratch_.get() + 8, whole - 8)) {
    refreshSize();
    return 2;
  }
  packet = scratch_.get();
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
  unbuffer();
  user_ = std::make_shared<const File*>(this);
  if (create) {
    // A file whose empty header could not be written (a full device) is
    // no container file: the create failed.
    char empty[8] = {'Q', 'X', 'S', 'C', 0, 0, 0, 0};
    errno = 0;
    if (!writeAt(0, empty, 8)) {
      int err = errno ? errno : EIO;
      DIAG_MSG(DIAG_ERROR, "Could not create file %s: %s", filename.c_str(), strerror(err));
      close();
      return;
    }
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
    const char* bytes = nullptr;
    uint32_t total = 0;
    int r = readBody((uint64_t)pos, bytes, total);
    if (r) {
      if (r == 1) {
        DIAG_MSG(DIAG_ERROR, "Could not read header size @ %lld", (long long)pos);
      } else {
        DIAG_MSG(DIAG_ERROR, "Could not read header packet @ %lld", (long long)pos);
      }
      metadata_ = Meta();
      return;
    }
    Packet header(bytes, total, true);
    metadata_.reinit(header);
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
  const char* magic = peek(start, 4);
  if (magic) memcpy(buffer_, magic, 4);
  if (!magic) {
    if (reachedEOF()) {
      DIAG_MSG(DIAG_INFO, "End of file reached @ %llu", (unsigned long long)start);
    } else {
      DIAG_MSG(DIAG_ERROR, "Could not read header @ %llu", (unsigned long long)start);
    }
    myPack_.null();
    backTo(start);
    return;
  }
  if (!isMagic(buffer_, Magic_Packet) && !isMagic(buffer_, Magic_Command) &&
      !isMagic(buffer_, Magic_Header) && !isMagic(buffer_, Magic_Packet2)) {
    DIAG_MSG(DIAG_ERROR, "Invalid packet header @ %#llx: %.4s", (unsigned long long)start, buffer_);
    myPack_.null();
    backTo(start);
    return;
  }
  const char* bytes = nullptr;
  uint32_t total = 0;
  int r = readBody(start, bytes, total);
  if (!r) {
    myPack_.reInit(bytes, total, false);
    return;
  }
  if (r == 1) {
    DIAG_MSG(DIAG_ERROR, "Could not read packet size @ %#llx", (unsigned long long)start);
  } else {
    DIAG_MSG(DIAG_ERROR, "Could not read packet @ %llu", (unsigned long long)start);
  }
  myPack_.null();
  backTo(start);
}

void QXSC::File::selectTracks(std::set<unsigned long>& tracks) {
  selectedTracks_ = tracks;
  // What was walked noted the tracks of the old selection only.
  for (Walked& w : walked_) w.start = w.end = 0;
  walkedLive_ = 0;
  walkedEnd_ = 0;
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
  seekPos found;
  if (!scanFrom(fromPos, ms, trackNo, 0, found)) return false;
  schedule(found);
  return true;
}

bool QXSC::File::later(const Pending& a, const Pending& b) {
  if (a.pos < b.pos) return false;
  if (b.pos < a.pos) return true;
  return a.order > b.order;
}

// A heap: scheduling and taking cost the logarithm of the tracks pending,
// and nothing is allocated per packet once it has grown.
void QXSC::File::schedule(const seekPos& p) {
  currentPositions_.push_back(Pending{p, pendingCount_++});
  std::push_heap(currentPositions_.begin(), currentPositions_.end(), later);
}

// The earliest pending position into cur, and away with every position
// equivalent to it (same time and track), which came in after it.
bool QXSC::File::takeEarliest(seekPos& cur) {
  std::vector<Pending>& v = currentPositions_;
  if (v.empty()) return false;
  std::pop_heap(v.begin(), v.end(), later);
  cur = v.back().pos;
  v.pop_back();
  while (!v.empty() && !(cur < v.front().pos) && !(v.front().pos < cur)) {
    std::pop_heap(v.begin(), v.end(), later);
    v.pop_back();
  }
  return true;
}

// Walks the packets from bytePos to the first "QXP2" packet of trackNo at or
// after ms that starts at minPos or later, into found. Bytes that are
// no packet restart the walk from byte 0 once; meeting such bytes again ends
// it, so that a walk always ends. minPos keeps a restarted walk from finding
// a packet that was delivered already.
bool QXSC::File::scanFrom(uint64_t bytePos, uint64_t ms, uint32_t trackNo, uint64_t minPos,
                          seekPos& found) {
  bool restarted = false;
  SeenHint hints[walkedCount];
  uint64_t quietUntil = 0;  // no stretch is asked before this
  for (;;) {
    lastReadPos_ = pos_;
    if (reachedEOF()) {
      DIAG_MSG(DIAG_WARN, "Reached EOF during seek to %llu in track %u - aborting @ %llu",
               (unsigned long long)ms, trackNo, (unsigned long long)lastReadPos_);
      return false;
    }
    if (bytePos < walkedEnd_ && bytePos >= quietUntil &&
        skipWalked(bytePos, trackNo, seekTimeOf(ms), hints, quietUntil)) {
      continue;
    }
    const char* h = peek(bytePos, 20);
    if (!h) {
      DIAG_MSG(DIAG_WARN, "Could not read header from file. Much sadface.");
      return false;
    }
    uint64_t len = Bit::btohl(h + 4);
    // A "QXP2" packet too short for its fixed header belongs to no track.
    if (isMagic(h, Magic_Packet2) && len >= 12 && Bit::btohl(h + 8) == trackNo) {
      uint64_t t = Bit::btohll(h + 12);
      if (seekTimeOf(t) >= seekTimeOf(ms) && bytePos >= minPos) {
        found.seekTime = seekTimeOf(t);
        found.bytePos = bytePos;
        found.trackID = trackNo;
        return true;
      }
    } else if (h[0] != 'Q' || h[1] != 'X') {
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
    walk(bytePos, bytePos + len + 8, h);
    bytePos += len + 8;
  }
}

void QXSC::File::seekNext() {
  for (;;) {
    seekPos cur;
    if (!takeEarliest(cur)) {
      DIAG_MSG(DIAG_WARN, "No seek positions set - returning empty packet.");
      myPack_.null();
      return;
    }
    seekPos next;
    // The usual case: a whole media packet in the window used last.
    const char* h = inWindow(cur.bytePos, 8);
    if (h && (isMagic(h, Magic_Packet2) || isMagic(h, Magic_Packet))) {
      uint64_t whole = (uint64_t)Bit::btohl(h + 4) + 8;
      if (cur.bytePos + whole <= endPos_ && inWindow(cur.bytePos, whole)) {
        myPack_.reInit(h, (uint32_t)whole, false);
        memcpy(buffer_, h, 8);
        uint64_t after = cur.bytePos + whole;
        walk(cur.bytePos, after, h);
        pos_ = after;
        eof_ = false;
        lastReadPos_ = cur.bytePos;
        uint64_t t =
            isMagic(h, Magic_Packet2) ? (whole >= 20 ? Bit::btohll(h + 12) : 0) : myPack_.getTime();
        if (scanFrom(after, t, cur.trackID, after, next)) schedule(next);
        seekTo(metadata_.merged ? after : cur.bytePos);
        lastReadPos_ = cur.bytePos;
        return;
      }
    }
    seekTo(cur.bytePos);
    lastReadPos_ = cur.bytePos;
    const char* magic = peek(cur.bytePos, 4);
    if (magic) memcpy(buffer_, magic, 4);
    if (!magic) {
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
      if (readAt(cur.bytePos + 4, buffer_ + 4, 4) &&
          scanFrom(cur.bytePos + 8 + Bit::btohl(buffer_ + 4), cur.seekTime, cur.trackID,
                   cur.bytePos + 1, next)) {
        schedule(next);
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
    const char* bytes = nullptr;
    uint32_t total = 0;
    int r = readBody(cur.bytePos, bytes, total);
    if (r) {
      if (r == 1) {
        DIAG_MSG(DIAG_ERROR, "Could not read packet size @ %llu", (unsigned long long)cur.bytePos);
      } else {
        DIAG_MSG(DIAG_ERROR, "Could not read packet @ %llu", (unsigned long long)cur.bytePos);
      }
      myPack_.null();
      return;
    }
    myPack_.reInit(bytes, total, false);
    walk(cur.bytePos, cur.bytePos + total, bytes);
    // The track's next packet lies after this one in the file, at or after
    // its (unwrapped) time. Searching only from here on never finds this
    // packet again, so every packet is delivered once; in a merged file,
    // whose packets lie in time order, it is often the very next one.
    uint64_t after = pos_;
    if (scanFrom(after, myPack_.getTime(), cur.trackID, after, next)) schedule(next);
    // A merged file is read on from here; any other from the packet's start.
    seekTo(metadata_.merged ? after : cur.bytePos);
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
