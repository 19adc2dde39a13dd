// VornInFLV: an FLV file or live feed into a container file.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "bit.h"
#include "config.h"
#include "diag.h"
#include "flv.h"
#include "folders.h"
#include "shm.h"
#include "stream.h"

namespace {
volatile sig_atomic_t stopping = 0;
void onStop(int) { stopping = 1; }

// The default container file: the stream's name in the temporary folder,
// with any "/" of a variant part written "_" so that it stays one name.
std::string defaultOutput(std::string stream) {
  for (char& c : stream) {
    if (c == '/') c = '_';
  }
  return Util::getTmpFolder() + stream + ".qxsc";
}
}  // namespace

int main(int argc, char** argv) {
  Util::Config conf(argv[0]);
  conf.addOption("streamname",
                 JSON::fromString("{\"arg\":\"string\",\"short\":\"s\",\"long\":"
                                  "\"stream\",\"help\":\"The name of the stream.\"}"));
  conf.addOption("source", JSON::fromString("{\"arg\":\"string\",\"arg_num\":1,\"help\":\"The FLV "
                                            "file to read, or - for standard input.\"}"));
  conf.addOption(
      "output", JSON::fromString("{\"arg\":\"string\",\"short\":\"o\",\"long\":\"output\",\"help\":"
                                 "\"The container file to write (default: the stream's name "
                                 "plus .qxsc in the temporary folder).\"}"));
  if (!conf.parseArgs(argc, argv)) {
    DIAG_MSG(DIAG_FAIL, "No source given (a file, or - for standard input)");
    conf.printHelp(std::cout);
    return 1;
  }
  std::string stream = conf.getString("streamname");
  std::string source = conf.getString("source");
  if (stream.empty()) {
    DIAG_MSG(DIAG_FAIL, "No stream name given (-s STREAM)");
    return 1;
  }
  std::string output = conf.getString("output");
  if (output.empty()) output = defaultOutput(stream);

  // Held from here to the end, so that the stream counts as alive exactly
  // while this input works on it; a second input of the stream refuses.
  IPC::semaphore lock(Util::inputLockName(stream).c_str(), O_CREAT | O_RDWR, 0777, 1);
  if (!lock || !lock.tryWait()) {
    DIAG_MSG(DIAG_FAIL, "Stream %s already has a running input", stream.c_str());
    return 1;
  }
  int fd = source == "-" ? 0 : open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    DIAG_MSG(DIAG_FAIL, "Could not open %s: %s", source.c_str(), strerror(errno));
    lock.unlink();
    return 1;
  }
  // Creating the output truncates it: it must not be the source itself.
  struct stat in, out;
  const bool regular = fstat(fd, &in) == 0 && S_ISREG(in.st_mode);
  if (regular && stat(output.c_str(), &out) == 0 && in.st_dev == out.st_dev &&
      in.st_ino == out.st_ino) {
    DIAG_MSG(DIAG_FAIL, "The output %s is the source itself", output.c_str());
    lock.unlink();
    return 1;
  }
  // Without SA_RESTART a signal ends a blocking read, so the stream ends with
  // the packets read so far and a complete header.
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = onStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  FLV::Reader reader(fd);
  FLV::Demuxer demux;
  FLV::Recording rec;
  QXSC::Packet packet;
  bool opened = false, unwritten = false, failed = false;
  long long lastHeader = 0;
  for (;;) {
    FLV::Tag tag;
    FLV::Reader::Status st = reader.next(tag);
    if (st == FLV::Reader::More) {
      // About to wait for the source: everything so far goes out first, and
      // the header now and then, so that a reader of the file sees it grow.
      if (opened && !rec.flush()) {
        failed = true;
        break;
      }
      if (opened && unwritten && Util::bootMS() - lastHeader >= 1000) {
        if (!rec.writeHeader(demux.meta)) {
          failed = true;
          break;
        }
        lastHeader = Util::bootMS();
        unwritten = false;
      }
      FLV::Reader::FillResult f = reader.fill();
      if (f == FLV::Reader::Interrupted && stopping) break;
      if (f == FLV::Reader::Failed) {
        if (!opened) {
          DIAG_MSG(DIAG_FAIL, "Could not read %s: %s", source.c_str(), strerror(errno));
        } else {
          DIAG_MSG(DIAG_ERROR, "Could not read %s at byte %llu: %s", source.c_str(),
                   (unsigned long long)reader.consumed(), strerror(errno));
        }
        failed = true;
        break;
      }
      continue;
    }
    if (st == FLV::Reader::NotFLV) {
      DIAG_MSG(DIAG_FAIL, "%s is not an FLV file: %s", source.c_str(), reader.error().c_str());
      failed = true;
      break;
    }
    if (!opened) {
      if (!rec.open(output)) {
        failed = true;
        break;
      }
      opened = true;
      // A file's packets take a little more room than its tags.
      if (regular) {
        rec.reserve((uint64_t)in.st_size + (uint64_t)in.st_size / 32 + (1 << 20));
      }
    }
    if (st == FLV::Reader::End) break;
    if (st == FLV::Reader::Bad) {
      DIAG_MSG(DIAG_ERROR, "%s at byte %llu of %s", reader.error().c_str(),
               (unsigned long long)reader.errorPos(), source.c_str());
      failed = true;
      break;
    }
    FLV::Demuxer::Result r = demux.take(tag, rec.position(), packet);
    if (r == FLV::Demuxer::Bad) {
      DIAG_MSG(DIAG_ERROR, "%s at byte %llu of %s", demux.error().c_str(),
               (unsigned long long)demux.errorPos(), source.c_str());
      failed = true;
      break;
    }
    if (r == FLV::Demuxer::Packet) {
      if (!rec.add(packet)) {
        failed = true;
        break;
      }
      unwritten = true;
    }
    if (stopping) break;
  }
  if (opened) {
    demux.finish();
    if (!rec.writeHeader(demux.meta)) failed = true;
    rec.close();
  }
  if (fd > 0) close(fd);
  // The name goes while the lock is still held, so that an input started
  // meanwhile either found it held or makes a new one that it holds.
  lock.unlink();
  return failed ? 1 : 0;
}
