#include <getopt.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "test_util.h"

namespace {
// Parses args (without the program name) as a fresh command line; getopt_long
// keeps its position in process-wide state, so every parse restarts it.
bool parse(Util::Config& conf, const std::vector<std::string>& args) {
  static std::vector<std::vector<char>> storage;  // kept: getopt may point into it
  storage.clear();
  std::vector<std::string> all = {"prog"};
  all.insert(all.end(), args.begin(), args.end());
  // Room is taken up front, so the entries stay in place while argv gathers pointers into them.
  storage.reserve(all.size());
  std::vector<char*> argv;
  for (const std::string& a : all) {
    storage.emplace_back(a.begin(), a.end());
    // The characters were copied without a terminator, and getopt_long expects C strings.
    storage.back().push_back('\0');
    argv.push_back(storage.back().data());
  }
  argv.push_back(nullptr);
  int argc = (int)all.size();
  char** v = argv.data();
  // In glibc, 0 makes getopt start afresh, including its position inside a group of short options;
  // 1 would only reset the index.
  optind = 0;
  // parseArgs stores the debug option in a static level that outlives conf. The guard is made with
  // the current value, so the level is unchanged when parsing starts.
  testutil::LevelGuard keep(Util::Config::printDebugLevel);
  return conf.parseArgs(argc, v);
}

std::string help(Util::Config& conf) {
  std::ostringstream out;
  conf.printHelp(out);
  return out.str();
}

// A null argument leaves its member out, which is how the tests make incomplete entries. An empty
// string is still stored, so "" and null are different cases.
JSON::Value entry(const char* shortText, const char* option, const char* type) {
  JSON::Value e;
  e["name"] = "Title";
  e["help"] = "Help text";
  if (shortText) e["short"] = shortText;
  if (option) e["option"] = option;
  if (type) e["type"] = type;
  return e;
}
}  // namespace

TEST(Capabilities, ConnectorOptionsGiveTheExactUsageText) {
  Util::Config conf("prog");
  JSON::Value capa;
  conf.addConnectorOptions(8080, capa);
  // Lines are sorted by option name, and the texts start two columns after the longest entry,
  // "--interface, -i". The type "uint" is shown as integer.
  EXPECT_EQ(help(conf),
            "Usage: prog [options]\n"
            "\n"
            "--debug, -g      (integer) The debug level at which messages need to be printed.\n"
            "--help, -h       Display usage and version information, then exit.\n"
            "--interface, -i  (string) Address of the interface to listen on\n"
            "--json, -j       Output connector info in JSON format, then exit.\n"
            "--port, -p       (integer) TCP port to listen on\n"
            "--username, -u   (string) Username to drop privileges to - default if unprovided "
            "means do not drop privileges\n"
            "--version, -v    Display library and application version, then exit.\n");
  EXPECT_EQ(conf.getInteger("port"), 8080);
  EXPECT_EQ(conf.getString("interface"), "0.0.0.0");
  EXPECT_EQ(conf.getString("username"), "root");
  EXPECT_FALSE(conf.getBool("json"));
  // The flag starts with a stored 0, so the full list has one element even before anything is
  // parsed.
  EXPECT_EQ(conf.getOption("json", true), JSON::fromString("[0]"));

  // The description now lists the three entries, with the port's default an
  // integer, but never "json".
  const JSON::Value& optional = capa["optional"];
  EXPECT_EQ(optional.size(), 3u);
  EXPECT_FALSE(optional.isMember("json"));
  EXPECT_TRUE(optional["port"]["default"].isInt());
  EXPECT_EQ(optional["port"]["default"].asInt(), 8080);
  EXPECT_EQ(optional["port"], JSON::fromString("{\"name\":\"TCP port\",\"help\":\"TCP port to "
                                               "listen on\",\"type\":\"uint\",\"short\":\"p\","
                                               "\"option\":\"--port\",\"default\":8080}"));
  EXPECT_EQ(optional["interface"],
            JSON::fromString("{\"name\":\"Interface\",\"help\":\"Address of the interface to "
                             "listen on\",\"type\":\"str\",\"short\":\"i\",\"option\":\"--"
                             "interface\",\"default\":\"0.0.0.0\"}"));
  EXPECT_EQ(optional["username"]["short"], "u");
  EXPECT_EQ(optional["username"]["option"], "--username");
  EXPECT_EQ(optional["username"]["type"], "str");
  EXPECT_EQ(optional["username"]["name"], "Username");

  // Mixes letters and long names. "-j" takes no value, so the "-u" after it is read as an option
  // of its own.
  ASSERT_TRUE(parse(conf, {"-p", "81", "--interface", "::1", "-j", "-u", "nobody"}));
  EXPECT_EQ(conf.getInteger("port"), 81);
  EXPECT_EQ(conf.getString("interface"), "::1");
  EXPECT_TRUE(conf.getBool("json"));
  EXPECT_EQ(conf.getString("username"), "nobody");
}

TEST(Capabilities, BasicConnectorOptionsOnAnEmptyDescription) {
  Util::Config conf("prog");
  JSON::Value capa;
  testutil::StderrCapture err;
  // An empty description is accepted silently and adds no option.
  conf.addOptionsFromCapabilities(capa);
  EXPECT_FALSE(conf.hasOption("username"));
  conf.addBasicConnectorOptions(capa);
  EXPECT_EQ(err.text(), "");
  EXPECT_TRUE(conf.hasOption("username"));
  EXPECT_TRUE(conf.hasOption("json"));
  EXPECT_FALSE(conf.hasOption("port"));
  // Only username was written to the description; json exists in the Config alone.
  EXPECT_EQ(capa["optional"].size(), 1u);
}

TEST(Capabilities, EntriesBecomeOptionsWithTheirTypesAndDefaults) {
  JSON::Value capa;
  capa["required"]["file"] = entry("f", "--file", "str");
  capa["required"]["count"] = entry("c", "--count", "int");
  capa["optional"]["rate"] = entry("r", "--rate", "uint");
  // Stored as a number and expected back as one, in contrast to the text "05" of label, whose
  // leading zero must survive.
  capa["optional"]["rate"]["default"] = 5;
  capa["optional"]["label"] = entry("l", "--label", "INT");  // type words are case-sensitive
  capa["optional"]["label"]["default"] = "05";
  // Without a type the option is a flag that takes no value. The entry still counts as complete,
  // because it is optional and has a default.
  capa["optional"]["verbose"] = entry("V", "--verbose", nullptr);
  capa["optional"]["verbose"]["default"] = 0;
  capa["optional"]["nohelp"] = entry("n", "--nohelp", "str");
  // A missing help text does not make an entry incomplete; the usage line just ends after the
  // type.
  capa["optional"]["nohelp"].removeMember("help");
  capa["optional"]["nohelp"]["default"] = "x";

  Util::Config conf("prog");
  conf.addOptionsFromCapabilities(capa);
  const std::string text = help(conf);
  EXPECT_NE(text.find("--file, -f     (string) Help text\n"), std::string::npos) << text;
  EXPECT_NE(text.find("--count, -c    (integer) Help text\n"), std::string::npos) << text;
  EXPECT_NE(text.find("--rate, -r     (integer) Help text\n"), std::string::npos) << text;
  EXPECT_NE(text.find("--label, -l    (string) Help text\n"), std::string::npos) << text;
  EXPECT_NE(text.find("--verbose, -V  Help text\n"), std::string::npos) << text;
  EXPECT_NE(text.find("--nohelp, -n   (string) \n"), std::string::npos) << text;

  // A required entry without "default" has no value at all; defaults keep
  // their JSON type.
  EXPECT_EQ(conf.getOption("file", true).size(), 0u);
  EXPECT_EQ(conf.getOption("rate", true), JSON::fromString("[5]"));
  EXPECT_TRUE(conf.getOption("label").isString());
  EXPECT_EQ(conf.getOption("label"), "05");

  ASSERT_TRUE(parse(conf, {"--file", "a b", "-c", "7", "-V", "--verbose"}));
  EXPECT_EQ(conf.getString("file"), "a b");
  EXPECT_EQ(conf.getInteger("count"), 7);
  // The default 0 stays in front, and each of the two spellings of the flag appends a 1.
  EXPECT_EQ(conf.getOption("verbose", true), JSON::fromString("[0, 1, 1]"));
}

// A required entry needs a letter, an option text and a type. An optional one needs a letter, an
// option text and a default. Entries a, e and h are complete and stand among broken ones, which
// shows that one bad entry does not stop the rest.
TEST(Capabilities, IncompleteEntriesAreReportedAndTheOthersKept) {
  JSON::Value capa;
  capa["required"]["a"] = entry("a", "--a", "str");
  capa["required"]["b"] = entry("b", "--b", nullptr);  // no type
  capa["required"]["c"] = entry(nullptr, "--c", "str");
  capa["required"]["d"] = 5;  // not an object
  capa["required"]["e"] = entry("e", "--e", "int");
  capa["optional"]["f"] = entry("f", "--f", "str");  // no default
  capa["optional"]["g"] = entry("g", nullptr, "str");
  capa["optional"]["g"]["default"] = "x";
  capa["optional"]["h"] = entry("h", "--h", "str");
  capa["optional"]["h"]["default"] = "y";
  capa["optional"]["debug"] = entry("D", "--debug", "int");  // skipped, even complete
  capa["optional"]["debug"]["default"] = 9;
  capa["optional"]["i"] = JSON::fromString("[1]");

  Util::Config conf("prog");
  // Set to the level of the expected messages, so that they are printed.
  testutil::LevelGuard level(DIAG_FAIL);
  testutil::StderrCapture err;
  conf.addOptionsFromCapabilities(capa);
  const std::string pid = std::to_string(getpid());
  // Each message starts with the level, the program's short name and the process id, so the prefix
  // has to be built at run time.
  const std::string prefix =
      std::string("FAIL|") + program_invocation_short_name + "|" + pid + "||";
  // The whole output is compared, which fixes the order too: required entries come before optional
  // ones, by name within each group. It also shows that skipping debug is not reported.
  EXPECT_EQ(err.text(),
            prefix + "Incomplete required option: b\n" + prefix +
                "Incomplete required option: c\n" + prefix + "Incomplete required option: d\n" +
                prefix + "Incomplete optional option: f\n" + prefix +
                "Incomplete optional option: g\n" + prefix + "Incomplete optional option: i\n");
  for (const char* kept : {"a", "e", "h"}) EXPECT_TRUE(conf.hasOption(kept)) << kept;
  for (const char* dropped : {"b", "c", "d", "f", "g", "i"}) {
    EXPECT_FALSE(conf.hasOption(dropped)) << dropped;
  }
  // The built-in default 3 and the letter g are still there; the description's 9 and D were not
  // taken over.
  EXPECT_EQ(conf.getOption("debug", true), JSON::fromString("[3]"));
  EXPECT_NE(help(conf).find("--debug, -g    (integer) The debug level"), std::string::npos);
}

TEST(Capabilities, MalformedDescriptionsAddNothingAndNeverThrow) {
  // The wrong type appears at each level: the whole description, its two groups, and a group that
  // is a list holding an object. Using a JsonCpp value as the wrong type can throw, and an
  // exception would fail the test.
  const char* const shapes[] = {
      "null",
      "\"text\"",
      "5",
      "[1, 2]",
      "{\"required\": \"x\", \"optional\": [1]}",
      "{\"required\": {}, \"optional\": null}",
      "{\"required\": [{\"short\": \"x\"}]}",
  };
  for (const char* shape : shapes) {
    SCOPED_TRACE(shape);
    Util::Config conf("prog");
    const std::string before = help(conf);
    testutil::StderrCapture err;
    conf.addOptionsFromCapabilities(JSON::fromString(shape));
    EXPECT_EQ(err.text(), "");
    // Comparing the usage text before and after reveals an added option whatever its name.
    EXPECT_EQ(help(conf), before);
  }
}

// The long name is what follows the first two characters of the option text. "", "-" and "--" have
// nothing there, so all three are listed as a bare "--" with their letter.
TEST(Capabilities, ShortOptionTextsGiveAnEmptyLongName) {
  JSON::Value capa;
  capa["required"]["empty"] = entry("e", "", "str");
  capa["required"]["dash"] = entry("d", "-", "str");
  capa["required"]["dashes"] = entry("x", "--", "str");
  Util::Config conf("prog");
  conf.addOptionsFromCapabilities(capa);
  const std::string text = help(conf);
  // The leading newline ties the match to the start of a usage line.
  for (const char* line : {"\n--, -e ", "\n--, -d ", "\n--, -x "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // Still reachable through the letter.
  ASSERT_TRUE(parse(conf, {"-e", "1", "-d", "2"}));
  EXPECT_EQ(conf.getString("empty"), "1");
  EXPECT_EQ(conf.getString("dash"), "2");
}

// A large description, half of it in each list, some keys in both (the
// optional entry replaces the required one): every entry becomes an option,
// and the long-option table getopt gets holds them all.
TEST(CapabilitiesSlow, ThirtyThousandEntriesAllBecomeOptions) {
  const int entries = 30000;
  JSON::Value capa;
  for (int i = 0; i < entries; ++i) {
    char text[16];
    snprintf(text, sizeof(text), "opt%05d", i);
    const std::string key = text;
    JSON::Value e = entry(i % 2 ? "x" : "y", ("--" + key).c_str(), "str");
    if (i % 2) {
      e["default"] = key;
      capa["optional"][key] = e;
    } else {
      capa["required"][key] = e;
    }
  }
  capa["required"]["opt00001"] = entry("z", "--opt00001", "int");
  Util::Config conf("prog");
  conf.addOptionsFromCapabilities(capa);
  for (int i : {0, 1, 14999, 29998, 29999}) {
    char key[16];
    snprintf(key, sizeof(key), "opt%05d", i);
    EXPECT_TRUE(conf.hasOption(key)) << key;
  }
  EXPECT_EQ(conf.getString("opt00001"), "opt00001");  // the optional entry won
  ASSERT_TRUE(parse(conf, {"--opt29998", "a", "--opt00001=b", "-x", "c", "--opt15001", "d"}));
  EXPECT_EQ(conf.getString("opt29998"), "a");
  // The first option lettered x takes -x; long names go to their own.
  EXPECT_EQ(conf.getOption("opt00001", true), JSON::fromString("[\"opt00001\", \"b\", \"c\"]"));
  EXPECT_EQ(conf.getString("opt15001"), "d");
  EXPECT_EQ(conf.getOption("opt00000", true).size(), 0u);
  // One usage line per option: the standard four less "cmd", plus these.
  const std::string text = help(conf);
  EXPECT_EQ((size_t)std::count(text.begin(), text.end(), '\n'), 2u + 3u + entries);
}
