// Received-data buffers, stream connections and listening sockets, with
// real peers: socketpairs, pipes, loopback TCP on 127.0.0.1 and ::1, and
// local sockets at per-test paths. Name lookups that would ask a name
// server run inside a network namespace of their own.
#include "socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bit.h"
#include "test_util.h"

namespace {

// Both ends of a local stream socketpair, closed at the end of the scope
// unless a test has taken one over (set to -1).
struct Pair {
  int fd[2] = {-1, -1};
  explicit Pair(int type = SOCK_STREAM) {
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fd) != 0) ADD_FAILURE() << strerror(errno);
  }
  ~Pair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
};

std::string randomBytes(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = (char)(rng() & 0xFF);
  return s;
}

// Lines of the exact length len (newline included), numbered so that any
// reordering shows.
std::string textLines(size_t count, size_t len) {
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    std::string line = std::to_string(i);
    line.resize(len - 1, 'x');
    s += line + "\n";
  }
  return s;
}

unsigned int localPort(int fd) {
  sockaddr_storage a;
  socklen_t len = sizeof(a);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

int socketFamily(int fd) {
  int family = -1;
  socklen_t len = sizeof(family);
  getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len);
  return family;
}

// A local socket path of this test's own, removed again at the end.
struct LocalPath {
  std::string path = "/tmp/" + testutil::uniqueName("vornsock") + ".sock";
  ~LocalPath() { unlink(path.c_str()); }
};

// Port 0 lets the system pick a free port. (A literal 0 would also be a
// null path for the local listener's constructor.)
const int anyPort = 0;

// A free loopback TCP port: bound once, then released.
int freePort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  int port = (int)localPort(s);
  ::close(s);
  return port;
}

// Runs body in a forked child inside a new network namespace (nothing in
// it, not even loopback up), so a name lookup fails without a query ever
// leaving the machine. Returns the child's exit status, or -1 with why if
// no namespace could be had.
int inEmptyNetwork(const std::function<bool()>& body, std::string& why) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    why = strerror(errno);
    return -1;
  }
  fflush(stdout);  // or the child would print what is still buffered again
  pid_t pid = fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      std::string msg = std::string("unshare: ") + strerror(errno);
      (void)!write(pipefd[1], msg.data(), msg.size());
      _exit(77);
    }
    bool ok = body();
    fflush(stdout);
    _exit(ok ? 0 : 1);
  }
  ::close(pipefd[1]);
  char buf[256];
  ssize_t n = read(pipefd[0], buf, sizeof(buf));
  ::close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    why = std::string(buf, n > 0 ? (size_t)n : 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Brings up the loopback interface of the current network namespace.
bool loopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return up;
}

// Runs body, which may use test assertions, in a forked child inside a
// network namespace with nothing but loopback, so that a listener on all
// interfaces cannot be reached from outside the machine. The child prints
// its own failures; the calling test fails with it, or is skipped when no
// namespace can be had.
void inLoopbackNetwork(const std::function<void()>& body) {
  std::string why;
  int status = inEmptyNetwork(
      [&] {
        if (!loopbackUp()) {
          ADD_FAILURE() << "cannot bring lo up: " << strerror(errno);
          return false;
        }
        body();
        return !::testing::Test::HasFailure();
      },
      why);
  if (status == -1) GTEST_SKIP() << "No private network namespace: " << why;
  EXPECT_EQ(status, 0) << "the child's failures are printed above";
}

// Reads from conn until it closes (or ms pass) through spool/Received.
std::string drain(Socket::Connection& conn, int ms = 10000) {
  std::string got;
  long long end = Util::getMS() + ms;
  while (conn && Util::getMS() < end) {
    if (conn.spool()) {
      got += conn.Received().remove(conn.Received().bytes(0xFFFFFFFFu));
    } else if (conn) {
      pollfd p = {conn.getSocket(), POLLIN, 0};
      poll(&p, 1, 50);
    }
  }
  got += conn.Received().remove(conn.Received().bytes(0xFFFFFFFFu));
  return got;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// The message part of a diagnostic line (after "||").
std::string messageOf(const std::string& line) {
  size_t p = line.find("||");
  return p == std::string::npos ? line : line.substr(p + 2);
}

}  // namespace

// ---------------------------------------------------------------- Buffer

TEST(SocketBuffer, AppendSplitsAfterNewlineOrAtLimit) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<size_t> parts;  // oldest first
  };
  std::string nlAtLimit(4096, 'y');
  nlAtLimit += "\nz";
  const Case cases[] = {
      {"two lines", "a\nbc\n", {2, 3}},
      {"no newline", std::string(10000, 'x'), {4097, 4097, 1806}},
      {"exactly the limit", std::string(4097, 'x'), {4097}},
      {"one past the limit", std::string(4098, 'x'), {4097, 1}},
      {"newline is the 4097th byte", nlAtLimit, {4097, 1}},
      {"only newlines", "\n\n\n", {1, 1, 1}},
      {"zero bytes kept", std::string("a\0b\nc", 5), {4, 1}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket::Buffer b;
    b.append(c.in);
    ASSERT_EQ(b.size(), c.parts.size());
    size_t at = 0;
    for (size_t len : c.parts) {
      EXPECT_EQ(b.get(), c.in.substr(at, len));
      EXPECT_EQ(b.remove((unsigned int)len), c.in.substr(at, len));
      at += len;
    }
    EXPECT_EQ(b.size(), 0u);
  }
}

TEST(SocketBuffer, RemoveTakesExactlyOrNothing) {
  Socket::Buffer b;
  b.append("a\nbc\n");
  EXPECT_EQ(b.remove(3), "a\nb");
  EXPECT_EQ(b.size(), 1u);
  EXPECT_EQ(b.get(), "c\n");

  Socket::Buffer nine;
  nine.append("abcd\nefgh");
  EXPECT_EQ(nine.remove(10), "");
  EXPECT_EQ(nine.copy(10), "");
  EXPECT_EQ(nine.bytes(100), 9u);
  EXPECT_EQ(nine.remove(9), "abcd\nefgh");
  EXPECT_FALSE(nine.available(0));  // drained parts are gone
}

TEST(SocketBuffer, CopyLeavesBufferAndPrependGoesFirst) {
  Socket::Buffer b;
  b.append("a\n");
  b.prepend("xy");
  EXPECT_EQ(b.copy(3), "xya");
  EXPECT_EQ(b.copy(4), "xya\n");
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b.get(), "xy");

  // A prepended part is kept whole, however long.
  std::string big(10000, 'p');
  b.prepend(big.data(), (unsigned int)big.size());
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(b.get().size(), 10000u);
  EXPECT_EQ(b.remove(10004), big + "xya\n");
}

TEST(SocketBuffer, CountsAndAvailability) {
  Socket::Buffer b;
  EXPECT_FALSE(b.available(0));
  EXPECT_EQ(b.bytes(100), 0u);
  b.prepend("");
  EXPECT_EQ(b.bytes(100), 0u);
  EXPECT_FALSE(b.available(0));  // the empty part is dropped first
  b.append(std::string(5000, 'q'));
  EXPECT_TRUE(b.available(0));
  EXPECT_TRUE(b.available(5000));
  EXPECT_FALSE(b.available(5001));
  EXPECT_EQ(b.bytes(100), 100u);
  EXPECT_EQ(b.bytes(0xFFFFFFFFu), 5000u);
  b.clear();
  EXPECT_EQ(b.size(), 0u);
}

TEST(SocketBuffer, CopiesAreDeepAndEmptyGetIsAlwaysEmpty) {
  Socket::Buffer a;
  a.append("one\ntwo\n");
  Socket::Buffer b(a);
  b.get() = "changed";
  EXPECT_EQ(a.copy(8), "one\ntwo\n");
  Socket::Buffer c;
  c = a;
  EXPECT_EQ(c.remove(8), "one\ntwo\n");
  EXPECT_EQ(a.bytes(100), 8u);

  Socket::Buffer empty;
  empty.get() = "scribbled";
  EXPECT_EQ(empty.get(), "");
  EXPECT_EQ(Socket::Buffer().get(), "");
}

// The byte count is kept as data comes and goes, also when a reader
// changes the oldest part in place or takes bytes straight into memory.
TEST(SocketBuffer, CountFollowsInPlaceChangesAndTake) {
  Socket::Buffer b;
  b.append("ab\ncd\nef");
  b.get().erase(0, 1);  // "b\n" is left of the oldest part
  EXPECT_EQ(b.bytes(100), 7u);
  EXPECT_TRUE(b.available(7));
  EXPECT_FALSE(b.available(8));
  b.get() += "xyz";  // grows in place
  EXPECT_EQ(b.bytes(100), 10u);
  b.get().clear();
  EXPECT_EQ(b.bytes(100), 5u);
  EXPECT_EQ(b.size(), 2u);

  char out[16] = {};
  EXPECT_EQ(b.take(out, 4), 4u);  // a whole part and one byte of the next
  EXPECT_EQ(std::string(out, 4), "cd\ne");
  EXPECT_EQ(b.copy(1), "f");
  EXPECT_EQ(b.take(out, 16), 1u);  // as many as there are
  EXPECT_EQ(out[0], 'f');
  EXPECT_EQ(b.take(out, 16), 0u);
  EXPECT_FALSE(b.available(0));
  EXPECT_EQ(b.bytes(100), 0u);

  // A copy made while a part is lent counts the same way.
  b.append("12\n34");
  std::string& part = b.get();
  Socket::Buffer c(b);
  part.erase(0, 3);
  EXPECT_EQ(b.bytes(100), 2u);
  EXPECT_EQ(c.bytes(100), 5u);
  EXPECT_EQ(c.remove(5), "12\n34");
}

// What goes in comes out in order, whatever the chunking on either side.
TEST(SocketBuffer, RoundTripInAnyChunks) {
  std::string data = randomBytes(300000, 7) + textLines(2000, 80);
  std::mt19937 rng(3);
  Socket::Buffer b;
  std::string out;
  size_t in = 0;
  while (out.size() < data.size()) {
    if (in < data.size() && rng() % 2) {
      size_t n = std::min<size_t>(data.size() - in, rng() % 9000);
      b.append(data.data() + in, (unsigned int)n);
      in += n;
    } else {
      unsigned int want = rng() % 12000;
      if (!b.available(want)) {
        if (in == data.size())
          want = b.bytes(0xFFFFFFFFu);
        else
          continue;
      }
      std::string peeked = b.copy(want);
      std::string got = b.remove(want);
      ASSERT_EQ(peeked, got);
      ASSERT_EQ(got.size(), want);
      out += got;
    }
  }
  EXPECT_EQ(out, data);
}

TEST(SocketBuffer, WarnsOnEveryAppendAboveFiveThousandParts) {
  testutil::LevelGuard level(DIAG_WARN);
  Socket::Buffer b;
  std::string lines;
  for (int i = 0; i < 5000; ++i) lines += "x\n";
  testutil::StderrCapture capture;
  b.append(lines);  // exactly 5000 parts: quiet
  b.append("y\n");
  b.append("z\n");
  std::vector<std::string> got = linesOf(capture.text());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(messageOf(got[0]),
            "Warning: After 2 new bytes, buffer has 5001 parts containing over 9000 bytes!");
  EXPECT_EQ(messageOf(got[1]),
            "Warning: After 2 new bytes, buffer has 5002 parts containing over 9000 bytes!");
  EXPECT_EQ(got[0].rfind("WARN|", 0), 0u);
  EXPECT_EQ(b.size(), 5002u);  // the warning limits nothing
}

// ------------------------------------------------------ free functions

TEST(SocketFree, HostBytesToStr) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"IPv4", std::string("\x01\x02\xFE\xFF", 4), "1.2.254.255"},
      {"IPv4-mapped", std::string("\0\0\0\0\0\0\0\0\0\0\xFF\xFF\x7F\0\0\x01", 16), "127.0.0.1"},
      {"IPv6 loopback", std::string(15, '\0') + "\x01", "0000:0000:0000:0000:0000:0000:0000:0001"},
      {"IPv6", std::string("\xFE\x80\0\0\0\0\0\0\x02\x1A\xBC\xDE\xF0\x12\x34\x56", 16),
       "fe80:0000:0000:0000:021a:bcde:f012:3456"},
      {"five bytes", "12345", "unknown"},
      {"nothing", "", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "old";
    Socket::hostBytesToStr(c.bytes.data(), c.bytes.size(), out);
    EXPECT_EQ(out, c.text);
  }
  EXPECT_EQ(Socket::uint2string(0), "0");
  EXPECT_EQ(Socket::uint2string(4294967295u), "4294967295");
}

TEST(SocketFree, BlockingFlagChangesOnlyNonblock) {
  LocalPath p;
  int fd = open(p.path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Socket::isFDBlocking(fd));
  Socket::setFDBlocking(fd, false);
  EXPECT_FALSE(Socket::isFDBlocking(fd));
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_APPEND);
  Socket::setFDBlocking(fd, true);
  EXPECT_TRUE(Socket::isFDBlocking(fd));
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_APPEND);
  ::close(fd);
}

// ----------------------------------------------------------- Connection

TEST(SocketConnection, UnconnectedDoesNothing) {
  Socket::Connection none(-1);
  EXPECT_FALSE(none.connected());
  EXPECT_FALSE((bool)none);
  EXPECT_EQ(none.getSocket(), -1);
  char buf[16];
  EXPECT_EQ(none.iread(buf, sizeof(buf)), 0);
  EXPECT_EQ(none.iwrite("abc", 3), 0);
  none.SendNow("abc");
  EXPECT_FALSE(none.spool());
  EXPECT_FALSE(none.peek());
  EXPECT_EQ(none.dataUp(), 0u);
  EXPECT_FALSE(none.isBlocking());
  EXPECT_FALSE(none.hadError());
  EXPECT_TRUE(none == Socket::Connection());
  none.close();  // harmless

  Socket::Connection pair(5, 6);  // never closed: the numbers are not ours
  EXPECT_TRUE(pair.connected());
  EXPECT_EQ(pair.getSocket(), 5);
  EXPECT_EQ(pair.getPureSocket(), -1);
  EXPECT_TRUE(pair != none);
  EXPECT_TRUE(pair == Socket::Connection(5, 6));
}

TEST(SocketConnection, CountersAndStats) {
  Socket::Connection c;
  long long before = Util::epoch();
  Socket::Connection d(-1);
  EXPECT_GE((long long)d.connTime(), before);
  EXPECT_LE((long long)d.connTime(), Util::epoch());
  c.setHost("10.0.0.1");
  c.addUp(100);
  c.addDown(200);
  EXPECT_EQ(c.getStats("X"), "S 10.0.0.1 X 0 100 200\n");
  // Counters above 32 bits print by their low 32 bits.
  for (int i = 0; i < 4; ++i) c.addUp(0x40000000u);
  c.addUp(5);
  EXPECT_EQ(c.dataUp(), 0x100000000ull + 105);
  EXPECT_EQ(c.getStats("Y"), "S 10.0.0.1 Y 0 105 200\n");
  c.resetCounter();
  EXPECT_EQ(c.dataUp(), 0u);
  EXPECT_EQ(c.dataDown(), 0u);
  EXPECT_EQ(c.getHost(), "10.0.0.1");
  EXPECT_EQ(c.getError(), "10.0.0.1");
}

TEST(SocketConnection, BinHostAndAddressComparison) {
  Socket::Connection c;
  EXPECT_EQ(c.getBinHost(), "");
  c.setHost("1.2.3.4");
  EXPECT_EQ(c.getBinHost(), std::string("\0\0\0\0\0\0\0\0\0\0\xFF\xFF\x01\x02\x03\x04", 16));
  c.setHost("::1");
  EXPECT_EQ(c.getBinHost(), std::string(15, '\0') + "\x01");

  struct Case {
    const char* host;
    const char* addr;
    bool same;
  };
  const Case cases[] = {
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"::1", "::1", true},
      {"10.0.0.1", "127.0.0.1", false},
      {"::ffff:10.0.0.2", "10.0.0.1", false},
      {"UNIX_SOCKET", "127.0.0.1", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.host) + " vs " + k.addr);
    c.setHost(k.host);
    EXPECT_EQ(c.isAddress(k.addr), k.same);
  }
}

// Names that need a name server are looked up where none can be reached.
TEST(SocketConnection, UnresolvableNamesFailCleanly) {
  std::string why;
  int status = inEmptyNetwork(
      [] {
        testutil::LevelGuard level(DIAG_FAIL);
        testutil::StderrCapture capture;
        Socket::Connection c("no-such-host.invalid", 1935, false);
        Socket::Connection named;
        named.setHost("no-such-host.invalid");
        std::string bin = named.getBinHost();
        std::vector<std::string> lines = linesOf(capture.text());
        return !c.connected() && !c.getError().empty() && bin.empty() && lines.size() == 2 &&
               messageOf(lines[0]) ==
                   "Could not connect to no-such-host.invalid:1935! Error: " + c.getError() &&
               messageOf(lines[1]).rfind("Could not resolve 'no-such-host.invalid'! Error: ", 0) ==
                   0;
      },
      why);
  if (status == -1) GTEST_SKIP() << "No private network namespace: " << why;
  EXPECT_EQ(status, 0);
}

// glibc's AI_ADDRCONFIG does not count loopback, so where loopback is all
// there is, literal addresses and loopback names must still resolve.
TEST(SocketConnection, LoopbackOnlyNetworkStillConnects) {
  std::string why;
  int status = inEmptyNetwork(
      [] {
        if (!loopbackUp()) return false;
        Socket::Server srv(anyPort, "127.0.0.1");
        if (!srv.connected()) return false;
        Socket::Connection client("127.0.0.1", (int)localPort(srv.getSocket()), false);
        Socket::Connection conn = srv.accept(false);
        Socket::Connection bin;
        bin.setHost("1.2.3.4");
        return client.connected() && conn.getHost() == "127.0.0.1" &&
               bin.getBinHost().size() == 16 && conn.isAddress("127.0.0.1");
      },
      why);
  if (status == -1) GTEST_SKIP() << "No private network namespace: " << why;
  EXPECT_EQ(status, 0);
}

TEST(SocketConnection, ConnectToClosedPortFails) {
  int port = freePort();
  testutil::LevelGuard level(DIAG_FAIL);
  testutil::StderrCapture capture;
  Socket::Connection c("127.0.0.1", port);  // the TCP constructor, not a local path
  std::vector<std::string> lines = linesOf(capture.text());
  EXPECT_FALSE(c.connected());
  EXPECT_EQ(c.getError(), strerror(ECONNREFUSED));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(messageOf(lines[0]),
            std::string("Could not connect to 127.0.0.1! Error: ") + strerror(ECONNREFUSED));
}

// The resolver would wrap the port to the listener's; it must not be reached.
TEST(SocketConnection, ConnectToPortOutOfRangeFails) {
  Socket::Server srv(anyPort, "127.0.0.1");
  ASSERT_TRUE(srv.connected());
  int port = (int)localPort(srv.getSocket()) + 65536;
  testutil::LevelGuard level(DIAG_FAIL);
  testutil::StderrCapture capture;
  Socket::Connection c("127.0.0.1", port);
  std::vector<std::string> lines = linesOf(capture.text());
  EXPECT_FALSE(c.connected());
  EXPECT_EQ(c.getError(), gai_strerror(EAI_SERVICE));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(messageOf(lines[0]), "Could not connect to 127.0.0.1:" + std::to_string(port) +
                                     "! Error: " + gai_strerror(EAI_SERVICE));
  srv.close();
}

TEST(SocketConnection, LocalConnectFailures) {
  struct Case {
    const char* name;
    std::string path;
    int err;
  };
  LocalPath p;
  const Case cases[] = {
      {"missing", p.path, ENOENT},
      {"too long", "/tmp/" + std::string(200, 'l'), ENAMETOOLONG},
      {"one byte too long", "/tmp/" + std::string(sizeof(sockaddr_un::sun_path) - 5, 'l'),
       ENAMETOOLONG},
      {"zero byte inside", std::string("/tmp/a\0b", 8), EINVAL},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testutil::LevelGuard level(DIAG_FAIL);
    testutil::StderrCapture capture;
    Socket::Connection c(k.path, false);
    std::vector<std::string> lines = linesOf(capture.text());
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(c.getError(), strerror(k.err));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(messageOf(lines[0]), "Could not connect to " + std::string(k.path.c_str()) +
                                       "! Error: " + strerror(k.err));
  }
}

TEST(SocketConnection, EndOfStreamClosesAndRetriedReadsDoNot) {
  Pair p;
  Socket::Connection c(p.fd[0]);
  p.fd[0] = -1;
  c.setBlocking(false);
  EXPECT_FALSE(c.isBlocking());
  char buf[64];
  EXPECT_EQ(c.iread(buf, sizeof(buf)), 0);  // nothing waiting
  EXPECT_TRUE(c.connected());
  EXPECT_FALSE(c.hadError());
  EXPECT_FALSE(c.spool());
  ASSERT_EQ(write(p.fd[1], "hello", 5), 5);
  EXPECT_EQ(c.iread(buf, 0), 0);  // no room: nothing taken
  EXPECT_EQ(c.iread(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "hel");
  EXPECT_EQ(c.dataDown(), 3u);
  ::close(p.fd[1]);
  p.fd[1] = -1;
  EXPECT_EQ(c.iread(buf, sizeof(buf)), 2);
  testutil::LevelGuard level(DIAG_DONTEVEN);
  testutil::StderrCapture capture;
  EXPECT_EQ(c.iread(buf, sizeof(buf)), 0);
  EXPECT_FALSE(c.connected());
  EXPECT_FALSE(c.hadError());
  std::string err = capture.text();
  EXPECT_NE(err.find("DONTEVEN|"), std::string::npos) << err;
  EXPECT_NE(err.find("||Socket closed by remote\n"), std::string::npos) << err;
}

namespace {
void noteSignal(int) {}

// Installs a SIGUSR1 handler without SA_RESTART, so that a blocked call
// returns EINTR, and restores the old one at the end of the scope.
struct InterruptingSignal {
  struct sigaction old;
  InterruptingSignal() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = noteSignal;
    sigaction(SIGUSR1, &sa, &old);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &old, nullptr); }
};

// Runs call on a thread and interrupts it with SIGUSR1 until it returns.
void interruptUntilDone(const std::function<void()>& call) {
  std::atomic<bool> done(false);
  std::thread t([&] {
    call();
    done = true;
  });
  while (!done) {
    Util::sleep(20);
    pthread_kill(t.native_handle(), SIGUSR1);
  }
  t.join();
}
}  // namespace

TEST(SocketConnection, InterruptedReadStaysOpenInterruptedWriteCloses) {
  InterruptingSignal sig;
  {
    Pair p;
    Socket::Connection c(p.fd[0]);
    p.fd[0] = -1;
    int r = -1;
    char buf[16];
    interruptUntilDone([&] { r = c.iread(buf, sizeof(buf)); });
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(c.connected());
    EXPECT_FALSE(c.hadError());
    c.close();
  }
  {
    Pair p;
    Socket::Connection c(p.fd[0]);
    p.fd[0] = -1;
    c.setBlocking(false);
    std::string fill(65536, 'f');
    while (c.iwrite(fill.data(), (int)fill.size()) > 0) {
    }
    ASSERT_TRUE(c.connected());
    c.setBlocking(true);
    int r = -1;
    interruptUntilDone([&] { r = c.iwrite("x", 1); });
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(c.connected());
    EXPECT_TRUE(c.hadError());
  }
}

// A peer that has gone must not end the process with SIGPIPE, neither on
// a socket nor on a pipe.
TEST(SocketConnection, WriteToVanishedPeerClosesWithoutSigpipe) {
  struct sigaction dfl, old;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  {
    Pair p;
    ::close(p.fd[1]);
    p.fd[1] = -1;
    Socket::Connection c(p.fd[0]);
    p.fd[0] = -1;
    c.SendNow(std::string(100000, 'a'));
    EXPECT_FALSE(c.connected());
    EXPECT_TRUE(c.hadError());
  }
  {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    Socket::Connection c(fds[1], -1);
    EXPECT_EQ(c.iwrite("abc", 3), 0);
    EXPECT_FALSE(c.connected());
    EXPECT_TRUE(c.hadError());
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  }
  {  // one-way pairs: the missing direction does nothing and closes nothing
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Socket::Connection writeOnly(fds[1], -1);
    Socket::Connection readOnly(-1, fds[0]);
    char buf[4];
    EXPECT_EQ(writeOnly.iread(buf, sizeof(buf)), 0);
    EXPECT_EQ(readOnly.iwrite("abc", 3), 0);
    alarm(10);  // ends the process should SendNow wait for ever
    readOnly.SendNow("abc");
    alarm(0);
    EXPECT_TRUE(writeOnly.connected());
    EXPECT_TRUE(readOnly.connected());
    EXPECT_FALSE(writeOnly.hadError() || readOnly.hadError());
    writeOnly.drop();
    readOnly.drop();
  }
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(SocketConnection, PipePairReadsWritesAndNeverPeeks) {
  int toPeer[2], fromPeer[2];
  ASSERT_EQ(pipe2(toPeer, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromPeer, O_CLOEXEC), 0);
  Socket::Connection c(toPeer[1], fromPeer[0]);
  EXPECT_EQ(c.getSocket(), toPeer[1]);
  EXPECT_EQ(c.getPureSocket(), -1);
  c.SendNow("ping\n");
  char buf[16];
  ASSERT_EQ(read(toPeer[0], buf, sizeof(buf)), 5);
  EXPECT_EQ(std::string(buf, 5), "ping\n");
  EXPECT_EQ(c.dataUp(), 5u);

  ASSERT_EQ(write(fromPeer[1], "pong\nmore", 9), 9);
  EXPECT_FALSE(c.peek());  // a pipe cannot give bytes back
  EXPECT_TRUE(c.connected());
  EXPECT_TRUE(c.spool());
  EXPECT_EQ(c.Received().remove(9), "pong\nmore");
  EXPECT_EQ(c.dataDown(), 9u);

  ::close(fromPeer[1]);
  EXPECT_FALSE(c.spool());
  EXPECT_FALSE(c.connected());  // both of the pair are closed
  EXPECT_EQ(fcntl(toPeer[1], F_GETFD), -1);
  EXPECT_EQ(fcntl(fromPeer[0], F_GETFD), -1);
  ::close(toPeer[0]);
}

// A reader that must not block, on a blocking socket and on a blocking
// pipe, and a bounded wait for data on either.
TEST(SocketConnection, DontWaitAndReadableNeverBlock) {
  Pair p;
  Socket::Connection sock(p.fd[0]);
  p.fd[0] = -1;
  int fromPeer[2];
  ASSERT_EQ(pipe2(fromPeer, O_CLOEXEC), 0);
  Socket::Connection pipe(-1, fromPeer[0]);
  struct Side {
    const char* name;
    Socket::Connection& c;
    int peer;
  };
  for (const Side& s : {Side{"socket", sock, p.fd[1]}, Side{"pipe", pipe, fromPeer[1]}}) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.c.isBlocking());
    char buf[8];
    EXPECT_EQ(s.c.iread(buf, sizeof(buf), MSG_DONTWAIT), 0);
    EXPECT_TRUE(s.c.connected());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.c.readable(150));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(140));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    ASSERT_EQ(write(s.peer, "abc", 3), 3);
    EXPECT_TRUE(s.c.readable(5000));
    EXPECT_EQ(s.c.iread(buf, sizeof(buf), MSG_DONTWAIT), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
  }
  ::close(fromPeer[1]);
  EXPECT_TRUE(pipe.readable(5000));  // end of stream is there to be read
  EXPECT_FALSE(pipe.iread(pipe.Received(), MSG_DONTWAIT));
  EXPECT_FALSE(pipe.connected());
  EXPECT_FALSE(pipe.readable(1000));  // at once: nothing to wait on
  Socket::Connection writeOnly(p.fd[1], -1);
  EXPECT_FALSE(writeOnly.readable(1000));
  sock.drop();
}

TEST(SocketConnection, PeekLeavesDataWaiting) {
  Pair p;
  Socket::Connection c(p.fd[0]);
  p.fd[0] = -1;
  ASSERT_EQ(write(p.fd[1], "abc\ndef", 7), 7);
  EXPECT_TRUE(c.peek());
  EXPECT_EQ(c.Received().copy(7), "abc\ndef");
  EXPECT_TRUE(c.peek());  // the same bytes again, the buffer emptied first
  EXPECT_EQ(c.Received().bytes(100), 7u);
  EXPECT_EQ(c.dataDown(), 14u);
  c.Received().clear();
  EXPECT_TRUE(c.spool());
  EXPECT_EQ(c.Received().remove(7), "abc\ndef");
  c.close();
}

// Written in pieces of at most 8092 bytes: a packet socket keeps each
// write as one record, so the reader sees the pieces.
TEST(SocketConnection, SendNowWritesInPiecesAndKeepsNonBlocking) {
  Pair p(SOCK_SEQPACKET);
  int big = 1 << 20;
  setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  Socket::Connection c(p.fd[0]);
  p.fd[0] = -1;
  c.setBlocking(false);
  std::string data = randomBytes(20000);
  std::vector<size_t> pieces;
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < data.size()) {
      ssize_t n = read(p.fd[1], buf, sizeof(buf));
      if (n <= 0) break;
      pieces.push_back((size_t)n);
      got.append(buf, (size_t)n);
    }
  });
  c.SendNow(data);
  reader.join();
  EXPECT_FALSE(c.isBlocking());
  EXPECT_EQ(got, data);
  EXPECT_EQ(pieces, (std::vector<size_t>{8092, 8092, 3816}));
  EXPECT_EQ(c.dataUp(), 20000u);
  c.close();
}

// Large data through partial non-blocking writes one way and SendNow the
// other, read back with spool and Received while the peer closes midway.
TEST(SocketConnection, LargeDataSurvivesPartialWritesAndPeerClose) {
  Pair p;
  Socket::Connection a(p.fd[0]);
  Socket::Connection b(p.fd[1]);
  p.fd[0] = p.fd[1] = -1;
  std::string data = randomBytes(4 << 20, 9) + textLines(10000, 80);
  std::thread writer([&] {
    Socket::Connection w = a;  // a copy shares the descriptor
    w.setBlocking(false);
    std::string left = data;
    int partial = 0;
    while (!left.empty() && w) {
      size_t before = left.size();
      if (w.iwrite(left)) {
        if (before - left.size() < before && !left.empty()) ++partial;
      } else {
        pollfd q = {w.getSocket(), POLLOUT, 0};
        poll(&q, 1, 100);
      }
    }
    EXPECT_GT(partial, 0);
    w.close();  // mid-stream from the reader's point of view
  });
  std::string got = drain(b);
  writer.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_FALSE(b.connected());
  EXPECT_EQ(b.dataDown(), data.size());

  // And SendNow of the same over a new pair, blocking.
  Pair q;
  Socket::Connection s(q.fd[0]);
  Socket::Connection r(q.fd[1]);
  q.fd[0] = q.fd[1] = -1;
  std::thread sender([&] {
    s.SendNow(data);
    s.close();
  });
  got = drain(r);
  sender.join();
  EXPECT_TRUE(got == data);
  EXPECT_EQ(s.dataUp(), data.size());
}

// A peer that never stops sending to a reader that never consumes: spool
// stops filling at its part limit.
TEST(SocketConnection, SpoolKeepsItsPartLimit) {
  Pair p;
  Socket::Connection c(p.fd[0]);
  p.fd[0] = -1;
  c.setBlocking(false);
  std::atomic<bool> stop(false);
  std::thread flood([&] {
    std::string lines = textLines(100, 41);
    Socket::setFDBlocking(p.fd[1], false);
    while (!stop) {
      if (send(p.fd[1], lines.data(), lines.size(), MSG_NOSIGNAL) < 0) {
        pollfd q = {p.fd[1], POLLOUT, 0};
        poll(&q, 1, 20);
      }
    }
  });
  testutil::LevelGuard level(DIAG_FAIL);  // the buffer warns all along
  long long end = Util::getMS() + 20000;
  while (c.Received().size() <= 10000 && Util::getMS() < end) {
    if (!c.spool()) {
      pollfd q = {c.getSocket(), POLLIN, 0};
      poll(&q, 1, 20);
    }
  }
  ASSERT_GT(c.Received().size(), 10000u);
  unsigned int parts = c.Received().size();
  uint64_t down = c.dataDown();
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(c.spool());
  EXPECT_EQ(c.Received().size(), parts);
  EXPECT_EQ(c.dataDown(), down);
  EXPECT_LE(parts, 10000u + 4096u);  // one read past the limit at most
  stop = true;
  flood.join();
  // Consuming makes room again.
  c.Received().remove(c.Received().bytes(0xFFFFFFFFu) / 2);
  EXPECT_LE(c.Received().size(), 10000u);
  EXPECT_TRUE(c.spool());
  EXPECT_GT(c.dataDown(), down);
  c.close();
}

TEST(SocketConnection, SpoolReadsAtTenThousandPartsNotAbove) {
  for (unsigned int parts : {10000u, 10001u}) {
    SCOPED_TRACE(parts);
    Pair p;
    Socket::Connection c(p.fd[0]);
    p.fd[0] = -1;
    for (unsigned int i = 0; i < parts; ++i) c.Received().prepend("p");
    ASSERT_EQ(write(p.fd[1], "new", 3), 3);
    EXPECT_TRUE(c.spool());
    bool read = parts == 10000u;
    EXPECT_EQ(c.dataDown(), read ? 3u : 0u);
    EXPECT_EQ(c.Received().size(), read ? parts + 1 : parts);
    c.close();
  }
}

TEST(SocketConnection, SameDescriptorBothWaysClosesOnce) {
  Pair p;
  Socket::Connection c(p.fd[0], p.fd[0]);
  p.fd[0] = -1;
  c.SendNow("x");
  char buf[4];
  ASSERT_EQ(read(p.fd[1], buf, sizeof(buf)), 1);
  c.drop();
  EXPECT_FALSE(c.connected());
  EXPECT_EQ(c.getSocket(), -1);
}

TEST(SocketConnection, DropLogsSocketNumber) {
  Pair p;
  int fd = p.fd[0];
  Socket::Connection c(fd);
  p.fd[0] = -1;
  testutil::LevelGuard level(DIAG_HIGH);
  testutil::StderrCapture capture;
  c.drop();
  c.drop();  // not connected any more: nothing
  std::vector<std::string> lines = linesOf(capture.text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(messageOf(lines[0]), "Socket " + std::to_string(fd) + " closed");
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// --------------------------------------------------------------- Server

namespace {
// Connects a client while the server accepts; returns the accepted end.
Socket::Connection acceptFrom(Socket::Server& srv, Socket::Connection& client,
                              const std::function<Socket::Connection()>& connect) {
  client = connect();
  return srv.accept(false);
}

void expectTalk(Socket::Connection& a, Socket::Connection& b) {
  a.SendNow("hello\n");
  std::string got;
  long long end = Util::getMS() + 5000;
  while (got.size() < 6 && Util::getMS() < end && b) {
    if (b.spool()) got += b.Received().remove(b.Received().bytes(100));
  }
  EXPECT_EQ(got, "hello\n");
}
}  // namespace

TEST(SocketServer, DualStackTakesIPv4AndIPv6Peers) {
  inLoopbackNetwork([] {
    for (const char* iface : {"0.0.0.0", ""}) {
      SCOPED_TRACE(std::string("interface '") + iface + "'");
      Socket::Server srv(anyPort, iface);
      ASSERT_TRUE(srv.connected());
      ASSERT_EQ(socketFamily(srv.getSocket()), AF_INET6);
      int v6only = 1;
      socklen_t len = sizeof(v6only);
      getsockopt(srv.getSocket(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len);
      EXPECT_EQ(v6only, 0);
      int port = (int)localPort(srv.getSocket());

      Socket::Connection client;
      Socket::Connection conn =
          acceptFrom(srv, client, [&] { return Socket::Connection("127.0.0.1", port, false); });
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(conn.connected());
      EXPECT_EQ(conn.getHost(), "::ffff:127.0.0.1");
      EXPECT_TRUE(conn.isAddress("127.0.0.1"));
      expectTalk(client, conn);
      expectTalk(conn, client);
      client.close();
      conn.close();

      conn = acceptFrom(srv, client, [&] { return Socket::Connection("::1", port, false); });
      ASSERT_TRUE(conn.connected());
      EXPECT_EQ(conn.getHost(), "::1");
      EXPECT_EQ(client.getError(), "");  // no failed attempt before
      client.close();
      conn.close();
      srv.close();
      EXPECT_FALSE(srv.connected());
    }
  });
}

TEST(SocketServer, ConcreteIPv4InterfaceBindsOnlyThere) {
  testutil::LevelGuard level(DIAG_INFO);
  testutil::StderrCapture capture;
  Socket::Server srv(anyPort, "127.0.0.1");
  std::vector<std::string> lines = linesOf(capture.text());
  ASSERT_TRUE(srv.connected());
  EXPECT_EQ(socketFamily(srv.getSocket()), AF_INET);
  ASSERT_EQ(lines.size(), 1u);  // the IPv6 attempt fails without a word
  EXPECT_EQ(messageOf(lines[0]), "IPv4 socket success @ 127.0.0.1:0");
  sockaddr_in a;
  socklen_t len = sizeof(a);
  getsockname(srv.getSocket(), reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);

  Socket::Connection client;
  Socket::Connection conn = acceptFrom(
      srv, client, [&] { return Socket::Connection("127.0.0.1", (int)ntohs(a.sin_port), true); });
  ASSERT_TRUE(conn.connected());
  EXPECT_FALSE(client.isBlocking());
  EXPECT_EQ(conn.getHost(), "127.0.0.1");
  client.close();
  conn.close();
  srv.close();
}

TEST(SocketServer, IPv6LoopbackInterface) {
  Socket::Server srv(anyPort, "::1");
  ASSERT_TRUE(srv.connected());
  EXPECT_EQ(socketFamily(srv.getSocket()), AF_INET6);
  testutil::LevelGuard quiet(DIAG_NONE);
  Socket::Connection v4("127.0.0.1", (int)localPort(srv.getSocket()), false);
  EXPECT_FALSE(v4.connected());  // ::1 takes no IPv4 peers
  srv.close();
}

TEST(SocketServer, PortInUseLogsThreeMessagesInOrder) {
  inLoopbackNetwork([] {
    Socket::Server first(anyPort, "0.0.0.0");
    ASSERT_TRUE(first.connected());
    int port = (int)localPort(first.getSocket());
    std::string p = std::to_string(port);
    std::string inUse = strerror(EADDRINUSE);
    testutil::LevelGuard level(DIAG_ERROR);
    testutil::StderrCapture capture;
    Socket::Server second(port, "0.0.0.0");
    std::vector<std::string> lines = linesOf(capture.text());
    EXPECT_FALSE(second.connected());
    EXPECT_EQ(second.getSocket(), -1);
    EXPECT_EQ(second.getError(), inUse);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(0, 6), "ERROR|");
    EXPECT_EQ(messageOf(lines[0]), "IPv6 Binding 0.0.0.0:" + p + " failed (" + inUse + ")");
    EXPECT_EQ(messageOf(lines[1]), "IPv4 Binding 0.0.0.0:" + p + " failed (" + inUse + ")");
    EXPECT_EQ(lines[2].substr(0, 5), "FAIL|");
    EXPECT_EQ(messageOf(lines[2]), "Could not create socket 0.0.0.0:" + p + "! Error: " + inUse);
    // The first listener is untouched.
    Socket::Connection client("127.0.0.1", port, false);
    Socket::Connection conn = first.accept(false);
    EXPECT_TRUE(conn.connected());
    client.close();
    conn.close();
    first.close();
  });
}

// Neither an interface text that is no address nor a port that would wrap
// to another one may end up listening somewhere.
TEST(SocketServer, UnusableInterfaceOrPortFails) {
  struct Case {
    const char* iface;
    int port;
  };
  const Case cases[] = {{"not-an-address", anyPort}, {"127.0.0.1", 65536}, {"::1", -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.iface) + ":" + std::to_string(k.port));
    testutil::LevelGuard level(DIAG_FAIL);
    testutil::StderrCapture capture;
    Socket::Server srv(k.port, k.iface);
    std::vector<std::string> lines = linesOf(capture.text());
    EXPECT_FALSE(srv.connected());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(messageOf(lines[0]), std::string("Could not create socket ") + k.iface + ":" +
                                       std::to_string(k.port) + "! Error: " + strerror(EINVAL));
  }
}

TEST(SocketServer, NonBlockingAcceptWithNothingWaiting) {
  for (bool nonblockServer : {false, true}) {
    SCOPED_TRACE(nonblockServer ? "non-blocking listener" : "blocking listener");
    Socket::Server srv(anyPort, "127.0.0.1", nonblockServer);
    ASSERT_TRUE(srv.connected());
    EXPECT_EQ(srv.isBlocking(), !nonblockServer);
    if (!nonblockServer) srv.setBlocking(false);
    Socket::Connection none = srv.accept(true);
    EXPECT_FALSE(none.connected());
    EXPECT_TRUE(srv.connected());
    // A waiting client is then accepted, non-blocking as asked.
    Socket::Connection client("127.0.0.1", (int)localPort(srv.getSocket()), false);
    pollfd q = {srv.getSocket(), POLLIN, 0};
    ASSERT_EQ(poll(&q, 1, 2000), 1);
    Socket::Connection conn = srv.accept(true);
    ASSERT_TRUE(conn.connected());
    EXPECT_FALSE(conn.isBlocking());
    client.close();
    conn.close();
    srv.close();
  }
}

TEST(SocketServer, AcceptErrorClosesServer) {
  Socket::Server srv(anyPort, "127.0.0.1");
  ASSERT_TRUE(srv.connected());
  int fd = srv.getSocket();
  shutdown(fd, SHUT_RDWR);  // what close() does to a listener in another thread
  testutil::LevelGuard level(DIAG_HIGH);
  testutil::StderrCapture capture;
  Socket::Connection conn = srv.accept(false);
  std::vector<std::string> lines = linesOf(capture.text());
  EXPECT_FALSE(conn.connected());
  EXPECT_FALSE(srv.connected());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(messageOf(lines[0]),
            "Error during accept - closing server socket " + std::to_string(fd) + ".");
  EXPECT_EQ(messageOf(lines[1]), "ServerSocket " + std::to_string(fd) + " closed");
  EXPECT_FALSE(srv.accept(true).connected());
}

// With no descriptor left the connection stays queued and the listener
// open; the shortage is logged once, and the connection is accepted as soon
// as a descriptor is free.
TEST(SocketServer, FullTableKeepsListeningAndLogsOnce) {
  testutil::Forked f([] {
    testutil::setLevel(DIAG_WARN);
    Socket::Server srv(anyPort, "127.0.0.1");
    CHILD_CHECK(srv.connected());
    printf("%d", srv.getSocket());
    Socket::Connection client("127.0.0.1", (int)localPort(srv.getSocket()), false);
    CHILD_CHECK(client.connected());
    struct rlimit lim = {64, 64};
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &lim) == 0);
    std::vector<int> taken;
    for (int d; (d = fcntl(2, F_DUPFD_CLOEXEC, 0)) >= 0;) taken.push_back(d);
    CHILD_CHECK(errno == EMFILE && !taken.empty());
    for (int i = 0; i < 3; ++i) {
      CHILD_CHECK(!srv.accept(false).connected());
      CHILD_CHECK(srv.connected() && srv.starved());
    }
    ::close(taken.back());
    Socket::Connection conn = srv.accept(false);
    CHILD_CHECK(conn.connected() && !srv.starved());
    CHILD_CHECK(conn.getHost() == "127.0.0.1");
    return 0;
  });
  testutil::RunResult r = f.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(linesOf(r.err).size(), 1u) << r.err;
  EXPECT_EQ(messageOf(linesOf(r.err)[0]), "Cannot accept on server socket " + r.out +
                                              ": Too many open files; connections wait until "
                                              "there is room");
}

TEST(SocketServer, LocalListenerReplacesStaleSocketFile) {
  LocalPath p;
  {  // leave a socket file behind that nobody listens on
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a;
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, p.path.c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::close(s);
    struct stat st;
    ASSERT_EQ(stat(p.path.c_str(), &st), 0);
    testutil::LevelGuard quiet(DIAG_NONE);
    EXPECT_FALSE(Socket::Connection(p.path, false).connected());
  }
  Socket::Server srv(p.path);
  ASSERT_TRUE(srv.connected());
  Socket::Connection client(p.path, true);
  ASSERT_TRUE(client.connected());
  EXPECT_FALSE(client.isBlocking());
  testutil::LevelGuard level(DIAG_HIGH);
  testutil::StderrCapture capture;
  Socket::Connection conn = srv.accept(false);
  std::string err = capture.text();
  ASSERT_TRUE(conn.connected());
  EXPECT_EQ(conn.getHost(), "UNIX_SOCKET");
  EXPECT_NE(err.find("||Unix connection\n"), std::string::npos) << err;
  expectTalk(client, conn);
  client.close();
  conn.close();
  srv.close();
}

// A path that cannot be a socket address fails at bind; one cut short by
// a zero byte must not remove the file that its first part names.
TEST(SocketServer, UnusableLocalPathFailsCleanly) {
  LocalPath bystander;
  testutil::writeFile(bystander.path, "keep");
  struct Case {
    const char* name;
    std::string path;
    int err;
  };
  const Case cases[] = {
      {"too long", "/tmp/" + std::string(150, 'L'), ENAMETOOLONG},
      {"zero byte inside", bystander.path + std::string("\0x", 2), EINVAL},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testutil::LevelGuard level(DIAG_ERROR);
    testutil::StderrCapture capture;
    Socket::Server srv(k.path);
    std::vector<std::string> lines = linesOf(capture.text());
    EXPECT_FALSE(srv.connected());
    EXPECT_EQ(srv.getError(), strerror(k.err));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(messageOf(lines[0]),
              "Unix Binding " + std::string(k.path.c_str()) + " failed (" + strerror(k.err) + ")");
  }
  EXPECT_EQ(testutil::readFile(bystander.path), "keep");
}

TEST(SocketServer, CopiesShareTheListener) {
  Socket::Server srv(anyPort, "127.0.0.1");
  Socket::Server copy;
  EXPECT_FALSE(copy.connected());
  EXPECT_FALSE(copy.isBlocking());
  EXPECT_FALSE(copy.accept(true).connected());
  copy = srv;
  EXPECT_EQ(copy.getSocket(), srv.getSocket());
  copy.drop();
  EXPECT_FALSE(copy.connected());
  EXPECT_TRUE(srv.connected());  // stale number now, dropped by its owner
  EXPECT_EQ(fcntl(srv.getSocket(), F_GETFD), -1);
}
