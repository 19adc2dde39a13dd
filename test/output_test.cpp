// The FLV writer's pieces, and one viewer's reading of a container file
// (made with the library alone) as FLV: chosen tracks, every packet in time
// order, starts at key frames, and a file followed while it is written.
#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <thread>

#include "amf.h"
#include "container_util.h"
#include "flv.h"
#include "shm.h"
#include "test_util.h"

namespace {

using testutil::MediaPkt;
using testutil::Tag;

// Appends one char at a time, so zero bytes stay in the string and values above 127, such as 0xFF,
// can be written as plain ints.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += (char)c;
  return s;
}

TEST(FlvWrite, FileHeaderAndTagFraming) {
  // The last four zeros after the nine header bytes are the size of the tag before the first one,
  // which FLV stores as 0. The next two lines tell the flags apart: the first argument sets 4
  // (audio), the second sets 1 (video), and both give 5.
  EXPECT_EQ(FLV::fileHeader(true, true), bytes({'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0}));
  EXPECT_EQ(FLV::fileHeader(false, true)[4], 1);
  EXPECT_EQ(FLV::fileHeader(true, false)[4], 4);
  // Starts non-empty to prove that appendTag adds to the string instead of replacing it.
  std::string out = "x";
  // The body comes in two parts, a 2-byte head and a 3-byte payload, and the tag's size field must
  // hold their sum, 5. The trailer counts the 11-byte tag header too: 11 + 5 = 16.
  ASSERT_TRUE(FLV::appendTag(out, FLV::tagVideo, 0x12345678, "ab", 2, "cde", 3));
  // Bits 24-31 of the time go in the extension byte after the low 24 bits.
  EXPECT_EQ(out, "x" + bytes({9, 0, 0, 5, 0x34, 0x56, 0x78, 0x12, 0, 0, 0}) + "abcde" +
                     bytes({0, 0, 0, 16}));
  // One byte more than the 24-bit size field can hold. The refusal must leave the output as it
  // was: 1 + 11 + 5 + 4 = 21 bytes. One byte less, 0xFFFFFF, is the largest body that fits, and
  // adds 15 bytes of framing.
  std::string big(0x1000000, 'b');
  EXPECT_FALSE(FLV::appendTag(out, FLV::tagVideo, 0, nullptr, 0, big.data(), big.size()));
  EXPECT_EQ(out.size(), 21u);  // nothing appended
  ASSERT_TRUE(FLV::appendTag(out, FLV::tagAudio, 1, nullptr, 0, big.data(), big.size() - 1));
  EXPECT_EQ(out.size(), 21u + 15 + 0xFFFFFF);
}

// The first byte holds the frame type in the high four bits (1 key, 2 inter) and the codec in the
// low four, so an H264 key frame is 0x17. H264 adds a packet type and a signed 24-bit offset: -40
// becomes FF FF D8, and values out of range are clamped to 7F FF FF or 80 00 00. A sequence header
// counts as a key frame and drops its offset, which is why 99 comes out as 0.
TEST(FlvWrite, VideoAndAudioHeadBytes) {
  struct Case {
    const char* name;
    unsigned id;
    bool key, seq;
    int32_t offset;
    std::string want;
  };
  const Case cases[] = {
      {"H264 key with offset", FLV::videoH264, true, false, 80, bytes({0x17, 1, 0, 0, 80})},
      {"H264 inter, negative", FLV::videoH264, false, false, -40,
       bytes({0x27, 1, 0xFF, 0xFF, 0xD8})},
      {"H264 sequence header", FLV::videoH264, false, true, 99, bytes({0x17, 0, 0, 0, 0})},
      {"H264 offset clamped", FLV::videoH264, true, false, 0x1000000,
       bytes({0x17, 1, 0x7F, 0xFF, 0xFF})},
      {"H264 offset clamped low", FLV::videoH264, true, false, -0x1000000,
       bytes({0x17, 1, 0x80, 0, 0})},
      {"H263 inter", FLV::videoH263, false, false, 0, bytes({0x22})},
      {"VP6 key, adjust", FLV::videoVP6, true, false, 0, bytes({0x14, 0x21})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Five bytes is the longest head, that of H264; H263 uses one and VP6 two.
    char h[5];
    // The adjust byte 0x21 is passed for every codec, but only the VP6 result may contain it.
    unsigned n = FLV::videoHead(c.id, c.key, c.seq, c.offset, 0x21, h);
    EXPECT_EQ(std::string(h, n), c.want);
    EXPECT_EQ(n, FLV::videoHeaderLen(c.id));
  }
  // A high half of 10 (0xAF) is AAC, which needs a second byte: 0 for the sequence header, 1 for
  // audio data. 0x2F is MP3 and has the one byte only.
  char h[2];
  EXPECT_EQ(std::string(h, FLV::audioHead(0xAF, true, h)), bytes({0xAF, 0}));
  EXPECT_EQ(std::string(h, FLV::audioHead(0xAF, false, h)), bytes({0xAF, 1}));
  EXPECT_EQ(std::string(h, FLV::audioHead(0x2F, false, h)), bytes({0x2F}));
}

TEST(FlvWrite, MetaDataBodyDecodesAsAmf0) {
  const char* names[] = {"duration", "width", "framerate"};
  const double values[] = {12.5, 1280, 29.97};
  std::string body = FLV::metaDataBody(names, values, 3);
  AMF::Object root = AMF::parse(body);
  // Two values follow each other at the top level: the event name, then the array with the
  // numbers. The entries are checked by position as well as by name, so their order counts.
  ASSERT_EQ(root.hasContent(), 2u);
  EXPECT_EQ(root.getContent(0).StrValue(), "onMetaData");
  AMF::Object arr = root.getContent(1);
  EXPECT_EQ(arr.GetType(), AMF::AMF0_ECMA_ARRAY);
  ASSERT_EQ(arr.hasContent(), 3u);
  EXPECT_EQ(arr.getContent(1).Indice(), "width");
  EXPECT_EQ(arr.getContent("framerate").NumValue(), 29.97);
  EXPECT_EQ(arr.getContent("duration").NumValue(), 12.5);
}

TEST(OutputParse, TrackListsAndStartTimes) {
  std::vector<unsigned long> t;
  EXPECT_TRUE(Output::parseTrackList("1", t));
  EXPECT_EQ(t, std::vector<unsigned long>({1}));
  // The same vector is used again: a successful parse replaces the old list and keeps the order
  // given, without sorting.
  EXPECT_TRUE(Output::parseTrackList("3,1,4294967295", t));
  EXPECT_EQ(t, std::vector<unsigned long>({3, 1, 4294967295ul}));
  // Signs, spaces and empty items are refused, and so is 4294967296, the first number that does
  // not fit 32 bits.
  for (const char* bad : {"", ",", "1,", ",1", "-1", "+1", "1 ", "a", "4294967296", "1,,2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Output::parseTrackList(bad, t));
  }
  // Starts at 7 so that parsing "0" has to store its result to pass.
  uint32_t ms = 7;
  EXPECT_TRUE(Output::parseStartTime("0", ms));
  EXPECT_EQ(ms, 0u);
  EXPECT_TRUE(Output::parseStartTime("4294967295", ms));
  EXPECT_EQ(ms, 4294967295u);
  for (const char* bad : {"", "-5", "4294967296", "99999999999999999999", "1e3", "12a", " 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Output::parseStartTime(bad, ms));
  }
}

// Gives each test a container file path of its own. The test writes the file, flvOf turns it into
// FLV, and TearDown removes it.
class OutputTest : public ::testing::Test {
 protected:
  std::string path_ = "/tmp/" + testutil::uniqueName("output") + ".qxsc";
  void TearDown() override { unlink(path_.c_str()); }

  // The FLV of the file at path_ with these tracks and start.
  std::string flvOf(const std::vector<unsigned long>& tracks, int64_t start) {
    // The order is open, choose, start, then write. The checks are EXPECT because gtest's ASSERT
    // needs a function that returns void.
    Output::Source src;
    std::string error;
    EXPECT_TRUE(src.open(path_));
    EXPECT_TRUE(src.choose(tracks, error)) << error;
    src.start(start);
    std::string out;
    EXPECT_TRUE(Output::writeFLV(src, [&out](const char* p, size_t n) {
      out.append(p, n);
      return true;
    }));
    return out;
  }
};

// Media tags of an FLV as (track by type, time, payload, key, offset).
struct Media {
  // Brings the media tags into a form that can be compared with the packets they were made from.
  // Audio entries have key false and offset 0.
  char kind;  // 'v' or 'a'
  uint32_t time;
  std::string payload;
  bool key;
  int32_t offset;
};
// Leaves out script tags and the sequence headers, whose second byte is 0. The codec is not
// checked, so this fits only tracks whose tags have that second byte, H264 and AAC.
std::vector<Media> mediaOf(const std::vector<Tag>& tags) {
  std::vector<Media> out;
  for (const Tag& t : tags) {
    if (t.type == FLV::tagVideo && t.body.size() >= 5 && t.body[1] == 1) {
      // Moves the 24-bit offset to the top of 32 bits and back to extend its sign: FFFFD8 becomes
      // FFFFD800, then -40.
      int32_t off = (int32_t)(Bit::btoh24(&t.body[2]) << 8) >> 8;
      out.push_back({'v', t.time, t.body.substr(5), (t.body[0] >> 4) == 1, off});
    }
    if (t.type == FLV::tagAudio && t.body.size() >= 2 && t.body[1] == 1) {
      out.push_back({'a', t.time, t.body.substr(2), false, 0});
    }
  }
  return out;
}

TEST_F(OutputTest, DefaultTracksGiveHeadThenEveryPacketInTimeOrder) {
  QXSC::Meta m = testutil::avTracks();
  testutil::addTrack(m, 3, "audio", "MP3");  // a second audio track is not chosen
  std::vector<MediaPkt> pkts = testutil::avPackets(3000);
  for (uint64_t t = 0; t < 3000; t += 26) pkts.push_back({3, t, 0, false, 100});
  // The packets of track 3 were added at the end and must be merged by time. A stable sort keeps
  // the order of packets with equal times, which the comparison by index below relies on.
  std::stable_sort(pkts.begin(), pkts.end(),
                   [](const MediaPkt& a, const MediaPkt& b) { return a.time < b.time; });
  testutil::writeFile(path_, testutil::containerBytes(m, pkts));

  std::vector<Tag> tags;
  uint8_t flags = 0;
  // An empty track list asks for the default choice, here the video track and the first audio
  // track.
  ASSERT_TRUE(testutil::walkFLV(flvOf({}, -1), tags, &flags));
  EXPECT_EQ(flags, 5);
  ASSERT_GE(tags.size(), 3u);
  ASSERT_EQ(tags[0].type, FLV::tagScript);
  AMF::Object meta = AMF::parse(tags[0].body).getContent(1);
  EXPECT_EQ(meta.getContent("width").NumValue(), 320);
  EXPECT_EQ(meta.getContent("height").NumValue(), 240);
  EXPECT_EQ(meta.getContent("framerate").NumValue(), 25);
  EXPECT_EQ(meta.getContent("videocodecid").NumValue(), 7);
  EXPECT_EQ(meta.getContent("audiocodecid").NumValue(), 10);
  EXPECT_EQ(meta.getContent("audiosamplerate").NumValue(), 44100);
  EXPECT_EQ(meta.getContent("audiochannels").NumValue(), 2);
  EXPECT_NEAR(meta.getContent("duration").NumValue(), 2.99, 0.02);
  // The sequence headers carry the inits.
  EXPECT_EQ(tags[1].body, bytes({0x17, 0, 0, 0, 0}) + m.tracks[1].init);
  EXPECT_EQ(tags[2].body, bytes({0xAF, 0}) + m.tracks[2].init);

  std::vector<Media> got = mediaOf(tags);
  std::vector<MediaPkt> want;
  for (const MediaPkt& p : pkts) {
    if (p.track != 3) want.push_back(p);
  }
  ASSERT_EQ(got.size(), want.size());
  // The three others are the metadata tag and one sequence header for each chosen track.
  EXPECT_EQ(tags.size(), 3 + want.size());  // nothing of track 3
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, want[i].track == 1 ? 'v' : 'a');
    EXPECT_EQ(got[i].time, want[i].time);
    EXPECT_EQ(got[i].payload, testutil::mediaPayload(want[i]));
    EXPECT_EQ(got[i].key, want[i].key);
    EXPECT_EQ(got[i].offset, want[i].offset);
  }
}

// Payloads of half a sink piece or more go to the sink from the packet,
// in three parts around the buffered bytes; the stream is the same.
TEST_F(OutputTest, LargePayloadsMakeTheSameStream) {
  std::vector<MediaPkt> pkts = testutil::avPackets(2000, 10, 40000);
  testutil::writeFile(path_, testutil::containerBytes(testutil::avTracks(), pkts));
  std::vector<Tag> tags;
  ASSERT_TRUE(testutil::walkFLV(flvOf({}, -1), tags));
  std::vector<Media> got = mediaOf(tags);
  ASSERT_EQ(got.size(), pkts.size());
  for (size_t i = 0; i < pkts.size(); ++i) {
    EXPECT_EQ(got[i].payload, testutil::mediaPayload(pkts[i])) << i;
    EXPECT_EQ(got[i].time, pkts[i].time) << i;
  }
}

TEST_F(OutputTest, ChosenTracksOnlyAndRefusedChoices) {
  QXSC::Meta m = testutil::avTracks();
  testutil::addTrack(m, 3, "meta", "JSON");
  testutil::writeFile(path_, testutil::containerBytes(m, testutil::avPackets(1000)));
  std::vector<Tag> tags;
  uint8_t flags = 0;
  // With the audio track alone the header flags must say 4, and no video tag may appear, not even
  // a sequence header.
  ASSERT_TRUE(testutil::walkFLV(flvOf({2}, -1), tags, &flags));
  EXPECT_EQ(flags, 4);
  for (const Tag& t : tags) EXPECT_NE(t.type, FLV::tagVideo);
  EXPECT_EQ(mediaOf(tags).size(), 44u);

  Output::Source src;
  ASSERT_TRUE(src.open(path_));
  std::string error;
  // One unknown track refuses the whole choice although track 1 exists, and the error names the
  // number that was wrong.
  EXPECT_FALSE(src.choose({1, 7}, error));
  EXPECT_NE(error.find("7"), std::string::npos);
  EXPECT_FALSE(src.choose({3}, error));  // no audio or video
  EXPECT_FALSE(Output::Source().open(path_ + ".missing"));
}

// For 20 times the first video tag is the last key frame at or before the
// time, and every track starts there: no packet before the key's time.
TEST_F(OutputTest, StartIsTheLastKeyFrameAtOrBeforeTheTime) {
  // A key frame every 13 frames at 25 frames per second is one every 520 ms, so the times 519, 520
  // and 521 below lie just before, on and just after a key.
  std::vector<MediaPkt> pkts = testutil::avPackets(10000, 13);
  testutil::writeFile(path_, testutil::containerBytes(testutil::avTracks(), pkts));
  std::vector<uint64_t> keys;
  for (const MediaPkt& p : pkts) {
    if (p.track == 1 && p.key) keys.push_back(p.time);
  }
  // The fixed seed gives the same times in every run.
  std::mt19937 rng(20);
  std::vector<int64_t> times = {0, 1, 519, 520, 521, 9999, 20000};
  while (times.size() < 20) times.push_back(rng() % 10000);
  for (int64_t ms : times) {
    SCOPED_TRACE(ms);
    std::vector<Tag> tags;
    ASSERT_TRUE(testutil::walkFLV(flvOf({}, ms), tags));
    std::vector<Media> got = mediaOf(tags);
    ASSERT_FALSE(got.empty());
    // upper_bound finds the first key after the time, and the one before it is the answer: for 521
    // that is 1040, then 520. Stepping back needs a key at or before every time, so the first must
    // be at 0. A time past the end, 20000, gives the last key, 9880.
    uint64_t want = *(std::upper_bound(keys.begin(), keys.end(), (uint64_t)ms) - 1);
    auto v = std::find_if(got.begin(), got.end(), [](const Media& x) { return x.kind == 'v'; });
    ASSERT_NE(v, got.end());
    EXPECT_TRUE(v->key);
    EXPECT_EQ(v->time, want);
    for (const Media& x : got) EXPECT_GE(x.time, want);
    // The sequence headers come first, at the start's time.
    EXPECT_EQ(tags[1].time, got[0].time);
  }
}

// A file that grows while its input holds the input lock.
class FollowTest : public OutputTest {
 protected:
  std::string stream_ = testutil::uniqueName("follow");
  IPC::semaphore lock_;
  void SetUp() override {
    // The semaphore starts at 1, which means that no input runs. A test takes it with wait() to
    // play a running input and gives it back with post() to end that input.
    lock_.open(("/VrnInpt" + stream_).c_str(), O_CREAT | O_RDWR, 0777, 1);
    ASSERT_TRUE(lock_);
  }
  void TearDown() override {
    lock_.post();
    // A named semaphore outlives the process that made it unless its name is removed.
    lock_.unlink();
    OutputTest::TearDown();
  }
  // Appends packets as the input would, each with its byte position.
  void append(const std::vector<MediaPkt>& pkts) {
    std::string all = testutil::readFile(path_);
    // Positions go on from the present end of the file: if it has 1000 bytes and the first new
    // packet takes 150, the two first positions are 1000 and 1150.
    uint64_t pos = all.size();
    std::string more;
    for (const MediaPkt& p : pkts) {
      std::string d = testutil::mediaPayload(p);
      QXSC::Packet q;
      q.genericFill((long long)p.time, p.offset, p.track, d.data(), d.size(), pos, p.key);
      more.append(q.getData(), q.getDataLen());
      pos += q.getDataLen();
    }
    // There is no O_CREAT, so the file must have been written before. The whole batch goes out in
    // one write, and a short write fails the test.
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, more.data(), more.size()), (ssize_t)more.size());
    ::close(fd);
  }
};

TEST_F(FollowTest, JoinsAtTheLastKeyAndGetsEveryPacketUntilTheInputEnds) {
  std::vector<MediaPkt> pkts = testutil::avPackets(6000, 25);
  size_t half = pkts.size() / 2;
  std::vector<MediaPkt> first(pkts.begin(), pkts.begin() + half);
  testutil::writeFile(path_, testutil::containerBytes(testutil::avTracks(), first));
  // Must come before the source starts: with a running input, start(-1) joins at the last key
  // frame, while with an ended one it reads from the beginning.
  lock_.wait();  // the input runs

  Output::Source src;
  std::string error;
  ASSERT_TRUE(src.open(path_));
  ASSERT_TRUE(src.choose({}, error));
  src.follow(stream_);
  src.start(-1);
  // Guards the output while the viewer thread appends to it. The checks read it without the lock,
  // but only after the join.
  std::mutex mu;
  std::string out;
  std::atomic<bool> active(true), done(false);
  std::thread viewer([&] {
    Output::writeFLV(
        src,
        [&](const char* p, size_t n) {
          std::lock_guard<std::mutex> g(mu);
          out.append(p, n);
          return true;
        },
        &active, 10);
    done = true;
  });
  // More arrives in pieces; the viewer waits for it, and ends only after
  // the input has ended.
  for (size_t at = half; at < pkts.size(); at += 40) {
    Util::sleep(20);
    append(std::vector<MediaPkt>(pkts.begin() + at, pkts.begin() + std::min(at + 40, pkts.size())));
  }
  Util::sleep(50);
  // All packets are in the file by now, yet the viewer must go on waiting because the lock is
  // still held.
  EXPECT_FALSE(done.load());
  lock_.post();
  // The active flag is still true here, so it is the released lock that ends the viewer.
  EXPECT_TRUE(testutil::waitFor([&] { return done.load(); }, 5000));
  active = false;
  viewer.join();

  uint64_t join = 0;
  for (const MediaPkt& p : first) {
    // Each key overwrites the one before, leaving the last key of the first half, where the viewer
    // must have joined. It has to be above 0, or joining could not be told from reading the file
    // from its start.
    if (p.track == 1 && p.key) join = p.time;
  }
  ASSERT_GT(join, 0u);
  size_t from = 0;
  while (!(pkts[from].track == 1 && pkts[from].time == join)) ++from;
  std::vector<Tag> tags;
  ASSERT_TRUE(testutil::walkFLV(out, tags));
  std::vector<Media> got = mediaOf(tags);
  // Equal counts, then equal times and payloads by index, show that no packet was lost, doubled or
  // reordered where the file grew.
  ASSERT_EQ(got.size(), pkts.size() - from);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].time, pkts[from + i].time) << i;
    EXPECT_EQ(got[i].payload, testutil::mediaPayload(pkts[from + i])) << i;
  }
  // A live stream has no duration.
  EXPECT_EQ(AMF::parse(tags[0].body).getContent(1).getContentP("duration"), nullptr);
}

TEST_F(FollowTest, StartTimeInALiveFileAndAnEndedInputReadsToTheEnd) {
  std::vector<MediaPkt> pkts = testutil::avPackets(4000, 25);
  testutil::writeFile(path_, testutil::containerBytes(testutil::avTracks(), pkts));
  struct Case {
    bool alive;
    int64_t start;
    uint64_t firstVideo;
  };
  // Keys are 1000 ms apart. A start time counts in a live file too: 2500 gives the key at 2000,
  // not the latest one. Once the input has ended, -1 reads from 0, and 1999 gives the key at 1000.
  for (const Case& c : {Case{true, 2500, 2000}, Case{false, -1, 0}, Case{false, 1999, 1000}}) {
    SCOPED_TRACE(c.start);
    if (c.alive) lock_.wait();
    Output::Source src;
    std::string error;
    ASSERT_TRUE(src.open(path_));
    ASSERT_TRUE(src.choose({}, error));
    src.follow(stream_);
    src.start(c.start);
    if (c.alive) {
      QXSC::Packet* p = nullptr;
      ASSERT_EQ(src.next(p), Output::Source::Packet);
      EXPECT_EQ(p->getTime(), c.firstVideo);
      // Reads up to the present end of the file. What next() says there depends on the lock at
      // that moment: Wait while it is held, End once it is posted. The post also leaves the lock
      // free for the cases that follow, which need an ended input.
      while (src.next(p) == Output::Source::Packet) {
      }
      EXPECT_EQ(src.next(p), Output::Source::Wait);  // the input still runs
      lock_.post();
      EXPECT_EQ(src.next(p), Output::Source::End);
      continue;
    }
    std::string out;
    EXPECT_TRUE(Output::writeFLV(src, [&out](const char* p, size_t n) {
      out.append(p, n);
      return true;
    }));
    std::vector<Tag> tags;
    ASSERT_TRUE(testutil::walkFLV(out, tags));
    std::vector<Media> got = mediaOf(tags);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].time, c.firstVideo);
  }
}

}  // namespace
