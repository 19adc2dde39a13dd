#include "procs.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bit.h"
#include "diag.h"

std::set<pid_t> Util::Procs::plist;
tthread::mutex Util::Procs::plistMutex;
std::set<int> Util::Procs::socketList;
bool Util::Procs::handler_set = false;
bool Util::Procs::thread_handler = false;
tthread::thread* Util::Procs::reaper_thread = nullptr;

namespace {
using Guard = tthread::lock_guard<tthread::mutex>;

// The process whose reaper and children the registry holds. Guarded by
// plistMutex.
pid_t ownerPid = 0;
// The reaper's own thread, so that the exit handler can cut its sleep
// short. Guarded by plistMutex.
pthread_t reaperHandle;
bool reaperKnown = false;
// The atexit registration survives into forked copies, so it is made once
// per program image, not once per registry.
bool hooksRegistered = false;

// Exit status, minus the signal number, or -1.
int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Needs plistMutex held.
void noteEnded(pid_t pid, int code) {
  if (Util::Procs::plist.erase(pid)) {
    DIAG_MSG(DIAG_HIGH, "Process %d fully terminated with code %d", (int)pid, code);
  } else {
    DIAG_MSG(DIAG_HIGH, "Child process %d exited with code %d", (int)pid, code);
  }
}

// The mutex is taken around every fork so that a forked copy never inherits
// it locked by a thread that does not exist there (the reaper, mostly).
// Set while this thread holds plistMutex across StartPiped's vfork. vfork
// runs no fork hooks, but a sanitizer may turn it into fork, which does:
// they must not lock the mutex a second time.
thread_local bool spawningUnderLock = false;

void beforeFork() {
  if (!spawningUnderLock) Util::Procs::plistMutex.lock();
}
void afterForkParent() {
  if (!spawningUnderLock) Util::Procs::plistMutex.unlock();
}
void afterForkChild() {
  if (spawningUnderLock) return;  // a StartPiped child, which only execs
  // The parent's children and reaper are not this process's: start empty.
  // The reaper's thread object belongs to the parent's thread; it is left
  // alone, as destroying it here would end the process.
  Util::Procs::plist.clear();
  Util::Procs::handler_set = false;
  Util::Procs::thread_handler = false;
  Util::Procs::reaper_thread = nullptr;
  reaperKnown = false;
  Util::Procs::plistMutex.unlock();
}

// Registered before main rather than with the reaper: Count, isActive,
// remember and forget take the mutex in a process that never started a
// child, and a fork at that moment must not leave the copy with it taken.
struct ForkHooks {
  ForkHooks() { pthread_atfork(beforeFork, afterForkParent, afterForkChild); }
} forkHooks;

// Not retried on EINTR: Linux has released the descriptor by then, and a
// second close could hit one that another thread just opened.
int closeFd(int fd) { return fd >= 0 ? close(fd) : 0; }

int dup2Retry(int from, int to) {
  int r;
  do {
    r = dup2(from, to);
  } while (r < 0 && errno == EINTR);
  return r;
}

// The child's side of StartPiped, run in a vfork child: it borrows the
// parent's memory until it execs or ends, so it makes only
// async-signal-safe calls, writes nothing but its own stack and never
// returns. src holds the descriptor each standard stream is to become,
// parentEnds the pipe ends that belong to the parent. All signals arrive
// blocked (see spawnChild).
[[noreturn]] void runChild(const char* const* argv, const int src[3], const int parentEnds[3],
                           const sigset_t* callerMask) {
  // A handler of the parent's must never run here: it would act on the
  // parent's memory. Ignored signals stay ignored, as across exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL) {
      continue;
    }
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
  }
  pthread_sigmask(SIG_SETMASK, callerMask, nullptr);
  for (int fd : Util::Procs::socketList) closeFd(fd);  // walking a set allocates nothing
  for (int i = 0; i < 3; ++i) closeFd(parentEnds[i]);
  // Move a source that is another stream's number out of the way first: the
  // dup2 onto that stream would otherwise replace it (the streams may be
  // swapped, or both point to 2).
  int use[3];
  for (int i = 0; i < 3; ++i) {
    use[i] = src[i];
    if (use[i] >= 0 && use[i] < 3 && use[i] != i) use[i] = fcntl(use[i], F_DUPFD_CLOEXEC, 3);
  }
  for (int i = 0; i < 3; ++i) {
    if (use[i] == i) {
      fcntl(i, F_SETFD, 0);  // ours may be close-on-exec
    } else if (use[i] >= 0) {
      dup2Retry(use[i], i);
    }
  }
  // Standard streams of ours that were handed over stay open: closing one
  // would leave the child without the stream it inherited there.
  for (int i = 0; i < 3; ++i) {
    if (use[i] > 2) closeFd(use[i]);
    if (src[i] > 2 && src[i] != use[i]) closeFd(src[i]);
  }
  execvp(argv[0], const_cast<char* const*>(argv));
  Util::SignalSafeLine(DIAG_ERROR)
      .text("execvp failed for process ")
      .text(argv[0])
      .text(", reason: ")
      .text(strerrordesc_np(errno))
      .write();
  _exit(42);  // never exit(): that would flush the parent's unwritten output again
}

// vfork: the parent waits until the child has exec'd or ended, and no
// page tables are copied, so starting costs what posix_spawn costs. Kept
// apart from StartPiped so that no local of the caller can be clobbered.
// Signals stay blocked until the child has reset its handlers.
__attribute__((noinline)) pid_t spawnChild(const char* const* argv, const int src[3],
                                           const int parentEnds[3], int& err) {
  sigset_t all, callerMask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &callerMask);
  pid_t pid = vfork();
  if (pid == 0) runChild(argv, src, parentEnds, &callerMask);
  err = errno;
  pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
  return pid;
}

// One waiting pass of the exit handler: walks the set until it is empty or
// limit 20 ms waits have been spent.
void waitPass(std::set<pid_t>& left, int limit) {
  int waited = 0;
  while (!left.empty() && waited <= limit) {
    for (std::set<pid_t>::iterator it = left.begin(); it != left.end(); ++it) {
      if (!Util::Procs::childRunning(*it)) {
        left.erase(it);
        break;
      }
      Util::wait(20);
      ++waited;
    }
  }
}

void signalAll(const std::set<pid_t>& pids, int sig, const char* name) {
  for (pid_t pid : pids) {
    DIAG_MSG(DIAG_INFO, "%s %d", name, (int)pid);
    if (pid > 0) kill(pid, sig);
  }
}
}  // namespace

// ------------------------------------------------------------ liveness

// EPERM still means the process exists: it belongs to another user.
bool Util::Procs::isRunning(pid_t pid) {
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

bool Util::Procs::isActive(pid_t pid) {
  Guard g(plistMutex);
  return isRunning(pid);
}

bool Util::Procs::childRunning(pid_t pid) {
  if (pid <= 0) return false;  // waitpid would take any child, or a group's
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) {
    Guard g(plistMutex);
    noteEnded(pid, exitCode(status));
    return false;
  }
  return isRunning(pid);
}

void Util::Procs::Stop(pid_t pid) {
  if (pid > 0) kill(pid, SIGTERM);
}

void Util::Procs::Murder(pid_t pid) {
  if (pid > 0) kill(pid, SIGKILL);
}

void Util::Procs::StopAll() {
  std::set<pid_t> copy;
  {
    Guard g(plistMutex);
    copy = plist;
  }
  for (pid_t pid : copy) Stop(pid);
}

int Util::Procs::Count() {
  Guard g(plistMutex);
  return (int)plist.size();
}

void Util::Procs::remember(pid_t pid) {
  if (pid <= 0) return;  // the exit handler would signal a group or everyone
  Guard g(plistMutex);
  plist.insert(pid);
}

void Util::Procs::forget(pid_t pid) {
  Guard g(plistMutex);
  plist.erase(pid);
}

// ------------------------------------------------------------ handlers

void Util::Procs::childsig_handler(int) {}

void Util::Procs::setHandler() {
  Guard g(plistMutex);
  if (handler_set) return;
  thread_handler = true;
  ownerPid = getpid();
  reaper_thread = new tthread::thread(grim_reaper, nullptr);
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = childsig_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGCHLD, &sa, nullptr);
  if (!hooksRegistered) {
    atexit(exit_handler);
    hooksRegistered = true;
  }
  handler_set = true;
}

void Util::Procs::grim_reaper(void*) {
  DIAG_MSG(DIAG_VERYHIGH, "Grim reaper start");
  {
    Guard g(plistMutex);
    reaperHandle = pthread_self();
    reaperKnown = true;
  }
  while (true) {
    {
      Guard g(plistMutex);
      if (!thread_handler) {
        reaperKnown = false;
        break;
      }
      while (true) {
        int status = 0;
        pid_t r = waitpid(-1, &status, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (!WIFEXITED(status) && !WIFSIGNALED(status)) break;
        noteEnded(r, exitCode(status));
      }
    }
    Util::sleep(500);  // cut short by the exit handler's wake-up signal
  }
  DIAG_MSG(DIAG_VERYHIGH, "Grim reaper stop");
}

void Util::Procs::exit_handler() {
  std::set<pid_t> left;
  tthread::thread* reaper = nullptr;
  {
    Guard g(plistMutex);
    if (getpid() != ownerPid) return;  // a forked copy: nothing here is ours
    left = plist;
    thread_handler = false;
    reaper = reaper_thread;
    reaper_thread = nullptr;
    // A handled signal ends the reaper's sleep at once, so exit does not
    // wait out its half second. Only while the handler is still ours: a
    // program's own SIGCHLD handler must not see a signal no child sent.
    struct sigaction now;
    if (reaperKnown && sigaction(SIGCHLD, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
        now.sa_handler == childsig_handler) {
      pthread_kill(reaperHandle, SIGCHLD);
    }
  }
  if (reaper) {
    reaper->join();
    delete reaper;
  }
  if (left.empty()) return;
  waitPass(left, 25);
  if (!left.empty()) {
    DIAG_MSG(DIAG_WARN, "Sending SIGINT to remaining %d children", (int)left.size());
    signalAll(left, SIGINT, "SIGINT");
    DIAG_MSG(DIAG_INFO, "Waiting up to 5 seconds for %d children to terminate.", (int)left.size());
    waitPass(left, 250);
  }
  if (!left.empty()) {
    DIAG_MSG(DIAG_ERROR, "Sending SIGKILL to remaining %d children", (int)left.size());
    signalAll(left, SIGKILL, "SIGKILL");
    DIAG_MSG(DIAG_INFO, "Waiting up to a second for %d children to terminate.", (int)left.size());
    waitPass(left, 50);
  }
  if (!left.empty()) DIAG_MSG(DIAG_FAIL, "Giving up with %d children left.", (int)left.size());
}

// ------------------------------------------------------------ starting

char** Util::Procs::dequeToArgv(std::deque<std::string>& args) {
  char** argv = new char*[args.size() + 1];
  for (size_t i = 0; i < args.size(); ++i) argv[i] = &args[i][0];
  argv[args.size()] = nullptr;
  return argv;
}

pid_t Util::Procs::StartPiped(std::deque<std::string>& args, int* fdin, int* fdout, int* fderr) {
  char** argv = dequeToArgv(args);
  pid_t pid = StartPiped(argv, fdin, fdout, fderr);
  delete[] argv;
  return pid;
}

pid_t Util::Procs::StartPiped(const char* const* argv, int* fdin, int* fdout, int* fderr) {
  if (!argv || !argv[0]) {
    DIAG_MSG(DIAG_ERROR, "No program given to start");
    return 0;
  }
  const char* name = argv[0];
  setHandler();

  int* given[3] = {fdin, fdout, fderr};
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  int devnull = -1;
  auto closeAll = [&]() {
    for (int i = 0; i < 3; ++i) {
      closeFd(pipes[i][0]);
      closeFd(pipes[i][1]);
    }
    closeFd(devnull);
  };
  // Decided before anything is written back, as the pointers may be one
  // variable. Output and error on one variable share one pipe, the only
  // end that variable can hold.
  bool piped[3];
  for (int i = 0; i < 3; ++i) piped[i] = given[i] && *given[i] == -1;
  const bool errOnOut = piped[2] && given[2] == given[1];
  static const char* const streamNames[3] = {"stdin", "stdout", "stderr"};
  for (int i = 0; i < 3; ++i) {
    if (!piped[i] || (i == 2 && errOnOut)) continue;
    if (pipe2(pipes[i], O_CLOEXEC) != 0) {
      DIAG_MSG(DIAG_ERROR, "%s pipe creation failed for process %s, reason: %s", streamNames[i],
               name, strerror(errno));
      pipes[i][0] = pipes[i][1] = -1;
      closeAll();
      return 0;
    }
  }
  if (!fdin || !fdout || !fderr) {
    do {
      devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    } while (devnull < 0 && errno == EINTR);
    if (devnull < 0) {
      DIAG_MSG(DIAG_ERROR, "Could not open /dev/null for process %s, reason: %s", name,
               strerror(errno));
      closeAll();
      return 0;
    }
  }
  // The child reads from the pipe's read end on stdin and writes into the
  // write ends on stdout and stderr; the parent keeps the others.
  int src[3], parentEnds[3];
  for (int i = 0; i < 3; ++i) {
    int childSide = i == 0 ? 0 : 1;
    parentEnds[i] = pipes[i][1 - childSide];
    if (!given[i]) {
      src[i] = devnull;
    } else if (i == 2 && errOnOut) {
      src[i] = pipes[1][1];
    } else if (piped[i]) {
      src[i] = pipes[i][childSide];
    } else {
      src[i] = *given[i];
    }
  }

  pid_t pid;
  int forkErr = 0;
  {
    // Listed under the same lock as the fork, so the reaper cannot take the
    // child before it is in plist.
    Guard g(plistMutex);
    spawningUnderLock = true;
    pid = spawnChild(argv, src, parentEnds, forkErr);
    spawningUnderLock = false;
    if (pid > 0) plist.insert(pid);
  }
  if (pid < 0) {
    DIAG_MSG(DIAG_ERROR, "fork failed for process %s, reason: %s", name, strerror(forkErr));
    closeAll();
    return 0;
  }
  DIAG_MSG(DIAG_HIGH, "Piped process %s started, PID %d", name, (int)pid);
  closeFd(devnull);
  for (int i = 0; i < 3; ++i) {
    if (!piped[i] || (i == 2 && errOnOut)) continue;
    closeFd(src[i]);
    // Input on the same variable as an output: that variable can hold one
    // end, the later stream's; the child sees end of file on its input.
    if (*given[i] != -1) closeFd(*given[i]);
    *given[i] = parentEnds[i];
  }
  return pid;
}

std::string Util::Procs::getOutputOf(char* const* argv) {
  int fin = 0, fout = -1, ferr = 0;
  pid_t pid = StartPiped(argv, &fin, &fout, &ferr);
  if (!pid) return "";
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = read(fout, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, (size_t)n);
  }
  closeFd(fout);
  while (childRunning(pid)) Util::sleep(100);
  return out;
}

std::string Util::Procs::getOutputOf(std::deque<std::string>& args) {
  char** argv = dequeToArgv(args);
  std::string out = getOutputOf(argv);
  delete[] argv;
  return out;
}

// ------------------------------------------------------------ safe lines

Util::SignalSafeLine::SignalSafeLine(int level) {
  if (level < 0) level = 0;
  if (level > DIAG_DONTEVEN) level = DIAG_DONTEVEN;
  enabled_ = Util::DebugLevel::printDebugLevel >= (uint32_t)level;
  if (!enabled_) return;
  text(DIAG_LEVEL_NAMES[level]).text("|").text(program_invocation_short_name).text("|");
  number(getpid()).text("||");
}

Util::SignalSafeLine& Util::SignalSafeLine::text(const char* s) {
  if (!enabled_ || !s) return *this;
  while (*s && len_ < sizeof(buf_) - 1) buf_[len_++] = *s++;  // one byte kept for the line end
  return *this;
}

Util::SignalSafeLine& Util::SignalSafeLine::number(long long n) {
  if (!enabled_) return *this;
  char digits[24];
  size_t k = 0;
  unsigned long long mag = n < 0 ? 0ULL - (unsigned long long)n : (unsigned long long)n;
  do {
    digits[k++] = (char)('0' + mag % 10);
    mag /= 10;
  } while (mag);
  if (n < 0) digits[k++] = '-';
  while (k && len_ < sizeof(buf_) - 1) buf_[len_++] = digits[--k];
  return *this;
}

void Util::SignalSafeLine::write() {
  if (!enabled_) return;
  int saved = errno;
  buf_[len_] = '\n';
  size_t total = len_ + 1, done = 0;
  while (done < total) {
    ssize_t n = ::write(2, buf_ + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (size_t)n;
  }
  errno = saved;
}
