// UDP sockets over loopback, and multicast inside a network namespace of
// the test's own with nothing but loopback, so no datagram leaves the
// machine.
#include "udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "test_util.h"

namespace {

// A name no lookup can find and that never reaches a name server: glibc
// refuses a label of more than 63 bytes before building a query.
const std::string unresolvable = std::string(64, 'a') + ".invalid";

bool waitReadable(int fd, int ms = 2000) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// Waits for a datagram and receives it; false if none came in time.
bool receiveWithin(Socket::UDPConnection& c, int ms = 2000) {
  return waitReadable(c.getSock(), ms) && c.Receive();
}

std::string received(const Socket::UDPConnection& c) { return std::string(c.recvBuf, c.recvLen); }

int socketFamily(int fd) {
  int family = -1;
  socklen_t len = sizeof(family);
  getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len);
  return family;
}

unsigned int localPort(int fd) {
  sockaddr_storage a;
  socklen_t len = sizeof(a);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Enters a new network namespace and brings up its loopback with a route
// for 224.0.0.0/4 (and ff00::/8 if ipv6), so that multicast stays on it.
// Returns why it could not, or "" when done.
std::string enterLoopbackNamespace(bool ipv6) {
  if (unshare(CLONE_NEWNET) != 0) {
    int err = errno;
    // Without root, a user namespace of our own grants the rights needed.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("unshare(CLONE_NEWNET): ") + strerror(err);
    }
  }
  if (struct if_nameindex* names = if_nameindex()) {
    std::string others;
    for (struct if_nameindex* n = names; n->if_index != 0; ++n) {
      if (strcmp(n->if_name, "lo") != 0) others += std::string(" ") + n->if_name;
    }
    if_freenameindex(names);
    if (!others.empty()) return "the new namespace has interfaces other than lo:" + others;
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket: ") + strerror(errno);
  ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    ::close(s);
    return std::string("SIOCGIFFLAGS lo: ") + strerror(errno);
  }
  ifr.ifr_flags |= IFF_UP | IFF_MULTICAST;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) {
    ::close(s);
    return std::string("SIOCSIFFLAGS lo: ") + strerror(errno);
  }
  rtentry rt;
  memset(&rt, 0, sizeof(rt));
  sockaddr_in* dst = reinterpret_cast<sockaddr_in*>(&rt.rt_dst);
  dst->sin_family = AF_INET;
  dst->sin_addr.s_addr = htonl(0xE0000000);  // 224.0.0.0
  sockaddr_in* mask = reinterpret_cast<sockaddr_in*>(&rt.rt_genmask);
  mask->sin_family = AF_INET;
  mask->sin_addr.s_addr = htonl(0xF0000000);  // /4
  rt.rt_flags = RTF_UP;
  char dev[] = "lo";
  rt.rt_dev = dev;
  if (ioctl(s, SIOCADDRT, &rt) != 0) {
    ::close(s);
    return std::string("SIOCADDRT 224.0.0.0/4 dev lo: ") + strerror(errno);
  }
  ::close(s);
  if (!ipv6) return "";
  s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("IPv6 socket: ") + strerror(errno);
  in6_rtmsg rt6;
  memset(&rt6, 0, sizeof(rt6));
  rt6.rtmsg_dst.s6_addr[0] = 0xFF;
  rt6.rtmsg_dst_len = 8;
  rt6.rtmsg_flags = RTF_UP;
  rt6.rtmsg_metric = 1;
  rt6.rtmsg_ifindex = (int)if_nametoindex("lo");
  if (ioctl(s, SIOCADDRT, &rt6) != 0) {
    ::close(s);
    return std::string("SIOCADDRT ff00::/8 dev lo: ") + strerror(errno);
  }
  ::close(s);
  return "";
}

// Runs body in a forked child inside a loopback-only network namespace.
// body returns "" on success or what went wrong. Skips the test when the
// namespace cannot be made. Call it last in a test.
void inLoopbackNamespace(const std::function<std::string()>& body, bool ipv6 = false) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string msg = enterLoopbackNamespace(ipv6);
    int code = 2;
    if (msg.empty()) {
      msg = body();
      code = msg.empty() ? 0 : 1;
    }
    if (!msg.empty() && write(fds[1], msg.data(), msg.size()) < 0) code = 1;
    _exit(code);
  }
  ::close(fds[1]);
  std::string msg;
  bool timedOut = false;
  for (;;) {
    if (!waitReadable(fds[0], 20000)) {
      timedOut = true;
      break;
    }
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    msg.append(buf, (size_t)n);
  }
  ::close(fds[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(timedOut) << "the child in the namespace hung";
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 2) {
    GTEST_SKIP() << "No private network namespace: " << msg;
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << msg;
}

// Binds a receiver to group with the given interface list, sends one
// datagram to the group from a second socket and checks that it arrives.
std::string multicastRoundTrip(const std::string& group, const std::string& ifaces,
                               const std::string& receiverDest = "") {
  Socket::UDPConnection r(true);
  if (!receiverDest.empty()) r.SetDestination(receiverDest, 9);
  int port = r.bind(0, group, ifaces);
  if (port == 0) return "bind to " + group + " on '" + ifaces + "' failed";
  int reuse = 0;
  socklen_t len = sizeof(reuse);
  if (getsockopt(r.getSock(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len) != 0 || reuse != 1) {
    return "SO_REUSEADDR not set on the multicast socket";
  }
  Socket::UDPConnection s;
  s.SetDestination(group, (unsigned int)port);
  s.SendNow("to the group");
  if (!receiveWithin(r)) return "nothing arrived through group " + group;
  if (received(r) != "to the group") return "wrong datagram: " + received(r);
  return "";
}

}  // namespace

TEST(UDPConnection, SetDestinationStoresResolvedAddress) {
  struct Case {
    const char* in;
    unsigned int port;
    const char* ip;
    int family;
    const char* label;
  };
  const Case cases[] = {
      {"::ffff:10.0.0.5", 5000, "10.0.0.5", AF_INET, "(IPv4)"},
      {"127.0.0.1", 9, "127.0.0.1", AF_INET, "(IPv4)"},
      {"::1", 65535, "::1", AF_INET6, "(IPv6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Socket::UDPConnection u;
    testutil::LevelGuard level(DIAG_HIGH);
    testutil::StderrCapture cap;
    u.SetDestination(c.in, c.port);
    std::string err = cap.text();
    std::string ip = "x";
    unsigned int port = 1;
    u.GetDestination(ip, port);
    EXPECT_EQ(ip, c.ip);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(u.getDestPort(), c.port);
    EXPECT_EQ(socketFamily(u.getSock()), c.family);
    EXPECT_NE(err.find(std::string("Set UDP destination: ") + c.ip + ":" + std::to_string(c.port) +
                       " " + c.label),
              std::string::npos)
        << err;
  }
}

TEST(UDPConnection, FailedLookupKeepsDestination) {
  Socket::UDPConnection u;
  u.SetDestination("127.0.0.1", 5000);
  testutil::StderrCapture cap;
  u.SetDestination(unresolvable, 7);
  std::string err = cap.text();
  EXPECT_NE(err.find("Could not connect UDP socket to " + unresolvable + ":7! Error: "),
            std::string::npos)
      << err;
  std::string ip;
  unsigned int port = 0;
  u.GetDestination(ip, port);
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, 5000u);
}

TEST(UDPConnection, NoDestinationIsEmptyAndSilent) {
  Socket::UDPConnection u;
  testutil::LevelGuard level(DIAG_DONTEVEN);
  testutil::StderrCapture cap;
  std::string ip = "x";
  unsigned int port = 1;
  u.GetDestination(ip, port);
  EXPECT_EQ(ip, "");
  EXPECT_EQ(port, 0u);
  EXPECT_EQ(u.getDestPort(), 0u);
  EXPECT_EQ(cap.text(), "");
}

TEST(UDPConnection, BlockingModeFollowsConstructorAndSetBlocking) {
  Socket::UDPConnection nb(true);
  ASSERT_GE(nb.getSock(), 0);
  EXPECT_TRUE(fcntl(nb.getSock(), F_GETFL) & O_NONBLOCK);
  nb.setBlocking(true);
  EXPECT_FALSE(fcntl(nb.getSock(), F_GETFL) & O_NONBLOCK);
  Socket::UDPConnection b;
  EXPECT_FALSE(fcntl(b.getSock(), F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(socketFamily(b.getSock()), AF_INET6);  // IPv6 first
}

TEST(UDPConnection, CopyHasOwnBlockingSocketSameDestinationAndArea) {
  Socket::UDPConnection a(true);
  a.SetDestination("127.0.0.1", 4321);
  a.setBlocking(false);  // SetDestination opened a new, blocking socket
  Socket::UDPConnection b(a);
  ASSERT_GE(b.getSock(), 0);
  EXPECT_NE(b.getSock(), a.getSock());
  EXPECT_FALSE(fcntl(b.getSock(), F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(b.getDestPort(), 4321u);
  ASSERT_NE(b.recvBuf, nullptr);
  EXPECT_GE(malloc_usable_size(b.recvBuf), 1024u);
}

// A copy sends to the destination it was given, on a socket of its own
// that outlives the original's, and answers whoever wrote to it: the
// sender's address is stored whole even when it is longer than the
// destination it replaces (an IPv4 destination, an IPv6 socket).
TEST(UDPConnection, CopySendsToCopiedDestinationAndAnswersSender) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    Socket::UDPConnection peer(true);
    peer.SetDestination(host, 1);
    int port = peer.bind(0, host, "");
    ASSERT_NE(port, 0);
    Socket::UDPConnection a;
    a.SetDestination(host, (unsigned int)port);
    Socket::UDPConnection b(a);
    a.close();
    b.SendNow("from the copy");
    ASSERT_TRUE(receiveWithin(peer));
    EXPECT_EQ(received(peer), "from the copy");
    peer.SendNow("answer");
    ASSERT_TRUE(receiveWithin(b));
    EXPECT_EQ(received(b), "answer");
    EXPECT_EQ(b.getDestPort(), (unsigned int)port);
    b.SendNow("again");
    ASSERT_TRUE(receiveWithin(peer));
    EXPECT_EQ(received(peer), "again");
  }
}

TEST(UDPConnection, BindAnyAddressGivesEphemeralPort) {
  for (const char* iface : {"", "0.0.0.0"}) {
    SCOPED_TRACE(iface);
    Socket::UDPConnection u;
    int port = u.bind(0, iface, "");
    EXPECT_GT(port, 0);
    EXPECT_EQ((unsigned int)port, localPort(u.getSock()));
  }
}

TEST(UDPConnection, RoundTripAnswersTheSender) {
  struct Case {
    const char* host;
    const char* label;
  };
  for (const Case& c : {Case{"127.0.0.1", "(IPv4)"}, Case{"::1", "(IPv6)"}}) {
    SCOPED_TRACE(c.host);
    Socket::UDPConnection server(true);
    server.SetDestination(c.host, 1);  // a destination, so senders are recorded
    std::string err;
    int port;
    {
      testutil::LevelGuard level(DIAG_MEDIUM);
      testutil::StderrCapture cap;
      port = server.bind(0, c.host, "");
      err = cap.text();
    }
    ASSERT_GT(port, 0);
    EXPECT_NE(err.find(std::string("Attempting bind to ") + c.host + ":0 " + c.label),
              std::string::npos)
        << err;
    Socket::UDPConnection client(true);
    client.SetDestination(c.host, (unsigned int)port);
    client.SendNow("ping");
    ASSERT_TRUE(receiveWithin(server));
    EXPECT_EQ(received(server), "ping");
    EXPECT_EQ(server.getDestPort(), localPort(client.getSock()));
    server.SendNow(std::string("pong"));
    ASSERT_TRUE(receiveWithin(client));
    EXPECT_EQ(received(client), "pong");
  }
}

TEST(UDPConnection, WithoutDestinationNoSenderIsRecorded) {
  Socket::UDPConnection server(true);
  int port = server.bind(0, "127.0.0.1", "");
  ASSERT_GT(port, 0);
  Socket::UDPConnection client;
  client.SetDestination("127.0.0.1", (unsigned int)port);
  client.SendNow("hello");
  ASSERT_TRUE(receiveWithin(server));
  EXPECT_EQ(server.getDestPort(), 0u);
  testutil::StderrCapture cap;
  server.SendNow("nowhere");
  std::string err = cap.text();
  EXPECT_NE(err.find("Could not send UDP data through " + std::to_string(server.getSock()) + ": "),
            std::string::npos)
      << err;
}

TEST(UDPConnection, EmptySendSendsNothing) {
  Socket::UDPConnection server(true);
  int port = server.bind(0, "127.0.0.1", "");
  ASSERT_GT(port, 0);
  Socket::UDPConnection client;
  client.SetDestination("127.0.0.1", (unsigned int)port);
  client.SendNow("", 0);
  client.SendNow("");
  client.SendNow(std::string());
  client.SendNow("x");
  ASSERT_TRUE(receiveWithin(server));
  EXPECT_EQ(received(server), "x");
  EXPECT_FALSE(server.Receive());
}

// Large datagrams arrive whole, however big, and the area shrinks back to
// its usual size at the next receive.
TEST(UDPConnection, ReceivesAnySizeWhole) {
  struct Case {
    const char* host;
    size_t max;  // largest payload of the family
  };
  for (const Case& c : {Case{"127.0.0.1", 65507}, Case{"::1", 65527}}) {
    SCOPED_TRACE(c.host);
    Socket::UDPConnection server(true);
    int port = server.bind(0, c.host, "");
    ASSERT_GT(port, 0);
    Socket::UDPConnection client;
    client.SetDestination(c.host, (unsigned int)port);
    for (size_t size : {size_t(20000), size_t(8092), size_t(8093), size_t(1), c.max, size_t(100)}) {
      SCOPED_TRACE(size);
      std::string data(size, '\0');
      for (size_t i = 0; i < size; ++i) data[i] = (char)(i * 7 + size);
      client.SendNow(data);
      ASSERT_TRUE(receiveWithin(server));
      ASSERT_EQ(server.recvLen, size);
      EXPECT_EQ(received(server), data);
      EXPECT_GE(malloc_usable_size(server.recvBuf), std::max<size_t>(size, 8092));
      if (size <= 8092) {
        EXPECT_LT(malloc_usable_size(server.recvBuf), 20000u);
      }
    }
  }
}

TEST(UDPConnection, ReceiveWithNothingWaitingReturnsAtOnceSilently) {
  for (bool nonblock : {true, false}) {
    SCOPED_TRACE(nonblock);
    Socket::UDPConnection u(nonblock);
    ASSERT_GT(u.bind(0, "127.0.0.1", ""), 0);
    testutil::LevelGuard level(DIAG_DONTEVEN);
    testutil::StderrCapture cap;
    EXPECT_FALSE(u.Receive());
    EXPECT_EQ(u.recvLen, 0u);
    EXPECT_EQ(cap.text(), "");
  }
}

TEST(UDPConnection, ReceiveOnClosedSocketFailsWithMessage) {
  Socket::UDPConnection u;
  u.close();
  EXPECT_EQ(u.getSock(), -1);
  testutil::LevelGuard level(DIAG_INFO);
  testutil::StderrCapture cap;
  EXPECT_FALSE(u.Receive());
  std::string err = cap.text();
  EXPECT_NE(err.find("UDP receive: " + std::to_string(EBADF) + " (" + strerror(EBADF) + ")"),
            std::string::npos)
      << err;
}

TEST(UDPConnection, BindFailuresCloseAndReturnZero) {
  // A port already taken by a plain socket on the same address.
  int taken = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  unsigned int port = localPort(taken);
  {
    Socket::UDPConnection u;
    testutil::StderrCapture cap;
    EXPECT_EQ(u.bind((int)port, "127.0.0.1", ""), 0);
    std::string err = cap.text();
    EXPECT_NE(err.find(std::string("Could not open 127.0.0.1 for UDP: 127.0.0.1:") +
                       strerror(EADDRINUSE)),
              std::string::npos)
        << err;
    EXPECT_EQ(u.getSock(), -1);
  }
  ::close(taken);
  {
    Socket::UDPConnection u;
    testutil::StderrCapture cap;
    EXPECT_EQ(u.bind(0, unresolvable, ""), 0);
    std::string err = cap.text();
    EXPECT_NE(err.find("Could not resolve " + unresolvable + " for UDP: "), std::string::npos)
        << err;
    EXPECT_EQ(u.getSock(), -1);
  }
}

TEST(UDPMulticast, JoinsGroupOnAllInterfaces) {
  inLoopbackNamespace([] { return multicastRoundTrip("239.1.2.3", ""); });
}

TEST(UDPMulticast, JoinsGroupOnListedInterfaces) {
  inLoopbackNamespace([] {
    std::string why = multicastRoundTrip("239.1.2.3", "127.0.0.1");
    if (why.empty()) why = multicastRoundTrip("239.1.2.4", "[127.0.0.1]");
    return why;
  });
}

// Linux loopback does not deliver IPv6 multicast back, so for IPv6 the
// membership itself is checked, in the namespace's own /proc/net/igmp6.
TEST(UDPMulticast, JoinsIPv6Group) {
  inLoopbackNamespace(
      []() -> std::string {
        Socket::UDPConnection all, listed;
        if (all.bind(0, "ff15::1234", "") == 0) return "bind to ff15::1234 failed";
        if (listed.bind(0, "ff15::1235", "[::1]") == 0) return "bind to ff15::1235 on [::1] failed";
        if (socketFamily(all.getSock()) != AF_INET6) return "not an IPv6 socket";
        std::string groups = testutil::readFile("/proc/net/igmp6");
        for (const char* g :
             {"ff150000000000000000000000001234", "ff150000000000000000000000001235"}) {
          if (groups.find(g) == std::string::npos)
            return std::string("not a member of ") + g + "\n" + groups;
        }
        return "";
      },
      true);
}

// An IPv6 socket (the destination is IPv6) bound to an IPv4 group gets the
// group in its IPv4-mapped form and still receives what is sent to it.
TEST(UDPMulticast, MappedGroupOnIPv6Socket) {
  inLoopbackNamespace([] {
    std::string why = multicastRoundTrip("239.1.2.5", "", "::1");
    if (why.empty()) why = multicastRoundTrip("239.1.2.6", "127.0.0.1", "::1");
    return why;
  });
}

// A failed join on the first interface that resolves ends the set-up; an
// item that does not resolve is only skipped.
TEST(UDPMulticast, FailedJoinClosesSocket) {
  inLoopbackNamespace([]() -> std::string {
    Socket::UDPConnection u;
    testutil::LevelGuard level(DIAG_INFO);
    testutil::StderrCapture cap;
    int port = u.bind(0, "239.1.2.7", unresolvable + ",10.9.9.9,127.0.0.1");
    std::string err = cap.text();
    if (port != 0 || u.getSock() != -1) return "bind succeeded after a failed join";
    const std::string wanted[] = {
        "Registering for IPv4 multicast on interface " + unresolvable,
        "Unable to resolve IPv4 interface address " + unresolvable + ": ",
        "Registering for IPv4 multicast on interface 10.9.9.9",
        "Unable to register for IPv4 multicast on interface 10.9.9.9: ",
        "Unable to register for IPv4 multicast on interface 127.0.0.1: ",
    };
    size_t at = 0;
    for (const std::string& w : wanted) {
      at = err.find(w, at);
      if (at == std::string::npos) return std::string("missing or out of order: ") + w + "\n" + err;
    }
    return "";
  });
}
