#include "config.h"

#include <ctype.h>
#include <getopt.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {
// Parses args (without the program name) as a fresh command line. getopt_long
// keeps its position in process-wide state, so every parse restarts it.
bool parse(Util::Config& conf, const std::vector<std::string>& args) {
  static std::vector<std::vector<char>> storage;  // kept: getopt may point into it
  storage.clear();
  std::vector<char*> argv;
  std::vector<std::string> all = {"prog"};
  all.insert(all.end(), args.begin(), args.end());
  // No entry moves while argv collects pointers to the characters.
  storage.reserve(all.size());
  for (const std::string& a : all) {
    storage.emplace_back(a.begin(), a.end());
    // getopt_long needs terminated strings, and the range copied from a std::string has no
    // terminator.
    storage.back().push_back('\0');
    argv.push_back(storage.back().data());
  }
  argv.push_back(nullptr);
  int argc = (int)all.size();
  char** v = argv.data();
  // With 0, glibc's getopt forgets all state of the previous parse, not just the index.
  optind = 0;
  // No guard is used here, so the new print level stays visible to the caller, which may want to
  // check it.
  return conf.parseArgs(argc, v);
}

std::string help(Util::Config& conf) {
  std::ostringstream out;
  conf.printHelp(out);
  return out.str();
}

// Empty texts and a null arg leave the member out altogether, so a test can describe an option
// without a letter, a long name or a value.
JSON::Value describe(const std::string& shortText, const std::string& longName, const char* arg,
                     const std::string& helpText) {
  JSON::Value opt;
  if (!shortText.empty()) opt["short"] = shortText;
  if (!longName.empty()) opt["long"] = longName;
  if (arg) opt["arg"] = arg;
  if (!helpText.empty()) opt["help"] = helpText;
  return opt;
}

// Places count from 1. With a null arg there is no type to show, and the usage text prints "()".
JSON::Value positional(int place, const char* arg, const std::string& helpText) {
  JSON::Value opt;
  opt["arg_num"] = place;
  if (arg) opt["arg"] = arg;
  opt["help"] = helpText;
  return opt;
}

// The padding fits "--version, -v" as the longest entry; a test that adds a longer option has to
// spell out its own lines.
const char* const standardLines =
    "--debug, -g    (integer) The debug level at which messages need to be printed.\n"
    "--help, -h     Display usage and version information, then exit.\n"
    "--version, -v  Display library and application version, then exit.\n";

const std::string helper = std::string(VORN_TEST_BIN_DIR) + "/config_helper";

// Parsing args ends the process with status 0 after the usage text (sent to
// /dev/null), with err matching what getopt_long said on standard error.
void expectUsageExit(Util::Config& conf, const std::vector<std::string>& args, const char* err) {
  EXPECT_EXIT(
      {
        if (!freopen("/dev/null", "w", stdout)) exit(2);
        parse(conf, args);
        exit(1);
      },
      ::testing::ExitedWithCode(0), err);
}

// True for exactly the two version lines, with the build date and time as
// the compiler writes them ("Dec 22 2026, 01:02:03"; a one-digit day has a
// space in front).
bool isVersionLines(const std::string& text) {
  const std::string head =
      "Version: " VORN_EXPECT_VERSION ", release " VORN_EXPECT_RELEASE "\nBuilt on ";
  // After head: letters, day, year, time; 'A' upper, 'a' lower, 'd' digit,
  // 'D' digit or space, anything else itself.
  const std::string shape = "Aaa Dd dddd, dd:dd:dd\n";
  // The size is compared first, so the index in the loop below stays inside text. compare() gives
  // nonzero on a mismatch.
  if (text.size() != head.size() + shape.size() || text.compare(0, head.size(), head)) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    char c = text[head.size() + i];
    // The casts matter because the ctype functions are undefined for negative char values. For a
    // day such as " 5", 'D' accepts the space and the following 'd' takes the digit.
    bool ok = shape[i] == 'A'   ? isupper((unsigned char)c)
              : shape[i] == 'a' ? islower((unsigned char)c)
              : shape[i] == 'd' ? isdigit((unsigned char)c)
              : shape[i] == 'D' ? (c == ' ' || isdigit((unsigned char)c))
                                : c == shape[i];
    if (!ok) return false;
  }
  return true;
}
}  // namespace

TEST(Config, StandardOptionsUsageText) {
  Util::Config conf("VornThing");
  EXPECT_EQ(help(conf), std::string("Usage: VornThing [options]\n\n") + standardLines);
}

// Without a program name there are no help or version options, and no "cmd" entry to take the name
// from.
TEST(Config, DefaultConstructorHasOnlyDebug) {
  Util::Config conf;
  EXPECT_TRUE(conf.hasOption("debug"));
  EXPECT_FALSE(conf.hasOption("help"));
  EXPECT_FALSE(conf.hasOption("cmd"));
  EXPECT_EQ(conf.getInteger("debug"), 3);
  // No "cmd": the usage line names the program as invoked.
  EXPECT_EQ(help(conf), std::string("Usage: ") + program_invocation_name +
                            " [options]\n\n"
                            "--debug, -g  (integer) The debug level at which messages need to be "
                            "printed.\n");
}

TEST(Config, UsageTextWithPositionalsAndOddOptions) {
  // Some of these odd options, such as a long name without a letter, lead to diagnostics; level 0
  // keeps them out of the test output.
  testutil::LevelGuard quiet(0);
  Util::Config conf("cmd");
  conf.addOption("a_very_long_positional", positional(2, "string", "Second."));
  JSON::Value withDefault = positional(1, nullptr, "First.");
  // A positional with a default may be left out, so the usage line puts it in brackets.
  withDefault["default"] = "x";
  conf.addOption("first", withDefault);
  conf.addOption("onlyshort", describe("s", "", nullptr, "Short only."));
  conf.addOption("onlylong", describe("", "nolong", "integer", ""));
  // Two positionals at one place: the later name takes it.
  conf.addOption("zz", positional(3, nullptr, "Z."));
  // zy is added last and still loses the place to zz, so name order decides and not the order of
  // adding. Both keep their line in the list.
  conf.addOption("zy", positional(3, nullptr, "Y."));
  // W is the positional name's length + 3 = 25.
  EXPECT_EQ(help(conf),
            "Usage: cmd [options] [first] a_very_long_positional zz\n"
            "\n"
            "a_very_long_positional   (string) Second.\n"
            "--debug, -g              (integer) The debug level at which messages need to be "
            "printed.\n"
            "first                    () First.\n"
            "--help, -h               Display usage and version information, then exit.\n"
            "--nolong                 (integer) \n"
            "-s                       Short only.\n"
            "--version, -v            Display library and application version, then exit.\n"
            "zy                       () Y.\n"
            "zz                       () Z.\n");
}

TEST(Config, DebugOptionSetsPrintLevel) {
  struct Case {
    std::vector<std::string> args;
    uint32_t level;
  };
  // The value may be joined to the letter, follow an equals sign or be the next word. "-g" takes
  // the next word even if it starts with a dash, so "-1" is a value here. When repeated, the last
  // one counts.
  const Case cases[] = {
      {{}, 3},
      {{"-g", "5"}, 5},
      {{"-g5"}, 5},
      {{"--debug", "5"}, 5},
      {{"--debug=5"}, 5},
      {{"-g", "7", "-g", "2"}, 2},
      {{"-g", "-1"}, 4294967295u},  // stored as unsigned: every message shows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Starting at 9, a level none of the cases expects, shows that parsing sets the level even
    // when no option is given.
    testutil::LevelGuard guard(9);
    Util::Config conf("prog");
    EXPECT_TRUE(parse(conf, c.args));
    EXPECT_EQ(Util::Config::printDebugLevel, c.level);
  }
}

TEST(Config, EveryOccurrenceIsKeptAfterTheDefault) {
  testutil::LevelGuard guard(3);
  Util::Config conf("prog");
  ASSERT_TRUE(parse(conf, {"-g", "7", "-g", "2"}));
  JSON::Value expected;
  // The default keeps its JSON number type, while values from the command line are stored as text.
  expected.append(3);
  expected.append("7");
  expected.append("2");
  EXPECT_EQ(conf.getOption("debug", true), expected);
  // Without the second argument the getters use the last value in the list.
  EXPECT_EQ(conf.getString("debug"), "2");
}

TEST(Config, DefaultIsOverriddenByTheCommandLine) {
  testutil::LevelGuard guard(3);
  for (bool given : {false, true}) {
    SCOPED_TRACE(given);
    Util::Config conf("prog");
    JSON::Value port = describe("p", "port", "integer", "Port.");
    port["default"] = 80;
    conf.addOption("port", port);
    JSON::Value stored;
    // The default is put in the value list when the option is added, so it can be read before any
    // parsing.
    stored.append(80);
    EXPECT_EQ(conf.getOption("port", true), stored);
    ASSERT_TRUE(
        parse(conf, given ? std::vector<std::string>{"--port", "81"} : std::vector<std::string>{}));
    EXPECT_EQ(conf.getInteger("port"), given ? 81 : 80);
  }
}

TEST(Config, ExistingValueKeepsPrecedenceOverDefault) {
  Util::Config conf("prog");
  JSON::Value opt = describe("q", "quux", "string", "");
  // A description may bring its own values. The default is then dropped instead of being placed in
  // front of them, so the list keeps one element.
  opt["value"].append("kept");
  opt["default"] = "dropped";
  conf.addOption("quux", opt);
  EXPECT_EQ(conf.getOption("quux", true).size(), 1u);
  EXPECT_EQ(conf.getString("quux"), "kept");
}

TEST(Config, FlagGivenTwiceHoldsTwoOnes) {
  testutil::LevelGuard guard(3);
  Util::Config conf("prog");
  conf.addOption("force", describe("f", "force", nullptr, "Force."));
  EXPECT_FALSE(conf.getBool("force"));
  ASSERT_TRUE(parse(conf, {"-f", "--force"}));
  // Flags append the number 1 for each occurrence, and the letter and the long name feed the same
  // list.
  JSON::Value expected;
  expected.append(1);
  expected.append(1);
  EXPECT_EQ(conf.getOption("force", true), expected);
  EXPECT_TRUE(conf.getBool("force"));
}

TEST(Config, OptionNeverGivenIsEmpty) {
  Util::Config conf("prog");
  conf.addOption("name", describe("n", "name", "string", ""));
  EXPECT_EQ(conf.getString("name"), "");
  EXPECT_EQ(conf.getInteger("name"), 0);
  EXPECT_FALSE(conf.getBool("name"));
  // An option without values gives an empty list rather than null, so callers can loop over it
  // without a special case.
  EXPECT_TRUE(conf.getOption("name", true).isArray());
  EXPECT_EQ(conf.getOption("name", true).size(), 0u);
  // The shared empty value cannot be changed for later readers.
  conf.getOption("name") = "scribble";
  EXPECT_EQ(conf.getString("name"), "");
}

TEST(Config, AddOptionReplacesEarlierDescription) {
  Util::Config conf("prog");
  JSON::Value first = describe("d", "debug", "integer", "Mine.");
  first["default"] = 6;
  conf.addOption("debug", first);
  EXPECT_EQ(conf.getInteger("debug"), 6);
  // The new description takes over completely: the letter is now d, and nothing of the built-in
  // help text remains.
  EXPECT_NE(help(conf).find("\n--debug, -d    (integer) Mine.\n"), std::string::npos) << help(conf);
}

TEST(Config, PositionalArgumentsFillTheirPlaces) {
  testutil::LevelGuard guard(7);
  Util::Config conf("prog");
  conf.addOption("input", positional(1, "string", "In."));
  JSON::Value out = positional(2, "string", "Out.");
  out["default"] = "-";
  conf.addOption("output", out);
  // Options and positionals may mix; getopt moves the options first.
  ASSERT_TRUE(parse(conf, {"in.txt", "-g", "4", "out.txt", "ignored"}));
  EXPECT_EQ(conf.getString("input"), "in.txt");
  EXPECT_EQ(conf.getString("output"), "out.txt");
  // The default "-" stays in front of "out.txt". The third word, "ignored", has no place of its
  // own and is dropped without failing the parse.
  EXPECT_EQ(conf.getOption("output", true).size(), 2u);
  EXPECT_EQ(Util::Config::printDebugLevel, 4u);
}

TEST(Config, MissingRequiredPositionalFailsAndKeepsLevel) {
  testutil::LevelGuard guard(7);
  Util::Config conf("prog");
  conf.addOption("input", positional(1, nullptr, "In."));
  // The first 29 characters are the usage line and its blank line; the name has no brackets
  // because there is no default.
  EXPECT_EQ(help(conf).substr(0, 29), "Usage: prog [options] input\n\n");
  EXPECT_FALSE(parse(conf, {"-g", "5"}));
  // "-g 5" was read, but the level is applied only when the required positionals are present, so a
  // failed parse leaves 7 in place.
  EXPECT_EQ(Util::Config::printDebugLevel, 7u);
}

TEST(Config, PositionalWithDefaultMayBeLeftOut) {
  testutil::LevelGuard guard(7);
  Util::Config conf("prog");
  JSON::Value in = positional(1, nullptr, "In.");
  in["default"] = "stdin";
  conf.addOption("input", in);
  EXPECT_EQ(help(conf).substr(0, 31), "Usage: prog [options] [input]\n\n");
  EXPECT_TRUE(parse(conf, {}));
  EXPECT_EQ(conf.getString("input"), "stdin");
  // The 3 is the debug option's own default replacing the guard's 7, since this parse succeeds.
  EXPECT_EQ(Util::Config::printDebugLevel, 3u);
}

TEST(Config, HelpAndVersionLettersCannotBeTakenAway) {
  Util::Config conf("prog");
  conf.addOption("host", describe("h", "host", "string", "Host."));
  expectUsageExit(conf, {"-h", "example"}, "");
}

TEST(ConfigProgram, VersionPrintsTwoLinesAndExitsZero) {
  for (const char* arg : {"-v", "--version"}) {
    SCOPED_TRACE(arg);
    testutil::RunResult r = testutil::run({helper, "plain", arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(isVersionLines(r.out)) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(ConfigProgram, HelpAndOptionErrorsPrintUsageAndVersion) {
  struct Case {
    std::vector<std::string> args;
    const char* err;  // part of getopt_long's own diagnostic, or "" for none
  };
  // Mistakes are handled like a request for help: usage and version on stdout, with status 0. Only
  // getopt_long's own line on stderr tells them apart. An earlier valid option such as "-g 4" does
  // not stop the help.
  const Case cases[] = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-g", "4", "-h"}, ""},
      {{"--bogus"}, "unrecognized option"},
      {{"-x"}, "invalid option"},
      {{"-g"}, "requires an argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {helper, "plain"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testutil::RunResult r = testutil::run(argv);
    EXPECT_EQ(r.status, 0);
    std::string usage = "Usage: " + helper + " [options]\n\n" + standardLines;
    // This has to be an ASSERT, because substr(usage.size()) below throws if the output is shorter
    // than that.
    ASSERT_EQ(r.out.substr(0, usage.size()), usage);
    EXPECT_TRUE(isVersionLines(r.out.substr(usage.size()))) << r.out;
    if (*c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(ConfigProgram, NonExistentOptionExits37) {
  // The helper would print "not reached" and return 1 if getString came back; the exact output and
  // status 37 show that it does not.
  testutil::RunResult r = testutil::run({helper, "missing"});
  EXPECT_EQ(r.status, 37);
  EXPECT_EQ(r.out, "Fatal error: a non-existent option 'nosuch' was accessed.\n");
}

TEST(ConfigProgram, ParsedLevelAndMissingPositional) {
  struct Case {
    std::vector<std::string> args;
    const char* out;
  };
  // The helper returns 0 either way, so the printed word carries the result of parseArgs. In the
  // third case "-g 8" is given without the file, and the level printed is still 3.
  const Case cases[] = {
      {{"plain"}, "ok 3\n"},
      {{"plain", "--debug=8"}, "ok 8\n"},
      {{"required", "-g", "8"}, "missing 3\n"},
      {{"required", "-g", "8", "file.txt"}, "ok 8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {helper};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testutil::RunResult r = testutil::run(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(ConfigProgram, LongOptionWithoutLetterIsRejected) {
  testutil::RunResult r = testutil::run({helper, "longonly", "--name", "x"});
  EXPECT_EQ(r.status, 0);
  // The option is reported and not passed on to getopt_long, which then rejects "--name" as
  // unknown. That leads to the usage text, and so to status 0.
  EXPECT_NE(r.err.find("Option name has a long name but no short letter"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("unrecognized option"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.substr(0, 6), "Usage:");
}

// Only the first character of "short" reaches getopt: the rest would be
// letters of their own, accepted and recorded nowhere.
TEST(ConfigLetters, OnlyTheFirstCharacterIsTheLetter) {
  Util::Config conf("prog");
  testutil::LevelGuard level(DIAG_WARN);
  testutil::StderrCapture err;
  conf.addOption("alpha", describe("ab", "alpha", nullptr, "Alpha."));
  EXPECT_EQ(err.text(), "");
  EXPECT_NE(help(conf).find("\n--alpha, -a    Alpha.\n"), std::string::npos) << help(conf);
  ASSERT_TRUE(parse(conf, {"-a"}));
  EXPECT_EQ(conf.getOption("alpha", true), JSON::fromString("[1]"));
  expectUsageExit(conf, {"-b"}, "invalid option -- 'b'");
}

// A letter that means something to getopt never reaches it: the option
// keeps its long form, and the letters and arguments around it work as
// without it (a leading '-' or '+' would change what becomes of the
// positional argument, a NUL would cut off the letters after it).
TEST(ConfigLetters, LettersGetoptReadsAsInstructionsAreRefused) {
  const std::string cases[] = {"W;", "W", "-", "-x", "+", ":", ";", "?", std::string(1, '\0')};
  for (const std::string& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    testutil::LevelGuard level(DIAG_WARN);
    Util::Config conf("prog");
    conf.addOption("file", positional(1, "string", "File."));
    testutil::StderrCapture err;
    JSON::Value alpha = describe("", "alpha", "string", "Alpha.");
    alpha["short"] = text;
    conf.addOption("alpha", alpha);
    const std::string shown = text[0] ? "'" + text.substr(0, 1) + "'" : "NUL";
    EXPECT_EQ(err.text(), std::string("WARN|") + program_invocation_short_name + "|" +
                              std::to_string(getpid()) +
                              "||Option alpha cannot have the short letter " + shown +
                              "; it is given as --alpha only\n");
    const std::string usage = help(conf);
    EXPECT_NE(usage.find("\n--alpha        (string) Alpha.\n"), std::string::npos) << usage;
    testutil::LevelGuard keep(7);
    ASSERT_TRUE(parse(conf, {"in.txt", "--alpha=5", "-g", "4"}));
    EXPECT_EQ(conf.getString("alpha"), "5");
    EXPECT_EQ(conf.getString("file"), "in.txt");
    EXPECT_EQ(Util::Config::printDebugLevel, 4u);
  }
}

// "W;" in getopt's option string makes -W yy=5 mean --yy=5.
TEST(ConfigLetters, RefusedWDoesNotTurnIntoALongOption) {
  testutil::LevelGuard quiet(0);
  Util::Config conf("prog");
  conf.addOption("yy", describe("y", "yy", "string", "Y."));
  conf.addOption("wide", describe("W;", "wide", nullptr, "Wide."));
  expectUsageExit(conf, {"-W", "yy=5"}, "invalid option -- 'W'");
}

// Without a long name a refused letter leaves nothing to give, and the
// option shows no usage line.
TEST(ConfigLetters, RefusedLetterWithoutLongNameCannotBeGiven) {
  testutil::LevelGuard level(DIAG_WARN);
  Util::Config conf("prog");
  testutil::StderrCapture err;
  conf.addOption("odd", describe("?", "", nullptr, "Odd."));
  EXPECT_EQ(err.text(), std::string("WARN|") + program_invocation_short_name + "|" +
                            std::to_string(getpid()) +
                            "||Option odd cannot have the short letter '?'; it cannot be given\n");
  EXPECT_EQ(help(conf), std::string("Usage: prog [options]\n\n") + standardLines);
}

// A letter names the first option in key order that has it; a long name
// names its own option, also when its letter is another's or help's.
TEST(ConfigLetters, LongNamesAreRecordedUnderTheirOwnOption) {
  Util::Config conf("prog");
  conf.addOption("first", describe("x", "first", nullptr, "First."));
  conf.addOption("second", describe("x", "second", nullptr, "Second."));
  conf.addOption("host", describe("h", "host", "string", "Host."));
  conf.addOption("verbose", describe("v", "verbose", nullptr, "Verbose."));
  ASSERT_TRUE(parse(conf, {"--second", "-x", "--host", "example", "--verbose", "--second"}));
  EXPECT_EQ(conf.getOption("first", true), JSON::fromString("[1]"));
  EXPECT_EQ(conf.getOption("second", true), JSON::fromString("[1, 1]"));
  EXPECT_EQ(conf.getString("host"), "example");
  EXPECT_TRUE(conf.getBool("verbose"));
}
