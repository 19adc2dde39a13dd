/*
 * Tests DIAG_MSG by printing at chosen levels and reading back what reached stderr. A LevelGuard
 * sets the global level, and a StderrCapture opened before the calls collects their output.
 * LineFormat sets no level, so it needs the starting level to let WARN through.
 */
#include "diag.h"

#include <string>

#include "config.h"
#include "test_util.h"

namespace {
int calls = 0;
int costly() { return ++calls; }
}  // namespace

TEST(Diag, LevelDecidesWhatIsWritten) {
  struct Case { uint32_t level; bool fail, warn, info; };
  const Case cases[] = {
      {0, false, false, false},
      {3, true, true, false},
      {10, true, true, true},
      {(uint32_t)-1, true, true, true},  // a negative level on the command line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    testutil::LevelGuard level(c.level);
    testutil::StderrCapture cap;
    DIAG_MSG(DIAG_FAIL, "f");
    DIAG_MSG(DIAG_WARN, "w");
    DIAG_MSG(DIAG_INFO, "i");
    std::string out = cap.text();
    // Matching from the separator to the newline finds a whole message, not a letter in the
    // program name.
    EXPECT_EQ(out.find("||f\n") != std::string::npos, c.fail);
    EXPECT_EQ(out.find("||w\n") != std::string::npos, c.warn);
    EXPECT_EQ(out.find("||i\n") != std::string::npos, c.info);
  }
}

// Holds only while tests run earlier in the process put the level back.
TEST(Diag, InitialLevelIsWarn) { EXPECT_EQ(Util::Config::printDebugLevel, 3u); }

TEST(Diag, LineFormat) {
  testutil::StderrCapture cap;
  DIAG_MSG(DIAG_WARN, "Got key from invalid JSON iterator");
  DIAG_MSG(DIAG_ERROR, "Error: Unimplemented AMF type %hhx - returning.", (unsigned char)4);
  std::string pid = std::to_string(getpid());
  std::string name = program_invocation_short_name;
  EXPECT_EQ(cap.text(), "WARN|" + name + "|" + pid + "||Got key from invalid JSON iterator\n" +
                            "ERROR|" + name + "|" + pid +
                            "||Error: Unimplemented AMF type 4 - returning.\n");
}

TEST(Diag, SuppressedArgumentsAreNotEvaluated) {
  calls = 0;
  testutil::LevelGuard level(DIAG_WARN);
  // INFO is 4, above the level of 3, so costly() must not run.
  DIAG_MSG(DIAG_INFO, "%d", costly());
  EXPECT_EQ(calls, 0);
  testutil::StderrCapture cap;
  DIAG_MSG(DIAG_FAIL, "%d", costly());
  EXPECT_EQ(calls, 1);
}

TEST(Diag, IsOneStatement) {
  testutil::LevelGuard level(0);
  int branch = 0;
  bool x = false;
  // If the macro expanded to a bare if, the else would bind to it and branch would stay 0.
  if (x)
    DIAG_MSG(DIAG_FAIL, "never");
  else
    branch = 2;
  EXPECT_EQ(branch, 2);
}

TEST(Diag, LevelNames) {
  const char* names[] = {"NONE", "FAIL", "ERROR", "WARN", "INFO", "MEDIUM",
                         "HIGH", "VERYHIGH", "EXTREME", "INSANE", "DONTEVEN"};
  for (int i = 0; i <= DIAG_DONTEVEN; ++i) EXPECT_STREQ(DIAG_LEVEL_NAMES[i], names[i]);
}
