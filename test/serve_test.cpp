/*
 * Runs the threaded and forked serve loops of Util::Config against real sockets and checks what
 * clients, the process and its log show. A test that needs a running server starts it in a Forked
 * child, connects from the test process, sends a signal or lets a handler raise one, and then
 * compares the child's exit status and stderr text. Handlers return 9, a value by which a process
 * forked for one connection is told apart from a normal end of the loop. The log prefix holds a
 * process id, so expected lines are built from the id of the process that should have logged them.
 */
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bit.h"
#include "config.h"
#include "folders.h"
#include "procs.h"
#include "socket.h"
#include "test_util.h"

using testutil::Forked;
using testutil::RunResult;

namespace {
// Default number of connections that concurrentEchoes holds open together; any value above one
// would expose a loop that serves clients one by one.
const int kClients = 8;

// Echoes what comes until the peer closes. "stop" first sends SIGTERM to
// the handler's own thread, so the stop signal lands away from the loop.
int echo(Socket::Connection& conn) {
  char buf[512];
  while (conn.connected()) {
    int n = conn.iread(buf, sizeof(buf));
    // A read without data does not end the handler by itself; conn.connected() decides that on the
    // next turn.
    if (n <= 0) continue;
    // The signal goes out before the echo, so a client that gets "stop" back knows that this
    // thread survived its own signal. The length check keeps memcmp within the bytes just read.
    if (n >= 4 && memcmp(buf, "stop", 4) == 0) pthread_kill(pthread_self(), SIGTERM);
    conn.SendNow(buf, (size_t)n);
  }
  // serveAndCheck and serveUnderFullTable turn this value into exit status 0 in a forked child;
  // any other value gives 1.
  return 9;
}

// echo on a duplicate of the connection, which takes the lowest free
// number: in a forked child that is the number its dropped listener had.
int echoOnLowestFree(Socket::Connection& conn) {
  Socket::Connection copy(dup(conn.getSocket()));
  int r = echo(copy);
  conn.close();
  return r;
}

// Answers the first line with the number of the descriptor it serves, so
// that the test can match it with the loop's message; then echoes.
int tellSocket(Socket::Connection& conn) {
  std::string number = std::to_string(conn.getSocket()) + "\n";
  char buf[512];
  while (conn.connected()) {
    int n = conn.iread(buf, sizeof(buf));
    // The first bytes only trigger the answer and are dropped: a client that sends "x\n" gets the
    // number back, not its "x". What it sends next is echoed.
    if (n <= 0) continue;
    conn.SendNow(number.data(), number.size());
    return echo(conn);
  }
  // Reached when the peer leaves without sending anything, which counts as a normal end, just as
  // in echo.
  return 9;
}

// Builds a configuration entry whose "value" is a list with this one element, the shape
// Util::Config::addOption is given throughout these tests.
JSON::Value option(const char* letter, JSON::Value value) {
  JSON::Value opt;
  opt["short"] = letter;
  opt["arg"] = "string";
  opt["value"].append(value);
  return opt;
}

// Sets both options because the loop opens a TCP listener only when it has the two together;
// NoListenerGivesOne covers each one alone.
void addTcp(Util::Config& conf, int port) {
  conf.addOption("port", option("p", (long long)port));
  conf.addOption("interface", option("i", "127.0.0.1"));
}

// One attempt; -1 when nothing listens there (yet).
int connectOnce(int port, const std::string& path) {
  int fd;
  int r;
  // An empty path selects TCP on the loopback address; otherwise the port is ignored and the path
  // names a Unix socket.
  if (path.empty()) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    r = connect(fd, (sockaddr*)&a, sizeof(a));
  } else {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    r = connect(fd, (sockaddr*)&a, sizeof(a));
  }
  // connectRetry calls this over and over, so a failed attempt must give its descriptor back.
  if (r != 0) {
    close(fd);
    return -1;
  }
  struct timeval tv = {5, 0};  // a hung server fails the test instead of hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// Covers the gap between forking the server and its listen call. When the time runs out, fd still
// holds the -1 of the last attempt, and that is returned.
int connectRetry(int port, const std::string& path) {
  int fd = -1;
  testutil::waitFor([&] { return (fd = connectOnce(port, path)) >= 0; }, 5000);
  return fd;
}

// Reads until a line end, the peer's close or the receive time-out.
std::string readLine(int fd) {
  std::string line;
  char c;
  // Reading one byte at a time leaves everything after the line end in the socket for the next
  // call. The result keeps its "\n", so text without one means that the peer closed or the time
  // ran out midway.
  while (read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

// kClients connections open at once; each gets its echo while all the
// others are still open, which a server that serves one at a time fails.
bool concurrentEchoes(int port, const std::string& path, std::string& why, int clients = kClients) {
  // Works in two passes: first every client connects and writes, then the answers are read. The
  // reason in why is also the success flag, so it must be empty on entry; text left by an earlier
  // failed call makes this one fail too.
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    int fd = connectRetry(port, path);
    if (fd < 0) {
      why = "could not connect client " + std::to_string(i);
      break;
    }
    fds.push_back(fd);
    // Each client sends a different line, so an answer delivered to the wrong connection shows up
    // as a mismatch.
    std::string line = "hello " + std::to_string(i) + "\n";
    if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) why = "write failed";
  }
  for (size_t i = 0; i < fds.size() && why.empty(); ++i) {
    std::string got = readLine(fds[i]);
    if (got != "hello " + std::to_string(i) + "\n")
      why = "client " + std::to_string(i) + " got '" + got + "'";
  }
  // Also runs after a failure, so that the connections already made do not keep the server's
  // handlers busy.
  for (int fd : fds) close(fd);
  return why.empty();
}

// The part of a log line between the level and the message. A program called serve_test with
// process id 42 gives "serve_test|42||", so a full line reads "INFO|serve_test|42||Activating
// ...".
std::string me(pid_t pid) {
  return std::string(program_invocation_short_name) + "|" + std::to_string(pid) + "||";
}

// The served program: serves until a stop signal, then checks that the
// loop left nothing behind. A forked served child returns echo's result.
int serveAndCheck(bool forked, int port, const std::string& socketName,
                  int (*handler)(Socket::Connection&) = echo, uint32_t level = DIAG_INFO) {
  testutil::setLevel(level);
  Util::Config conf("servetest");
  if (socketName.empty()) {
    addTcp(conf, port);
  } else {
    conf.addOption("socket", option("s", socketName));
  }
  // With the forked loop, serveForkedSocket returns in the child of each connection as well as in
  // the server; the remembered id tells the two apart.
  pid_t self = getpid();
  int fds = testutil::openFds();
  // Must come before the thread count, or helper threads of the sanitizers that start later would
  // look like threads left behind by the loop.
  testutil::startSanitizerThreads();
  int threads = testutil::threadCount();
  int r = forked ? conf.serveForkedSocket(handler) : conf.serveThreadedSocket(handler);
  // A connection's child must leave here: the checks below describe the server process, and the
  // child must not return into the test code it was forked from.
  if (getpid() != self) _exit(r == 9 ? 0 : 1);
  CHILD_CHECK(r == 0);
  CHILD_CHECK(!Util::Config::is_active);
  CHILD_CHECK(Util::Procs::socketList.empty());
  // Handlers may still be finishing when the loop returns, so their threads and children get time
  // to go. A client that stays connected can use up that time, which is why the tests close
  // theirs.
  CHILD_CHECK(testutil::waitFor(
      [&] { return testutil::threadCount() == threads && testutil::childCount() == 0; }, 5000));
  // Compared only after the wait above, since a handler that is still running holds its
  // connection's descriptor.
  CHILD_CHECK(testutil::openFds() == fds);
  return 0;
}

// Gives names to the three positions of the parameter tuple, which Combine can only deliver as a
// std::tuple.
struct ServeCase {
  bool forked;
  bool local;
  int sig;
};

// The signal's name as the log prints it, for the three stop signals used here; any value other
// than SIGINT or SIGHUP yields "Terminated".
const char* describe(int sig) {
  return sig == SIGINT ? "Interrupt" : sig == SIGHUP ? "Hangup" : "Terminated";
}

ServeCase toCase(const std::tuple<bool, bool, int>& t) {
  return ServeCase{std::get<0>(t), std::get<1>(t), std::get<2>(t)};
}

// Builds the readable end of the test name: {true, true, SIGHUP} becomes "ForkedLocalHup".
// GoogleTest needs these names unique and free of punctuation, so each of the three values must
// contribute to the text.
std::string caseName(const ::testing::TestParamInfo<std::tuple<bool, bool, int>>& info) {
  ServeCase c = toCase(info.param);
  return std::string(c.forked ? "Forked" : "Threaded") + (c.local ? "Local" : "Tcp") +
         (c.sig == SIGINT   ? "Int"
          : c.sig == SIGHUP ? "Hup"
                            : "Term");
}

class ServeLoop : public ::testing::TestWithParam<std::tuple<bool, bool, int>> {};
}  // namespace

// Takes one combination of loop, socket kind and signal through a whole life: two rounds of
// clients, the stop signal, a clean exit with serveAndCheck's checks, and the two log lines that
// frame it.
TEST_P(ServeLoop, ServesConcurrentClientsUntilStopSignal) {
  ServeCase c = toCase(GetParam());
  int port = c.local ? 0 : testutil::freePort();
  std::string name = c.local ? testutil::uniqueName("serve") : "";
  // The server gets the bare name, while the client needs the full path in the temporary folder
  // where that socket appears.
  std::string path = c.local ? Util::getTmpFolder() + name : "";
  Forked f([&] { return serveAndCheck(c.forked, port, name); });
  std::string why;
  EXPECT_TRUE(concurrentEchoes(port, path, why)) << why;
  // The loop still serves after the first round.
  EXPECT_TRUE(concurrentEchoes(port, path, why)) << why;
  pid_t server = f.pid();
  kill(server, c.sig);
  RunResult r = f.wait(10000);
  if (!path.empty()) unlink(path.c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  std::string activated = std::string("INFO|") + me(server) + "Activating " +
                          (c.forked ? "forked" : "threaded") + " server: servetest\n";
  EXPECT_NE(r.err.find(activated), std::string::npos) << r.err;
  // The signal comes from kill in this process, so the line must name the test's own id as the
  // sender and the server's id in the prefix.
  std::string received = std::string("INFO|") + me(server) + "Received signal " + describe(c.sig) +
                         " (" + std::to_string(c.sig) + ") from process " +
                         std::to_string(getpid()) + "\n";
  EXPECT_NE(r.err.find(received), std::string::npos) << r.err;
}

// Two loops, two socket kinds and three signals give 2 * 2 * 3 = 12 tests.
INSTANTIATE_TEST_SUITE_P(AllLoops, ServeLoop,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values(SIGINT, SIGHUP, SIGTERM)),
                         caseName);

// Each served connection is logged by the loop with its descriptor: the
// thread's start and end at INSANE, the forked child's id at HIGH.
TEST(ServeMessages, EachConnectionIsLoggedWithItsDescriptor) {
  for (bool forked : {false, true}) {
    SCOPED_TRACE(forked ? "forked" : "threaded");
    int port = testutil::freePort();
    Forked f([&] { return serveAndCheck(forked, port, "", tellSocket, DIAG_INSANE); });
    int fd = connectRetry(port, "");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x\n", 2), 2);
    std::string sock = readLine(fd);
    ASSERT_FALSE(sock.empty());
    // Drops the line end, so that the bare number can be placed inside the expected messages.
    sock.pop_back();
    ASSERT_EQ(write(fd, "y\n", 2), 2);
    EXPECT_EQ(readLine(fd), "y\n");
    // Taken while the connection is still open, because the child that serves it ends once the
    // client closes.
    std::vector<pid_t> served = testutil::childrenOf(f.pid());
    close(fd);
    pid_t server = f.pid();
    kill(server, SIGTERM);
    RunResult r = f.wait(10000);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string high = "HIGH|" + me(server);
    if (forked) {
      ASSERT_EQ(served.size(), 1u);
      EXPECT_NE(r.err.find(high + "Forked new process " + std::to_string(served[0]) +
                           " for socket " + sock + "\n"),
                std::string::npos)
          << r.err;
      // The forked loop must not write the thread messages, even at this most detailed level.
      EXPECT_EQ(r.err.find("Thread for"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_TRUE(served.empty());
    EXPECT_NE(r.err.find(high + "Spawned new thread for socket " + sock + "\n"), std::string::npos)
        << r.err;
    // The same hand-over address in both lines of the thread.
    const std::string insane = "INSANE|" + me(server) + "Thread for ";
    size_t start = r.err.find(insane);
    ASSERT_NE(start, std::string::npos) << r.err;
    // Cuts out the text between "Thread for " and the next space. From "Thread for 0x7f10 started"
    // it takes "0x7f10", and the line for the end must carry the same address.
    size_t from = start + insane.size();
    std::string address = r.err.substr(from, r.err.find(' ', from) - from);
    EXPECT_NE(r.err.find(insane + address + " started\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(insane + address + " ended\n", start), std::string::npos) << r.err;
  }
}

TEST(ServeSignals, StopToAForkedChildLeavesTheListener) {
  int port = testutil::freePort();
  Forked f([&] { return serveAndCheck(true, port, "", echoOnLowestFree); });
  // The first connection makes the only child so far. Its echo proves that the child is already
  // inside its handler before the signal is sent, so the list below must hold exactly one process.
  int first = connectRetry(port, "");
  ASSERT_GE(first, 0);
  ASSERT_EQ(write(first, "one\n", 4), 4);
  EXPECT_EQ(readLine(first), "one\n");
  std::vector<pid_t> served = testutil::childrenOf(f.pid());
  ASSERT_EQ(served.size(), 1u);
  kill(served[0], SIGTERM);
  // The child goes on serving its connection, which now has the listener's
  // old number there, and the listener its clients.
  std::string why;
  EXPECT_TRUE(concurrentEchoes(port, "", why)) << why;
  // Uses the connection opened before the signal, so only the signalled child can answer here.
  ASSERT_EQ(write(first, "two\n", 4), 4);
  EXPECT_EQ(readLine(first), "two\n");
  // Lets that child see the close and end, as serveAndCheck waits for the server to have no
  // children left.
  close(first);
  kill(f.pid(), SIGTERM);
  RunResult r = f.wait(10000);
  EXPECT_EQ(r.status, 0) << r.err;
  // The prefix carries the child's id, which shows that the child itself handled the signal with
  // the handler it inherited.
  EXPECT_NE(r.err.find("INFO|" + me(served[0]) + "Received signal Terminated (15) from process " +
                       std::to_string(getpid())),
            std::string::npos)
      << r.err;
}

// The test sends no signal of its own: the handler thread raises it, and the loop, blocked in
// another thread, must still notice and end.
TEST(ServeSignals, StopLandingOnAHandlerThreadEndsTheLoop) {
  int port = testutil::freePort();
  Forked f([&] { return serveAndCheck(false, port, ""); });
  int fd = connectRetry(port, "");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "stop\n", 5), 5);
  EXPECT_EQ(readLine(fd), "stop\n");
  // Ends the handler's echo, so that its thread is gone before serveAndCheck gives up waiting.
  close(fd);
  pid_t server = f.pid();
  RunResult r = f.wait(10000);
  EXPECT_EQ(r.status, 0) << r.err;
  // Sent by the thread to itself, so without a sender.
  EXPECT_NE(r.err.find("INFO|" + me(server) + "Received signal Terminated (15)\n"),
            std::string::npos)
      << r.err;
  // A stop that interrupts accept is a normal end of the loop and must not be reported as an
  // error.
  EXPECT_EQ(r.err.find("Error during accept"), std::string::npos) << r.err;
}

// Two threads log without pause while signals arrive, and the handler logs as well. Each line of
// the output is then checked for the full prefix and a known text, so a message written into the
// middle of another one is found.
TEST(ServeSignals, StopWhileOtherThreadsLogHeavilyKeepsLinesWhole) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  Forked f([&] {
    testutil::setLevel(DIAG_INFO);
    Util::Config conf("servetest");
    conf.activate();
    std::atomic<bool> stop(false);
    std::atomic<int> logged(0);
    std::vector<std::thread> loggers;
    for (int t = 0; t < 2; ++t) {
      // t is captured by value because it changes with the loop; the two atomics are captured by
      // reference and outlive the threads, which are joined below.
      loggers.emplace_back([&stop, &logged, t] {
        for (int i = 0; !stop; ++i) {
          DIAG_MSG(DIAG_INFO, "logger %d line %d", t, i);
          ++logged;
        }
      });
    }
    // Makes sure that logging is well under way before the parent is told to start signalling.
    CHILD_CHECK(testutil::waitFor([&] { return logged > 200; }, 5000));
    CHILD_CHECK(write(ready[1], "r", 1) == 1);
    CHILD_CHECK(testutil::waitFor([] { return !Util::Config::is_active; }, 5000));
    usleep(100000);  // the other signals arrive meanwhile
    stop = true;
    for (std::thread& t : loggers) t.join();
    return 0;
  });
  // Without this the parent would hold a write end itself, and the read below would block forever
  // if the child died before writing its byte.
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  // Signals of one kind that are still pending merge into one, so the pauses give several a chance
  // to be handled apart. For the same reason only one logged signal is demanded at the end, not
  // 20.
  for (int i = 0; i < 20; ++i) {
    kill(f.pid(), SIGHUP);
    usleep(2000);
  }
  pid_t server = f.pid();
  RunResult r = f.wait(10000);
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  std::string prefix = "INFO|" + me(server);
  std::string signalLine = "Received signal Hangup (1) from process " + std::to_string(getpid());
  size_t pos = 0, lines = 0, signals = 0, bad = 0;
  while (pos < r.err.size()) {
    size_t end = r.err.find('\n', pos);
    // A last piece without a line end is still checked like any other line.
    if (end == std::string::npos) end = r.err.size();
    std::string line = r.err.substr(pos, end - pos);
    pos = end + 1;
    ++lines;
    if (line.compare(0, prefix.size(), prefix) != 0) {
      // All bad lines are counted, but only the first four are printed, to keep a badly mixed log
      // readable.
      if (++bad < 5) ADD_FAILURE() << "torn line: " << line;
      continue;
    }
    std::string text = line.substr(prefix.size());
    if (text == signalLine) {
      ++signals;
    } else if (text.compare(0, 7, "logger ") != 0) {
      if (++bad < 5) ADD_FAILURE() << "torn line: " << line;
    }
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_GE(signals, 1u);
  // The child had logged more than 200 lines before the first signal, so over 100 lines besides
  // the signal lines must be there; otherwise the mixing was not really tested.
  EXPECT_GT(lines, signals + 100);
}

TEST(ServeSignals, ActivateInstallsHandlersWithoutRestart) {
  Forked f([] {
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    // The default action is restored first because activate leaves a SIGCHLD handler of the
    // program alone, as the next test shows; an inherited one would spoil the check below.
    sigaction(SIGCHLD, &dfl, nullptr);
    Util::Config conf("servetest");
    CHILD_CHECK(!Util::Config::is_active);
    conf.activate();
    CHILD_CHECK(Util::Config::is_active);
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE, SIGCHLD}) {
      struct sigaction sa;
      CHILD_CHECK(sigaction(sig, nullptr, &sa) == 0);
      // This flag makes the kernel pass the siginfo_t from which a handler can learn the sender's
      // process id.
      CHILD_CHECK(sa.sa_flags & SA_SIGINFO);
      // With SA_RESTART the kernel would resume an interrupted accept, and a loop blocked there
      // would not get to see that is_active has changed.
      CHILD_CHECK(!(sa.sa_flags & SA_RESTART));
      CHILD_CHECK(sa.sa_sigaction == Util::Config::signal_handler);
    }
    return 0;
  });
  RunResult r = f.wait();
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ServeSignals, ProgramsOwnSigchldHandlerStays) {
  Forked f([] {
    // Installed before activate, which must then keep it instead of putting signal_handler in its
    // place.
    Util::Procs::setHandler();
    Util::Config conf("servetest");
    conf.activate();
    struct sigaction sa;
    sigaction(SIGCHLD, nullptr, &sa);
    // Without SA_SIGINFO the valid member of the union is sa_handler, which is the one compared
    // next.
    CHILD_CHECK(!(sa.sa_flags & SA_SIGINFO));
    CHILD_CHECK(sa.sa_handler == Util::Procs::childsig_handler);
    return 0;
  });
  RunResult r = f.wait();
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ServeSignals, MessagesNameTheSenderOnlyWhenAProcessSentIt) {
  Forked f([] {
    testutil::setLevel(DIAG_DONTEVEN);
    Util::Config conf("servetest");
    conf.activate();
    kill(getpid(), SIGPIPE);  // nothing at all
    // A signal that a single-threaded process sends to itself with kill is delivered before kill
    // returns, so is_active can be checked at once. Sent this way it does have a sender: the
    // process itself.
    kill(getpid(), SIGTERM);
    CHILD_CHECK(!Util::Config::is_active);
    raise(SIGHUP);  // the thread to itself: no sender
    pid_t kid = fork();
    if (kid == 0) _exit(0);
    CHILD_CHECK(testutil::waitFor([] { return testutil::childCount() == 0; }, 3000));
    // Tells the test the child's id, which it cannot know otherwise, and marks where the log to
    // compare ends.
    fprintf(stderr, "kid=%d\n", (int)kid);
    return 0;
  });
  pid_t server = f.pid();
  RunResult r = f.wait();
  ASSERT_EQ(r.status, 0) << r.err;
  size_t at = r.err.find("kid=");
  ASSERT_NE(at, std::string::npos);
  std::string kid = std::to_string(atoi(r.err.c_str() + at + 4));
  std::string p = me(server);
  // Compared as a whole and in order, so a line for SIGPIPE or any other extra message fails the
  // test. The child's exit is logged at HIGH, the stop signals at INFO.
  std::string want = "INFO|" + p + "Received signal Terminated (15) from process " +
                     std::to_string(server) + "\n" + "INFO|" + p + "Received signal Hangup (1)\n" +
                     "HIGH|" + p + "Received signal Child exited (17) from process " + kid + "\n";
  EXPECT_EQ(r.err.substr(0, at), want);
}

TEST(ServeSignals, SecondActivateDoesNotSwitchUsersAgain) {
  Forked f([] {
    testutil::setLevel(DIAG_ERROR);
    Util::Config conf("servetest");
    JSON::Value opt;
    opt["long"] = "username";
    opt["short"] = "u";
    opt["arg"] = "string";
    // A name that does not exist makes each attempt to switch visible as one error line, without
    // needing root or changing the process.
    opt["value"].append("no_such_user_vorn");
    conf.addOption("username", opt);
    uid_t uid = getuid();
    conf.activate();
    // The first activate removes the option, which leaves the second one nothing to act on.
    CHILD_CHECK(!conf.hasOption("username"));
    conf.activate();
    CHILD_CHECK(getuid() == uid);
    return 0;
  });
  pid_t server = f.pid();
  RunResult r = f.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  // Exact equality proves a single attempt: a second one would repeat the line.
  EXPECT_EQ(r.err, "ERROR|" + me(server) +
                       "Error: could not setuid no_such_user_vorn: could not get PID\n");
}

TEST(ServeListener, NoListenerGivesOne) {
  struct Case {
    const char* name;
    bool port, interface, badSocket;
  };
  const Case cases[] = {{"nothing", false, false, false},
                        {"port without interface", true, false, false},
                        {"interface without port", false, true, false},
                        {"unusable socket path", false, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This test runs in the test process itself, so the log level is put under a guard instead of
    // simply being set as in the forked ones.
    testutil::LevelGuard level(DIAG_INFO);
    Util::Config conf("servetest");
    if (c.port) conf.addOption("port", option("p", (long long)testutil::freePort()));
    if (c.interface) conf.addOption("interface", option("i", "127.0.0.1"));
    if (c.badSocket) conf.addOption("socket", option("s", "no/such/folder/sock"));
    testutil::StderrCapture cap;
    EXPECT_EQ(conf.serveThreadedSocket(echo), 1);
    EXPECT_EQ(conf.serveForkedSocket(echo), 1);
    std::string log = cap.text();
    std::string line = "INFO|" + me(getpid()) + "Failure to open socket\n";
    // Both loops must report the failure. The second search starts one character after the first
    // hit, so it can only match another copy of the line.
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(line, first + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("Activating"), std::string::npos);
    EXPECT_FALSE(Util::Config::is_active);
  }
}

TEST(ServeListener, TcpWinsOverLocalSocket) {
  int port = testutil::freePort();
  std::string name = testutil::uniqueName("serve");
  std::string path = Util::getTmpFolder() + name;
  Forked f([&] {
    Util::Config conf("servetest");
    conf.addOption("socket", option("s", name));
    addTcp(conf, port);
    return conf.serveThreadedSocket(echo);
  });
  std::string why;
  EXPECT_TRUE(concurrentEchoes(port, "", why)) << why;
  // Tried only after TCP clients were served, so a refusal here cannot just mean that the server
  // was not up yet.
  EXPECT_LT(connectOnce(0, path), 0);  // made first, then closed
  kill(f.pid(), SIGTERM);
  RunResult r = f.wait(10000);
  unlink(path.c_str());
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ServeListener, ConnectionWithoutThreadIsClosedAndLoopGoesOn) {
  int port = testutil::freePort();
  Forked f([&] {
    // Every thread start now fails: no stack of that size can be mapped.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 1 << 46 bytes are 64 TiB. As the process-wide default it also applies to threads that are
    // created without attributes of their own.
    pthread_attr_setstacksize(&attr, (size_t)1 << 46);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
    pthread_t probe;
    // Checks that the huge stack really prevents a start. If a thread starts after all, status 77
    // tells the parent to skip the test.
    if (pthread_create(
            &probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
      pthread_join(probe, nullptr);
      return 77;
    }
    testutil::setLevel(DIAG_FAIL);
    Util::Config conf("servetest");
    addTcp(conf, port);
    int fds = testutil::openFds();
    CHILD_CHECK(conf.serveThreadedSocket(echo) == 0);
    // Each connection that got no thread must have been closed by the loop, or the count would
    // have grown with every client.
    CHILD_CHECK(testutil::openFds() == fds);
    return 0;
  });
  // The second and third client show that the loop outlived the earlier failed starts.
  for (int i = 0; i < 3; ++i) {
    int fd = connectRetry(port, "");
    if (fd < 0) break;  // the probe found threads still start
    EXPECT_EQ(write(fd, "x\n", 2), 2);
    EXPECT_EQ(readLine(fd), "");  // closed unserved, not left hanging
    close(fd);
  }
  kill(f.pid(), SIGTERM);
  RunResult r = f.wait(10000);
  if (r.status == 77) GTEST_SKIP() << "thread starts cannot be made to fail here";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Could not start thread"), std::string::npos) << r.err;
}

TEST(ServeUser, RootAndUnknownUsersChangeNothing) {
  struct Case {
    const char* user;
    std::string log;
  };
  // Asking for root is silent even at the most detailed level, while an unknown name gives exactly
  // one error line.
  const Case cases[] = {
      {"root", ""},
      {"no_such_user_vorn",
       "ERROR|" + me(getpid()) + "Error: could not setuid no_such_user_vorn: could not get PID\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    testutil::LevelGuard level(DIAG_DONTEVEN);
    uid_t uid = getuid();
    gid_t gid = getgid();
    testutil::StderrCapture cap;
    Util::setUser(c.user);
    EXPECT_EQ(cap.text(), c.log);
    EXPECT_EQ(getuid(), uid);
    EXPECT_EQ(getgid(), gid);
  }
}

TEST(ServeUser, RootSwitchesUserGroupAndGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* pw = getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user nobody";
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  // Giving up root cannot be undone, so it happens in a child and the tests that follow keep their
  // rights.
  Forked f([&] {
    testutil::setLevel(DIAG_INFO);
    Util::setUser("nobody");
    CHILD_CHECK(getuid() == uid && geteuid() == uid);
    CHILD_CHECK(getgid() == gid && getegid() == gid);
    gid_t groups[64];
    int n = getgroups(64, groups);
    CHILD_CHECK(n >= 0);
    // Extra groups inherited from root must be gone as well: group 0 left in the list would keep
    // root's group rights after the user has changed.
    for (int i = 0; i < n; ++i) CHILD_CHECK(groups[i] != 0 || gid == 0);
    Util::setUser("daemon");  // no longer allowed
    CHILD_CHECK(getuid() == uid && getgid() == gid);
    return 0;
  });
  pid_t server = f.pid();
  RunResult r = f.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "INFO|" + me(server) + "Change user to nobody\n" + "ERROR|" + me(server) +
                       "Error: could not setuid daemon: not allowed\n");
}

// ------------------------------------------------------------ full descriptor table

namespace {
// Small enough for the 200 clients of the test to fill it, yet with room for the smaller rounds of
// echoes before and after.
const int kTableSize = 64;

// Descriptors process pid has open, counted from outside: a process whose
// table is full cannot open a folder to count its own.
int fdsOf(pid_t pid) {
  return testutil::countEntries(("/proc/" + std::to_string(pid) + "/fd").c_str());
}

// A client that connects in the background: with the server's queue full
// its handshake may never complete, and the test must not wait for it.
int connectLater(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, (sockaddr*)&a, sizeof(a));
  return fd;
}

// User and system time of the whole process, all threads, in milliseconds.
long long cpuMs() {
  // Seconds and microseconds are summed separately, so no carry is needed: 1.7 s of user and 0.6 s
  // of system time give 1 * 1000 + 1300000 / 1000 = 2300.
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000LL +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

// The served program under a table of kTableSize descriptors. A helper
// thread answers each command byte on cmd with the process's CPU time on
// reply: 'c' only that, 'f' after filling the table first (forked loops
// hold no connections, so only this fills theirs), 'r' after releasing
// what 'f' took. It ends when the test closes its end of cmd.
int serveUnderFullTable(bool forked, int port, int cmd, int reply) {
  testutil::setLevel(DIAG_WARN);
  Util::Config conf("servetest");
  addTcp(conf, port);
  pid_t self = getpid();
  std::vector<int> taken;
  std::thread helper([&] {
    // SIGCHLD from the forked loop's children interrupts these calls.
    char c;
    ssize_t n;
    while ((n = read(cmd, &c, 1)) == 1 || (n < 0 && errno == EINTR)) {
      if (n < 0) continue;
      if (c == 'f') {
        // Duplicates reply until fcntl fails because no number below the limit is free. Only this
        // thread touches taken, so it needs no lock.
        for (int d; (d = fcntl(reply, F_DUPFD_CLOEXEC, 0)) >= 0;) taken.push_back(d);
      } else if (c == 'r') {
        for (int d : taken) close(d);
        taken.clear();
      }
      long long ms = cpuMs();
      while ((n = write(reply, &ms, sizeof(ms))) < 0 && errno == EINTR) {
      }
      if (n != (ssize_t)sizeof(ms)) break;
    }
  });
  // Descriptor numbers now end at 63. Those already open stay usable, so the helper can go on
  // answering while the table is full.
  struct rlimit lim = {kTableSize, kTableSize};
  int r = setrlimit(RLIMIT_NOFILE, &lim) == 0 ? 0 : 1;
  if (r == 0) r = forked ? conf.serveForkedSocket(echo) : conf.serveThreadedSocket(echo);
  // A forked child has a copy of the helper object but not its thread, so it must exit before the
  // join and without running destructors.
  if (getpid() != self) _exit(r == 9 ? 0 : 1);
  // Returns only after the helper has seen the end of cmd, so the test has to close its end before
  // it waits for this process.
  helper.join();
  return r;
}
}  // namespace

// A full table is a shortage that passes: the loop keeps listening, waits
// without spinning and serves again once connections end. The threaded
// loop fills its own table with the clients it holds.
TEST(ServeFullTableSlow, BothLoopsServeAgainOnceDescriptorsAreFree) {
  for (bool forked : {false, true}) {
    SCOPED_TRACE(forked ? "forked" : "threaded");
    int port = testutil::freePort();
    int cmd[2], reply[2];
    ASSERT_EQ(pipe2(cmd, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(reply, O_CLOEXEC), 0);
    Forked f([&] {
      // The child's own copy of the write end would keep the helper's read from ever reporting the
      // end of the pipe.
      close(cmd[1]);
      close(reply[0]);
      return serveUnderFullTable(forked, port, cmd[0], reply[1]);
    });
    close(cmd[0]);
    close(reply[1]);
    // Sends one command and waits up to five seconds for its answer, so it also confirms that an
    // 'f' or 'r' has been carried out. Returns -1 and records a failure when no complete answer
    // comes.
    auto ask = [&](char c) {
      long long ms = -1;
      pollfd p = {reply[0], POLLIN, 0};
      if (write(cmd[1], &c, 1) != 1 || poll(&p, 1, 5000) != 1 ||
          read(reply[0], &ms, sizeof(ms)) != (ssize_t)sizeof(ms)) {
        ADD_FAILURE() << "the server's helper did not answer";
      }
      return ms;
    };
    std::string why;
    EXPECT_TRUE(concurrentEchoes(port, "", why)) << why;
    if (forked) ask('f');
    std::vector<int> holders;
    for (int i = 0; i < 200; ++i) holders.push_back(connectLater(port));
    // Measuring starts only when the table is seen to be full from outside. In the threaded case
    // the accepted holders fill it; in the forked case 'f' has already done so.
    EXPECT_TRUE(testutil::waitFor([&] { return fdsOf(f.pid()) >= kTableSize; }, 5000))
        << fdsOf(f.pid()) << " descriptors open";
    const long long before = ask('c');
    usleep(1000000);
    // The difference of two readings one second apart leaves out the cost of starting up and of
    // filling the table.
    const long long spent = ask('c') - before;
    for (int fd : holders) close(fd);
    if (forked) ask('r');
    // After the holders are closed and 'r' has freed the rest, 20 clients at once fit well within
    // the 64 descriptors.
    EXPECT_TRUE(concurrentEchoes(port, "", why, 20)) << why;
    pid_t server = f.pid();
    kill(server, SIGTERM);
    // Must come before the wait: the helper ends only when cmd closes, and the server joins it
    // before exiting.
    close(cmd[1]);
    RunResult r = f.wait(10000);
    close(reply[0]);
    EXPECT_EQ(r.status, 0) << r.err;
    // Generous for the sanitizers; a loop that spins takes the whole second.
    EXPECT_LT(spent, 300) << "ms of CPU in one second with the table full";
    const std::string warn = "WARN|" + me(server) + "Cannot accept on server socket ";
    size_t at = r.err.find(warn);
    EXPECT_NE(at, std::string::npos) << r.err;
    // The shortage lasts over a second, yet the warning may appear only once and not again with
    // every new try.
    EXPECT_EQ(r.err.find(warn, at + 1), std::string::npos) << "logged once\n" << r.err;
    EXPECT_NE(r.err.find("Too many open files; connections wait until there is room\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Error during accept"), std::string::npos) << r.err;
  }
}
