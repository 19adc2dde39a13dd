// The FLV format: the codec table, the codec configuration parsers, the
// bounded tag reader (from memory and from a pipe fed in pieces), script
// data and the demuxer's packets.
#include "flv.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "amf.h"
#include "bit.h"
#include "gtest/gtest.h"
#include "test_util.h"

namespace {

// Turns pairs of hex digits into bytes, so "af00" gives 0xAF 0x00. The bound i + 1 < size drops an
// odd last digit instead of reading half a pair, and an empty string gives an empty result.
std::string hex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += (char)strtol(h.substr(i, 2).c_str(), nullptr, 16);
  return out;
}

// Each table row is checked from id to name and back. The ids outside the tables and the names
// they don't know are checked after that.
TEST(FlvCodecs, TableGoesBothWays) {
  struct Case {
    unsigned id;
    const char* name;
    // Several audio ids share one name, so the name alone can't be turned back into an id.
    // Nellymoser is 4 at 16000, 5 at 8000 and 6 at 22050, and MP3 is 2 at 44100 but 14 at 8000.
    uint32_t rate;  // the rate that names this id
  };
  const Case video[] = {{2, "H263", 0},     {3, "ScreenVideo1", 0}, {4, "VP6", 0},
                        {5, "VP6Alpha", 0}, {6, "ScreenVideo2", 0}, {7, "H264", 0}};
  for (const Case& c : video) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(FLV::videoCodecName(c.id), c.name);
    EXPECT_EQ(FLV::videoCodecId(c.name), (int)c.id);
  }
  const Case audio[] = {{0, "PCMPE", 44100},      {1, "ADPCM", 22050},      {2, "MP3", 44100},
                        {3, "PCM", 11025},        {4, "Nellymoser", 16000}, {5, "Nellymoser", 8000},
                        {6, "Nellymoser", 22050}, {7, "ALAW", 8000},        {8, "ULAW", 8000},
                        {10, "AAC", 48000},       {11, "Speex", 16000},     {14, "MP3", 8000}};
  for (const Case& c : audio) {
    SCOPED_TRACE(c.id);
    EXPECT_STREQ(FLV::audioCodecName(c.id), c.name);
    EXPECT_EQ(FLV::audioCodecId(c.name, c.rate), (int)c.id);
  }
  // An id without a codec must give an empty string and not a null pointer, since EXPECT_STREQ
  // tells the two apart.
  for (unsigned id : {0u, 1u, 8u, 15u, 16u, 255u}) EXPECT_STREQ(FLV::videoCodecName(id), "");
  for (unsigned id : {9u, 12u, 13u, 15u, 16u}) EXPECT_STREQ(FLV::audioCodecName(id), "");
  // Lookup by name is exact, case included: "h264" gives -1 although "H264" gives 7.
  for (const char* name : {"", "h264", "HEVC", "Opus"}) {
    EXPECT_EQ(FLV::videoCodecId(name), -1);
    EXPECT_EQ(FLV::audioCodecId(name, 44100), -1);
  }
}

// The flags byte holds the codec id in the top four bits, the rate index in the next two, then one
// bit for 16-bit samples and one for stereo. PCM at 22050, 8-bit mono is 3 << 4 | 2 << 2 = 0x38.
TEST(FlvCodecs, AudioFlagsAndHeaderLengths) {
  // AAC has one fixed byte whatever the arguments say: 8000 Hz, 8-bit mono still gives 0xAF, as
  // the real values travel in its configuration.
  EXPECT_EQ(FLV::audioFlags("AAC", 8000, 8, 1), 0xAF);
  EXPECT_EQ(FLV::audioFlags("MP3", 44100, 16, 2), 0x2F);
  EXPECT_EQ(FLV::audioFlags("MP3", 48000, 16, 1), 0x2E);  // 48 kHz goes as the 44 kHz bits
  // At 8000 Hz MP3 changes its codec id to 14 rather than its rate bits: 14 << 4 | 0 << 2 | 2 =
  // 0xE2.
  EXPECT_EQ(FLV::audioFlags("MP3", 8000, 16, 1), 0xE2);
  EXPECT_EQ(FLV::audioFlags("ULAW", 8000, 16, 1), 0x82);
  EXPECT_EQ(FLV::audioFlags("PCM", 22050, 8, 1), 0x38);
  EXPECT_EQ(FLV::audioFlags("Nellymoser", 16000, 16, 1), 0x42);
  EXPECT_EQ(FLV::audioFlags("Nellymoser", 22050, 16, 1), 0x6A);
  // Speex runs at 16000 but carries rate index 1: 11 << 4 | 1 << 2 | 2 = 0xB6. A reader therefore
  // has to take the rate from the codec and not from these bits.
  EXPECT_EQ(FLV::audioFlags("Speex", 16000, 16, 1), 0xB6);
  // The result needs a type wider than a byte, so that -1 for an unknown codec can't be mistaken
  // for flags.
  EXPECT_EQ(FLV::audioFlags("Opus", 48000, 16, 2), -1);
  EXPECT_EQ(FLV::rateOfIndex(0), 5512u);
  EXPECT_EQ(FLV::rateOfIndex(3), 44100u);
  EXPECT_EQ(FLV::indexOfRate(11025), 1u);
  // H264 has the flags byte, a packet type byte and a 3-byte composition offset, which makes 5.
  // VP6Alpha has the flags byte and one adjustment byte, and H263 only the flags byte.
  EXPECT_EQ(FLV::videoHeaderLen(FLV::videoH264), 5u);
  EXPECT_EQ(FLV::videoHeaderLen(FLV::videoVP6Alpha), 2u);
  EXPECT_EQ(FLV::videoHeaderLen(FLV::videoH263), 1u);
  EXPECT_EQ(FLV::audioHeaderLen(FLV::audioAAC), 2u);
  EXPECT_EQ(FLV::audioHeaderLen(FLV::audioMP3), 1u);
}

// Decoder configurations written by x264, with the sizes ffprobe shows.
const std::string avc320 =
    hex("0142c00dffe100166742c00dda0507ec0440000003004000000c83c50aa801000468ce0fc8");
const std::string avc1080 =  // 1088 lines coded, 8 cropped
    hex("0142c028ffe100196742c028da01e0089f97011000000300100000030320f1832a01000468ce0fc8");
const std::string avc444 =  // High 4:4:4
    hex("01f4000bffe1001767f4000b919682c4ec0440000003004000000c83c50aa801000768ce0f19100640fff8f8"
        "00");
const std::string avcInterlaced422 =  // fields, 4:2:2
    hex("017a001effe10018677a001ebce80b424d808800000300080000030190f8a15501000468de0fc8fef8f800");

// The size comes from the sequence parameter set (SPS) inside the configuration. The good rows
// cover cropping, 4:4:4, and interlaced 4:2:2, and the others damage one place each.
TEST(FlvCodecs, AvcConfigurationGivesDisplaySize) {
  struct Case {
    const char* name;
    std::string config;
    bool ok;
    uint32_t w, h;
  };
  // avc320 is 37 bytes: 6 of fixed fields, a 2-byte length, 22 of SPS, the PPS count, a 2-byte
  // length and 4 of PPS. Cutting at 20 leaves 12 of the 22 SPS bytes, and cutting at 30 ends right
  // before the PPS count. "SPS cut inside" has a length that fits its 5 bytes, but the fields run
  // out within them.
  const Case cases[] = {
      {"320x240", avc320, true, 320, 240},
      {"cropped 1080", avc1080, true, 1920, 1080},
      {"4:4:4", avc444, true, 176, 144},
      {"interlaced 4:2:2", avcInterlaced422, true, 720, 576},
      {"version 0", std::string(1, '\0') + avc320.substr(1), false, 0, 0},
      {"no SPS", hex("0142c00dffe0"), false, 0, 0},
      {"SPS past the end", avc320.substr(0, 20), false, 0, 0},
      {"without its PPS count", avc320.substr(0, 30), false, 0, 0},
      {"PPS past the end", avc320.substr(0, avc320.size() - 1), false, 0, 0},
      {"not an SPS", hex("0142c00dffe1000468ce0fc8") + hex("00"), false, 0, 0},
      {"SPS cut inside", hex("0142c00dffe100056742c00dda00"), false, 0, 0},
      {"too short", hex("0142c0"), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 7s are markers. A refused configuration must leave both outputs as they were, so the
    // checks below expect 7 again on failure.
    uint32_t w = 7, h = 7;
    EXPECT_EQ(FLV::avcSize(c.config.data(), c.config.size(), w, h), c.ok);
    EXPECT_EQ(w, c.ok ? c.w : 7);
    EXPECT_EQ(h, c.ok ? c.h : 7);
  }
}

// Each parser reads bit fields from the start of a codec's own data. The rows give the result as a
// and b, which mean rate and channels for audio, and width and height for video.
TEST(FlvCodecs, AacMp3H263AndScreenHeaders) {
  struct Case {
    const char* name;
    std::string data;
    bool ok;
    uint32_t a, b;
  };
  // The fields are 5 bits of object type, 4 of rate index and 4 of channels: 0x1210 is 00010 0100
  // 0010, so type 2, index 4 (44100) and 2 channels. Index 15 means that 24 bits of rate follow,
  // and index 13 is reserved. In the SBR row type 5 is followed by index 7 (22050), 2 channels and
  // a second index 4, whose 44100 is the rate to report.
  const Case aac[] = {
      {"LC 44100 stereo", hex("1210"), true, 44100, 2},
      {"LC 48000 stereo", hex("1190"), true, 48000, 2},
      {"LC 22050 mono", hex("1388"), true, 22050, 1},
      // 00010 1111 <24 bits 44100> 0010
      {"explicit rate", hex("1780562210"), true, 44100, 2},
      {"SBR doubles 22050", hex("2b920800"), true, 44100, 2},
      {"channels from a PCE", hex("1200"), true, 44100, 0},
      {"one byte", hex("12"), false, 0, 0},
      {"object type 0", hex("0010"), false, 0, 0},
      {"reserved rate", hex("1688"), false, 0, 0},
      {"explicit rate cut", hex("1780"), false, 0, 0},
  };
  for (const Case& c : aac) {
    SCOPED_TRACE(c.name);
    uint32_t r = 7, ch = 7;
    EXPECT_EQ(FLV::aacConfig(c.data.data(), c.data.size(), r, ch), c.ok);
    // On failure the outputs are not looked at here, unlike in the AVC test, so nothing is
    // promised about them.
    if (c.ok) {
      EXPECT_EQ(r, c.a);
      EXPECT_EQ(ch, c.b);
    }
  }
  // In fffb9064 the second byte holds the version, the third the rate index in bits 2 and 3, and
  // the fourth the channel mode in its top two bits. Index 0 is 44100 for MPEG-1, 22050 for MPEG-2
  // and 11025 for MPEG-2.5. Mode 3, as in the c4 of the second row, is mono, and the other modes
  // count as two channels.
  const Case mp3[] = {
      {"MPEG-1 44100 joint", hex("fffb9064"), true, 44100, 2},
      {"MPEG-1 48000 mono", hex("fffb94c4"), true, 48000, 1},
      {"MPEG-2 22050", hex("fff39064"), true, 22050, 2},
      {"MPEG-2.5 11025", hex("ffe39064"), true, 11025, 2},
      {"reserved version", hex("ffeb9064"), false, 0, 0},
      {"reserved rate", hex("fffb9c64"), false, 0, 0},
      {"no sync", hex("00fb9064"), false, 0, 0},
      {"short", hex("fffb90"), false, 0, 0},
  };
  for (const Case& c : mp3) {
    SCOPED_TRACE(c.name);
    uint32_t r = 7, ch = 7;
    EXPECT_EQ(FLV::mpegAudioHeader(c.data.data(), c.data.size(), r, ch), c.ok);
    if (c.ok) {
      EXPECT_EQ(r, c.a);
      EXPECT_EQ(ch, c.b);
    }
  }
  // 17-bit start code, 5-bit version, 8-bit reference, 3-bit format, sizes.
  const Case h263[] = {
      {"8-bit size", hex("00008000503c00"), true, 160, 120},
      {"16-bit size", hex("0000800081f4012c00"), true, 1000, 600},
      {"CIF", hex("0000800100"), true, 352, 288},
      {"QVGA", hex("0000800280"), true, 320, 240},
      {"reserved format", hex("0000800380"), false, 0, 0},
      {"no start code", hex("0001000100"), false, 0, 0},
      {"cut", hex("000080"), false, 0, 0},
  };
  for (const Case& c : h263) {
    SCOPED_TRACE(c.name);
    uint32_t w = 7, h = 7;
    EXPECT_EQ(FLV::h263Size(c.data.data(), c.data.size(), w, h), c.ok);
    if (c.ok) {
      EXPECT_EQ(w, c.a);
      EXPECT_EQ(h, c.b);
    }
  }
  uint32_t w = 0, h = 0;
  // Each size is 12 bits behind a 4-bit block size: 10a0 holds 0x0A0 = 160 and 1078 holds 0x078 =
  // 120.
  EXPECT_TRUE(FLV::screenSize(hex("10a01078").data(), 4, w, h));
  EXPECT_EQ(w, 160u);
  EXPECT_EQ(h, 120u);
  // A width of zero is refused, and so are three bytes, which end inside the height.
  EXPECT_FALSE(FLV::screenSize(hex("10001078").data(), 4, w, h));
  EXPECT_FALSE(FLV::screenSize(hex("10a010").data(), 3, w, h));
}

// A tag's fields with its own copy of the body. FLV::Tag has just a pointer and a size, so a list
// of tags could not rely on the bytes once the reader moves on.
struct Seen {
  uint8_t type;
  uint32_t time;
  std::string body;
  uint64_t pos;
};

// Everything a reader delivers, and how it ended.
std::vector<Seen> readAll(FLV::Reader& r, FLV::Reader::Status& last) {
  std::vector<Seen> out;
  for (;;) {
    FLV::Tag t;
    last = r.next(t);
    // More is no end: the reader needs bytes, so fill it and ask again. The end of the input is
    // not judged here but shows in what a later next() returns.
    if (last == FLV::Reader::More) {
      if (r.fill() == FLV::Reader::Failed) ADD_FAILURE() << "read failed";
      continue;
    }
    if (last != FLV::Reader::Got) return out;
    out.push_back({t.type, t.time, std::string(t.body, t.size), t.pos});
  }
}

// Files that stop at a tag boundary end with End. A missing last previous-tag size still counts as
// such a boundary, and so does a bare 9-byte header.
TEST(FlvReader, ReadsTagsAndEndsCleanly) {
  const std::string a = testutil::flvTag(FLV::tagScript, 0, "\x05"),
                    b = testutil::flvTag(FLV::tagVideo, 0x12345678, "xyz");
  const std::string whole = testutil::flvHeader() + a + b;
  struct Case {
    const char* name;
    std::string data;
    size_t tags;
  };
  const Case cases[] = {
      {"header and two tags", whole, 2},
      {"last tag without its previous-tag size", whole.substr(0, whole.size() - 4), 2},
      {"header only", testutil::flvHeader(), 0},
      {"header without the first previous-tag size", testutil::flvHeader().substr(0, 9), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FLV::Reader r(c.data.data(), c.data.size());
    FLV::Reader::Status last;
    std::vector<Seen> got = readAll(r, last);
    EXPECT_EQ(last, FLV::Reader::End) << r.error();
    ASSERT_EQ(got.size(), c.tags);
    // Flags 5 are the audio bit 4 and the video bit 1.
    EXPECT_EQ(r.headerFlags(), 5);
    if (c.tags < 2) continue;
    EXPECT_EQ(got[0].type, FLV::tagScript);
    // Positions count from the start of the file: 9 header bytes and the 4-byte previous-tag size
    // put the first tag at 13. That tag takes 11 + 1 + 4 = 16 bytes, so the second one starts at
    // 29.
    EXPECT_EQ(got[0].pos, 13u);
    EXPECT_EQ(got[0].body, "\x05");
    EXPECT_EQ(got[1].type, FLV::tagVideo);
    EXPECT_EQ(got[1].time, 0x12345678u);  // the extension byte is the top byte
    EXPECT_EQ(got[1].body, "xyz");
    EXPECT_EQ(got[1].pos, 13 + a.size());
  }
  // A data offset beyond 9 is skipped over.
  std::string far = testutil::flvHeader();
  // The offset becomes 12 to cover the three bytes put in at 9. The 4-byte previous-tag size then
  // lies at 12 to 15, so the first tag is expected at 16.
  far[8] = 12;
  far.insert(9, "abc");
  far += b;
  FLV::Reader r(far.data(), far.size());
  FLV::Reader::Status last;
  std::vector<Seen> got = readAll(r, last);
  EXPECT_EQ(last, FLV::Reader::End);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pos, 16u);
}

// Input that isn't FLV gives NotFLV, while damage further on gives Bad. Tags before the damage are
// still delivered, and the damaged one is not.
TEST(FlvReader, RefusesOtherFilesAndStopsAtDamage) {
  const std::string good =
      testutil::flvHeader() + testutil::flvTag(FLV::tagAudio, 0, "\x2f\x01\x02");
  std::string wrongPrev = good + testutil::flvTag(FLV::tagAudio, 1, "ab");
  // Flips the lowest bit of the previous-tag size. The tag is 11 + 2 = 13 bytes, so the field now
  // says 12.
  wrongPrev[wrongPrev.size() - 1] ^= 1;
  std::string lowOffset = testutil::flvHeader();
  lowOffset[8] = 8;
  struct Case {
    const char* name;
    std::string data;
    FLV::Reader::Status status;
    size_t tags;
    // Where the error is reported: at the bad header field (3 for the version, 5 for the data
    // offset), or at the start of the tag that is damaged. A cut previous-tag size is reported at
    // the field itself, 11 + 2 = 13 bytes after its tag began.
    uint64_t pos;
    const char* says;
  };
  // Strings with zero bytes are built with an explicit length, as a plain literal would end at the
  // first zero. The last row declares an offset of 0x14 = 20 but has only 12 bytes, so the error
  // lies at 9, where the skipped part begins.
  const Case cases[] = {
      {"empty", "", FLV::Reader::NotFLV, 0, 0, "empty"},
      {"short", "FLV\x01", FLV::Reader::NotFLV, 0, 0, "shorter"},
      {"not FLV", "RIFF0000WAVEfmt ", FLV::Reader::NotFLV, 0, 0, "start with FLV"},
      {"version 2", std::string("FLV\x02\x05\0\0\0\x09", 9), FLV::Reader::NotFLV, 0, 3,
       "version 2"},
      {"offset below 9", lowOffset, FLV::Reader::NotFLV, 0, 5, "below 9"},
      {"tag header cut", good + std::string("\x08\x00\x00", 3), FLV::Reader::Bad, 1, good.size(),
       "tag header cut short (3 of 11"},
      {"body cut", good + testutil::flvTag(FLV::tagAudio, 1, "abcdef").substr(0, 14),
       FLV::Reader::Bad, 1, good.size(), "6 body bytes declared, 3 there"},
      {"previous-tag size cut", good + testutil::flvTag(FLV::tagAudio, 1, "ab").substr(0, 15),
       FLV::Reader::Bad, 1, good.size() + 13, "previous-tag size cut short"},
      {"previous-tag size wrong", wrongPrev, FLV::Reader::Bad, 1, good.size(),
       "of 12 after a tag of 13"},
      {"header cut before its data offset", std::string("FLV\x01\x05\0\0\0\x14", 9) + "abc",
       FLV::Reader::Bad, 0, 9, "ends inside its header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FLV::Reader r(c.data.data(), c.data.size());
    FLV::Reader::Status last;
    std::vector<Seen> got = readAll(r, last);
    EXPECT_EQ(last, c.status);
    EXPECT_EQ(got.size(), c.tags);
    EXPECT_EQ(r.errorPos(), c.pos);
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
    FLV::Tag t;
    EXPECT_EQ(r.next(t), c.status);  // and stays there
  }
}

// From a pipe fed a few bytes at a time, the reader resumes wherever a read
// ended and delivers what it delivers from memory; a huge declared size with
// few bytes behind it ends as a cut tag once the writer is gone.
TEST(FlvReader, ResumesAcrossPieces) {
  std::string data = testutil::flvHeader();
  // Body lengths of i * 37 % 300 start with an empty body and vary from tag to tag, so the pieces
  // of the pipe fall at different places within headers, bodies and size fields.
  for (uint32_t i = 0; i < 40; ++i) {
    data += testutil::flvTag(i % 3 ? FLV::tagAudio : FLV::tagVideo, i * 23,
                             std::string(i * 37 % 300, (char)i));
  }
  // Only the 11 header bytes are kept, and the size field at bytes 1 to 3 is then set to the
  // largest 24-bit value. With "abc" behind it, the tag declares 16777215 bytes and has 3.
  std::string huge = testutil::flvTag(FLV::tagVideo, 999, "").substr(0, 11);
  Bit::htob24(&huge[1], 0xFFFFFF);
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut);
    std::string all = data + (cut ? huge + "abc" : "");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([&] {
      for (size_t at = 0; at < all.size();) {
        // Pieces are 1 to 7 bytes long, depending on the position, and the last is cut to what is
        // left.
        size_t n = std::min<size_t>(1 + at % 7, all.size() - at);
        ssize_t w = write(fds[1], all.data() + at, n);
        if (w <= 0) break;
        at += (size_t)w;
      }
      // Closing the write end is what lets the reader see the end of the input. Without it the
      // reader would wait for more bytes for ever.
      close(fds[1]);
    });
    FLV::Reader piped(fds[0]);
    FLV::Reader::Status pipedEnd, memEnd;
    std::vector<Seen> a = readAll(piped, pipedEnd);
    // The join comes before the ASSERT below: leaving the test with the thread still joinable
    // would end the whole program. The read end is closed only after it, so the writer never
    // writes into a pipe without a reader.
    writer.join();
    close(fds[0]);
    // The memory reader gets data without the cut tag, in both rounds. The piped reader must
    // therefore deliver the same whole tags, and only its final status differs.
    FLV::Reader mem(data.data(), data.size());
    std::vector<Seen> b = readAll(mem, memEnd);
    EXPECT_EQ(pipedEnd, cut ? FLV::Reader::Bad : FLV::Reader::End);
    EXPECT_EQ(memEnd, FLV::Reader::End);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].body, b[i].body);
      EXPECT_EQ(a[i].pos, b[i].pos);
      EXPECT_EQ(a[i].time, b[i].time);
    }
    if (cut) {
      // The error points to the start of the cut tag, which is right where the whole tags end.
      EXPECT_EQ(piped.errorPos(), data.size());
    }
  }
}

// An AMF string value: marker 2, a 2-byte big-endian length, then the bytes. The length field
// holds at most 65535. The literal needs its explicit length of 3 because it contains zeros.
std::string amfString(const std::string& s) {
  std::string out("\x02\0\0", 3);
  Bit::htobs(&out[1], (unsigned short)s.size());
  return out + s;
}
// A property name inside an object or array: like a string value, but without the marker byte.
std::string amfKey(const std::string& k) {
  std::string out("\0\0", 2);
  Bit::htobs(&out[0], (unsigned short)k.size());
  return out + k;
}
// An AMF number: marker 0, then the 8 bytes of the double in big-endian order. Filling all 9 bytes
// with zero already sets the marker, and the double's bits go through an integer so that they can
// be swapped.
std::string amfNumber(double v) {
  std::string out(9, '\0');
  uint64_t bits;
  memcpy(&bits, &v, 8);
  Bit::htobll(&out[1], bits);
  return out;
}
// Each level is an array (marker 0x0A) with a count of 1, so its one element is the next array.
// The innermost element is a null (marker 5), which makes the data complete at any depth.
std::string nestedArrays(size_t levels) {
  std::string body = amfString("onMetaData");
  for (size_t i = 0; i < levels; ++i) body += std::string("\x0a\x00\x00\x00\x01", 5);
  return body + "\x05";
}

TEST(FlvScript, OnMetaDataAndItsBounds) {
  // Marker 8 is an array with names: a 4-byte count, the pairs of key and value, then an empty key
  // and marker 9 as the end.
  std::string meta = amfString("onMetaData") + std::string("\x08\0\0\0\x04", 5) + amfKey("width") +
                     amfNumber(640) + amfKey("height") + amfNumber(360) + amfKey("framerate") +
                     amfNumber(29.97) + amfKey("stereo") + std::string("\x01\x01", 2) +
                     std::string("\0\0\x09", 3);
  FLV::ScriptInfo s = FLV::readScript(meta.data(), meta.size());
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.name, "onMetaData");
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.height, 360);
  EXPECT_DOUBLE_EQ(s.framerate, 29.97);
  EXPECT_TRUE(s.hasStereo && s.stereo);
  // A leading "@setDataFrame" string is passed over, and the values are taken from the onMetaData
  // behind it.
  std::string framed = amfString("@setDataFrame") + meta;
  EXPECT_EQ(FLV::readScript(framed.data(), framed.size()).width, 640);
  std::string cue = amfString("onCuePoint") + amfNumber(1);
  s = FLV::readScript(cue.data(), cue.size());
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.name, "onCuePoint");
  EXPECT_EQ(s.width, 0);

  struct Case {
    const char* name;
    std::string data;
    bool ok;
  };
  // The depth limit must turn data away by its nesting alone, as these arrays are otherwise well
  // formed: maxDepth - 1 levels pass and maxDepth fail. With 100000 levels, a parser that recursed
  // without a limit could run out of stack. An empty body counts as good and not as cut.
  const Case cases[] = {
      {"nested just within the bound", nestedArrays(AMF::maxDepth - 1), true},
      {"nested at the bound", nestedArrays(AMF::maxDepth), false},
      {"nested 100000 deep", nestedArrays(100000), false},
      {"object without its end", meta.substr(0, meta.size() - 3), false},
      {"number cut", amfString("onMetaData") + amfNumber(1).substr(0, 5), false},
      {"unknown marker", amfString("onMetaData") + "\x04", false},
      {"array counting more than there is", amfString("x") + std::string("\x0a\0\0\x10\0\x05", 6),
       false},
      {"string past the end",
       std::string("\x02\x00\x09"
                   "abc",
                   6),
       false},
      {"empty", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FLV::readScript(c.data.data(), c.data.size()).ok, c.ok);
  }
}

struct Fed {
  FLV::Demuxer::Result result;
  QXSC::Packet packet;
};

// Builds a tag around the body and hands it to the demuxer, without a reader. bpos is made up by
// the caller and serves as the tag's position too, so tests can look for it in packets and errors.
Fed feed(FLV::Demuxer& d, uint8_t type, uint32_t time, const std::string& body, uint64_t bpos) {
  std::string t = testutil::flvTag(type, time, body);
  FLV::Tag tg;
  tg.type = type;
  tg.time = time;
  // The body starts behind the 11-byte tag header. tg.body points into t, so t has to live until
  // take() has returned.
  tg.body = t.data() + 11;
  tg.size = (uint32_t)body.size();
  tg.pos = bpos;
  Fed f;
  f.result = d.take(tg, bpos, f.packet);
  return f;
}

// One demuxer is fed throughout, so the order matters: metadata and configurations fill the tracks
// first, and the times and counts checked later build on the earlier tags.
TEST(FlvDemuxer, TagsBecomePacketsAndTrackFields) {
  FLV::Demuxer d;
  std::string meta = amfString("onMetaData") + std::string("\x03", 1) + amfKey("framerate") +
                     amfNumber(25) + amfKey("width") + amfNumber(100) + std::string("\0\0\x09", 3);
  EXPECT_EQ(feed(d, FLV::tagScript, 0, meta, 13).result, FLV::Demuxer::None);
  // 0x17 is a key frame of codec 7, and packet type 0 marks the body as the decoder configuration.
  // It fills the track's init and yields no packet.
  EXPECT_EQ(feed(d, FLV::tagVideo, 0, std::string("\x17\0\0\0\0", 5) + avc320, 100).result,
            FLV::Demuxer::None);
  EXPECT_EQ(feed(d, FLV::tagAudio, 0, hex("af001210"), 150).result, FLV::Demuxer::None);
  ASSERT_EQ(d.meta.tracks.size(), 2u);
  QXSC::Track& v = d.meta.tracks[FLV::Demuxer::videoTrack];
  QXSC::Track& a = d.meta.tracks[FLV::Demuxer::audioTrack];
  EXPECT_EQ(v.codec, "H264");
  EXPECT_EQ(v.type, "video");
  EXPECT_EQ(v.init, avc320);
  EXPECT_EQ(v.width, 320);  // the SPS wins over onMetaData
  EXPECT_EQ(v.height, 240);
  // fpks is the frame rate times 1000, so 25 frames a second become 25000.
  EXPECT_EQ(v.fpks, 25000);
  EXPECT_EQ(a.codec, "AAC");
  EXPECT_EQ(a.init, hex("1210"));
  EXPECT_EQ(a.rate, 44100);
  EXPECT_EQ(a.channels, 2);

  // Key frame with a composition offset of 80, a B frame with -40, and
  // frame types that are no key frames.
  Fed k = feed(d, FLV::tagVideo, 40, hex("1701000050") + "KEYDATA", 200);
  ASSERT_EQ(k.result, FLV::Demuxer::Packet);
  EXPECT_EQ(k.packet.getTime(), 40u);
  EXPECT_EQ(k.packet.getTrackId(), 1);
  EXPECT_EQ(k.packet.getInt("offset"), 80);
  EXPECT_TRUE(k.packet.hasMember("keyframe"));
  EXPECT_EQ(k.packet.getInt("bpos"), 200);
  std::string data;
  k.packet.getString("data", data);
  EXPECT_EQ(data, "KEYDATA");
  Fed b = feed(d, FLV::tagVideo, 80, hex("2701ffffd8") + "B", 300);
  ASSERT_EQ(b.result, FLV::Demuxer::Packet);
  EXPECT_EQ(b.packet.getInt("offset"), -40);
  EXPECT_FALSE(b.packet.hasMember("keyframe"));
  // Frame type 4 gives a packet but isn't marked as a key frame: only type 1 is.
  Fed g = feed(d, FLV::tagVideo, 120, hex("4701000000") + "G", 400);
  EXPECT_FALSE(g.packet.hasMember("keyframe"));
  // These three carry no picture and give no packet: frame type 5 is a command, packet type 2 ends
  // the sequence, and the last has a header with nothing behind it.
  EXPECT_EQ(feed(d, FLV::tagVideo, 120, hex("5701"), 450).result, FLV::Demuxer::None);
  EXPECT_EQ(feed(d, FLV::tagVideo, 120, hex("1702000000"), 460).result, FLV::Demuxer::None);
  EXPECT_EQ(feed(d, FLV::tagVideo, 120, hex("2701000000"), 470).result, FLV::Demuxer::None);
  Fed au = feed(d, FLV::tagAudio, 50, hex("af01") + "AU", 500);
  ASSERT_EQ(au.result, FLV::Demuxer::Packet);
  EXPECT_EQ(au.packet.getTrackId(), 2);
  EXPECT_FALSE(au.packet.hasMember("keyframe"));
  au.packet.getString("data", data);
  EXPECT_EQ(data, "AU");

  // Keys are the key frames; every packet is in the index.
  ASSERT_EQ(v.keys.size(), 1u);
  EXPECT_EQ(v.keys[0].getTime(), 40u);
  EXPECT_EQ(v.keys[0].getBpos(), 200u);
  // The three packets so far are those at 40, 80 and 120. The tags that gave None must not be
  // counted.
  EXPECT_EQ(v.parts.size(), 3u);
  EXPECT_EQ(a.parts.size(), 1u);

  // A tag that goes back in time is kept at the time reached.
  {
    testutil::StderrCapture err;
    // The last packet was at 120, so a tag at 60 is moved up to 120. Its data is kept and it
    // enters the index as a fourth part, which keeps the times of a track from falling.
    Fed back = feed(d, FLV::tagVideo, 60, hex("2701000000") + "late", 600);
    ASSERT_EQ(back.result, FLV::Demuxer::Packet);
    EXPECT_EQ(back.packet.getTime(), 120u);
    EXPECT_NE(err.text().find("goes back in time"), std::string::npos);
  }
  EXPECT_EQ(v.parts.size(), 4u);

  // Damage names the tag's position.
  EXPECT_EQ(feed(d, FLV::tagVideo, 200, hex("1700000000") + avc320.substr(0, 12), 777).result,
            FLV::Demuxer::Bad);
  EXPECT_EQ(d.errorPos(), 777u);
  EXPECT_NE(d.error().find("AVC"), std::string::npos);
  EXPECT_EQ(feed(d, FLV::tagAudio, 200, hex("af0012"), 888).result, FLV::Demuxer::Bad);
  EXPECT_EQ(d.errorPos(), 888u);
  EXPECT_EQ(feed(d, FLV::tagScript, 200, nestedArrays(100000), 999).result, FLV::Demuxer::Bad);
  EXPECT_EQ(d.errorPos(), 999u);
}

// Codecs ffmpeg cannot make: VP6 keeps its adjustment byte as init, H.263
// and Screen Video take their size from the frame.
TEST(FlvDemuxer, VideoFieldsFromOtherCodecs) {
  struct Case {
    const char* name;
    std::string body;
    const char* codec;
    std::string init, data;
    int width, height;
  };
  // VP6 loses two bytes, the flags and the adjustment byte that becomes init. The others lose only
  // the flags byte, so the bytes that held the size stay in the packet's data. Without a size in
  // onMetaData, VP6 is left at 0 by 0.
  const Case cases[] = {
      {"VP6", hex("1412") + "vp6", "VP6", hex("12"), "vp6", 0, 0},
      {"VP6 with alpha", hex("2500") + "alpha", "VP6Alpha", hex("00"), "alpha", 0, 0},
      {"H.263", hex("12") + hex("0000800280"), "H263", "", hex("0000800280"), 320, 240},
      {"Screen Video", hex("13") + hex("10a01078") + "s", "ScreenVideo1", "", hex("10a01078") + "s",
       160, 120},
      {"Screen Video 2", hex("16") + hex("10a01078"), "ScreenVideo2", "", hex("10a01078"), 160,
       120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FLV::Demuxer d;
    Fed f = feed(d, FLV::tagVideo, 0, c.body, 1);
    ASSERT_EQ(f.result, FLV::Demuxer::Packet);
    EXPECT_EQ(f.packet.hasMember("keyframe"), ((uint8_t)c.body[0] >> 4) == FLV::frameKey);
    std::string data;
    f.packet.getString("data", data);
    EXPECT_EQ(data, c.data);
    QXSC::Track& t = d.meta.tracks[FLV::Demuxer::videoTrack];
    EXPECT_EQ(t.codec, c.codec);
    EXPECT_EQ(t.init, c.init);
    EXPECT_EQ(t.width, c.width);
    EXPECT_EQ(t.height, c.height);
    // The codec name must lead back to the id in the low four bits of the flags byte.
    EXPECT_EQ(FLV::videoCodecId(t.codec), (uint8_t)c.body[0] & 15);
  }
}

TEST(FlvDemuxer, AudioFieldsFromTheTagOrTheFrames) {
  struct Case {
    const char* name;
    std::string body;
    const char* codec;
    int rate, size, channels;
  };
  // An MP3 frame header wins over the flags: 0x2E says 44100, but fffb94c4 says 48000 mono.
  // Without a frame header the flags count, so 0x2F gives 44100, 16-bit stereo. 0x34 is codec 3
  // with rate index 1 and both low bits clear: 11025, 8-bit mono.
  const Case cases[] = {
      {"MP3 48 kHz in the 44 kHz bits", hex("2e") + hex("fffb94c4") + "xx", "MP3", 48000, 16, 1},
      {"MP3 without a frame header", hex("2f") + "xxxx", "MP3", 44100, 16, 2},
      {"PCM 8-bit mono 11 kHz", hex("34") + "pcm", "PCM", 11025, 8, 1},
      {"Nellymoser 8 kHz", hex("52") + "n", "Nellymoser", 8000, 16, 1},
      {"Speex", hex("b6") + "s", "Speex", 16000, 16, 1},
      {"A-law", hex("72") + "a", "ALAW", 8000, 16, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FLV::Demuxer d;
    EXPECT_EQ(feed(d, FLV::tagAudio, 0, c.body, 1).result, FLV::Demuxer::Packet);
    QXSC::Track& t = d.meta.tracks[FLV::Demuxer::audioTrack];
    EXPECT_EQ(t.codec, c.codec);
    EXPECT_EQ(t.rate, c.rate);
    EXPECT_EQ(t.size, c.size);
    EXPECT_EQ(t.channels, c.channels);
    // The track's fields must give back the exact flags byte they came from, even for MP3 at
    // 48000, which shares the 44100 bits.
    EXPECT_EQ(FLV::audioFlags(t.codec, t.rate, t.size, t.channels), (uint8_t)c.body[0]);
  }
  FLV::Demuxer d;
  testutil::LevelGuard quiet(DIAG_FAIL);
  // Audio codec 9 and video codec 12 have no name, and the third tag has an extra bit, 0x20, set
  // in its type. All three are skipped without an error, and none may leave a track behind.
  EXPECT_EQ(feed(d, FLV::tagAudio, 0, hex("9f") + "x", 1).result, FLV::Demuxer::None);
  EXPECT_EQ(feed(d, FLV::tagVideo, 0, hex("1c") + "x", 1).result, FLV::Demuxer::None);
  EXPECT_EQ(feed(d, FLV::tagAudio | 0x20, 0, hex("2f") + "x", 1).result, FLV::Demuxer::None);
  EXPECT_TRUE(d.meta.tracks.empty());
}

}  // namespace
