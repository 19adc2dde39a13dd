// VornAnalyserAMF as a real child process: exit status, standard output and
// standard error apart.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "amf.h"
#include "amf3.h"
#include "gtest/gtest.h"
#include "test_util.h"

namespace {

const std::string root = "Quorvex Container returned \n";

testutil::RunResult analyse(const std::string& input, std::vector<std::string> args = {}) {
  args.insert(args.begin(), testutil::program("VornAnalyserAMF"));
  return testutil::run(args, input);
}

TEST(AnalyserAmf, RendersInputOnStderr) {
  struct Case {
    const char* name;
    std::string in;
    std::string err;
  };
  const Case cases[] = {
      {"empty input", "", root + "\n"},
      {"string and number", std::string("\x02\x00\x02hi\x00\x40\x45\0\0\0\0\0\0", 14),
       root + "  String  hi\n  Number  42\n\n"},
      // 0xFF bytes are data; only the reading loop's end marker is not.
      {"0xFF inside and at the end", std::string("\x02\x00\x03\xff\x01\xff", 6),
       root + "  String  \xff\x01\xff\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RunResult r = analyse(c.in);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(AnalyserAmf, UnknownTypeMessageFollowsDebugLevel) {
  testutil::RunResult r = analyse("\x04");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  std::string tree = root + "  Quorvex Container error \n\n";
  ASSERT_GT(r.err.size(), tree.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tree.size()), tree);
  std::string msg = r.err.substr(0, r.err.size() - tree.size());
  EXPECT_EQ(msg.substr(0, 22), "ERROR|VornAnalyserAMF|");
  EXPECT_EQ(msg.substr(msg.find("||")), "||Error: Unimplemented AMF type 4 - returning.\n");
  for (const char* opt : {"-g", "--debug"}) {
    testutil::RunResult quiet = analyse("\x04", {opt, "0"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, tree);
  }
}

TEST(AnalyserAmf, VersionAndHelpReadNothing) {
  for (const char* opt : {"-v", "--version"}) {
    testutil::RunResult r = analyse("\x05", {opt});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, 9), "Version: ");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
  }
  testutil::RunResult h = analyse("\x05", {"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.err, "");
  EXPECT_EQ(h.out.substr(0, 6), "Usage:");
  EXPECT_NE(h.out.find("--debug"), std::string::npos);
  EXPECT_NE(h.out.find("Version: "), std::string::npos);
}

TEST(AnalyserAmf, SamplesGiveTheirExpectedOutput) {
  for (const char* name : {"rtmp_connect", "rtmp_strict_arrays", "rtmp_setDataFrame_onMetaData",
                           "ffmpeg_h264_aac_tags", "rtmp_numbers"}) {
    SCOPED_TRACE(name);
    std::string base = std::string(VORN_SAMPLES) + "/" + name;
    std::string expected = testutil::readFile(base + ".expected");
    ASSERT_FALSE(expected.empty());
    testutil::RunResult r = analyse(testutil::readFile(base + ".amf0"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected);
  }
}

// More than one piece of output, garbage after good data, a nest beyond the
// bound: always status 0 and exactly what the library's Print gives.
TEST(AnalyserAmf, LargeAndHostileInputMatchesPrint) {
  testutil::LevelGuard quiet(0);
  std::string good = testutil::readFile(std::string(VORN_TEST_DATA) + "/amf0/rtmp_connect.amf0");
  std::string big;
  while (big.size() < (3u << 20)) big += good;
  std::string deep;
  for (int k = 0; k < 1500; ++k) deep += std::string("\x0a\x00\x00\x00\x01", 5);
  std::string strictHuge("\x0a\xff\xff\xff\xff\x05", 6);
  for (const std::string& in :
       {big, big + "\x04" + good, deep, strictHuge, std::string(4096, '\x05')}) {
    testutil::RunResult r = analyse(in, {"-g", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err == AMF::parse(in).Print("") + "\n") << r.err.size();
  }
}

// The faults lie beyond the first megabyte of rendering, which goes out
// before the decode reaches them; their messages still come first, as
// from decoding the whole input before printing it.
TEST(AnalyserAmf, MessagesComeBeforeTheRendering) {
  std::string good = testutil::readFile(std::string(VORN_TEST_DATA) + "/amf0/rtmp_connect.amf0");
  std::string in;
  while (in.size() < (3u << 20)) in += good;
  in += std::string("\x03\x00\x01", 3) + "a\x04";  // an unknown type, then the data ends
  testutil::RunResult r = analyse(in);
  EXPECT_EQ(r.status, 0);
  std::string tree;
  {
    testutil::LevelGuard quiet(0);
    tree = AMF::parse(in).Print("") + "\n";
  }
  ASSERT_GT(r.err.size(), tree.size());
  EXPECT_TRUE(r.err.compare(r.err.size() - tree.size(), tree.size(), tree) == 0);
  std::string msgs = r.err.substr(0, r.err.size() - tree.size());
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), '\n'), 2) << msgs;
  EXPECT_NE(msgs.find("||Error: Unimplemented AMF type 4 - returning.\n"), std::string::npos);
  EXPECT_NE(msgs.find("||Error: AMF data ends inside the value at byte "), std::string::npos);
}

TEST(AnalyserAmf, EveryCutOfASampleExitsZero) {
  std::string data =
      testutil::readFile(std::string(VORN_TEST_DATA) + "/amf0/rtmp_result_connect.amf0");
  testutil::LevelGuard quiet(0);
  for (size_t cut = 0; cut < data.size(); cut += 7) {
    std::string in = data.substr(0, cut);
    testutil::RunResult r = analyse(in, {"-g", "0"});
    ASSERT_EQ(r.status, 0) << cut;
    EXPECT_EQ(r.err, AMF::parse(in).Print("") + "\n") << cut;
  }
}

// With -3 or --amf3 the input is AMF3: the tree parse3 gives, then an
// empty line, status 0; malformed input gives its ERROR line first.
TEST(AnalyserAmf, Amf3OptionReadsAmf3) {
  std::string sample = testutil::readFile(std::string(VORN_TEST_DATA) + "/amf3/objects.amf3");
  std::string expected = testutil::readFile(std::string(VORN_TEST_DATA) + "/amf3/objects.expected");
  ASSERT_FALSE(sample.empty());
  for (const char* opt : {"-3", "--amf3"}) {
    SCOPED_TRACE(opt);
    testutil::RunResult r = analyse(sample, {opt});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected + "\n");
    testutil::RunResult empty = analyse("", {opt});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.err, root + "\n");
  }
  // The same bytes without the option are AMF0: 0x0a is a strict array.
  testutil::RunResult amf0 = analyse(sample, {"-g", "0"});
  EXPECT_EQ(amf0.status, 0);
  EXPECT_EQ(amf0.err.substr(0, root.size() + 15), root + "  Strict Array ");

  testutil::RunResult bad = analyse("\x01\x0d", {"-3"});
  EXPECT_EQ(bad.status, 0);
  std::string tree = root + "  Null  \n  Quorvex Container error \n\n";
  ASSERT_GT(bad.err.size(), tree.size());
  EXPECT_EQ(bad.err.substr(bad.err.size() - tree.size()), tree);
  std::string msg = bad.err.substr(0, bad.err.size() - tree.size());
  EXPECT_EQ(msg.substr(0, 22), "ERROR|VornAnalyserAMF|");
  EXPECT_EQ(msg.substr(msg.find("||")), "||Error: Unimplemented AMF3 type d - returning.\n");
  EXPECT_EQ(analyse("\x01\x0d", {"-3", "-g", "0"}).err, tree);

  testutil::RunResult help = analyse("", {"--help"});
  EXPECT_NE(help.out.find("--amf3, -3"), std::string::npos) << help.out;
}

// Every cut of an AMF3 sample: status 0 and what parse3 prints.
TEST(AnalyserAmf, Amf3EveryCutExitsZero) {
  std::string data = testutil::readFile(std::string(VORN_TEST_DATA) + "/amf3/graph.amf3");
  testutil::LevelGuard quiet(0);
  for (size_t cut = 0; cut < data.size(); cut += 5) {
    std::string in = data.substr(0, cut);
    testutil::RunResult r = analyse(in, {"-3", "-g", "0"});
    ASSERT_EQ(r.status, 0) << cut;
    EXPECT_EQ(r.err, AMF::parse3(in).Print("") + "\n") << cut;
  }
}

// Starts the analyser on the file at path with stderr going to errFd.
pid_t startOnFile(const std::string& path, int errFd) {
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(path.c_str(), O_RDONLY);
    dup2(in, 0);
    dup2(errFd, 2);
    std::string prog = testutil::program("VornAnalyserAMF");
    execl(prog.c_str(), prog.c_str(), (char*)nullptr);
    _exit(127);
  }
  return pid;
}

int exitStatus(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The peak resident set (KiB) of the program running as pid, from its own
// address space, which exec made fresh (a count from wait4 would include
// the copy of this test process that fork made).
long peakKiB(pid_t pid) {
  std::string status = testutil::readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
}

// A value of four million one-byte Nulls would be a tree some 70 times the
// input, built before the first line is written. The rendering is written
// as it is made instead, so memory stays near the input (the allowance
// covers the sanitizers' own memory). The peak is read while the analyser
// is blocked on a full stderr pipe, past its reading and decoding.
TEST(AnalyserAmf, MemoryStaysNearTheInputSize) {
  std::string path = "/tmp/" + testutil::uniqueName("amf_input");
  std::string in = std::string("\x0a\x00\x40\x00\x00", 5) + std::string(4 << 20, '\x05');
  testutil::writeFile(path, in);
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = startOnFile(path, err[1]);
  close(err[1]);
  int capacity = fcntl(err[0], F_GETPIPE_SZ);
  int queued = 0;
  for (int waited = 0; waited < 30000 && queued < capacity; waited += 10) {
    usleep(10000);
    ioctl(err[0], FIONREAD, &queued);
  }
  long peak = peakKiB(pid);
  char buf[65536];
  while (read(err[0], buf, sizeof(buf)) > 0) {
  }
  close(err[0]);
  unlink(path.c_str());
  EXPECT_EQ(exitStatus(pid), 0);
  EXPECT_EQ(queued, capacity);
  long inputKiB = (long)(in.size() / 1024);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 8 * inputKiB + 16 * 1024) << "peak KiB of the analyser";
}

// A reader of standard error that goes away does not change the status.
TEST(AnalyserAmf, ClosedStderrReaderStillExitsZero) {
  std::string path = "/tmp/" + testutil::uniqueName("amf_input");
  std::string good = testutil::readFile(std::string(VORN_TEST_DATA) + "/amf0/rtmp_connect.amf0");
  std::string in;
  while (in.size() < (4u << 20)) in += good;
  testutil::writeFile(path, in);
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  close(err[0]);  // nobody will read
  pid_t pid = startOnFile(path, err[1]);
  close(err[1]);
  EXPECT_EQ(exitStatus(pid), 0);
  unlink(path.c_str());
}

}  // namespace
