// A container file of arbitrary contents: open it, read every declared
// track and more in time order to the end (against a reader that cannot
// use what it walked before), seek by time and by byte position, read in
// file order, and copy.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <set>
#include <string>

#include "diag.h"
#include "qxscfile.h"

namespace {
// One in-memory file for the whole run, reached through its /proc path.
int memFile() {
  static int fd = memfd_create("qxscfile_fuzz", MFD_CLOEXEC);
  return fd;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Util::DebugLevel::printDebugLevel = 0;  // messages are expected here
  int fd = memFile();
  if (fd < 0 || ftruncate(fd, 0) || (size && pwrite(fd, data, size, 0) != (ssize_t)size)) abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  QXSC::File f(path);
  if (!f) return 0;
  // Every track the header declares (their count is bounded by the
  // input's size) and the first few numbers, so that many tracks, with
  // packets or without, are read side by side.
  std::set<unsigned long> sel;
  for (unsigned long t = 1; t <= 16; ++t) sel.insert(t);
  for (const auto& t : f.getMeta().tracks) sel.insert(t.first);
  f.selectTracks(sel);
  // The same reading, but with another copy using the descriptor before
  // every packet, so that nothing read ahead or walked before is used:
  // it must deliver the very same packets from the same places.
  QXSC::File plain(path);
  QXSC::File other(plain);
  plain.selectTracks(sel);
  // Every packet is delivered at most once per selected track: anything
  // more is a read that repeats.
  size_t limit = sel.size() * (size / 8 + 1);
  for (size_t n = 0;; ++n) {
    f.seekNext();
    other.seek_bpos(0);
    other.parseNext();
    plain.seekNext();
    QXSC::Packet& p = f.getPacket();
    QXSC::Packet& q = plain.getPacket();
    if (!p != !q || f.getLastReadPos() != plain.getLastReadPos() ||
        f.getBytePos() != plain.getBytePos()) {
      abort();
    }
    if (!p) break;
    if (p.getDataLen() != q.getDataLen() || memcmp(p.getData(), q.getData(), p.getDataLen())) {
      abort();
    }
    if (n > limit) abort();
    (void)f.atKeyframe();
  }
  f.seek_time(size % 1000);
  f.seekNext();
  f.seek_time(40, 1, false);
  f.seekNext();
  QXSC::File g(f);
  g.seek_bpos((int)(size / 2));
  for (size_t n = 0; n <= size / 8; ++n) {
    g.parseNext();
    if (!g.getPacket()) break;
  }
  g.readHeader(0);
  return 0;
}
