#include "folders.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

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
