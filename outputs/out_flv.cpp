// VornOutFLV: a container file as FLV, written to a file or standard output,
// or served over HTTP to many viewers at once, each reading the file on its
// own; with --follow, live while an input still writes the file.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include "bit.h"
#include "config.h"
#include "diag.h"
#include "folders.h"
#include "http.h"
#include "json.h"
#include "output.h"
#include "socket.h"
#include "stream.h"

namespace {

// What every viewer reads: set in main before the serving loop starts, only
// read after.
struct Settings {
  std::string file;
  std::vector<unsigned long> tracks;
  bool follow = false;
  std::string stream;
} settings;

// Viewers being served, so that a stopping server can wait for them.
std::atomic<int> viewers(0);
// A viewer that takes nothing for this long is dropped: its connection is
// stuck, and a slow viewer still takes something.
constexpr long long stallMs = 30000;
// How long a following reader waits for a file that its input has not made
// (or given tracks) yet.
constexpr int appearMs = 10000;

// Opens the file and chooses tracks into src; while following a running
// input, waits for the file and its tracks to appear. An empty result is
// success; otherwise the reason.
std::string openSource(Output::Source& src, int64_t startMs) {
  std::string error;
  for (int waited = 0;; waited += 100) {
    if (src.open(settings.file) && src.choose(settings.tracks, error)) break;
    if (error.empty()) error = "Could not open " + settings.file;
    bool retry = settings.follow && waited < appearMs && Util::Config::is_active.load() &&
                 Util::streamAlive(settings.stream);
    if (!retry) return error;
    error.clear();
    Util::sleep(100);
  }
  if (settings.follow) src.follow(settings.stream);
  src.start(startMs);
  return "";
}

// Writes all bytes to fd, retrying short and interrupted writes. False once
// the reader has gone (or the program is asked to stop).
bool writeFd(int fd, const char* p, size_t len) {
  while (len) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) {
      if (!Util::Config::is_active.load()) return false;
      continue;
    }
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}

// Sends all bytes to a viewer without ever blocking for long: the thread
// looks at the stop flag at least every 100 ms, and a viewer that takes
// nothing for stallMs is given up.
bool sendViewer(Socket::Connection& conn, const char* p, size_t len) {
  long long lastProgress = Util::bootMS();
  while (len) {
    if (!conn.connected() || !Util::Config::is_active.load()) return false;
    int n = conn.iwrite(p, len > (1 << 20) ? (1 << 20) : (int)len);
    if (n > 0) {
      p += n;
      len -= (size_t)n;
      lastProgress = Util::bootMS();
      continue;
    }
    if (!conn.connected() || Util::bootMS() - lastProgress > stallMs) return false;
    pollfd w = {conn.getSocket(), POLLOUT, 0};
    poll(&w, 1, 100);
  }
  return true;
}

int serveViewer(Socket::Connection& conn) {
  viewers.fetch_add(1);
  struct Leave {
    ~Leave() { viewers.fetch_sub(1); }
  } leave;
  HTTP::Request req;
  HTTP::Status s = HTTP::readRequest(conn, req, HTTP::requestTimeoutMs, &Util::Config::is_active);
  if (s == HTTP::Closed || s == HTTP::TimedOut) return 0;
  if (s != HTTP::Complete) {
    HTTP::sendError(conn, (int)s);
    return 0;
  }
  if (req.method != "GET") {
    HTTP::sendError(conn, 405);
    return 0;
  }
  std::string path = req.path();
  if (path.size() < 4 || path.compare(path.size() - 4, 4, ".flv") != 0) {
    HTTP::sendError(conn, 404);
    return 0;
  }
  int64_t startMs = -1;
  std::string start;
  if (req.getParam("start", start)) {
    uint32_t ms;
    if (!Output::parseStartTime(start, ms)) {
      HTTP::sendError(conn, 400);
      return 0;
    }
    startMs = ms;
  }
  Output::Source src;
  std::string error = openSource(src, startMs);
  if (!error.empty()) {
    DIAG_MSG(DIAG_WARN, "Cannot serve %s to %s: %s", path.c_str(), conn.getHost().c_str(),
             error.c_str());
    HTTP::sendError(conn, 503);
    return 0;
  }
  conn.setBlocking(false);
  std::string head = HTTP::responseHead(
      200,
      {{"Content-Type", "video/x-flv"}, {"Connection", "close"}, {"Cache-Control", "no-cache"}});
  if (!sendViewer(conn, head.data(), head.size())) return 0;
  Output::writeFLV(
      src, [&conn](const char* p, size_t len) { return sendViewer(conn, p, len); },
      &Util::Config::is_active);
  return 0;
}

JSON::Value option(const char* text) { return JSON::fromString(text); }

}  // namespace

int main(int argc, char** argv) {
  Util::Config conf(argc > 0 && argv[0] ? argv[0] : "VornOutFLV");
  conf.addOption("file", option("{\"arg_num\":1,\"arg\":\"string\",\"help\":\"The container "
                                "file to read.\"}"));
  conf.addOption("output", option("{\"long\":\"output\",\"short\":\"o\",\"arg\":\"string\","
                                  "\"default\":\"-\",\"help\":\"Where the FLV goes; - is "
                                  "standard output.\"}"));
  conf.addOption("seek", option("{\"long\":\"seek\",\"short\":\"S\",\"arg\":\"integer\","
                                "\"help\":\"Start at the last key frame at or before this time "
                                "(ms).\"}"));
  conf.addOption("tracks", option("{\"long\":\"tracks\",\"short\":\"t\",\"arg\":\"string\","
                                  "\"help\":\"The tracks to write (N[,M...]); default the "
                                  "first video and the first audio track.\"}"));
  conf.addOption("follow", option("{\"long\":\"follow\",\"short\":\"f\",\"help\":\"Live: at "
                                  "the end of the file wait for more while its input runs.\"}"));
  conf.addOption("stream", option("{\"long\":\"stream\",\"short\":\"s\",\"arg\":\"string\","
                                  "\"help\":\"The stream whose input --follow watches; default "
                                  "the file's name without .qxsc.\"}"));
  conf.addOption("port", option("{\"long\":\"port\",\"short\":\"p\",\"arg\":\"integer\","
                                "\"help\":\"Serve HTTP viewers on this TCP port.\"}"));
  conf.addOption("interface", option("{\"long\":\"interface\",\"short\":\"i\",\"arg\":"
                                     "\"string\",\"default\":\"0.0.0.0\",\"help\":\"The "
                                     "address to listen on with --port.\"}"));
  conf.addOption("socket", option("{\"long\":\"socket\",\"short\":\"U\",\"arg\":\"string\","
                                  "\"help\":\"Serve HTTP viewers on this local socket (a "
                                  "relative path lies in the temporary folder).\"}"));
  conf.addOption("username", option("{\"long\":\"username\",\"short\":\"u\",\"arg\":\"string\","
                                    "\"default\":\"root\",\"help\":\"The user to run as while "
                                    "serving.\"}"));
  if (!conf.parseArgs(argc, argv)) {
    conf.printHelp(std::cout);
    return 1;
  }
  settings.file = conf.getString("file");
  std::string tracks = conf.getString("tracks");
  if (!tracks.empty() && !Output::parseTrackList(tracks, settings.tracks)) {
    DIAG_MSG(DIAG_FAIL, "Not a list of track numbers: %s", tracks.c_str());
    return 1;
  }
  int64_t startMs = -1;
  std::string seek = conf.getString("seek");
  if (!seek.empty()) {
    uint32_t ms;
    if (!Output::parseStartTime(seek, ms)) {
      DIAG_MSG(DIAG_FAIL, "Not a time in milliseconds: %s", seek.c_str());
      return 1;
    }
    startMs = ms;
  }
  settings.follow = conf.getBool("follow");
  settings.stream = conf.getString("stream");
  if (settings.stream.empty()) {
    size_t slash = settings.file.rfind('/');
    settings.stream = settings.file.substr(slash == std::string::npos ? 0 : slash + 1);
    if (settings.stream.size() > 5 &&
        settings.stream.compare(settings.stream.size() - 5, 5, ".qxsc") == 0) {
      settings.stream.resize(settings.stream.size() - 5);
    }
  }

  std::string port = conf.getString("port"), socketPath = conf.getString("socket");
  if (!port.empty() || !socketPath.empty()) {
    Socket::Server server;
    if (!port.empty()) {
      server = Socket::Server((int)conf.getInteger("port"), conf.getString("interface"));
    } else {
      server =
          Socket::Server(socketPath[0] == '/' ? socketPath : Util::getTmpFolder() + socketPath);
    }
    if (!server.connected()) {
      DIAG_MSG(DIAG_FAIL, "Failure to open socket");
      return 1;
    }
    DIAG_MSG(DIAG_INFO, "Activating threaded server: %s", conf.getString("cmd").c_str());
    conf.activate();
    Util::Config::threadServer(server, serveViewer);
    // The loop ended on a stop signal: every viewer sees the flag within
    // 100 ms and closes its connection.
    for (int waited = 0; viewers.load() > 0 && waited < 900; waited += 10) Util::sleep(10);
    return 0;
  }

  conf.activate();  // SIGPIPE and stop signals end the writing cleanly
  Output::Source src;
  std::string error = openSource(src, startMs);
  if (!error.empty()) {
    DIAG_MSG(DIAG_FAIL, "%s", error.c_str());
    return 1;
  }
  std::string out = conf.getString("output");
  int fd = 1;
  if (out != "-") {
    fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      DIAG_MSG(DIAG_FAIL, "Could not create %s: %s", out.c_str(), strerror(errno));
      return 1;
    }
  }
  bool whole = Output::writeFLV(
      src, [fd](const char* p, size_t len) { return writeFd(fd, p, len); },
      &Util::Config::is_active);
  if (fd != 1 && ::close(fd) != 0) whole = false;
  return whole ? 0 : 1;
}
