/*
 * Checks the QXSC metadata classes from the bytes of single records up to whole headers. The
 * helpers build the wire format by hand, so the expected bytes come from a source independent of
 * the class under test. Most tests feed packets through update, which grows a track's parts, keys
 * and fragments, and then compare the index, the written header or the header read back. written
 * turns a Meta into bytes, and those bytes go through a Packet into a new Meta for round trips.
 * The wrong-order warning flag is shared by the whole process, so the tests that depend on it run
 * their body in a forked child.
 */
#include "qxscmeta.h"

#include <malloc.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "bit.h"
#include "socket.h"
#include "test_util.h"

namespace {

// ------------------------------------------------ hand-built QXMI bytes

std::string be(uint64_t v, int bytes) {
  // Goes from the highest of the wanted bytes down to the lowest, so be(0x25, 4) gives 00 00 00
  // 25. Bits above the wanted width are dropped without notice.
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += (char)((v >> (8 * i)) & 0xFF);
  return out;
}
// The length prefix has two bytes, so a name may be at most 65535 bytes long; a longer one would
// get a prefix that disagrees with its text.
std::string name(const std::string& n) { return be(n.size(), 2) + n; }
// Type byte 1, then eight bytes. The cast keeps the two's complement pattern, so -5 is written as
// seven FF bytes and FB.
std::string intMember(const std::string& n, long long v) {
  return name(n) + '\x01' + be((uint64_t)v, 8);
}
// Type byte 2, then a four-byte length. The value may hold zero bytes, because nothing here looks
// for a terminator.
std::string strMember(const std::string& n, const std::string& v) {
  return name(n) + '\x02' + be(v.size(), 4) + v;
}
// The explicit length 3 is needed: built from the bare literal, the string would end at its first
// zero byte and be empty.
const std::string endMark("\0\0\xEE", 3);
// The length field counts the payload alone, without the four magic and four length bytes, so a
// packet is 8 bytes longer than the field says.
std::string packet(const std::string& magic, const std::string& payload) {
  return magic + be(payload.size(), 4) + payload;
}
// One end mark closes the "tracks" object, and the second closes the outer object after the other
// members. The frame takes 4 + 4 + 1 + 8 + 1 + 3 + 3 = 24 bytes besides tracks and rest.
std::string header(const std::string& tracks, const std::string& rest) {
  return packet("QXSC", "\xE0" + name("tracks") + '\xE0' + tracks + endMark + rest + endMark);
}

// writeTo's bytes; the guard bytes after getSendLen must stay untouched.
std::string written(QXSC::Meta& m) {
  // false keeps the index in, and the empty set selects all tracks. The same arguments have to be
  // meant by writeTo, which takes none, or the length and the bytes would disagree.
  const size_t len = m.getSendLen(false, {});
  std::string out(len + 16, '\x55');
  m.writeTo(&out[0]);
  // EXPECT rather than ASSERT, since gtest's fatal assertions can't be used in a function that
  // returns a value.
  EXPECT_EQ(out.substr(len), std::string(16, '\x55'));
  out.resize(len);
  return out;
}

// Frame rates are stored in thousandths: 25000 shows up as "25fps" in the identifiers checked
// below.
QXSC::Track videoTrack(uint32_t id) {
  QXSC::Track t;
  t.trackID = id;
  t.type = "video";
  t.codec = "H264";
  t.width = 1280;
  t.height = 720;
  t.fpks = 25000;
  return t;
}

// Has no language, so the identifier stays without a language part until a test sets one.
QXSC::Track audioTrack(uint32_t id) {
  QXSC::Track t;
  t.trackID = id;
  t.type = "audio";
  t.codec = "AAC";
  t.rate = 44100;
  t.size = 16;
  t.channels = 2;
  return t;
}

// Runs body in a forked child with a time limit, so that process-wide
// state (the wrong-order flag) starts clear and stays there. body returns
// "" on success or what went wrong.
std::string inChild(const std::function<std::string()>& body, int limitMs = 20000) {
  // The child sends its error text through this pipe. The parent reads it after the child has
  // ended, so the text has to fit into the pipe's buffer; a longer one would block the child until
  // the time limit.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC)) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    // The child needs just the write end.
    close(fds[0]);
    std::string err = body();
    ssize_t ignored = write(fds[1], err.data(), err.size());
    (void)ignored;
    // _exit skips the exit handlers and the flushing of stdio buffers that the child inherited, so
    // the parent's pending test output is not printed twice.
    _exit(err.empty() ? 0 : 1);
  }
  // Without this close the parent would hold a write end itself, and the read loop below would
  // never see the end of the file.
  close(fds[1]);
  int status = 0;
  int waited = 0;
  // WNOHANG gives 0 while the child still runs, and the loop ends once the child has been reaped.
  // With 10 ms per turn, the default limit of 20000 ms is reached after 2000 turns.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (waited >= limitMs) {
      kill(pid, SIGKILL);
      // The second, blocking wait reaps the killed child so that no zombie stays behind.
      waitpid(pid, &status, 0);
      close(fds[0]);
      return "child timed out";
    }
    usleep(10000);
    waited += 10;
  }
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) err.append(buf, (size_t)n);
  close(fds[0]);
  // A child ended by a signal, such as a crash in body, has no exit status to look at.
  if (!WIFEXITED(status)) return "child died";
  // Covers an exit with a non-zero status that did not come with a message, which would otherwise
  // look like success.
  if (WEXITSTATUS(status) && err.empty()) return "child failed";
  return err;
}

// Every stated invariant of a track's index.
void expectConsistent(const QXSC::Track& t) {
  // The two pairs of lists run in parallel: keySizes[i] belongs to keys[i], and fragInsertTime[i]
  // to fragments[i]. An ASSERT that fails here leaves this function, not the test that called it.
  ASSERT_EQ(t.keys.size(), t.keySizes.size());
  ASSERT_EQ(t.fragments.size(), t.fragInsertTime.size());
  size_t partCount = 0;
  for (size_t i = 0; i < t.keys.size(); ++i) {
    // Parts carry no key number. They are tied to keys by position and count alone, so the sum of
    // the part counts has to equal the number of parts held.
    partCount += t.keys[i].getParts();
    if (i) {
      // Key numbers run without gaps, which is what lets a number be turned into an index by
      // subtracting the first key's number.
      ASSERT_EQ(t.keys[i].getNumber(), t.keys[i - 1].getNumber() + 1);
    }
  }
  ASSERT_EQ(partCount, t.parts.size());
  if (!t.keys.empty()) {
    ASSERT_EQ(t.firstms, t.keys.front().getTime());
    ASSERT_LE(t.keys.back().getTime(), t.lastms);
  }
  for (size_t i = 0; i < t.fragments.size(); ++i) {
    ASSERT_LE(t.fragments[i].getNumber(), t.keys.back().getNumber());
    if (i) {
      // Fragments follow one another without a gap or overlap: a fragment 3 with length 2 is
      // followed by fragment 5.
      ASSERT_EQ(t.fragments[i].getNumber(),
                t.fragments[i - 1].getNumber() + t.fragments[i - 1].getLength());
    }
  }
  if (!t.fragments.empty()) {
    // Greater is allowed, since dropping a key can leave later keys of the dropped fragment at the
    // front without a fragment. The end is strict: the last fragment reaches exactly to the last
    // key.
    ASSERT_GE(t.fragments.front().getNumber(), t.keys.front().getNumber());
    ASSERT_EQ(t.fragments.back().getNumber() + t.fragments.back().getLength() - 1,
              t.keys.back().getNumber());
  }
}

// Copies sizeof(r) bytes per record, which is right because the record types hold their wire bytes
// and nothing else; the first test below pins their sizes.
template <typename List>
std::string recordsOf(const List& list) {
  std::string out;
  for (const auto& r : list) out.append(r.getData(), sizeof(r));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- records

TEST(QxscRecords, FieldsSitAtTheirBytes) {
  // Size, duration and offset take three bytes each. The values give the bytes 1 to 9 in order, so
  // swapped or overlapping fields would show.
  QXSC::Part p;
  p.setSize(0x010203);
  p.setDuration(0x040506);
  p.setOffset(0x070809);
  EXPECT_EQ(std::string(p.getData(), 9), "\x01\x02\x03\x04\x05\x06\x07\x08\x09");

  // 8 bytes of position, 3 of length, 4 of number, 2 of part count and 8 of time make 25.
  QXSC::Key k;
  k.setBpos(0x0102030405060708ull);
  k.setLength(0x090A0B);
  k.setNumber(0x0C0D0E0F);
  k.setParts(0x1011);
  k.setTime(0x1213141516171819ull);
  std::string want;
  for (int i = 1; i <= 25; ++i) want += (char)i;
  EXPECT_EQ(std::string(k.getData(), 25), want);
  EXPECT_EQ(k.getBpos(), 0x0102030405060708ull);
  EXPECT_EQ(k.getLength(), 0x090A0Bu);
  EXPECT_EQ(k.getNumber(), 0x0C0D0E0Fu);
  EXPECT_EQ(k.getParts(), 0x1011);
  EXPECT_EQ(k.getTime(), 0x1213141516171819ull);

  // 4 bytes of duration, 1 of length, 4 of number and 4 of size make 13.
  QXSC::Fragment f;
  f.setDuration(0x01020304);
  f.setLength(5);
  f.setNumber(0x06070809);
  f.setSize(0x0A0B0C0D);
  EXPECT_EQ(std::string(f.getData(), 13), "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D");
  EXPECT_EQ(f.getDuration(), 0x01020304u);
  EXPECT_EQ(f.getLength(), 5u);
  EXPECT_EQ(f.getNumber(), 0x06070809u);
  EXPECT_EQ(f.getSize(), 0x0A0B0C0Du);

  // The sizes matter beyond memory use: record lists are written and read as runs of 9, 25 and 13
  // bytes, so padding would break the header format.
  EXPECT_EQ(sizeof(QXSC::Part), 9u);
  EXPECT_EQ(sizeof(QXSC::Key), 25u);
  EXPECT_EQ(sizeof(QXSC::Fragment), 13u);
  // A fresh key is all zeros; lookups that miss rely on that value too.
  EXPECT_EQ(std::string(QXSC::Key().getData(), 25), std::string(25, '\0'));
}

// 16777216 is 2 to the power 24, one past what three bytes hold, so 16777216 + 7 comes back as 7.
// The offset is sign-extended on reading: 0x800000 is the lowest value, -8388608, and 0x7FFFFF the
// highest, 8388607.
TEST(QxscRecords, SettersKeepTheLowBitsAndOffsetIsSigned) {
  QXSC::Part p;
  p.setSize(16777216 + 7);
  p.setDuration(16777216);
  p.setOffset((unsigned int)-1);
  EXPECT_EQ(p.getSize(), 7u);
  EXPECT_EQ(p.getDuration(), 0u);
  EXPECT_EQ(p.getOffset(), -1);
  EXPECT_EQ(std::string(p.getData() + 6, 3), "\xFF\xFF\xFF");
  p.setOffset(0x800000);
  EXPECT_EQ(p.getOffset(), -8388608);
  p.setOffset(0x7FFFFF);
  EXPECT_EQ(p.getOffset(), 8388607);

  QXSC::Key k;
  k.setLength(16777216 + 3);
  k.setParts((unsigned short)65536);
  EXPECT_EQ(k.getLength(), 3u);
  EXPECT_EQ(k.getParts(), 0);
  QXSC::Fragment f;
  // Where char is signed, (char)200 is negative; the getter has to give back the byte as unsigned,
  // 200.
  f.setLength((char)200);
  EXPECT_EQ(f.getLength(), 200u);
  f.setLength((char)256);
  EXPECT_EQ(f.getLength(), 0u);
}

// The second argument is the number of spaces in front. An offset of -1 is printed as unsigned,
// 4294967295, and a key's "Dur" is what getLength returns.
TEST(QxscRecords, PrettyLines) {
  QXSC::Part p;
  p.setSize(10);
  p.setDuration(40);
  p.setOffset((unsigned int)-1);
  QXSC::Key k;
  k.setNumber(3);
  k.setBpos(1234);
  k.setLength(1000);
  k.setParts(25);
  k.setTime(2000);
  QXSC::Fragment f;
  f.setNumber(3);
  f.setDuration(2000);
  f.setLength(2);
  f.setSize(99);
  std::ostringstream out;
  p.toPrettyString(out, 2);
  k.toPrettyString(out, 0);
  f.toPrettyString(out, 1);
  EXPECT_EQ(out.str(),
            "  Part: Size(10), Dur(40), Offset(4294967295)\n"
            "Key 3: Pos(1234), Dur(1000), Parts(25), Time(2000)\n"
            " Fragment 3: Dur(2000), Len(2), Size(99)\n");
}

// The results are compared by explicit length, because they are raw bytes without a terminator to
// rely on.
TEST(QxscRecords, ConvertsAreBigEndian) {
  EXPECT_EQ(std::string(QXSC::convertShort(0x0102), 2), "\x01\x02");
  EXPECT_EQ(std::string(QXSC::convertInt(-2), 4), "\xFF\xFF\xFF\xFE");
  EXPECT_EQ(std::string(QXSC::convertLongLong(0x0102030405060708ll), 8),
            "\x01\x02\x03\x04\x05\x06\x07\x08");
}

// ------------------------------------------------------------ Track index

TEST(QxscTrack, FirstPacketMakesKeyOneAndFragmentOne) {
  // The first packet has to open a key even without the keyframe flag, as parts can't exist
  // outside a key.
  for (bool keyframe : {false, true}) {
    QXSC::Track t = videoTrack(1);
    t.update(500, 0, 100, 4321, keyframe, 150, 5000);
    ASSERT_EQ(t.keys.size(), 1u);
    EXPECT_EQ(t.keys[0].getNumber(), 1u);
    EXPECT_EQ(t.keys[0].getTime(), 500u);
    EXPECT_EQ(t.keys[0].getBpos(), 4321u);
    EXPECT_EQ(t.keys[0].getParts(), 1);
    ASSERT_EQ(t.fragments.size(), 1u);
    EXPECT_EQ(t.fragments[0].getNumber(), 1u);
    EXPECT_EQ(t.fragments[0].getLength(), 1u);
    // The two sizes have different sources: the fragment adds up data sizes (100), while keySizes
    // adds up send sizes (150).
    EXPECT_EQ(t.fragments[0].getSize(), 100u);
    ASSERT_EQ(t.parts.size(), 1u);
    // A part's duration is known only when the next packet arrives, so a lone part has 0.
    EXPECT_EQ(t.parts[0].getDuration(), 0u);
    EXPECT_EQ(t.firstms, 500u);
    EXPECT_EQ(t.lastms, 500u);
    EXPECT_EQ(t.keySizes[0], 150u);
    EXPECT_EQ(t.fragInsertTime.size(), 1u);
  }
}

// Each new packet sets the duration of the part before it: the packet at 40 gives the first part
// 40 - 0. The newest part has no successor yet and takes over its predecessor's duration, which is
// why all three show 40.
TEST(QxscTrack, VideoPartsTakeTheGapAsDuration) {
  QXSC::Track t = videoTrack(1);
  t.update(0, 0, 10, 0, true, 100, 5000);
  t.update(40, 5, 20, 0, false, 200, 5000);
  t.update(80, -3, 30, 0, false, 300, 5000);
  ASSERT_EQ(t.keys.size(), 1u);
  EXPECT_EQ(t.keys[0].getParts(), 3);
  ASSERT_EQ(t.parts.size(), 3u);
  for (const QXSC::Part& p : t.parts) EXPECT_EQ(p.getDuration(), 40u);
  EXPECT_EQ(t.parts[1].getOffset(), 5);
  EXPECT_EQ(t.parts[2].getOffset(), -3);
  EXPECT_EQ(t.fragments[0].getSize(), 60u);
  EXPECT_EQ(t.keySizes[0], 600u);
  // A packet with the previous packet's time is accepted.
  t.update(80, 0, 1, 0, false, 1, 5000);
  // The gap to the packet before is 80 - 80 = 0, so the third part's duration changes from the
  // estimated 40 to 0.
  EXPECT_EQ(t.parts.size(), 4u);
  EXPECT_EQ(t.parts[2].getDuration(), 0u);
  // The length of a key is filled in when the next key starts. finalize does it for the last one,
  // here 80 ms from the key at 0 to the packet at 80.
  t.finalize();
  EXPECT_EQ(t.keys[0].getLength(), 80u);
}

// No packet carries the keyframe flag here. Keys open at 0, 5000, 10000, 15000 and 20000, and 5000
// / 20 gives 250 parts to a full key.
TEST(QxscTrack, NonVideoGetsAKeyEveryFiveSeconds) {
  QXSC::Track t = audioTrack(2);
  for (long long ms = 0; ms <= 20000; ms += 20) t.update(ms, 0, 10, 0, false, 20, 5000);
  ASSERT_EQ(t.keys.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(t.keys[i].getTime(), 5000 * i);
  EXPECT_EQ(t.keys[0].getLength(), 5000u);
  EXPECT_EQ(t.keys[0].getParts(), 250);
  expectConsistent(t);

  // Pins the edge: 4999 ms after the key is still part of it, and 5000 ms opens the next.
  QXSC::Track early = audioTrack(2);
  early.update(0, 0, 1, 0, false, 1, 5000);
  early.update(4999, 0, 1, 0, false, 1, 5000);
  EXPECT_EQ(early.keys.size(), 1u);
  early.update(5000, 0, 1, 0, false, 1, 5000);
  EXPECT_EQ(early.keys.size(), 2u);
  // Video waits for key frames.
  QXSC::Track v = videoTrack(1);
  // ms == 0 flags just the first packet, so 20 seconds of video stay in one key.
  for (long long ms = 0; ms <= 20000; ms += 40) v.update(ms, 0, 1, 0, ms == 0, 1, 5000);
  EXPECT_EQ(v.keys.size(), 1u);
}

TEST(QxscTrack, FragmentsCoverTheSegmentSize) {
  // A fragment can start only at a key. With a segment size of 1900 the key at 1000 is too early
  // and joins fragment 1, and the key at 2000 opens the next.
  QXSC::Track t = videoTrack(1);
  for (long long ms = 0; ms <= 10000; ms += 500) {
    t.update(ms, 0, 1000, 0, ms % 1000 == 0, 1100, 1900);
  }
  // Keys at 0, 1000, ..., 10000: fragments start at keys 1, 3, 5, ...
  ASSERT_EQ(t.keys.size(), 11u);
  ASSERT_EQ(t.fragments.size(), 6u);
  for (size_t i = 0; i < t.fragments.size(); ++i) {
    EXPECT_EQ(t.fragments[i].getNumber(), 1 + 2 * i);
    if (i + 1 < t.fragments.size()) {
      EXPECT_EQ(t.fragments[i].getLength(), 2u);
      EXPECT_EQ(t.fragments[i].getDuration(), 2000u);
      // Two keys of two packets with 1000 bytes each. Over 2000 ms that is 2000 bytes per second,
      // the value of bps below.
      EXPECT_EQ(t.fragments[i].getSize(), 4000u);
    }
  }
  // The last fragment is still open, so its duration has not been set yet.
  EXPECT_EQ(t.fragments.back().getDuration(), 0u);
  // Insert times run ahead by the stream time held when each was added.
  const long long now = Util::bootSecs();
  EXPECT_NEAR((double)t.fragInsertTime[0], (double)now, 1.0);
  // The sixth fragment starts at 10000 ms, which puts its insert time 10 seconds ahead of the
  // clock. The tolerance of one second allows for the clock ticking over during the test.
  EXPECT_NEAR((double)t.fragInsertTime[5], (double)(now + 10), 1.0);
  EXPECT_LE(t.secsSinceFirstFragmentInsert(), 1u);
  // Moving the stored time back stands for seven seconds going by, without a sleep.
  t.fragInsertTime[0] -= 7;
  EXPECT_NEAR((double)t.secsSinceFirstFragmentInsert(), 7.0, 1.0);
  t.fragInsertTime[0] += 1000;  // in the future: 0
  EXPECT_EQ(t.secsSinceFirstFragmentInsert(), 0u);
  EXPECT_EQ(t.bps, 2000);
  // "Biggest" is measured by duration: 2000 is in ms, while the byte size of these fragments is
  // 4000.
  EXPECT_EQ(t.biggestFragment(), 2000u);
  expectConsistent(t);

  // The result is an index into the fragments list and not a fragment number: 2000 ms gives 1,
  // although that fragment has number 3. Times past the end give the last index, and an empty
  // track gives the largest 32-bit value.
  EXPECT_EQ(t.timeToFragnum(0), 0u);
  EXPECT_EQ(t.timeToFragnum(1999), 0u);
  EXPECT_EQ(t.timeToFragnum(2000), 1u);
  EXPECT_EQ(t.timeToFragnum(10000), 5u);
  EXPECT_EQ(t.timeToFragnum(99999), 5u);
  EXPECT_EQ(QXSC::Track().timeToFragnum(0), 4294967295u);
}

TEST(QxscTrack, WrongOrderIsIgnoredAndLevelDropsAfterTheFirst) {
  // The child starts with the flag clear whatever tests ran before, and the flag it sets ends with
  // it.
  std::string err = inChild([] {
    QXSC::Track a = videoTrack(1), b = audioTrack(2);
    std::string out;
    {
      // The flag is set even when the ERROR line is not printed.
      testutil::LevelGuard quiet(DIAG_FAIL);
      testutil::StderrCapture cap;
      a.update(100, 0, 1, 0, true, 1, 5000);
      a.update(90, 0, 1, 0, true, 1, 5000);
      if (!cap.text().empty()) return std::string("printed below its level");
    }
    // A packet from the past must leave the track as it was, since the time order of parts and
    // keys rests on it.
    if (a.parts.size() != 1 || a.lastms != 100 || a.keys.size() != 1) {
      return std::string("wrong-order packet changed the track");
    }
    testutil::LevelGuard high(DIAG_HIGH);
    testutil::StderrCapture cap;
    b.update(50, 0, 1, 0, false, 1, 5000);
    b.update(40, 0, 1, 0, false, 1, 5000);
    out = cap.text();
    // getpid is called in the child, so it matches the process that wrote the line.
    const std::string want =
        "HIGH|" + std::string(program_invocation_short_name) + "|" + std::to_string(getpid()) +
        "||Received packets for track 2 in wrong order (40 < 50) - ignoring! Further messages "
        "on HIGH level.\n";
    if (out != want) return "got: " + out;
    return std::string();
  });
  EXPECT_EQ(err, "");
  err = inChild([] {
    QXSC::Track a = videoTrack(7);
    testutil::LevelGuard level(DIAG_ERROR);
    testutil::StderrCapture cap;
    a.update(100, 0, 1, 0, true, 1, 5000);
    a.update(90, 0, 1, 0, true, 1, 5000);
    a.update(80, 0, 1, 0, true, 1, 5000);  // HIGH now: not shown
    std::string out = cap.text();
    // The last condition holds the output to one line: the first newline has to be the final
    // character, which proves that the third packet printed nothing at this level.
    if (out.find("ERROR|") != 0 || out.find("track 7 in wrong order (90 < 100)") == std::string::npos ||
        out.find('\n') != out.size() - 1) {
      return "got: " + out;
    }
    return std::string();
  });
  EXPECT_EQ(err, "");
}

// Seven keys with a segment size of 2500 give fragments of keys 1 to 3, 4 to 6, and 7. Without key
// 1 the first fragment can't be played from its start, so it goes as a whole and counts as missed;
// keys 2 and 3 stay without a fragment.
TEST(QxscTrack, RemoveFirstKeyDropsFragmentsWhoseFirstKeyWent) {
  QXSC::Track t = videoTrack(1);
  // One fragment of keys 1 to 3, then fragment 4.
  for (long long ms = 0; ms <= 6000; ms += 1000) t.update(ms, 0, 10, 0, true, 20, 2500);
  ASSERT_EQ(t.fragments.size(), 3u);
  ASSERT_EQ(t.fragments[0].getLength(), 3u);
  {
    testutil::LevelGuard high(DIAG_HIGH);
    testutil::StderrCapture cap;
    t.removeFirstKey();
    EXPECT_NE(cap.text().find("||Erasing key 1:1\n"), std::string::npos);
  }
  EXPECT_EQ(t.missedFrags, 1);
  EXPECT_EQ(t.fragments.size(), 2u);
  EXPECT_EQ(t.fragments[0].getNumber(), 4u);
  EXPECT_EQ(t.keys.front().getNumber(), 2u);
  EXPECT_EQ(t.firstms, 1000u);
  // Seven keys of one part each; the dropped key takes its one part along.
  EXPECT_EQ(t.parts.size(), 6u);

  // Fewer than two keys: nothing to drop.
  QXSC::Track one = videoTrack(1);
  // With no keys at all the call has to return early as well, and with one key it keeps that key,
  // so a track in use is not emptied.
  one.removeFirstKey();
  one.update(0, 0, 1, 0, true, 1, 5000);
  one.removeFirstKey();
  EXPECT_EQ(one.keys.size(), 1u);
  EXPECT_EQ(one.parts.size(), 1u);
}

// Covers the state in which keys are held but no fragments, where code reaching for the last
// fragment would read from an empty list.
TEST(QxscTrack, IndexingGoesOnAfterEveryFragmentWasDropped) {
  QXSC::Track t = videoTrack(1);
  // A long segment size: all keys land in fragment 1.
  for (long long ms = 0; ms < 3000; ms += 500) t.update(ms, 0, 10, 0, ms % 1000 == 0, 20, 60000);
  ASSERT_EQ(t.fragments.size(), 1u);
  t.removeFirstKey();
  ASSERT_TRUE(t.fragments.empty());
  EXPECT_EQ(t.missedFrags, 1);
  EXPECT_EQ(t.secsSinceFirstFragmentInsert(), 0u);
  EXPECT_EQ(t.biggestFragment(), 0u);
  // Not a key: still indexed.
  t.update(3100, 0, 10, 0, false, 20, 60000);
  // Key 3 had the packets at 2000 and 2500, and this one makes three. The part count is 4 left
  // after the removal plus 1.
  EXPECT_EQ(t.keys.back().getParts(), 3);
  EXPECT_EQ(t.keySizes.back(), 60u);
  EXPECT_EQ(t.parts.size(), 5u);
  EXPECT_TRUE(t.fragments.empty());
  // The next key opens a fragment numbered with it.
  t.update(4000, 0, 10, 0, true, 20, 60000);
  ASSERT_EQ(t.fragments.size(), 1u);
  // The number comes from the key, not from the count of fragments, so fragment and key numbers
  // stay aligned after drops.
  EXPECT_EQ(t.fragments[0].getNumber(), 4u);
  EXPECT_EQ(t.fragments[0].getLength(), 1u);
  EXPECT_EQ(t.fragments[0].getSize(), 10u);
  EXPECT_EQ(t.fragInsertTime.size(), 1u);
  // The iterator has to step over the five parts of keys 2 and 3 before it reaches the first part
  // of key 4.
  QXSC::PartIter it(t, t.fragments[0]);
  ASSERT_TRUE(it);
  EXPECT_EQ(it->getSize(), 10u);
}

TEST(QxscTrack, LookupsByNumberAndTime) {
  QXSC::Track t = videoTrack(1);
  // A lookup that finds nothing gives a zeroed key, and 0 works as "no key" because numbering
  // starts at 1.
  EXPECT_EQ(t.getKey(1).getNumber(), 0u);
  EXPECT_EQ(t.timeToKeynum(100), 0u);
  for (long long ms = 1000; ms <= 5000; ms += 1000) t.update(ms, 0, 1, ms, true, 1, 5000);
  EXPECT_EQ(t.getKey(3).getTime(), 3000u);
  EXPECT_EQ(&t.getKey(5), &t.keys.back());
  // The result is a reference to a shared key, not to an element of the track, so a caller has to
  // tell a miss by its number 0.
  QXSC::Key& miss = t.getKey(6);
  EXPECT_EQ(std::string(miss.getData(), 25), std::string(25, '\0'));
  EXPECT_EQ(t.getKey(0).getTime(), 0u);
  // A stray write into the shared key does not survive the next miss.
  miss.setTime(77);
  EXPECT_EQ(t.getKey(4000000000u).getTime(), 0u);
  t.removeFirstKey();
  // Number 1 is now below the first key held. An index worked out as number minus first number
  // would wrap around here without a check.
  EXPECT_EQ(t.getKey(1).getNumber(), 0u);
  EXPECT_EQ(t.getKey(2).getTime(), 2000u);

  // Gives the last key that starts at or before the time. The key at 1000 is gone, so 1999 lies
  // before the first key and gives 0.
  EXPECT_EQ(t.timeToKeynum(1999), 0u);
  EXPECT_EQ(t.timeToKeynum(2000), 2u);
  EXPECT_EQ(t.timeToKeynum(2500), 2u);
  EXPECT_EQ(t.timeToKeynum(99999), 5u);
}

TEST(QxscTrack, ResetKeepsProperties) {
  QXSC::Track t = videoTrack(3);
  t.lang = "nld";
  for (long long ms = 0; ms <= 20000; ms += 1000) t.update(ms, 0, 10, 0, true, 20, 1000);
  t.removeFirstKey();
  // Fills cachedIdent, so that the test can see reset leave it alone.
  const std::string ident = t.getWritableIdentifier();
  // Taken before the reset, to show that a copy owns its lists and does not share them with the
  // original.
  QXSC::Track copy = t;
  t.reset();
  EXPECT_TRUE(t.keys.empty() && t.parts.empty() && t.fragments.empty() && t.keySizes.empty() &&
              t.fragInsertTime.empty());
  EXPECT_EQ(t.bps, 0);
  EXPECT_EQ(t.firstms, 0u);
  EXPECT_EQ(t.lastms, 0u);
  // The count of missed fragments survives, unlike the lists and times.
  EXPECT_EQ(t.missedFrags, 1);
  EXPECT_EQ(t.cachedIdent, ident);
  EXPECT_EQ(t.width, 1280);
  EXPECT_EQ(t.lang, "nld");
  // The copy kept everything.
  EXPECT_EQ(copy.keys.size(), 20u);
  EXPECT_EQ(copy.fragInsertTime.size(), copy.fragments.size());
  EXPECT_EQ(copy.cachedIdent, ident);
  t.finalize();  // nothing to finalize
  t.update(0, 0, 1, 0, false, 1, 1000);
  // Numbering starts over at 1 after a reset.
  EXPECT_EQ(t.keys[0].getNumber(), 1u);
}

// Runs 200000 packets through a window of 60 video keys and 3 audio keys. Key frames fall on
// multiples of 25 and of 97, so key lengths vary, and the checks run every 5000 packets to keep
// the test quick.
TEST(QxscTrack, SlidingWindowKeepsTheIndexConsistent) {
  QXSC::Track t = videoTrack(1);
  QXSC::Track a = audioTrack(2);
  uint64_t bytes = 0;
  for (long long i = 0; i < 200000; ++i) {
    const long long ms = i * 40;
    // Irregular key frames, sizes and gaps.
    const bool key = i % 25 == 0 || i % 97 == 0;
    const long long size = 100 + (i * 7919) % 5000;
    t.update(ms, (i % 3) - 1, size, 0, key, size + 40, 2000);
    a.update(ms + 7, 0, 50, 0, false, 90, 2000);
    bytes += (uint64_t)size;
    while (t.keys.size() > 60) t.removeFirstKey();
    while (a.keys.size() > 3) a.removeFirstKey();
    if (i % 5000 == 0) {
      expectConsistent(t);
      expectConsistent(a);
    }
  }
  expectConsistent(t);
  expectConsistent(a);
  EXPECT_EQ(t.keys.size(), 60u);
  EXPECT_GT(t.missedFrags, 0);
  EXPECT_GT(t.bps, 0);
  // The part iterators of all held fragments together give every part of
  // the keys from the first fragment on.
  size_t iterated = 0;
  // Keys at the front whose fragment was dropped are not reached by an iterator, so the comparison
  // counts parts from the first fragment's key onwards.
  for (QXSC::Fragment& f : t.fragments) {
    for (QXSC::PartIter it(t, f); it; ++it) ++iterated;
  }
  size_t fromFirst = 0;
  for (const QXSC::Key& k : t.keys) {
    if (k.getNumber() >= t.fragments.front().getNumber()) fromFirst += k.getParts();
  }
  EXPECT_EQ(iterated, fromFirst);
}

// The size of each part equals its time, so the collected sizes show exactly which parts were
// visited. The second fragment starts at key 3 and has to skip the 8 parts of keys 1 and 2: 2000
// to 3750.
TEST(QxscPartIter, WalksTheKeysOfOneFragment) {
  QXSC::Track t = videoTrack(1);
  // Keys every 1000 ms, 4 parts each; fragments of two keys.
  for (long long ms = 0; ms < 6000; ms += 250) t.update(ms, 0, ms, 0, ms % 1000 == 0, 1, 1900);
  ASSERT_EQ(t.fragments.size(), 3u);
  std::vector<unsigned int> sizes;
  for (QXSC::PartIter it(t, t.fragments[1]); it; ++it) sizes.push_back((*it).getSize());
  EXPECT_EQ(sizes, (std::vector<unsigned int>{2000, 2250, 2500, 2750, 3000, 3250, 3500, 3750}));
  sizes.clear();
  for (QXSC::PartIter it(t, t.fragments[2]); it; ++it) sizes.push_back(it->getSize());
  EXPECT_EQ(sizes.size(), 8u);

  // A fragment whose keys are no longer held, and an exhausted iterator.
  QXSC::Fragment gone;
  gone.setNumber(50);
  gone.setLength(1);
  QXSC::PartIter it(t, gone);
  EXPECT_FALSE(it);
  // Advancing an exhausted iterator must do nothing.
  ++it;
  testutil::LevelGuard warn(DIAG_WARN);
  testutil::StderrCapture cap;
  // Dereferencing gives an empty part and a warning instead of reading outside the list.
  EXPECT_EQ(it->getSize(), 0u);
  EXPECT_NE(cap.text().find("||Dereferenced invalid Part iterator\n"), std::string::npos);
}

// Threads that each own their metadata share nothing that either writes:
// the stand-ins handed out on misses and the wrong-order flag included.
// A data race here shows under ThreadSanitizer; a torn stand-in track
// shows anywhere.
TEST(QxscThreads, SeparateMetadataInTwoThreads) {
  // Forks before the threads start, and sets the level once before them too, so the threads
  // themselves do not change it.
  const std::string err = inChild([] {
    testutil::LevelGuard quiet(DIAG_NONE);
    std::atomic<int> bad{0};
    auto work = [&bad] {
      QXSC::Meta m;
      QXSC::Track t = videoTrack(1), empty = videoTrack(2);
      QXSC::Fragment gone;
      gone.setNumber(1);
      gone.setLength(1);
      for (int i = 0; i < 3000; ++i) {
        // On each turn the miss has to be empty, although this thread wrote into it on the turn
        // before.
        QXSC::Key& miss = empty.getKey(1);
        if (miss.getTime() != 0) ++bad;
        miss.setTime(5);  // a careless caller
        QXSC::PartIter it(empty, gone);
        if (it->getSize() != 0) ++bad;
        it->setSize(5);
        QXSC::Track& none = m.mainTrack();
        if (!none.keys.empty()) ++bad;
        // Leaves two keys in the returned track; the next mainTrack call has to hand out an empty
        // one again.
        none.keys.resize(2);  // a careless caller
        // Repeating the same time is accepted; the packet at 50 that follows then goes down the
        // wrong-order path and touches the flag.
        t.update(100, 0, 1, 0, true, 1, 5000);
        t.update(50, 0, 1, 0, true, 1, 5000);  // wrong order
      }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    return bad ? std::to_string(bad.load()) + " stand-ins were not empty" : std::string();
  });
  EXPECT_EQ(err, "");
}

// ------------------------------------------------------------ Meta update

TEST(QxscMeta, UpdateFollowsModeAndOnlyKnownTracks) {
  // In these calls the byte position picks the mode: 0 means live, anything else VoD. The 0 before
  // the segment size is the send size, which asks for an estimate.
  QXSC::Meta m;
  EXPECT_EQ(m.version, 3);
  m.tracks[1] = videoTrack(1);
  testutil::LevelGuard info(DIAG_INFO);
  {
    testutil::StderrCapture cap;
    m.update(0, 0, 1, 100, 0, true, 0, 5000);
    // The first packet sets the mode without a message, because neither flag was set before it.
    EXPECT_EQ(cap.text(), "");
    EXPECT_TRUE(m.live);
    EXPECT_FALSE(m.vod);
  }
  {
    testutil::StderrCapture cap;
    m.update(40, 0, 1, 100, 5555, false, 0, 5000);
    EXPECT_NE(cap.text().find("||Changing stream from live to VoD (bPos=5555)\n"), std::string::npos);
    EXPECT_TRUE(m.vod);
    EXPECT_FALSE(m.live);
  }
  {
    testutil::StderrCapture cap;
    m.update(80, 0, 0, 100, 0, false, 0, 5000);  // track 0: only the mode
    m.update(80, 0, 9, 100, 0, false, 0, 5000);  // no such track
    m.update(80, 0, -1, 100, 0, false, 0, 5000);
    EXPECT_NE(cap.text().find("||Changing stream from VoD to live (bPos=0)\n"), std::string::npos);
    EXPECT_TRUE(m.live);
  }
  // Unknown tracks must not be created by the update, so the map still has its one entry.
  EXPECT_EQ(m.tracks.size(), 1u);
  EXPECT_EQ(m.tracks[1].parts.size(), 2u);
  // Track numbers are taken as 32 bits.
  QXSC::Meta wide = m;
  // The low 32 bits of 0x100000001 are 1. Working on a copy leaves the part count of m as it was.
  wide.update(100, 0, 0x100000001ll, 100, 0, false, 0, 5000);
  EXPECT_EQ(wide.tracks[1].parts.size(), 3u);
  // Estimated send sizes: data + 11 + 39 (56 with offset) + 19 with keyframe.
  EXPECT_EQ(m.tracks[1].keySizes[0], 100u + 11 + 39 + 19 + 100 + 11 + 39);
  m.update(120, 5, 1, 100, 0, false, 0, 5000);
  EXPECT_EQ(m.tracks[1].keySizes[0], 100u + 11 + 39 + 19 + 100 + 11 + 39 + 100 + 11 + 56);
}

TEST(QxscMeta, UpdateFromPacketAndJsonMatchesTheFields) {
  // Three ways into the index get the same packets and have to end with the same records: a binary
  // packet, its JSON form and plain values.
  QXSC::Meta fromPack, fromJson, fromFields;
  for (QXSC::Meta* m : {&fromPack, &fromJson, &fromFields}) {
    m->tracks[1] = videoTrack(1);
    m->tracks[2] = audioTrack(2);
  }
  struct Pkt {
    long long time, offset, track;
    std::string data;
    unsigned long bpos;
    bool key;
  };
  const Pkt pkts[] = {{0, 0, 1, std::string(1000, 'v'), 0, true},
                      {0, 0, 2, "aaaa", 0, false},
                      {40, -80, 1, "vv", 0, false},
                      {80, 120, 1, "vvv", 0, false},
                      {1000, 0, 1, "v", 0, true}};
  for (const Pkt& p : pkts) {
    QXSC::Packet pack;
    pack.genericFill(p.time, p.offset, p.track, p.data.data(), (long long)p.data.size(), p.bpos,
                     p.key);
    fromPack.update(pack, 1900);
    JSON::Value j = pack.toJSON();
    fromJson.update(j, 1900);
    // Passing getDataLen as the send size makes the key sizes equal to those of the packet form,
    // so the complete headers can be compared.
    fromFields.update(p.time, p.offset, p.track, (long long)p.data.size(), p.bpos, p.key,
                      pack.getDataLen(), 1900);
  }
  EXPECT_EQ(written(fromPack), written(fromFields));
  // The JSON form's send size is its packed size, so only the key sizes
  // differ.
  for (uint32_t id : {1u, 2u}) {
    EXPECT_EQ(recordsOf(fromJson.tracks[id].parts), recordsOf(fromPack.tracks[id].parts));
    EXPECT_EQ(recordsOf(fromJson.tracks[id].keys), recordsOf(fromPack.tracks[id].keys));
    EXPECT_EQ(recordsOf(fromJson.tracks[id].fragments), recordsOf(fromPack.tracks[id].fragments));
  }
  JSON::Value last = QXSC::Packet().toJSON();
  last["time"] = 2000;
  last["trackid"] = 2;
  last["data"] = "zz";
  // The audio packet at 2000 is less than 5000 ms after its key, so it adds to the same keySizes
  // entry and the difference is its size alone.
  const uint64_t before = fromJson.tracks[2].keySizes.back();
  fromJson.update(last, 1900);
  EXPECT_EQ(fromJson.tracks[2].parts.back().getSize(), 2u);
  EXPECT_EQ(fromJson.tracks[2].keySizes.back() - before, (uint64_t)last.packedSize());
  const QXSC::Track& v = fromPack.tracks[1];
  ASSERT_EQ(v.parts.size(), 4u);
  EXPECT_EQ(v.parts[1].getOffset(), -80);
  EXPECT_EQ(v.parts[0].getSize(), 1000u);
  EXPECT_EQ(v.keys.size(), 2u);

  // A version-1 packet: time and track come from members.
  QXSC::Meta one;
  one.tracks[1] = videoTrack(1);
  // This older layout has no fixed time and track fields. The byte position of 77 is what makes
  // the metadata VoD.
  const std::string p1 = packet(
      "QXPD", "\xE0" + intMember("trackid", 1) + intMember("time", 500) + intMember("bpos", 77) +
                  intMember("keyframe", 1) + strMember("data", "abc") + endMark);
  QXSC::Packet pk(p1.data(), (unsigned int)p1.size());
  one.update(pk);
  ASSERT_EQ(one.tracks[1].keys.size(), 1u);
  EXPECT_EQ(one.tracks[1].keys[0].getTime(), 500u);
  EXPECT_EQ(one.tracks[1].keys[0].getBpos(), 77u);
  EXPECT_EQ(one.tracks[1].parts[0].getSize(), 3u);
  EXPECT_TRUE(one.vod);
  // The byte position from the caller.
  QXSC::Packet pk2;
  // The packet carries position 0, so 999 can have come only from the argument.
  pk2.genericFill(600, 0, 1, "x", 1, 0, true);
  one.updatePosOverride(pk2, 999);
  EXPECT_EQ(one.tracks[1].keys[1].getBpos(), 999u);
  EXPECT_EQ(one.tracks[1].keySizes[1], (uint64_t)pk2.getDataLen());
}

// Byte positions past 2 GiB and 4 GiB keep all their bits, from packets
// and from the header's "moreheader"; "offset" stays a signed 32-bit value.
TEST(QxscMeta, BytePositionsPast2And4GiBKeepAll64Bits) {
  // The values lie on both sides of 2 GiB and 4 GiB. A trip through a signed 32-bit value would
  // turn 0x80000000 negative, and a 32-bit one would cut 0x100000000 to 0.
  const unsigned long positions[] = {0x7FFFFFFFul,  0x80000000ul,   0xFFFFFFFFul,
                                     0x100000000ul, 0x1234567890ul, 0x7FFFFFFFFFFFFFFFul};
  QXSC::Meta fromPack, fromJson, fromOverride;
  for (QXSC::Meta* m : {&fromPack, &fromJson, &fromOverride}) m->tracks[1] = videoTrack(1);
  long long time = 0;
  for (unsigned long bpos : positions) {
    SCOPED_TRACE(bpos);
    QXSC::Packet pack;
    pack.genericFill(time, -80, 1, "x", 1, bpos, true);
    fromPack.update(pack);
    JSON::Value j = pack.toJSON();
    fromJson.update(j);
    QXSC::Packet plain;
    // The packet has position 7 of its own, so an override that was ignored would show.
    plain.genericFill(time, -80, 1, "x", 1, 7, true);
    fromOverride.updatePosOverride(plain, bpos);
    for (QXSC::Meta* m : {&fromPack, &fromJson, &fromOverride}) {
      const QXSC::Track& t = m->tracks[1];
      EXPECT_EQ(t.keys.back().getBpos(), bpos);
      EXPECT_EQ(t.parts.back().getOffset(), -80);
      EXPECT_TRUE(m->vod);
    }
    time += 40;
  }
  // A version-1 packet, whose members give everything: only "bpos" is wide.
  const std::string p1 =
      packet("QXPD", "\xE0" + intMember("trackid", 1) + intMember("time", 900) +
                         intMember("bpos", 0x100000010ll) + intMember("offset", 0x100000005ll) +
                         intMember("keyframe", 1) + strMember("data", "abc") + endMark);
  QXSC::Packet pk(p1.data(), (unsigned int)p1.size());
  fromPack.update(pk);
  EXPECT_EQ(fromPack.tracks[1].keys.back().getBpos(), 0x100000010ull);
  // 0x100000005 loses its upper bits and becomes 5, while the position in the same packet keeps
  // its own.
  EXPECT_EQ(fromPack.tracks[1].parts.back().getOffset(), 5);
  // "moreheader" past 2 GiB and past 4 GiB, through writeTo and back.
  for (long long more : {0x80000000ll, 0x100000000ll + 77, 0x7FFFFFFFFFFFll}) {
    SCOPED_TRACE(more);
    QXSC::Meta m;
    m.moreheader = more;
    const std::string w = written(m);
    EXPECT_EQ(QXSC::Meta(QXSC::Packet(w.data(), (unsigned int)w.size())).moreheader, more);
    const std::string h = header("", intMember("moreheader", more));
    EXPECT_EQ(QXSC::Meta(QXSC::Packet(h.data(), (unsigned int)h.size())).moreheader, more);
  }
}

TEST(QxscMeta, MainTrackPrefersVideo) {
  QXSC::Meta m;
  {
    testutil::LevelGuard warn(DIAG_WARN);
    {
      testutil::StderrCapture cap;
      // With no tracks this returns 0 before asking for a main track, so the warning checked below
      // does not appear.
      EXPECT_EQ(m.biggestFragment(), 0u);
      EXPECT_EQ(cap.text(), "");
    }
    testutil::StderrCapture cap;
    QXSC::Track& none = m.mainTrack();
    none.keys.resize(3);  // must not be seen again
    EXPECT_NE(cap.text().find("||Returning nonsense reference - crashing is likely\n"),
              std::string::npos);
  }
  {
    testutil::LevelGuard quiet(DIAG_NONE);
    EXPECT_TRUE(m.mainTrack().keys.empty());
  }
  // Audio is taken when there is no video. Once video exists the lowest video number wins, 3
  // before 5, whatever the order of adding.
  m.tracks[1] = audioTrack(1);
  EXPECT_EQ(&m.mainTrack(), &m.tracks[1]);
  m.tracks[5] = videoTrack(5);
  m.tracks[3] = videoTrack(3);
  EXPECT_EQ(&m.mainTrack(), &m.tracks[3]);
  // Fragments start at 0, 4000 (strictly past the segment size) and 7000.
  for (long long ms = 0; ms <= 9000; ms += 1000) m.update(ms, 0, 3, 10, 0, true, 0, 3000);
  // The key at 3000 does not open a fragment because its time is not beyond the segment size,
  // which makes the first one 4000 ms long. Later a distance of exactly 3000, from 4000 to 7000,
  // is enough.
  EXPECT_EQ(m.biggestFragment(), 4000u);
  EXPECT_EQ(m.tracks[3].fragments[1].getDuration(), 3000u);
  QXSC::Meta copy = m;
  m.reset();
  EXPECT_TRUE(m.tracks[3].keys.empty());
  EXPECT_EQ(m.tracks.size(), 3u);
  EXPECT_EQ(copy.tracks[3].keys.size(), 10u);
}

// ---------------------------------------------------------- identifiers

TEST(QxscForms, Identifiers) {
  // Covers the parts that may be left out: no type gives "metadata" with the number, "und" and an
  // empty language add nothing, and frame rates drop trailing zeros, 29970 becoming 29.97.
  struct Case {
    const char* want;
    QXSC::Track track;
  };
  QXSC::Track v = videoTrack(1);
  QXSC::Track a = audioTrack(2);
  a.lang = "eng";
  QXSC::Track m;
  m.trackID = 3;
  QXSC::Track ntsc = videoTrack(4);
  ntsc.fpks = 29970;
  ntsc.lang = "und";
  QXSC::Track film = videoTrack(5);
  film.fpks = 23976;
  QXSC::Track other;
  other.trackID = 6;
  other.type = "meta";
  other.codec = "JSON";
  other.lang = "fra";
  Case cases[] = {{"video_H264_1280x720_25fps_1", v},   {"audio_AAC_2ch_44100hz_eng_2", a},
                  {"metadata_3_3", m},                  {"video_H264_1280x720_29.97fps_4", ntsc},
                  {"video_H264_1280x720_23.976fps_5", film}, {"meta_JSON__fra_6", other}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.track.getWritableIdentifier(), c.want);
    EXPECT_EQ(c.track.cachedIdent, c.want);
  }
  // Computed once.
  QXSC::Track& first = cases[0].track;
  // The writable identifier is cached on first use, so later property changes don't reach it;
  // getIdentifier builds its text anew and shows 640.
  first.width = 640;
  EXPECT_EQ(first.getWritableIdentifier(), "video_H264_1280x720_25fps_1");
  EXPECT_EQ(first.getIdentifier(), "video_H264_640x720_25fps");
}

// ------------------------------------------------------- binary header

TEST(QxscForms, EmptyHeaderBytes) {
  QXSC::Meta m;
  // A version of 0 is left out of the header, as are the other unset members.
  m.version = 0;
  EXPECT_EQ(m.getSendLen(false, {}), 45u);
  const std::string want = header("", intMember("moreheader", 0));
  // 24 bytes of frame plus 21 for "moreheader" (2 + 10 + 1 + 8) make 45; the length field is 8
  // less, 37 or hex 25.
  ASSERT_EQ(want.size(), 45u);
  EXPECT_EQ(written(m), want);
  EXPECT_EQ(want.substr(4, 4), std::string("\0\0\0\x25", 4));
}

TEST(QxscForms, OverlongIdentifierIsCutToWhatItsLengthCanSay) {
  QXSC::Meta m;
  m.tracks[1] = videoTrack(1);
  m.tracks[1].codec = std::string(70000, 'c');
  const std::string w = written(m);
  // The entry's name length sits at byte 18: 4 magic, 4 length, 1 object mark, 8 for the name
  // "tracks" and 1 more object mark. The codec itself has a four-byte length and travels whole.
  EXPECT_EQ(Bit::btohs(w.data() + 18), 65535);
  QXSC::Meta back{QXSC::Packet(w.data(), (unsigned int)w.size())};
  ASSERT_EQ(back.tracks.size(), 1u);
  EXPECT_EQ(back.tracks[1].codec, m.tracks[1].codec);
  EXPECT_EQ(written(back), w);
}

TEST(QxscForms, WorkedTrackSizes) {
  QXSC::Track t = videoTrack(1);
  t.init = std::string(40, 'i');
  // Without the index: 29 for the name, 1 mark, 67 for the four numbers, 51 for init, 16 each for
  // codec and type, 48 for the video members and 3 for the end. The index adds 16 + 11 + 15 + 12 =
  // 54 for its four empty strings.
  EXPECT_EQ(t.getSendLen(true), 231u);
  EXPECT_EQ(t.getSendLen(false), 285u);
  std::string buf(285, '\0');
  char* p = &buf[0];
  // writeTo moves the pointer it is given past the bytes written, so consecutive tracks can be
  // written one behind the other.
  t.writeTo(p);
  EXPECT_EQ(p - buf.data(), 285);
}

namespace {
// The track entry laid out by hand from the byte tables.
std::string handTrack(const QXSC::Track& t, const std::string& ident, bool index) {
  // The order of members has to match the writer exactly, because the tests compare bytes and not
  // parsed values.
  std::string out = name(ident) + '\xE0';
  if (index) {
    std::string f, k, ks, p;
    for (const QXSC::Fragment& r : t.fragments) f.append(r.getData(), 13);
    for (const QXSC::Key& r : t.keys) k.append(r.getData(), 25);
    // Key sizes are held in 64 bits but travel in 32, so the upper half is cut off here as well.
    for (uint64_t s : t.keySizes) ks += be(s & 0xFFFFFFFF, 4);
    for (const QXSC::Part& r : t.parts) p.append(r.getData(), 9);
    out += strMember("fragments", f) + strMember("keys", k) + strMember("keysizes", ks) +
           strMember("parts", p);
  }
  out += intMember("trackid", t.trackID);
  // Written only together with the index, and only when it is not 0.
  if (index && t.missedFrags) out += intMember("missed_frags", t.missedFrags);
  out += intMember("firstms", (long long)t.firstms) + intMember("lastms", (long long)t.lastms) +
         intMember("bps", t.bps) + strMember("init", t.init) + strMember("codec", t.codec) +
         strMember("type", t.type);
  if (!t.lang.empty() && t.lang != "und") out += strMember("lang", t.lang);
  if (t.type == "audio") {
    out += intMember("rate", t.rate) + intMember("size", t.size) +
           intMember("channels", t.channels);
  } else if (t.type == "video") {
    out += intMember("width", t.width) + intMember("height", t.height) +
           intMember("fpks", t.fpks);
  }
  return out + endMark;
}

QXSC::Meta sampleMeta() {
  QXSC::Meta m;
  m.tracks[1] = videoTrack(1);
  // The explicit length keeps the zero byte inside the init data, which would end an ordinary C
  // string.
  m.tracks[1].init = std::string("\x01\xAB\0z", 4);
  m.tracks[2] = audioTrack(2);
  m.tracks[2].lang = "eng";
  m.tracks[2].init = "\x12\x10";
  for (long long ms = 0; ms <= 12000; ms += 40) {
    // Video has a key every 2000 ms, so 12000 ms give seven keys, and with a segment size of 3000
    // the fragments start at keys 1, 3, 5 and 7.
    m.update(ms, ms % 120 ? 40 : 0, 1, 500 + ms % 300, 0, ms % 2000 == 0, 0, 3000);
    m.update(ms + 3, 0, 2, 200, 0, false, 0, 3000);
  }
  // The first removal drops the fragment of keys 1 and 2 and counts it as missed. The second takes
  // key 2, which no longer belongs to a fragment, so the count stays 1.
  m.tracks[1].removeFirstKey();
  m.tracks[1].removeFirstKey();
  m.tracks[1].keySizes.back() += 0x100000000ull;  // only the low 32 bits travel
  return m;
}
}  // namespace

TEST(QxscForms, HeaderMatchesTheHandLayout) {
  QXSC::Meta m = sampleMeta();
  ASSERT_GT(m.tracks[1].missedFrags, 0);
  m.sourceURI = "rtmp://x/y";
  // A negative window checks that the value is written as a signed 64-bit number and is not
  // mistaken for unset.
  m.bufferWindow = -5;
  m.merged = true;
  const std::string want =
      header(handTrack(m.tracks[1], "video_H264_1280x720_25fps_1", true) +
                 handTrack(m.tracks[2], "audio_AAC_2ch_44100hz_eng_2", true),
             intMember("live", 1) + intMember("merged", 1) + intMember("version", 3) +
                 strMember("source", "rtmp://x/y") + intMember("buffer_window", -5) +
                 intMember("moreheader", 0));
  EXPECT_EQ(written(m), want);
}

namespace {
// Everything the writer side sends on conn, read on the other end by a
// thread, so that a header larger than the socket buffer cannot block.
std::string sentBytes(const std::function<void(Socket::Connection&)>& sendFn, bool usePipe) {
  int fds[2];
  if (usePipe) {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  } else {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  }
  // A pipe's write end is fds[1]; a socket pair writes on fds[0].
  const int writeFd = usePipe ? fds[1] : fds[0];
  const int readFd = usePipe ? fds[0] : fds[1];
  std::string got;
  // The reader starts before anything is sent and runs until end of file.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(readFd, buf, sizeof(buf))) > 0) got.append(buf, (size_t)n);
  });
  {
    Socket::Connection conn = usePipe ? Socket::Connection(writeFd, -1) : Socket::Connection(writeFd);
    sendFn(conn);
    conn.drop();
  }
  ::close(writeFd);
  // The read loop ends only when the write end is closed, so the close has to come before the
  // join. got may be used only after the join, since the other thread writes to it until then.
  reader.join();
  ::close(readFd);
  return got;
}
}  // namespace

TEST(QxscForms, SendLenMatchesEveryWriterInEveryCombination) {
  QXSC::Meta base = sampleMeta();
  // Neither audio nor video, so its entry has no media members at all, and "und" leaves the
  // language out.
  QXSC::Track bare;
  bare.trackID = 9;
  bare.type = "subtitle";
  bare.lang = "und";
  base.tracks[9] = bare;
  // The eight bits switch eight optional members on and off, so a length calculation that forgets
  // a member's condition fails in at least one of the 256 combinations.
  for (unsigned int bits = 0; bits < 256; ++bits) {
    // Starts from a fresh copy each time, so nothing from the previous combination stays.
    QXSC::Meta m = base;
    m.vod = bits & 1;
    m.live = bits & 2;
    m.merged = bits & 4;
    m.version = (bits & 8) ? 3 : 0;
    m.sourceURI = (bits & 16) ? "src" : "";
    m.bufferWindow = (bits & 32) ? 30000 : 0;
    m.tracks[2].missedFrags = (bits & 64) ? 3 : 0;
    m.tracks[1].lang = (bits & 128) ? "nld" : "und";
    const std::string w = written(m);
    uint32_t len = m.getSendLen(false, {});
    ASSERT_EQ(w.size(), len);
    ASSERT_EQ(sentBytes([&](Socket::Connection& c) { m.send(c, false, {}); }, false), w) << bits;
    ASSERT_EQ(Bit::btohl(w.data() + 4), len - 8);
    QXSC::Packet p(w.data(), (unsigned int)w.size());
    ASSERT_TRUE(p);
    QXSC::Meta back(p);
    // Reading the bytes and writing them again has to give the same bytes, which also covers how
    // left-out members are read.
    EXPECT_EQ(written(back), w) << bits;
  }
}

TEST(QxscForms, SendWritesTheSameBytesOverSocketsAndPipes) {
  QXSC::Meta m = sampleMeta();
  m.vod = true;
  m.live = false;
  // Track 2 gets a count as well, so the search for "missed_frags" below would find it if the form
  // without the index wrote it.
  m.tracks[2].missedFrags = 3;
  const std::string whole = written(m);
  for (bool usePipe : {false, true}) {
    SCOPED_TRACE(usePipe ? "pipe" : "socket pair");
    EXPECT_EQ(sentBytes([&](Socket::Connection& c) { m.send(c, false, {}); }, usePipe), whole);
    // Without the index, and without "missed_frags".
    const std::string bare = sentBytes([&](Socket::Connection& c) { m.send(c, true, {}); }, usePipe);
    EXPECT_EQ(bare.size(), m.getSendLen(true, {}));
    EXPECT_EQ(Bit::btohl(bare.data() + 4), bare.size() - 8);
    EXPECT_EQ(bare.find("missed_frags"), std::string::npos);
    EXPECT_EQ(bare.find("keysizes"), std::string::npos);
    EXPECT_EQ(bare,
              header(handTrack(m.tracks[1], "video_H264_1280x720_25fps_1", false) +
                         handTrack(m.tracks[2], "audio_AAC_2ch_44100hz_eng_2", false),
                     intMember("vod", 1) + intMember("version", 3) + intMember("moreheader", 0)));
    // Only track 2.
    const std::string two = sentBytes([&](Socket::Connection& c) { m.send(c, false, {2}); }, usePipe);
    // Selecting tracks affects the track entries alone; the members after them stay.
    EXPECT_EQ(two, header(handTrack(m.tracks[2], "audio_AAC_2ch_44100hz_eng_2", true),
                          intMember("vod", 1) + intMember("version", 3) +
                              intMember("moreheader", 0)));
    EXPECT_EQ(two.size(), m.getSendLen(false, {2}));
    // A single track entry.
    EXPECT_EQ(sentBytes([&](Socket::Connection& c) { m.tracks[1].send(c, true); }, usePipe),
              handTrack(m.tracks[1], "video_H264_1280x720_25fps_1", false));
  }
}

TEST(QxscForms, LargeHeaderTravelsThroughAConnection) {
  QXSC::Meta m;
  m.tracks[1] = videoTrack(1);
  // 40000 parts of 9 bytes take 360000 bytes, which makes the header large enough to need many
  // reads and writes.
  for (long long i = 0; i < 40000; ++i) m.update(i * 40, 0, 1, 1000, 0, i % 25 == 0, 0, 5000);
  const std::string whole = written(m);
  ASSERT_GT(whole.size(), 300000u);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Socket::Connection out(fds[0]);
  Socket::Connection in(fds[1]);
  // Sending has to run beside the reading: a header larger than the socket's buffer would
  // otherwise block the writer with nobody to empty it.
  std::thread sender([&] { m.send(out, false, {}); });
  QXSC::Packet p;
  p.reInit(in);
  sender.join();
  out.close();
  in.close();
  ASSERT_TRUE(p);
  EXPECT_EQ(std::string(p.getData(), p.getDataLen()), whole);
  QXSC::Meta back(p);
  ASSERT_EQ(back.tracks.size(), 1u);
  EXPECT_EQ(back.tracks[1].parts.size(), 40000u);
  EXPECT_EQ(written(back), whole);
}

// ------------------------------------------------------------- reading

TEST(QxscRead, RoundTripKeepsRecordsAndProperties) {
  QXSC::Meta m = sampleMeta();
  m.merged = true;
  m.bufferWindow = 60000;
  m.sourceURI = "dtsc://a";
  m.moreheader = 123456;
  // Negative, to check that the sign survives the trip.
  m.tracks[1].missedFrags = -2;
  const std::string w = written(m);
  QXSC::Meta back{QXSC::Packet(w.data(), (unsigned int)w.size())};
  ASSERT_EQ(back.tracks.size(), 2u);
  for (uint32_t id : {1u, 2u}) {
    QXSC::Track& a = m.tracks[id];
    QXSC::Track& b = back.tracks[id];
    SCOPED_TRACE(id);
    EXPECT_EQ(recordsOf(a.keys), recordsOf(b.keys));
    EXPECT_EQ(recordsOf(a.parts), recordsOf(b.parts));
    EXPECT_EQ(recordsOf(a.fragments), recordsOf(b.fragments));
    ASSERT_EQ(a.keySizes.size(), b.keySizes.size());
    for (size_t i = 0; i < a.keySizes.size(); ++i) {
      // sampleMeta put a bit above the 32 that travel into one of these, so the original has to be
      // masked first.
      EXPECT_EQ(a.keySizes[i] & 0xFFFFFFFF, b.keySizes[i]);
    }
    EXPECT_EQ(a.trackID, b.trackID);
    EXPECT_EQ(a.firstms, b.firstms);
    EXPECT_EQ(a.lastms, b.lastms);
    EXPECT_EQ(a.bps, b.bps);
    EXPECT_EQ(a.missedFrags, b.missedFrags);
    EXPECT_EQ(a.init, b.init);
    EXPECT_EQ(a.codec, b.codec);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.lang, b.lang);
    EXPECT_EQ(a.rate, b.rate);
    EXPECT_EQ(a.channels, b.channels);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.fpks, b.fpks);
    // The identifier cache and the insert times belong to the running process and are not part of
    // the header.
    EXPECT_TRUE(b.cachedIdent.empty());
    EXPECT_TRUE(b.fragInsertTime.empty());
  }
  EXPECT_TRUE(back.live);
  EXPECT_FALSE(back.vod);
  EXPECT_TRUE(back.merged);
  EXPECT_EQ(back.version, 3);
  EXPECT_EQ(back.bufferWindow, 60000);
  EXPECT_EQ(back.sourceURI, "dtsc://a");
  EXPECT_EQ(back.moreheader, 123456);
  // reinit replaces everything.
  QXSC::Meta empty;
  empty.version = 0;
  const std::string e = written(empty);
  // back still holds two tracks, the merged flag and a source here, and none of it may remain.
  back.reinit(QXSC::Packet(e.data(), (unsigned int)e.size()));
  EXPECT_TRUE(back.tracks.empty());
  EXPECT_FALSE(back.merged);
  EXPECT_EQ(back.sourceURI, "");
}

TEST(QxscRead, TracksByPositionWholeRecordsAndTypes) {
  struct Case {
    const char* name;
    std::string tracks;
    std::vector<uint32_t> ids;
  };
  // The map key comes from the "trackid" member; the entry's name plays no part in it, as the
  // one-letter names show.
  const std::string t1 = name("a") + '\xE0' + intMember("trackid", 1) + endMark;
  const std::string t2 = name("b") + '\xE0' + intMember("trackid", 2) + endMark;
  const std::string t0 = name("z") + '\xE0' + intMember("trackid", 0) + endMark;
  const std::string big = name("w") + '\xE0' + intMember("trackid", 0x100000003ll) + endMark;
  const std::string emptyObj = name("e") + '\xE0' + endMark;
  const Case cases[] = {
      {"two", t1 + t2, {1, 2}},
      {"id 0 skipped", t0 + t2, {2}},
      {"id truncated to 32 bits", big, {3}},
      {"empty object hides the rest", t1 + emptyObj + t2, {1}},
      {"non-object values count by truth", t1 + intMember("x", 0) + t2, {1}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string h = header(c.tracks, intMember("moreheader", 0));
    QXSC::Meta m{QXSC::Packet(h.data(), (unsigned int)h.size())};
    std::vector<uint32_t> ids;
    for (auto& t : m.tracks) ids.push_back(t.first);
    EXPECT_EQ(ids, c.ids);
  }

  // "tracks" as an array: its elements count by position just the same.
  const std::string arr =
      packet("QXSC", "\xE0" + name("tracks") + '\x0A' + t1.substr(3) + t2.substr(3) + endMark +
                         endMark);
  QXSC::Meta fromArray{QXSC::Packet(arr.data(), (unsigned int)arr.size())};
  EXPECT_EQ(fromArray.tracks.size(), 2u);

  // Records are taken whole, mistyped members give empty lists and 0.
  const std::string keys60(60, '\x07');
  const std::string t = name("t") + '\xE0' + strMember("keys", keys60) +
                        strMember("parts", std::string(17, '\x01')) + intMember("fragments", 5) +
                        strMember("keysizes", std::string("\0\0\0\x09\0\0\0\x0A\x01", 9)) +
                        intMember("trackid", 4) + strMember("firstms", "12") +
                        strMember("type", "audio") + intMember("rate", 48000) +
                        intMember("width", 99) + intMember("codec", 42) + endMark;
  const std::string dup = name("u") + '\xE0' + intMember("trackid", 4) + strMember("codec", "x") +
                          endMark;
  const std::string h = header(t, intMember("moreheader", 0));
  QXSC::Meta m{QXSC::Packet(h.data(), (unsigned int)h.size())};
  ASSERT_EQ(m.tracks.count(4), 1u);
  QXSC::Track& tr = m.tracks[4];
  EXPECT_EQ(tr.keys.size(), 2u);
  EXPECT_EQ(tr.parts.size(), 1u);
  EXPECT_TRUE(tr.fragments.empty());
  EXPECT_EQ(tr.keySizes, (QXSC::RecordDeque<uint64_t>{9, 10}));
  EXPECT_EQ(tr.firstms, 12u);
  EXPECT_EQ(tr.rate, 48000);
  EXPECT_EQ(tr.width, 0);  // not read for audio
  EXPECT_EQ(tr.codec, "42");
  EXPECT_EQ(tr.lang, "");
  // A later track with the same id replaces the earlier one.
  const std::string h2 = header(t + dup, intMember("moreheader", 0));
  QXSC::Meta m2{QXSC::Packet(h2.data(), (unsigned int)h2.size())};
  EXPECT_EQ(m2.tracks[4].codec, "x");
  EXPECT_TRUE(m2.tracks[4].keys.empty());
  // Indexing goes on safely on a track read with mismatched lists.
  tr.update(100000, 0, 1, 0, true, 1, 5000);
  tr.removeFirstKey();
  tr.removeFirstKey();
  // removeFirstKey does nothing below two keys, so at least one remains.
  EXPECT_GE(tr.keys.size(), 1u);
}

TEST(QxscRead, InvalidAndHostileHeadersReadNothingPastTheBytes) {
  QXSC::Meta m = sampleMeta();
  const std::string w = written(m);
  // Invalid packets: no tracks, flags false, version 0, and no messages.
  {
    testutil::LevelGuard all(DIAG_DONTEVEN);
    testutil::StderrCapture cap;
    QXSC::Meta none{QXSC::Packet()};
    EXPECT_TRUE(none.tracks.empty());
    // An invalid packet resets the version to 0, whereas a freshly made Meta has 3.
    EXPECT_EQ(none.version, 0);
    std::string bad = w;
    // The field should be 8 less than the total size, so this value reaches 8 bytes past the data
    // and makes the packet invalid.
    Bit::htobl(&bad[4], (unsigned long)w.size());  // length past the end
    QXSC::Meta cut{QXSC::Packet(bad.data(), (unsigned int)bad.size())};
    EXPECT_TRUE(cut.tracks.empty());
    EXPECT_FALSE(cut.live);
    EXPECT_EQ(cut.version, 0);
    EXPECT_EQ(cap.text(), "");
  }
  testutil::LevelGuard quiet(DIAG_NONE);
  // Every cut, with the length field made to fit, on an exact-size copy so
  // that ASan sees any read past the end.
  for (size_t len = 8; len < w.size(); len += (len < 400 ? 1 : 97)) {
    std::vector<char> bytes(w.begin(), w.begin() + (std::ptrdiff_t)len);
    // Without a fitting length field the packet would be refused at once, and the header reader
    // would not get to see the cut.
    Bit::htobl(bytes.data() + 4, (unsigned long)(len - 8));
    QXSC::Packet p(bytes.data(), (unsigned int)len, true);
    QXSC::Meta r(p);
    // Writes whatever was read back into a buffer of exactly the announced length, so a
    // disagreement between the two writes past the end.
    std::string again(r.getSendLen(false, {}), '\0');
    r.writeTo(&again[0]);
  }
  // Every byte flipped in the first 600.
  for (size_t i = 8; i < 600 && i < w.size(); ++i) {
    std::vector<char> bytes(w.begin(), w.end());
    // Flips all eight bits, which turns type marks, lengths and names into something else one
    // position at a time.
    bytes[i] = (char)~bytes[i];
    QXSC::Packet p(bytes.data(), (unsigned int)bytes.size(), true);
    QXSC::Meta r(p);
    EXPECT_LE(r.tracks.size(), 2u);
  }
}

TEST(QxscRead, HugeDeclaredStringsAndDeepNesting) {
  testutil::LevelGuard quiet(DIAG_NONE);
  // A "keys" string that claims 4 GiB: read as empty, nothing allocated.
  const std::string t = name("t") + '\xE0' + intMember("trackid", 1) + name("keys") + '\x02' +
                        std::string("\xFF\xFF\xFF\xF0", 4) + std::string(100, 'k');
  const std::string h = packet("QXSC", "\xE0" + name("tracks") + '\xE0' + t);
  QXSC::Meta m{QXSC::Packet(h.data(), (unsigned int)h.size())};
  ASSERT_EQ(m.tracks.size(), 1u);
  EXPECT_TRUE(m.tracks[1].keys.empty());
  // Objects nested far beyond the scanner's depth bound, inside a track and
  // around the tracks.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += name("d") + '\xE0';
  // The nested objects are opened and not closed one by one, so the end marks that follow do not
  // lead back to the outer level.
  const std::string h2 = header(name("t") + '\xE0' + intMember("trackid", 2) + deep,
                                intMember("moreheader", 7));
  QXSC::Meta m2{QXSC::Packet(h2.data(), (unsigned int)h2.size())};
  EXPECT_EQ(m2.tracks.size(), 1u);
  EXPECT_EQ(m2.moreheader, 0);  // lies beyond what can be skipped
}

TEST(QxscRead, ManySmallTracksReadInLinearTime) {
  // Four times the tracks must take about four times as long; a lookup by
  // position per track would take sixteen times.
  auto readTime = [](uint32_t count) {
    std::string tracks;
    for (uint32_t i = 1; i <= count; ++i) {
      tracks += name("t") + '\xE0' + intMember("trackid", i) + endMark;
    }
    const std::string h = header(tracks, intMember("moreheader", 0));
    // The clock starts after the header bytes are built, so the time covers reading and releasing
    // the tracks.
    const auto start = std::chrono::steady_clock::now();
    QXSC::Meta m{QXSC::Packet(h.data(), (unsigned int)h.size())};
    EXPECT_EQ(m.tracks.size(), count);
    m.tracks.clear();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double small = readTime(8000), big = readTime(32000);
  // The best of two runs each, against noise from other work.
  small = std::min(small, readTime(8000));
  big = std::min(big, readTime(32000));
  // 9 lies between the 4 of linear and the 16 of quadratic growth, with room for noise on both
  // sides.
  EXPECT_LT(big / small, 9.0) << small << " s, " << big << " s";
}

// The index lists against std::deque, by a long run of mixed operations:
// growth at both ends, removal at both ends and from the middle, the
// sliding window's room reused, copies and moves.
TEST(QxscRecordDeque, BehavesLikeADeque) {
  QXSC::RecordDeque<uint64_t> d;
  std::deque<uint64_t> model;
  EXPECT_EQ(sizeof(d), 16u);
  EXPECT_EQ(d.capacity(), 0u);
  // A fixed seed makes a failure repeat at the same step.
  std::mt19937 rnd(18);
  uint64_t next = 1;
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE(step);
    // Appending gets four of the twelve values and dropping from the front two, so the list tends
    // to grow while its start keeps moving. An operation that needs an element does nothing on an
    // empty list.
    const unsigned op = rnd() % 12;
    if (op < 4) {
      d.push_back(next);
      model.push_back(next++);
    } else if (op == 4) {
      d.push_front(next);
      model.push_front(next++);
    } else if (op < 7 && !model.empty()) {
      d.pop_front();
      model.pop_front();
    } else if (op == 7 && !model.empty()) {
      d.pop_back();
      model.pop_back();
    } else if (op == 8 && !model.empty()) {
      // n can be 0 and can reach to the end, so empty ranges and whole tails are covered too.
      const size_t at = rnd() % model.size(), n = rnd() % (model.size() - at + 1);
      d.erase(d.begin() + at, d.begin() + at + n);
      model.erase(model.begin() + at, model.begin() + at + n);
    } else if (op == 9) {
      const size_t at = model.empty() ? 0 : rnd() % model.size();
      // From the list itself, which the insertion may move.
      const uint64_t v = model.empty() ? next++ : model[at];
      d.insert(d.begin() + at, model.empty() ? v : d[at]);
      model.insert(model.begin() + at, v);
    } else if (op == 10 && !model.empty()) {
      d.push_back(d.front());  // an element of the list, which may move
      model.push_back(model.front());
    } else if (op == 11 && step % 50 == 0) {
      QXSC::RecordDeque<uint64_t> copy(d);
      // The original is emptied before the copy is moved back, so the content survives only if the
      // copy had memory of its own.
      d = QXSC::RecordDeque<uint64_t>();
      EXPECT_TRUE(d.empty());
      d = std::move(copy);
    }
    ASSERT_EQ(d.size(), model.size());
    if (!model.empty()) {
      ASSERT_EQ(d.front(), model.front());
      ASSERT_EQ(d.back(), model.back());
    }
  }
  ASSERT_TRUE(std::equal(d.begin(), d.end(), model.begin(), model.end()));
  // Resizing, assigning and clearing.
  d.resize(3, 7);
  // Compares with the first three elements of itself: what counts is the size of 3 and the
  // comparison operator.
  EXPECT_EQ(d, (QXSC::RecordDeque<uint64_t>{d[0], d[1], d[2]}));
  d.assign(model.begin(), model.begin() + 2);
  EXPECT_TRUE(std::equal(d.begin(), d.end(), model.begin(), model.begin() + 2));
  d.clear();
  EXPECT_TRUE(d.empty());
  // clear may keep the block for reuse; shrink_to_fit has to give it back, down to a capacity of
  // 0.
  d.shrink_to_fit();
  EXPECT_EQ(d.capacity(), 0u);
}

// A sliding window of the index (add at the back, drop from the front)
// keeps one block of a few times the window, whatever the stream's length.
TEST(QxscRecordDeque, SlidingWindowReusesItsBlock) {
  QXSC::RecordDeque<QXSC::Part> parts;
  size_t most = 0;
  for (int i = 0; i < 200000; ++i) {
    parts.emplace_back().setSize((unsigned)i);
    if (parts.size() > 1000) parts.pop_front();
    // The highest capacity counts, not the last one, so a temporary jump would be noticed too.
    most = std::max(most, parts.capacity());
  }
  // The numbers 0 to 199999 were added and the last 1000 kept, so the front holds 199000.
  EXPECT_EQ(parts.front().getSize(), 199000u);
  EXPECT_LE(most, 4096u);
}

// Bytes the heap holds now; -1 when the heap does not count for glibc (a
// sanitizer's allocator in place).
long long heapInUse() {
  // Adds both counters, since glibc serves large blocks by mmap and counts them apart from those
  // in its arenas; the 1 MiB probe may land in either.
  struct mallinfo2 before = mallinfo2();
  static void* volatile probe;  // kept, so that the allocation is made
  probe = malloc(1 << 20);
  struct mallinfo2 with = mallinfo2();
  free(probe);
  if (with.uordblks + with.hblkhd < before.uordblks + before.hblkhd + (1 << 20)) return -1;
  // Returns the figure from before the probe, so the probe itself is not part of it.
  return (long long)(before.uordblks + before.hblkhd);
}

// A track that holds nothing owns no memory, so that a header of many
// minimal tracks (about 30 bytes each) takes less than 20 times its size,
// read from its binary form or, past the value tree, from JSON.
TEST(QxscRead, MinimalTracksTakeLittleMemory) {
  if (heapInUse() < 0) GTEST_SKIP() << "heap not counted under this allocator";
  const uint32_t count = 20000;
  std::string tracks, json = "{\"tracks\":{";
  for (uint32_t i = 1; i <= count; ++i) {
    tracks += name("t" + std::to_string(i)) + '\xE0' + intMember("trackid", i) + endMark;
    json +=
        (i > 1 ? ",\"t" : "\"t") + std::to_string(i) + "\":{\"trackid\":" + std::to_string(i) + "}";
  }
  json += "}}";
  const std::string h = header(tracks, intMember("moreheader", 0));
  {
    const long long before = heapInUse();
    QXSC::Meta m{QXSC::Packet(h.data(), (unsigned int)h.size())};
    ASSERT_EQ(m.tracks.size(), count);
    // An entry with a five-digit number takes 2 + 6 + 1 + 18 + 3 = 30 bytes, so the limit comes to
    // about 600 bytes for each track in the map.
    EXPECT_LT(heapInUse() - before, 20 * (long long)h.size()) << h.size() << " header bytes";
  }
  JSON::Value v = JSON::fromString(json);
  // The first reading adds the members it looked up to the value tree (as
  // nulls); the second takes only the metadata's own memory.
  QXSC::Meta{v};
  // Measured after the first reading, whose metadata is gone again while the nulls it added to the
  // tree stay and count as already held.
  const long long before = heapInUse();
  QXSC::Meta m(v);
  ASSERT_EQ(m.tracks.size(), count);
  EXPECT_LT(heapInUse() - before, 20 * (long long)json.size()) << json.size() << " JSON bytes";
  // Copies of empty tracks take nothing either.
  const long long copied = heapInUse();
  QXSC::Meta copy = m;
  EXPECT_LT(heapInUse() - copied, 20 * (long long)h.size());
}

// ---------------------------------------------------------- JSON and file

TEST(QxscJson, TrackAndMetaForms) {
  QXSC::Meta m = sampleMeta();
  m.tracks[2].missedFrags = 3;
  // Set before the first use of the identifier, so the language is missing from the name looked up
  // below.
  m.tracks[2].lang = "und";
  m.vod = true;
  m.live = false;
  JSON::Value j = m.toJSON();
  EXPECT_EQ(j["vod"], 1);
  // Flags that are not set are left out altogether instead of being written as 0.
  EXPECT_FALSE(j.isMember("live"));
  EXPECT_FALSE(j.isMember("merged"));
  EXPECT_FALSE(j.isMember("buffer_window"));
  EXPECT_FALSE(j.isMember("source"));
  EXPECT_EQ(j["version"], 3);
  EXPECT_EQ(j["moreheader"], 0);
  ASSERT_TRUE(j["tracks"].isMember("audio_AAC_2ch_44100hz_2"));
  JSON::Value& a = j["tracks"]["audio_AAC_2ch_44100hz_2"];
  EXPECT_FALSE(a.isMember("lang"));
  EXPECT_EQ(a["missed_frags"], 3);
  EXPECT_EQ(a["rate"], 44100);
  EXPECT_FALSE(a.isMember("width"));
  EXPECT_EQ(a["keys"].asStringRef().size(), 25 * m.tracks[2].keys.size());
  EXPECT_EQ(a["keysizes"].asStringRef().size(), 4 * m.tracks[2].keys.size());

  JSON::Value bare = m.tracks[2].toJSON(true);
  EXPECT_FALSE(bare.isMember("keys"));
  EXPECT_FALSE(bare.isMember("keysizes"));
  // Unlike the binary form without the index, this one keeps the count of missed fragments.
  EXPECT_EQ(bare["missed_frags"], 3);
  QXSC::Track none;
  none.trackID = 0xFFFFFFFF;
  JSON::Value nj = none.toJSON(false);
  EXPECT_EQ(nj["keys"], "");
  // The number must come out as unsigned; read as a signed 32-bit value it would be -1.
  EXPECT_EQ(nj["trackid"], 4294967295ll);

  // Back from JSON: the same header bytes.
  QXSC::Meta back(j);
  // Compares headers, so a member lost or changed on the way through JSON would show up in the
  // bytes.
  EXPECT_EQ(written(back), written(m));
  QXSC::Track t(a);
  EXPECT_EQ(t.missedFrags, 3);
  EXPECT_EQ(recordsOf(t.parts), recordsOf(m.tracks[2].parts));
  QXSC::Meta noTracks;
  EXPECT_EQ(noTracks.toJSON().toString(), "{\"moreheader\":0,\"tracks\":{},\"version\":3}");
  // Lookups of missing members add them as null.
  JSON::Value small;
  small["trackid"] = 5;
  QXSC::Track s(small);
  EXPECT_TRUE(small.isMember("codec"));
  EXPECT_TRUE(small["codec"].isNull());
}

TEST(QxscJson, ToFileReadsBackAsAHeader) {
  QXSC::Meta m = sampleMeta();
  m.merged = true;
  // A unique name keeps test runs in parallel from overwriting each other's file.
  const std::string path = "/tmp/" + testutil::uniqueName("qxscmeta") + ".qxsh";
  m.toFile(path);
  const std::string bytes = testutil::readFile(path);
  // Removed before the first check, so a failing assertion does not leave the file behind.
  unlink(path.c_str());
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 4), "QXSC");
  QXSC::Meta back{QXSC::Packet(bytes.data(), (unsigned int)bytes.size())};
  EXPECT_EQ(written(back), written(m));
  m.toFile("/nonexistent-dir/x");  // not reported, no crash
}

// ------------------------------------------------------------- text form

TEST(QxscText, TrackAndMetaLines) {
  QXSC::Meta m;
  QXSC::Track t = audioTrack(2);
  t.init = "\x01\xAB";
  t.lang = "und";
  t.update(0, -1, 10, 0, true, 70, 5000);
  t.update(20, 0, 11, 0, false, 71, 5000);
  t.missedFrags = 1;
  m.tracks[2] = t;
  m.live = true;
  m.sourceURI = "src";
  std::ostringstream out;
  // The second argument is the indent and the third the level of detail; 7 prints the records
  // themselves.
  m.toPrettyString(out, 1, 7);
  // The key size is 70 + 71 = 141 and the fragment size 10 + 11 = 21. The language is printed even
  // as "und", although the identifier and the header leave it out.
  EXPECT_EQ(out.str(),
            " Track audio_AAC_2ch_44100hz_2\n"
            "   ID: 2\n"
            "   Firstms: 0\n"
            "   Lastms: 20\n"
            "   Bps: 0\n"
            "   missedFrags: 1\n"
            "   Codec: AAC\n"
            "   Type: audio\n"
            "   Init: 01ab\n"
            "   Language: und\n"
            "   Rate: 44100\n"
            "   Size: 16\n"
            "   Channel: 2\n"
            "   Fragments: 1\n"
            "     Fragment 1: Dur(0), Len(1), Size(21)\n"
            "   Keys: 1\n"
            "     Key 1: Pos(0), Dur(0), Parts(2), Time(0)\n"
            "   KeySizes: 1\n"
            "     [0] 141\n"
            "   Parts: 2\n"
            "     Part: Size(10), Dur(20), Offset(4294967295)\n"
            "     Part: Size(11), Dur(20), Offset(0)\n"
            " Live\n"
            " Source: src\n"
            " More Header: 0\n");
  std::ostringstream brief;
  QXSC::Track v = videoTrack(1);
  // Level 0 prints the counts without the records. The lines for missed fragments and language are
  // absent, as the one is 0 and the other empty.
  v.toPrettyString(brief, 0, 0);
  EXPECT_EQ(brief.str(),
            "Track video_H264_1280x720_25fps_1\n  ID: 1\n  Firstms: 0\n  Lastms: 0\n  Bps: 0\n"
            "  Codec: H264\n  Type: video\n  Init: \n  Width: 1280\n  Height: 720\n"
            "  Fpks: 25000\n  Fragments: 0\n  Keys: 0\n  KeySizes: 0\n  Parts: 0\n");
}
