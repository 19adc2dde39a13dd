// VornInFLV as a real process, on FLV files that Debian's ffmpeg makes at
// test time; ffprobe is the judge of what the container file must hold.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bit.h"
#include "flv.h"
#include "gtest/gtest.h"
#include "json.h"
#include "qxscfile.h"
#include "shm.h"
#include "stream.h"
#include "test_util.h"

namespace {

// startInput and streamAlive use machine-wide names.
const bool privateShm = testutil::ownShm("vorn-inflv-shm");

const char* const ffmpeg = "/usr/bin/ffmpeg";
const char* const ffprobe = "/usr/bin/ffprobe";

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

uint32_t crc32(const char* p, size_t n) {
  static uint32_t table[256];
  static bool made = false;
  if (!made) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    made = true;
  }
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ (unsigned char)p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// One media packet, as ffprobe reports it or as the container holds it.
struct Pkt {
  uint64_t time = 0;   // decoding time, ms
  int64_t offset = 0;  // presentation minus decoding time
  bool key = false;
  uint32_t crc = 0;
  size_t size = 0;
  uint64_t pos = 0;  // ffprobe: the tag's position in the FLV; ours: in the container
  bool operator==(const Pkt& o) const {
    return time == o.time && offset == o.offset && crc == o.crc && size == o.size;
  }
};
std::ostream& operator<<(std::ostream& o, const Pkt& p) {
  return o << "{t " << p.time << " off " << p.offset << " key " << p.key << " size " << p.size
           << " crc " << std::hex << p.crc << std::dec << "}";
}

struct StreamInfo {
  std::string codec;
  int width = 0, height = 0, rate = 0, channels = 0;
  int fpks = 0;  // from avg_frame_rate; 0 when unknown
};

// What ffprobe finds in an FLV file, by codec type ("video", "audio").
struct Probe {
  std::map<std::string, std::vector<Pkt>> packets;
  std::map<std::string, StreamInfo> streams;
};

std::map<std::string, std::string> fields(const std::string& line) {
  std::map<std::string, std::string> f;
  size_t at = line.find('|');
  while (at != std::string::npos) {
    size_t next = line.find('|', at + 1);
    std::string kv =
        line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
    at = next;
  }
  return f;
}

Probe probe(const std::string& path) {
  Probe p;
  testutil::RunResult r = testutil::run(
      {ffprobe, "-v", "error", "-show_entries",
       "packet=codec_type,dts,pts,flags,size,pos,data_hash:stream=codec_type,codec_name,width,"
       "height,sample_rate,channels,avg_frame_rate",
       "-show_data_hash", "CRC32", "-of", "compact", path});
  EXPECT_EQ(r.status, 0) << r.err;
  size_t from = 0;
  while (from < r.out.size()) {
    size_t end = r.out.find('\n', from);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(from, end - from);
    from = end + 1;
    std::map<std::string, std::string> f = fields(line);
    if (line.rfind("packet|", 0) == 0) {
      Pkt k;
      k.time = strtoull(f["dts"].c_str(), nullptr, 10);
      k.offset = strtoll(f["pts"].c_str(), nullptr, 10) - (int64_t)k.time;
      k.key = !f["flags"].empty() && f["flags"][0] == 'K';
      k.size = strtoull(f["size"].c_str(), nullptr, 10);
      k.crc = (uint32_t)strtoul(f["data_hash"].substr(6).c_str(), nullptr, 16);
      k.pos = strtoull(f["pos"].c_str(), nullptr, 10);
      p.packets[f["codec_type"]].push_back(k);
    } else if (line.rfind("stream|", 0) == 0) {
      StreamInfo s;
      s.codec = f["codec_name"];
      s.width = atoi(f["width"].c_str());
      s.height = atoi(f["height"].c_str());
      s.rate = atoi(f["sample_rate"].c_str());
      s.channels = atoi(f["channels"].c_str());
      std::string fr = f["avg_frame_rate"];
      size_t slash = fr.find('/');
      if (slash != std::string::npos) {
        double num = atof(fr.substr(0, slash).c_str()), den = atof(fr.substr(slash + 1).c_str());
        if (num > 0 && den > 0) s.fpks = (int)(num * 1000 / den + 0.5);
      }
      p.streams[f["codec_type"]] = s;
    }
  }
  return p;
}

// The container file read back in time order, by track type.
struct Contents {
  QXSC::Meta meta;
  std::map<std::string, std::vector<Pkt>> packets;
  bool opened = false;
};

Pkt fromPacket(QXSC::Packet& pkt, uint64_t pos) {
  Pkt k;
  k.time = pkt.getTime();
  k.offset = pkt.hasMember("offset") ? pkt.getInt("offset") : 0;
  k.key = pkt.hasMember("keyframe");
  char* data = nullptr;
  unsigned int len = 0;
  pkt.getString("data", data, len);
  k.size = len;
  k.crc = crc32(data, len);
  k.pos = pos;
  return k;
}

Contents readContainer(const std::string& path) {
  testutil::LevelGuard quiet(DIAG_FAIL);  // the end of the file is announced at WARN
  Contents c;
  QXSC::File f(path);
  if (!f) return c;
  c.opened = true;
  c.meta = f.getMeta();
  std::set<unsigned long> ids;
  for (auto& t : c.meta.tracks) ids.insert(t.first);
  f.selectTracks(ids);
  for (;;) {
    f.seekNext();
    QXSC::Packet& pkt = f.getPacket();
    if (!pkt.getData()) break;
    uint64_t pos = f.getLastReadPos();
    Pkt k = fromPacket(pkt, pos);
    // Each packet names its own place in the file.
    EXPECT_EQ(pkt.hasMember("bpos") ? (uint64_t)pkt.getInt("bpos") : 0, pos);
    auto t = c.meta.tracks.find((uint32_t)pkt.getTrackId());
    EXPECT_NE(t, c.meta.tracks.end());
    if (t == c.meta.tracks.end()) break;
    c.packets[t->second.type].push_back(k);
  }
  return c;
}

const std::map<std::string, std::string> codecNames = {{"h264", "H264"},
                                                       {"flv1", "H263"},
                                                       {"aac", "AAC"},
                                                       {"mp3", "MP3"},
                                                       {"nellymoser", "Nellymoser"},
                                                       {"pcm_alaw", "ALAW"},
                                                       {"pcm_mulaw", "ULAW"},
                                                       {"speex", "Speex"},
                                                       {"pcm_s16le", "PCM"},
                                                       {"pcm_u8", "PCMPE"},
                                                       {"adpcm_swf", "ADPCM"}};

// A folder of its own for each case, removed with everything in it.
class InFlv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(ffmpeg, X_OK) != 0 || access(ffprobe, X_OK) != 0) {
      GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    }
    char tmpl[] = "/tmp/vorn_inflv_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
  }
  void TearDown() override {
    if (dir_.empty()) return;
    if (DIR* d = opendir(dir_.c_str())) {
      while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) unlink((dir_ + e->d_name).c_str());
      }
      closedir(d);
    }
    rmdir(dir_.c_str());
  }

  // ffmpeg with these arguments, writing FLV to dir_/name.
  std::string make(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ffmpeg, "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-f", "flv", dir_ + name});
    testutil::RunResult r = testutil::run(argv, "", 60000);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir_ + name;
  }

  testutil::RunResult record(const std::string& source, const std::string& out,
                             const std::string& input = "") {
    return testutil::run({testutil::program("VornInFLV"), "-s", stream_, source, "-o", out}, input);
  }

  std::string dir_;
  std::string stream_ = testutil::uniqueName("inflv");
};

// An FLV file cut into its header (with the first previous-tag size) and
// its tags (each with its previous-tag size), so that a case can change,
// add or drop tags and join the rest again.
struct Parts {
  std::string head;
  std::vector<std::string> tags;
  std::string join() const {
    std::string all = head;
    for (const std::string& t : tags) all += t;
    return all;
  }
  // Where tag i begins in join().
  uint64_t pos(size_t i) const {
    uint64_t at = head.size();
    for (size_t k = 0; k < i; ++k) at += tags[k].size();
    return at;
  }
  // The first tag of this type (and first body byte) from index from.
  size_t find(uint8_t type, int firstByte = -1, size_t from = 0) const {
    for (size_t i = from; i < tags.size(); ++i) {
      if ((uint8_t)tags[i][0] == type && (firstByte < 0 || (uint8_t)tags[i][11] == firstByte)) {
        return i;
      }
    }
    return tags.size();
  }
};

Parts split(const std::string& flv) {
  Parts p;
  p.head = flv.substr(0, 13);
  for (size_t at = 13; at + 11 <= flv.size();) {
    size_t n = 11 + Bit::btoh24(flv.data() + at + 1) + 4;
    p.tags.push_back(flv.substr(at, n));
    at += n;
  }
  return p;
}

// Every packet, track field, key and seek of the container against ffprobe.
void judge(const std::string& flv, const std::string& qxsc, bool complete = true) {
  Probe src = probe(flv);
  Contents got = readContainer(qxsc);
  ASSERT_TRUE(got.opened);
  ASSERT_FALSE(src.packets.empty());
  for (auto& kind : src.packets) {
    SCOPED_TRACE(kind.first);
    const std::vector<Pkt>& want = kind.second;
    const std::vector<Pkt>& have = got.packets[kind.first];
    if (complete) {
      ASSERT_EQ(have.size(), want.size());
    } else {
      ASSERT_LE(have.size(), want.size());
    }
    for (size_t i = 0; i < have.size(); ++i) {
      ASSERT_EQ(have[i], want[i]) << "packet " << i;
      if (kind.first == "video") {
        ASSERT_EQ(have[i].key, want[i].key) << "packet " << i;
      }
    }
  }
  // The tags' codec bytes follow from the tracks through the codec table,
  // so that a writer can make them again.
  Parts tags = split(testutil::readFile(flv));
  for (const std::string& t : tags.tags) {
    if (t.size() <= 15) continue;
    uint8_t first = (uint8_t)t[11];
    if (t[0] == FLV::tagAudio && got.meta.tracks.count(FLV::Demuxer::audioTrack)) {
      QXSC::Track& a = got.meta.tracks[FLV::Demuxer::audioTrack];
      ASSERT_EQ(FLV::audioFlags(a.codec, a.rate, a.size, a.channels), first);
    } else if (t[0] == FLV::tagVideo && got.meta.tracks.count(FLV::Demuxer::videoTrack)) {
      ASSERT_EQ(FLV::videoCodecId(got.meta.tracks[FLV::Demuxer::videoTrack].codec), first & 15);
    }
  }
  for (auto& t : got.meta.tracks) {
    QXSC::Track& track = t.second;
    SCOPED_TRACE(track.type);
    ASSERT_TRUE(src.streams.count(track.type));
    const StreamInfo& s = src.streams[track.type];
    EXPECT_EQ(track.codec, codecNames.at(s.codec));
    if (track.type == "video") {
      EXPECT_EQ(track.width, s.width);
      EXPECT_EQ(track.height, s.height);
      if (s.fpks) {
        EXPECT_EQ(track.fpks, s.fpks);
      }
    } else {
      EXPECT_EQ(track.rate, s.rate);
      EXPECT_EQ(track.channels, s.channels);
    }
    if (!complete) continue;
    // Keys: exactly the key frames for video; for audio one at least every
    // 5 s of the metadata's rule, so few.
    const std::vector<Pkt>& want = src.packets[track.type];
    std::vector<uint64_t> keyTimes, keyFrames;
    for (QXSC::Key& k : track.keys) keyTimes.push_back(k.getTime());
    if (track.type == "video") {
      for (const Pkt& p : want) {
        if (p.key) keyFrames.push_back(p.time);
      }
      EXPECT_EQ(keyTimes, keyFrames);
    } else if (!want.empty()) {
      EXPECT_LE(keyTimes.size(), (want.back().time - want.front().time) / 5000 + 1);
    }
    uint64_t parts = 0;
    for (QXSC::Key& k : track.keys) parts += k.getParts();
    EXPECT_EQ(parts, want.size());
    EXPECT_EQ(track.parts.size(), want.size());
  }
  if (!complete) return;

  // 20 random times: the last key at or before each is the last key frame
  // at or before it (video), and seek_time to that key delivers it first;
  // seek_time to the time itself delivers the first packet at or after it.
  std::mt19937 rnd(19);
  for (auto& t : got.meta.tracks) {
    QXSC::Track& track = t.second;
    const std::vector<Pkt>& want = src.packets[track.type];
    if (want.empty()) continue;
    SCOPED_TRACE(track.type);
    std::uniform_int_distribution<uint64_t> pick(0, want.back().time + 100);
    testutil::LevelGuard quiet(DIAG_FAIL);
    QXSC::File f(qxsc);
    ASSERT_TRUE(f);
    std::set<unsigned long> one = {t.first};
    f.selectTracks(one);
    for (int i = 0; i < 20; ++i) {
      uint64_t ms = pick(rnd);
      SCOPED_TRACE(ms);
      if (track.type == "video") {
        const Pkt* lastKey = nullptr;
        for (const Pkt& p : want) {
          if (p.key && p.time <= ms) lastKey = &p;
        }
        uint32_t n = track.timeToKeynum((unsigned)ms);
        if (!lastKey) {
          EXPECT_EQ(n, 0u);
        } else {
          ASSERT_NE(n, 0u);
          uint64_t keyTime = track.getKey(n).getTime();
          EXPECT_EQ(keyTime, lastKey->time);
          f.seek_time((unsigned)keyTime);
          f.seekNext();
          ASSERT_TRUE(f.getPacket().getData());
          Pkt first = fromPacket(f.getPacket(), f.getLastReadPos());
          EXPECT_TRUE(first.key);
          EXPECT_EQ(first, *lastKey);
          EXPECT_EQ(track.getKey(n).getBpos(), f.getLastReadPos());
        }
      }
      const Pkt* next = nullptr;
      for (const Pkt& p : want) {
        if (p.time >= ms) {
          next = &p;
          break;
        }
      }
      f.seek_time((unsigned)ms);
      f.seekNext();
      if (!next) {
        EXPECT_FALSE(f.getPacket().getData());
      } else {
        ASSERT_TRUE(f.getPacket().getData());
        EXPECT_EQ(fromPacket(f.getPacket(), 0), *next);
      }
    }
  }
}

struct MediaCase {
  const char* name;
  std::vector<std::string> args;
};

// Picture and tone sources, small and short: each case takes about a
// second to make.
const std::vector<std::string> pic = {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25"};
const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"};
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
const std::vector<std::string> x264 = {"-c:v",      "libx264",  "-preset",
                                       "ultrafast", "-pix_fmt", "yuv420p"};

const MediaCase mediaCases[] = {
    {"H264AacBframes",
     join({pic, tone, {"-t", "3"}, x264, {"-bf", "2", "-g", "30", "-c:a", "aac"}})},
    {"Gop1", join({pic, tone, {"-t", "2"}, x264, {"-g", "1", "-c:a", "aac"}})},
    {"Gop250", join({pic, tone, {"-t", "5"}, x264, {"-bf", "2", "-g", "250", "-c:a", "aac"}})},
    {"VariableFrameRate",
     join({pic,
           tone,
           {"-t", "3", "-vf", "select='not(eq(mod(n\\,5)\\,2))'", "-vsync", "vfr"},
           x264,
           {"-bf", "2", "-g", "12", "-c:a", "aac"}})},
    {"Cropped1080", join({{"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25"},
                          {"-t", "1"},
                          x264,
                          {"-g", "10"}})},
    {"AacOnly", join({tone, {"-t", "3", "-c:a", "aac", "-ac", "2"}})},
    {"Mp3Only", join({tone, {"-t", "3", "-c:a", "libmp3lame", "-ar", "44100"}})},
    {"Mp3At48k", join({tone, {"-t", "2", "-c:a", "libmp3lame", "-ar", "48000"}})},
    {"VideoOnly", join({pic, {"-t", "3"}, x264, {"-g", "25"}})},
    {"H263Mp3",
     join({pic,
           tone,
           {"-t", "3", "-c:v", "flv", "-g", "20", "-c:a", "libmp3lame", "-ar", "22050"}})},
    {"LateStart",
     join({pic, tone, {"-t", "2"}, x264, {"-g", "10", "-c:a", "aac", "-output_ts_offset", "7"}})},
    // The sources are cut to 3 s, not the output, which the jump makes 23 s.
    {"TimeJump",
     join({{"-f", "lavfi", "-t", "3", "-i", "testsrc2=size=160x120:rate=25", "-f", "lavfi", "-t",
            "3", "-i", "sine=frequency=440:sample_rate=44100", "-vf",
            "setpts='PTS+if(gt(T,1.5),20/TB,0)'", "-af", "asetpts='PTS+if(gt(T,1.5),20/TB,0)'"},
           x264,
           {"-g", "15", "-c:a", "aac"}})},
    {"Nellymoser16k", join({tone, {"-t", "2", "-c:a", "nellymoser", "-ar", "16000"}})},
    {"Nellymoser22k", join({tone, {"-t", "2", "-c:a", "nellymoser", "-ar", "22050"}})},
    {"Alaw", join({tone, {"-t", "2", "-c:a", "pcm_alaw", "-ar", "8000"}})},
    {"Mulaw", join({tone, {"-t", "2", "-c:a", "pcm_mulaw", "-ar", "8000"}})},
    {"Speex", join({tone, {"-t", "2", "-c:a", "libspeex", "-ar", "16000"}})},
    {"Pcm16", join({tone, {"-t", "2", "-c:a", "pcm_s16le", "-ar", "22050"}})},
    {"Pcm8", join({tone, {"-t", "2", "-c:a", "pcm_u8", "-ar", "11025"}})},
    {"Adpcm", join({tone, {"-t", "2", "-c:a", "adpcm_swf", "-ar", "22050"}})},
};

void PrintTo(const MediaCase& c, std::ostream* os) { *os << c.name; }

class InFlvMedia : public InFlv, public ::testing::WithParamInterface<MediaCase> {};

TEST_P(InFlvMedia, ContainerHoldsWhatFfprobeFinds) {
  std::string flv = make("in.flv", GetParam().args);
  std::string out = dir_ + "out.qxsc";
  testutil::RunResult r = record(flv, out);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "ERROR|")) << r.err;
  EXPECT_FALSE(contains(r.err, "FAIL|")) << r.err;
  judge(flv, out);
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, InFlvMedia, ::testing::ValuesIn(mediaCases),
                         [](const ::testing::TestParamInfo<MediaCase>& i) { return i.param.name; });

// Script data of depth levels: strict arrays of one element each.
std::string nested(size_t levels) {
  std::string body("\x02\x00\x0aonMetaData", 13);
  for (size_t i = 0; i < levels; ++i) body += std::string("\x0a\x00\x00\x00\x01", 5);
  return body + std::string("\x05", 1);
}

// The lines of text that begin with level (e.g. "ERROR|").
std::vector<std::string> linesOf(const std::string& text, const std::string& level) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    if (text.compare(from, level.size(), level) == 0) out.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

TEST_F(InFlv, UnreadableOrNonFlvSourceGivesOneFailLine) {
  testutil::writeFile(dir_ + "text.flv", "This is not a video file at all.\n");
  testutil::writeFile(dir_ + "short.flv", "FLV");
  testutil::writeFile(dir_ + "version.flv", std::string("FLV\x02\x05\0\0\0\x09\0\0\0\0", 13));
  testutil::writeFile(dir_ + "empty.flv", "");
  struct Case {
    const char* name;
    std::string source;
    const char* says;
  };
  const Case cases[] = {
      {"missing", dir_ + "missing.flv", "Could not open"},
      {"folder", dir_, "Could not read"},
      {"text", dir_ + "text.flv", "not an FLV file"},
      {"shorter than a header", dir_ + "short.flv", "not an FLV file"},
      {"another version", dir_ + "version.flv", "not an FLV file"},
      {"empty", dir_ + "empty.flv", "not an FLV file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RunResult r = record(c.source, dir_ + "out.qxsc");
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> fails = linesOf(r.err, "FAIL|");
    ASSERT_EQ(fails.size(), 1u) << r.err;
    EXPECT_TRUE(contains(fails[0], c.says)) << fails[0];
    EXPECT_EQ(linesOf(r.err, "ERROR|").size(), 0u) << r.err;
    EXPECT_NE(access((dir_ + "out.qxsc").c_str(), F_OK), 0);  // nothing made
    EXPECT_FALSE(Util::streamAlive(stream_));
  }
  // Never the source as the output: creating it would empty the source.
  std::string flv = make("in.flv", join({tone, {"-t", "1", "-c:a", "aac"}}));
  std::string before = testutil::readFile(flv);
  testutil::RunResult r = record(flv, flv);
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(linesOf(r.err, "FAIL|").size(), 1u) << r.err;
  EXPECT_EQ(testutil::readFile(flv), before);
  // Nor a second input of a stream that has one.
  IPC::semaphore held(Util::inputLockName(stream_).c_str(), O_CREAT | O_RDWR, 0777, 1);
  ASSERT_TRUE(held.tryWait());
  r = record(flv, dir_ + "out.qxsc");
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(linesOf(r.err, "FAIL|").size(), 1u) << r.err;
  EXPECT_TRUE(contains(r.err, "already has a running input")) << r.err;
  held.post();
  held.unlink();
}

// Damage after some whole tags: one ERROR line naming the damaged tag's
// byte position, status 1, and every packet before it in the container,
// readable, indexed and seekable.
TEST_F(InFlv, DamageStopsWithErrorAndKeepsWhatCameBefore) {
  std::string flv =
      make("in.flv", join({pic, tone, {"-t", "2"}, x264, {"-bf", "2", "-g", "10", "-c:a", "aac"}}));
  Parts src = split(testutil::readFile(flv));
  ASSERT_GT(src.tags.size(), 40u);
  const size_t at = src.tags.size() / 2;
  uint32_t time = (uint32_t)Bit::btoh24(src.tags[at].data() + 4);
  struct Case {
    const char* name;
    std::function<void(Parts&)> damage;  // at tag index `at`
    bool stdinToo;
  };
  const Case cases[] = {
      {"tag cut short",
       [&](Parts& p) {
         p.tags.resize(at + 1);
         p.tags[at].resize(p.tags[at].size() / 2);
       },
       true},
      {"tag header cut short",
       [&](Parts& p) {
         p.tags.resize(at + 1);
         p.tags[at].resize(7);
       },
       false},
      {"wrapped size (the previous-tag size disagrees)",
       [&](Parts& p) {
         Bit::htob24(&p.tags[at][1], (Bit::btoh24(&p.tags[at][1]) + 0x1000) & 0xFFFFFF);
       },
       false},
      {"huge size at the end",
       [&](Parts& p) {
         p.tags.resize(at + 1);
         Bit::htob24(&p.tags[at][1], 0xFFFFFF);
       },
       true},
      {"damaged AVC configuration",
       [&](Parts& p) {
         std::string cfg("\x17\x00\x00\x00\x00\x01\x64\x00\x1f\xff\xe1\x00\x09\x67\x64", 15);
         p.tags.insert(p.tags.begin() + at, testutil::flvTag(FLV::tagVideo, time, cfg));
       },
       false},
      {"AVC configuration without SPS",
       [&](Parts& p) {
         std::string cfg("\x17\x00\x00\x00\x00\x01\x64\x00\x1f\xff\xe0\x00", 12);
         p.tags.insert(p.tags.begin() + at, testutil::flvTag(FLV::tagVideo, time, cfg));
       },
       false},
      {"damaged AAC configuration",
       [&](Parts& p) {
         p.tags.insert(p.tags.begin() + at,
                       testutil::flvTag(FLV::tagAudio, time, std::string("\xaf\x00\x07\x90", 4)));
       },
       false},
      {"AAC configuration cut short",
       [&](Parts& p) {
         p.tags.insert(p.tags.begin() + at,
                       testutil::flvTag(FLV::tagAudio, time, std::string("\xaf\x00\x12", 3)));
       },
       false},
      {"script data nested 100000 deep",
       [&](Parts& p) {
         p.tags.insert(p.tags.begin() + at, testutil::flvTag(FLV::tagScript, time, nested(100000)));
       },
       true},
      {"H264 tag shorter than its header",
       [&](Parts& p) {
         p.tags.insert(p.tags.begin() + at,
                       testutil::flvTag(FLV::tagVideo, time, std::string("\x27\x01", 2)));
       },
       false},
  };
  std::vector<Pkt> before;  // what ffprobe finds in the tags before `at`
  Probe whole = probe(flv);
  uint64_t cut = src.pos(at);
  for (auto& kind : whole.packets) {
    for (const Pkt& p : kind.second) {
      if (p.pos < cut) before.push_back(p);
    }
  }
  for (const Case& c : cases) {
    for (bool fromStdin : {false, true}) {
      if (fromStdin && !c.stdinToo) continue;
      SCOPED_TRACE(std::string(c.name) + (fromStdin ? " (stdin)" : ""));
      Parts damaged = src;
      c.damage(damaged);
      std::string bytes = damaged.join();
      testutil::writeFile(dir_ + "bad.flv", bytes);
      std::string out = dir_ + "out.qxsc";
      testutil::RunResult r = fromStdin ? record("-", out, bytes) : record(dir_ + "bad.flv", out);
      EXPECT_EQ(r.status, 1);
      std::vector<std::string> errors = linesOf(r.err, "ERROR|VornInFLV|");
      ASSERT_EQ(errors.size(), 1u) << r.err;
      EXPECT_TRUE(contains(errors[0], "byte " + std::to_string(cut))) << errors[0];
      EXPECT_EQ(linesOf(r.err, "FAIL|").size(), 0u) << r.err;
      Contents got = readContainer(out);
      ASSERT_TRUE(got.opened);
      size_t n = 0;
      for (auto& kind : got.packets) {
        n += kind.second.size();
        uint64_t parts = 0;
        for (QXSC::Key& k : got.meta.tracks[kind.first == "video" ? 1 : 2].keys) {
          parts += k.getParts();
        }
        EXPECT_EQ(parts, kind.second.size());
      }
      EXPECT_EQ(n, before.size());
      // The packets themselves are those ffprobe finds before the damage.
      std::vector<Pkt> want = before, have;
      for (auto& kind : got.packets)
        have.insert(have.end(), kind.second.begin(), kind.second.end());
      auto byCrc = [](const Pkt& a, const Pkt& b) { return a.crc < b.crc; };
      std::sort(want.begin(), want.end(), byCrc);
      std::sort(have.begin(), have.end(), byCrc);
      EXPECT_EQ(have, want);
    }
  }
}

// A live feed: ffmpeg -re into standard input while this process reads the
// container file as it grows; the stream is alive exactly while the input
// runs.
TEST_F(InFlv, LiveFeedIsReadableWhileWritten) {
  std::string flv =
      make("in.flv", join({pic, tone, {"-t", "3"}, x264, {"-bf", "2", "-g", "25", "-c:a", "aac"}}));
  const size_t total = [&] {
    size_t n = 0;
    for (auto& k : probe(flv).packets) n += k.second.size();
    return n;
  }();
  std::string out = dir_ + "live.qxsc";
  std::string cmd = std::string(ffmpeg) + " -v error -re -i '" + flv + "' -c copy -f flv - | '" +
                    testutil::program("VornInFLV") + "' -s '" + stream_ + "' - -o '" + out + "'";
  EXPECT_FALSE(Util::streamAlive(stream_));
  testutil::Forked feed([&] {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
    return 127;
  });
  ASSERT_TRUE(testutil::waitFor([&] { return Util::streamAlive(stream_); }, 5000));
  // Mid-way readers see a complete header and whole packets, each equal to
  // the source's, and fewer than there will be.
  size_t seen = 0;
  for (int round = 0; round < 3; ++round) {
    Util::sleep(600);
    if (!Util::streamAlive(stream_)) break;
    {
      SCOPED_TRACE(round);
      Contents c = readContainer(out);
      if (!c.opened) continue;  // nothing written yet
      judge(flv, out, false);
      size_t n = 0;
      for (auto& k : c.packets) n += k.second.size();
      for (auto& t : c.meta.tracks) {
        EXPECT_LE(t.second.parts.size(), c.packets[t.second.type].size());
      }
      EXPECT_GE(n, seen);
      seen = n;
    }
  }
  EXPECT_GT(seen, 0u);
  EXPECT_LT(seen, total);
  testutil::RunResult r = feed.wait(30000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Util::streamAlive(stream_));
  judge(flv, out);
}

// Util::startInput chooses VornInFLV from the configuration page and passes
// the stream's "output" parameter as --output. The source is a FIFO, so the
// input is still waiting for it when startInput looks for its lock.
TEST_F(InFlv, StartInputRunsItFromTheConfiguration) {
  std::string flv = make("in.flv", join({pic, tone, {"-t", "1"}, x264, {"-c:a", "aac"}}));
  const std::string helper = testutil::readFile(std::string(VORN_TEST_BIN_DIR) + "/stream_helper");
  ASSERT_FALSE(helper.empty());
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
  const std::string dir = std::string(real) + "/";
  testutil::writeFile(dir + "stream_helper", helper);
  ASSERT_EQ(chmod((dir + "stream_helper").c_str(), 0755), 0);
  ASSERT_EQ(symlink(testutil::program("VornInFLV").c_str(), (dir + "VornInFLV").c_str()), 0);
  const std::string source = dir + "live.flv", out = dir + "started.qxsc";
  ASSERT_EQ(mkfifo(source.c_str(), 0600), 0);

  const std::string name = "flvcam" + std::to_string(getpid());
  JSON::Value conf = JSON::fromString(
      "{\"capabilities\":{\"inputs\":{\"FLV\":{\"name\":\"FLV\",\"source_match\":\"*.flv\","
      "\"priority\":9,\"optional\":{\"output\":{\"option\":\"--output\"}}}}}}");
  conf["streams"][name]["source"] = source;
  conf["streams"][name]["output"] = out;
  IPC::sharedPage page("VrnConf", 4194304, true);
  ASSERT_TRUE(page);
  {
    IPC::semaphore lock("/VrnConfLock", O_CREAT | O_RDWR, 0777, 1);
    ASSERT_TRUE(lock);
    IPC::semGuard guard(&lock);
    std::string bytes = conf.toPacked();
    memcpy(page.mapped, bytes.data(), bytes.size());
  }
  testutil::Forked starter([&] {
    execl((dir + "stream_helper").c_str(), "stream_helper", "start", name.c_str(), source.c_str(),
          "fork", "3", (char*)nullptr);
    return 127;
  });
  ASSERT_TRUE(
      testutil::waitFor([&] { return Util::streamAlive(const_cast<std::string&>(name)); }, 10000));
  // startInput looks every 250 ms; the input must still run when it does.
  Util::sleep(1000);
  int fifo = open(source.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  std::string bytes = testutil::readFile(flv);
  ASSERT_EQ(write(fifo, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  close(fifo);
  testutil::RunResult r = starter.wait(20000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "result 1\nchild 0\n") << r.err;
  std::string alive = name;
  EXPECT_FALSE(Util::streamAlive(alive));
  judge(flv, out);
  page.close();
  IPC::semaphore input(Util::inputLockName(name).c_str(), O_RDWR, 0, 0, true);
  if (input) input.unlink();
}

// SIGTERM while the feed waits: the recording ends with status 0, every
// whole tag that came is a packet, and the header indexes them all.
TEST_F(InFlv, SignalEndsTheRecordingWithACompleteHeader) {
  std::string flv =
      make("in.flv", join({pic, tone, {"-t", "2"}, x264, {"-g", "10", "-c:a", "aac"}}));
  Parts src = split(testutil::readFile(flv));
  const size_t half = src.tags.size() / 2;
  std::string first = src.head;
  for (size_t i = 0; i < half; ++i) first += src.tags[i];
  first += src.tags[half].substr(0, 20);  // and a piece of the next tag
  std::string out = dir_ + "stopped.qxsc";
  int feed[2];
  ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
  std::string program = testutil::program("VornInFLV");
  testutil::Forked input([&] {
    dup2(feed[0], 0);
    execl(program.c_str(), "VornInFLV", "-s", stream_.c_str(), "-", "-o", out.c_str(),
          (char*)nullptr);
    return 127;
  });
  close(feed[0]);
  ASSERT_EQ(write(feed[1], first.data(), first.size()), (ssize_t)first.size());
  ASSERT_TRUE(testutil::waitFor([&] { return Util::streamAlive(stream_); }, 5000));
  Probe whole = probe(flv);
  size_t want = 0;
  for (auto& kind : whole.packets) {
    for (const Pkt& p : kind.second) want += p.pos < src.pos(half);
  }
  // Once the header (rewritten each second) indexes them all, every whole
  // tag written has been read; the input then waits for more.
  ASSERT_TRUE(testutil::waitFor(
      [&] {
        Contents c = readContainer(out);
        size_t parts = 0;
        for (auto& t : c.meta.tracks) parts += t.second.parts.size();
        return parts == want;
      },
      5000));
  kill(input.pid(), SIGTERM);
  testutil::RunResult r = input.wait(10000);
  close(feed[1]);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Util::streamAlive(stream_));
  Contents got = readContainer(out);
  ASSERT_TRUE(got.opened);
  size_t n = 0, parts = 0;
  for (auto& kind : got.packets) n += kind.second.size();
  for (auto& t : got.meta.tracks) parts += t.second.parts.size();
  EXPECT_EQ(n, want);
  EXPECT_EQ(parts, want);
  judge(flv, out, false);
}

// The container file alone: positions, a side header replaced whole, an old
// side header gone at the start, and reserved blocks given back at the end.
TEST_F(InFlv, RecordingWritesWholePacketsAndItsHeaderBeside) {
  std::string path = dir_ + "rec.qxsc";
  testutil::writeFile(path + ".qxsh", "stale");
  FLV::Recording rec;
  ASSERT_TRUE(rec.open(path));
  EXPECT_NE(access((path + ".qxsh").c_str(), F_OK), 0);
  rec.reserve(64 << 20);
  QXSC::Meta meta;
  QXSC::Track& t = meta.tracks[1];
  t.trackID = 1;
  t.type = "video";
  t.codec = "H264";
  std::vector<uint64_t> positions;
  QXSC::Packet p;
  for (int i = 0; i < 300; ++i) {
    positions.push_back(rec.position());
    std::string data(100 + i * 37 % 5000, (char)i);
    p.genericFill(i * 40, 0, 1, data.data(), (long long)data.size(), rec.position(), i % 30 == 0);
    meta.update(i * 40, 0, 1, (long long)data.size(), rec.position(), i % 30 == 0, p.getDataLen());
    ASSERT_TRUE(rec.add(p));
    if (i == 150) {
      ASSERT_TRUE(rec.writeHeader(meta));
    }
  }
  {
    // The header of packet 150 indexes 151 packets, all in the file.
    Contents mid = readContainer(path);
    ASSERT_TRUE(mid.opened);
    EXPECT_EQ(mid.meta.tracks[1].parts.size(), 151u);
  }
  ASSERT_TRUE(rec.writeHeader(meta));
  uint64_t end = rec.position();
  rec.close();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ((uint64_t)st.st_size, end);
  EXPECT_LT((uint64_t)st.st_blocks * 512, end + (1 << 20));  // the reserve given back
  Contents c = readContainer(path);
  ASSERT_TRUE(c.opened);
  ASSERT_EQ(c.packets["video"].size(), 300u);
  for (size_t i = 0; i < 300; ++i) EXPECT_EQ(c.packets["video"][i].pos, positions[i]);
  EXPECT_EQ(c.meta.tracks[1].keys.size(), 10u);
  DIR* d = opendir(dir_.c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = readdir(d)) EXPECT_EQ(strstr(e->d_name, ".tmp"), nullptr) << e->d_name;
  closedir(d);
}

// A recording of more than 4 GiB, from standard input as a live feed is:
// ffmpeg loops a high-bitrate clip without re-encoding. Every key lies
// where its key frame lies, past 4 GiB too, and seeking near the end
// delivers the right key frame's bytes. Seconds of work and 5 GiB of disk,
// so not under the sanitizers, and not where the disk is short.
class InFlvSlow : public InFlv {};

TEST_F(InFlvSlow, RecordingPastFourGiBSeeksToTheRightKeyFrame) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "too heavy under a sanitizer";
#endif
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir_.c_str(), &fs), 0);
  if ((uint64_t)fs.f_bavail * fs.f_frsize < (10ull << 30)) GTEST_SKIP() << "needs 10 GiB free";
  std::string clip = make("clip.flv", join({{"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30"},
                                            tone,
                                            {"-t", "10"},
                                            x264,
                                            {"-crf", "4", "-g", "60", "-c:a", "aac"}}));
  uint64_t clipSize = testutil::readFile(clip).size();
  ASSERT_GT(clipSize, 8u << 20);
  const uint64_t loops = (4500ull << 20) / clipSize + 1;
  Probe src = probe(clip);
  const std::vector<Pkt>& clipVideo = src.packets["video"];
  size_t clipKeys = 0;
  for (const Pkt& p : clipVideo) clipKeys += p.key;
  ASSERT_GT(clipKeys, 1u);

  std::string out = dir_ + "big.qxsc";
  std::string cmd = std::string(ffmpeg) + " -v error -stream_loop " + std::to_string(loops - 1) +
                    " -i '" + clip + "' -c copy -f flv - | '" + testutil::program("VornInFLV") +
                    "' -s '" + stream_ + "' - -o '" + out + "'";
  testutil::Forked feed([&] {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
    return 127;
  });
  testutil::RunResult r = feed.wait(600000);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  ASSERT_GT((uint64_t)st.st_size, 4ull << 30);

  testutil::LevelGuard quiet(DIAG_FAIL);
  QXSC::File f(out);
  ASSERT_TRUE(f);
  QXSC::Track& video = f.getMeta().tracks[FLV::Demuxer::videoTrack];
  ASSERT_EQ(video.keys.size(), clipKeys * loops);
  ASSERT_EQ(video.parts.size(), clipVideo.size() * loops);
  // Byte positions grow past 4 GiB without wrapping, and each is where a
  // whole key-frame packet of the video track starts.
  uint64_t last = 0;
  for (QXSC::Key& k : video.keys) {
    ASSERT_GE(k.getBpos(), last);
    last = k.getBpos();
  }
  ASSERT_GT(last, 4ull << 30);
  int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (size_t i = video.keys.size() - 3; i < video.keys.size(); ++i) {
    char head[20];
    ASSERT_EQ(pread(fd, head, 20, (off_t)video.keys[i].getBpos()), 20);
    EXPECT_EQ(std::string(head, 4), "QXP2");
    EXPECT_EQ(Bit::btohl(head + 8), FLV::Demuxer::videoTrack);
    EXPECT_EQ(Bit::btohll(head + 12), video.keys[i].getTime());
  }
  close(fd);

  // Near the end: the last key at or before the time, and seek_time to it
  // delivers that key frame, whose bytes are the clip's key frame.
  std::set<unsigned long> one = {FLV::Demuxer::videoTrack};
  f.selectTracks(one);
  for (uint64_t back : {500u, 2500u, 9000u}) {
    SCOPED_TRACE(back);
    uint64_t ms = video.lastms - back;
    uint32_t n = video.timeToKeynum((unsigned)ms);
    ASSERT_NE(n, 0u);
    QXSC::Key& key = video.getKey(n);
    EXPECT_LE(key.getTime(), ms);
    if (n < video.keys.back().getNumber()) {
      EXPECT_GT(video.getKey(n + 1).getTime(), ms);
    }
    // Its place in the track, and so in the clip.
    uint64_t index = 0;
    for (QXSC::Key& k : video.keys) {
      if (k.getNumber() == n) break;
      index += k.getParts();
    }
    const Pkt& want = clipVideo[index % clipVideo.size()];
    ASSERT_TRUE(want.key);
    f.seek_time((unsigned)key.getTime());
    f.seekNext();
    ASSERT_TRUE(f.getPacket().getData());
    EXPECT_EQ(f.getLastReadPos(), key.getBpos());
    EXPECT_GT(f.getLastReadPos(), 4ull << 30);
    Pkt got = fromPacket(f.getPacket(), f.getLastReadPos());
    EXPECT_TRUE(got.key);
    EXPECT_EQ(got.time, key.getTime());
    EXPECT_EQ(got.crc, want.crc);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.offset, want.offset);
  }
}

}  // namespace
