// Named locks, shared pages and file pages, tested across real processes:
// forked children hold, write, close or die while the test process looks on.
#include "shm.h"

#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bit.h"
#include "folders.h"
#include "test_util.h"

namespace {

// A forked child that runs body and then _exits (with 0 unless body exits
// itself). The two talk in single characters over pipes.
class Child {
 public:
  explicit Child(const std::function<void(Child&)>& body) {
    if (pipe2(up_, O_CLOEXEC) || pipe2(down_, O_CLOEXEC)) return;
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
      ::close(up_[0]);
      ::close(down_[1]);
      body(*this);
      _exit(0);
    }
    ::close(up_[1]);
    ::close(down_[0]);
  }
  ~Child() {
    if (pid_ > 0 && !joined_) {
      kill(pid_, SIGKILL);
      join();
    }
    ::close(up_[0]);
    ::close(down_[1]);
  }
  // Child side.
  void say(char c) { (void)!write(up_[1], &c, 1); }
  // Child side: the next command, 0 once the parent is gone.
  char hear() {
    char c = 0;
    return read(down_[0], &c, 1) == 1 ? c : 0;
  }
  // Parent side: the child's next report, 0 on end or after 10 s.
  char expect() {
    struct pollfd p = {up_[0], POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, 10000) == 1 && read(up_[0], &c, 1) == 1) return c;
    return 0;
  }
  void tell(char c) { (void)!write(down_[1], &c, 1); }
  void kill9() { kill(pid_, SIGKILL); }
  // Exit status, or 128 + signal.
  int join() {
    int status = 0;
    waitpid(pid_, &status, 0);
    joined_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  int up_[2] = {-1, -1};
  int down_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool joined_ = false;
};

bool shmExists(const std::string& name) { return access(("/dev/shm/" + name).c_str(), F_OK) == 0; }

off_t shmSize(const std::string& name) {
  struct stat st;
  if (stat(("/dev/shm/" + name).c_str(), &st) < 0) return -1;
  return st.st_size;
}

// Every test gets its own names and removes what it made, failures included.
class ShmTest : public ::testing::Test {
 protected:
  std::string name_ = testutil::uniqueName("shmtest");
  std::string lock_ = "/" + name_;
  void TearDown() override {
    shm_unlink(("/" + name_).c_str());
    shm_unlink(("/vornlock." + name_).c_str());
    ::unlink((Util::getTmpFolder() + name_).c_str());
  }
};

using Semaphore = ShmTest;
using SemaphoreSlow = ShmTest;
using SharedPage = ShmTest;
using SharedPageSlow = ShmTest;
using SharedFile = ShmTest;
using SharedFileSlow = ShmTest;

// ------------------------------------------------------------ semaphores

TEST_F(Semaphore, ExclusiveCreateOfExistingLockFailsAtOnce) {
  IPC::semaphore a(lock_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600, 1);
  ASSERT_TRUE(a);
  long long start = Util::getMS();
  IPC::semaphore b(lock_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600, 1);
  EXPECT_FALSE(b);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_LT(Util::getMS() - start, 200);
  // Without O_EXCL the existing lock is opened.
  b.open(lock_.c_str(), O_CREAT | O_RDWR, 0600, 1);
  EXPECT_TRUE(b);
  // Once the name is removed, exclusive creation works again.
  a.unlink();
  EXPECT_FALSE(a);
  b.open(lock_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600, 1);
  EXPECT_TRUE(b);
}

TEST_F(Semaphore, MissingLockWithNoRetryFailsAtOnce) {
  long long start = Util::getMS();
  IPC::semaphore s(lock_.c_str(), O_RDWR, 0, 0, true);
  EXPECT_FALSE(s);
  EXPECT_LT(Util::getMS() - start, 200);
  // A closed semaphore ignores everything.
  s.wait();
  s.post();
  EXPECT_FALSE(s.tryWait());
  EXPECT_FALSE(s.tryWaitOneSecond());
  EXPECT_EQ(s.getVal(), -1);
  s.close();
}

TEST_F(Semaphore, InitialValueDecidesWhoHoldsANewLock) {
  for (unsigned int value : {1u, 0u}) {
    SCOPED_TRACE(value);
    IPC::semaphore mine(lock_.c_str(), O_CREAT | O_RDWR, 0600, value);
    ASSERT_TRUE(mine);
    if (value == 1) {
      EXPECT_TRUE(mine.tryWait());
    }
    EXPECT_FALSE(mine.tryWait());  // held by this thread: no second acquisition
    EXPECT_EQ(mine.getVal(), 0);
    std::string name = lock_;
    Child other([&](Child& c) {
      IPC::semaphore s(name.c_str(), O_RDWR);
      c.say(s && !s.tryWait() ? 'b' : 'x');  // busy while the test holds it
      c.hear();
      bool got = s.tryWait();
      if (got) s.post();
      c.say(got ? 'g' : 'x');
    });
    EXPECT_EQ(other.expect(), 'b');
    mine.post();
    EXPECT_EQ(mine.getVal(), 1);
    other.tell('p');
    EXPECT_EQ(other.expect(), 'g');
    EXPECT_EQ(other.join(), 0);
    mine.unlink();
  }
}

// Threads of one process that race to create the same lock, held by its
// creator: exactly one of them holds it, and none of the others can take
// it before the creator has it, even in the instant after it is made.
TEST_F(Semaphore, RacingCreatorsLeaveOneHolder) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const int threads = 6;
    std::atomic<int> ready{0}, taken{0}, opened{0};
    std::atomic<bool> go{false}, release{false};
    std::vector<std::thread> all;
    std::string name = lock_;
    for (int t = 0; t < threads; ++t) {
      all.emplace_back([&] {
        ++ready;
        while (!go) std::this_thread::yield();
        IPC::semaphore s(name.c_str(), O_CREAT | O_RDWR, 0600, 0);
        if (s.tryWait()) ++taken;  // the holder itself cannot take it twice
        // Counted once tried: the holder's release must not come before
        // every other thread has tried, or a late try takes the freed lock.
        if (s) ++opened;
        while (!release) std::this_thread::yield();
        s.post();  // only the holder's post releases
      });
    }
    while (ready < threads) std::this_thread::yield();
    go = true;
    // A creator whose lock another thread took first would wait in open()
    // until that thread let go: the deadline keeps that from hanging.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (opened < threads && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    IPC::semaphore probe(lock_.c_str(), O_RDWR);
    EXPECT_EQ(probe.getVal(), 0);
    release = true;
    for (std::thread& t : all) t.join();
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(opened, threads);
    EXPECT_EQ(probe.getVal(), 1);
    probe.unlink();
  }
}

// The next waiter takes over a lock whose holder died; the two trying forms
// say so. The holder may also have closed its object before dying.
TEST_F(Semaphore, DeadHolderIsDetectedByNextWaiter) {
  struct Case {
    const char* name;
    bool closeFirst;
    int form;  // 0 tryWait, 1 tryWaitOneSecond, 2 wait
    bool warns;
  };
  const Case cases[] = {
      {"tryWait", false, 0, true},
      {"tryWaitOneSecond", false, 1, true},
      {"wait", false, 2, false},
      {"holder closed before dying", true, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string name = lock_;
    bool closeFirst = k.closeFirst;
    // The test opens its own object only later, so that the child's mapping
    // is the child's alone.
    Child holder([&](Child& c) {
      IPC::semaphore h(name.c_str(), O_CREAT | O_RDWR, 0600, 1);
      h.wait();
      if (closeFirst) h.close();
      c.say('h');
      c.hear();  // until killed
    });
    ASSERT_EQ(holder.expect(), 'h');
    IPC::semaphore s(lock_.c_str(), O_RDWR);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s.tryWait());
    holder.kill9();
    EXPECT_EQ(holder.join(), 128 + SIGKILL);
    testutil::LevelGuard level(DIAG_WARN);
    testutil::StderrCapture err;
    bool got = true;
    if (k.form == 0) got = s.tryWait();
    if (k.form == 1) got = s.tryWaitOneSecond();
    if (k.form == 2) s.wait();
    std::string text = err.text();
    EXPECT_TRUE(got);
    EXPECT_EQ(s.getVal(), 0);  // held now, and usable
    EXPECT_EQ(text.find("Consistency error caught on semaphore " + lock_) != std::string::npos,
              k.warns)
        << text;
    if (k.warns) {
      EXPECT_EQ(text.rfind("WARN|", 0), 0u) << text;
    }
    s.post();
    EXPECT_EQ(s.getVal(), 1);
    s.unlink();
  }
}

TEST_F(Semaphore, CloseKeepsTheLockHeldUntilPostedThroughAnotherObject) {
  IPC::semaphore a(lock_.c_str(), O_CREAT | O_RDWR, 0600, 1);
  ASSERT_TRUE(a.tryWait());
  a.close();
  EXPECT_FALSE(a);
  IPC::semaphore b(lock_.c_str(), O_RDWR);
  ASSERT_TRUE(b);
  EXPECT_EQ(b.getVal(), 0);
  std::string name = lock_;
  Child probe([&](Child& c) {
    IPC::semaphore s(name.c_str(), O_RDWR);
    c.say(s.tryWait() ? 'g' : 'b');
  });
  EXPECT_EQ(probe.expect(), 'b');
  probe.join();
  b.post();  // same thread, same lock
  EXPECT_EQ(b.getVal(), 1);
}

TEST_F(Semaphore, GuardHoldsForItsScopeAlsoWhenLeftByException) {
  IPC::semaphore s(lock_.c_str(), O_CREAT | O_RDWR, 0600, 1);
  {
    IPC::semGuard g(&s);
    EXPECT_EQ(s.getVal(), 0);
  }
  EXPECT_EQ(s.getVal(), 1);
  try {
    IPC::semGuard g(&s);
    EXPECT_EQ(s.getVal(), 0);
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(s.getVal(), 1);
}

// Names with further slashes (a stream variant can hold them) are locks of
// their own, distinct from names that spell the escape out.
TEST_F(Semaphore, SlashesInsideTheNameMakeDistinctLocks) {
  const std::string slashed = lock_ + "+a/b", spelled = lock_ + "+a%2Fb";
  IPC::semaphore a(slashed.c_str(), O_CREAT | O_RDWR, 0600, 1);
  ASSERT_TRUE(a) << strerror(errno);
  IPC::semaphore b(spelled.c_str(), O_CREAT | O_RDWR, 0600, 1);
  ASSERT_TRUE(b) << strerror(errno);
  ASSERT_TRUE(a.tryWait());
  EXPECT_TRUE(b.tryWait());  // not the lock a holds
  IPC::semaphore again(slashed.c_str(), O_RDWR, 0, 0, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.getVal(), 0);  // the same lock as a, held
  b.post();
  a.post();
  a.unlink();
  b.unlink();
  IPC::semaphore gone(slashed.c_str(), O_RDWR, 0, 0, true);
  EXPECT_FALSE(gone);
}

// Many processes create the same lock at once and count under it: one
// initialises it, all exclude each other, nobody hangs.
TEST_F(Semaphore, ConcurrentCreatorsShareOneLock) {
  constexpr int kids = 8, rounds = 200;
  int* counter = static_cast<int*>(
      mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(counter, MAP_FAILED);
  *counter = 0;
  std::string name = lock_;
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kids; ++i) {
    children.emplace_back(new Child([&](Child& c) {
      c.hear();  // start together
      IPC::semaphore s(name.c_str(), O_CREAT | O_RDWR, 0600, 1);
      if (!s) _exit(3);
      for (int r = 0; r < rounds; ++r) {
        IPC::semGuard g(&s);
        int v = *counter;
        sched_yield();
        *counter = v + 1;
      }
    }));
  }
  for (auto& c : children) c->tell('g');
  for (auto& c : children) EXPECT_EQ(c->join(), 0);
  EXPECT_EQ(*counter, kids * rounds);
  munmap(counter, sizeof(int));
}

TEST_F(SemaphoreSlow, MissingLockIsRetriedForAboutFiveSeconds) {
  long long start = Util::getMS();
  IPC::semaphore s(lock_.c_str(), O_RDWR);
  long long took = Util::getMS() - start;
  EXPECT_FALSE(s);
  EXPECT_GE(took, 4900);
  EXPECT_LT(took, 6500);
  // A lock that appears during the retries is found.
  std::string name = lock_;
  Child creator([&](Child&) {
    Util::wait(1200);
    IPC::semaphore c(name.c_str(), O_CREAT | O_RDWR, 0600, 1);
  });
  start = Util::getMS();
  s.open(lock_.c_str(), O_RDWR);
  EXPECT_TRUE(s);
  EXPECT_LT(Util::getMS() - start, 3000);
  EXPECT_EQ(creator.join(), 0);
}

// ------------------------------------------------------------ shared pages

TEST_F(SharedPage, MasterWritesSizeFieldAndClientsShareTheBytes) {
  IPC::sharedPage m(name_, 100, true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m.len, 100u);
  EXPECT_EQ(shmSize(name_), 104);
  uint32_t field;
  memcpy(&field, m.mapped - 4, 4);
  EXPECT_EQ(field, 100u);  // host order
  for (int i = 0; i < 100; ++i) EXPECT_EQ(m.mapped[i], 0) << i;
  std::string name = name_;
  Child client([&](Child& c) {
    IPC::sharedPage p(name, 7, false, false);
    if (!p || p.len != 100) _exit(2);
    memcpy(p.mapped, "from child", 10);
    c.say('w');
    c.hear();
    _exit(memcmp(p.mapped + 50, "from parent", 11) == 0 ? 0 : 4);
  });
  ASSERT_EQ(client.expect(), 'w');
  EXPECT_EQ(std::string(m.mapped, 10), "from child");
  memcpy(m.mapped + 50, "from parent", 11);
  client.tell('r');
  EXPECT_EQ(client.join(), 0);
}

TEST_F(SharedPage, MissingPageWithoutBackoffFailsAtOnceWithMessage) {
  testutil::LevelGuard level(DIAG_MEDIUM);
  testutil::StderrCapture err;
  long long start = Util::getMS();
  IPC::sharedPage p(name_, 0, false, false);
  long long took = Util::getMS() - start;
  std::string text = err.text();
  EXPECT_FALSE(p);
  EXPECT_EQ(p.mapped, nullptr);
  EXPECT_LT(took, 200);
  EXPECT_NE(text.find("MEDIUM|"), std::string::npos) << text;
  EXPECT_NE(text.find("||OpenFileMapping for page " + name_ + " failed with error code 2\n"),
            std::string::npos)
      << text;
  EXPECT_FALSE(shmExists(name_));
}

TEST_F(SharedPage, EmptyNameOpensNothingAndPrintsNothing) {
  testutil::LevelGuard level(DIAG_DONTEVEN);
  testutil::StderrCapture err;
  IPC::sharedPage p;
  IPC::sharedPage q("", 100, true);
  EXPECT_FALSE(p);
  EXPECT_FALSE(q);
  EXPECT_EQ(q.handle, -1);
  EXPECT_EQ(err.text(), "");
}

TEST_F(SharedPage, RefusesNamesOutsideItsNameSpace) {
  testutil::LevelGuard level(DIAG_MEDIUM);
  for (const std::string& bad : {std::string("vornlock.") + name_, name_ + "/x"}) {
    SCOPED_TRACE(bad);
    testutil::StderrCapture err;
    IPC::sharedPage p(bad, 10, true);
    EXPECT_FALSE(p);
    EXPECT_NE(err.text().find("CreateFileMapping for page " + bad + " failed with error code 22"),
              std::string::npos);
  }
}

// The page lives while any process holds it, and goes with its last holder,
// whether that one closes it or is killed.
TEST_F(SharedPage, PageLivesExactlyAsLongAsSomeProcessHoldsIt) {
  std::string name = name_;
  {
    Child master([&](Child& c) {
      IPC::sharedPage m(name, 64, true);
      memcpy(m.mapped, "kept", 4);
      c.say(m ? 'm' : 'x');
      c.hear();
    });
    ASSERT_EQ(master.expect(), 'm');
    IPC::sharedPage client(name_, 0, false, false);
    ASSERT_TRUE(client);
    master.kill9();
    master.join();
    // Still held by the test: a new client finds the contents.
    IPC::sharedPage again(name_, 0, false, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.len, 64u);
    EXPECT_EQ(std::string(again.mapped, 4), "kept");
    again.close();
    EXPECT_TRUE(shmExists(name_));
    client.close();
    EXPECT_FALSE(shmExists(name_));
  }
  {
    // A crashed only holder leaves the object behind, but nobody sees it:
    // a client finds no page (and leaves the object alone: it may belong to
    // another program), a master a zeroed one.
    Child master([&](Child& c) {
      IPC::sharedPage m(name, 64, true);
      memset(m.mapped, 0x55, 64);
      c.say('m');
      c.hear();
    });
    ASSERT_EQ(master.expect(), 'm');
    master.kill9();
    master.join();
    EXPECT_TRUE(shmExists(name_));
    IPC::sharedPage client(name_, 0, false, false);
    EXPECT_FALSE(client);
    EXPECT_EQ(shmSize(name_), 68);
  }
  {
    Child master([&](Child& c) {
      IPC::sharedPage m(name, 64, true);
      memset(m.mapped, 0x55, 64);
      c.say('m');
      c.hear();
    });
    ASSERT_EQ(master.expect(), 'm');
    master.kill9();
    master.join();
    IPC::sharedPage m(name_, 32, true);
    ASSERT_TRUE(m);
    EXPECT_EQ(shmSize(name_), 36);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(m.mapped[i], 0) << i;
  }
}

TEST_F(SharedPage, AssignmentPassesTheMasterRoleAndClosingKeepsOthersPage) {
  IPC::sharedPage a(name_, 50, true);
  ASSERT_TRUE(a);
  IPC::sharedPage b;
  b = a;
  EXPECT_FALSE(a.master);
  EXPECT_TRUE(b.master);
  EXPECT_TRUE(b);
  EXPECT_NE(a.mapped, b.mapped);  // a mapping of its own
  a.mapped[3] = 'x';
  EXPECT_EQ(b.mapped[3], 'x');
  IPC::sharedPage c(b);  // copies open anew too
  EXPECT_TRUE(c.master);
  EXPECT_EQ(c.len, 50u);
  a.close();
  b.close();
  EXPECT_TRUE(shmExists(name_));
  EXPECT_EQ(c.mapped[3], 'x');
  c.close();
  EXPECT_FALSE(shmExists(name_));
}

// A master joining a smaller existing page grows it, so that its size is
// real; a client never goes past the object, whatever the size field says.
TEST_F(SharedPage, PageIsNeverUsedBeyondTheObjectsSize) {
  IPC::sharedPage small(name_, 10, true);
  memcpy(small.mapped, "0123456789", 10);
  IPC::sharedPage big(name_, 5000, true);
  ASSERT_TRUE(big);
  EXPECT_EQ(big.len, 5000u);
  EXPECT_GE(shmSize(name_), 5004);
  EXPECT_EQ(std::string(big.mapped, 10), "0123456789");
  big.mapped[4999] = 'e';
  // A smaller master neither shrinks it nor loses the contents.
  IPC::sharedPage third(name_, 20, true);
  EXPECT_GE(shmSize(name_), 5004);
  EXPECT_EQ(big.mapped[4999], 'e');
  uint32_t lie = 0xFFFFFFFFu;
  memcpy(big.mapped - 4, &lie, 4);
  IPC::sharedPage client(name_, 0, false, false);
  ASSERT_TRUE(client);
  EXPECT_EQ(client.len, (uint64_t)shmSize(name_) - 4);
  EXPECT_EQ(client.mapped[4999], 'e');
  EXPECT_EQ(client.mapped[client.len - 1], 'e');  // the object's last byte
}

TEST_F(SharedPage, ZeroSizedPageMapsAndUnmaps) {
  IPC::sharedPage m(name_, 0, true);
  ASSERT_TRUE(m);
  IPC::sharedPage c(name_, 0, false, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c.len, 0u);
  c.unmap();
  EXPECT_FALSE(c);
  EXPECT_NE(c.handle, -1);  // unmap keeps the hold
  m.close();
  EXPECT_TRUE(shmExists(name_));
  c.close();
  EXPECT_FALSE(shmExists(name_));
}

// A forked child shares its parent's page objects; whichever of the two
// closes first, the other's hold keeps the page.
TEST_F(SharedPage, ForkedChildHoldsThePageOnItsOwn) {
  std::string name = name_;
  auto page = std::make_unique<IPC::sharedPage>(name_, 16, true);
  {
    Child child([&](Child& c) {
      page->close();
      c.say('c');
      c.hear();
    });
    ASSERT_EQ(child.expect(), 'c');
    EXPECT_TRUE(IPC::sharedPage(name_, 0, false, false));
    child.tell('q');
    child.join();
  }
  Child child([&](Child& c) {
    c.say('r');
    c.hear();
    page->mapped[0] = 'k';
    c.say('w');
    c.hear();
  });
  ASSERT_EQ(child.expect(), 'r');
  page.reset();  // the test's close
  EXPECT_TRUE(shmExists(name_));
  child.tell('w');
  ASSERT_EQ(child.expect(), 'w');
  IPC::sharedPage seen(name_, 0, false, false);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen.mapped[0], 'k');
  seen.close();
  EXPECT_TRUE(shmExists(name_));
  child.tell('q');
  child.join();
  // The child ended without closing: its object is left over, held by no
  // one, so it counts as gone.
  EXPECT_FALSE(IPC::sharedPage(name_, 0, false, false));
}

// Opening and closing race in several processes: a master always gets a
// page, a client that opens one always sees its real size.
TEST_F(SharedPage, OpenAndCloseRaceKeepsPagesConsistent) {
  constexpr int kids = 6;
  std::string name = name_;
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kids; ++i) {
    bool asMaster = i % 2 == 0;
    children.emplace_back(new Child([&, asMaster](Child& c) {
      c.hear();
      long long end = Util::getMS() + 300;
      while (Util::getMS() < end) {
        IPC::sharedPage p(name, 64, asMaster, false);
        if (asMaster && !p) _exit(2);
        if (p && p.len != 64) _exit(3);
      }
    }));
  }
  for (auto& c : children) c->tell('g');
  for (auto& c : children) EXPECT_EQ(c->join(), 0);
  EXPECT_FALSE(shmExists(name_));
}

TEST_F(SharedPage, PreservedPageOutlivesItsCreator) {
  std::string name = name_;
  Child master([&](Child& c) {
    IPC::sharedPage m(name, 8, true);
    memcpy(m.mapped, "preserve", 8);
    c.say('m');
    c.hear();
    m.close();
    c.say('c');
    c.hear();
  });
  ASSERT_EQ(master.expect(), 'm');
  IPC::preservePage(name_);
  master.tell('c');
  ASSERT_EQ(master.expect(), 'c');
  master.tell('q');
  master.join();
  IPC::sharedPage p(name_, 0, false, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::string(p.mapped, 8), "preserve");
  p.close();
  IPC::releasePage("never preserved " + name_);
  EXPECT_TRUE(shmExists(name_));
  IPC::releasePage(name_);
  EXPECT_FALSE(shmExists(name_));
}

// Another program that keeps the object's first byte locked must not make
// an open hang: both modes give up after a bounded wait.
TEST_F(SharedPageSlow, ObjectLockedByAnotherProgramIsGivenUp) {
  int fd = shm_open(("/" + name_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 64), 0);
  struct flock fl;
  memset(&fl, 0, sizeof(fl));
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 0;  // the whole object
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
  testutil::LevelGuard quiet(DIAG_NONE);
  for (bool master : {false, true}) {
    SCOPED_TRACE(master ? "master" : "client");
    long long start = Util::getMS();
    IPC::sharedPage p(name_, 16, master, false);
    long long took = Util::getMS() - start;
    EXPECT_FALSE(p);
    EXPECT_LT(took, 5000);
  }
  ::close(fd);
}

TEST_F(SharedPageSlow, ClientBackoffWaitsAboutNineSeconds) {
  testutil::LevelGuard level(DIAG_FAIL);
  long long start = Util::getMS();
  IPC::sharedPage p(name_, 0, false, true);
  long long took = Util::getMS() - start;
  EXPECT_FALSE(p);
  EXPECT_GE(took, 8900);
  EXPECT_LT(took, 10500);
  // A page that appears meanwhile is found.
  std::string name = name_;
  Child master([&](Child& c) {
    Util::wait(1500);
    IPC::sharedPage m(name, 12, true);
    c.say('m');
    c.hear();
  });
  IPC::sharedPage q(name_, 0, false, true);
  EXPECT_TRUE(q);
  EXPECT_EQ(q.len, 12u);
}

// ------------------------------------------------------------ file pages

TEST_F(SharedFile, MasterCreatesAndRemovesClientsShare) {
  const std::string path = Util::getTmpFolder() + name_;
  testutil::writeFile(path, "old contents");
  testutil::LevelGuard level(DIAG_HIGH);
  testutil::StderrCapture err;
  IPC::sharedFile m(name_, 32, true);
  EXPECT_NE(err.text().find("HIGH|"), std::string::npos);
  ASSERT_TRUE(m);
  EXPECT_EQ(testutil::readFile(path), std::string(32, '\0'));
  memcpy(m.mapped, "file", 4);
  IPC::sharedFile c(name_, 0, false, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c.len, 32u);
  EXPECT_EQ(std::string(c.mapped, 4), "file");
  IPC::sharedFile copy(m);  // a copy of the master keeps the contents
  ASSERT_TRUE(copy);
  EXPECT_EQ(std::string(copy.mapped, 4), "file");
  IPC::sharedFile taker;
  taker = copy;
  EXPECT_FALSE(copy.master);
  copy.close();
  c.close();
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  m.close();
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(SharedFile, MissingFileWithoutBackoffReportsThroughPerror) {
  testutil::LevelGuard level(DIAG_NONE);  // perror ignores the print level
  testutil::StderrCapture err;
  IPC::sharedFile c(name_, 0, false, false);
  EXPECT_FALSE(c);
  EXPECT_EQ(c.handle, -1);
  EXPECT_EQ(err.text(), "open for file " + name_ + " failed: " + strerror(ENOENT) + "\n");
}

// Descriptor 0 would read as "not open" and never be closed or removed.
TEST_F(SharedFile, WorksWithStandardInputClosed) {
  std::string name = name_;
  Child child([&](Child&) {
    ::close(0);
    IPC::sharedFile m(name, 8, true);
    if (!m || m.handle <= 0) _exit(2);
    m.close();
    _exit(access((Util::getTmpFolder() + name).c_str(), F_OK) == 0 ? 3 : 0);
  });
  EXPECT_EQ(child.join(), 0);
}

TEST_F(SharedFileSlow, ClientBackoffWaitsAboutTenSeconds) {
  testutil::StderrCapture err;
  long long start = Util::getMS();
  IPC::sharedFile c(name_, 0, false, true);
  long long took = Util::getMS() - start;
  EXPECT_FALSE(c);
  EXPECT_GE(took, 9900);
  EXPECT_LT(took, 11500);
}

}  // namespace
