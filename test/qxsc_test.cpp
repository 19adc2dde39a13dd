// Container packets and the in-place QXMI scanner.
#include "qxsc.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bit.h"
#include "gtest/gtest.h"
#include "json.h"
#include "socket.h"
#include "test_util.h"

namespace {

// Hand-made QXMI, so that the scanner is tested against the byte layout
// itself rather than against the encoder.
std::string I(long long v) {
  // An integer is the marker byte 0x01 followed by eight big-endian bytes, nine in all. The cast
  // keeps the two's complement pattern, so -7 is written as FF FF FF FF FF FF FF F9.
  std::string s(9, '\0');
  s[0] = 0x01;
  Bit::htobll(&s[1], (unsigned long long)v);
  return s;
}
// A string is the marker byte 0x02, a four-byte big-endian length and the bytes themselves, with
// no terminating zero: S("abc") is 02 00 00 00 03 61 62 63.
std::string S(const std::string& v) {
  std::string s(5, '\0');
  s[0] = 0x02;
  Bit::htobl(&s[1], (unsigned long)v.size());
  return s + v;
}
// A member is a two-byte key length, the key without a marker, then a complete value. An empty key
// therefore starts with 00 00, the same two bytes that open kEnd.
std::string M(const std::string& key, const std::string& value) {
  std::string s(2, '\0');
  Bit::htobs(&s[0], (unsigned short)key.size());
  return s + key + value;
}
// The explicit length 3 is needed because the literal starts with zero bytes; the constructor
// taking a plain C string would stop at once and give an empty string.
const std::string kEnd("\0\0\xEE", 3);
// The object stores neither a member count nor a byte size. A reader has to step over each member
// in turn until it meets kEnd, which is why one value that cannot be skipped hides everything
// behind it.
std::string O(const std::vector<std::string>& members) {
  std::string s("\xE0");
  for (const std::string& m : members) s += m;
  return s + kEnd;
}
// Elements are bare values without names, closed by the same three bytes as an object. An empty
// array is thus four bytes: 0A 00 00 EE.
std::string A(const std::vector<std::string>& elements) {
  std::string s("\x0A");
  for (const std::string& e : elements) s += e;
  return s + kEnd;
}

// The bytes in a heap block of exactly their size, so that AddressSanitizer
// reports any read past the end.
class Exact {
 public:
  explicit Exact(const std::string& s) : bytes_(s.begin(), s.end()) {}
  // The scan points into bytes_, so this object has to outlive the scan and everything derived
  // from it. Empty input is passed as a null pointer with size 0, whatever data() would return for
  // an empty vector.
  QXSC::Scan scan() { return QXSC::Scan(bytes_.empty() ? nullptr : bytes_.data(), bytes_.size()); }
  char* data() { return bytes_.data(); }
  unsigned int size() const { return (unsigned int)bytes_.size(); }

 private:
  std::vector<char> bytes_;
};

// A sample with every type and a nested container before the last member.
std::string sample() {
  // The whole object is 108 bytes. Reaching "last" means skipping 61 bytes of "nest", whose array
  // holds an integer, a string, an empty array and an object.
  return O({M("int", I(-7)), M("str", S("hello")),
            M("nest", O({M("arr", A({I(1), S("x"), A({}), O({M("k", I(2))})})), M("e", O({}))})),
            M("last", S("end"))});
}

// Calls everything a scan offers, recursing into what it finds, so that a
// bad walk anywhere shows up under the sanitizers.
void exercise(const QXSC::Scan& s, int depth = 0) {
  (void)s.getType();
  (void)s.asBool();
  (void)s.asInt();
  (void)s.asString();
  // Both outputs are left uninitialised because getString has to set them for any kind of value,
  // with null and 0 when there is no whole string.
  char* out;
  unsigned int len;
  s.getString(out, len);
  (void)s.toPrettyString(0);
  (void)s.getMember("str");
  (void)s.hasMember(std::string("last"));
  unsigned int n = s.getSize();
  // Calls at depth 5 still use the accessors above but go no deeper, which keeps the work finite
  // on input with thousands of nested containers.
  if (depth > 4) return;
  // The loop runs two indices past the last one, so that lookups beyond the end are walked too. A
  // value of size 0 is still asked for indices 0 and 1.
  for (unsigned int i = 0; i <= n + 1; ++i) {
    (void)s.getIndiceName(i);
    exercise(s.getIndice(i), depth + 1);
  }
}

// The array rendering as a literal per-index walk (element i looked up
// from the start each time), to check the one-walk rendering against it.
std::string arrayByIndex(const QXSC::Scan& s, unsigned int indent) {
  // This is the reference for toPrettyString on arrays, so it has to produce the same separators
  // and indentation byte for byte.
  std::string r = "[\n";
  for (unsigned int i = 0;; ++i) {
    QXSC::Scan e = s.getIndice(i);
    // An index without a value gives a scan of type 0, which ends the loop. getSize is not
    // consulted, so the reference does not depend on the counting walk.
    if (!e.getType()) break;
    // The separator is written before each element but the first. An empty array therefore yields
    // just the two line breaks, "[\n\n]".
    if (i) r += ",\n";
    r += std::string(indent + 2, ' ') + e.toPrettyString(indent + 2);
  }
  return r + "\n" + std::string(indent, ' ') + "]";
}

}  // namespace

// ------------------------------------------------------------------ Scan

TEST(QxscScan, MemberLookupOnlyInObjects) {
  // An integer, a string, an array and no bytes at all: a name lookup on each has to give an empty
  // scan rather than read the bytes as members.
  const std::string notObjects[] = {I(5), S("abc"), A({I(1)}), ""};
  for (const std::string& bytes : notObjects) {
    Exact e(bytes);
    EXPECT_FALSE(e.scan().getMember("a"));
    EXPECT_FALSE(e.scan().hasMember("a", 1));
  }
  EXPECT_FALSE(QXSC::Scan().getMember("a"));
  EXPECT_EQ(QXSC::Scan().getType(), 0);
}

// Each lookup walks the sample from its start, so finding "last" proves that the integer, the
// string and the nested object before it were all stepped over by the right number of bytes.
TEST(QxscScan, LookupSkipsEveryKindOfValue) {
  Exact e(sample());
  QXSC::Scan s = e.scan();
  EXPECT_EQ(s.getMember("last").asString(), "end");
  EXPECT_EQ(s.getMember("int").asInt(), -7);
  // Index 3 is the fourth element of "arr", behind the integer, the string and the empty array, so
  // an empty container has to count as one element and be skipped whole.
  EXPECT_EQ(s.getMember(std::string("nest")).getMember("arr").getIndice(3).getMember("k").asInt(),
            2);
  // A name has to match in full: neither a shorter nor a longer key that shares the beginning of
  // "last" may find it.
  EXPECT_FALSE(s.getMember("las"));
  EXPECT_FALSE(s.getMember("lastx"));
  EXPECT_FALSE(s.getMember("k"));  // not a member of the top level
  // Only the top-level members count; the two members inside "nest" and the elements of "arr" do
  // not.
  EXPECT_EQ(s.getSize(), 4u);
  EXPECT_EQ(s.getIndiceName(2), "nest");
  EXPECT_EQ(s.getIndice(3).asString(), "end");
  // Indices start at 0, so 4 is the first one past the end of four members. It gives an empty
  // scan, and the matching name is an empty string.
  EXPECT_FALSE(s.getIndice(4));
  EXPECT_EQ(s.getIndiceName(4), "");
  // The derived scan reaches to the parent's end.
  QXSC::Scan last = s.getMember("last");
  EXPECT_EQ(last.getType(), 0x02);
  char* str;
  unsigned int len;
  last.getString(str, len);
  EXPECT_EQ(std::string(str, len), "end");
  // The sample ends with the three bytes of "end" and the three bytes of kEnd, so the pointer must
  // be at offset 108 - 6 = 102.
  EXPECT_EQ(str, e.data() + e.size() - 3 - 3);  // points into the bytes
}

TEST(QxscScan, DuplicateNamesFirstFoundBothIndexed) {
  // Lookup by name returns the first match, while lookup by index still reaches both members, each
  // under the same name.
  Exact e(O({M("a", I(1)), M("a", I(2))}));
  EXPECT_EQ(e.scan().getMember("a").asInt(), 1);
  EXPECT_EQ(e.scan().getIndice(1).asInt(), 2);
  EXPECT_EQ(e.scan().getIndiceName(1), "a");
  // 0xFF objects read exactly like 0xE0 ones.
  std::string ff = O({M("b", I(3))});
  // Changing the opening byte alone is enough; the members and the closing bytes stay the same for
  // both object markers.
  ff[0] = (char)0xFF;
  Exact f(ff);
  EXPECT_EQ(f.scan().getMember("b").asInt(), 3);
  EXPECT_EQ(f.scan().getSize(), 1u);
}

TEST(QxscScan, NamesCompareAsStrncmp) {
  // Names must have equal lengths and are then compared as C text, which stops at a shared zero
  // byte. The length check also keeps the three-byte name "a\0b" apart from "ab".
  Exact e(O({M(std::string("a\0b", 3), I(1)), M("ab", I(2))}));
  EXPECT_EQ(e.scan().getMember(std::string("a\0c", 3)).asInt(), 1);  // equal up to the zero
  EXPECT_EQ(e.scan().getMember("ab").asInt(), 2);
  EXPECT_FALSE(e.scan().getMember(std::string("ab\0", 3)));  // length differs
}

TEST(QxscScan, EmptyNameReadsAsEndOfObject) {
  // The key length 00 00 alone ends the object, even though the third byte here is 0x01 and not
  // 0xEE. The member "a" behind it cannot be reached, and the object converts to false like an
  // empty one.
  Exact e(O({M("", I(1)), M("a", I(2))}));
  EXPECT_EQ(e.scan().getSize(), 0u);
  EXPECT_FALSE(e.scan().getMember("a"));
  EXPECT_FALSE(e.scan().asBool());
}

TEST(QxscScan, Sizes) {
  struct Case {
    const char* name;
    std::string bytes;
    unsigned int size;
  };
  // Integers and strings have size 0; only containers are counted. In the unknown-marker case the
  // integer and the 0x07 byte give 2, and the bytes after 0x07 are not looked at. An object with
  // one whole member followed by a single byte, too few for the next name length, gives 0 and not
  // 1.
  const Case cases[] = {
      {"empty object", O({}), 0},
      {"empty array", A({}), 0},
      {"integer", I(3), 0},
      {"string", S("abc"), 0},
      {"array", A({I(1), S("a"), O({})}), 3},
      {"object", O({M("a", I(1)), M("b", A({}))}), 2},
      // An element that cannot be skipped is counted, then the walk stops.
      {"array with unknown marker", std::string("\x0A\x01") + std::string(8, '\0') + "\x07\x01\x01",
       2},
      {"object cut in a name length",
       std::string("\xE0\0\x01"
                   "a",
                   4) +
           I(1) + std::string(1, '\0'),
       0},
      {"object cut after its marker", "\xE0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exact e(c.bytes);
    EXPECT_EQ(e.scan().getSize(), c.size);
  }
}

TEST(QxscScan, Conversions) {
  struct Case {
    const char* name;
    std::string bytes;
    // The results expected from asBool, asInt and asString for the same bytes.
    bool b;
    long long i;
    std::string s;
  };
  // An integer is true when it is not 0, a string when it is not empty (so "0" is true), a
  // container when it has something in it. Text is read as a number with leading blanks and a sign
  // allowed, and its prefix picks the base: "0x1F" is 16 + 15 = 31, "017" is 8 + 7 = 15, and "08"
  // stops at the 8 and gives 0. Values out of range clamp to the 64-bit limits, and the lower
  // limit is written as a subtraction because 9223372036854775808 does not fit a long long
  // literal.
  const Case cases[] = {
      {"int 0", I(0), false, 0, "0"},
      {"int -7", I(-7), true, -7, "-7"},
      {"int max", I(9223372036854775807LL), true, 9223372036854775807LL, "9223372036854775807"},
      {"empty string", S(""), false, 0, ""},
      {"string 0", S("0"), true, 0, "0"},
      {"decimal", S("42"), true, 42, "42"},
      {"hex", S("0x1F"), true, 31, "0x1F"},
      {"octal", S("017"), true, 15, "017"},
      {"negative", S("-5"), true, -5, "-5"},
      {"letters", S("abc"), true, 0, "abc"},
      {"space and plus", S(" \t+12z"), true, 12, " \t+12z"},
      {"0x without digits", S("0x"), true, 0, "0x"},
      {"0x then non-hex", S("0xg"), true, 0, "0xg"},
      {"bad octal digit", S("08"), true, 0, "08"},
      {"too big clamps", S("99999999999999999999"), true, 9223372036854775807LL,
       "99999999999999999999"},
      {"most negative", S("-9223372036854775808"), true, (-9223372036854775807LL - 1),
       "-9223372036854775808"},
      {"too small clamps", S("-99999999999999999999"), true, (-9223372036854775807LL - 1),
       "-99999999999999999999"},
      {"empty array", A({}), false, 0, ""},
      {"array", A({I(0)}), true, 0, ""},
      {"empty object", O({}), false, 0, ""},
      {"object", O({M("a", I(0))}), true, 0, ""},
      {"unknown marker", "\x07\x01", false, 0, ""},
      {"cut integer", std::string("\x01\0\0\x05", 4), false, 0, "0"},
      {"cut string",
       std::string("\x02\0\0\0\x05"
                   "12",
                   7),
       false, 0, ""},
      {"cut string length", std::string("\x02\0\0", 3), false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exact e(c.bytes);
    EXPECT_EQ(e.scan().asBool(), c.b);
    EXPECT_EQ(e.scan().asInt(), c.i);
    EXPECT_EQ(e.scan().asString(), c.s);
  }
}

TEST(QxscScan, NumberParsingStopsAtTheStringsEnd) {
  // The digits after the string's last byte belong to the next member.
  Exact e(O({M("a", S("12")), M("3", I(4))}));
  EXPECT_EQ(e.scan().getMember("a").asInt(), 12);
  // Only the string's own bytes: a length of 1 over "12" reads 1.
  Exact f(
      std::string("\x02\0\0\0\x01"
                  "12",
                  7));
  EXPECT_EQ(f.scan().asInt(), 1);
}

TEST(QxscScan, GetStringOnlyForWholeStrings) {
  // The third entry announces nine bytes but holds three. Such a string counts as no string at
  // all, rather than as a shortened one.
  const std::string notStrings[] = {I(1), O({}),
                                    std::string("\x02\0\0\0\x09"
                                                "abc",
                                                8),
                                    ""};
  for (const std::string& bytes : notStrings) {
    Exact e(bytes);
    // The outputs start with values that are not expected, so the test fails if getString returns
    // without writing them.
    char* out = (char*)1;
    unsigned int len = 7;
    e.scan().getString(out, len);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);
  }
}

TEST(QxscScan, PrettyStringTexts) {
  struct Case {
    const char* name;
    std::string bytes;
    // The column of the closing bracket. Members are placed two columns further in, and the
    // opening bracket is not indented because it follows text that is already on the line.
    unsigned int indent;
    std::string text;
  };
  // With indent 2, members stand at column 4, the array's elements at 6 and the inner object's
  // member at 8. String values of up to 250 bytes are printed with escapes, and from 251 on only
  // their size is given, while names are printed unescaped. A walk that breaks off inside an
  // object ends with "}" and a remark on the same line, but an array just closes after the "Error"
  // element.
  const Case cases[] = {
      {"example object", O({M("a", I(1)), M("b", S("x"))}), 0, "{\n  \"a\": 1,\n  \"b\": \"x\"\n}"},
      {"empty object", O({}), 0, "{\n\n}"},
      {"empty array", A({}), 0, "[\n\n]"},
      {"nested at indent 2", O({M("l", A({I(1), O({M("k", S(""))})}))}), 2,
       "{\n    \"l\": [\n      1,\n      {\n        \"k\": \"\"\n      }\n    ]\n  }"},
      {"escapes", S(std::string("a\b\t\n\f\r\"\\\x1F\xE9\x7F~", 12)), 0,
       "\"a\\b\\t\\n\\f\\r\\\"\\\\\\u001F\\u00E9\\u007F~\""},
      {"250 bytes", S(std::string(250, 'y')), 0, "\"" + std::string(250, 'y') + "\""},
      {"251 bytes", S(std::string(251, 'y')), 0, "\"251 bytes of data\""},
      {"names as stored", O({M("q\"", I(0))}), 0, "{\n  \"q\"\": 0\n}"},
      {"unknown marker", "\x07", 0, "Error"},
      {"nothing", "", 0, "Error"},
      {"object cut in a name length",
       std::string("\xE0\0\x01"
                   "a",
                   4) +
           I(1) + std::string(1, '\0'),
       0, "{\n  \"a\": 1} //walked out of object here"},
      {"member that cannot be skipped", O({M("a", I(1)), M("b", "\x07"), M("c", I(2))}), 0,
       "{\n  \"a\": 1,\n  \"b\": Error} //could not locate next object"},
      {"array stops at unknown element", A({I(1), "\x07", I(2)}), 0, "[\n  1,\n  Error\n]"},
      {"cut integer", std::string("\x01\0\0", 3), 0, "0"},
      {"cut string",
       std::string("\x02\0\0\0\x05"
                   "ab",
                   7),
       0, "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exact e(c.bytes);
    EXPECT_EQ(e.scan().toPrettyString(c.indent), c.text);
  }
}

TEST(QxscScan, ArrayRenderingMatchesPerIndexWalkWhenCut) {
  // The array is 367 bytes long and mixes nested containers with a 300-byte string, which is
  // rendered as a size rather than as text.
  const std::string full =
      A({I(1), S("ab"), A({I(2), O({M("z", I(3))})}), O({}), S(std::string(300, 'q')), I(4)});
  // The cuts start at one byte, where the array marker is present. With no bytes toPrettyString
  // gives "Error", while arrayByIndex writes its brackets regardless.
  for (size_t n = 1; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    Exact e(full.substr(0, n));
    EXPECT_EQ(e.scan().toPrettyString(4), arrayByIndex(e.scan(), 4));
  }
}

// Every cut and every flipped byte of a sample: nothing reads past the end
// (the sanitizers watch), and a cut never yields a member that lies beyond.
TEST(QxscScan, CutAndFlippedBytesStayInBounds) {
  const std::string full = sample();
  for (size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    Exact e(full.substr(0, n));
    exercise(e.scan());
    // The value of "last" ends three bytes before the end of the sample. From that length on, 105
    // of 108 bytes, the string is whole although the object is not closed, so finding it is
    // allowed.
    if (n < full.size() - 3) {
      EXPECT_NE(e.scan().getMember("last").asString(), "end");
    }
  }
  for (size_t i = 0; i < full.size(); ++i) {
    // The masks flip the lowest bit, the highest bit and all eight, so that a length field changes
    // slightly, hugely or completely and markers turn into other values.
    for (unsigned char x : {0x01, 0x80, 0xFF}) {
      // A fresh copy for each mask keeps exactly one byte different from the sample.
      std::string bent = full;
      bent[i] = (char)(bent[i] ^ x);
      Exact e(bent);
      exercise(e.scan());
    }
  }
}

TEST(QxscScan, DeepNestingIsBounded) {
  for (char marker : {'\x0A', '\xE0'}) {
    // The containers are opened 200000 times and never closed. Recursion without a limit would
    // exhaust the stack on such input.
    std::string deep;
    for (int i = 0; i < 200000; ++i) {
      deep += marker;
      // Inside an object each nested value needs a name, so the one-letter key "k" is put between
      // the markers. Arrays nest by repeating the marker alone.
      if (marker == '\xE0') deep += std::string("\0\x01k", 3);
    }
    Exact e(deep);
    QXSC::Scan s = e.scan();
    std::string text = s.toPrettyString(0);
    // The rendering shows "Error" at the place where the depth limit stops it.
    EXPECT_NE(text.find("Error"), std::string::npos);
    EXPECT_LT(text.size(), 4000000u);  // stopped near the bound, not at the bottom
    exercise(s);
    // A lookup past a too-deep value finds nothing rather than recursing.
    std::string wrapped = O({M("d", deep), M("after", I(1))});
    Exact w(wrapped);
    EXPECT_FALSE(w.scan().getMember("after"));
  }
  // Nesting at the bound is still walked.
  std::string ok;
  // The member "d" holds exactly JSON::maxDepth nested arrays, each with its closing bytes, so the
  // lookup has to step over it and reach "after". A stricter limit in the skipping code would fail
  // here.
  for (unsigned int i = 0; i < JSON::maxDepth; ++i) ok += '\x0A';
  for (unsigned int i = 0; i < JSON::maxDepth; ++i) ok += kEnd;
  Exact e(O({M("d", ok), M("after", I(1))}));
  EXPECT_EQ(e.scan().getMember("after").asInt(), 1);
}

TEST(QxscScan, AsJsonDecodesInPlace) {
  Exact e(O({M("a", I(1)), M("b", A({S("x")}))}));
  // The result is a JSON tree built from the same bytes that the scan points at. A scan without
  // bytes decodes to JSON null.
  JSON::Value v = e.scan().asJSON();
  EXPECT_EQ(v.toString(), "{\"a\":1,\"b\":[\"x\"]}");
  EXPECT_TRUE(QXSC::Scan().asJSON().isNull());
}

TEST(QxscScan, ReadsWhatTheEncoderWrites) {
  // The other scan tests use hand-made bytes; this one checks that the encoder in JSON::Value and
  // the scanner agree on the layout.
  JSON::Value v;
  v["name"] = "vorn";
  v["n"] = 12345;
  v["list"].append(1);
  v["list"].append("two");
  // A boolean comes back from the packed form as the integer 1, which is what the lookup of "deep"
  // below expects.
  v["sub"]["deep"] = true;
  std::string packed = v.toPacked();
  Exact e(packed);
  QXSC::Scan s = e.scan();
  EXPECT_EQ(s.getMember("name").asString(), "vorn");
  EXPECT_EQ(s.getMember("n").asInt(), 12345);
  EXPECT_EQ(s.getMember("list").getIndice(1).asString(), "two");
  EXPECT_EQ(s.getMember("sub").getMember("deep").asInt(), 1);
  // Decoding through the scan and packing again must reproduce the same bytes, so the round trip
  // loses nothing for this value.
  EXPECT_EQ(s.asJSON().toPacked(), packed);
}

// ---------------------------------------------------------------- Packet

namespace {

// A packet from its magic and body, with the length field filled in.
std::string packet(const char* magic, const std::string& body) {
  // The length field holds the size of the body without the eight bytes of magic and length. An
  // empty object, four bytes, makes a packet of 12 bytes whose field says 4.
  std::string s(magic, 4);
  s += std::string(4, '\0');
  Bit::htobl(&s[4], (unsigned long)body.size());
  return s + body;
}
// The twelve bytes that stand before the object in a QXP2 packet: the track in four bytes, then
// the time in eight. Passed as part of the body, they are included in the length field and put the
// object at offset 20.
std::string header2(unsigned long track, unsigned long long time) {
  std::string s(12, '\0');
  Bit::htobl(&s[0], track);
  Bit::htobll(&s[4], time);
  return s;
}

// What stderr shows while f runs with every message printed.
template <typename F>
std::string messages(F f) {
  // Both helpers act until the function returns, so f has to do its printing before it comes back.
  // Their effect ends with this call, and a quieter level set by the caller applies again.
  testutil::LevelGuard level(DIAG_DONTEVEN);
  testutil::StderrCapture capture;
  f();
  return capture.text();
}

// Multiplying by 7 modulo 256 runs through every byte value before repeating, so the payload
// contains zeros, 0x0A and the other marker bytes. They must be carried as plain data.
std::string payload1234() {
  std::string s(1234, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = (char)(i * 7);
  return s;
}

}  // namespace

TEST(QxscPacket, GenericFillWritesTheExactBytes) {
  const std::string data = payload1234();
  const std::string keyframe = M("keyframe", I(1));
  const std::string dataMember = M("data", S(data));
  struct Case {
    const char* name;
    long long offset;
    unsigned long bytePos;
    std::string members;
    size_t size;
  };
  // The first size is 20 header bytes, 1 for the object marker, 19 for "keyframe", 11 + 1234 for
  // "data" and 3 for the end, 1288 in all. The offset (17 bytes) and bpos (15 bytes) members are
  // written only when they are not zero, which gives 1320.
  const Case cases[] = {
      {"keyframe", 0, 0, keyframe + dataMember, 1288},
      {"offset and bpos", 40, 7000, M("offset", I(40)) + M("bpos", I(7000)) + keyframe + dataMember,
       1320},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QXSC::Packet p;
    p.genericFill(2000, c.offset, 1, data.data(), 1234, c.bytePos, true);
    // The order of the members matters because the comparison is byte for byte: offset, bpos,
    // keyframe, then data last.
    const std::string want = packet("QXP2", header2(1, 2000) + "\xE0" + c.members + kEnd);
    ASSERT_EQ(want.size(), c.size);
    ASSERT_EQ(p.getDataLen(), (int)c.size);
    EXPECT_EQ(std::string(p.getData(), c.size), want);
    EXPECT_TRUE(p);
    // A QXP2 packet reports version 3; version 2 belongs to QXPD.
    EXPECT_EQ(p.getVersion(), 3);
    EXPECT_EQ(p.getTime(), 2000u);
    EXPECT_EQ(p.getTrackId(), 1);
    EXPECT_TRUE(p.hasMember("keyframe"));
    EXPECT_EQ(p.getPayloadLen(), (int)c.size - 20);
    // In the first case neither "offset" nor "bpos" is in the packet, and a missing member reads
    // as 0, the same value that caused it to be left out.
    EXPECT_EQ(p.getInt("offset"), c.offset);
    EXPECT_EQ(p.getInt("bpos"), (int)c.bytePos);
    EXPECT_EQ(p.toSummary(), "1@2000: 1234 bytes (keyframe)");
    char* out;
    unsigned int len;
    p.getString("data", out, len);
    EXPECT_EQ(out, p.getData() + c.size - 3 - 1234);  // in the packet, no copy
    EXPECT_EQ(len, 1234u);
  }
}

TEST(QxscPacket, GenericFillVariants) {
  QXSC::Packet p;
  // The time -1 is stored as 64 one bits, the track 0x100000005 keeps its low 32 bits and becomes
  // 5, and a null data pointer gives three zero bytes. Without the keyframe flag the member is
  // left out rather than written as 0.
  p.genericFill(-1, 0, 0x100000005LL, nullptr, 3, 0, false);
  EXPECT_EQ(std::string(p.getData(), p.getDataLen()),
            packet("QXP2", header2(5, ~0ull) + "\xE0" + M("data", S(std::string(3, '\0'))) + kEnd));
  EXPECT_EQ(p.toSummary(), "5@18446744073709551615: 3 bytes");
  EXPECT_FALSE(p.getFlag("keyframe"));

  // Zero and negative sizes are refused, and so is 0xFFFFFFFF, which fits in 32 bits but leaves no
  // room for the header and the object around the data.
  for (long long bad : {0LL, -5LL, 0xFFFFFFFFLL}) {
    SCOPED_TRACE(bad);
    std::string err = messages([&] { p.genericFill(1, 0, 1, nullptr, bad, 0, false); });
    EXPECT_NE(err.find("Attempted to fill a packet with " + std::to_string(bad) + " bytes!"),
              std::string::npos);
    // A refused fill also drops what the packet held before; on the first pass that is the
    // three-byte packet from above.
    EXPECT_EQ(p.getData(), nullptr);
    EXPECT_FALSE(p);
  }
}

TEST(QxscPacket, Validity) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    // Part of the message expected from the check. An empty text is found in any output, so for
    // valid packets this proves nothing about what is printed.
    const char* message;
  };
  std::string wraps = packet("QXSC", O({}) + "1234");
  Bit::htobl(&wraps[4], 0xFFFFFFF8ul);  // + 8 wraps to 0 in 32 bits
  std::string wrapsMore = wraps;
  // Added to 8 in 32 bits this would wrap to 7, less than the bytes at hand, and the packet would
  // look complete. The sum has to be made in a wider type for the mismatch to be seen.
  Bit::htobl(&wrapsMore[4], 0xFFFFFFFFul);
  // The length field may announce fewer bytes than are given, as with the trailing "xyz", but not
  // more.
  const Case cases[] = {
      {"whole", packet("QXSC", O({})), true, ""},
      {"extra bytes count as payload", packet("QXCM", O({})) + "xyz", true, ""},
      {"7 bytes", std::string("QXSC\0\0\0", 7), false, "Datalen < 8"},
      {"unknown magic", packet("QXZZ", O({})), false, "No valid version"},
      {"short", packet("QXPD", O({})).substr(0, 10), false, "Length mismatch"},
      {"length field 0xFFFFFFF8", wraps, false, "Length mismatch"},
      {"length field 0xFFFFFFFF", wrapsMore, false, "Length mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exact e(c.bytes);
    testutil::LevelGuard quiet(0);
    QXSC::Packet p(e.data(), e.size(), true);
    bool valid = false;
    // The conversion to bool is what performs the check and prints the reason, so the capture goes
    // around it and not around the constructor.
    std::string err = messages([&] { valid = (bool)p; });
    EXPECT_EQ(valid, c.valid);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // Invalid packets answer from an empty scan.
    if (!c.valid) {
      EXPECT_FALSE(p.getScan());
      EXPECT_FALSE(p.hasMember("a"));
    }
  }
  std::string err = messages([] { EXPECT_FALSE(QXSC::Packet()); });
  EXPECT_NE(err.find("No data"), std::string::npos);
}

TEST(QxscPacket, ReInitFromMemory) {
  const std::string good = packet("QXPD", O({M("time", I(5)), M("trackid", I(2))}));
  struct Case {
    const char* name;
    std::string bytes;
    // A length of 0 makes reInit take the size from the packet's own length field, so the bytes of
    // "trailing" are left out.
    unsigned int len;  // as given to reInit
    bool hasData;
    int version;
    std::string message;  // "" when none may appear
  };
  // Holding data and being valid are separate here: "QXP" and the unknown magic QXZZ keep their
  // bytes but have version 0. Bytes that do not start with QX are dropped, and the message quotes
  // at most the first 20 of them, with the quote mark escaped.
  const Case cases[] = {
      {"four zero bytes", std::string(12, '\0'), 12, false, 0, ""},
      {"not QX", "ABCDEFGHIJ\"KLMNOPQRSTUVWXYZ", 27, false, 0,
       "ReInit received a pointer that didn't start with 'QX' but with "
       "\"ABCDEFGHIJ\\\"KLMNOPQRS\" (27) - data corruption?"},
      {"one byte", "Q", 1, false, 0, "didn't start with 'QX' but with \"Q\" (1)"},
      {"fewer than 4 bytes", "QXP", 3, true, 0, "ReInit received a packet with size < 4"},
      {"invalid header", std::string("QXZZ\0\0\0\0", 8), 8, true, 0,
       "ReInit received a packet with invalid header"},
      {"QXPD", good, (unsigned int)good.size(), true, 2, ""},
      {"length from the header", good + "trailing", 0, true, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Borrowing and copying have to give the same messages and fields. They differ only in whether
    // getData returns the caller's own pointer.
    for (bool noCopy : {true, false}) {
      std::vector<char> bytes(c.bytes.begin(), c.bytes.end());
      QXSC::Packet p;
      std::string err = messages([&] { p.reInit(bytes.data(), c.len, noCopy); });
      if (c.message.empty()) {
        EXPECT_EQ(err, "");
      } else {
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
      }
      EXPECT_EQ(p.getData() != nullptr, c.hasData);
      EXPECT_EQ(p.getVersion(), c.version);
      if (c.version == 2) {
        EXPECT_EQ(p.getDataLen(), (int)good.size());
        EXPECT_EQ(p.getTime(), 5u);
        EXPECT_EQ(p.getTrackId(), 2);
        EXPECT_EQ(p.getData() == bytes.data(), noCopy);
      }
    }
  }
  // A null pointer with a length other than zero is reported and leaves the packet empty.
  std::string err = messages([] { QXSC::Packet p(nullptr, 9, false); });
  EXPECT_NE(err.find("ReInit received a null pointer with len 9, nulling"), std::string::npos);
}

TEST(QxscPacket, BorrowedBytesOutliveThePacket) {
  const std::string good = packet("QXSC", O({M("tracks", O({}))}));
  std::string bytes = good;
  {
    QXSC::Packet p(&bytes[0], 0, true);
    EXPECT_TRUE(p);
    EXPECT_EQ(p.getData(), &bytes[0]);
    EXPECT_TRUE(p.hasMember("tracks"));
    EXPECT_TRUE(p.toJSON().isNull());  // stream headers do not decode
  }
  // The borrowing packet has been destroyed by now, and the caller's bytes must be neither freed
  // nor changed.
  EXPECT_EQ(bytes, good);
  // A header promising more than 4 GiB cannot be taken by its own length.
  std::string huge = good;
  // The field plus the eight header bytes is exactly 2^32, which a 32-bit size cannot hold, so the
  // packet stays empty.
  Bit::htobl(&huge[4], 0xFFFFFFF8ul);
  QXSC::Packet p(&huge[0], 0, true);
  EXPECT_EQ(p.getData(), nullptr);
}

TEST(QxscPacket, ShortQxp2AnswersWithoutReadingMissingFields) {
  const std::string full = packet("QXP2", header2(7, 3000) + O({M("data", S("ab"))}));
  struct Case {
    size_t len;
    long track;
  };
  // The track occupies bytes 8 to 11 and the time bytes 12 to 19. Cuts at 8 and 11 lack the whole
  // track, a cut at 12 has it but no time, and 19 is one byte short of the time. An incomplete
  // field reads as 0.
  for (Case c : {Case{8, 0}, Case{11, 0}, Case{12, 7}, Case{19, 7}}) {
    SCOPED_TRACE(c.len);
    std::string cut = full.substr(0, c.len);
    // Without the corrected length field the packet would be refused as too short, and the missing
    // header fields would not be reached.
    Bit::htobl(&cut[4], (unsigned long)(c.len - 8));  // valid as far as it goes
    Exact e(cut);
    QXSC::Packet p(e.data(), e.size(), true);
    EXPECT_TRUE(p);
    EXPECT_EQ(p.getTrackId(), c.track);
    EXPECT_EQ(p.getTime(), 0u);
    EXPECT_FALSE(p.getScan());
    EXPECT_EQ(p.toSummary(), std::to_string(c.track) + "@0: 0 bytes");
    (void)p.toJSON();
  }
}

TEST(QxscPacket, Version1TimeAndTrackReadThrough32Bits) {
  const std::string bytes =
      packet("QXPD", O({M("data", S("abc")), M("time", I(3000000000LL)), M("trackid", I(-2)),
                        M("keyframe", I(0)), M("name", S("12"))}));
  Exact e(bytes);
  QXSC::Packet p(e.data(), e.size(), true);
  // 3000000000 read through a signed 32-bit int is -1294967296, and widened to 64 unsigned bits it
  // becomes 18446744072414584320. The string and JSON forms further down keep the stored value.
  EXPECT_EQ(p.getTime(), (uint64_t)(int64_t)(int)3000000000LL);
  EXPECT_EQ(p.getTrackId(), -2);
  // getFlag looks at the value, which is 0, while hasMember and the "(keyframe)" in the summary
  // depend on the member being there.
  EXPECT_FALSE(p.getFlag("keyframe"));
  EXPECT_TRUE(p.hasMember("keyframe"));
  EXPECT_FALSE(p.hasMember("missing"));
  std::string s;
  // This form converts an integer to text. The one that returns a pointer and length cannot, as it
  // points at stored string bytes, so it gives null for the same member.
  p.getString("time", s);
  EXPECT_EQ(s, "3000000000");
  // A missing member empties the string, which still holds the text of the previous call.
  p.getString("missing", s);
  EXPECT_EQ(s, "");
  int i = 9;
  p.getInt("name", i);
  EXPECT_EQ(i, 12);
  char* out = nullptr;
  unsigned int len = 0;
  p.getString("time", out, len);  // not a string
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(p.toSummary(), "-2@18446744072414584320: 3 bytes (keyframe)");
  JSON::Value v = p.toJSON();
  EXPECT_EQ(v["data"].asString(), "abc");
  EXPECT_EQ(v["time"].asInt(), 3000000000LL);
}

TEST(QxscPacket, Version2ToJsonAddsHeaderFields) {
  QXSC::Packet p;
  p.genericFill(2000, 0, 1, "xy", 2, 0, true);
  JSON::Value v = p.toJSON();
  // The time and track come from the fixed header and not from the object. Members appear sorted
  // by name: "data" comes first although "keyframe" precedes it in the packet.
  EXPECT_EQ(v.toString(), "{\"data\":\"xy\",\"keyframe\":1,\"time\":2000,\"trackid\":1}");
}

TEST(QxscPacket, CopiesOwnOrBorrowLikeTheirSource) {
  QXSC::Packet owner;
  owner.genericFill(1, 0, 1, "abc", 3, 0, false);
  QXSC::Packet ownedCopy(owner);
  // An owned packet is copied into storage of its own, so that each of the two can free or
  // overwrite its bytes independently.
  EXPECT_NE(ownedCopy.getData(), owner.getData());
  EXPECT_EQ(std::string(ownedCopy.getData(), ownedCopy.getDataLen()),
            std::string(owner.getData(), owner.getDataLen()));

  std::string bytes = packet("QXCM", O({M("cmd", S("go"))}));
  QXSC::Packet borrower(&bytes[0], (unsigned int)bytes.size(), true);
  // A copy of a borrowing packet borrows the same bytes, so the caller's memory has to outlive the
  // copy as well.
  QXSC::Packet borrowedCopy(borrower);
  EXPECT_EQ(borrowedCopy.getData(), &bytes[0]);

  // Assigning a borrower to an owner frees the owner's storage and borrows.
  ownedCopy = borrower;
  EXPECT_EQ(ownedCopy.getData(), &bytes[0]);
  std::string cmd;
  ownedCopy.getString("cmd", cmd);
  EXPECT_EQ(cmd, "go");
  // Assigning an owner makes an owned copy.
  borrowedCopy = owner;
  EXPECT_NE(borrowedCopy.getData(), owner.getData());
  EXPECT_EQ(borrowedCopy.toSummary(), "1@1: 3 bytes");
  // An invalid source empties the target.
  borrowedCopy = QXSC::Packet();
  EXPECT_EQ(borrowedCopy.getData(), nullptr);
  QXSC::Packet empty(borrowedCopy);
  EXPECT_EQ(empty.getData(), nullptr);
  // Assigning a packet to itself has to keep its bytes; releasing the old storage before copying
  // would lose them.
  QXSC::Packet& self = owner;
  owner = self;
  EXPECT_TRUE(owner);
  EXPECT_EQ(owner.toSummary(), "1@1: 3 bytes");
}

TEST(QxscPacket, OwnedStorageOnlyGrows) {
  QXSC::Packet p;
  // This allocates room for about 5000 bytes, far more than the 12-byte packet copied in next, so
  // the pointer should stay the same.
  p.genericFill(1, 0, 1, nullptr, 5000, 0, false);
  const char* storage = p.getData();
  const std::string small = packet("QXSC", O({}));
  p.reInit(small.data(), (unsigned int)small.size(), false);
  EXPECT_EQ(p.getData(), storage);  // reused, not shrunk
  EXPECT_EQ(p.getDataLen(), (int)small.size());
  // Borrowed memory is never written or freed: copying afterwards starts
  // from new storage.
  std::string borrowed = small;
  p.reInit(&borrowed[0], (unsigned int)borrowed.size(), true);
  p.reInit(small.data(), (unsigned int)small.size(), false);
  EXPECT_NE(p.getData(), &borrowed[0]);
  EXPECT_EQ(borrowed, small);
}

// Cut at every length and flip every byte of real packets: every accessor
// stays within the bytes (the sanitizers watch).
TEST(QxscPacket, CutAndFlippedPacketsStayInBounds) {
  testutil::LevelGuard quiet(0);
  QXSC::Packet filled;
  filled.genericFill(2000, 40, 1, "payload", 7, 7000, true);
  const std::string samples[] = {
      std::string(filled.getData(), filled.getDataLen()),
      packet("QXPD", sample()),
      packet("QXSC", sample()),
  };
  // Runs the read accessors on a packet that may be invalid. The results are not compared, since
  // the aim is to let the sanitizers see each read.
  auto all = [](const QXSC::Packet& p) {
    (void)(bool)p;
    (void)p.getTime();
    (void)p.getTrackId();
    (void)p.getPayloadLen();
    char* out;
    unsigned int len;
    p.getString("data", out, len);
    std::string s;
    p.getString("str", s);
    (void)p.getInt("int");
    (void)p.getFlag("keyframe");
    (void)p.hasMember("last");
    (void)p.toJSON();
    (void)p.toSummary();
    exercise(p.getScan());
  };
  for (const std::string& full : samples) {
    for (size_t n = 0; n <= full.size(); ++n) {
      // The packet borrows from e, so e has to be declared first; locals are destroyed in reverse
      // order.
      Exact e(full.substr(0, n));
      QXSC::Packet p(e.data(), e.size(), true);
      all(p);
      // A prefix shorter than the packet is invalid in each case: below eight bytes there is no
      // full header, and from eight on the length field announces more than is there.
      if (n < full.size()) {
        EXPECT_FALSE(p);
      }
    }
    for (size_t i = 0; i < full.size(); ++i) {
      std::string bent = full;
      bent[i] = (char)(bent[i] ^ 0xFF);
      Exact e(bent);
      // Here the bytes are copied, so the copying path of reInit also meets broken headers.
      // Validity is not checked, because a flipped payload byte can leave a valid packet.
      QXSC::Packet p(e.data(), e.size(), false);
      all(p);
    }
  }
}

// ------------------------------------------------------ From a connection

namespace {

// A local socket pair: the packet reader on one end, a peer thread writing
// raw bytes on the other.
class PacketConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    conn_ = Socket::Connection(fds[0]);
    // With a non-blocking reader, reInit has to do its own waiting between the pieces the peer
    // writes.
    conn_.setBlocking(false);
    peer_ = fds[1];
  }
  // The reader's end goes first, so that a writer still blocked on a packet
  // the reader gave up on fails (EPIPE; SIGPIPE is ignored) instead of
  // holding the join for ever.
  void TearDown() override {
    conn_.drop();
    if (writer_.joinable()) writer_.join();
    // The descriptor is looked at after the join because the writer thread may have closed it and
    // set it to -1.
    if (peer_ >= 0) ::close(peer_);
  }
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
  // Writes the pieces in order with a pause before each, then (when asked
  // to) pauses once more and closes the peer's end.
  void send(std::vector<std::string> pieces, int pauseMs, bool closeAfter) {
    // The pieces are captured by value, as send returns while the thread is still writing. One
    // send per connection is the limit: assigning to a writer_ that is still joinable would end
    // the program, so TearDown has to join it first.
    writer_ = std::thread([this, pieces, pauseMs, closeAfter] {
      for (const std::string& piece : pieces) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        // A write may take fewer bytes than asked, above all when the reader is slow and the
        // socket buffer is full, so the rest is sent in further rounds.
        size_t done = 0;
        while (done < piece.size()) {
          ssize_t n = ::write(peer_, piece.data() + done, piece.size() - done);
          if (n <= 0) return;
          done += (size_t)n;
        }
      }
      if (closeAfter) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        ::close(peer_);
        // Marks the descriptor as closed, so that TearDown does not close the number a second time
        // when it may already belong to something else.
        peer_ = -1;
      }
    });
  }
  // The bytes of a QXP2 keyframe packet on track 1, taken from genericFill, whose layout is
  // checked against hand-made bytes above.
  static std::string filled(long long time, const std::string& payload) {
    QXSC::Packet p;
    p.genericFill(time, 0, 1, payload.data(), (long long)payload.size(), 0, true);
    return std::string(p.getData(), p.getDataLen());
  }
  Socket::Connection conn_;
  int peer_ = -1;
  std::thread writer_;
};

}  // namespace

TEST_F(PacketConnection, PacketInPiecesWithPauses) {
  const std::string first = filled(1000, std::string(5000, 'a'));
  const std::string second = filled(1040, "b\nc");
  // Pieces cut inside the header, inside the payload and across packets.
  send({first.substr(0, 3), first.substr(3, 6), first.substr(9, 3000),
        first.substr(3009) + second.substr(0, 10), second.substr(10)},
       120, false);
  QXSC::Packet p;
  // Reads exactly one packet. The first ten bytes of the second one arrive together with the end
  // of the first and have to stay in the buffer for the next call.
  p.reInit(conn_);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::string(p.getData(), p.getDataLen()), first);
  p.reInit(conn_);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::string(p.getData(), p.getDataLen()), second);
  EXPECT_EQ(p.getTime(), 1040u);
}

TEST_F(PacketConnection, NonQxHeaderStaysBuffered) {
  send({"HTTP/1.1 200 OK\r\n"}, 0, false);
  QXSC::Packet p;
  std::string err = messages([&] { p.reInit(conn_); });
  EXPECT_FALSE(p.getData());
  EXPECT_NE(err.find("Invalid QXSC Packet header encountered (HTTP)"), std::string::npos) << err;
  EXPECT_TRUE(conn_.connected());
  EXPECT_EQ(conn_.Received().copy(8), "HTTP/1.1");
}

TEST_F(PacketConnection, ClosedConnectionGivesEmptyPacket) {
  const std::string whole = filled(1, "abc");
  struct Case {
    const char* name;
    std::string sent;
  };
  std::string huge = whole.substr(0, 8);
  Bit::htobl(&huge[4], 0xFFFFFFF0ul);  // promises 4 GiB, sends nothing more
  std::string wraps = whole;
  // A reader that added the header in 32 bits would wait for just 7 bytes and accept the packet;
  // it has to go on waiting until the peer closes.
  Bit::htobl(&wraps[4], 0xFFFFFFFFul);  // + 8 would wrap to 7 in 32 bits
  const Case cases[] = {
      {"nothing", ""},
      {"half a packet", whole.substr(0, whole.size() / 2)},
      {"4 GiB announced", huge},
      {"length field that wraps", wraps},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh pair, because the previous one was closed by its writer. The pair
    // made before the test body is replaced in the same way.
    TearDown();
    SetUp();
    // The thread pauses 100 ms before the piece, even an empty one, and 100 ms before closing. The
    // call must therefore last about 200 ms, and the lower bound of 190 allows for the thread
    // starting before the clock.
    send({c.sent}, 100, true);
    auto start = std::chrono::steady_clock::now();
    QXSC::Packet p;
    p.reInit(conn_);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(p.getData());
    // It waited for more bytes until the close, and no longer.
    EXPECT_GE(took, std::chrono::milliseconds(190));
    EXPECT_LT(took, std::chrono::seconds(3));
  }
}

TEST_F(PacketConnection, NotConnectedIgnoresBufferedPacket) {
  Socket::Connection closed;
  closed.Received().append(filled(1, "abc"));
  QXSC::Packet p;
  // The packet is filled first to show that reInit on a closed connection also clears the old
  // contents.
  p.genericFill(5, 0, 5, "x", 1, 0, false);
  p.reInit(closed);
  EXPECT_FALSE(p.getData());
  EXPECT_TRUE(closed.Received().available(8));
}

namespace {

enum class Transport { PairBlocking, PairNonBlocking, LocalSocket, Pipe };

// The reader on a socket pair (blocking or not), on a local socket
// connected through a listening server, or on a blocking pipe; the peer
// writes raw bytes.
class PacketTransport : public PacketConnection {
 protected:
  void connect(Transport t) {
    TearDown();
    // TearDown closes the descriptor but leaves its number in peer_, so it is reset here before
    // any step that could fail and return early.
    peer_ = -1;
    if (t == Transport::Pipe) {
      int fds[2];
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      // A pipe has one direction, so the connection gets the read end as its second descriptor and
      // -1 in place of the one for writing.
      conn_ = Socket::Connection(-1, fds[0]);
      peer_ = fds[1];
      return;
    }
    if (t != Transport::LocalSocket) {
      SetUp();
      // SetUp leaves the reader non-blocking, so the mode has to be set after it.
      conn_.setBlocking(t == Transport::PairBlocking);
      return;
    }
    const std::string path = "/tmp/" + testutil::uniqueName("vorn_qxsc") + ".sock";
    Socket::Server server(path);
    ASSERT_TRUE(server.connected());
    // The client can connect before accept is called, as the listening socket queues it. That lets
    // one thread set up both ends.
    conn_ = Socket::Connection(path);
    Socket::Connection accepted = server.accept();
    server.close();
    ::unlink(path.c_str());
    ASSERT_TRUE(conn_.connected());
    ASSERT_TRUE(accepted.connected());
    // Only the descriptor number is kept. The writer uses it and TearDown closes it, which relies
    // on the descriptor staying open after the local object is gone.
    peer_ = accepted.getSocket();
  }
  // Reads two packets and expects exactly the bytes that were sent.
  void expectBoth(const std::string& first, const std::string& second) {
    QXSC::Packet p;
    p.reInit(conn_);
    // A failed ASSERT leaves this helper but not the test that called it, so the loops there go on
    // to the next case.
    ASSERT_TRUE(p);
    ASSERT_EQ((size_t)p.getDataLen(), first.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of payload.
    EXPECT_TRUE(std::string(p.getData(), p.getDataLen()) == first);
    p.reInit(conn_);
    ASSERT_TRUE(p);
    EXPECT_EQ(std::string(p.getData(), p.getDataLen()), second);
    // Nothing may remain after the second packet; a leftover byte would mean that one of the reads
    // took too little.
    EXPECT_FALSE(conn_.Received().available(1));
  }
};

// A linear congruential generator modulo 2^32: the same seed gives the same bytes, so a failure
// can be repeated. Bits 23 to 30 are used because the low bits of such a generator repeat after
// short periods.
std::string randomBytes(size_t n, unsigned int seed) {
  std::string s(n, '\0');
  unsigned int x = seed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = (char)(x >> 23);
  }
  return s;
}

// A "QXPD" packet whose payload is an object with one string member "data".
std::string version1Packet(const std::string& payload) {
  std::string body = std::string(1, '\xE0') + M("data", S(payload)) + kEnd;
  // The four spaces hold the place of the length field, which is written over them once the body's
  // size is known.
  std::string head = "QXPD    ";
  Bit::htobl(&head[4], (unsigned long)body.size());
  return head + body;
}

// Cuts bytes into n pieces of about equal size.
std::vector<std::string> inPieces(const std::string& bytes, size_t n) {
  std::vector<std::string> out;
  // Adding 1 keeps the step above zero and the number of pieces at n or below. The 100054-byte
  // packet cut for 400 gives steps of 251 bytes and 399 pieces.
  size_t step = bytes.size() / n + 1;
  for (size_t at = 0; at < bytes.size(); at += step) out.push_back(bytes.substr(at, step));
  return out;
}

}  // namespace

// Media payloads hold 0x0A about once in 256 bytes, and QXMI uses it as the
// array marker: a packet's bytes must arrive whatever they are, and the
// packet behind it too.
TEST_F(PacketTransport, AnyBytesArriveFollowedByTheNextPacket) {
  testutil::LevelGuard quiet(DIAG_ERROR);
  const std::string second = filled(99, "after\n");
  struct Case {
    const char* name;
    std::string packet;
    size_t pieces;
    int pauseMs;
  };
  const Case cases[] = {
      {"13 023-byte QXPD of 13 000 newlines", version1Packet(std::string(13000, '\n')), 1, 0},
      {"QXP2 of 14 000 newlines", filled(1, std::string(14000, '\n')), 1, 0},
      {"QXP2 of 1 000 000 newlines", filled(2, std::string(1000000, '\n')), 1, 0},
      {"4 MB of random bytes", filled(3, randomBytes(4 << 20, 5)), 1, 0},
      {"2.5 MB in pieces with pauses", filled(4, randomBytes(2500000, 9)), 8, 60},
      // Far more pieces than the time-out has waits: only silence counts.
      {"100 kB trickled in 400 pieces", filled(5, randomBytes(100000, 11)), 400, 1},
  };
  ASSERT_EQ(cases[0].packet.size(), 13023u);
  for (Transport t : {Transport::PairBlocking, Transport::PairNonBlocking, Transport::LocalSocket,
                      Transport::Pipe}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", transport " + std::to_string((int)t));
      connect(t);
      std::vector<std::string> pieces = inPieces(c.packet, c.pieces);
      // The second packet shares a write with the end of the first, so the reader may receive more
      // than it needs and has to keep the surplus.
      pieces.back() += second;
      send(pieces, c.pauseMs, false);
      expectBoth(c.packet, second);
    }
  }
}

// A reader that gives up mid-packet puts back what it took: the next call
// finds the packet whole once the rest has come.
TEST_F(PacketConnection, BytesTakenComeBackWhenTheCallGivesUp) {
  const std::string whole = filled(7, std::string(30000, '\n'));
  // The whole packet is 30054 bytes, so the peer closes with 10054 still missing and the call has
  // to give up.
  send({whole.substr(0, 20000)}, 0, true);
  QXSC::Packet p;
  p.reInit(conn_);
  EXPECT_FALSE(p.getData());
  ASSERT_EQ(conn_.Received().bytes(0xFFFFFFFFu), 20000u);
  EXPECT_EQ(conn_.Received().copy(20000), whole.substr(0, 20000));
  // The same bytes, as another reader would find them, plus the rest.
  Socket::Connection again(-1);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  again = Socket::Connection(fds[0]);
  // Prepending puts the recovered bytes ahead of anything read later from the new socket, so the
  // order of the packet is kept.
  again.Received().prepend(conn_.Received().remove(20000));
  // The remainder is written without a thread before the reader starts. That works because it fits
  // into the socket's buffer, and the check on the count fails if it was not taken whole.
  ASSERT_EQ(::write(fds[1], whole.data() + 20000, whole.size() - 20000),
            (ssize_t)(whole.size() - 20000));
  p.reInit(again);
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::string(p.getData(), p.getDataLen()) == whole);
  // This pair is not known to the fixture, so both of its ends are closed here.
  again.drop();
  ::close(fds[1]);
}

// The peer stays connected and silent: 151 waits of 100 ms, then a warning.
class PacketConnectionSlow : public PacketConnection {};
TEST_F(PacketConnectionSlow, TimesOutWithoutData) {
  const std::string whole = filled(1, "abc");
  // Twelve bytes give a complete header and the track but not the rest of the 57-byte packet, so
  // the reader knows how much is missing and waits for it.
  send({whole.substr(0, 12)}, 0, false);
  QXSC::Packet p;
  auto start = std::chrono::steady_clock::now();
  std::string err = messages([&] { p.reInit(conn_); });
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(p.getData());
  EXPECT_NE(err.find("Waiting for packet on connection timed out"), std::string::npos);
  // 151 waits of 100 ms are 15.1 seconds; the upper bound leaves ten seconds for a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(15000));
  EXPECT_LT(took, std::chrono::milliseconds(25000));
  EXPECT_EQ(conn_.Received().copy(12), whole.substr(0, 12));
}

// A packet that can never be held (4 GiB announced) leaves its bytes in
// the buffer until spool() stops reading; the full buffer counts as waiting
// without data instead of spinning for ever.
TEST_F(PacketConnectionSlow, OverfullBufferTimesOut) {
  std::string header = filled(1, "abc").substr(0, 8);
  Bit::htobl(&header[4], 0xFFFFFFF8ul);
  send({header + std::string(20000, '\n')}, 0, false);
  QXSC::Packet p;
  auto start = std::chrono::steady_clock::now();
  std::string err;
  {
    testutil::LevelGuard level(DIAG_DONTEVEN);
    testutil::StderrCapture capture;
    p.reInit(conn_);
    err = capture.text();
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(p.getData());
  EXPECT_NE(err.find("Waiting for packet on connection timed out"), std::string::npos);
  EXPECT_LT(took, std::chrono::milliseconds(25000));
  // What was read stays in the buffer after the time-out, since no packet could take it.
  EXPECT_GT(conn_.Received().size(), 10000u);
}

// A blocking connection whose peer announces a packet and falls silent
// gives up after the same time as a non-blocking one.
TEST_F(PacketConnectionSlow, TimesOutOnBlockingConnection) {
  conn_.setBlocking(true);
  const std::string whole = filled(1, "abc");
  send({whole.substr(0, 12)}, 0, false);
  QXSC::Packet p;
  auto start = std::chrono::steady_clock::now();
  std::string err = messages([&] { p.reInit(conn_); });
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(p.getData());
  EXPECT_NE(err.find("Waiting for packet on connection timed out"), std::string::npos);
  EXPECT_GE(took, std::chrono::milliseconds(15000));
  EXPECT_LT(took, std::chrono::milliseconds(25000));
  // Giving up on a silent peer does not close the connection, and the twelve bytes are back in the
  // buffer for a later call.
  EXPECT_TRUE(conn_.connected());
  EXPECT_EQ(conn_.Received().copy(12), whole.substr(0, 12));
}

TEST(QxscPacket, GenericFillFromItsOwnData) {
  QXSC::Packet p;
  p.genericFill(1, 0, 1, "abcdef", 6, 0, false);
  char* data;
  unsigned int len;
  p.getString("data", data, len);
  // The source points into the packet's own storage. The new keyframe member moves the data from
  // offset 32 to 51, so the bytes have to be saved before the storage is overwritten or replaced.
  p.genericFill(2, 0, 1, data, len, 0, true);
  std::string again;
  p.getString("data", again);
  EXPECT_EQ(again, "abcdef");
}
