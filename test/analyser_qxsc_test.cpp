// VornAnalyserQXSC run as a real child on container files made with the
// library.
#include <unistd.h>

#include <sstream>

#include "container_util.h"
#include "json.h"
#include "test_util.h"

namespace {

class AnalyserQXSC : public ::testing::Test {
 protected:
  std::string path_ = "/tmp/" + testutil::uniqueName("aqxsc") + ".qxsc";
  std::vector<testutil::MediaPkt> pkts_ = testutil::avPackets(6000, 25);
  void SetUp() override {
    testutil::writeFile(path_, testutil::containerBytes(testutil::avTracks(), pkts_));
  }
  void TearDown() override { unlink(path_.c_str()); }
  testutil::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), testutil::program("VornAnalyserQXSC"));
    return testutil::run(args);
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
  }
};

TEST_F(AnalyserQXSC, TextListsTheMetadataThenEveryPacketInTimeOrder) {
  testutil::RunResult r = run({path_});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> l = lines(r.out);
  QXSC::File f(path_);
  std::ostringstream meta;
  f.getMeta().toPrettyString(meta, 0, 0);
  ASSERT_EQ(r.out.compare(0, meta.str().size(), meta.str()), 0);
  EXPECT_EQ(r.out.rfind("Track video_H264_320x240_25fps_1\n", 0), 0u);
  std::vector<std::string> packets;
  for (const std::string& s : l) {
    if (s.rfind("Packet: ", 0) == 0) packets.push_back(s);
  }
  ASSERT_EQ(packets.size(), pkts_.size());
  // The first packet is video at 0, a key frame, just after the header.
  uint64_t headerSize = f.getBytePos();
  EXPECT_EQ(packets[0], "Packet: track 1, time 0, offset 0, size 900, keyframe 1, bpos " +
                            std::to_string(headerSize));
  // Video at 0 (a key: 969 bytes), audio at 0 (250) and 23 (251), then
  // video at 40 with its offset.
  EXPECT_EQ(packets[3], "Packet: track 1, time 40, offset 40, size 901, keyframe 0, bpos " +
                            std::to_string(headerSize + 969 + 250 + 251));
}

TEST_F(AnalyserQXSC, JsonLinesTracksSeekAndHeader) {
  testutil::RunResult r = run({"--json", "--tracks", "2", "--seek", "3000", path_});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> l = lines(r.out);
  ASSERT_GT(l.size(), 2u);
  JSON::Value meta = JSON::fromString(l[0]);
  EXPECT_TRUE(meta["tracks"].isMember("audio_AAC_2ch_44100hz_2"));
  EXPECT_EQ(meta["vod"].asInt(), 1);
  size_t audio = 0;
  for (const testutil::MediaPkt& p : pkts_) audio += p.track == 2 && p.time >= 3000;
  ASSERT_EQ(l.size(), 1 + audio);
  JSON::Value first = JSON::fromString(l[1]);
  EXPECT_EQ(first["track"].asInt(), 2);
  EXPECT_GE(first["time"].asInt(), 3000);
  EXPECT_LT(first["time"].asInt(), 3023);
  EXPECT_EQ(first["offset"].asInt(), 0);
  EXPECT_EQ(first["keyframe"].asBool(), false);
  EXPECT_GT(first["bpos"].asInt(), 0);
  EXPECT_EQ(first["size"].asInt(), 200 + first["time"].asInt() % 11);

  r = run({"--header", path_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Packet:"), std::string::npos);
  EXPECT_NE(r.out.find("More Header: 0"), std::string::npos);
}

TEST_F(AnalyserQXSC, StatusOneOnlyWhenTheFileCannotBeOpened) {
  testutil::RunResult r = run({path_ + ".missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("FAIL|"), std::string::npos);
  std::string notContainer = path_ + ".txt";
  testutil::writeFile(notContainer, "hello, not a container");
  EXPECT_EQ(run({notContainer}).status, 1);
  unlink(notContainer.c_str());
  EXPECT_EQ(run({"--tracks", "x", path_}).status, 1);
  EXPECT_EQ(run({"--seek", "-4", path_}).status, 1);
  // A file cut in the middle of a packet is readable: its whole packets.
  std::string bytes = testutil::readFile(path_);
  testutil::writeFile(path_, bytes.substr(0, bytes.size() - 100));
  r = run({"--json", path_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lines(r.out).size(), pkts_.size());  // the metadata, all but the last packet
}

}  // namespace
