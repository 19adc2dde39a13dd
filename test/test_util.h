// Shared fixtures: unique names, print-level and stderr capture, running a
// program as a real child with separate output streams, forked scenarios
// with a time limit, and counts of descriptors, threads and children.
#ifndef VORN_TEST_UTIL_H
#define VORN_TEST_UTIL_H
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bit.h"
#include "diag.h"
#include "gtest/gtest.h"
#include "relaccx.h"

namespace testutil {

// A name no other process or test uses: prefix, process id and test name.
inline std::string uniqueName(const std::string& prefix) {
  std::string name = prefix + "_" + std::to_string(getpid());
  if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name += std::string("_") + info->name();
  }
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Sets the print level for one scope and restores it after.
class LevelGuard {
 public:
  explicit LevelGuard(uint32_t level) : saved_(Util::DebugLevel::printDebugLevel) {
    Util::DebugLevel::printDebugLevel = level;
  }
  ~LevelGuard() { Util::DebugLevel::printDebugLevel = saved_; }

 private:
  uint32_t saved_;
};

// Collects what is written to stderr (fd 2) between construction and
// text().
class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    file_ = tmpfile();
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    std::string out;
    rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  FILE* file_ = nullptr;
  int saved_ = -1;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs program with args (argv[0] is program), feeding input on stdin, and
// collects stdout and stderr separately. Gives up after timeoutMs.
inline RunResult run(const std::vector<std::string>& argv, const std::string& input = "",
                     int timeoutMs = 60000) {
  RunResult r;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t sent = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  struct pollfd fds[3];
  int waited = 0;
  while (waited < timeoutMs) {
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (out[0] >= 0) {
      fds[n] = {out[0], POLLIN, 0};
      outIdx = n++;
    }
    if (err[0] >= 0) {
      fds[n] = {err[0], POLLIN, 0};
      errIdx = n++;
    }
    if (in[1] >= 0) {
      fds[n] = {in[1], POLLOUT, 0};
      inIdx = n++;
    }
    if (n == 0) break;
    int ready = poll(fds, n, 100);
    if (ready == 0) {
      waited += 100;
      continue;
    }
    if (ready < 0) continue;
    char buf[65536];
    if (outIdx >= 0 && fds[outIdx].revents) {
      ssize_t k = read(out[0], buf, sizeof(buf));
      if (k > 0)
        r.out.append(buf, (size_t)k);
      else {
        close(out[0]);
        out[0] = -1;
      }
    }
    if (errIdx >= 0 && fds[errIdx].revents) {
      ssize_t k = read(err[0], buf, sizeof(buf));
      if (k > 0)
        r.err.append(buf, (size_t)k);
      else {
        close(err[0]);
        err[0] = -1;
      }
    }
    if (inIdx >= 0 && fds[inIdx].revents) {
      ssize_t k = write(in[1], input.data() + sent, input.size() - sent);
      if (k > 0) sent += (size_t)k;
      if (k < 0 || sent == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  for (int fd : {in[1], out[0], err[0]}) {
    if (fd >= 0) close(fd);
  }
  if (waited >= timeoutMs) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Path of one of the project's programs in the build tree.
inline std::string program(const std::string& name) {
  return std::string(VORN_BIN_DIR) + "/" + name;
}

// The id/title record page: two fields, two slots, record 0 holding 5 and
// "abc", and the text it prints as.
constexpr size_t exampleSize = 39 + 2 * 36;
const char* const exampleText =
    "RelAccX: 2 x 36b @39 (#0 - #1)\n"
    "  #0:\n"
    "    id: 5\n"
    "    title: abc\n"
    "  #1:\n"
    "    id: 0\n"
    "    title: \n";

inline void buildExample(char* p, size_t size) {
  memset(p, 0, size);
  Util::RelAccX w(p, false, size);
  w.addField("id", 0x13);
  w.addField("title", 0x31);
  w.setRCount(2);
  w.setInt("id", 5, 0);
  w.setString("title", "abc", 0);
  w.setReady();
}

// Sets the print level for the rest of a forked scenario. Unlike
// LevelGuard it is never restored: threads of the scenario may still read
// it when the body returns.
inline void setLevel(uint32_t level) { Util::DebugLevel::printDebugLevel = level; }

// Ends a forked body with status 1 after saying on its stderr what failed.
#define CHILD_CHECK(cond)                                                      \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "CHILD_CHECK failed at line %d: %s\n", __LINE__, #cond); \
      fflush(stderr);                                                          \
      return 1;                                                                \
    }                                                                          \
  } while (0)

// Runs body in a forked child, in a process group of its own, with its
// stdout and stderr going to files; the child ends with _exit(body())
// unless body ends it itself. wait() gives up after a time limit, and
// always kills what is left of the group before reaping the child, so no
// signal, handler or grandchild of a scenario outlives the test.
class Forked {
 public:
  explicit Forked(const std::function<int()>& body) {
    fflush(stdout);
    fflush(stderr);
    out_ = tmpfile();
    err_ = tmpfile();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(fileno(out_), 1);
      dup2(fileno(err_), 2);
      int r = body();
      fflush(stdout);
      fflush(stderr);
      _exit(r);
    }
    if (pid_ > 0) setpgid(pid_, pid_);  // also from here: no race with kill(-pid)
  }
  ~Forked() {
    if (pid_ > 0) wait(0);
    if (out_) fclose(out_);
    if (err_) fclose(err_);
  }
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;
  pid_t pid() const { return pid_; }

  // Waits at most timeoutMs for the child's end; status is its exit status
  // or 128 + the signal that ended it (SIGKILL after a time-out).
  RunResult wait(int timeoutMs = 20000) {
    RunResult r;
    if (pid_ <= 0) return r;
    siginfo_t info;
    for (int waited = 0;; waited += 5) {
      memset(&info, 0, sizeof(info));
      int w = waitid(P_PID, (id_t)pid_, &info, WEXITED | WNOHANG | WNOWAIT);
      if (w == 0 && info.si_pid == pid_) break;
      if (w < 0 && errno != EINTR) break;
      if (waited >= timeoutMs) {
        fprintf(stderr, "forked scenario timed out after %d ms\n", timeoutMs);
        kill(-pid_, SIGKILL);
      }
      usleep(5000);
    }
    kill(-pid_, SIGKILL);  // leftovers of the group; the unreaped child keeps the id
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out_);
    r.err = slurp(err_);
    return r;
  }

 private:
  static std::string slurp(FILE* f) {
    std::string text;
    if (!f) return text;
    fflush(f);
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    return text;
  }
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
};

// Entries of a /proc folder, without "." and "..".
inline int countEntries(const char* path) {
  DIR* d = opendir(path);
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Open descriptors and threads of this process.
inline int openFds() { return countEntries("/proc/self/fd") - 1; }  // less opendir's own
inline int threadCount() { return countEntries("/proc/self/task"); }
// ThreadSanitizer starts a thread of its own with the first thread; a
// baseline taken after this call already counts it.
inline void startSanitizerThreads() {
  std::thread([] {}).join();
}

// Processes (zombies included) whose parent is parent.
inline std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> kids;
  DIR* d = opendir("/proc");
  if (!d) return kids;
  std::string want = std::to_string(parent);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
    size_t close = stat.rfind(')');  // the name may hold spaces and brackets
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state, ppid;
    fields >> state >> ppid;
    if (ppid == want) kids.push_back((pid_t)atoi(e->d_name));
  }
  closedir(d);
  return kids;
}
inline int childCount() { return (int)childrenOf(getpid()).size(); }

// Polls cond every 5 ms for at most ms; whether it became true.
inline bool waitFor(const std::function<bool()>& cond, int ms) {
  for (int waited = 0; waited <= ms; waited += 5) {
    if (cond()) return true;
    usleep(5000);
  }
  return cond();
}

// Puts this process in a mount namespace of its own with a private
// /dev/shm, where the system allows it (root, or user namespaces), so that
// machine-wide names (the configuration page, input locks) never meet
// another test's or the suite's real programs'. False when not allowed:
// the tests then share the machine's and rely on CTest's resource locks.
inline bool ownShm(const char* tag) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount(tag, "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

// An FLV file header with these audio/video flags and the first
// previous-tag size, and one tag with its previous-tag size, built
// independently of the library's writer.
inline std::string flvHeader(uint8_t flags = 5) {
  return std::string("FLV\x01", 4) + (char)flags + std::string("\0\0\0\x09\0\0\0\0", 8);
}
inline std::string flvTag(uint8_t type, uint32_t time, const std::string& body) {
  std::string t(11, '\0');
  t[0] = (char)type;
  Bit::htob24(&t[1], body.size());
  Bit::htob24(&t[4], time & 0xFFFFFF);
  t[7] = (char)(time >> 24);
  t += body;
  char prev[4];
  Bit::htobl(prev, 11 + body.size());
  return t + std::string(prev, 4);
}

// A loopback TCP port nobody listens on right now (the kernel's choice for
// port 0).
inline int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (sockaddr*)&a, sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, (sockaddr*)&a, &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace testutil

#endif  // VORN_TEST_UTIL_H
