// VornAnalyserRAX run as a real child, on pages that another process (a
// forked child of the test) creates and holds.
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "bit.h"
#include "relaccx.h"
#include "shm.h"
#include "test_util.h"

namespace {

using testutil::buildExample;
using testutil::exampleSize;
using testutil::exampleText;

// Copies the bytes of v in host order, with T named by the caller to fix the width. memcpy is used
// because the offsets written here, such as 2 and 26, need not be aligned for T.
template <typename T>
void put(char* p, size_t off, T v) {
  memcpy(p + off, &v, sizeof(v));
}

// A forked child that creates a page as master, lays it out and holds it
// until release() (or until it is killed).
class PageHolder {
 public:
  // Two pipes join the processes: ready brings one status byte back, and hold carries no data, its
  // end of file being the sign to finish. O_CLOEXEC keeps programs executed later from inheriting
  // the write end of hold, which would delay that end of file. If a pipe cannot be made, ok()
  // stays false.
  PageHolder(const std::string& name, unsigned size, std::function<void(char*, size_t)> build) {
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) || pipe2(hold, O_CLOEXEC)) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      IPC::sharedPage page(name, size, true);
      char ok = page ? '1' : '0';
      if (page) build(page.mapped, page.len);
      // Sent after build has run, so the parent cannot start the analyser on a half-written page.
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      char c;
      // Blocks until the last write end of hold is closed, which also happens when the test
      // process dies. The child closed its own copy above; otherwise this read would wait for
      // ever.
      while (read(hold[0], &c, 1) > 0) {
      }
      // The page is closed by hand because _exit runs no destructors. _exit itself keeps the child
      // from running the test program's exit handlers or flushing its copied output buffers.
      page.close();
      _exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char ok = 0;
    // A child that dies before reporting gives end of file, so read returns 0 and ok_ is false.
    // That needs the parent's own write end closed first.
    ok_ = read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
  }
  ~PageHolder() { release(); }
  bool ok() const { return ok_; }
  // Lets the child close the page and end.
  void release() {
    // The descriptor is reset to -1 after closing, so the destructor may call release() again
    // without closing a number that has since been reused.
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    // Waiting here means that the child's page.close() has finished when release() returns.
    reap();
  }
  // Ends the child without closing anything, as a crash would.
  void kill() {
    // The test for a positive pid matters: kill() with -1 would signal all processes the user may
    // signal. The signal goes out before release(), as closing the pipe first could let the child
    // shut down in order.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    release();
  }

 private:
  void reap() {
    if (pid_ <= 0) return;
    int status;
    waitpid(pid_, &status, 0);
    // Marks the child as collected, so later calls neither wait for nor signal a pid that may
    // belong to another process.
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ok_ = false;
};

class AnalyserRAX : public ::testing::Test {
 protected:
  // One name per test object, shared by the holder, the analyser's argument and the cleanup.
  std::string name_ = testutil::uniqueName("rax");
  testutil::RunResult analyse() {
    return testutil::run({testutil::program("VornAnalyserRAX"), name_});
  }
  std::string notReady() { return "Memory structure " + name_ + " is not ready\n"; }
  // The holders remove their pages; this only clears what a failed test
  // may have left behind.
  void TearDown() override { shm_unlink(("/" + name_).c_str()); }
};

}  // namespace

TEST_F(AnalyserRAX, WithoutArgumentPrintsUsageAndFails) {
  std::string prog = testutil::program("VornAnalyserRAX");
  testutil::RunResult r = testutil::run({prog});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The process id stands between these two parts of the line, so they are searched for
  // separately.
  EXPECT_NE(r.err.find("FAIL|VornAnalyserRAX|"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("||Usage: " + prog + " MEMORY_PAGE_NAME\n"), std::string::npos) << r.err;
}

TEST_F(AnalyserRAX, MissingPageIsNotReadyAtOnce) {
  long long start = Util::getMS();
  testutil::RunResult r = analyse();
  EXPECT_LT(Util::getMS() - start, 900);  // no back-off
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, notReady());
  EXPECT_EQ(r.err, "");
}

// A name that is no page of the suite (an object of some other program, or
// one left by a crashed holder) is not ready, and the analyser leaves it
// exactly as it was.
TEST_F(AnalyserRAX, ObjectNobodyHoldsIsNotReadyAndLeftAlone) {
  const std::string path = "/dev/shm/" + name_;
  std::string bytes(200, '\0');
  std::vector<char> example(exampleSize);
  buildExample(example.data(), example.size());
  // The object holds a 4-byte length followed by a complete example, so its contents alone give no
  // reason for the refusal.
  uint32_t size = exampleSize;
  memcpy(&bytes[0], &size, 4);
  memcpy(&bytes[4], example.data(), example.size());
  testutil::writeFile(path, bytes);
  testutil::RunResult r = analyse();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, notReady());
  EXPECT_EQ(testutil::readFile(path), bytes);
}

TEST_F(AnalyserRAX, PrintsTheExamplePageOfAnotherProcess) {
  PageHolder holder(name_, exampleSize, buildExample);
  ASSERT_TRUE(holder.ok());
  testutil::RunResult r = analyse();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(exampleText) + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(AnalyserRAX, PageIsGoneWhenItsHolderEnds) {
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "killed" : "closed");
    PageHolder holder(name_, exampleSize, buildExample);
    ASSERT_TRUE(holder.ok());
    // Printing must work first; otherwise "not ready" below would say nothing about the holder's
    // end.
    ASSERT_EQ(analyse().out, std::string(exampleText) + "\n");
    if (crash) {
      // SIGKILL leaves the holder no chance to call page.close(), so the page must become
      // unavailable without its help.
      holder.kill();
    } else {
      holder.release();
    }
    testutil::RunResult r = analyse();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, notReady());
  }
}

TEST_F(AnalyserRAX, PrintsEveryRecordOfALargePage) {
  const unsigned records = 20000;
  // Records begin at byte 39 and take 36 bytes each, so 20000 of them need 720039 bytes.
  PageHolder holder(name_, 39 + records * 36, [&](char* p, size_t size) {
    Util::RelAccX w(p, false, size);
    w.addField("id", 0x13);
    w.addField("title", 0x31);
    w.setRCount(records);
    for (unsigned i = 0; i < records; ++i) w.setInt("id", i * 3, i);
    w.setString("title", "last", records - 1);
    w.setReady();
  });
  ASSERT_TRUE(holder.ok());
  testutil::RunResult r = analyse();
  EXPECT_EQ(r.status, 0);
  size_t lines = 0;
  for (char c : r.out) lines += c == '\n';
  // One heading, three lines per record (number, id, title) and a closing blank line: 1 + 60000 +
  // 1 = 60002.
  EXPECT_EQ(lines, 1 + 3 * records + 1);
  EXPECT_NE(r.out.find("  #19999:\n    id: 59997\n    title: last\n\n"), std::string::npos);
}

TEST_F(AnalyserRAX, UnreadyOrInvalidPagesAreNotReady) {
  struct Case {
    const char* name;
    unsigned size;
    std::function<void(char*, size_t)> build;
    const char* message;  // expected on stderr, or null for nothing
  };
  // Byte 0 is the ready flag and byte 1 the start of the field table. The 10-byte page sets its
  // flag, so that its size and not its readiness is what gets reported.
  const Case cases[] = {
      {"ready flag not set", exampleSize,
       [](char* p, size_t size) {
         buildExample(p, size);
         p[0] = 0;
       },
       nullptr},
      {"field table start too low", exampleSize,
       [](char* p, size_t size) {
         buildExample(p, size);
         p[1] = 10;
       },
       "Invalid field offset: 10"},
      {"page smaller than the header", 10, [](char* p, size_t) { p[0] = 1; },
       "too small for its 28-byte header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageHolder holder(name_, c.size, c.build);
    ASSERT_TRUE(holder.ok());
    testutil::RunResult r = analyse();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, notReady());
    if (c.message) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}

// Whatever a page holds, the analyser prints what lies inside it, one clear
// line for what does not, and ends with status 0.
TEST_F(AnalyserRAX, DamagedPagesPrintWhatLiesInside) {
  // The example's two records as printed when undamaged; the cases below reuse them where the
  // damage leaves both readable.
  const std::string rec0 = "  #0:\n    id: 5\n    title: abc\n";
  const std::string rec1 = "  #1:\n    id: 0\n    title: \n";
  struct Case {
    const char* name;
    std::function<void(char*)> damage;
    std::string out;
  };
  // The count sits at byte 2 and the record size at byte 6, both 32 bits wide. Ranges end at count
  // - 1 in 64-bit unsigned arithmetic, so count 0 shows 18446744073709551615. Records that cannot
  // be shown share one line. With size 8, record 1 starts at byte 47 instead of 75, and title no
  // longer fits in either record.
  const Case cases[] = {
      {"record count 0", [](char* p) { put<uint32_t>(p, 2, 0); },
       "RelAccX: 0 x 36b @39 (#0 - #18446744073709551615)\n\n"},
      {"record count beyond the page", [](char* p) { put<uint32_t>(p, 2, 0xFFFFFFFF); },
       "RelAccX: 4294967295 x 36b @39 (#0 - #4294967294)\n" + rec0 + rec1 +
           "  #2 - #4294967294: [OUTSIDE BLOCK]\n\n"},
      {"zero record size", [](char* p) { put<uint32_t>(p, 6, 0); },
       "RelAccX: 2 x 0b @39 (#0 - #1)\n  #0 - #1: [EMPTY RECORDS]\n\n"},
      {"huge record size", [](char* p) { put<uint32_t>(p, 6, 0x7FFFFFFF); },
       "RelAccX: 2 x 2147483647b @39 (#0 - #1)\n  #0 - #1: [OUTSIDE BLOCK]\n\n"},
      {"field past the record", [](char* p) { put<uint32_t>(p, 6, 8); },
       "RelAccX: 2 x 8b @39 (#0 - #1)\n  #0:\n    id: 5\n    title: [OUTSIDE RECORD]\n"
       "  #1:\n    id: 0\n    title: [OUTSIDE RECORD]\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageHolder holder(name_, exampleSize, [&](char* p, size_t size) {
      // The example is laid out first, since building it afterwards would overwrite the damage.
      buildExample(p, size);
      c.damage(p);
    });
    ASSERT_TRUE(holder.ok());
    testutil::RunResult r = analyse();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(AnalyserRAX, FieldTablePastThePageIsCut) {
  PageHolder holder(name_, exampleSize, [](char* p, size_t size) {
    buildExample(p, size);
    // Bytes 26 and 27 hold the offset of the first record. At 65535 both records lie past the
    // page, and the field table that should end there is cut with a message on stderr.
    put<uint16_t>(p, 26, 0xFFFF);
  });
  ASSERT_TRUE(holder.ok());
  testutil::RunResult r = analyse();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Field table runs past the end of the memory structure"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "RelAccX: 2 x 36b @65535 (#0 - #1)\n  #0 - #1: [OUTSIDE BLOCK]\n\n");
}
