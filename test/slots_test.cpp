// Client-slot series and the records they carry. Clients are real separate
// processes: the test program re-runs itself with a role word, so that a
// client holds only the pages it opened itself.
#include "slots.h"

#include <dirent.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

#include "bit.h"
#include "test_util.h"

namespace {

// ------------------------------------------------------------ child roles
//
// A role talks to the test over descriptor 3, one socket of a pair, in
// single characters. Every role reports a SIGTERM it gets there as 'T' and
// goes on.

constexpr int roleFd = 3;
volatile sig_atomic_t terms = 0;

void reportTerm(int) {
  ++terms;
  char t = 'T';
  (void)!::write(roleFd, &t, 1);
}

void say(char c) { (void)!::write(roleFd, &c, 1); }

// The next command; 0 when the test is gone; -1 after waitMs without one.
int hear(int waitMs) {
  struct pollfd p = {roleFd, POLLIN, 0};
  int r = poll(&p, 1, waitMs);
  if (r == 0) return -1;
  if (r < 0) return errno == EINTR ? -1 : 0;
  char c = 0;
  ssize_t n = read(roleFd, &c, 1);
  if (n < 0 && errno == EINTR) return -1;
  return n == 1 ? c : 0;
}

// client NAME LEN COUNTER ID AUTO: claims a slot, writes ID into the first
// 4 payload bytes and refreshes every 10 ms while AUTO is 1. Commands:
// k keep alive (answers k), f finish (f), x exit without finishing,
// h stop answering (H first), anything else or the end: exit.
int clientRole(const std::vector<std::string>& a) {
  if (a.size() < 5) return 2;
  const bool counter = a[2] == "1";
  bool autoRefresh = a[4] == "1";
  IPC::sharedClient c(a[0], atoi(a[1].c_str()), counter);
  if (!c.getData()) return 3;
  char id[4];
  Bit::htobl(id, strtoul(a[3].c_str(), nullptr, 10));
  c.write(id, 4);
  say('c');
  for (;;) {
    int cmd = hear(10);
    if (cmd == -1) {
      if (autoRefresh) c.keepAlive();
      continue;
    }
    switch (cmd) {
      case 'k':
        c.keepAlive();
        say('k');
        break;
      case 'f':
        c.finish();
        say('f');
        break;
      case 'h':
        say('H');
        for (;;) pause();
      default:
        return 0;
    }
  }
}

// victim: answers r with R; counts SIGTERMs through the 'T' reports.
int victimRole() {
  for (;;) {
    int cmd = hear(-1);
    if (cmd == -1) continue;
    if (cmd != 'r') return 0;
    say('R');
  }
}

// holder LOCK MS: takes the lock (creating it free), says h, then releases
// it after MS milliseconds (saying p) or, with 0, holds it until killed.
int holderRole(const std::vector<std::string>& a) {
  if (a.size() < 2) return 2;
  IPC::semaphore s(a[0].c_str(), O_CREAT | O_RDWR, 0777, 1);
  if (!s) return 3;
  s.wait();
  say('h');
  int ms = atoi(a[1].c_str());
  if (ms <= 0) {
    for (;;) pause();
  }
  Util::wait(ms);
  s.post();
  say('p');
  hear(10000);
  return 0;
}

// server NAME LEN: serves the series with a pass every 40 ms, says s after
// the first, until killed.
int serverRole(const std::vector<std::string>& a) {
  if (a.size() < 2) return 2;
  IPC::sharedServer s(a[0], atoi(a[1].c_str()), true);
  if (!s) return 3;
  for (bool first = true;; first = false) {
    s.parseEach(nullptr);
    if (first) say('s');
    Util::sleep(40);
  }
}

const char roleWord[] = "--slots-role";

// Runs before the test framework's main: a re-run with the role word plays
// its role and ends there.
struct RoleDispatch {
  RoleDispatch() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      args.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    if (args.size() < 3 || args[1] != roleWord) return;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = &reportTerm;
    sigaction(SIGTERM, &sa, nullptr);
    std::vector<std::string> rest(args.begin() + 3, args.end());
    int code = 2;
    if (args[2] == "client") code = clientRole(rest);
    if (args[2] == "victim") code = victimRole();
    if (args[2] == "holder") code = holderRole(rest);
    if (args[2] == "server") code = serverRole(rest);
    fflush(stderr);
    _exit(code);
  }
} roleDispatch;

// ------------------------------------------------------------ test side

// A re-run of this program in a role, ended and reaped by its destructor.
class Proc {
 public:
  explicit Proc(const std::vector<std::string>& args) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return;
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
      if (sv[1] == roleFd) {
        fcntl(roleFd, F_SETFD, 0);
      } else {
        dup2(sv[1], roleFd);
      }
      std::vector<char*> argv;
      std::string self = "slots_test", word = roleWord;
      argv.push_back(&self[0]);
      argv.push_back(&word[0]);
      std::vector<std::string> copy = args;
      for (std::string& s : copy) argv.push_back(&s[0]);
      argv.push_back(nullptr);
      execv("/proc/self/exe", argv.data());
      _exit(127);
    }
    ::close(sv[1]);
    fd_ = sv[0];
  }
  ~Proc() {
    if (pid_ > 0 && !joined_) {
      kill(pid_, SIGKILL);
      join();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  pid_t pid() const { return pid_; }
  void tell(char c) { (void)!::send(fd_, &c, 1, MSG_NOSIGNAL); }
  // The next character that is not a SIGTERM report, 0 on end or after
  // waitMs. SIGTERM reports are counted.
  char expect(int waitMs = 20000) {
    for (;;) {
      struct pollfd p = {fd_, POLLIN, 0};
      char c = 0;
      if (poll(&p, 1, waitMs) != 1 || read(fd_, &c, 1) != 1) return 0;
      if (c != 'T') return c;
      ++terms_;
    }
  }
  // SIGTERM reports that arrived so far, without waiting.
  int termsSeen() {
    for (;;) {
      struct pollfd p = {fd_, POLLIN, 0};
      char c = 0;
      if (poll(&p, 1, 0) != 1 || read(fd_, &c, 1) != 1) return terms_;
      if (c == 'T') ++terms_;
    }
  }
  // Round trip with a victim: every signal sent before it has been handled
  // (a pending signal runs before the victim's read returns).
  int termsAfterSync() {
    tell('r');
    if (expect() != 'R') return -1;
    return terms_;
  }
  // Waits up to waitMs for count SIGTERM reports in all.
  bool waitTerms(int count, int waitMs) {
    for (int waited = 0; termsSeen() < count; waited += 10) {
      if (waited >= waitMs) return false;
      Util::sleep(10);
    }
    return true;
  }
  void kill9() { kill(pid_, SIGKILL); }
  // Exit status, or 128 + signal.
  int join() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    joined_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Reaps the process if it has ended, so that its id stops existing.
  bool reapIfEnded() {
    if (joined_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) joined_ = true;
    return joined_;
  }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  bool joined_ = false;
  int terms_ = 0;
};

std::unique_ptr<Proc> startClient(const std::string& name, int len, bool counter, unsigned id,
                                  bool autoRefresh) {
  return std::unique_ptr<Proc>(new Proc({"client", name, std::to_string(len), counter ? "1" : "0",
                                         std::to_string(id), autoRefresh ? "1" : "0"}));
}

// Series objects in /dev/shm: the pages base + letter and the lock.
std::vector<std::string> leftovers(const std::string& base) {
  std::vector<std::string> found;
  DIR* d = opendir("/dev/shm");
  if (!d) return found;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    bool page = n.size() == base.size() + 1 && n.compare(0, base.size(), base) == 0 &&
                n.back() >= 'A' && n.back() <= 'Z';
    if (page || n == "vornlock." + base) found.push_back(n);
  }
  closedir(d);
  return found;
}

// What the callbacks saw in the last pass.
struct Seen {
  std::vector<unsigned int> active;
  std::vector<unsigned int> freed;
  std::vector<std::string> freedPayload;
  unsigned long len = 0;
} seen;

void onActive(char*, unsigned long len, unsigned int index) {
  seen.active.push_back(index);
  seen.len = len;
}
void onFreed(char* data, unsigned long len, unsigned int index) {
  seen.freed.push_back(index);
  seen.freedPayload.push_back(std::string(data, len));
}
void pass(IPC::sharedServer& s) {
  seen = Seen();
  s.parseEach(&onActive, &onFreed);
}

unsigned idAt(IPC::sharedServer& s, unsigned int index) {
  char* p = s.getIndex(index);
  return p ? (unsigned)Bit::btohl(p) : 0;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class SlotTest : public ::testing::Test {
 protected:
  std::string name_ = testutil::uniqueName("slots");
  void TearDown() override {
    for (char l = 'A'; l <= 'Z'; ++l) shm_unlink(("/" + name_ + l).c_str());
    shm_unlink(("/vornlock." + name_).c_str());
  }
  // Page n of the series as a client sees it.
  IPC::sharedPage page(char letter) { return IPC::sharedPage(name_ + letter, 0, false, false); }
};

using StatExchange = SlotTest;
using UserConnection = SlotTest;
using SlotServer = SlotTest;
using SlotClient = SlotTest;
using SlotServerSlow = SlotTest;
using SlotClientSlow = SlotTest;

// ------------------------------------------------------------ records

TEST_F(StatExchange, IntegerFieldsAreBigEndianAtTheirOffsets) {
  std::unique_ptr<char[]> rec(new char[177]());
  IPC::statExchange s(rec.get());
  s.now(0x0102030405060708ll);
  s.time(4294967297l);  // only the low 32 bits are kept
  s.lastSecond(-1);
  s.down(-2);
  s.up(0x7fffffffffffffffll);
  s.crc(0xdeadbeefu);
  s.setSync((char)200);
  EXPECT_EQ(std::string(rec.get(), 8), std::string("\1\2\3\4\5\6\7\10", 8));
  EXPECT_EQ(std::string(rec.get() + 8, 4), std::string("\0\0\0\1", 4));
  EXPECT_EQ(s.now(), 0x0102030405060708ll);
  EXPECT_EQ(s.time(), 1);
  EXPECT_EQ(s.lastSecond(), 4294967295l);  // unsigned, widened
  EXPECT_EQ(s.down(), -2);
  EXPECT_EQ(s.up(), 0x7fffffffffffffffll);
  EXPECT_EQ(s.crc(), 0xdeadbeefl);
  EXPECT_EQ(std::string(rec.get() + 168, 4), "\xde\xad\xbe\xef");
  EXPECT_EQ(s.getSync(), 200);
  // The process id has no setter: host order, as a slot's owner wrote it.
  uint32_t pid = 0xfffffffeu;
  memcpy(rec.get() + 173, &pid, 4);
  EXPECT_EQ(s.getPID(), 4294967294l);
  EXPECT_EQ(s.getSync(), 200);  // untouched by the id next to it
}

TEST_F(StatExchange, TextsAreCutAndReadAtMostTheirField) {
  std::unique_ptr<char[]> rec(new char[177]());
  IPC::statExchange s(rec.get());
  s.host(std::string(16, 'x'));
  s.host("abcd");
  EXPECT_EQ(s.host(), std::string("abcd") + std::string(12, '\0'));
  s.host("0123456789abcdefGHIJ");
  EXPECT_EQ(s.host(), "0123456789abcdef");
  EXPECT_EQ(rec[48], 0);  // no terminator past the field

  struct Case {
    std::string in, stored;
  };
  const Case names[] = {
      {"a b c", "a+b c"},
      {"a+b c", "a+b c"},
      {" x", "+x"},
      {"", ""},
      {std::string(150, 'n'), std::string(99, 'n')},
      {std::string(120, 'n') + " ", std::string(99, 'n')},
  };
  for (const Case& c : names) {
    SCOPED_TRACE(c.in);
    s.streamName(c.in);
    EXPECT_EQ(s.streamName(), c.stored);
  }
  s.connector(std::string(25, 'c'));
  EXPECT_EQ(s.connector(), std::string(19, 'c'));
  EXPECT_EQ(rec[148 + 19], 0);
  EXPECT_EQ(s.crc(), 0);  // the next field stays untouched

  // Fields without a terminator: read to their end and no further.
  memset(rec.get() + 48, 'q', 100 + 20);
  EXPECT_EQ(s.streamName(), std::string(100, 'q'));
  EXPECT_EQ(s.connector(), std::string(20, 'q'));
}

TEST_F(UserConnection, EntriesAreSixBytesBigEndian) {
  std::unique_ptr<char[]> rec(new char[60]());
  const IPC::userConnection u(rec.get());
  u.setTrackId(1, 0x1102030405ul);  // low 32 bits
  u.setKeynum(3, 70000);            // low 16 bits
  u.setTrackId(9, 0xffffffffu);
  u.setKeynum(9, 0xffff);
  EXPECT_EQ(std::string(rec.get() + 6, 4), std::string("\2\3\4\5", 4));
  EXPECT_EQ(std::string(rec.get() + 22, 2), std::string("\x11\x70", 2));
  EXPECT_EQ(u.getTrackId(1), 0x02030405ul);
  EXPECT_EQ(u.getKeynum(3), 4464ul);
  EXPECT_EQ(u.getTrackId(9), 4294967295ul);
  EXPECT_EQ(u.getKeynum(9), 65535ul);
  EXPECT_EQ(u.getTrackId(0), 0ul);
}

TEST_F(UserConnection, EntriesPastTheTenthWarnReadZeroAndWriteNothing) {
  std::unique_ptr<char[]> rec(new char[60]);
  memset(rec.get(), 0x5a, 60);
  IPC::userConnection u(rec.get());
  testutil::LevelGuard level(DIAG_WARN);
  for (unsigned long entry : {10ul, 11ul, ULONG_MAX}) {
    SCOPED_TRACE(entry);
    const std::string n = std::to_string(entry);
    testutil::StderrCapture err;
    EXPECT_EQ(u.getTrackId(entry), 0ul);
    u.setTrackId(entry, 1);
    EXPECT_EQ(u.getKeynum(entry), 0ul);
    u.setKeynum(entry, 1);
    std::string text = err.text();
    for (const char* what : {"get track id", "set track id", "get keynum", "set keynum"}) {
      EXPECT_TRUE(contains(text, std::string("WARN|") + program_invocation_short_name + "|" +
                                     std::to_string(getpid()) + "||Trying to " + what +
                                     " for entry " + n +
                                     ", while there are only 10 entries allowed\n"))
          << text;
    }
  }
  EXPECT_EQ(std::string(rec.get(), 60), std::string(60, 0x5a));
  testutil::StderrCapture err;
  IPC::userConnection none(nullptr);
  EXPECT_TRUE(contains(err.text(), "userConnection created with null pointer!"));
}

// ------------------------------------------------------------ server, in one process

TEST_F(SlotServer, SlotsArePositionalAcrossPages) {
  IPC::sharedServer s(name_, 20, true);
  ASSERT_TRUE(s);
  IPC::sharedClient first(name_, 20, true);
  ASSERT_NE(first.getData(), nullptr);
  IPC::sharedPage a = page('A');
  ASSERT_TRUE(a);
  EXPECT_EQ(a.len, 16384u);
  EXPECT_EQ(a.mapped[0], 1);  // claimed: counter 1, count flag clear
  int32_t pid = 0;
  memcpy(&pid, a.mapped + 1 + 16, 4);
  EXPECT_EQ(pid, getpid());
  EXPECT_TRUE(s.isInUse(0));
  EXPECT_FALSE(s.isInUse(1));

  // Page A has 780 slots of 21 bytes; fill the rest so that the next claim
  // lands on page B, which the next pass adds.
  for (int k = 1; k < 780; ++k) a.mapped[k * 21] = 1;
  pass(s);
  EXPECT_EQ(s.pageCount(), 2u);
  EXPECT_EQ(seen.active.size(), 780u);
  EXPECT_EQ(seen.len, 20u);
  EXPECT_FALSE(s.isInUse(780));
  EXPECT_EQ(s.getIndex(780), nullptr);
  IPC::sharedClient second(name_, 20, true);
  ASSERT_NE(second.getData(), nullptr);
  second.write("\0\0\0\x07", 4);
  EXPECT_TRUE(s.isInUse(780));
  EXPECT_EQ(idAt(s, 780), 7u);
  IPC::sharedPage b = page('B');
  EXPECT_EQ(b.len, 32768u);
  EXPECT_EQ(b.mapped[0] & 0x7f, 1);
  // Past the last whole slot of the last page.
  EXPECT_FALSE(s.isInUse(780 + 1560));
  EXPECT_EQ(s.getIndex(780 + 1560), nullptr);
  EXPECT_FALSE(s.isInUse(UINT_MAX));
}

TEST_F(SlotServer, SeriesKeepsOneEmptyPageAfterTheLastUsed) {
  IPC::sharedServer s(name_, 20, true);
  {
    testutil::LevelGuard level(DIAG_VERYHIGH);
    testutil::StderrCapture err;
    IPC::sharedClient c(name_, 20, true);
    pass(s);
    EXPECT_TRUE(contains(err.text(), "Created a new page: " + name_ + "B"));
  }
  EXPECT_EQ(s.pageCount(), 2u);
  // The client went without finishing; mark it for freeing and grow by hand
  // to three pages, all empty after the next pass.
  IPC::sharedPage a = page('A');
  a.mapped[0] = 126;
  {
    IPC::sharedPage b = page('B');
    b.mapped[0] = 1;
    pass(s);  // frees slot 0 and adds C for the slot on B
    b.mapped[0] = 0;
  }
  EXPECT_EQ(s.pageCount(), 3u);
  EXPECT_EQ(seen.freed, std::vector<unsigned int>{0});
  pass(s);
  EXPECT_EQ(s.pageCount(), 2u);
  pass(s);
  EXPECT_EQ(s.pageCount(), 1u);
  pass(s);
  EXPECT_EQ(s.pageCount(), 1u);
  testutil::StderrCapture err;
  s.deletePage();
  EXPECT_TRUE(contains(err.text(), "WARN|") &&
              contains(err.text(), "Can't remove last page for /" + name_));
  EXPECT_EQ(s.pageCount(), 1u);

  // First page in use, the other two empty: one pass drops only the third.
  a.mapped[0] = 1;
  s.newPage();
  s.newPage();
  pass(s);
  EXPECT_EQ(s.pageCount(), 2u);
  pass(s);
  EXPECT_EQ(s.pageCount(), 2u);
  a.mapped[0] = 0;
}

// Counter values decide what a pass does to a live client: nothing, stop,
// or kill, with the value counted up and bit 7 kept.
TEST_F(SlotServer, CounterBandsStopAndKillLiveClients) {
  struct Case {
    unsigned char value;
    int sig;  // 0, SIGTERM or SIGKILL
    const char* message;
  };
  const Case cases[] = {
      {1, 0, nullptr},
      {10, 0, nullptr},
      {11, SIGTERM, nullptr},
      {15, SIGTERM, nullptr},
      {16, SIGTERM, "WARN|Process %d is unresponsive"},
      {29, SIGTERM, "WARN|Process %d is unresponsive"},
      {30, SIGKILL, "ERROR|Killing unresponsive process %d"},
      {59, SIGKILL, "ERROR|Killing unresponsive process %d"},
      {60, 0, nullptr},
      {70, 0, nullptr},
      {71, SIGTERM, nullptr},
      {75, SIGTERM, nullptr},
      {76, SIGTERM, "WARN|Stopping process %d is unresponsive"},
      {89, SIGTERM, "WARN|Stopping process %d is unresponsive"},
      {90, SIGKILL, "ERROR|Killing unresponsive stopping process %d"},
      {125, SIGKILL, "ERROR|Killing unresponsive stopping process %d"},
  };
  IPC::sharedServer s(name_, 20, true);
  IPC::sharedPage a = page('A');
  ASSERT_TRUE(a);
  std::unique_ptr<Proc> victim;
  for (unsigned char flag : {0, 0x80}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.value) + (flag ? " flagged" : ""));
      if (!victim) {
        victim.reset(new Proc({"victim"}));
        ASSERT_EQ(victim->termsAfterSync(), 0);
      }
      const int32_t pid = victim->pid();
      memcpy(a.mapped + 1 + 16, &pid, 4);
      a.mapped[0] = (char)(flag | c.value);
      const int termsBefore = victim->termsAfterSync();
      testutil::LevelGuard level(DIAG_WARN);
      testutil::StderrCapture err;
      pass(s);
      std::string text = err.text();
      EXPECT_EQ((unsigned char)a.mapped[0], flag | (c.value + 1));
      EXPECT_EQ(s.flaggedCount(), flag ? 1u : 0u);
      EXPECT_EQ(seen.active, std::vector<unsigned int>{0});
      if (c.message) {
        char want[128];
        snprintf(want, sizeof(want), c.message, (int)pid);
        std::string w = want;
        std::string level = w.substr(0, w.find('|') + 1);
        EXPECT_EQ(text.rfind(level, 0), 0u) << text;
        EXPECT_TRUE(contains(text, "||" + w.substr(w.find('|') + 1) + "\n")) << text;
      } else {
        EXPECT_EQ(text, "");
      }
      if (c.sig == SIGKILL) {
        EXPECT_EQ(victim->join(), 128 + SIGKILL);
        victim.reset();
      } else {
        EXPECT_EQ(victim->termsAfterSync() - termsBefore, c.sig == SIGTERM ? 1 : 0);
      }
    }
  }
  memset(a.mapped, 0, 21);
}

// Ids in a slot are untrusted: 0, 1 and negative ones never get a signal,
// and neither does anyone once the server has abandoned its pages.
TEST_F(SlotServer, UntrustedIdsAndAbandonedPagesGetNoSignal) {
  IPC::sharedServer s(name_, 20, true);
  IPC::sharedPage a = page('A');
  Proc victim({"victim"});
  ASSERT_EQ(victim.termsAfterSync(), 0);
  Proc gone({"victim"});
  ASSERT_EQ(gone.termsAfterSync(), 0);
  gone.kill9();
  gone.join();
  const int32_t ids[] = {0, 1, -1, INT_MIN, -victim.pid()};
  testutil::LevelGuard level(DIAG_WARN);
  for (int32_t id : ids) {
    for (unsigned char value : {5, 16, 30, 90}) {
      SCOPED_TRACE(std::to_string(id) + " at " + std::to_string(value));
      memcpy(a.mapped + 1 + 16, &id, 4);
      a.mapped[0] = (char)value;
      testutil::StderrCapture err;
      pass(s);
      EXPECT_EQ(err.text(), "");
      EXPECT_EQ(a.mapped[0], value + 1);
    }
  }
  testutil::StderrCapture abandonMsg;
  {
    testutil::LevelGuard high(DIAG_VERYHIGH);
    s.abandon();
  }
  EXPECT_TRUE(
      contains(abandonMsg.text(), "Abandoning 2 memory pages, leaving them behind on purpose"));
  for (int32_t id : {(int32_t)victim.pid(), (int32_t)gone.pid()}) {
    memcpy(a.mapped + 1 + 16, &id, 4);
    a.mapped[0] = 30;
    testutil::StderrCapture err;
    pass(s);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(a.mapped[0], 31);
  }
  EXPECT_EQ(victim.termsAfterSync(), 0);
  EXPECT_FALSE(victim.reapIfEnded());
  memset(a.mapped, 0, 21);
}

TEST_F(SlotServer, VanishedProcessIsTimedOutAndFreedInTwoPasses) {
  IPC::sharedServer s(name_, 20, true);
  IPC::sharedPage a = page('A');
  Proc gone({"victim"});
  ASSERT_EQ(gone.termsAfterSync(), 0);
  gone.kill9();
  gone.join();
  const int32_t pid = gone.pid();
  memcpy(a.mapped + 1, "data", 4);
  memcpy(a.mapped + 1 + 16, &pid, 4);
  a.mapped[0] = (char)(0x80 | 40);  // in the kill band: the id is gone anyway
  testutil::LevelGuard level(DIAG_HIGH);
  {
    testutil::StderrCapture err;
    pass(s);
    std::string text = err.text();
    EXPECT_TRUE(contains(text, "WARN|") && contains(text, "process disappeared, timing out. (pid " +
                                                              std::to_string(pid) + ")"))
        << text;
    EXPECT_EQ((unsigned char)a.mapped[0], 0x80 | 126);
    EXPECT_EQ(seen.active, std::vector<unsigned int>{0});
    EXPECT_TRUE(seen.freed.empty());
  }
  testutil::StderrCapture err;
  pass(s);
  EXPECT_TRUE(contains(err.text(), "HIGH|") && contains(err.text(), "Client 0 timed out"))
      << err.text();
  ASSERT_EQ(seen.freed, std::vector<unsigned int>{0});
  EXPECT_EQ(seen.freedPayload[0].substr(0, 4), "data");
  EXPECT_EQ(std::string(a.mapped, 21), std::string(21, '\0'));
  EXPECT_FALSE(s.isInUse(0));

  // A client asking to be disconnected is freed in its pass.
  a.mapped[0] = 127;
  testutil::StderrCapture err2;
  pass(s);
  EXPECT_TRUE(contains(err2.text(), "Client 0 requested disconnect"));
  EXPECT_EQ(seen.freed, std::vector<unsigned int>{0});
  EXPECT_EQ(a.mapped[0], 0);
}

// The series lock, as a callback sees it: whether it could take it.
IPC::semaphore* probeLock = nullptr;
std::vector<bool> lockFreeInActive, lockFreeInFreed;
bool lockIsFree() {
  if (!probeLock->tryWait()) return false;
  probeLock->post();
  return true;
}
void probeActive(char*, unsigned long, unsigned int) { lockFreeInActive.push_back(lockIsFree()); }
void probeFreed(char*, unsigned long, unsigned int) { lockFreeInFreed.push_back(lockIsFree()); }

TEST_F(SlotServer, LockIsHeldToFreeASlotNeverDuringTheWalk) {
  IPC::sharedServer s(name_, 20, true);
  IPC::sharedPage a = page('A');
  IPC::semaphore lock(("/" + name_).c_str(), O_RDWR, 0, 0, true);
  ASSERT_TRUE(lock);
  probeLock = &lock;
  a.mapped[0] = 3;
  a.mapped[21] = 126;
  a.mapped[42] = 127;
  lockFreeInActive.clear();
  lockFreeInFreed.clear();
  s.parseEach(&probeActive, &probeFreed);
  EXPECT_EQ(lockFreeInActive, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(lockFreeInFreed, (std::vector<bool>{false, false}));
  EXPECT_TRUE(lockIsFree());
  probeLock = nullptr;
  a.mapped[0] = 0;
}

// Whatever bytes a page holds, a pass makes a bounded step: stray payload
// bytes in a free slot do not make it used, counters never wrap to free.
TEST_F(SlotServer, AnyCounterByteGivesABoundedStep) {
  IPC::sharedServer s(name_, 20, true);
  IPC::sharedPage a = page('A');
  const int32_t none = 0;
  for (int v = 0; v < 256; ++v) {
    memset(a.mapped, 0x77, 21);
    memcpy(a.mapped + 1 + 16, &none, 4);
    a.mapped[0] = (char)v;
    pass(s);
    const unsigned char after = (unsigned char)a.mapped[0];
    const unsigned value = v & 0x7f;
    if (v == 0) {
      EXPECT_EQ(after, 0) << v;
      EXPECT_TRUE(seen.active.empty()) << v;
    } else if (value >= 126) {
      EXPECT_EQ(after, 0) << v;
      EXPECT_EQ(seen.freed.size(), 1u) << v;
    } else {
      EXPECT_EQ(after, (v & 0x80) | (value + 1)) << v;
    }
  }
  memset(a.mapped, 0, 21);
}

TEST_F(SlotServer, PlainModeSlotsAreInUseWhileAnyByteIsSet) {
  IPC::sharedServer s(name_, 8, false);
  IPC::sharedPage a = page('A');
  a.mapped[8 * 3 + 7] = 1;  // last byte of slot 3
  a.mapped[8 * 5] = 1;      // first byte of slot 5
  pass(s);
  EXPECT_EQ(seen.active, (std::vector<unsigned int>{3, 5}));
  EXPECT_EQ(s.slotCount(), 6u);
  ASSERT_NE(s.getIndex(3), nullptr);
  EXPECT_EQ(s.getIndex(3)[7], 1);
  EXPECT_EQ(s.getIndex(4), nullptr);
  EXPECT_TRUE(s.isInUse(5));
  EXPECT_EQ(s.pageCount(), 2u);
  a.mapped[8 * 5] = 0;
  pass(s);
  EXPECT_EQ(s.slotCount(), 4u);
  a.mapped[8 * 3 + 7] = 0;
  pass(s);
  EXPECT_EQ(s.slotCount(), 0u);
  auto start = std::chrono::steady_clock::now();
  s.finishEach();  // nothing to do without counters
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

namespace {
// One diagnostic line of this process.
std::string logLine(const char* level, const std::string& text) {
  return std::string(level) + "|" + program_invocation_short_name + "|" + std::to_string(getpid()) +
         "||" + text + "\n";
}
}  // namespace

TEST_F(SlotServer, ClaimsAndCountChangesAreLogged) {
  IPC::sharedServer s(name_, 20, true);
  testutil::LevelGuard level(DIAG_VERYHIGH);
  testutil::StderrCapture err;
  {
    IPC::sharedClient first(name_, 20, true);
    IPC::sharedClient second(name_, 20, true);
    pass(s);  // up to 1, then 2
    second.finish();
    pass(s);  // frees slot 1, which it still saw: stays at 2
    pass(s);  // down to 1
    first.finish();
    pass(s);
    pass(s);  // down to 0
  }
  const std::string text = err.text();
  const std::string count = "Shared memory /" + name_ + " is now at count ";
  size_t pos = 0;
  for (const std::string& l :
       {logLine("HIGH", "sharedClient received ID 0"),
        logLine("HIGH", "sharedClient received ID 1"), logLine("VERYHIGH", count + "1"),
        logLine("VERYHIGH", count + "2"), logLine("VERYHIGH", count + "1"),
        logLine("VERYHIGH", count + "0")}) {
    size_t found = text.find(l, pos);
    EXPECT_NE(found, std::string::npos) << l << " in " << text;
    if (found != std::string::npos) pos = found + 1;
  }
  EXPECT_EQ(text.find(count + "2", text.find(count + "2") + 1), std::string::npos) << text;
}

// Pages are created sparse, so the whole series costs little. The last
// page is one a pass would add for a slot in use on the page before.
TEST_F(SlotServer, SeriesStopsGrowingAtItsLastPage) {
  IPC::sharedServer s(name_, 20, true);
  for (int n = 1; n < 26; ++n) s.newPage();
  ASSERT_EQ(s.pageCount(), 26u);
  EXPECT_EQ(page('Z').len, 33554432u);
  testutil::LevelGuard level(DIAG_FAIL);
  testutil::StderrCapture err;
  s.newPage();
  EXPECT_EQ(err.text(), logLine("FAIL", "No more pages for /" + name_));
  EXPECT_EQ(s.pageCount(), 26u);
}

TEST_F(SlotServer, InvalidPayloadLengthsAreRefused) {
  struct Case {
    int len;
    bool counter;
    bool valid;
  };
  const Case cases[] = {{0, false, false},    {-5, false, false},   {1, false, true},
                        {3, true, false},     {4, true, true},      {16384, false, true},
                        {16384, true, false}, {16385, false, false}};
  testutil::LevelGuard level(DIAG_FAIL);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + (c.counter ? " counter" : " plain"));
    testutil::StderrCapture err;
    {
      IPC::sharedServer s(name_, c.len, c.counter);
      EXPECT_EQ((bool)s, c.valid);
      if (c.valid) {
        IPC::sharedClient cl(name_, c.len, c.counter);
        EXPECT_NE(cl.getData(), nullptr);
        if (c.counter) cl.finish();
      } else {
        IPC::sharedClient cl(name_, c.len, c.counter);
        EXPECT_EQ(cl.getData(), nullptr);
      }
    }
    EXPECT_EQ(
        contains(err.text(), "Invalid payload length " + std::to_string(c.len) + " for " + name_),
        !c.valid)
        << err.text();
    EXPECT_TRUE(leftovers(name_).empty());
  }
}

// ------------------------------------------------------------ client, in one process

TEST_F(SlotClient, RefreshWriteAndFinish) {
  IPC::sharedServer s(name_, 20, true);
  IPC::sharedClient c(name_, 20, true);
  ASSERT_NE(c.getData(), nullptr);
  EXPECT_EQ(c.getCounter(), 1u);
  EXPECT_TRUE(c.isAlive());
  c.keepAlive();
  EXPECT_EQ(c.getCounter(), 129u);
  c.setCountFlag(false);
  c.keepAlive();
  EXPECT_EQ(c.getCounter(), 1u);
  c.setCountFlag(true);

  // Longer than the payload: cut, the next slot untouched.
  std::string big(100, 'z');
  c.write(big.data(), (int)big.size());
  IPC::sharedPage a = page('A');
  EXPECT_EQ(std::string(a.mapped + 1, 20), std::string(20, 'z'));
  EXPECT_EQ(a.mapped[21], 0);
  c.write(big.data(), -1);
  // No process id, so that the passes below signal nobody.
  memset(a.mapped + 1 + 16, 0, 4);

  // Counted up to 60 the client stops refreshing.
  for (int i = 0; i < 59; ++i) pass(s);
  EXPECT_EQ(c.getCounter(), 0x80u | 60);
  EXPECT_FALSE(c.isAlive());
  c.keepAlive();
  EXPECT_EQ(c.getCounter(), 0x80u | 60);
  a.mapped[0] = 1;

  {
    testutil::LevelGuard level(DIAG_HIGH);
    testutil::StderrCapture err;
    c.finish();
    EXPECT_TRUE(contains(err.text(), "sharedClient finished ID 0")) << err.text();
  }
  EXPECT_EQ((unsigned char)a.mapped[0], 0x80 | 126);
  // Finished: the page is closed, so the client holds no slot any more and
  // every call is safe and says so.
  EXPECT_EQ(c.getData(), nullptr);
  EXPECT_FALSE(c.isAlive());
  EXPECT_EQ(c.getCounter(), 0u);
  c.keepAlive();
  c.write("x", 1);
  c.finish();
  EXPECT_EQ(c.getCounter(), 0u);
  EXPECT_FALSE(c.isAlive());
  EXPECT_EQ((unsigned char)a.mapped[0], 0x80 | 126);
  pass(s);
  EXPECT_EQ(a.mapped[0], 0);
}

// A slot the server freed is not this client's any more: refreshing or
// finishing it would take it back without the lock.
TEST_F(SlotClient, FreedSlotIsNotTakenBack) {
  IPC::sharedServer s(name_, 20, true);
  IPC::sharedClient c(name_, 20, true);
  IPC::sharedPage a = page('A');
  a.mapped[0] = 126;
  pass(s);
  EXPECT_EQ(a.mapped[0], 0);
  EXPECT_FALSE(c.isAlive());
  c.keepAlive();
  c.write("abc", 3);
  EXPECT_EQ(a.mapped[0], 0);
  c.finish();
  EXPECT_EQ(a.mapped[0], 0);
  EXPECT_FALSE(s.isInUse(0));
}

TEST_F(SlotClient, CopiesReferToTheSameSlot) {
  IPC::sharedServer s(name_, 20, true);
  IPC::sharedClient c(name_, 20, true);
  IPC::sharedClient other(name_, 20, true);
  IPC::sharedClient copy(c);
  ASSERT_NE(copy.getData(), nullptr);
  EXPECT_NE(copy.getData(), c.getData());  // its own mapping
  copy.write("\0\0\0\x09", 4);
  EXPECT_EQ(Bit::btohl(c.getData()), 9u);
  other = c;
  EXPECT_EQ(Bit::btohl(other.getData()), 9u);
  IPC::sharedClient empty;
  testutil::StderrCapture err;
  IPC::sharedClient emptyCopy(empty);
  other = empty;
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(emptyCopy.getData(), nullptr);
  EXPECT_EQ(other.getData(), nullptr);
  EXPECT_EQ(empty.getCounter(), 4294967295u);
  copy.finish();
  EXPECT_FALSE(c.isAlive());
}

// A copy that cannot open the series' lock says why and holds no slot;
// the original keeps its page. The server has gone, and something that is
// no lock stands at the lock's name (a missing name alone would be
// retried for seconds).
TEST_F(SlotClient, CopyWithoutTheSeriesLockSaysWhy) {
  const std::string lockPath = "/dev/shm/vornlock." + name_;
  struct Remove {
    std::string path;
    ~Remove() { rmdir(path.c_str()); }
  } remove{lockPath};
  {
    std::unique_ptr<IPC::sharedServer> s(new IPC::sharedServer(name_, 20, true));
    IPC::sharedClient c(name_, 20, true);
    ASSERT_NE(c.getData(), nullptr);
    s.reset();
    ASSERT_EQ(mkdir(lockPath.c_str(), 0700), 0);
    ASSERT_LT(shm_open(("/vornlock." + name_).c_str(), O_RDWR, 0), 0);
    const std::string reason = strerror(errno);  // what the system says to anyone
    testutil::LevelGuard level(DIAG_FAIL);
    {
      testutil::StderrCapture err;
      IPC::sharedClient copy(c);
      EXPECT_EQ(copy.getData(), nullptr);
      EXPECT_EQ(err.text(), logLine("FAIL", "Creating semaphore failed: " + reason));
    }
    IPC::sharedClient other;
    testutil::StderrCapture err;
    other = c;
    EXPECT_EQ(other.getData(), nullptr);
    EXPECT_EQ(err.text(),
              logLine("FAIL", "Creating copy of semaphore /" + name_ + " failed: " + reason));
    EXPECT_NE(c.getData(), nullptr);
  }
  rmdir(lockPath.c_str());
  EXPECT_TRUE(leftovers(name_).empty());
}

TEST_F(SlotClient, PlainModeHasNoCounters) {
  IPC::sharedServer s(name_, 8, false);
  IPC::sharedClient c(name_, 8, false);
  ASSERT_NE(c.getData(), nullptr);
  EXPECT_EQ(c.getCounter(), 4294967295u);
  EXPECT_TRUE(c.isAlive());
  EXPECT_FALSE(s.isInUse(0));  // in use only once it writes
  c.write("12345678abc", 11);
  EXPECT_TRUE(s.isInUse(0));
  EXPECT_EQ(std::string(s.getIndex(0), 8), "12345678");
  EXPECT_FALSE(s.isInUse(1));
  testutil::LevelGuard level(DIAG_WARN);
  testutil::StderrCapture err;
  c.keepAlive();
  c.finish();
  std::string text = err.text();
  EXPECT_TRUE(contains(text, "Trying to keep-alive an element without counters"));
  EXPECT_TRUE(contains(text, "Trying to time-out an element without counters"));
  EXPECT_EQ(c.getData(), nullptr);
}

// ------------------------------------------------------------ real client processes

// Clients that finish, exit or are killed free their slots within two
// passes; the others keep their indexes while the series grows and
// shrinks; nothing is left in /dev/shm at the end.
TEST_F(SlotServerSlow, ManyClientsGrowTheSeriesWithStableIndexes) {
  const int payload = 4000;  // 4 slots on page A, 8 on B, 16 on C
  const unsigned n = 30;
  std::set<pid_t> pids;
  {
    IPC::sharedServer s(name_, payload, true);
    ASSERT_TRUE(s);
    std::vector<std::unique_ptr<Proc>> clients;
    for (unsigned i = 0; i < n; ++i)
      clients.push_back(startClient(name_, payload, true, i + 1, true));
    // Pages appear as the passes find the last one in use. Passes 40 ms
    // apart leave the clients' own 10 ms refreshes a wide margin.
    std::vector<bool> claimed(n);
    unsigned claims = 0;
    for (int round = 0; round < 500 && claims < n; ++round) {
      Util::sleep(40);
      pass(s);
      for (unsigned i = 0; i < n; ++i) {
        if (claimed[i]) continue;
        char got = clients[i]->expect(0);
        ASSERT_TRUE(got == 0 || got == 'c') << "client " << i;
        if (got == 'c') {
          claimed[i] = true;
          ++claims;
        }
      }
    }
    ASSERT_EQ(claims, n);
    pass(s);
    EXPECT_EQ(s.pageCount(), 5u);  // A, B and C hold 28, D the other 2, E is empty
    std::vector<unsigned> where(n + 1, UINT_MAX);
    for (unsigned idx = 0; idx < 4 + 8 + 16 + 32; ++idx) {
      if (unsigned id = idAt(s, idx)) where[id] = idx;
    }
    for (unsigned id = 1; id <= n; ++id) ASSERT_NE(where[id], UINT_MAX) << id;
    EXPECT_EQ(s.slotCount(), n);
    EXPECT_EQ(s.flaggedCount(), n);
    EXPECT_EQ(seen.active.size(), n);

    // The first client finishes, the second exits, the third is killed.
    clients[0]->tell('f');
    EXPECT_EQ(clients[0]->expect(), 'f');
    clients[1]->tell('x');
    EXPECT_EQ(clients[1]->join(), 0);
    clients[2]->kill9();
    clients[2]->join();
    pass(s);
    pass(s);
    for (unsigned i = 0; i < 3; ++i) EXPECT_FALSE(s.isInUse(where[i + 1])) << i;
    unsigned highest = 0;
    for (unsigned id = 4; id <= n; ++id) {
      EXPECT_EQ(idAt(s, where[id]), id);
      highest = std::max(highest, where[id]);
    }
    EXPECT_EQ(s.slotCount(), highest + 1);

    // A new client takes the lowest free slot.
    auto late = startClient(name_, payload, true, 99, true);
    ASSERT_EQ(late->expect(), 'c');
    EXPECT_EQ(idAt(s, std::min({where[1], where[2], where[3]})), 99u);

    // Everyone finishes: the series shrinks one page per pass to one.
    late->tell('f');
    EXPECT_EQ(late->expect(), 'f');
    for (unsigned i = 3; i < n; ++i) {
      clients[i]->tell('f');
      EXPECT_EQ(clients[i]->expect(), 'f');
      EXPECT_EQ(clients[i]->termsSeen(), 0) << "client " << i << " was stopped";
    }
    for (int i = 0; i < 6; ++i) pass(s);
    EXPECT_EQ(s.pageCount(), 1u);
    EXPECT_EQ(s.slotCount(), 0u);
    for (auto& c : clients) {
      pids.insert(c->pid());
      c->tell('q');
      c->join();
    }
    late->tell('q');
    late->join();
  }
  EXPECT_EQ(pids.size(), n);
  EXPECT_TRUE(leftovers(name_).empty());
}

// A client that stops answering gets stop requests from the pass that
// reads 11, is killed at 30 and its slot freed two passes later; its
// neighbour is left alone.
TEST_F(SlotServerSlow, UnresponsiveClientIsStoppedKilledAndFreed) {
  {
    IPC::sharedServer s(name_, 177, true);
    auto victim = startClient(name_, 177, true, 1, false);
    ASSERT_EQ(victim->expect(), 'c');
    auto healthy = startClient(name_, 177, true, 2, false);
    ASSERT_EQ(healthy->expect(), 'c');
    ASSERT_EQ(idAt(s, 0), 1u);
    ASSERT_EQ(idAt(s, 1), 2u);
    IPC::statExchange stats(s.getIndex(0));
    EXPECT_EQ(stats.getPID(), victim->pid());
    victim->tell('k');
    ASSERT_EQ(victim->expect(), 'k');
    victim->tell('h');
    ASSERT_EQ(victim->expect(), 'H');
    testutil::LevelGuard level(DIAG_HIGH);
    for (int p = 1; p <= 32; ++p) {
      SCOPED_TRACE(p);
      healthy->tell('k');
      ASSERT_EQ(healthy->expect(), 'k');
      // Counted once per pass; the pass after the kill marks it gone (126).
      ASSERT_EQ((unsigned char)s.getIndex(0)[-1], p <= 31 ? 0x80 | p : 0x80 | 126);
      testutil::StderrCapture err;
      pass(s);
      std::string text = err.text();
      if (p < 11) {
        EXPECT_EQ(victim->termsSeen(), 0);
      }
      if (p == 11) {
        EXPECT_TRUE(victim->waitTerms(1, 5000));
      }
      if (p == 16) {
        EXPECT_TRUE(
            contains(text, "Process " + std::to_string(victim->pid()) + " is unresponsive"));
      }
      if (p == 30) {
        EXPECT_TRUE(
            contains(text, "Killing unresponsive process " + std::to_string(victim->pid())));
        EXPECT_EQ(victim->join(), 128 + SIGKILL);
        // Stop requests close together may arrive as one signal.
        EXPECT_LE(victim->termsSeen(), 30 - 11);
      }
      if (p == 31) {
        EXPECT_TRUE(contains(text, "process disappeared"));
        EXPECT_TRUE(s.isInUse(0));
      }
      if (p == 32) {
        EXPECT_TRUE(contains(text, "Client 0 timed out"));
        EXPECT_FALSE(s.isInUse(0));
        break;
      }
    }
    EXPECT_EQ(idAt(s, 1), 2u);
    EXPECT_EQ(healthy->termsSeen(), 0);
    healthy->tell('f');
    EXPECT_EQ(healthy->expect(), 'f');
  }
  EXPECT_TRUE(leftovers(name_).empty());
}

// A server that comes back finds its clients in their slots, also behind a
// free slot 0, and serves them on.
TEST_F(SlotServerSlow, RestartedServerFindsClientsInTheirSlots) {
  std::vector<std::unique_ptr<Proc>> clients;
  std::unique_ptr<IPC::sharedServer> s(new IPC::sharedServer(name_, 20, true));
  for (unsigned i = 0; i < 3; ++i) {
    clients.push_back(startClient(name_, 20, true, i + 1, true));
    ASSERT_EQ(clients.back()->expect(), 'c');
  }
  clients[0]->tell('f');
  ASSERT_EQ(clients[0]->expect(), 'f');
  pass(*s);
  EXPECT_FALSE(s->isInUse(0));
  s.reset();  // the old server ends; its clients keep the pages
  EXPECT_EQ(leftovers(name_), std::vector<std::string>{name_ + "A"});

  s.reset(new IPC::sharedServer(name_, 20, true));
  ASSERT_TRUE(*s);
  pass(*s);
  EXPECT_EQ(seen.active, (std::vector<unsigned int>{1, 2}));
  EXPECT_EQ(idAt(*s, 1), 2u);
  EXPECT_EQ(idAt(*s, 2), 3u);
  EXPECT_EQ(s->slotCount(), 3u);
  for (int i = 0; i < 20; ++i) {
    Util::sleep(40);
    pass(*s);
  }
  EXPECT_EQ(seen.active, (std::vector<unsigned int>{1, 2}));
  for (unsigned i = 1; i < 3; ++i) {
    clients[i]->tell('f');
    EXPECT_EQ(clients[i]->expect(), 'f');
  }
  pass(*s);
  EXPECT_EQ(seen.freed, (std::vector<unsigned int>{1, 2}));
  s.reset();
  for (auto& c : clients) {
    c->tell('q');
    c->join();
  }
  EXPECT_TRUE(leftovers(name_).empty());
}

// A server that crashed leaves its lock and, held by its clients, its
// pages: the next one takes both over and serves the clients on.
TEST_F(SlotServerSlow, ServerAfterACrashTakesOverLockAndClients) {
  {
    Proc crashing({"server", name_, "20"});
    ASSERT_EQ(crashing.expect(), 's');
    std::vector<std::unique_ptr<Proc>> clients;
    for (unsigned i = 0; i < 2; ++i) {
      clients.push_back(startClient(name_, 20, true, i + 1, true));
      ASSERT_EQ(clients.back()->expect(), 'c');
    }
    crashing.kill9();
    crashing.join();
    std::vector<std::string> left = leftovers(name_);
    EXPECT_NE(std::find(left.begin(), left.end(), "vornlock." + name_), left.end());

    IPC::sharedServer s(name_, 20, true);
    ASSERT_TRUE(s);
    pass(s);
    EXPECT_EQ(seen.active, (std::vector<unsigned int>{0, 1}));
    EXPECT_EQ(idAt(s, 0), 1u);
    EXPECT_EQ(idAt(s, 1), 2u);
    // The found pages are this server's now: a client that ends is noticed.
    clients[0]->kill9();
    clients[0]->join();
    pass(s);
    pass(s);
    EXPECT_FALSE(s.isInUse(0));
    EXPECT_TRUE(s.isInUse(1));
    clients[1]->tell('f');
    EXPECT_EQ(clients[1]->expect(), 'f');
    clients[1]->tell('q');
    clients[1]->join();
  }
  EXPECT_TRUE(leftovers(name_).empty());
}

// The series lock of a holder that was killed is taken over at once; one
// held by a live process is waited for, never broken.
TEST_F(SlotServerSlow, LockOfAKilledHolderIsRecoveredALiveOneWaitedFor) {
  const std::string lock = "/" + name_;
  {
    Proc holder({"holder", lock, "0"});
    ASSERT_EQ(holder.expect(), 'h');
    holder.kill9();
    holder.join();
    testutil::LevelGuard level(DIAG_WARN);
    testutil::StderrCapture err;
    auto start = std::chrono::steady_clock::now();
    IPC::sharedServer s(name_, 20, true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    std::string text = err.text();
    EXPECT_TRUE(contains(text, "Consistency error caught on semaphore " + lock)) << text;
    EXPECT_FALSE(contains(text, "Force unlocking")) << text;
    ASSERT_TRUE(s);
    IPC::sharedClient c(name_, 20, true);
    EXPECT_NE(c.getData(), nullptr);
    c.finish();
  }
  EXPECT_TRUE(leftovers(name_).empty());
  {
    Proc holder({"holder", lock, "1800"});
    ASSERT_EQ(holder.expect(), 'h');
    testutil::LevelGuard level(DIAG_WARN);
    testutil::StderrCapture err;
    auto start = std::chrono::steady_clock::now();
    IPC::sharedServer s(name_, 20, true);
    auto took = std::chrono::steady_clock::now() - start;
    std::string text = err.text();
    EXPECT_TRUE(contains(text, "WARN|") &&
                contains(text, "Force unlocking sharedServer semaphore to prevent deadlock"))
        << text;
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(holder.expect(), 'p');  // released before init got the lock
    EXPECT_TRUE(s);
    holder.tell('q');
    holder.join();
  }
  EXPECT_TRUE(leftovers(name_).empty());
}

TEST_F(SlotServerSlow, FinishEachAsksEveryClientToFinish) {
  IPC::sharedServer s(name_, 20, true);
  IPC::sharedPage a = page('A');
  const int32_t none = 0;
  for (int k = 0; k < 3; ++k) {
    memcpy(a.mapped + k * 21 + 17, &none, 4);
    a.mapped[k * 21] = (char)(k == 1 ? 0x81 : 1);
  }
  auto start = std::chrono::steady_clock::now();
  s.finishEach();
  auto took = std::chrono::steady_clock::now() - start;
  // Nobody finished, so all 11 passes ran; each set 60 and counted to 61.
  EXPECT_GE(took, std::chrono::milliseconds(11 * 250));
  EXPECT_LT(took, std::chrono::milliseconds(11 * 250 + 2000));
  EXPECT_EQ(a.mapped[0], 61);
  EXPECT_EQ((unsigned char)a.mapped[21], 0x80 | 61);
  EXPECT_EQ(a.mapped[42], 61);
  memset(a.mapped, 0, 63);

  // A lone client in slot 0 ends it after one pass.
  IPC::sharedClient c(name_, 20, true);
  start = std::chrono::steady_clock::now();
  s.finishEach();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_FALSE(c.isAlive());
  c.finish();
}

TEST_F(SlotClientSlow, WithoutAServerTheClientGivesUpAfterFiveSeconds) {
  testutil::LevelGuard level(DIAG_FAIL);
  testutil::StderrCapture err;
  auto start = std::chrono::steady_clock::now();
  IPC::sharedClient c(name_, 20, true);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_EQ(c.getData(), nullptr);
  EXPECT_FALSE(c.isAlive());
  EXPECT_EQ(c.getCounter(), 0u);
  EXPECT_TRUE(contains(err.text(), "FAIL|") &&
              contains(err.text(), "Creating semaphore /" + name_ + " failed: "))
      << err.text();
  EXPECT_TRUE(leftovers(name_).empty());
}

}  // namespace
