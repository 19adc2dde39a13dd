#include "analysers.h"

// AMF analyser ----------------------------------------------------------
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "amf.h"
#include "amf3.h"
#include "diag.h"

namespace {
// Writes all of text to fd, retrying short and interrupted writes. Gives up
// quietly when the descriptor is gone: the rendering has nowhere to go.
bool writeAll(int fd, const char* text, size_t len) {
  while (len) {
    ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    len -= (size_t)n;
  }
  return true;
}

// All of standard input, byte for byte, read in large blocks. Held in
// plain memory rather than a std::string, which would clear all of it
// before the read fills it. A large file's size is known before: its room
// is mapped with its pages made at once, which costs the kernel less than
// one fault for each page as the reads reach it.
struct Input {
  char* data = nullptr;
  size_t size = 0;
  size_t mapped = 0;  // the length of the mapping data is, or 0 for malloc's
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    if (mapped) {
      munmap(data, mapped);
    } else {
      free(data);
    }
  }
  // Room for want bytes, what is held kept; false when there is none.
  bool reserve(size_t want) {
    if (mapped) {
      void* m = mremap(data, mapped, want, MREMAP_MAYMOVE);
      if (m == MAP_FAILED) return false;
      data = static_cast<char*>(m);
      mapped = want;
      return true;
    }
    if (!data && want >= (1u << 20)) {
      void* m = mmap(nullptr, want, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      if (m != MAP_FAILED) {
        data = static_cast<char*>(m);
        mapped = want;
        return true;
      }
    }
    char* m = static_cast<char*>(realloc(data, want));
    if (!m) return false;
    data = m;
    return true;
  }
};
void readStdin(Input& in) {
  size_t want = 65536;
  struct stat st;
  if (fstat(0, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    off_t at = lseek(0, 0, SEEK_CUR);
    // Room for the rest of the file and one more block, which meets its end.
    if (at >= 0 && at < st.st_size) want = (size_t)(st.st_size - at) + 65536;
  }
  size_t room = 0;
  for (;;) {
    if (room - in.size < 65536) {
      if (room) want = in.size + (in.size < 65536 ? 65536 : in.size);  // doubling: few copies
      if (!in.reserve(want)) {
        DIAG_MSG(DIAG_ERROR, "Error: no memory for more of standard input - decoding %llu bytes.",
                 (unsigned long long)in.size);
        break;
      }
      room = want;
    }
    ssize_t n = read(0, in.data + in.size, room - in.size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input, or an input that cannot be read
    in.size += (size_t)n;
  }
}
}  // namespace

int Analysers::analyseAMF() {
  // A reader of standard error that went away must not end the process
  // with SIGPIPE: the analysis still ends with status 0.
  signal(SIGPIPE, SIG_IGN);
  Input data;
  readStdin(data);
  // The rendering is what AMF::parse(data).Print("") gives, written in
  // pieces as it is made, so that memory stays near the input's size.
  bool open = true;
  AMF::printParsed((const unsigned char*)data.data, data.size, [&open](std::string& text) {
    if (open) open = writeAll(2, text.data(), text.size());
  });
  if (open) writeAll(2, "\n", 1);
  return 0;
}

int Analysers::analyseAMF3() {
  signal(SIGPIPE, SIG_IGN);  // as for AMF0: the status stays 0
  Input data;
  readStdin(data);
  std::string text = (data.size <= UINT32_MAX
                          ? AMF::parse3((const unsigned char*)data.data, (unsigned int)data.size)
                          : AMF::parse3(std::string(data.data, data.size)))
                         .Print("");
  text += '\n';
  writeAll(2, text.data(), text.size());
  return 0;
}
// end AMF analyser

// RelAccX analyser ------------------------------------------------------
#include <stdio.h>

#include "diag.h"
#include "relaccx.h"
#include "shm.h"

int Analysers::analyseRAX(int argc, char** argv) {
  if (argc < 2) {
    DIAG_MSG(DIAG_FAIL, "Usage: %s MEMORY_PAGE_NAME", argc > 0 && argv[0] ? argv[0] : "");
    return 1;
  }
  // Client mode without back-off: the page must exist now, and its size
  // comes from the page itself.
  IPC::sharedPage page(argv[1], 0, false, false);
  // The page's size bounds every read, so a damaged header or field table
  // cannot make the accessor look past the page.
  Util::RelAccX rax(page.mapped, false, page.mapped ? (size_t)page.len : 0);
  if (rax.isReady()) {
    std::string text = rax.toPrettyString();
    text += '\n';
    fwrite(text.data(), 1, text.size(), stdout);
  } else {
    printf("Memory structure %s is not ready\n", argv[1]);
  }
  fflush(stdout);
  page.close();
  return 0;
}
// end RelAccX analyser

// QXSC analyser ---------------------------------------------------------
#include <set>
#include <sstream>

#include "qxscfile.h"

namespace {
// A packet's member read at its full width (Packet::getInt is 32 bits).
long long member(QXSC::Packet& p, const char* name) { return p.getScan().getMember(name).asInt(); }

// Writes text to standard output; false once that has gone away.
bool out(const std::string& text) { return writeAll(1, text.data(), text.size()); }
}  // namespace

int Analysers::analyseQXSC(const std::string& path, const QXSCOptions& opts) {
  signal(SIGPIPE, SIG_IGN);  // a reader that stops early ends the listing quietly
  QXSC::File file(path, false);
  if (!file) {
    DIAG_MSG(DIAG_FAIL, "Could not open container file %s", path.c_str());
    return 1;
  }
  QXSC::Meta& meta = file.getMeta();
  std::string text;
  if (opts.json) {
    text = meta.toJSON().toString() + "\n";
  } else {
    std::ostringstream s;
    meta.toPrettyString(s, 0, 0);
    text = s.str();
  }
  if (!out(text) || opts.header) return 0;

  std::set<unsigned long> tracks(opts.tracks.begin(), opts.tracks.end());
  if (tracks.empty()) {
    for (auto& t : meta.tracks) tracks.insert(t.first);
  }
  file.selectTracks(tracks);
  if (opts.seek >= 0) file.seek_time((unsigned int)opts.seek);
  // Listed in pieces, so that a long file costs no more memory than a short
  // one.
  text.clear();
  char line[256];
  for (;;) {
    file.seekNext();
    QXSC::Packet& p = file.getPacket();
    if (!p) break;
    char* data = nullptr;
    unsigned int size = 0;
    p.getString("data", data, size);
    int offset = (int)member(p, "offset");
    bool key = p.hasMember("keyframe");
    unsigned long long bpos = (unsigned long long)member(p, "bpos");
    int n;
    if (opts.json) {
      n = snprintf(line, sizeof(line),
                   "{\"track\":%ld,\"time\":%llu,\"offset\":%d,\"size\":%u,\"keyframe\":%s,"
                   "\"bpos\":%llu}\n",
                   p.getTrackId(), (unsigned long long)p.getTime(), offset, size,
                   key ? "true" : "false", bpos);
    } else {
      n = snprintf(line, sizeof(line),
                   "Packet: track %ld, time %llu, offset %d, size %u, keyframe %d, bpos %llu\n",
                   p.getTrackId(), (unsigned long long)p.getTime(), offset, size, key ? 1 : 0,
                   bpos);
    }
    text.append(line, (size_t)n);
    if (text.size() > 65536) {
      if (!out(text)) return 0;
      text.clear();
    }
  }
  out(text);
  return 0;
}
// end QXSC analyser
