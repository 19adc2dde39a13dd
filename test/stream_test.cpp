/*
 * Tests how stream names are cleaned, how a stream's settings are looked up, how a running input
 * is recognised and how an input program is started. A case writes a packed configuration into the
 * shared page under the configuration lock, calls the function in question, and compares its
 * result and its log lines on stderr. The fixture keeps the page open until the case ends, then
 * checks that the lock is free before removing it. Cases that start real programs run a copy of
 * stream_helper from a temporary folder; the input started there reports its arguments and
 * descriptors in files, which the case reads back after the run.
 */
#include "stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bit.h"
#include "shm.h"
#include "test_util.h"
#include "vorn.h"

namespace {

// The configuration page and its locks have names fixed for the whole
// machine.
const bool privateShm = testutil::ownShm("vorn-test-shm");

const char* const confPage = "VrnConf";
// This lock appears in /dev/shm as "vornlock.VrnConfLock", a name
// UnusableConfigurationLockIsRefused builds by hand.
const char* const confLock = "/VrnConfLock";

// Builds a log line as level, program, process id, an empty field and text, for example
// "FAIL|prog|123||text" with a line end. The id is that of the calling process, so a message
// logged by a forked child does not match.
std::string line(const char* level, const std::string& text) {
  return std::string(level) + "|" + program_invocation_short_name + "|" + std::to_string(getpid()) +
         "||" + text + "\n";
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// True when nobody holds the named lock (or it does not exist).
bool lockFree(const std::string& name) {
  // Opened without O_CREAT, so that asking about a lock does not create it.
  IPC::semaphore s(name.c_str(), O_RDWR, 0, 0, true);
  if (!s) return true;
  if (!s.tryWait()) return false;
  // A successful tryWait has taken the lock, so it is given back; otherwise the probe itself would
  // leave it held.
  s.post();
  return true;
}

// Passes over a lock that cannot be opened, so teardown may name locks that no case created.
void unlinkLock(const std::string& name) {
  IPC::semaphore s(name.c_str(), O_RDWR, 0, 0, true);
  if (s) s.unlink();
}

// The configuration page as the controller keeps it: a master page
// written under the configuration lock.
class ConfPage {
 public:
  // The ASSERTs end only this method and mark the test as failed; the calling test body goes on.
  // Calling it again replaces the configuration, as several cases do.
  void write(const std::string& bytes, unsigned int size = 4194304) {
    page_.init(confPage, size, true);
    ASSERT_TRUE(page_);
    IPC::semaphore lock(confLock, O_CREAT | O_RDWR, 0777, 1);
    ASSERT_TRUE(lock);
    IPC::semGuard guard(&lock);
    // Clears the whole page first, so that no tail of a longer earlier configuration remains
    // behind a shorter one.
    memset(page_.mapped, 0, page_.len);
    // Bytes beyond the page's length are cut off rather than written past the mapping.
    memcpy(page_.mapped, bytes.data(), std::min<size_t>(bytes.size(), page_.len));
  }
  void write(const JSON::Value& conf) { write(conf.toPacked()); }
  void close() { page_.close(); }

 private:
  // Kept as a member so that the page stays mapped after write() returns, while the code under
  // test or a started program reads it.
  IPC::sharedPage page_;
};

// Holds a lock from a child process until released or destroyed.
class LockHolder {
 public:
  // With die, the child ends while holding the lock, abandoning it.
  explicit LockHolder(const std::string& name, bool die = false) {
    // The first pipe brings one byte from the child, telling whether it got the lock; the second
    // tells the child to let go. If either cannot be made, no child is forked and held() stays
    // false.
    int ready[2];
    if (pipe(ready) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release_[1]);
      IPC::semaphore s(name.c_str(), O_CREAT | O_RDWR, 0777, 1);
      char ok = (s && s.tryWait()) ? 1 : 0;
      // With die, _exit ends the child without running the destructor of s or posting it, so the
      // lock stays taken by a process that is gone.
      if (write(ready[1], &ok, 1) != 1 || die) _exit(3);
      char c;
      // Nothing is ever written to this pipe. The read returns 0 once the parent closes its write
      // end, which works only because the child has closed its own copy of that end. A read
      // interrupted by a signal is repeated.
      while (read(release_[0], &c, 1) < 0 && errno == EINTR) {
      }
      s.post();
      // _exit keeps the child from returning into the test and running the parent's cleanup a
      // second time.
      _exit(0);
    }
    ::close(ready[1]);
    ::close(release_[0]);
    char ok = 0;
    // Blocks until the child has tried the lock. The parent's copy of the write end is already
    // closed, so a child that ends early gives a read of 0 bytes instead of a hang, and held_ is
    // false.
    held_ = read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
    // Returns only when the child has been reaped or the wait has run out, so that the lock's
    // holder is gone before the case looks at it.
    if (die) wait();
  }
  // Closing the pipe must come before the wait, since it is what makes the child post the lock and
  // end.
  ~LockHolder() {
    if (release_[1] >= 0) ::close(release_[1]);
    wait();
  }
  bool held() const { return held_; }
  // Polls up to 1000 times with 10 ms between, about 10 s, so a stuck child cannot block the tests
  // for good. Setting pid_ to -1 makes a second call do nothing, as happens when a holder made
  // with die is destroyed.
  void wait() {
    if (pid_ <= 0) return;
    int status;
    for (int i = 0; i < 1000 && waitpid(pid_, &status, WNOHANG) == 0; ++i) Util::sleep(10);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  // -1 marks an end that was never opened, which the destructor then leaves alone.
  int release_[2] = {-1, -1};
  bool held_ = false;
};

// A configuration: the streams "cam" (source, bitrate, mode) and
// "live_cam.1", and the input Alpha for "/*.mp4" that needs "bitrate" and
// may take "mode".
JSON::Value baseConfig() {
  JSON::Value c;
  JSON::Value& cam = c["streams"]["cam"];
  cam["source"] = "/media/a.mp4";
  cam["bitrate"] = 500;
  cam["mode"] = "x y";
  c["streams"]["live_cam.1"]["source"] = "rtmp://host/app";
  JSON::Value& alpha = c["capabilities"]["inputs"]["A"];
  alpha["name"] = "Alpha";
  alpha["source_match"] = "/*.mp4";
  alpha["priority"] = 9;
  alpha["required"]["bitrate"]["option"] = "--bitrate";
  alpha["optional"]["mode"]["option"] = "--mode";
  // Neither stream has a value for "absent", so the cases can see that an optional parameter
  // without a value adds no argument.
  alpha["optional"]["absent"]["option"] = "--absent";
  return c;
}

// Every case leaves the configuration lock free, and removes it.
class Stream : public ::testing::Test {
 protected:
  void TearDown() override {
    page_.close();
    // Must come before the unlink: lockFree() also returns true for a lock that does not exist, so
    // afterwards the check could not fail.
    EXPECT_TRUE(lockFree(confLock)) << "the configuration lock was left held";
    unlinkLock(confLock);
    for (const std::string& s : inputLocks_) unlinkLock("/VrnInpt" + s);
  }
  ConfPage page_;
  // Stream names in their cleaned form, without the "/VrnInpt" prefix. A case adds the names whose
  // input locks it or a started program may create, and teardown removes them.
  std::vector<std::string> inputLocks_;
};

}  // namespace

TEST(StreamName, SanitizeName) {
  struct Case {
    std::string in, out;
  };
  // The rows show where cleaning stops. In "My Stream!" the space turns into the first "+"; "My"
  // before it is lowercased, while "Stream!" after it keeps its case and its "!". Without a "+",
  // as in "Live_Cam.1!", the whole name is cleaned and the "!" dropped. A cut at "?" leaves the
  // case alone when there is no "+" ("ABC?x"), but "Base+Var?q=1 more" still gets a lowercase
  // base. Shell characters and line ends after a "+" survive, so later steps must cope with them.
  const Case cases[] = {
      {"My Stream!", "my+Stream!"},
      {"Live_Cam.1!", "live_cam.1"},
      {"ABC?x", "ABC"},
      {"", ""},
      {"?", ""},
      {"a?b?c", "ab"},  // cut at the last "?"; the rest is still cleaned
      {"A!b?Z", "Ab"},
      {"x+", "x+"},
      {"+", "+"},
      {" lead", "+lead"},
      {"Base+Var?q=1 more", "base+Var"},
      {"a b+c", "a+b+c"},
      {"Ab\xC3\xA9/../\x01\xff.C", "ab...c"},  // ASCII only, whatever the locale
      {"ÄÖ?", ""},
      {std::string("a\0b", 3), "ab"},
      {"cam+a;b`c`$(d)\n'\"", "cam+a;b`c`$(d)\n'\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string s = c.in;
    Util::sanitizeName(s);
    EXPECT_EQ(s, c.out);
  }
}

TEST_F(Stream, GetStreamConfigByBaseName) {
  page_.write(baseConfig());
  JSON::Value cam = Util::getStreamConfig("cam");
  EXPECT_EQ(cam, baseConfig()["streams"]["cam"]);
  // The variant after "+" plays no part in the lookup: the cleaned name is "live_cam.1+variant"
  // and the settings found are those of "live_cam.1".
  EXPECT_EQ(Util::getStreamConfig("Live_Cam.1+variant"), baseConfig()["streams"]["live_cam.1"]);
  EXPECT_EQ(Util::getStreamConfig("CAM?x=1"), JSON::Value());  // the cut keeps case: "CAM"

  testutil::LevelGuard level(DIAG_MEDIUM);
  testutil::StderrCapture err;
  EXPECT_TRUE(Util::getStreamConfig("Other Name").isNull());
  // The message carries the cleaned name, with the space turned into "+", and not the text the
  // caller passed.
  EXPECT_EQ(err.text(), line("MEDIUM", "Stream other+Name not configured"));
}

TEST_F(Stream, GetStreamConfigRefusesLongNamesAndMissingPages) {
  testutil::LevelGuard level(DIAG_MEDIUM);
  {
    testutil::StderrCapture err;
    EXPECT_TRUE(Util::getStreamConfig(std::string(101, 'a')).isNull());
    EXPECT_EQ(err.text(), line("FAIL", "Stream opening denied: " + std::string(101, 'a') +
                                           " is longer than 100 characters (101)."));
  }
  page_.write(baseConfig());
  {
    testutil::StderrCapture err;
    // 100 characters is the longest name accepted, so this call gets as far as the lookup and
    // fails there instead.
    EXPECT_TRUE(Util::getStreamConfig(std::string(100, 'a')).isNull());
    EXPECT_TRUE(contains(err.text(), "not configured"));
  }
  page_.close();
  // No page: no back-off, just not configured.
  long long before = Util::getMS();
  testutil::StderrCapture err;
  EXPECT_TRUE(Util::getStreamConfig("cam").isNull());
  EXPECT_LT(Util::getMS() - before, 900);
  EXPECT_TRUE(contains(err.text(), "Stream cam not configured"));
}

// A child holds the configuration lock for 300 ms while the parent asks for a stream. If the
// lookup did not wait for the lock, it would return at once and the final time check would fail.
TEST_F(Stream, GetStreamConfigReadsUnderTheLock) {
  page_.write(baseConfig());
  long long before = 0;
  {
    // Creates the lock if need be and keeps it open, as the child opens it without O_CREAT.
    IPC::semaphore lock(confLock, O_CREAT | O_RDWR, 0777, 1);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
      IPC::semaphore l(confLock, O_RDWR);
      l.wait();
      char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(1);
      Util::sleep(300);
      l.post();
      _exit(0);
    }
    char c;
    // The child writes its byte after taking the lock, so the clock starts when the lock is surely
    // held.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    before = Util::getMS();
    EXPECT_EQ(Util::getStreamConfig("cam"), baseConfig()["streams"]["cam"]);
    int status;
    waitpid(pid, &status, 0);
  }
  // 200 rather than 300, since some of the holding time may pass before the parent reads its
  // clock.
  EXPECT_GE(Util::getMS() - before, 200);
}

// Damaged and hostile pages: every read stays inside the page, allocates
// nothing from declared sizes, and ends with a neutral result and the lock
// posted.
TEST_F(Stream, HostilePagesGiveNeutralResults) {
  JSON::Value conf = baseConfig();
  // The input needs a parameter no stream has, so that no start gets past
  // reading the page.
  conf["capabilities"]["inputs"]["A"]["required"]["nowhere"]["option"] = "--nowhere";
  const std::string valid = conf.toPacked();
  std::vector<std::string> pages;
  // Takes the first 1, 4, 7 and so on bytes of the packed configuration, so the data breaks off at
  // many different places.
  for (size_t cut = 1; cut < valid.size(); cut += 3) pages.push_back(valid.substr(0, cut));
  pages.push_back(std::string(4096, '\xff'));
  pages.push_back(std::string(4096, '\0'));
  pages.push_back(std::string(1, '\xe0'));
  // An object whose first member declares a 60000-byte name, and one whose
  // string value declares 2 GiB.
  pages.push_back(std::string("\xe0\xea\x60streams", 10));
  // The explicit length is needed because the literal contains zero bytes. It is split before
  // "cam" and "abc" because a hex escape takes in every hex digit that follows, and those letters
  // are hex digits.
  pages.push_back(
      std::string("\xe0\x00\x07streams\xe0\x00\x03"
                  "cam\x02\x7f\xff\xff\xff"
                  "abc",
                  25));
  pages.push_back(
      std::string("\xe0\x00\x07streams\xe0\x00\x03"
                  "cam\xe0\x00",
                  17));
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    // The page is made as long as the bytes, so a length declared in the data can point beyond the
    // page's end.
    page_.write(pages[i], (unsigned int)pages[i].size());
    testutil::StderrCapture quiet;
    JSON::Value got = Util::getStreamConfig("cam");
    // Some cuts leave part of the stream readable, so both null and an object are accepted; what
    // matters is that the call returns.
    EXPECT_TRUE(got.isNull() || got.isObject());
    EXPECT_FALSE(Util::startInput("cam", "/m/a.mp4"));
    EXPECT_FALSE(Util::startInput("cam"));
    quiet.text();
    // An ASSERT, because the next round's write() takes the same lock and would wait on one left
    // held.
    ASSERT_TRUE(lockFree(confLock));
  }
}

TEST_F(Stream, StreamAliveFollowsTheInputLock) {
  std::string name = testutil::uniqueName("alive");
  inputLocks_.push_back(name);
  EXPECT_FALSE(Util::streamAlive(name));  // no lock at all
  {
    IPC::semaphore own(("/VrnInpt" + name).c_str(), O_CREAT | O_RDWR, 0777, 1);
    EXPECT_FALSE(Util::streamAlive(name));  // exists, free
    EXPECT_TRUE(lockFree("/VrnInpt" + name));
    ASSERT_TRUE(own.tryWait());
    // The answer depends on the lock being held, not on who holds it.
    EXPECT_TRUE(Util::streamAlive(name));  // held by this very thread
    own.post();
  }
  {
    LockHolder holder("/VrnInpt" + name);
    ASSERT_TRUE(holder.held());
    EXPECT_TRUE(Util::streamAlive(name));
  }
  EXPECT_FALSE(Util::streamAlive(name));
  // The child has ended without posting. The next query must report the abandoned lock, answer
  // that no input runs, and leave the lock usable, as the last check shows.
  LockHolder died("/VrnInpt" + name, true);
  ASSERT_TRUE(died.held());
  testutil::StderrCapture err;
  EXPECT_FALSE(Util::streamAlive(name));
  EXPECT_TRUE(contains(err.text(), "Consistency error caught on semaphore /VrnInpt" + name));
  EXPECT_TRUE(lockFree("/VrnInpt" + name));
}

// The part after "+" is kept as given, slashes included; its input lock
// works all the same, so a running input is seen.
TEST_F(Stream, StreamAliveWithASlashInTheVariant) {
  std::string name = testutil::uniqueName("alive") + "+live/hd";
  inputLocks_.push_back(name);
  EXPECT_FALSE(Util::streamAlive(name));
  LockHolder holder("/VrnInpt" + name);
  ASSERT_TRUE(holder.held());
  EXPECT_TRUE(Util::streamAlive(name));
}

TEST_F(Stream, StartInputRefusals) {
  JSON::Value conf = baseConfig();
  conf["streams"]["bare"]["source"] = "/media/b.mp4";
  page_.write(conf);
  struct Case {
    const char* what;
    std::string name, source;
    std::vector<std::string> lines;
  };
  // With the "!" added below the name has 102 characters, yet the message says 101: the length is
  // measured after cleaning has dropped the "!".
  const std::string tooLong(101, 'x');
  const Case cases[] = {
      {"too long",
       tooLong + "!",
       "",
       {line("FAIL",
             "Stream opening denied: " + tooLong + " is longer than 100 characters (101).")}},
      {"not configured, no source",
       "nosuch",
       "",
       {line("HIGH", "Stream nosuch not configured - attempting to ignore"),
        line("MEDIUM", "Stream nosuch not configured, no source manually given, cannot start")}},
      {"no input fits",
       "cam",
       "/media/a.mkv",
       {line("FAIL", "No compatible input found for stream cam: /media/a.mkv")}},
      {"required parameter missing",
       "bare",
       "",
       {line("FAIL", "Required parameter bitrate for stream bare missing")}},
      {"not configured, given source",
       "nosuch",
       "/media/c.mp4",
       {line("FAIL", "Required parameter bitrate for stream nosuch missing")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::LevelGuard level(DIAG_HIGH);
    testutil::StderrCapture err;
    EXPECT_FALSE(Util::startInput(c.name, c.source));
    const std::string text = err.text();
    // Looks for the expected lines instead of comparing the whole text, as other messages may be
    // logged at this level too.
    for (const std::string& l : c.lines) EXPECT_TRUE(contains(text, l)) << text;
    EXPECT_TRUE(lockFree(confLock));
  }

  // The page can be opened but holds nothing except zeros, since write() has wiped the earlier
  // configuration. It is refused with the same message as a missing page.
  page_.write(std::string(64, '\0'));
  testutil::StderrCapture err;
  EXPECT_FALSE(Util::startInput("cam", "/media/a.mp4"));
  EXPECT_EQ(err.text(),
            line("FAIL", "Configuration not available, aborting! Is VornController running?"));
}

// Every pattern of a considered input is checked and logged, also after an
// earlier one matched. The stream lacks the required "bitrate", so the
// start ends before anything is forked.
TEST_F(Stream, EveryPatternOfAnInputIsChecked) {
  JSON::Value conf = baseConfig();
  conf["streams"]["bare"]["source"] = "/media/b.mp4";
  JSON::Value& match = conf["capabilities"]["inputs"]["A"]["source_match"];
  // Back to null first, because baseConfig() has put a string here and the patterns must form an
  // array.
  match = JSON::Value();
  match.append("/*");
  match.append("rtmp://*");
  match.append("*.mp4");
  page_.write(conf);
  testutil::LevelGuard level(DIAG_MEDIUM);
  testutil::StderrCapture err;
  EXPECT_FALSE(Util::startInput("bare"));
  const std::string text = err.text();
  // The source "/media/b.mp4" fits the first and third patterns but not the second, so both a
  // match and a miss are followed by further checks.
  for (const char* pattern : {"/*", "rtmp://*", "*.mp4"}) {
    EXPECT_TRUE(
        contains(text, line("MEDIUM", std::string("Checking input A: Alpha (") + pattern + ")")))
        << pattern << "\n"
        << text;
  }
  EXPECT_TRUE(contains(text, line("FAIL", "Required parameter bitrate for stream bare missing")));
}

TEST_F(Stream, StartInputLeavesARunningInputAlone) {
  page_.write(baseConfig());
  inputLocks_.push_back("cam+v");
  LockHolder holder("/VrnInptcam+v");
  ASSERT_TRUE(holder.held());
  testutil::LevelGuard level(DIAG_MEDIUM);
  testutil::StderrCapture err;
  // "Cam+v" is cleaned to "cam+v", the name of the held lock, variant included. The result is true
  // though nothing is started, and the exact text comparison shows that no later step logged
  // anything.
  EXPECT_TRUE(Util::startInput("Cam+v"));
  EXPECT_EQ(err.text(), line("MEDIUM", "Stream cam+v already active; continuing"));
}

TEST_F(Stream, StreamNameLimitIsCheckedBeforeThePageIsOpened) {
  // No page at all: opening it would back off for about 9 s.
  long long before = Util::getMS();
  testutil::StderrCapture err;
  EXPECT_FALSE(Util::startInput(std::string(101, 'a')));
  EXPECT_LT(Util::getMS() - before, 900);
  EXPECT_TRUE(contains(err.text(), "is longer than 100 characters (101)."));
}

// Something that is no lock where the configuration lock belongs: both
// readers of the page refuse with the system's reason and leave it there.
TEST_F(Stream, UnusableConfigurationLockIsRefused) {
  // On the machine's own /dev/shm this would disturb everything else using
  // the configuration lock.
  if (!privateShm) GTEST_SKIP() << "needs a /dev/shm of its own";
  page_.write(baseConfig());  // a page, so that startInput does not back off
  // write() has just created the lock, and its name must be free for the folder made below.
  unlinkLock(confLock);
  const std::string dir = "/dev/shm/vornlock.VrnConfLock";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // Removes the folder also when an ASSERT ends the case early, and before teardown, which opens
  // the same lock name again.
  struct Remove {
    std::string path;
    ~Remove() { rmdir(path.c_str()); }
  } remove{dir};
  // What the system says to anyone opening that name.
  ASSERT_LT(shm_open("/vornlock.VrnConfLock", O_RDWR | O_CREAT, 0777), 0);
  // Takes the reason from the errno of the failed shm_open just above, so the expected text is not
  // tied to one particular error.
  const std::string refused =
      line("FAIL",
           std::string("Could not open the configuration lock /VrnConfLock: ") + strerror(errno));
  {
    testutil::StderrCapture err;
    EXPECT_TRUE(Util::getStreamConfig("cam").isNull());
    EXPECT_EQ(err.text(), refused);
  }
  testutil::StderrCapture err;
  EXPECT_FALSE(Util::startInput("cam", "/media/a.mp4"));
  EXPECT_EQ(err.text(), refused);
  struct stat st;
  EXPECT_TRUE(stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

namespace {
// A suite name of its own lets a test filter pick or leave out the cases that wait for seconds.
class StreamSlow : public Stream {};
}  // namespace

TEST_F(StreamSlow, MissingPageAfterBackoff) {
  long long before = Util::getMS();
  testutil::StderrCapture err;
  EXPECT_FALSE(Util::startInput("cam", "/media/a.mp4"));
  long long took = Util::getMS() - before;
  EXPECT_TRUE(contains(err.text(), line("FAIL",
                                        "Configuration not available, aborting! Is "
                                        "VornController running?")));
  // The back-off takes about 9 s. The lower bound shows that the retries took place; the upper one
  // leaves room for a busy machine.
  EXPECT_GE(took, 8500);
  EXPECT_LT(took, 15000);
}

// ---- starting real programs

namespace {

// A temporary folder holding a copy of stream_helper and VornIn<name> links
// to it, so that the copy's own folder is where startInput looks for inputs.
class StreamStart : public Stream {
 protected:
  // dir_ holds the resolved path because it is compared with the path the input was started under,
  // and a link in the way could give another spelling. It ends with a slash, so file names are
  // simply appended.
  void SetUp() override {
    char tmpl[] = "/tmp/vorn_stream_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char real[PATH_MAX];
    ASSERT_NE(realpath(tmpl, real), nullptr);
    dir_ = std::string(real) + "/";
    const std::string helper =
        testutil::readFile(std::string(VORN_TEST_BIN_DIR) + "/stream_helper");
    ASSERT_FALSE(helper.empty());
    testutil::writeFile(dir_ + "stream_helper", helper);
    ASSERT_EQ(chmod((dir_ + "stream_helper").c_str(), 0755), 0);
    for (const char* name : {"Alpha", "First", "Second", "High", "Exact", "Never"}) {
      // The helper picks its role from the name it is called by, so a link turns the same program
      // into an input. The relative target resolves inside the temporary folder.
      ASSERT_EQ(symlink("stream_helper", (dir_ + "VornIn" + name).c_str()), 0);
    }
  }
  // The folder holds only files and links, so unlinking its entries is enough to let rmdir
  // succeed. If SetUp failed early, dir_ is empty and opendir fails. The base teardown has to be
  // called explicitly, or the lock check would be lost.
  void TearDown() override {
    if (DIR* d = opendir(dir_.c_str())) {
      while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) unlink((dir_ + e->d_name).c_str());
      }
      closedir(d);
    }
    rmdir(dir_.c_str());
    Stream::TearDown();
  }

  testutil::RunResult start(const std::string& name, const std::string& source, int level = 3,
                            bool fork = true) {
    // A "release" left by an earlier run would let the next input end at once instead of holding
    // its lock until startInput has seen it.
    unlink((dir_ + "release").c_str());
    std::string sanitized = name;
    // The lock is named after the cleaned stream name, while the helper gets the name as given so
    // that startInput does the cleaning itself.
    Util::sanitizeName(sanitized);
    inputLocks_.push_back(sanitized);
    return testutil::run({dir_ + "stream_helper", "start", name, source, fork ? "fork" : "nofork",
                          std::to_string(level)},
                         "", 30000);
  }
  // The arguments the input program was given; empty when it never ran.
  std::vector<std::string> args(const std::string& input) {
    std::string all = testutil::readFile(dir_ + "args.VornIn" + input);
    std::vector<std::string> out;
    size_t from = 0;
    // Splits at the zero bytes, so arguments that are empty or contain spaces or line ends come
    // back unchanged.
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] == '\0') {
        out.push_back(all.substr(from, i - from));
        from = i + 1;
      }
    }
    return out;
  }
  std::vector<std::string> expected(const std::string& input, std::vector<std::string> rest) {
    rest.insert(rest.begin(), dir_ + "VornIn" + input);
    return rest;
  }
  std::string dir_;
};

}  // namespace

TEST_F(StreamStart, ArgumentListFollowsTheConfigurationAndPrintLevel) {
  JSON::Value conf = baseConfig();
  conf["streams"]["dbg"] = conf["streams"]["cam"];
  conf["streams"]["dbg"]["dbg"] = 7;
  conf["capabilities"]["inputs"]["A"]["optional"]["dbg"]["option"] = "--debug";
  page_.write(conf);
  struct Case {
    const char* what;
    std::string name, source;
    int level;
    std::vector<std::string> rest;
  };
  // The expected order is required parameters first, then optional ones by key, so "dbg" comes
  // before "mode". Print level 3 adds no "--debug" but 4 does. In the last row the stream's own
  // value 7 is passed and the print level 5 is not, so the option appears once.
  const Case cases[] = {
      {"print level 3",
       "cam",
       "",
       3,
       {"-s", "cam", "/media/a.mp4", "--bitrate", "500", "--mode", "x y"}},
      {"print level 4",
       "cam",
       "",
       4,
       {"-s", "cam", "/media/a.mp4", "--debug", "4", "--bitrate", "500", "--mode", "x y"}},
      {"a given source and a variant",
       "Cam+Var",
       "/given/b.mp4",
       4,
       {"-s", "cam+Var", "/given/b.mp4", "--debug", "4", "--bitrate", "500", "--mode", "x y"}},
      {"the parameters give --debug",
       "dbg",
       "",
       5,
       {"-s", "dbg", "/media/a.mp4", "--bitrate", "500", "--debug", "7", "--mode", "x y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::RunResult r = start(c.name, c.source, c.level);
    EXPECT_EQ(r.out, "result 1\nchild 0\n") << r.err;
    EXPECT_EQ(args("Alpha"), expected("Alpha", c.rest));
    // The input runs with both standard input and standard output on /dev/null, and its output
    // cannot mix with the caller's.
    EXPECT_EQ(testutil::readFile(dir_ + "fds.VornInAlpha"), "null null");
    // Without this, a row whose input never ran could pass on the file of the row before.
    unlink((dir_ + "args.VornInAlpha").c_str());
  }
}

TEST_F(StreamStart, LogsTheStart) {
  page_.write(baseConfig());
  testutil::RunResult r = start("cam", "", 7);
  EXPECT_EQ(r.out, "result 1\nchild 0\n") << r.err;
  const std::string program = dir_ + "VornInAlpha";
  for (const std::string& l :
       {std::string("Checking input A: Alpha (/*.mp4)"), std::string("Checking optional 0: absent"),
        std::string("Checking optional 1: mode"), "Starting " + program + " -s cam /media/a.mp4",
        std::string("  Option --bitrate = 500"), std::string("  Option --mode = x y")}) {
    EXPECT_TRUE(contains(r.err, l)) << l << "\n" << r.err;
  }
}

TEST_F(StreamStart, ChoosesByPatternAndPriority) {
  JSON::Value conf;
  conf["streams"]["s"]["source"] = "/other/a.mp4";
  auto input = [&](const char* key, const char* name, long long prio, JSON::Value match) {
    JSON::Value& in = conf["capabilities"]["inputs"][key];
    in["name"] = name;
    in["priority"] = prio;
    in["source_match"] = match;
  };
  JSON::Value high;
  high.append("rtmp://*");
  high.append("/media/*");
  input("a", "First", 9, "/*.mp4");
  input("b", "Second", 9, "/*.mp4");
  input("c", "High", 10, high);
  input("d", "Never", -1, "*");
  input("e", "Exact", 5, "srt");
  conf["capabilities"]["inputs"]["f"]["name"] = "Never";  // no source_match: never considered
  conf["capabilities"]["inputs"]["f"]["priority"] = 99;
  page_.write(conf);
  struct Case {
    std::string source, chosen;
  };
  // A source fits a pattern when it begins with the text before the star and ends with the text
  // after it; the highest priority among the fitting inputs wins. "/media/a.mp4" fits "a" and "b"
  // at 9 and "c" at 10, so High runs. "/other/a.mkv" fits only "*" of input "d", whose -1 rules it
  // out.
  const Case cases[] = {
      {"/other/a.mp4", "First"},  // equal priorities: the first in key order
      {"/media/a.mp4", "High"},   // a later, higher priority replaces it
      {"rtmp://x/y", "High"},     // any pattern of the array
      {"srt", "Exact"},           // no star: begins and ends with the whole pattern
      {"srt://srt", "Exact"},
      {"/other/a.mkv", ""},  // priority -1 is never chosen
      {"/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    testutil::RunResult r = start("s", c.source);
    // Looks at all the names, so that a second input started beside the chosen one would be
    // noticed.
    for (const char* name : {"First", "Second", "High", "Exact", "Never"}) {
      if (name == c.chosen) {
        EXPECT_EQ(args(name), expected(name, {"-s", "s", c.source}));
      } else {
        EXPECT_TRUE(args(name).empty()) << name;
      }
      unlink((dir_ + "args.VornIn" + name).c_str());
    }
    EXPECT_EQ(r.out, c.chosen.empty() ? "result 0\n" : "result 1\nchild 0\n") << r.err;
  }

  // An array of inputs is taken in index order.
  JSON::Value list;
  // "b" now has index 0 and "a" index 1. Both have priority 9, so Second wins here, where key
  // order had chosen First.
  list.append(conf["capabilities"]["inputs"]["b"]);
  list.append(conf["capabilities"]["inputs"]["a"]);
  conf["capabilities"]["inputs"] = list;
  page_.write(conf);
  testutil::RunResult r = start("s", "");
  EXPECT_EQ(r.out, "result 1\nchild 0\n") << r.err;
  // The four are the program path, "-s", the stream name and the source.
  EXPECT_EQ(args("Second").size(), 4u);
  EXPECT_TRUE(args("First").empty());
}

TEST_F(StreamStart, HostileNamesAndSourcesStaySingleArguments) {
  const std::string mark = dir_ + "marker";
  // If any of this text reached a shell, one of the touch commands would create a marker file,
  // which the loop at the end looks for.
  const std::string evil = "$(touch " + mark + "1);touch " + mark + "2 `touch " + mark +
                           "3` \"q\" 'q' \n|| touch " + mark + "4 &";
  JSON::Value conf = baseConfig();
  conf["streams"]["cam"]["mode"] = evil;
  page_.write(conf);
  // What follows the first "+" is not cleaned, so the name is expected in the argument list
  // exactly as written here.
  const std::string name = "cam+ a;b `c` $(d) \"e\" 'f' \n g & h";
  // Begins with "/" and ends with ".mp4" so that it still fits the pattern of Alpha.
  const std::string source = "/x/" + evil + ".mp4";
  testutil::RunResult r = start(name, source);
  EXPECT_EQ(r.out, "result 1\nchild 0\n") << r.err;
  EXPECT_EQ(args("Alpha"),
            expected("Alpha", {"-s", name, source, "--bitrate", "500", "--mode", evil}));
  for (int i = 1; i <= 4; ++i) {
    EXPECT_NE(access((mark + std::to_string(i)).c_str(), F_OK), 0) << i;
  }
}

TEST_F(StreamStart, ManyParametersAreAllPassed) {
  JSON::Value conf = baseConfig();
  std::vector<std::string> rest = {"-s",  "cam",    "/media/a.mp4", "--bitrate",
                                   "500", "--mode", "x y"};
  for (int i = 0; i < 40; ++i) {
    // The zero in "p02" makes key order equal to number order; "p2" would sort after "p10" and the
    // expected list would not match.
    const std::string key = std::string(i < 10 ? "p0" : "p") + std::to_string(i);
    conf["capabilities"]["inputs"]["A"]["optional"][key]["option"] = std::string("--") + key;
    conf["streams"]["cam"][key] = i;
    rest.push_back(std::string("--") + key);
    rest.push_back(std::to_string(i));
  }
  page_.write(conf);
  testutil::RunResult r = start("cam", "");
  EXPECT_EQ(r.out, "result 1\nchild 0\n") << r.err;
  // The list has the program path, 7 base arguments and 40 pairs, 88 in all.
  EXPECT_EQ(args("Alpha"), expected("Alpha", rest));
}

TEST_F(StreamStart, WithoutForkingTheCallerBecomesTheInput) {
  page_.write(baseConfig());
  testutil::RunResult r = start("cam", "", 3, false);
  // The helper's process is replaced by the input, so this is the input's own exit status.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // never returned to print a result
  EXPECT_EQ(args("Alpha"),
            expected("Alpha", {"-s", "cam", "/media/a.mp4", "--bitrate", "500", "--mode", "x y"}));
}

TEST_F(StreamStart, WithoutForkingAFailedExecEndsTheCallerWith42) {
  JSON::Value conf = baseConfig();
  // No link of this name exists in the folder, so the exec fails.
  conf["capabilities"]["inputs"]["A"]["name"] = "Missing";
  page_.write(conf);
  testutil::RunResult r = start("cam", "", 3, false);
  EXPECT_EQ(r.status, 42);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "FAIL|stream_helper|"));
  EXPECT_TRUE(
      contains(r.err, "||Starting process " + dir_ +
                          "VornInMissing for stream cam failed: No such file or directory\n"))
      << r.err;
}

// The fork, its absence and the child's exec are logged only at the
// highest print level, the child's line under its own process id.
TEST_F(StreamStart, ForkAndExecAreLoggedAtTheHighestLevel) {
  page_.write(baseConfig());
  const std::string head = "DONTEVEN|stream_helper|";
  // The process id of the first line with text after it; 0 when none.
  auto pidOf = [&](const std::string& err, const std::string& text) {
    for (size_t at = err.find(head); at != std::string::npos; at = err.find(head, at + 1)) {
      size_t bars = err.find("||", at);
      if (bars != std::string::npos && err.compare(bars + 2, text.size() + 1, text + "\n") == 0)
        return atoi(err.c_str() + at + head.size());
    }
    return 0;
  };
  testutil::RunResult r = start("cam", "", DIAG_DONTEVEN);
  EXPECT_EQ(r.out, "result 1\nchild 0\n") << r.err;
  int caller = pidOf(r.err, "Forking");
  int child = pidOf(r.err, "execvp");
  EXPECT_GT(caller, 0) << r.err;
  EXPECT_GT(child, 0) << r.err;
  // "execvp" is logged by the child after the fork, so the two ids must differ.
  EXPECT_NE(caller, child);
  EXPECT_EQ(pidOf(r.err, "Not forking"), 0) << r.err;

  r = start("cam", "", DIAG_DONTEVEN, false);
  EXPECT_EQ(r.status, 0) << r.err;
  caller = pidOf(r.err, "Not forking");
  EXPECT_GT(caller, 0) << r.err;
  EXPECT_EQ(pidOf(r.err, "execvp"), caller) << r.err;  // it becomes the input itself
  EXPECT_EQ(pidOf(r.err, "Forking"), 0) << r.err;

  for (bool fork : {true, false}) {
    r = start("cam", "", DIAG_INSANE, fork);
    EXPECT_EQ(r.err.find("DONTEVEN|"), std::string::npos) << r.err;
  }
}

TEST_F(StreamStart, InputNamesCannotLeaveTheFolder) {
  JSON::Value conf = baseConfig();
  // Put after the folder and "VornIn", this name would form a path with steps upwards. The input
  // is skipped, and as it was the only one, the start fails with no child to reap.
  conf["capabilities"]["inputs"]["A"]["name"] = "/../../bin/true";
  page_.write(conf);
  testutil::RunResult r = start("cam", "");
  EXPECT_EQ(r.out, "result 0\n");
  EXPECT_TRUE(contains(r.err, "Input A has an unusable name; skipped")) << r.err;
  EXPECT_TRUE(contains(r.err, "No compatible input found for stream cam: /media/a.mp4")) << r.err;
}

namespace {
class StreamStartSlow : public StreamStart {};
}  // namespace

TEST_F(StreamStartSlow, FailedExecEndsTheChildWith42) {
  JSON::Value conf = baseConfig();
  conf["capabilities"]["inputs"]["A"]["name"] = "Broken";
  page_.write(conf);
  // The file exists but lacks the execute permission, so the exec fails with another error than
  // for a missing program.
  testutil::writeFile(dir_ + "VornInBroken", "not a program");  // not executable
  long long before = Util::getMS();
  testutil::RunResult r = start("cam", "");
  long long took = Util::getMS() - before;
  // The child ends with 42 because its exec failed. startInput still waits for the input lock to
  // be taken, gives up after 9 s or more and returns false; the helper then reaps the child and
  // prints its status.
  EXPECT_EQ(r.out, "result 0\nchild 42\n");
  EXPECT_TRUE(contains(r.err, "||Starting process " + dir_ +
                                  "VornInBroken for stream cam failed: Permission denied\n"))
      << r.err;
  EXPECT_GE(took, 9000);
  EXPECT_LT(took, 20000);
}
