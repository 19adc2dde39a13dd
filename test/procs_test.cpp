#include "procs.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "bit.h"
#include "test_util.h"

// A forked copy here may start a reaper of its own, which ThreadSanitizer
// refuses by default after a fork of a threaded process; and a copy forked
// while another thread ran sees that thread as never joined when it ends
// (the tests count threads themselves).
extern "C" const char* __tsan_default_options() {
  return "die_after_fork=0:report_thread_leaks=0";
}

using testutil::Forked;
using testutil::RunResult;

namespace {
// Children are small shell scripts: sh and coreutils are everywhere the
// suite runs, and start much faster than a sanitised copy of this test.
pid_t startShell(const std::string& script, int* in, int* out, int* err) {
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  return Util::Procs::StartPiped(argv, in, out, err);
}

std::string readAll(int fd) {
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, (size_t)n);
  }
  return text;
}

// Polls childRunning until the child has ended and is no longer listed
// (the reaper may have reaped it and still be logging); false after ms.
bool waitEnd(pid_t pid, int ms = 5000) {
  return testutil::waitFor([&] { return !Util::Procs::childRunning(pid); }, ms) &&
         testutil::waitFor(
             [&] {
               tthread::lock_guard<tthread::mutex> g(Util::Procs::plistMutex);
               return !Util::Procs::plist.count(pid);
             },
             ms);
}

std::string ended(pid_t pid, int code) {
  return "Process " + std::to_string(pid) + " fully terminated with code " + std::to_string(code);
}

// Whether a read of fd reaches end of file within ms.
bool eofWithin(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char c;
  return read(fd, &c, 1) == 0;
}

// The body's stderr, shown when the forked scenario failed.
void expectPassed(const RunResult& r) { EXPECT_EQ(r.status, 0) << r.err << r.out; }
}  // namespace

TEST(ProcsStart, NullStreamsAreDevNull) {
  Forked f([] {
    testutil::setLevel(DIAG_HIGH);
    pid_t pid = startShell(
        "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 1; done",
        nullptr, nullptr, nullptr);
    CHILD_CHECK(pid > 0);
    CHILD_CHECK(waitEnd(pid));
    fprintf(stderr, "pid=%d\n", (int)pid);
    return 0;
  });
  pid_t scenario = f.pid();
  RunResult r = f.wait();
  expectPassed(r);
  size_t at = r.err.find("pid=");
  ASSERT_NE(at, std::string::npos);
  pid_t pid = atoi(r.err.c_str() + at + 4);
  EXPECT_NE(r.err.find(ended(pid, 0)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("HIGH|" + std::string(program_invocation_short_name) + "|" +
                       std::to_string(scenario) + "||Piped process /bin/sh started, PID " +
                       std::to_string(pid) + "\n"),
            std::string::npos)
      << r.err;
}

TEST(ProcsStart, PipesCarryStreamsAndReachEndOfFile) {
  Forked f([] {
    testutil::setLevel(DIAG_HIGH);
    testutil::StderrCapture cap;
    int in = -1, out = -1, err = -1;
    pid_t pid = startShell("cat; echo oops >&2; exit 3", &in, &out, &err);
    CHILD_CHECK(pid > 0);
    CHILD_CHECK(in > 2 && out > 2 && err > 2);
    // The parent's ends must not reach later children.
    CHILD_CHECK(fcntl(in, F_GETFD) & FD_CLOEXEC);
    CHILD_CHECK(write(in, "hello\n", 6) == 6);
    close(in);
    CHILD_CHECK(readAll(out) == "hello\n");
    CHILD_CHECK(readAll(err) == "oops\n");
    close(out);
    close(err);
    CHILD_CHECK(waitEnd(pid));
    CHILD_CHECK(cap.text().find(ended(pid, 3)) != std::string::npos);
    CHILD_CHECK(Util::Procs::Count() == 0);
    return 0;
  });
  expectPassed(f.wait());
}

TEST(ProcsStart, GivenDescriptorsMaySwapStreams) {
  // Our stdout and stderr are files of Forked; the child's output goes to
  // our stderr and its errors to our stdout, and neither stream is lost.
  Forked f([] {
    int in = 0, out = 2, err = 1;
    pid_t pid = startShell("echo to-out; echo to-err >&2", &in, &out, &err);
    CHILD_CHECK(pid > 0);
    CHILD_CHECK(in == 0 && out == 2 && err == 1);
    CHILD_CHECK(waitEnd(pid));
    return 0;
  });
  RunResult r = f.wait();
  expectPassed(r);
  EXPECT_NE(r.err.find("to-out"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "to-err\n");
}

TEST(ProcsStart, OneVariableForOutputAndErrorGetsBothOnOnePipe) {
  // With both pointers on the same -1, a second pipe would have nobody to
  // hand its end to: the child's errors would fill it and block, and its
  // two ends would stay open here.
  Forked f([] {
    int fds = testutil::openFds();
    int both = -1;
    pid_t pid = startShell("echo out; echo err >&2", nullptr, &both, &both);
    CHILD_CHECK(pid > 0);
    CHILD_CHECK(both > 2);
    CHILD_CHECK(readAll(both) == "out\nerr\n");
    close(both);
    CHILD_CHECK(waitEnd(pid));
    // Input on an output's variable: the output's end, input at its end.
    int one = -1;
    pid = startShell("cat; echo done", &one, &one, nullptr);
    CHILD_CHECK(pid > 0);
    CHILD_CHECK(readAll(one) == "done\n");
    close(one);
    CHILD_CHECK(waitEnd(pid));
    CHILD_CHECK(testutil::openFds() == fds);
    return 0;
  });
  expectPassed(f.wait());
}

TEST(ProcsStart, OtherDescriptorIsDuplicatedAndStaysOurs) {
  Forked f([] {
    char path[] = "/tmp/vorn_procs_XXXXXX";
    int fd = mkstemp(path);
    CHILD_CHECK(fd > 2);
    unlink(path);
    pid_t pid = startShell("echo first", nullptr, &fd, nullptr);
    CHILD_CHECK(pid > 0);
    CHILD_CHECK(waitEnd(pid));
    CHILD_CHECK(write(fd, "second\n", 7) == 7);  // still open here
    CHILD_CHECK(lseek(fd, 0, SEEK_SET) == 0);
    CHILD_CHECK(readAll(fd) == "first\nsecond\n");
    close(fd);
    return 0;
  });
  expectPassed(f.wait());
}

TEST(ProcsStart, UnexecutableProgramExitsWith42) {
  Forked f([] {
    testutil::setLevel(DIAG_HIGH);
    testutil::StderrCapture cap;  // the reaper may take the child at any time
    int err = -1;
    const char* argv[] = {"/nonexistent/vorn-program", nullptr};
    pid_t pid = Util::Procs::StartPiped(argv, nullptr, nullptr, &err);
    CHILD_CHECK(pid > 0);
    std::string line = readAll(err);
    close(err);
    std::string want = "ERROR|" + std::string(program_invocation_short_name) + "|" +
                       std::to_string(pid) +
                       "||execvp failed for process /nonexistent/vorn-program, reason: No such "
                       "file or directory\n";
    if (line != want) fprintf(stderr, "got: %s", line.c_str());
    CHILD_CHECK(line == want);
    CHILD_CHECK(waitEnd(pid));
    CHILD_CHECK(cap.text().find(ended(pid, 42)) != std::string::npos);
    return 0;
  });
  expectPassed(f.wait());
}

TEST(ProcsStart, EmptyArgumentsStartNothing) {
  Forked f([] {
    testutil::StderrCapture cap;
    const char* none[] = {nullptr};
    CHILD_CHECK(Util::Procs::StartPiped(none, nullptr, nullptr, nullptr) == 0);
    std::deque<std::string> empty;
    CHILD_CHECK(Util::Procs::StartPiped(empty, nullptr, nullptr, nullptr) == 0);
    CHILD_CHECK(Util::Procs::Count() == 0);
    return 0;
  });
  expectPassed(f.wait());
}

TEST(ProcsStart, DequeFormPointsIntoTheList) {
  std::deque<std::string> args = {"/bin/sh", "-c", "exit 0"};
  char** argv = Util::Procs::dequeToArgv(args);
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(argv[i], args[i].c_str());
  EXPECT_EQ(argv[args.size()], nullptr);
  delete[] argv;

  Forked f([] {
    std::deque<std::string> list = {"/bin/sh", "-c", "echo $0 \"$1\"", "zero", "one two"};
    int out = -1;
    pid_t pid = Util::Procs::StartPiped(list, nullptr, &out, nullptr);
    CHILD_CHECK(pid > 0);
    CHILD_CHECK(readAll(out) == "zero one two\n");
    close(out);
    CHILD_CHECK(waitEnd(pid));
    return 0;
  });
  expectPassed(f.wait());
}

TEST(ProcsStart, LaterChildDoesNotHoldEarlierPipes) {
  Forked f([] {
    int in = -1, out = -1;
    pid_t cat = startShell("exec cat", &in, &out, nullptr);
    pid_t sleeper = startShell("exec sleep 30", nullptr, nullptr, nullptr);
    CHILD_CHECK(cat > 0 && sleeper > 0);
    close(in);  // cat's only writer, unless the sleeper inherited it
    CHILD_CHECK(eofWithin(out, 3000));
    close(out);
    CHILD_CHECK(waitEnd(cat));
    CHILD_CHECK(Util::Procs::childRunning(sleeper));
    Util::Procs::Murder(sleeper);
    CHILD_CHECK(waitEnd(sleeper));
    return 0;
  });
  expectPassed(f.wait());
}

TEST(ProcsStart, OneChildsOutputFeedsTheNext) {
  Forked f([] {
    int mid = -1;
    pid_t first = startShell("echo piped", nullptr, &mid, nullptr);
    int out = -1;
    pid_t second = startShell("exec tr a-z A-Z", &mid, &out, nullptr);
    CHILD_CHECK(first > 0 && second > 0);
    close(mid);
    CHILD_CHECK(readAll(out) == "PIPED\n");
    close(out);
    CHILD_CHECK(waitEnd(first) && waitEnd(second));
    return 0;
  });
  expectPassed(f.wait());
}

TEST(ProcsStart, ConcurrentStartsAreAllListedAndReaped) {
  Forked f([] {
    std::atomic<int> failures(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          pid_t pid = startShell("exit 0", nullptr, nullptr, nullptr);
          if (pid <= 0 || !waitEnd(pid)) ++failures;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    CHILD_CHECK(failures == 0);
    CHILD_CHECK(Util::Procs::Count() == 0);
    CHILD_CHECK(testutil::childCount() == 0);
    return 0;
  });
  expectPassed(f.wait(60000));
}

TEST(ProcsOutput, CollectsLongLinesWhole) {
  Forked f([] {
    std::deque<std::string> args = {"/bin/sh", "-c",
                                    "head -c 70000 /dev/zero | tr '\\0' x; echo; printf end"};
    std::string text = Util::Procs::getOutputOf(args);
    CHILD_CHECK(text == std::string(70000, 'x') + "\nend");
    CHILD_CHECK(Util::Procs::Count() == 0);
    char* argv[] = {const_cast<char*>("/nonexistent/vorn-program"), nullptr};
    testutil::StderrCapture quiet;  // the child's message lands on our stdin's copy
    CHILD_CHECK(Util::Procs::getOutputOf(argv).empty());
    return 0;
  });
  expectPassed(f.wait());
}

TEST(ProcsLiveness, ReportsExitCodesAndSignals) {
  Forked f([] {
    testutil::setLevel(DIAG_HIGH);
    testutil::StderrCapture cap;
    pid_t killed = startShell("exec sleep 30", nullptr, nullptr, nullptr);
    pid_t stopped = startShell("exec sleep 30", nullptr, nullptr, nullptr);
    pid_t both[] = {startShell("exec sleep 30", nullptr, nullptr, nullptr),
                    startShell("exec sleep 30", nullptr, nullptr, nullptr)};
    CHILD_CHECK(Util::Procs::isRunning(killed) && Util::Procs::isActive(killed));
    CHILD_CHECK(Util::Procs::childRunning(killed));
    Util::Procs::Murder(killed);
    Util::Procs::Stop(stopped);
    CHILD_CHECK(waitEnd(killed) && waitEnd(stopped));
    Util::Procs::StopAll();
    CHILD_CHECK(waitEnd(both[0]) && waitEnd(both[1]));
    CHILD_CHECK(!Util::Procs::isRunning(killed));
    std::string log = cap.text();
    CHILD_CHECK(log.find(ended(killed, -9)) != std::string::npos);
    CHILD_CHECK(log.find(ended(stopped, -15)) != std::string::npos);
    CHILD_CHECK(log.find(ended(both[1], -15)) != std::string::npos);
    return 0;
  });
  expectPassed(f.wait());
}

TEST(ProcsLiveness, ReaperTakesEndedChildren) {
  Forked f([] {
    testutil::setLevel(DIAG_HIGH);
    testutil::StderrCapture cap;
    pid_t pid = startShell("exit 5", nullptr, nullptr, nullptr);
    CHILD_CHECK(pid > 0);
    // Forked by hand, not listed: the reaper takes it all the same.
    pid_t stray = fork();
    if (stray == 0) _exit(6);
    CHILD_CHECK(testutil::waitFor([] { return Util::Procs::Count() == 0; }, 3000));
    CHILD_CHECK(testutil::waitFor([] { return testutil::childCount() == 0; }, 3000));
    CHILD_CHECK(!Util::Procs::childRunning(pid));
    std::string log = cap.text();
    CHILD_CHECK(log.find(ended(pid, 5)) != std::string::npos);
    CHILD_CHECK(log.find("Child process " + std::to_string(stray) + " exited with code 6") !=
                std::string::npos);
    return 0;
  });
  expectPassed(f.wait());
}

TEST(ProcsLiveness, ProcessOfAnotherUserIsRunning) {
  // Signal 0 to another user's process fails with EPERM, yet it exists.
  Forked f([] {
    if (geteuid() == 0 && setuid(65534) != 0) return 1;
    CHILD_CHECK(kill(1, 0) != 0 && errno == EPERM);
    CHILD_CHECK(Util::Procs::isRunning(1));
    return 0;
  });
  expectPassed(f.wait());
}

TEST(ProcsLiveness, IdsOfZeroOrBelowNameNoProcess) {
  // Forked puts the scenario in a group of its own: a fault here would hit
  // only that group. -1 (every process) is never tried for real.
  Forked f([] {
    static volatile sig_atomic_t terms = 0;
    signal(SIGTERM, [](int) { terms = terms + 1; });
    pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    siginfo_t info;
    CHILD_CHECK(waitid(P_PID, (id_t)zombie, &info, WEXITED | WNOWAIT) == 0);
    pid_t group = -getpgrp();
    for (pid_t id : {(pid_t)0, group}) {
      CHILD_CHECK(!Util::Procs::isRunning(id));
      CHILD_CHECK(!Util::Procs::isActive(id));
      CHILD_CHECK(!Util::Procs::childRunning(id));
      Util::Procs::Stop(id);
      Util::Procs::Murder(id);
      Util::Procs::remember(id);
    }
    CHILD_CHECK(!Util::Procs::childRunning(-1));
    CHILD_CHECK(Util::Procs::Count() == 0);
    CHILD_CHECK(terms == 0);
    int status;
    CHILD_CHECK(waitpid(zombie, &status, WNOHANG) == zombie);  // still ours to reap
    return 0;
  });
  expectPassed(f.wait());
}

TEST(ProcsHandler, SecondSetHandlerStartsNoSecondReaper) {
  Forked f([] {
    testutil::setLevel(DIAG_VERYHIGH);
    testutil::StderrCapture cap;
    testutil::startSanitizerThreads();
    int before = testutil::threadCount();
    Util::Procs::setHandler();
    Util::Procs::setHandler();
    CHILD_CHECK(testutil::waitFor([&] { return testutil::threadCount() == before + 1; }, 2000));
    usleep(50000);
    CHILD_CHECK(testutil::threadCount() == before + 1);
    struct sigaction sa;
    sigaction(SIGCHLD, nullptr, &sa);
    CHILD_CHECK(sa.sa_handler == Util::Procs::childsig_handler);
    std::string log = cap.text();
    size_t first = log.find("Grim reaper start");
    CHILD_CHECK(first != std::string::npos);
    CHILD_CHECK(log.find("Grim reaper start", first + 1) == std::string::npos);
    return 0;
  });
  expectPassed(f.wait());
}

TEST(ProcsExit, NoChildrenLogsNothingAndExitsAtOnce) {
  Forked f([] {
    testutil::setLevel(DIAG_INFO);
    Util::Procs::setHandler();
    exit(0);
    return 1;
  });
  long long start = Util::getMS();
  RunResult r = f.wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_LT(Util::getMS() - start, 400);  // the reaper's sleep is cut short
}

TEST(ProcsExit, InterruptsRemainingChildren) {
  Forked f([] {
    testutil::setLevel(DIAG_HIGH);
    pid_t pid = startShell("exec sleep 30", nullptr, nullptr, nullptr);
    fprintf(stderr, "pid=%d\n", (int)pid);
    exit(0);
    return 1;
  });
  RunResult r = f.wait();
  EXPECT_EQ(r.status, 0);
  size_t at = r.err.find("pid=");
  ASSERT_NE(at, std::string::npos);
  std::string pid = std::to_string(atoi(r.err.c_str() + at + 4));
  std::vector<std::string> lines = {"||Sending SIGINT to remaining 1 children\n",
                                    "||SIGINT " + pid + "\n",
                                    "||Waiting up to 5 seconds for 1 children to terminate.\n",
                                    "||Process " + pid + " fully terminated with code -2\n"};
  size_t pos = 0;
  for (const std::string& l : lines) {
    size_t found = r.err.find(l, pos);
    EXPECT_NE(found, std::string::npos) << l << " in " << r.err;
    if (found != std::string::npos) pos = found;
  }
  EXPECT_EQ(r.err.find("SIGKILL"), std::string::npos);
  EXPECT_NE(r.err.find("WARN|"), std::string::npos);
}

TEST(ProcsExit, ReaperStartsAndStopsWithTheRegistry) {
  Forked f([] {
    testutil::setLevel(DIAG_VERYHIGH);
    Util::Procs::setHandler();
    exit(0);
    return 1;
  });
  pid_t scenario = f.pid();
  RunResult r = f.wait();
  EXPECT_EQ(r.status, 0);
  std::string me = "VERYHIGH|" + std::string(program_invocation_short_name) + "|" +
                   std::to_string(scenario) + "||";
  size_t start = r.err.find(me + "Grim reaper start\n");
  EXPECT_NE(start, std::string::npos) << r.err;
  EXPECT_NE(r.err.find(me + "Grim reaper stop\n", start), std::string::npos) << r.err;
}

// Lets the new reaper thread finish starting. A fork while another thread
// allocates leaves the copy with a locked allocator under the sanitizers
// (glibc's own malloc guards against that, theirs may not).
void settle() { usleep(100000); }

// The copy's verdict and its end, seen through a pipe: the parent's reaper
// may reap the copy before waitpid could.
std::string copyVerdict(int fd, int ms) {
  std::string text;
  long long start = Util::getMS();
  while (Util::getMS() - start < ms) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) return text;  // end of file: the copy has ended
    text += c;
  }
  return text + " (still running)";
}

TEST(ProcsExit, ForkedCopyLeavesParentsChildrenAlone) {
  Forked f([] {
    pid_t pid = startShell("exec sleep 30", nullptr, nullptr, nullptr);
    CHILD_CHECK(pid > 0);
    settle();
    int p[2];
    CHILD_CHECK(pipe(p) == 0);
    pid_t copy = fork();
    if (copy == 0) {
      close(p[0]);
      // A fresh registry: the parent's child is not listed here.
      bool ok = Util::Procs::Count() == 0;
      if (write(p[1], ok ? "ok" : "listed", ok ? 2 : 6) < 0) _exit(1);
      exit(0);  // runs the inherited exit handler, which must leave pid alone
    }
    close(p[1]);
    std::string verdict = copyVerdict(p[0], 3000);  // joining a reaper that is not there hangs
    close(p[0]);
    if (verdict != "ok") fprintf(stderr, "copy: %s\n", verdict.c_str());
    CHILD_CHECK(verdict == "ok");
    usleep(100000);
    CHILD_CHECK(Util::Procs::childRunning(pid));
    CHILD_CHECK(Util::Procs::Count() == 1);
    Util::Procs::Murder(pid);
    CHILD_CHECK(waitEnd(pid));
    return 0;
  });
  expectPassed(f.wait());
}

TEST(ProcsExit, ForkedCopyGetsARegistryOfItsOwn) {
  Forked f([] {
    Util::Procs::setHandler();
    settle();
    int p[2];
    CHILD_CHECK(pipe(p) == 0);
    pid_t copy = fork();
    if (copy == 0) {
      close(p[0]);
      pid_t pid = startShell("exit 4", nullptr, nullptr, nullptr);
      bool ok = pid > 0 && waitEnd(pid) && Util::Procs::Count() == 0;
      if (write(p[1], ok ? "ok" : "bad", ok ? 2 : 3) < 0) _exit(1);
      exit(0);
    }
    close(p[1]);
    std::string verdict = copyVerdict(p[0], 5000);
    close(p[0]);
    if (verdict != "ok") fprintf(stderr, "copy: %s\n", verdict.c_str());
    CHILD_CHECK(verdict == "ok");
    return 0;
  });
  expectPassed(f.wait());
}

TEST(ProcsExit, ForkWhileAnotherThreadHoldsTheLockLeavesTheCopyFree) {
  // Count, isActive, remember and forget lock without any child started:
  // a fork at that moment must still give a copy whose lock is free.
  Forked f([] {
    std::atomic<bool> held(false);
    std::thread holder([&] {
      Util::Procs::plistMutex.lock();
      held = true;
      usleep(200000);
      Util::Procs::plistMutex.unlock();
    });
    while (!held) usleep(1000);
    pid_t copy = fork();
    if (copy == 0) {
      alarm(3);  // a lock that stays taken here would hang the copy
      Util::Procs::remember(getppid());
      _exit(Util::Procs::Count() == 1 ? 0 : 1);
    }
    holder.join();
    int status = 0;
    CHILD_CHECK(waitpid(copy, &status, 0) == copy);
    CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return 0;
  });
  expectPassed(f.wait());
}

TEST(ProcsExitSlow, EscalatesToSigkill) {
  Forked f([] {
    testutil::setLevel(DIAG_HIGH);
    // Deaf to both stop signals: only SIGKILL ends it.
    pid_t pid = startShell("trap '' INT TERM; exec sleep 30", nullptr, nullptr, nullptr);
    fprintf(stderr, "pid=%d\n", (int)pid);
    exit(0);
    return 1;
  });
  long long start = Util::getMS();
  pid_t scenario = f.pid();
  RunResult r = f.wait(15000);
  long long took = Util::getMS() - start;
  EXPECT_EQ(r.status, 0);
  size_t at = r.err.find("pid=");
  ASSERT_NE(at, std::string::npos);
  std::string pid = std::to_string(atoi(r.err.c_str() + at + 4));
  std::string me = std::string(program_invocation_short_name) + "|" + std::to_string(scenario);
  std::vector<std::string> lines = {
      "WARN|" + me + "||Sending SIGINT to remaining 1 children\n",
      "INFO|" + me + "||SIGINT " + pid + "\n",
      "INFO|" + me + "||Waiting up to 5 seconds for 1 children to terminate.\n",
      "ERROR|" + me + "||Sending SIGKILL to remaining 1 children\n",
      "INFO|" + me + "||SIGKILL " + pid + "\n",
      "INFO|" + me + "||Waiting up to a second for 1 children to terminate.\n",
      "HIGH|" + me + "||Process " + pid + " fully terminated with code -9\n"};
  size_t pos = 0;
  for (const std::string& l : lines) {
    size_t found = r.err.find(l, pos);
    EXPECT_NE(found, std::string::npos) << l << " in " << r.err;
    if (found != std::string::npos) pos = found;
  }
  EXPECT_EQ(r.err.find("Giving up"), std::string::npos);
  EXPECT_GE(took, 5000);
  EXPECT_LT(took, 9000);
}

// A listed process that is not ours to reap and that no signal ends: a
// zombie child of the test, which the scenario (its sibling) sees running.
TEST(ProcsExitSlow, GivesUpOnWhatEvenSigkillDoesNotEnd) {
  pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  ASSERT_GT(zombie, 0);
  siginfo_t info;
  ASSERT_EQ(waitid(P_PID, (id_t)zombie, &info, WEXITED | WNOWAIT), 0);
  Forked f([zombie] {
    testutil::setLevel(DIAG_INFO);
    Util::Procs::setHandler();
    Util::Procs::remember(zombie);
    exit(0);
    return 1;
  });
  pid_t scenario = f.pid();
  RunResult r = f.wait(15000);
  int status = 0;
  EXPECT_EQ(waitpid(zombie, &status, 0), zombie);
  EXPECT_EQ(r.status, 0);
  std::string me = std::string(program_invocation_short_name) + "|" + std::to_string(scenario);
  std::string z = std::to_string(zombie);
  std::vector<std::string> lines = {"WARN|" + me + "||Sending SIGINT to remaining 1 children\n",
                                    "INFO|" + me + "||SIGINT " + z + "\n",
                                    "ERROR|" + me + "||Sending SIGKILL to remaining 1 children\n",
                                    "INFO|" + me + "||SIGKILL " + z + "\n",
                                    "FAIL|" + me + "||Giving up with 1 children left.\n"};
  size_t pos = 0;
  for (const std::string& l : lines) {
    size_t found = r.err.find(l, pos);
    EXPECT_NE(found, std::string::npos) << l << " in " << r.err;
    if (found != std::string::npos) pos = found;
  }
}

TEST(ProcsSafeLine, WritesWhatDiagMsgWrites) {
  testutil::LevelGuard level(DIAG_INFO);
  testutil::StderrCapture cap;
  Util::SignalSafeLine(DIAG_INFO).text("n=").number(0).text(" ").number(-7).write();
  Util::SignalSafeLine(DIAG_WARN).number(1234567890123LL).text(" ").number(LLONG_MIN).write();
  Util::SignalSafeLine(DIAG_HIGH).text("below the print level").write();
  Util::SignalSafeLine(DIAG_INFO).text(nullptr).text(std::string(600, 'x').c_str()).write();
  DIAG_MSG(DIAG_INFO, "n=%d %d", 0, -7);
  std::string log = cap.text();
  std::string head =
      "INFO|" + std::string(program_invocation_short_name) + "|" + std::to_string(getpid()) + "||";
  std::string warn = "WARN" + head.substr(4);
  std::string cut = head + std::string(511 - head.size(), 'x') + "\n";  // 512 with the line end
  EXPECT_EQ(log, head + "n=0 -7\n" + warn + "1234567890123 -9223372036854775808\n" + cut + head +
                     "n=0 -7\n");
}
