// Container files: opening, the header chain and side file, writing, and
// reading in file order and in time order.
#include "qxscfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bit.h"
#include "gtest/gtest.h"
#include "json.h"
#include "qxsc.h"
#include "qxscmeta.h"
#include "test_util.h"

namespace {

// Hand-made bytes, so that the files the reader gets are built from the
// byte layouts themselves and not only by the library's own writers.
std::string be16(unsigned v) {
  std::string s(2, '\0');
  Bit::htobs(&s[0], (unsigned short)v);
  return s;
}
std::string be24(unsigned long v) {
  std::string s(3, '\0');
  Bit::htob24(&s[0], v);
  return s;
}
std::string be32(unsigned long v) {
  std::string s(4, '\0');
  Bit::htobl(&s[0], v);
  return s;
}
std::string be64(unsigned long long v) {
  std::string s(8, '\0');
  Bit::htobll(&s[0], v);
  return s;
}
std::string member(const std::string& name, const std::string& value) {
  return be16((unsigned)name.size()) + name + value;
}
std::string qInt(long long v) { return "\x01" + be64((unsigned long long)v); }
std::string qStr(const std::string& v) { return "\x02" + be32((unsigned long)v.size()) + v; }
const std::string kEnd("\0\0\xEE", 3);
std::string obj(const std::vector<std::string>& members) {
  std::string s("\xE0");
  for (const std::string& m : members) s += m;
  return s + kEnd;
}

// One media packet of a test file.
struct Pkt {
  uint32_t track;
  uint64_t time;
  bool key;
  unsigned size;
};

// Payload bytes that tell packets apart.
std::string payloadOf(const Pkt& p) {
  std::string d(p.size, '\0');
  for (unsigned i = 0; i < p.size; ++i) d[i] = (char)(p.track * 31 + p.time + i);
  return d;
}

// A "QXP2" packet laid out by hand: header, then the keyframe and data
// members of a QXMI object.
std::string handPacket(const Pkt& p) {
  std::string body("\xE0");
  if (p.key) body += member("keyframe", qInt(1));
  body += member("data", qStr(payloadOf(p))) + kEnd;
  return "QXP2" + be32(12 + body.size()) + be32(p.track) + be64(p.time) + body;
}

// The same packet from the library's builder.
std::string builtPacket(const Pkt& p) {
  QXSC::Packet q;
  std::string d = payloadOf(p);
  q.genericFill((long long)p.time, 0, p.track, d.data(), d.size(), 0, p.key);
  return std::string(q.getData(), q.getDataLen());
}

std::string keyRecord(uint64_t bpos, uint32_t number, uint16_t parts, uint64_t time) {
  return be64(bpos) + be24(0) + be32(number) + be16(parts) + be64(time);
}

// A stream header by hand: tracks with their numbers, types and key
// records, the extra stream members, and "moreheader".
struct TrackSpec {
  uint32_t id;
  std::string type;
  std::string keys;  // key records
};
std::string handHeader(const std::vector<TrackSpec>& tracks, const std::string& extra,
                       long long moreheader) {
  std::vector<std::string> entries;
  for (const TrackSpec& t : tracks) {
    entries.push_back(member(t.type + "_" + std::to_string(t.id),
                             obj({member("keys", qStr(t.keys)), member("trackid", qInt(t.id)),
                                  member("type", qStr(t.type))})));
  }
  std::string payload = "\xE0" + member("tracks", obj(entries)) + extra +
                        member("moreheader", qInt(moreheader)) + kEnd;
  return "QXSC" + be32(payload.size()) + payload;
}

// The same metadata from the library's writer.
std::string builtHeader(const std::vector<TrackSpec>& tracks, bool merged, long long moreheader) {
  QXSC::Meta m;
  m.merged = merged;
  m.moreheader = moreheader;
  for (const TrackSpec& t : tracks) {
    QXSC::Track& tr = m.tracks[t.id];
    tr.trackID = t.id;
    tr.type = t.type;
    for (size_t i = 0; i + 25 <= t.keys.size(); i += 25) {
      QXSC::Key k;
      memcpy(k.getData(), t.keys.data() + i, 25);
      tr.keys.push_back(k);
    }
  }
  std::string out(m.getSendLen(), '\0');
  m.writeTo(&out[0]);
  return out;
}

// A whole file: header, then the packets in the order given, with a key
// record for every key packet. Made by hand, or with the library's writers
// through QXSC::File itself.
struct Layout {
  std::string header;
  std::vector<uint64_t> positions;  // of the packets
  std::string bytes;
};
Layout layout(const std::vector<Pkt>& pkts, const std::vector<std::pair<uint32_t, std::string>>& tr,
              bool byHand, bool merged = false) {
  // Key positions depend on the header's size, which does not depend on
  // them: lay out once with zero positions, then again with the real ones.
  std::vector<TrackSpec> specs;
  for (const auto& t : tr) specs.push_back({t.first, t.second, ""});
  auto makeHeader = [&](const std::vector<TrackSpec>& s) {
    return byHand ? handHeader(s, merged ? member("merged", qInt(1)) : "", 0)
                  : builtHeader(s, merged, 0);
  };
  for (int round = 0; round < 2; ++round) {
    Layout l;
    l.header = makeHeader(specs);
    uint64_t pos = l.header.size();
    std::vector<TrackSpec> next = specs;
    for (TrackSpec& s : next) s.keys.clear();
    std::vector<uint32_t> keyNum(tr.size(), 0);
    l.bytes = l.header;
    for (const Pkt& p : pkts) {
      std::string b = byHand ? handPacket(p) : builtPacket(p);
      l.positions.push_back(pos);
      for (size_t i = 0; i < next.size(); ++i) {
        if (next[i].id == p.track && p.key) {
          next[i].keys += keyRecord(pos, ++keyNum[i], 1, p.time);
        }
      }
      l.bytes += b;
      pos += b.size();
    }
    if (round == 1) return l;
    specs = next;
  }
  return Layout();
}

class FileTest : public ::testing::Test {
 protected:
  std::string path_ = "/tmp/" + testutil::uniqueName("qxscfile") + ".qxsc";
  void TearDown() override {
    unlink(path_.c_str());
    unlink((path_ + ".qxsh").c_str());
  }
  // Writes the layout with File's writers (create, writeHeader, writePacket).
  void writeWithFile(const Layout& l) {
    QXSC::File f(path_, true);
    ASSERT_TRUE(f);
    std::string payload = l.header.substr(8);
    ASSERT_TRUE(f.writeHeader(payload, true));
    std::string rest = l.bytes.substr(l.header.size());
    ASSERT_TRUE(f.writePacket(rest));
  }
};

// Reads the selected tracks in time order to the end; (track, time) pairs.
std::vector<std::pair<uint32_t, uint64_t>> readAll(QXSC::File& f, std::set<unsigned long> sel,
                                                   size_t limit = 1000) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  f.selectTracks(sel);
  for (size_t i = 0; i < limit; ++i) {
    f.seekNext();
    QXSC::Packet& p = f.getPacket();
    if (!p) break;
    out.push_back({(uint32_t)p.getTrackId(), p.getTime()});
  }
  return out;
}

// Two tracks at 40 ms and 20 ms steps, video keys every 120 ms, audio
// packets tied with video ones at every 40 ms.
std::vector<Pkt> twoTracks() {
  std::vector<Pkt> v;
  for (uint64_t t = 0; t < 400; t += 20) {
    if (t % 40 == 0) v.push_back({1, t, t % 120 == 0, 300 + (unsigned)t});
    v.push_back({2, t, false, 50});
  }
  return v;
}
const std::vector<std::pair<uint32_t, std::string>> kTracks = {{1, "video"}, {2, "audio"}};

std::vector<std::pair<uint32_t, uint64_t>> expected(const std::vector<Pkt>& pkts,
                                                    std::set<unsigned long> sel) {
  std::vector<std::pair<uint32_t, uint64_t>> v;
  for (const Pkt& p : pkts) {
    if (sel.count(p.track)) v.push_back({p.track, p.time});
  }
  std::stable_sort(
      v.begin(), v.end(),
      [](const std::pair<uint32_t, uint64_t>& a, const std::pair<uint32_t, uint64_t>& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
      });
  return v;
}

int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Bytes this process has read from files so far.
uint64_t bytesRead() {
  FILE* f = fopen("/proc/self/io", "re");
  unsigned long long n = 0;
  if (f) {
    if (fscanf(f, "rchar: %llu", &n) != 1) n = 0;
    fclose(f);
  }
  return n;
}

// A file of real tracks 1.. in round robin, count packets, whose header
// also declares declared tracks from 1001 on without any packets. With
// keyAt set, each declared track has one key there (time 0), given as
// an offset from the middle packet's start.
struct ManyTracks {
  std::string bytes;
  std::vector<Pkt> pkts;
  std::vector<uint64_t> positions;
  uint64_t middle = 0;
};
ManyTracks manyTracks(uint32_t real, uint32_t declared, size_t count, bool keyed = false,
                      int64_t keyAt = 0) {
  ManyTracks m;
  std::string body;
  for (size_t i = 0; i < count; ++i) {
    Pkt p{1 + (uint32_t)(i % real), (uint64_t)(i / real) * 40, i % real == 0, 4};
    m.pkts.push_back(p);
    m.positions.push_back(body.size());
    body += handPacket(p);
  }
  auto header = [&](uint64_t headerSize) {
    // The tracks with packets have a key every 50 rounds.
    std::vector<TrackSpec> specs;
    for (uint32_t t = 1; t <= real; ++t) specs.push_back({t, "video", ""});
    for (size_t i = 0; i < count; i += 50 * real) {
      for (uint32_t t = 0; t < real && i + t < count; ++t) {
        specs[t].keys += keyRecord(headerSize + m.positions[i + t],
                                   (uint32_t)(specs[t].keys.size() / 25 + 1), 50, m.pkts[i].time);
      }
    }
    const uint64_t key = headerSize + m.positions[count / 2] + keyAt;
    for (uint32_t t = 1001; t < 1001 + declared; ++t) {
      specs.push_back({t, "video", keyed ? keyRecord(key, 1, 1, 0) : ""});
    }
    return handHeader(specs, "", 0);
  };
  std::string h = header(0);
  h = header(h.size());
  for (uint64_t& p : m.positions) p += h.size();
  m.middle = m.positions[count / 2];
  m.bytes = h + body;
  return m;
}

TEST(SeekPos, OrdersByTimeThenTrack) {
  std::set<QXSC::seekPos> s;
  s.insert({10, 500, 2});
  s.insert({10, 100, 1});
  s.insert({5, 900, 3});
  s.insert({10, 700, 1});  // same time and track as one held: not added
  std::vector<uint32_t> order;
  for (const QXSC::seekPos& p : s) order.push_back(p.trackID);
  EXPECT_EQ(order, (std::vector<uint32_t>{3, 1, 2}));
  EXPECT_EQ(s.size(), 3u);
}

TEST_F(FileTest, CreateWritesEmptyHeaderAndHeaderKeepsItsSize) {
  QXSC::File f(path_, true);
  ASSERT_TRUE(f);
  EXPECT_EQ(testutil::readFile(path_), std::string("QXSC\0\0\0\0", 8));
  std::string h120(120, 'h');
  ASSERT_TRUE(f.writeHeader(h120, true));
  EXPECT_EQ(f.getBytePos(), 128u);
  std::string bytes = testutil::readFile(path_);
  ASSERT_EQ(bytes.size(), 128u);
  EXPECT_EQ(bytes.substr(4, 4), std::string("\0\0\0\x78", 4));
  std::string h121(121, 'x');
  {
    testutil::LevelGuard level(DIAG_ERROR);
    testutil::StderrCapture err;
    EXPECT_FALSE(f.writeHeader(h121));
    EXPECT_NE(err.text().find("Could not overwrite header - not equal size"), std::string::npos);
  }
  EXPECT_EQ(testutil::readFile(path_), bytes);
  std::string other(120, 'o');
  EXPECT_TRUE(f.writeHeader(other));
  EXPECT_EQ(testutil::readFile(path_).substr(8), other);
}

// A create fails alike whether the file cannot be made or its empty header
// cannot be written (a full device).
TEST_F(FileTest, FailedCreateIsClosedWithTheReason) {
  struct Case {
    std::string path;
    const char* reason;
  };
  const Case cases[] = {{"/dev/full", "No space left on device"},
                        {path_ + ".missing/x.qxsc", "No such file or directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testutil::LevelGuard level(DIAG_ERROR);
    testutil::StderrCapture err;
    QXSC::File f(c.path, true);
    EXPECT_FALSE(f);
    std::string text = err.text();
    EXPECT_NE(text.find("Could not create file " + c.path + ": " + c.reason), std::string::npos)
        << text;
    EXPECT_EQ(text.find("Invalid header"), std::string::npos) << text;
  }
}

TEST_F(FileTest, WritersAppendAndOverwrite) {
  QXSC::File f(path_, true);
  ASSERT_TRUE(f);
  std::string a = builtPacket({1, 0, true, 10});
  ASSERT_TRUE(f.writePacket(a));
  std::string meta = "payload";
  EXPECT_EQ(f.addHeader(meta), 8 + a.size());
  EXPECT_EQ(f.getBytePosEOF(), 8 + a.size() + 8 + meta.size());
  JSON::Value v;
  v["x"] = 5;
  ASSERT_TRUE(f.writePacket(v));
  std::string expect =
      std::string("QXSC\0\0\0\0", 8) + a + "QXSC" + be32(7) + meta + JSON::Value(v).toNetPacked();
  EXPECT_EQ(testutil::readFile(path_), expect);
  std::string over = "QXCM" + be32(0);
  ASSERT_TRUE(f.rewritePacket(over, 8));
  expect.replace(8, 8, over);
  EXPECT_EQ(testutil::readFile(path_), expect);
  // A rewrite past the end grows the end position.
  uint64_t end = f.getBytePosEOF();
  ASSERT_TRUE(f.rewritePacket(over, (int)end + 4));
  EXPECT_EQ(f.getBytePosEOF(), end + 12);
  EXPECT_FALSE(f.rewritePacket(over, -1));
}

// The writers and the hand layout agree byte for byte on the packets; both
// files then read the same in file order and in time order.
TEST_F(FileTest, HandAndWriterFilesReadTheSame) {
  std::vector<Pkt> pkts = twoTracks();
  Layout hand = layout(pkts, kTracks, true);
  Layout built = layout(pkts, kTracks, false);
  EXPECT_EQ(hand.bytes.substr(hand.header.size()), built.bytes.substr(built.header.size()));
  for (const Layout* l : {&hand, &built}) {
    SCOPED_TRACE(l == &hand ? "by hand" : "by the writers");
    writeWithFile(*l);
    EXPECT_EQ(testutil::readFile(path_), l->bytes);
    QXSC::File f(path_);
    ASSERT_TRUE(f);
    EXPECT_EQ(f.getBytePos(), l->header.size());
    EXPECT_EQ(f.getBytePosEOF(), l->bytes.size());
    ASSERT_EQ(f.getMeta().tracks.size(), 2u);
    EXPECT_EQ(f.getMeta().tracks[1].keys.size(), 4u);
    EXPECT_TRUE(f.getMeta().vod);
    // File order.
    for (size_t i = 0; i < pkts.size(); ++i) {
      f.parseNext();
      ASSERT_TRUE(f.getPacket()) << i;
      EXPECT_EQ(f.getLastReadPos(), l->positions[i]);
      EXPECT_EQ(std::string(f.getPacket().getData(), f.getPacket().getDataLen()),
                handPacket(pkts[i]));
    }
    {
      testutil::LevelGuard level(DIAG_INFO);
      testutil::StderrCapture err;
      f.parseNext();
      EXPECT_FALSE(f.getPacket());
      EXPECT_TRUE(f.reachedEOF());
      EXPECT_EQ(f.getBytePos(), l->bytes.size());
      EXPECT_NE(err.text().find("End of file reached @ " + std::to_string(l->bytes.size())),
                std::string::npos);
    }
    // Time order, ties by track number, for every selection.
    for (std::set<unsigned long> sel :
         {std::set<unsigned long>{1, 2}, std::set<unsigned long>{2}, std::set<unsigned long>{1}}) {
      EXPECT_EQ(readAll(f, sel), expected(pkts, sel));
    }
    testutil::LevelGuard level(DIAG_WARN);
    testutil::StderrCapture err;
    f.seekNext();
    EXPECT_FALSE(f.getPacket());
    EXPECT_NE(err.text().find("No seek positions set - returning empty packet."),
              std::string::npos);
  }
}

// Tracks whose packets lie in the file out of time order with each other
// (a later time first) still come in time order.
TEST_F(FileTest, SeekNextOrdersAcrossTracksWhateverTheFileOrder) {
  std::vector<Pkt> pkts = {{2, 100, true, 5},  {1, 0, true, 5},    {1, 50, false, 5},
                           {2, 150, false, 5}, {1, 100, false, 5}, {2, 200, false, 5}};
  Layout l = layout(pkts, kTracks, true);
  testutil::writeFile(path_, l.bytes);
  QXSC::File f(path_);
  ASSERT_TRUE(f);
  testutil::LevelGuard level(DIAG_NONE);
  std::vector<std::pair<uint32_t, uint64_t>> want = {{1, 0},   {1, 50},  {1, 100},
                                                     {2, 100}, {2, 150}, {2, 200}};
  EXPECT_EQ(readAll(f, {1, 2}), want);
}

// Tracks that lie one after the other over several read windows: time
// order jumps between the two places at every packet, and every packet
// comes whole, with its own bytes.
TEST_F(FileTest, TracksApartReadWholeInTimeOrder) {
  std::vector<Pkt> pkts;
  for (uint32_t track : {1u, 2u}) {
    for (uint64_t t = 0; t < 12000; t += 40) {
      pkts.push_back({track, t + track, t % 400 == 0, 700 + (unsigned)(t * 7 % 3000)});
    }
  }
  Layout l = layout(pkts, kTracks, true);
  ASSERT_GT(l.bytes.size(), 1000000u);
  testutil::writeFile(path_, l.bytes);
  QXSC::File f(path_);
  ASSERT_TRUE(f);
  std::set<unsigned long> sel = {1, 2};
  f.selectTracks(sel);
  testutil::LevelGuard level(DIAG_NONE);
  std::vector<std::pair<uint32_t, uint64_t>> got;
  for (size_t i = 0; i <= pkts.size(); ++i) {
    f.seekNext();
    QXSC::Packet& p = f.getPacket();
    if (!p) break;
    ASSERT_EQ(std::string(p.getData(), p.getDataLen()),
              l.bytes.substr(f.getLastReadPos(), p.getDataLen()));
    got.push_back({(uint32_t)p.getTrackId(), p.getTime()});
  }
  EXPECT_EQ(got, expected(pkts, sel));
}

// A track that ends early, apart from a longer one: after its last packet
// the search for its next one passes over what reading the other track
// walked already, yet still sees what a copy rewrote there since.
TEST_F(FileTest, TrackEndingEarlySeesWhatChangedBehindTheOther) {
  std::vector<Pkt> pkts;
  for (uint64_t t = 0; t < 4000; t += 40) {
    pkts.push_back({1, t, t % 400 == 0, 700 + (unsigned)(t * 7 % 3000)});
  }
  for (uint64_t t = 0; t < 12000; t += 40) pkts.push_back({2, t, false, 700 + (unsigned)(t * 11 % 3000)});
  Layout l = layout(pkts, kTracks, true);
  ASSERT_GT(l.bytes.size(), 500000u);
  testutil::writeFile(path_, l.bytes);
  testutil::LevelGuard level(DIAG_NONE);
  const std::set<unsigned long> sel = {1, 2};
  {
    QXSC::File f(path_);
    ASSERT_TRUE(f);
    EXPECT_EQ(readAll(f, sel, 10000), expected(pkts, sel));
  }
  QXSC::File a(path_);
  ASSERT_TRUE(a);
  QXSC::File b(a);
  ASSERT_TRUE(b);
  std::set<unsigned long> s = sel;
  a.selectTracks(s);
  const std::pair<uint32_t, uint64_t> lastButOne = {1, 3920};
  std::vector<std::pair<uint32_t, uint64_t>> got;
  auto readOn = [&](bool stopEarly) {
    while (got.size() < 10000) {
      a.seekNext();
      QXSC::Packet& p = a.getPacket();
      if (!p) return;
      got.push_back({(uint32_t)p.getTrackId(), p.getTime()});
      if (stopEarly && got.back() == lastButOne) return;
    }
  };
  readOn(true);
  ASSERT_EQ(got.back(), lastButOne);
  // Track 2's packet at 1000 ms, read already, becomes track 1's at 5000.
  const size_t at = 100 + 1000 / 40;
  ASSERT_EQ(pkts[at].track, 2u);
  ASSERT_EQ(pkts[at].time, 1000u);
  std::string head = l.bytes.substr(l.positions[at], 20);
  head.replace(8, 12, be32(1) + be64(5000));
  ASSERT_TRUE(b.rewritePacket(head, (int)l.positions[at]));
  readOn(false);
  std::vector<Pkt> changed = pkts;
  changed[at].track = 1;
  changed[at].time = 5000;
  std::vector<std::pair<uint32_t, uint64_t>> want = expected(pkts, sel);
  want.resize(std::find(want.begin(), want.end(), lastButOne) - want.begin() + 1);
  std::vector<std::pair<uint32_t, uint64_t>> rest = expected(changed, sel);
  want.insert(want.end(), std::find(rest.begin(), rest.end(), lastButOne) + 1, rest.end());
  EXPECT_EQ(got, want);
}

// A header may declare tracks that have no packets: selecting them all
// costs one walk of the file, not one per track, and every packet of the
// others still comes once and in time order.
TEST_F(FileTest, DeclaredTracksWithoutPacketsCostOneWalk) {
  // 60 000 packets of 20 tracks (2.8 MB, more than the read windows hold)
  // and 1 000 tracks declared without packets.
  ManyTracks m = manyTracks(20, 1000, 60000);
  testutil::writeFile(path_, m.bytes);
  testutil::LevelGuard level(DIAG_NONE);
  QXSC::File f(path_);
  ASSERT_TRUE(f);
  ASSERT_EQ(f.getMeta().tracks.size(), 1020u);
  std::set<unsigned long> all;
  for (const auto& t : f.getMeta().tracks) all.insert(t.first);
  const uint64_t before = bytesRead();
  std::vector<std::pair<uint32_t, uint64_t>> got = readAll(f, all, 100000);
  EXPECT_LT(bytesRead() - before, 4 * m.bytes.size()) << m.bytes.size() << " bytes in the file";
  EXPECT_EQ(got, expected(m.pkts, all));
  // Seeking every track again walks no more than once either.
  const uint64_t again = bytesRead();
  EXPECT_TRUE(f.seek_time(20000));
  f.seekNext();
  ASSERT_TRUE(f.getPacket());
  EXPECT_EQ(f.getPacket().getTime(), 20000u);
  EXPECT_EQ(f.getPacket().getTrackId(), 1u);
  EXPECT_LT(bytesRead() - again, 4 * m.bytes.size());
}

// Tracks of one packet each, lying in the file in the reverse of their
// time order: the search for each one's next packet ends at once.
TEST_F(FileTest, ManyOnePacketTracksReadOnceInTimeOrder) {
  const uint32_t count = 5000;
  std::vector<Pkt> pkts;
  std::vector<TrackSpec> specs;
  std::string body;
  for (uint32_t i = 0; i < count; ++i) {
    pkts.push_back({count - i, (uint64_t)(count - i) * 3, true, 400});
    body += handPacket(pkts.back());
    specs.push_back({i + 1, "video", ""});
  }
  const std::string bytes = handHeader(specs, "", 0) + body;
  testutil::writeFile(path_, bytes);
  testutil::LevelGuard level(DIAG_NONE);
  QXSC::File f(path_);
  ASSERT_TRUE(f);
  std::set<unsigned long> all;
  for (uint32_t t = 1; t <= count; ++t) all.insert(t);
  const uint64_t before = bytesRead();
  std::vector<std::pair<uint32_t, uint64_t>> got = readAll(f, all, 2 * count);
  EXPECT_LT(bytesRead() - before, 4 * bytes.size()) << bytes.size() << " bytes in the file";
  EXPECT_EQ(got, expected(pkts, all));
}

// Keys of declared tracks without packets may point anywhere: at a packet
// in the middle of the file, into the middle of one, or past the end.
// Seeking them all still walks the file about once, and the tracks that
// have packets go on from the right place.
TEST_F(FileTest, DeclaredKeysAnywhereCostOneWalk) {
  struct Case {
    const char* name;
    int64_t keyAt;  // from the middle packet's start
  };
  const Case cases[] = {{"at a packet", 0}, {"inside a packet", 9}, {"past the end", 1 << 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManyTracks m = manyTracks(20, 1000, 60000, true, c.keyAt);
    testutil::writeFile(path_, m.bytes);
    testutil::LevelGuard level(DIAG_NONE);
    QXSC::File f(path_);
    ASSERT_TRUE(f);
    std::set<unsigned long> all;
    for (const auto& t : f.getMeta().tracks) all.insert(t.first);
    const uint64_t before = bytesRead();
    f.selectTracks(all);
    EXPECT_TRUE(f.seek_time(60000));
    std::vector<std::pair<uint32_t, uint64_t>> got;
    for (f.seekNext(); f.getPacket() && got.size() < 100000; f.seekNext()) {
      got.push_back({(uint32_t)f.getPacket().getTrackId(), f.getPacket().getTime()});
    }
    EXPECT_LT(bytesRead() - before, 4 * m.bytes.size()) << m.bytes.size() << " bytes in the file";
    std::vector<Pkt> later;
    for (const Pkt& p : m.pkts) {
      if (p.time >= 60000) later.push_back(p);
    }
    EXPECT_EQ(got, expected(later, all));
  }
}

TEST_F(FileTest, SeekTimeStartsAtTheLastKeyAndFailsPastTheEnd) {
  std::vector<Pkt> pkts = twoTracks();
  Layout l = layout(pkts, kTracks, true);
  // Bytes that are no packet right after the header: a scan from byte 0
  // stops there, a scan from a key never sees them.
  std::string bytes = l.header + std::string(8, 'J') + l.bytes.substr(l.header.size());
  // Key positions moved by the junk: rebuild the header with them.
  std::string keys;
  uint32_t n = 0;
  for (size_t i = 0; i < pkts.size(); ++i) {
    if (pkts[i].track == 1 && pkts[i].key) {
      keys += keyRecord(l.positions[i] + 8, ++n, 1, pkts[i].time);
    }
  }
  std::string header = handHeader({{1, "video", keys}, {2, "audio", ""}}, "", 0);
  ASSERT_EQ(header.size(), l.header.size());
  bytes.replace(0, header.size(), header);
  testutil::writeFile(path_, bytes);
  QXSC::File f(path_);
  ASSERT_TRUE(f);
  {
    testutil::LevelGuard level(DIAG_WARN);
    testutil::StderrCapture err;
    EXPECT_TRUE(f.seek_time(250, 1, true));  // key at 240
    EXPECT_EQ(err.text(), "");
  }
  f.seekNext();
  ASSERT_TRUE(f.getPacket());
  EXPECT_EQ(f.getPacket().getTime(), 280u);
  EXPECT_EQ(f.getPacket().getTrackId(), 1);
  // Before the first key, the scan from byte 0 meets the junk twice: once
  // it restarts, the second time it gives up.
  {
    testutil::LevelGuard level(DIAG_WARN);
    testutil::StderrCapture err;
    EXPECT_FALSE(f.seek_time(0, 2, true));
    std::string text = err.text();
    size_t first = text.find("Invalid header during seek to 0 in track 2 @ ");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("Invalid header during seek to 0 in track 2", first + 1),
              std::string::npos);
  }
  // Beyond a track's last packet the scan runs into the end.
  {
    testutil::LevelGuard level(DIAG_WARN);
    testutil::StderrCapture err;
    f.seek_time(0);  // nothing selected: clears what is pending
    EXPECT_FALSE(f.seek_time(5000, 1, true));
    EXPECT_NE(err.text().find("Could not read header from file. Much sadface."), std::string::npos);
  }
  testutil::LevelGuard level(DIAG_NONE);
  f.seekNext();
  EXPECT_FALSE(f.getPacket());
}

// Bytes that are no packet after a track's last packet end the read in
// time order; the walk that restarts from byte 0 must not find what was
// delivered already.
TEST_F(FileTest, JunkAfterPacketsEndsTimeOrderWithoutRepeats) {
  std::vector<Pkt> pkts = {{1, 0, true, 8}, {1, 40, false, 8}};
  Layout l = layout(pkts, {{1, "video"}}, true);
  testutil::writeFile(path_, l.bytes + std::string(30, 'J'));
  QXSC::File f(path_);
  ASSERT_TRUE(f);
  testutil::LevelGuard level(DIAG_WARN);
  testutil::StderrCapture err;
  EXPECT_EQ(readAll(f, {1}), expected(pkts, {1}));
  std::string text = err.text();
  EXPECT_NE(text.find("Invalid header during seek to 40 in track 1"), std::string::npos);
  EXPECT_NE(text.find("No seek positions set - returning empty packet."), std::string::npos);
}

TEST_F(FileTest, AtKeyframeByMemberOrKeyTime) {
  // Track 1's second key is at 100 ms, but its packet there has no
  // "keyframe" member.
  std::vector<Pkt> pkts = {
      {1, 0, true, 4}, {1, 50, false, 4}, {1, 100, false, 4}, {3, 100, false, 4}};
  Layout l = layout(pkts, {{1, "video"}}, true);
  std::string keys = keyRecord(l.positions[0], 1, 2, 0) + keyRecord(l.positions[2], 2, 1, 100);
  std::string header = handHeader({{1, "video", keys}}, "", 0);
  ASSERT_EQ(header.size(), l.header.size() + 25);
  testutil::writeFile(path_, header + l.bytes.substr(l.header.size()));
  QXSC::File f(path_);
  ASSERT_TRUE(f);
  std::vector<bool> got;
  for (int i = 0; i < 4; ++i) {
    f.parseNext();
    got.push_back(f.atKeyframe());
  }
  EXPECT_EQ(got, (std::vector<bool>{true, false, true, false}));
}

TEST_F(FileTest, OpeningRefusesWhatIsNoContainer) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {"empty", "", "Can't read file contents of "},
      {"other magic", "RIFF\0\0\0\0", " is not a valid QXSC file"},
      {"cut magic", "QX", "Can't read file contents of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::writeFile(path_, c.bytes);
    testutil::LevelGuard level(DIAG_ERROR);
    testutil::StderrCapture err;
    QXSC::File f(path_);
    EXPECT_FALSE(f);
    EXPECT_NE(err.text().find(c.message), std::string::npos);
  }
  unlink(path_.c_str());
  testutil::LevelGuard level(DIAG_HIGH);
  testutil::StderrCapture err;
  QXSC::File f(path_);
  EXPECT_FALSE(f);
  EXPECT_NE(err.text().find("Could not open file " + path_), std::string::npos);
}

// A header cut after its magic opens; its length field is written as 0.
TEST_F(FileTest, HeaderWithoutLengthGetsOne) {
  testutil::writeFile(path_, "QXSC");
  testutil::LevelGuard level(DIAG_NONE);
  QXSC::File f(path_);
  ASSERT_TRUE(f);
  EXPECT_EQ(testutil::readFile(path_), std::string("QXSC\0\0\0\0", 8));
  EXPECT_TRUE(f.getMeta().tracks.empty());
  EXPECT_EQ(f.getBytePos(), 8u);
}

// Times past 32 bits (milliseconds since 1970) and times just below 2^64,
// which count as small negative ones and sort first: every packet once.
TEST_F(FileTest, WideTimesReadOnceInOrder) {
  struct Case {
    const char* name;
    uint64_t base;
  };
  const Case cases[] = {{"epoch milliseconds", 1766390400000ull},
                        {"near 2^64", 18446744073709551615ull - 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Pkt> pkts;
    for (uint64_t t = 0; t < 400; t += 40) {
      pkts.push_back({1, c.base + t, t == 0, 10});
      pkts.push_back({2, c.base + t + 20, false, 10});
    }
    Layout l = layout(pkts, kTracks, true);
    testutil::writeFile(path_, l.bytes);
    QXSC::File f(path_);
    ASSERT_TRUE(f);
    testutil::LevelGuard level(DIAG_NONE);
    std::vector<std::pair<uint32_t, uint64_t>> got = readAll(f, {1, 2});
    ASSERT_EQ(got.size(), pkts.size());
    std::set<std::pair<uint32_t, uint64_t>> seen(got.begin(), got.end());
    EXPECT_EQ(seen.size(), pkts.size());
    if (c.base < (1ull << 63)) {
      EXPECT_EQ(got, expected(pkts, {1, 2}));
    }
  }
}

// Times just below 2^64 are small negative ones: a track that starts
// before 0 and goes on past it is read to its end, negatives first.
TEST_F(FileTest, NegativeTimesGoOnPastZero) {
  const uint64_t neg = 0 - 120ull;  // -120 ms
  std::vector<Pkt> pkts;
  for (uint64_t t = neg; t != 160; t += 40) {
    pkts.push_back({1, t, t == neg, 10});
    pkts.push_back({2, t + 20, false, 10});
  }
  Layout l = layout(pkts, kTracks, true);
  testutil::writeFile(path_, l.bytes);
  QXSC::File f(path_);
  ASSERT_TRUE(f);
  testutil::LevelGuard level(DIAG_NONE);
  for (std::set<unsigned long> sel : {std::set<unsigned long>{1}, std::set<unsigned long>{1, 2}}) {
    std::vector<std::pair<uint32_t, uint64_t>> got = readAll(f, sel);
    std::vector<std::pair<uint32_t, uint64_t>> want;
    for (const Pkt& p : pkts) {
      if (sel.count(p.track)) want.push_back({p.track, p.time});
    }
    std::set<std::pair<uint32_t, uint64_t>> seen(got.begin(), got.end());
    std::set<std::pair<uint32_t, uint64_t>> wantSet(want.begin(), want.end());
    EXPECT_EQ(seen, wantSet);
    EXPECT_EQ(got.size(), want.size());
    // Each track's own packets keep their order.
    std::vector<uint64_t> track1;
    for (const auto& g : got) {
      if (g.first == 1) track1.push_back(g.second);
    }
    std::vector<uint64_t> want1;
    for (const Pkt& p : pkts) {
      if (p.track == 1) want1.push_back(p.time);
    }
    EXPECT_EQ(track1, want1);
  }
}

TEST_F(FileTest, FileWithoutHeaderTakesSideFile) {
  std::vector<Pkt> pkts = {{1, 0, true, 4}, {1, 40, false, 4}};
  std::string data = handPacket(pkts[0]) + handPacket(pkts[1]);
  testutil::writeFile(path_, data);
  testutil::LevelGuard level(DIAG_NONE);
  {
    QXSC::File f(path_);
    ASSERT_TRUE(f);
    EXPECT_EQ(f.getMeta().moreheader, -1);
    EXPECT_TRUE(f.getMeta().tracks.empty());
    EXPECT_EQ(f.getBytePos(), 0u);
    f.parseNext();
    EXPECT_EQ(f.getPacket().getTime(), 0u);
  }
  std::string keys = keyRecord(0, 1, 2, 0);
  testutil::writeFile(path_ + ".qxsh", handHeader({{1, "video", keys}}, "", 0));
  QXSC::File f(path_);
  ASSERT_TRUE(f);
  ASSERT_EQ(f.getMeta().tracks.count(1), 1u);
  EXPECT_EQ(f.getMeta().tracks[1].keys.size(), 1u);
  EXPECT_EQ(f.getBytePos(), 0u);
  EXPECT_EQ(readAll(f, {1}), expected(pkts, {1}));
}

// A side file is never completed from a side file of its own.
TEST_F(FileTest, SideFileDoesNotNest) {
  std::string data = handPacket({1, 0, true, 4});
  testutil::writeFile(path_, data);
  testutil::writeFile(path_ + ".qxsh", data);
  std::string deeper = path_ + ".qxsh.qxsh";
  testutil::writeFile(deeper, handHeader({{1, "video", ""}}, "", 0));
  QXSC::File f(path_);
  unlink(deeper.c_str());
  ASSERT_TRUE(f);
  EXPECT_TRUE(f.getMeta().tracks.empty());
  EXPECT_EQ(f.getMeta().moreheader, -1);
}

// The header chain: "moreheader" is followed forward only, so a chain that
// points at itself, back, or nowhere still opens.
TEST_F(FileTest, HeaderChainIsFollowedForwardOnly) {
  std::string pkt = handPacket({1, 0, true, 4});
  auto first = [&](long long more) { return handHeader({{1, "video", ""}}, "", more); };
  size_t firstSize = first(0).size();
  uint64_t second = firstSize + pkt.size();
  struct Case {
    const char* name;
    long long firstMore;
    long long secondMore;  // of the header at `second`
    std::string live;      // extra member of the header that ends the chain
    uint32_t track;        // the metadata that wins
    bool vod;
    bool warns;
  };
  const Case cases[] = {
      {"to the later header", (long long)second, 0, "", 2, true, false},
      {"at the end", (long long)(second + 1000), 0, "", 1, true, false},
      {"at itself", 0, 0, "", 1, true, false},
      {"second points back", (long long)second, 1, "", 2, true, true},
      {"second points at itself", (long long)second, (long long)second, "", 2, true, true},
      {"negative", -5, 0, "", 1, true, true},
      {"live stays live", (long long)second, 0, member("live", qInt(1)), 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string h2 = handHeader({{2, "audio", ""}}, c.live, c.secondMore);
    testutil::writeFile(path_, first(c.firstMore) + pkt + h2 + pkt);
    testutil::LevelGuard level(DIAG_WARN);
    testutil::StderrCapture err;
    QXSC::File f(path_);
    std::string text = err.text();
    ASSERT_TRUE(f);
    ASSERT_EQ(f.getMeta().tracks.size(), 1u);
    EXPECT_EQ(f.getMeta().tracks.begin()->first, c.track);
    EXPECT_EQ(f.getMeta().vod, c.vod);
    EXPECT_EQ(text.find("not following") != std::string::npos, c.warns) << text;
    EXPECT_EQ(f.getBytePos(), firstSize);  // reading starts after the first header
  }
}

// Length fields that promise more than the file holds: an error and an
// empty result, and nothing is taken from the field.
TEST_F(FileTest, LengthPastTheFileReadsNothing) {
  std::string header = handHeader({{1, "video", ""}}, "", 0);
  std::string big = header;
  big.replace(4, 4, be32(0xFFFFFFF0));
  {
    testutil::writeFile(path_, big);
    testutil::LevelGuard level(DIAG_ERROR);
    testutil::StderrCapture err;
    QXSC::File f(path_);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f.getMeta().tracks.empty());
    EXPECT_NE(err.text().find("Could not read header packet @ 0"), std::string::npos);
  }
  std::string p0 = handPacket({1, 0, true, 4});
  std::string p1 = handPacket({1, 40, false, 4});
  for (uint32_t len : {0xFFFFFFF0u, (uint32_t)(p1.size() - 8 + 1)}) {
    SCOPED_TRACE(len);
    std::string cut = p1;
    cut.replace(4, 4, be32(len));
    testutil::writeFile(path_, header + p0 + cut);
    QXSC::File f(path_);
    ASSERT_TRUE(f);
    f.parseNext();
    ASSERT_TRUE(f.getPacket());
    {
      testutil::LevelGuard level(DIAG_ERROR);
      testutil::StderrCapture err;
      f.parseNext();
      EXPECT_FALSE(f.getPacket());
      EXPECT_NE(
          err.text().find("Could not read packet @ " + std::to_string(header.size() + p0.size())),
          std::string::npos);
    }
    EXPECT_EQ(f.getBytePos(), header.size() + p0.size());  // back where it started
    testutil::LevelGuard level(DIAG_NONE);
    std::vector<std::pair<uint32_t, uint64_t>> got = readAll(f, {1});
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint64_t>>{{1, 0}}));
  }
}

// A merged file read in time order delivers every packet of the selected
// tracks once, also with an unselected track between them, and ends.
TEST_F(FileTest, MergedFileDeliversEveryPacketOnce) {
  std::vector<Pkt> pkts;
  for (uint64_t t = 0; t < 300; t += 20) {
    pkts.push_back({1, t, t % 100 == 0, 30});
    if (t % 40 == 0) pkts.push_back({3, t, false, 10});
    pkts.push_back({2, t, false, 20});
  }
  const std::vector<std::pair<uint32_t, std::string>> tracks = {
      {1, "video"}, {2, "audio"}, {3, "meta"}};
  for (bool merged : {true, false}) {
    for (bool byHand : {true, false}) {
      SCOPED_TRACE(std::string(merged ? "merged" : "not merged") + (byHand ? " by hand" : ""));
      Layout l = layout(pkts, tracks, byHand, merged);
      testutil::writeFile(path_, l.bytes);
      QXSC::File f(path_);
      ASSERT_TRUE(f);
      EXPECT_EQ(f.getMeta().merged, merged);
      testutil::LevelGuard level(DIAG_NONE);
      for (std::set<unsigned long> sel :
           {std::set<unsigned long>{1, 2}, std::set<unsigned long>{1}, std::set<unsigned long>{3},
            std::set<unsigned long>{1, 2, 3}}) {
        EXPECT_EQ(readAll(f, sel), expected(pkts, sel));
      }
    }
  }
}

// A file cut short while it is read ends the read with an empty packet;
// what was delivered is whole and in time order. Bytes read ahead before
// the cut (at most the read window, 256 KiB) may still be delivered; the
// file here is several windows long and cut far beyond the first one.
TEST_F(FileTest, TruncatedWhileOpenEndsWithEmptyPacket) {
  std::vector<Pkt> pkts;
  for (uint64_t t = 0; t < 16000; t += 40) {
    pkts.push_back({1, t, t % 400 == 0, 3000});
    pkts.push_back({2, t, false, 1000});
  }
  Layout l = layout(pkts, kTracks, true);
  ASSERT_GT(l.bytes.size(), 1500000u);
  testutil::writeFile(path_, l.bytes);
  QXSC::File f(path_);
  ASSERT_TRUE(f);
  std::set<unsigned long> sel = {1, 2};
  f.selectTracks(sel);
  std::vector<std::pair<uint32_t, uint64_t>> got;
  for (int i = 0; i < 5; ++i) {
    f.seekNext();
    ASSERT_TRUE(f.getPacket());
    got.push_back({(uint32_t)f.getPacket().getTrackId(), f.getPacket().getTime()});
  }
  // Cut in the middle of the packet at index 300, about 1.2 MB in.
  const uint64_t cut = l.positions[300] + 30;
  ASSERT_EQ(truncate(path_.c_str(), (off_t)cut), 0);
  testutil::LevelGuard level(DIAG_NONE);
  for (size_t i = 0; i < pkts.size(); ++i) {
    f.seekNext();
    QXSC::Packet& p = f.getPacket();
    if (!p) break;
    ASSERT_LE(f.getLastReadPos() + p.getDataLen(), cut);
    EXPECT_EQ(std::string(p.getData(), p.getDataLen()),
              l.bytes.substr(f.getLastReadPos(), p.getDataLen()));
    got.push_back({(uint32_t)p.getTrackId(), p.getTime()});
  }
  std::vector<std::pair<uint32_t, uint64_t>> all = expected(pkts, sel);
  EXPECT_GE(got.size(), 290u);
  EXPECT_LE(got.size(), 300u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
}

// Packets appended while the file is open are read once they are whole; a
// half-written one gives an empty packet until the rest is there.
TEST_F(FileTest, AppendedWhileOpenReadsOnlyWholePackets) {
  std::vector<Pkt> pkts = {{1, 0, true, 10}, {1, 40, false, 10}, {1, 80, false, 10}};
  Layout l = layout(pkts, {{1, "video"}}, true);
  testutil::writeFile(path_, l.bytes.substr(0, l.positions[1]));
  QXSC::File f(path_);
  ASSERT_TRUE(f);
  testutil::LevelGuard level(DIAG_NONE);
  f.parseNext();
  ASSERT_TRUE(f.getPacket());
  f.parseNext();
  EXPECT_FALSE(f.getPacket());
  std::string p1 = l.bytes.substr(l.positions[1], l.positions[2] - l.positions[1]);
  std::string p2 = l.bytes.substr(l.positions[2]);
  {
    QXSC::File writer(path_);
    ASSERT_TRUE(writer);
    std::string half = p1.substr(0, 25);
    ASSERT_TRUE(writer.writePacket(half));
    f.parseNext();
    EXPECT_FALSE(f.getPacket());
    std::string rest = p1.substr(25) + p2;
    ASSERT_TRUE(writer.writePacket(rest));
  }
  for (size_t i = 1; i < 3; ++i) {
    f.parseNext();
    ASSERT_TRUE(f.getPacket()) << i;
    EXPECT_EQ(f.getPacket().getTime(), pkts[i].time);
  }
  EXPECT_EQ(f.getBytePosEOF(), l.bytes.size());
}

// Copies share the file through a duplicated descriptor; each reads on from
// its own position, whichever of them read last.
TEST_F(FileTest, CopiesReadIndependently) {
  std::vector<Pkt> pkts = twoTracks();
  Layout l = layout(pkts, kTracks, true);
  testutil::writeFile(path_, l.bytes);
  testutil::LevelGuard level(DIAG_NONE);
  int fds = openDescriptors();
  {
    QXSC::File a(path_);
    ASSERT_TRUE(a);
    a.parseNext();
    a.parseNext();
    QXSC::File b(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(openDescriptors(), fds + 2);
    EXPECT_EQ(b.getBytePos(), a.getBytePos());
    EXPECT_EQ(b.getMeta().tracks.size(), 2u);
    ASSERT_TRUE(b.getPacket());
    EXPECT_EQ(b.getPacket().getTime(), a.getPacket().getTime());
    // In file order, alternately.
    for (size_t i = 2; i < pkts.size(); ++i) {
      a.parseNext();
      b.parseNext();
      ASSERT_TRUE(a.getPacket() && b.getPacket()) << i;
      EXPECT_EQ(a.getLastReadPos(), l.positions[i]);
      EXPECT_EQ(b.getLastReadPos(), l.positions[i]);
    }
    // In time order against file order.
    QXSC::File c;
    c = a;
    std::set<unsigned long> sel = {1, 2};
    c.selectTracks(sel);
    std::vector<std::pair<uint32_t, uint64_t>> got;
    a.seek_bpos((int)l.header.size());
    for (size_t i = 0; i < pkts.size(); ++i) {
      c.seekNext();
      a.parseNext();
      ASSERT_TRUE(c.getPacket() && a.getPacket());
      got.push_back({(uint32_t)c.getPacket().getTrackId(), c.getPacket().getTime()});
      EXPECT_EQ(a.getLastReadPos(), l.positions[i]);
    }
    EXPECT_EQ(got, expected(pkts, sel));
    // Assigning a closed file closes the copy.
    c = QXSC::File();
    EXPECT_FALSE(c);
    EXPECT_EQ(openDescriptors(), fds + 2);
  }
  EXPECT_EQ(openDescriptors(), fds);
}

// Assigning a file that is mid-way gives a stream without the end-of-file
// indicator, whatever the object had read before.
TEST_F(FileTest, AssignedCopyStartsWithoutEndOfFile) {
  std::vector<Pkt> pkts = {{1, 0, true, 4}, {1, 40, false, 4}};
  testutil::writeFile(path_, layout(pkts, {{1, "video"}}, true).bytes);
  testutil::LevelGuard level(DIAG_NONE);
  QXSC::File a(path_);
  ASSERT_TRUE(a);
  QXSC::File c(path_);
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) c.parseNext();
  ASSERT_TRUE(c.reachedEOF());
  c = a;
  EXPECT_FALSE(c.reachedEOF());
  c.parseNext();
  EXPECT_TRUE(c.getPacket());
}

// What a copy writes is what the original reads next, even where the
// original had read ahead.
TEST_F(FileTest, CopyWritesAreSeenByTheOriginal) {
  std::vector<Pkt> pkts = {{1, 0, true, 40}, {1, 40, false, 40}};
  Layout l = layout(pkts, {{1, "video"}}, true);
  testutil::writeFile(path_, l.bytes);
  QXSC::File a(path_);
  ASSERT_TRUE(a);
  a.parseNext();
  ASSERT_TRUE(a.getPacket());
  QXSC::File b(a);
  std::string changed = handPacket({1, 40, false, 40});
  changed[changed.size() - 4] ^= 0x55;
  ASSERT_TRUE(b.rewritePacket(changed, (int)l.positions[1]));
  a.parseNext();
  ASSERT_TRUE(a.getPacket());
  EXPECT_EQ(std::string(a.getPacket().getData(), a.getPacket().getDataLen()), changed);
}

// A copy overwrites the packets the original reads next, wherever the
// original stands in its read-ahead: the original reads the new bytes.
TEST_F(FileTest, CopyRewriteAheadIsSeenAnywhere) {
  std::vector<Pkt> pkts;
  for (uint64_t t = 0; t < 12000; t += 40) pkts.push_back({1, t, t == 0, 1900 + (unsigned)t % 7});
  Layout l = layout(pkts, {{1, "video"}}, true);
  ASSERT_GT(l.bytes.size(), 500000u);
  testutil::writeFile(path_, l.bytes);
  for (size_t i = 0; i + 3 < pkts.size(); ++i) {
    QXSC::File a(path_);
    ASSERT_TRUE(a);
    QXSC::File b(a);
    ASSERT_TRUE(b);
    for (size_t k = 0; k <= i; ++k) a.parseNext();
    ASSERT_TRUE(a.getPacket());
    // Flip payload bytes of the next two packets, through the copy.
    std::string next = l.bytes.substr(l.positions[i + 1], l.positions[i + 3] - l.positions[i + 1]);
    size_t second = l.positions[i + 2] - l.positions[i + 1];
    for (size_t j = 40; j + 10 < next.size(); ++j) {
      if (j + 10 < second || j > second + 40) next[j] ^= 0x5a;
    }
    ASSERT_TRUE(b.rewritePacket(next, (int)l.positions[i + 1]));
    l.bytes.replace(l.positions[i + 1], next.size(), next);
    for (size_t k = i + 1; k < i + 3; ++k) {
      a.parseNext();
      ASSERT_TRUE(a.getPacket()) << i;
      ASSERT_EQ(std::string(a.getPacket().getData(), a.getPacket().getDataLen()),
                l.bytes.substr(l.positions[k], a.getPacket().getDataLen()))
          << i;
    }
  }
}

TEST_F(FileTest, NegativePositionsFail) {
  std::vector<Pkt> pkts = {{1, 0, true, 4}};
  testutil::writeFile(path_, layout(pkts, {{1, "video"}}, true).bytes);
  QXSC::File f(path_);
  ASSERT_TRUE(f);
  uint64_t at = f.getBytePos();
  EXPECT_FALSE(f.seek_bpos(-1));
  EXPECT_EQ(f.getBytePos(), at);
  testutil::LevelGuard level(DIAG_ERROR);
  testutil::StderrCapture err;
  f.readHeader(-1);
  EXPECT_NE(err.text().find("Could not read header @ -1"), std::string::npos);
  EXPECT_TRUE(f.getMeta().tracks.empty());
}

TEST_F(FileTest, CopyOfCreatedFileWrites) {
  QXSC::File a(path_, true);
  ASSERT_TRUE(a);
  QXSC::File b(a);
  ASSERT_TRUE(b);
  std::string p = handPacket({1, 0, true, 4});
  ASSERT_TRUE(b.writePacket(p));
  ASSERT_TRUE(a.writePacket(p));
  EXPECT_EQ(testutil::readFile(path_), std::string("QXSC\0\0\0\0", 8) + p + p);
  EXPECT_EQ(a.getBytePosEOF(), 8 + 2 * p.size());
}

// A header where a track's next packet was (the file was rewritten while
// it is read): the track goes on after that header, and nothing repeats.
TEST_F(FileTest, HeaderAtPendingPositionIsSkipped) {
  std::vector<Pkt> pkts = {{1, 0, true, 40}, {1, 40, false, 40}, {1, 80, false, 40}};
  Layout l = layout(pkts, {{1, "video"}}, true);
  testutil::writeFile(path_, l.bytes);
  QXSC::File f(path_);
  ASSERT_TRUE(f);
  testutil::LevelGuard level(DIAG_NONE);
  std::set<unsigned long> sel = {1};
  f.selectTracks(sel);
  f.seekNext();
  ASSERT_EQ(f.getPacket().getTime(), 0u);
  size_t size1 = l.positions[2] - l.positions[1];
  std::string header = "QXSC" + be32(size1 - 8) + std::string(size1 - 8, 'h');
  ASSERT_TRUE(f.rewritePacket(header, (int)l.positions[1]));
  f.seekNext();
  ASSERT_TRUE(f.getPacket());
  EXPECT_EQ(f.getPacket().getTime(), 80u);
  f.seekNext();
  EXPECT_FALSE(f.getPacket());
}

// Positions past 2 GiB and 4 GiB, in a sparse file: two command packets of
// about 2.1 GB each, whose bytes are holes, lie between the media packets.
TEST_F(FileTest, SparseFilePast4GiBReadsAndSeeks) {
  const uint64_t filler = 2200000000ull;
  std::vector<Pkt> pkts = {{1, 0, true, 10}, {1, 1000, true, 10}, {1, 2000, true, 10}};
  std::vector<std::string> bytes;
  for (const Pkt& p : pkts) bytes.push_back(handPacket(p));
  // Key positions: after the header, after the first filler, after the second.
  std::string header = handHeader({{1, "video", std::string(75, '\0')}}, "", 0);
  std::vector<uint64_t> pos;
  pos.push_back(header.size());
  pos.push_back(pos[0] + bytes[0].size() + 8 + filler);
  pos.push_back(pos[1] + bytes[1].size() + 8 + filler);
  ASSERT_GT(pos[1], 1ull << 31);
  ASSERT_GT(pos[2], 1ull << 32);
  std::string keys;
  for (int i = 0; i < 3; ++i) keys += keyRecord(pos[i], i + 1, 1, pkts[i].time);
  header = handHeader({{1, "video", keys}}, "", 0);
  {
    QXSC::File w(path_, true);
    ASSERT_TRUE(w);
    std::string payload = header.substr(8);
    ASSERT_TRUE(w.writeHeader(payload, true));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(w.writePacket(bytes[i]));
      ASSERT_EQ(w.getBytePosEOF(), pos[i] + bytes[i].size());
      if (i == 2) break;
      std::string cmd = "QXCM" + be32((unsigned long)filler);
      ASSERT_TRUE(w.writePacket(cmd));
      ASSERT_EQ(truncate(path_.c_str(), (off_t)(w.getBytePosEOF() + filler)), 0);
    }
  }
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  ASSERT_EQ((uint64_t)st.st_size, pos[2] + bytes[2].size());
  ASSERT_LT((uint64_t)st.st_blocks * 512, 10u << 20) << "not sparse";
  QXSC::File f(path_);
  ASSERT_TRUE(f);
  EXPECT_EQ(f.getBytePosEOF(), (uint64_t)st.st_size);
  // In time order the scans skip the fillers by their lengths.
  std::set<unsigned long> sel = {1};
  f.selectTracks(sel);
  testutil::LevelGuard level(DIAG_NONE);
  // An index built from what is read names the same positions.
  QXSC::Meta indexed;
  indexed.tracks[1].trackID = 1;
  indexed.tracks[1].type = "video";
  for (int i = 0; i < 3; ++i) {
    f.seekNext();
    ASSERT_TRUE(f.getPacket()) << i;
    EXPECT_EQ(f.getLastReadPos(), pos[i]);
    EXPECT_EQ(std::string(f.getPacket().getData(), f.getPacket().getDataLen()), bytes[i]);
    indexed.updatePosOverride(f.getPacket(), (unsigned long)f.getLastReadPos());
    ASSERT_EQ(indexed.tracks[1].keys.size(), (size_t)i + 1);
    EXPECT_EQ(indexed.tracks[1].keys.back().getBpos(), pos[i]);
  }
  f.seekNext();
  EXPECT_FALSE(f.getPacket());
  // Seeking by time jumps to the key past 4 GiB.
  EXPECT_TRUE(f.seek_time(2000, 1, true));
  f.seekNext();
  ASSERT_TRUE(f.getPacket());
  EXPECT_EQ(f.getLastReadPos(), pos[2]);
  EXPECT_EQ(f.getPacket().getTime(), 2000u);
  // A header chained from past 4 GiB.
  std::string more = handHeader({{7, "audio", ""}}, "", 0);
  uint64_t at = 0;
  {
    QXSC::File w(path_);
    at = w.addHeader(more.erase(0, 8));
    ASSERT_GT(at, 1ull << 32);
    std::string first = handHeader({{1, "video", keys}}, "", (long long)at);
    ASSERT_EQ(first.size(), header.size());
    ASSERT_TRUE(w.rewritePacket(first, 0));
  }
  QXSC::File g(path_);
  ASSERT_TRUE(g);
  EXPECT_EQ(g.getMeta().tracks.count(7), 1u);
}

}  // namespace
