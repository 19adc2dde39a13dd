#include "folders.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "test_util.h"

namespace {
// Sets or clears the three temporary-folder variables for one test.
class TmpEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"TMP", "TEMP", "TMPDIR"}) {
      const char* old = getenv(v);
      saved_.push_back(old ? std::make_pair(true, std::string(old)) : std::make_pair(false, std::string()));
      unsetenv(v);
    }
    base_ = "/tmp/" + testutil::uniqueName("folders");
    mkdir(base_.c_str(), 0700);
  }
  void TearDown() override {
    const char* vars[] = {"TMP", "TEMP", "TMPDIR"};
    for (int i = 0; i < 3; ++i) {
      if (saved_[i].first) setenv(vars[i], saved_[i].second.c_str(), 1); else unsetenv(vars[i]);
    }
    rmdir((base_ + "/vorn").c_str());
    rmdir(base_.c_str());
  }
  std::vector<std::pair<bool, std::string>> saved_;
  std::string base_;
};
}  // namespace

TEST_F(TmpEnv, FirstSetVariableWins) {
  setenv("TEMP", base_.c_str(), 1);
  setenv("TMPDIR", "/nonexistent", 1);
  EXPECT_EQ(Util::getTmpFolder(), base_ + "/vorn/");
  struct stat st;
  EXPECT_EQ(stat((base_ + "/vorn").c_str(), &st), 0);
  EXPECT_EQ(Util::getTmpFolder(), base_ + "/vorn/");
  setenv("TMP", "/x", 1);
  EXPECT_EQ(Util::getTmpFolder(), "/x/vorn/");
}

TEST_F(TmpEnv, DefaultIsTmp) { EXPECT_EQ(Util::getTmpFolder(), "/tmp/vorn/"); }

TEST(Folders, MyPathIsTheTestsFolder) {
  EXPECT_EQ(Util::getMyPath(), std::string(VORN_TEST_BIN_DIR) + "/");
}

TEST(Folders, MyExecListsOnlyVornNames) {
  std::deque<std::string> execs = {"kept"};
  Util::getMyExec(execs);
  EXPECT_EQ(execs.front(), "kept");
  for (size_t i = 1; i < execs.size(); ++i) EXPECT_EQ(execs[i].compare(0, 4, "Vorn"), 0);
}

TEST(Folders, MyExecFindsVornPrograms) {
  // The tests' own folder holds no programs of the suite, so the test puts
  // three files there: one that matches, one that differs only in case and
  // one with "Vorn" later in its name.
  std::string dir = Util::getMyPath();
  std::string a = dir + "VornControllerTest_" + std::to_string(getpid());
  std::string b = dir + "vornlower_" + std::to_string(getpid());
  std::string c = dir + "OtherVorn_" + std::to_string(getpid());
  for (const std::string& p : {a, b, c}) std::ofstream(p) << "x";
  std::deque<std::string> execs;
  Util::getMyExec(execs);
  for (const std::string& p : {a, b, c}) std::remove(p.c_str());
  auto has = [&](const std::string& p) {
    return std::find(execs.begin(), execs.end(), p.substr(dir.size())) != execs.end();
  };
  EXPECT_TRUE(has(a));
  EXPECT_FALSE(has(b));
  EXPECT_FALSE(has(c));
}

// A copy of this program in a folder whose path is far longer than the
// 500 bytes a fixed area would hold reports that folder, not a parent of it.
TEST(Folders, MyPathOfALongFolderIsWhole) {
  if (const char* out = getenv("VORN_FOLDERS_MYPATH_OUT")) {  // the copy's side
    std::ofstream(out) << Util::getMyPath();
    return;
  }
  std::string base = "/tmp/" + testutil::uniqueName("folders_long");
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  std::string dir = base;
  std::vector<std::string> made;
  for (int i = 0; i < 8; ++i) {
    dir += "/" + std::string(100, 'a' + i);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    made.push_back(dir);
  }
  std::string exe = dir + "/folders_test_copy";
  std::string out = base + "/out";
  {
    std::ifstream src("/proc/self/exe", std::ios::binary);
    std::ofstream dst(exe, std::ios::binary);
    dst << src.rdbuf();
  }
  chmod(exe.c_str(), 0700);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("VORN_FOLDERS_MYPATH_OUT", out.c_str(), 1);
    execl(exe.c_str(), exe.c_str(), "--gtest_filter=Folders.MyPathOfALongFolderIsWhole",
          (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(out);
  std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(exe.c_str());
  std::remove(out.c_str());
  for (auto it = made.rbegin(); it != made.rend(); ++it) rmdir(it->c_str());
  rmdir(base.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(seen, dir + "/");
}
