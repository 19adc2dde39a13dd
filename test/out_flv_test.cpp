// VornOutFLV run as a real process: the FLV it writes, and the server
// judged by raw requests and curl over loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "bit.h"
#include "container_util.h"
#include "flv.h"
#include "socket.h"
#include "test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

namespace {

// Starts argv as a child with stdout and stderr going to files, in a
// process group of its own; the destructor kills what is left of it.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
    err_ = "/tmp/" + testutil::uniqueName("err") + std::to_string(counter()++);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int n = ::open("/dev/null", O_RDONLY);
      dup2(n, 0);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(err_.c_str());
  }
  pid_t pid() const { return pid_; }
  std::string err() const { return testutil::readFile(err_); }
  // Waits at most ms for the end; its exit status, or -1 if still running.
  int wait(int ms) {
    for (int waited = 0; waited <= ms; waited += 2) {
      int status;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(2000);
    }
    return -1;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  std::string err_;
};

// Sends request on a new loopback connection and reads until the server
// closes (or timeoutMs pass).
std::string exchange(int port, const std::string& request, int timeoutMs = 5000) {
  Socket::Connection c("127.0.0.1", port);
  if (!c.connected()) return "<no connection>";
  c.SendNow(request);
  std::string got;
  long long until = Util::getMS() + timeoutMs;
  char buf[65536];
  while (c.connected() && Util::getMS() < until) {
    if (!c.readable(100)) continue;
    int n = c.iread(buf, sizeof(buf));
    if (n > 0) got.append(buf, (size_t)n);
  }
  c.close();
  return got;
}

bool waitListening(int port) {
  return testutil::waitFor(
      [port] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, (sockaddr*)&a, sizeof(a)) == 0;
        close(fd);
        return ok;
      },
      10000);
}

int threadsOf(pid_t pid) {
  std::string status = testutil::readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\nThreads:");
  return at == std::string::npos ? 0 : atoi(status.c_str() + at + 9);
}

std::string bodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

class OutFLV : public ::testing::Test {
 protected:
  std::string dir_ = "/tmp/" + testutil::uniqueName("outflv");
  std::string file_ = dir_ + "/s.qxsc";
  void SetUp() override {
    mkdir(dir_.c_str(), 0755);
    testutil::writeFile(file_,
                        testutil::containerBytes(testutil::avTracks(), testutil::avPackets(8000)));
  }
  void TearDown() override { testutil::run({"/bin/rm", "-rf", dir_}); }
  std::string cli(std::vector<std::string> args) {
    args.insert(args.begin(), testutil::program("VornOutFLV"));
    testutil::RunResult r = testutil::run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  std::unique_ptr<Child> serve(int port, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {testutil::program("VornOutFLV"),
                                     file_,
                                     "--port",
                                     std::to_string(port),
                                     "--interface",
                                     "127.0.0.1"};
    args.insert(args.end(), more.begin(), more.end());
    std::unique_ptr<Child> c(new Child(args));
    EXPECT_TRUE(waitListening(port)) << c->err();
    return c;
  }
};

using OutFLVSlow = OutFLV;

TEST_F(OutFLV, StandardOutputFileAndServerGiveTheSameBytes) {
  std::string flv = cli({file_, "-o", "-"});
  std::vector<testutil::Tag> tags;
  ASSERT_TRUE(testutil::walkFLV(flv, tags));
  EXPECT_GT(tags.size(), 300u);
  cli({file_, "-o", dir_ + "/out.flv"});
  EXPECT_EQ(testutil::readFile(dir_ + "/out.flv"), flv);
  std::string seek = cli({file_, "--seek", "3100"});
  ASSERT_TRUE(testutil::walkFLV(seek, tags));
  EXPECT_LT(seek.size(), flv.size());

  int port = testutil::freePort();
  auto server = serve(port);
  std::string answer = exchange(port, "GET /any/name.flv HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("\r\nContent-Type: video/x-flv\r\n"), std::string::npos);
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(answer), flv);
  EXPECT_EQ(bodyOf(exchange(port, "GET /a.flv?start=3100 HTTP/1.0\r\n\r\n")), seek);
  kill(server->pid(), SIGTERM);
  EXPECT_EQ(server->wait(1000), 0);

  // The same on a local socket, with curl as the viewer.
  std::string sock = dir_ + "/serve.sock";
  Child local({testutil::program("VornOutFLV"), file_, "--socket", sock});
  ASSERT_TRUE(testutil::waitFor([&] { return access(sock.c_str(), F_OK) == 0; }, 5000));
  testutil::RunResult r = testutil::run(
      {"/usr/bin/curl", "-s", "--unix-socket", sock, "http://localhost/b.flv?start=3100"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, seek);
  kill(local.pid(), SIGINT);
  EXPECT_EQ(local.wait(1000), 0);
}

TEST_F(OutFLV, RefusesWhatItCannotWrite) {
  testutil::RunResult r = testutil::run({testutil::program("VornOutFLV"), dir_ + "/missing.qxsc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("FAIL|"), std::string::npos);
  for (std::vector<std::string> bad : {std::vector<std::string>{"--tracks", "9"},
                                       {"--tracks", "1,"},
                                       {"--seek", "-1"},
                                       {"--seek", "soon"},
                                       {"-o", dir_ + "/no/such/dir.flv"}}) {
    std::vector<std::string> args = {testutil::program("VornOutFLV"), file_};
    args.insert(args.end(), bad.begin(), bad.end());
    EXPECT_EQ(testutil::run(args).status, 1) << bad[0] << " " << bad[1];
  }
  // A listener that cannot be opened.
  EXPECT_EQ(testutil::run({testutil::program("VornOutFLV"), file_, "--port", "99999"}).status, 1);
}

// Hostile or broken requests get a clear answer or a close, and the server
// keeps serving; silent connections neither stop it nor delay its end.
TEST_F(OutFLV, HostileRequestsAndSilentConnections) {
  int port = testutil::freePort();
  auto server = serve(port);
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;  // "" for a close without an answer
  };
  const Case cases[] = {
      {"POST", "POST /a.flv HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.0 405"},
      {"HEAD", "HEAD /a.flv HTTP/1.1\r\n\r\n", "HTTP/1.0 405"},
      {"not .flv", "GET /a.mp4 HTTP/1.1\r\n\r\n", "HTTP/1.0 404"},
      {"negative start", "GET /a.flv?start=-5 HTTP/1.1\r\n\r\n", "HTTP/1.0 400"},
      {"huge start", "GET /a.flv?start=99999999999999999999 HTTP/1.1\r\n\r\n", "HTTP/1.0 400"},
      {"start not a number", "GET /a.flv?start=abc HTTP/1.1\r\n\r\n", "HTTP/1.0 400"},
      {"start past the end", "GET /a.flv?start=4000000000 HTTP/1.1\r\n\r\n", "HTTP/1.0 200"},
      {"100 KB header", "GET /a.flv HTTP/1.1\r\nX: " + std::string(100000, 'x') + "\r\n\r\n",
       "HTTP/1.0 431"},
      {"9 KB request line", "GET /" + std::string(9000, 'a') + ".flv HTTP/1.1\r\n\r\n",
       "HTTP/1.0 400"},
      {"not HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
       "HTTP/1.0 400"},
      {"HTTP/2", "GET /a.flv HTTP/2.0\r\n\r\n", "HTTP/1.0 505"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = exchange(port, c.request);
    EXPECT_EQ(answer.substr(0, 12), c.statusLine) << answer.substr(0, 100);
  }
  // A cut request line, then the peer closes: nothing is answered.
  {
    Socket::Connection c("127.0.0.1", port);
    c.SendNow("GET /a.fl");
    c.close();
  }
  // Many connections that send nothing; a real viewer is still served.
  const int silent = sanitized ? 200 : 1000;
  std::vector<Socket::Connection> idle;
  for (int i = 0; i < silent; ++i) {
    // Paced by the server's threads: faster than it starts them, the listen
    // queue (100) overflows and each dropped connection is retried after 1 s.
    if (i % 50 == 49) {
      testutil::waitFor([&] { return threadsOf(server->pid()) > i - 50; }, 2000);
    }
    idle.emplace_back("127.0.0.1", port);
    ASSERT_TRUE(idle.back().connected()) << i;
  }
  std::string flv = cli({file_});
  EXPECT_EQ(bodyOf(exchange(port, "GET /x.flv HTTP/1.1\r\n\r\n", 20000)), flv);
  // And the end is not held up by them.
  long long start = Util::getMS();
  kill(server->pid(), SIGTERM);
  EXPECT_EQ(server->wait(sanitized ? 3000 : 1000), 0);
  EXPECT_LT(Util::getMS() - start, sanitized ? 3000 : 1000);
  for (Socket::Connection& c : idle) c.close();
}

// 64 curl viewers at once each get exactly the bytes of -o -, while one
// viewer reads 1 KB/s and another goes away after 1 MB; neither slows the
// others, and SIGTERM in the middle of the slow one ends the server within
// a second.
TEST_F(OutFLVSlow, LoadOf64ViewersWithASlowAndAVanishingOne) {
  // A bigger file: tens of MB (a few under sanitizers).
  testutil::writeFile(
      file_, testutil::containerBytes(testutil::avTracks(),
                                      testutil::avPackets(sanitized ? 30000 : 300000, 25, 3000)));
  std::string flv = cli({file_, "-o", "-"});
  ASSERT_GT(flv.size(), sanitized ? 2000000u : 20000000u);
  int port = testutil::freePort();
  auto server = serve(port);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/s.flv";
  auto fetchAll = [&](int n, std::vector<std::unique_ptr<Child>>& kids) {
    for (int i = 0; i < n; ++i) {
      kids.emplace_back(new Child({"curl", "-s", "-o", dir_ + "/v" + std::to_string(i), url}));
    }
  };
  // Alone first, for the time 64 viewers take.
  long long t0 = Util::getMS();
  std::vector<std::unique_ptr<Child>> kids;
  fetchAll(64, kids);
  for (auto& k : kids) ASSERT_EQ(k->wait(120000), 0);
  long long alone = Util::getMS() - t0;
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(testutil::readFile(dir_ + "/v" + std::to_string(i)), flv) << i;
  }
  kids.clear();

  Child slow({"curl", "-s", "--limit-rate", "1K", "-o", dir_ + "/slow", url});
  // One that reads 1 MB and goes away.
  std::thread vanishing([&] {
    Socket::Connection c("127.0.0.1", port);
    c.SendNow("GET /s.flv HTTP/1.1\r\n\r\n");
    char buf[65536];
    size_t got = 0;
    while (c.connected() && got < 1000000) {
      if (c.readable(100)) got += (size_t)std::max(0, c.iread(buf, sizeof(buf)));
    }
    c.close();
  });
  Util::sleep(100);
  t0 = Util::getMS();
  fetchAll(64, kids);
  for (auto& k : kids) ASSERT_EQ(k->wait(120000), 0);
  long long withSlow = Util::getMS() - t0;
  vanishing.join();
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(testutil::readFile(dir_ + "/v" + std::to_string(i)), flv) << i;
  }
  // Lenient, for loaded machines: a viewer that held the others up would
  // stop them altogether.
  EXPECT_LT(withSlow, alone * 3 + 2000) << "alone " << alone << " ms";
  RecordProperty("alone_ms", (int)alone);
  RecordProperty("with_slow_ms", (int)withSlow);
  // The slow viewer is still being served: it ends with the server.
  EXPECT_EQ(slow.wait(0), -1);
  long long start = Util::getMS();
  pid_t group = server->pid();
  kill(server->pid(), SIGTERM);
  EXPECT_EQ(server->wait(sanitized ? 3000 : 1000), 0);
  EXPECT_LT(Util::getMS() - start, sanitized ? 3000 : 1000);
  EXPECT_EQ(kill(-group, 0), -1);  // nothing of the server's is left
}

}  // namespace

// Real media: FLVs that ffmpeg makes, recorded by VornInFLV and written
// back by VornOutFLV, judged by ffprobe and ffmpeg.
namespace {

const char* const ffmpeg = "/usr/bin/ffmpeg";
const char* const ffprobe = "/usr/bin/ffprobe";

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
const std::vector<std::string> pic = {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25"};
const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"};
const std::vector<std::string> x264 = {"-c:v",      "libx264",  "-preset",
                                       "ultrafast", "-pix_fmt", "yuv420p"};

// ffprobe's lines for what must survive the round trip: per packet its
// type, times, flags, size and data hash (not its position); per stream its
// codec, size and rates.
std::string packetList(const std::string& flv, const std::string& type = "") {
  std::vector<std::string> args = {ffprobe, "-v", "error"};
  if (!type.empty()) args.insert(args.end(), {"-select_streams", type});
  args.insert(args.end(), {"-show_entries", "packet=codec_type,dts,pts,flags,size,data_hash",
                           "-show_data_hash", "CRC32", "-of", "compact", flv});
  testutil::RunResult r = testutil::run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}
std::string streamList(const std::string& flv) {
  testutil::RunResult r =
      testutil::run({ffprobe, "-v", "error", "-show_entries",
                     "stream=codec_type,codec_name,width,height,sample_rate,channels,r_frame_rate",
                     "-of", "compact", flv});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}
// A field of an ffprobe compact line ("...|dts=40|...").
long long fieldOf(const std::string& line, const std::string& name) {
  size_t at = line.find("|" + name + "=");
  return at == std::string::npos ? -1 : atoll(line.c_str() + at + name.size() + 2);
}

class OutFLVMediaSlow : public OutFLV {
 protected:
  void SetUp() override {
    if (access(ffmpeg, X_OK) != 0 || access(ffprobe, X_OK) != 0) {
      GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    }
    OutFLV::SetUp();
  }
  std::string make(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ffmpeg, "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-f", "flv", dir_ + "/" + name});
    testutil::RunResult r = testutil::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir_ + "/" + name;
  }
  // source → VornInFLV → the container file at file_.
  void record(const std::string& flv) {
    testutil::RunResult r = testutil::run(
        {testutil::program("VornInFLV"), "-s", testutil::uniqueName("rt"), flv, "-o", file_});
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

struct MediaCase {
  const char* name;
  std::vector<std::string> args;
};

TEST_F(OutFLVMediaSlow, RoundTripKeepsEveryPacketStreamAndDecodesCleanly) {
  const MediaCase cases[] = {
      {"H264 AAC B-frames",
       join({pic, tone, {"-t", "3"}, x264, {"-bf", "2", "-g", "30", "-c:a", "aac"}})},
      {"AAC only", join({tone, {"-t", "2", "-c:a", "aac", "-ac", "2"}})},
      {"MP3 only", join({tone, {"-t", "2", "-c:a", "libmp3lame", "-ar", "44100"}})},
      {"video only", join({pic, {"-t", "2"}, x264, {"-g", "25"}})},
      {"H263 MP3",
       join({pic,
             tone,
             {"-t", "2", "-c:v", "flv", "-g", "20", "-c:a", "libmp3lame", "-ar", "22050"}})},
  };
  for (const MediaCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = make("src.flv", c.args);
    record(src);
    std::string out = dir_ + "/out.flv";
    cli({file_, "-o", out});
    std::string want = packetList(src);
    ASSERT_GT(linesOf(want).size(), 20u);
    EXPECT_EQ(packetList(out), want);
    EXPECT_EQ(streamList(out), streamList(src));
    testutil::RunResult dec = testutil::run({ffmpeg, "-v", "error", "-i", out, "-f", "null", "-"});
    EXPECT_EQ(dec.status, 0);
    EXPECT_EQ(dec.err, "");
  }
}

// For 20 times the first video packet is a key frame at or before the
// time, and no later key frame of the source lies at or before it.
TEST_F(OutFLVMediaSlow, SeekStartsAtTheLastKeyFrameAtOrBeforeTheTime) {
  std::string src = make(
      "src.flv", join({pic, tone, {"-t", "6"}, x264, {"-bf", "2", "-g", "17", "-c:a", "aac"}}));
  record(src);
  std::vector<long long> keys;
  for (const std::string& l : linesOf(packetList(src, "v"))) {
    if (l.find("|flags=K") != std::string::npos) keys.push_back(fieldOf(l, "dts"));
  }
  ASSERT_GT(keys.size(), 5u);
  std::vector<long long> times = {0, keys[1], keys[1] - 1, keys[1] + 1, 5999};
  for (long long t = 97; times.size() < 20; t += 331) times.push_back(t % 6000);
  for (long long t : times) {
    SCOPED_TRACE(t);
    std::string out = dir_ + "/seek.flv";
    cli({file_, "--seek", std::to_string(t), "-o", out});
    std::vector<std::string> v = linesOf(packetList(out, "v"));
    ASSERT_FALSE(v.empty());
    EXPECT_NE(v[0].find("|flags=K"), std::string::npos) << v[0];
    long long first = fieldOf(v[0], "dts");
    EXPECT_LE(first, t);
    for (long long k : keys) EXPECT_FALSE(k > first && k <= t) << "key " << k;
  }
}

// ffmpeg -re feeds VornInFLV from standard input while VornOutFLV --follow
// serves 8 viewers who join at different moments: each gets valid FLV
// holding every packet from its join point (a key frame) to the end.
TEST_F(OutFLVMediaSlow, LiveViewersJoiningAtDifferentMomentsGetEverythingFromThere) {
  std::string src = make(
      "src.flv", join({pic, tone, {"-t", "4"}, x264, {"-bf", "2", "-g", "12", "-c:a", "aac"}}));
  std::string stream = testutil::uniqueName("live");
  std::string feed = std::string(ffmpeg) + " -v error -re -i '" + src + "' -c copy -f flv - | '" +
                     testutil::program("VornInFLV") + "' -s " + stream + " - -o '" + file_ + "'";
  unlink(file_.c_str());
  Child input({"/bin/sh", "-c", feed});
  int port = testutil::freePort();
  auto server = serve(port, {"--follow", "-s", stream});
  ASSERT_TRUE(testutil::waitFor([&] { return access(file_.c_str(), F_OK) == 0; }, 10000));
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.flv";
  std::vector<std::unique_ptr<Child>> viewers;
  for (int i = 0; i < 8; ++i) {
    Util::sleep(i == 0 ? 300 : 350);
    viewers.emplace_back(
        new Child({"curl", "-s", "-o", dir_ + "/live" + std::to_string(i) + ".flv", url}));
  }
  ASSERT_EQ(input.wait(20000), 0) << input.err();
  for (auto& v : viewers) EXPECT_EQ(v->wait(10000), 0);
  std::vector<std::string> all[2] = {linesOf(packetList(src, "v")), linesOf(packetList(src, "a"))};
  std::vector<long long> joins;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    std::string got = dir_ + "/live" + std::to_string(i) + ".flv";
    std::vector<testutil::Tag> tags;
    ASSERT_TRUE(testutil::walkFLV(testutil::readFile(got), tags));
    EXPECT_EQ(testutil::run({ffmpeg, "-v", "error", "-i", got, "-f", "null", "-"}).err, "");
    for (int k = 0; k < 2; ++k) {
      std::vector<std::string> have = linesOf(packetList(got, k ? "a" : "v"));
      ASSERT_FALSE(have.empty());
      if (k == 0) {
        EXPECT_NE(have[0].find("|flags=K"), std::string::npos);
        joins.push_back(fieldOf(have[0], "dts"));
      }
      auto from = std::find(all[k].begin(), all[k].end(), have[0]);
      ASSERT_NE(from, all[k].end()) << have[0];
      EXPECT_EQ(have, std::vector<std::string>(from, all[k].end()));
    }
  }
  // They joined live, one after the other, not all from the start.
  ASSERT_EQ(joins.size(), 8u);
  EXPECT_TRUE(std::is_sorted(joins.begin(), joins.end()));
  EXPECT_GT(joins.back(), joins.front() + 1000);
  kill(server->pid(), SIGTERM);
  EXPECT_EQ(server->wait(1000), 0);
}

}  // namespace
