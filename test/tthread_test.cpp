#include "tthread.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>

#include "test_util.h"

namespace {
// A gate that a thread waits at until the test opens it.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> passed{0};
};

void waitAtGate(void* arg) {
  Gate* g = static_cast<Gate*>(arg);
  while (!g->open.load()) usleep(1000);
  g->passed.fetch_add(1);
}

void countUp(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }

// Waits until the thread's function has returned on its own.
bool waitUntilNotJoinable(const tthread::thread& t) {
  for (int i = 0; i < 5000 && t.joinable(); ++i) usleep(1000);
  return !t.joinable();
}

long vmSizeKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 7, "VmSize:") == 0) return strtol(line.c_str() + 7, nullptr, 10);
  }
  return -1;
}

// Death tests re-run this binary, so that threads started by the parent and
// its id table do not carry over into the child.
class TThread : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
}  // namespace

TEST_F(TThread, MutexGuardExcludesOtherThreads) {
  struct Shared {
    tthread::mutex m;
    long counter = 0;
  } shared;
  auto work = [](void* arg) {
    Shared* s = static_cast<Shared*>(arg);
    for (int i = 0; i < 100000; ++i) {
      tthread::lock_guard<tthread::mutex> guard(s->m);
      long v = s->counter;
      s->counter = v + 1;
    }
  };
  tthread::thread a(work, &shared);
  tthread::thread b(work, &shared);
  a.join();
  b.join();
  EXPECT_EQ(shared.counter, 200000);
}

TEST_F(TThread, JoinWaitsForTheFunctionAndEndsJoinable) {
  Gate g;
  tthread::thread t(waitAtGate, &g);
  EXPECT_TRUE(t.joinable());
  EXPECT_NE(t.get_id(), tthread::thread::id());
  g.open = true;
  t.join();
  EXPECT_EQ(g.passed.load(), 1);
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(t.get_id(), tthread::thread::id(0));
  t.join();  // not joinable any more: does nothing
}

TEST_F(TThread, FunctionThatReturnedMakesThreadNotJoinable) {
  std::atomic<int> n{0};
  tthread::thread t(countUp, &n);
  ASSERT_TRUE(waitUntilNotJoinable(t));
  EXPECT_EQ(n.load(), 1);
  EXPECT_EQ(t.get_id(), tthread::thread::id());
  t.detach();  // does nothing
  EXPECT_FALSE(t.joinable());
}

TEST_F(TThread, DestroyingDetachedRunningThreadIsSafe) {
  Gate g;
  {
    tthread::thread t(waitAtGate, &g);
    t.detach();
    EXPECT_FALSE(t.joinable());
    EXPECT_EQ(t.get_id(), tthread::thread::id());
  }
  g.open = true;
  for (int i = 0; i < 5000 && g.passed.load() == 0; ++i) usleep(1000);
  EXPECT_EQ(g.passed.load(), 1);
}

// A detached thread that finishes just as its object is destroyed must not
// touch the destroyed object (ASan sees it if it does).
TEST_F(TThread, DetachedThreadsFinishingDuringDestructionTouchNothing) {
  std::atomic<int> n{0};
  const int count = 2000;
  for (int i = 0; i < count; ++i) {
    tthread::thread* t = new tthread::thread(countUp, &n);
    t->detach();
    // Varying spins move the destruction across the thread's finish.
    for (int spin = 0; n.load() < i + 1 && spin < (i % 64) * 50; ++spin) {
    }
    delete t;
  }
  for (int i = 0; i < 10000 && n.load() < count; ++i) usleep(1000);
  EXPECT_EQ(n.load(), count);
  usleep(50000);  // lets the last threads leave their start routine
}

// Threads whose function returned before join or destruction are still
// released: hundreds of them must not keep their stacks.
TEST_F(TThread, FinishedThreadsDoNotKeepTheirStacks) {
  std::atomic<int> n{0};
  long before = vmSizeKb();
  for (int i = 0; i < 400; ++i) {
    tthread::thread t(countUp, &n);
    ASSERT_TRUE(waitUntilNotJoinable(t));
    if (i % 2) t.join();
  }
  long grown = vmSizeKb() - before;
  EXPECT_EQ(n.load(), 400);
  EXPECT_LT(grown, 1024L * 1024) << "KiB of address space kept by 400 finished threads";
}

TEST_F(TThread, DestroyingJoinableThreadEndsProcess) {
  EXPECT_EXIT(
      {
        Gate g;  // never opened
        tthread::thread t(waitAtGate, &g);
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

TEST_F(TThread, ExceptionLeavingFunctionEndsProcess) {
  EXPECT_EXIT(
      {
        tthread::thread t([](void*) { throw std::runtime_error("x"); }, nullptr);
        t.join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

TEST_F(TThread, IdsCountFromOneInOrderOfFirstRequest) {
  EXPECT_EXIT(
      {
        Gate g;
        tthread::thread a(waitAtGate, &g);
        tthread::thread b(waitAtGate, &g);
        int bad = 0;
        if (b.get_id() != tthread::thread::id(1)) bad |= 1;
        if (a.get_id() != tthread::thread::id(2)) bad |= 2;
        if (b.get_id() != tthread::thread::id(1)) bad |= 4;
        if (tthread::this_thread::get_id() != tthread::thread::id(3)) bad |= 8;
        if (tthread::this_thread::get_id() != tthread::thread::id(3)) bad |= 16;
        g.open = true;
        a.join();
        b.join();
        if (a.get_id() != tthread::thread::id(0)) bad |= 32;
        exit(bad);
      },
      ::testing::ExitedWithCode(0), "");
}

// With a default stack far larger than the address space, the system
// refuses every new thread.
TEST_F(TThread, RefusedThreadIsNotJoinableAndNeverRuns) {
  EXPECT_EXIT(
      {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, (size_t)1 << 52);
        pthread_setattr_default_np(&attr);
        std::atomic<int> n{0};
        int bad = 0;
        {
          tthread::thread t(countUp, &n);
          if (t.joinable()) bad |= 1;
          if (t.get_id() != tthread::thread::id()) bad |= 2;
          t.join();
          t.detach();
        }
        usleep(20000);
        if (n.load() != 0) bad |= 4;
        exit(bad);
      },
      ::testing::ExitedWithCode(0), "FAIL\\|.*\\|\\|Could not start thread: ");
}

TEST_F(TThread, HardwareConcurrencyIsProcessorsOnline) {
  EXPECT_EQ(tthread::thread::hardware_concurrency(), (unsigned)sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GE(tthread::thread::hardware_concurrency(), 1u);
}
