/*
 * Checks an AMF0 decoder, the tree of nodes it returns and the encoder that turns a tree back into
 * bytes. Inputs are put together byte by byte with small helpers or read from sample files. A
 * decoded tree is compared as printed text, by walking its children, or by packing it again and
 * comparing the bytes. The same input is also rendered by the streaming path, whose text has to
 * equal what Print gives for the tree. The rest covers malformed and over-deep input, copies and
 * moves of nodes, and the printing of numbers against a standard stream.
 */
#include "amf.h"

#include <dirent.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_util.h"

namespace {

// Takes ints so that values above 127 need no cast at the call. Each is appended as one char, so
// zero bytes stay in the string, which a plain literal would lose.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back((char)c);
  return s;
}

// High byte first, low 16 bits only: 258 gives 01 02. A longer length would be cut silently, so
// callers stay at or below 65535.
std::string be16(size_t v) { return bytes({(int)(v >> 8) & 0xFF, (int)v & 0xFF}); }
std::string be32(size_t v) {
  return bytes({(int)(v >> 24) & 0xFF, (int)(v >> 16) & 0xFF, (int)(v >> 8) & 0xFF, (int)v & 0xFF});
}
// Nine bytes, the marker and eight for the value, made by the encoder under test. Tests that need
// the value without its marker use substr(1). As the bytes come from Pack itself, it is the sample
// files that check the number format independently.
std::string num(double d) {
  AMF::Object o("", d, AMF::AMF0_NUMBER);
  return o.Pack();
}
// A marked string value: "hi" becomes 02 00 02 68 69.
std::string str(const std::string& s) { return "\x02" + be16(s.size()) + s; }
// A member name or class name: length and text as in str, but without a marker.
std::string key(const std::string& k) { return be16(k.size()) + k; }
// An empty key followed by the end marker 9. The explicit length is needed because the literal
// starts with a zero byte and would otherwise become an empty string.
const std::string objEnd("\0\0\x09", 3);

// The rendering the analyser would write for data, by the streaming path.
std::string streamed(const std::string& data, size_t flushAt = 1 << 20) {
  std::string all;
  // Pieces are joined in the order they arrive. The text must not depend on flushAt: the samples
  // test passes 100 and still expects exactly what Print gives.
  AMF::printParsed((const unsigned char*)data.data(), data.size(),
                   [&all](std::string& piece) { all += piece; }, flushAt);
  return all;
}

// Steps down one level in a const tree. The cast is there because getContentP is called on a
// non-const object; nothing is changed through it. The tests check that there is a child, or know
// it, before they use the result.
const AMF::Object* first(const AMF::Object* o) {
  return const_cast<AMF::Object*>(o)->getContentP(0u);
}

std::vector<std::string> sampleNames() {
  std::vector<std::string> names;
  // A directory that can't be opened gives an empty list and no failure here. The minimum of 30
  // names in DecodeToWhatTheFilesHold is what notices it.
  if (DIR* d = opendir(VORN_TEST_DATA "/amf0")) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // The size test comes first because n.size() - 5 would wrap for short entries such as "."
      // and compare would then throw.
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".amf0") == 0) names.push_back(n);
    }
    closedir(d);
  }
  // readdir promises no order, so sorting keeps runs and their traces the same everywhere.
  std::sort(names.begin(), names.end());
  return names;
}
std::string sample(const std::string& name) {
  return testutil::readFile(VORN_TEST_DATA "/amf0/" + name);
}

TEST(AmfParse, RendersEachTypeAndShape) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // Print("") of the root, after the root line
  };
  // The ECMA case claims 7 members but holds two, and both are read up to the end marker.
  // Duplicate keys stay as separate children in their order. In the last case the empty key 0 0
  // ends the object whatever byte follows: 0x42 is consumed there, and the 6 after it is a new
  // top-level Undefined.
  const Case cases[] = {
      {"empty", "", ""},
      {"null and undefined", bytes({5, 6}), "  Null  \n  Undefined  \n"},
      {"string", str("hi"), "  String  hi\n"},
      {"bool", bytes({1, 7, 1, 0}), "  Bool  1\n  Bool  0\n"},
      {"numbers", num(1e6) + num(0.5) + num(-0.0) + num(29.97002997) + num(-12),
       "  Number  1e+06\n  Number  0.5\n  Number  -0\n  Number  29.97\n  Number  -12\n"},
      {"reference", bytes({7, 1, 2}), "  Reference  258\n"},
      {"date, zone ignored", "\x0b" + num(1.5e12).substr(1) + bytes({0x12, 0x34}),
       "  Date  1.5e+12\n"},
      {"long string and xml", "\x0c" + be32(2) + "ab" + "\x0f" + be32(3) + "<x>",
       "  String  ab\n  XML Document  <x>\n"},
      {"unsupported", bytes({0x0d}), "  Unsupported  \n"},
      {"strict array", "\x0a" + be32(3) + num(1) + num(2) + num(3),
       "  Strict Array  \n    Number arrVal 1\n    Number arrVal 2\n    Number arrVal 3\n"},
      {"ECMA count not trusted",
       "\x08" + be32(7) + key("a") + num(1) + key("b") + str("x") + objEnd,
       "  ECMA Array  \n    Number a 1\n    String b x\n"},
      {"typed object takes its class name", "\x10" + key("Cls") + key("m") + bytes({5}) + objEnd,
       "  Typed Object Cls \n    Null m \n"},
      {"object with duplicates and nesting",
       "\x03" + key("k") + num(1) + key("k") + ("\x03" + key("in") + str("v") + objEnd) + objEnd,
       "  Object  \n    Number k 1\n    Object k \n      String in v\n"},
      {"end marker value not examined", "\x03" + key("a") + bytes({5, 0, 0, 0x42, 6}),
       "  Object  \n    Null a \n  Undefined  \n"},
  };
  testutil::LevelGuard quiet(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AMF::Object root = AMF::parse(c.in);
    EXPECT_EQ(root.Indice(), "returned");
    EXPECT_EQ(root.GetType(), AMF::AMF0_CONTAINER);
    // A line is indent, label, space, name, space, value. An unnamed value therefore shows two
    // spaces in a row, and a node without a value ends in a space.
    std::string expect = "Quorvex Container returned \n" + c.out;
    EXPECT_EQ(root.Print(""), expect);
    EXPECT_EQ(streamed(c.in), expect);
  }
}

TEST(AmfParse, UnknownMarkerGivesErrorNodeAndMessage) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // In the "object goes on" case the position stays on 0x0e, so 0e 00 is read as a key length of
  // 3584. Only two bytes are left, so the object ends there with the error node as its one child.
  const Case cases[] = {
      {"alone", bytes({4}), "  Quorvex Container error \n"},
      {"ends the top level", bytes({5, 0x11, 5}), "  Null  \n  Quorvex Container error \n"},
      // Inside an object the next key is read from the same position.
      {"object goes on", "\x03" + key("a") + bytes({0x0e}) + bytes({0, 0, 9}),
       "  Object  \n    Quorvex Container error \n"},
      // An array element with an unknown marker ends the array, whatever
      // its count; the top level then meets the same marker and ends.
      {"strict array ends", "\x0a" + be32(0xFFFFFFFF) + bytes({0x12}),
       "  Strict Array  \n    Quorvex Container error \n  Quorvex Container error \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::StderrCapture err;
    AMF::Object root = AMF::parse(c.in);
    std::string text = err.text();
    EXPECT_EQ(root.Print(""), "Quorvex Container returned \n" + c.out);
    // Searched for anywhere in the text, without the type number, because the number differs per
    // case and one input may report more than once. The exact wording is checked once, after the
    // loop.
    EXPECT_NE(text.find("||Error: Unimplemented AMF type "), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
  }
  testutil::StderrCapture err;
  AMF::parse(bytes({4}));
  std::string line = err.text();
  EXPECT_EQ(line.substr(0, 6), "ERROR|");
  EXPECT_NE(line.find("||Error: Unimplemented AMF type 4 - returning.\n"), std::string::npos);
  // At this level the same input must decode without writing anything. The guard and the second
  // capture start only after the first message has been read.
  testutil::LevelGuard quiet(1);
  testutil::StderrCapture none;
  AMF::parse(bytes({4}));
  EXPECT_EQ(none.text(), "");
}

TEST(AmfParse, CutShortKeepsWhatCameBeforeAndStops) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // A value that can't be completed becomes an error node, while an object that merely lacks its
  // end keeps its members and gets none. The length 0xFFFFFFFF matters because a 32-bit position
  // plus that length wraps to a small number, so it must be compared with the bytes left. The same
  // figure as an array count must not lead to memory being reserved for it.
  const Case cases[] = {
      {"number", num(1) + bytes({0, 1, 2}), "  Number  1\n  Quorvex Container error \n"},
      {"string longer than data", "\x02" + be16(10) + "abc", "  Quorvex Container error \n"},
      {"long string of 4 GiB", "\x0c" + be32(0xFFFFFFFF) + "abc", "  Quorvex Container error \n"},
      {"object without end", "\x03" + key("a") + num(2), "  Object  \n    Number a 2\n"},
      {"object cut in a key", "\x03" + key("a") + num(2) + be16(9) + "ab",
       "  Object  \n    Number a 2\n"},
      {"member without value", "\x03" + key("a"), "  Object  \n    Quorvex Container error \n"},
      {"member cut in its value", "\x03" + key("a") + "\x02" + be16(4) + "x",
       "  Object  \n    Quorvex Container error \n"},
      {"end marker cut", "\x03" + key("a") + num(2) + bytes({0, 0}),
       "  Object  \n    Number a 2\n"},
      {"strict array of 4 billion costs nothing", "\x0a" + be32(0xFFFFFFFF) + num(1),
       "  Strict Array  \n    Number arrVal 1\n"},
      {"ECMA header cut", bytes({8, 0, 0}), "  Quorvex Container error \n"},
      {"typed object name cut", "\x10" + be16(5) + "ab", "  Quorvex Container error \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::StderrCapture err;
    AMF::Object root = AMF::parse(c.in);
    std::string text = err.text();
    EXPECT_EQ(root.Print(""), "Quorvex Container returned \n" + c.out);
    // The byte position that follows this text differs per case, so it is left out of the
    // comparison.
    EXPECT_NE(text.find("||Error: AMF data ends inside the value at byte "), std::string::npos)
        << text;
  }
}

// n strict arrays of one element each, one inside the other, around a Null.
std::string nest(size_t n) {
  // Five bytes per array, the marker and a count of 1, then one byte for the Null; nest(2) is 11
  // bytes long.
  std::string s;
  for (size_t k = 0; k < n; ++k) s += "\x0a" + be32(1);
  return s + "\x05";
}

TEST(AmfParse, NestingBoundStopsTheWholeDecode) {
  {  // maxDepth - 1 arrays put the Null at the deepest level allowed
    AMF::Object root = AMF::parse(nest(AMF::maxDepth - 1) + "\x06");
    // The nest is one child and the 6 after it the second, which shows that decoding went on
    // normally after the deepest allowed value.
    ASSERT_EQ(root.hasContent(), 2u);
    const AMF::Object* o = root.getContentP(0);
    // Starts at the outermost array and takes maxDepth - 1 steps, one for each array, to land on
    // the Null.
    for (unsigned k = 1; k < AMF::maxDepth; ++k) o = first(o);
    EXPECT_EQ(o->GetType(), AMF::AMF0_NULL);
  }
  // One level more: the Null becomes an error node, and neither the rest of
  // the nest nor what follows is decoded as new top-level values.
  std::string deep = nest(AMF::maxDepth) + "\x06";
  // Each of the 50 outer arrays claims a second element and bytes for it are present. A decoder
  // that gave up on the innermost value alone would go on to read them while it returned through
  // the levels.
  for (int k = 0; k < 50; ++k) deep = "\x0a" + be32(2) + deep + "\x05";
  testutil::StderrCapture err;
  AMF::Object root = AMF::parse(deep + "\x06\x06");
  std::string text = err.text();
  EXPECT_NE(text.find("||Error: AMF data nested deeper than 1000 levels - returning.\n"),
            std::string::npos);
  // One message for the whole decode, not one for each level left on the way out.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  ASSERT_EQ(root.hasContent(), 1u);
  const AMF::Object* o = root.getContentP(0);
  unsigned depth = 0;
  while (o->GetType() == AMF::AMF0_STRICT_ARRAY) {
    // A single child, although the outer arrays claim two: nothing was read after the bound was
    // hit.
    ASSERT_EQ(o->hasContent(), 1u);
    o = first(o);
    ++depth;
  }
  // The data nests maxDepth + 50 arrays. The first maxDepth are kept, and the next one stands as
  // the error node.
  EXPECT_EQ(depth, AMF::maxDepth);
  EXPECT_EQ(o->Indice(), "error");
  testutil::LevelGuard quiet(0);
  // The tree came from input with two more bytes at the end, yet the text is the same, because the
  // decoder never gets that far.
  EXPECT_EQ(streamed(deep), root.Print(""));
  AMF::Object copy = root;
  EXPECT_EQ(copy.Print(""), root.Print(""));
}

TEST(AmfObject, AnyDepthCopiesPacksAndDies) {
  // Built by hand, deeper than the decoder would ever go.
  const unsigned depth = 200000;
  AMF::Object top("", AMF::AMF0_STRICT_ARRAY);
  AMF::Object* at = &top;
  for (unsigned k = 0; k < depth; ++k) {
    at->addContent(AMF::Object("arrVal", AMF::AMF0_STRICT_ARRAY));
    // The child is reached inside its parent, since addContent was given a temporary. The pointer
    // stays good because nothing more is added to that parent.
    at = at->getContentP(0u);
  }
  at->addContent(AMF::Object("arrVal", 7.0, AMF::AMF0_NUMBER));
  AMF::Object copy = top;
  std::string packed = copy.Pack();
  // Written down to the depth parse reads: maxDepth - 1 arrays, then the
  // Null that stands for the rest.
  EXPECT_EQ(packed, nest(AMF::maxDepth - 1));
  AMF::Object second("x", AMF::AMF0_OBJECT);
  // Assigning over an object of another type has to replace its type as well as its children, or
  // the packed bytes would differ.
  second = copy;
  EXPECT_EQ(second.Pack(), packed);
  AMF::Object shallow("", AMF::AMF0_OBJECT);
  // Each call copies the full tree, so the parent owns three separate deep trees, and top can be
  // added again.
  for (int k = 0; k < 3; ++k) shallow.addContent(top);
  EXPECT_EQ(shallow.hasContent(), 3u);
}

// Trees built in code deeper than parse goes: both writers stop where parse
// stops, so that printing stays bounded and packing gives bytes that parse
// takes whole; trees that parse returns are written in full.
TEST(AmfObject, WritersStopAtTheDepthBound) {
  const unsigned depth = 40000;
  for (AMF::obj0type type : {AMF::AMF0_OBJECT, AMF::AMF0_STRICT_ARRAY, AMF::AMF0_ECMA_ARRAY}) {
    SCOPED_TRACE((int)type);
    AMF::Object top("", type);
    AMF::Object* at = &top;
    for (unsigned k = 0; k < depth; ++k) {
      at->addContent(AMF::Object("k", type));
      at = at->getContentP(0u);
    }
    at->addContent(AMF::Object("leaf", "deep", AMF::AMF0_STRING));

    std::string text = top.Print("");
    // Two lines more than maxDepth, which is just enough for the largest tree parse returns: the
    // root container, maxDepth nested arrays and the error node below them.
    EXPECT_EQ((size_t)std::count(text.begin(), text.end(), '\n'), AMF::maxDepth + 2);
    // The root has no indent and each level adds two spaces, so the last of maxDepth + 2 lines has
    // 2 * (maxDepth + 1). The node there is printed as a Null that keeps its name, whatever its
    // real type.
    std::string last = std::string(2 * (AMF::maxDepth + 1), ' ') + "Null k \n";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
    // With a maxDepth of 1000 the indents add up to 1001 * 1002 bytes, about 1 MB. Printing all
    // 40000 levels would need about 1.6 GB for them.
    EXPECT_LT(text.size(), 2u << 20);

    std::string packed = top.Pack();
    AMF::Object back;
    {
      testutil::StderrCapture err;
      back = AMF::parse(packed);
      EXPECT_EQ(err.text(), "");  // no error: nothing too deep, nothing cut
    }
    ASSERT_EQ(back.hasContent(), 1u);
    const AMF::Object* o = back.getContentP(0);
    unsigned levels = 0;
    while (o->GetType() == type) {
      ASSERT_EQ(o->hasContent(), 1u);
      o = first(o);
      ++levels;
    }
    // One level fewer than the arrays or objects parse would accept, because the deepest level is
    // taken by the Null that stands for the rest.
    EXPECT_EQ(levels, AMF::maxDepth - 1);
    EXPECT_EQ(o->GetType(), AMF::AMF0_NULL);
    // Strict arrays are packed without names, so parse gives their elements its own "arrVal"; the
    // other two types bring "k" back from the bytes.
    EXPECT_EQ(o->Indice(), type == AMF::AMF0_STRICT_ARRAY ? "arrVal" : "k");
  }

  // What parse returns at its bound, the error node included, prints in
  // full; packing it again gives the same bytes up to the deepest level.
  testutil::LevelGuard quiet(0);
  for (size_t n : {(size_t)AMF::maxDepth - 1, (size_t)AMF::maxDepth}) {
    SCOPED_TRACE(n);
    AMF::Object root = AMF::parse(nest(n));
    EXPECT_EQ(root.Print(""), streamed(nest(n)));
    // With maxDepth arrays the innermost one is itself at the deepest level, so Pack writes a Null
    // in its place. Both inputs therefore end up as the same bytes.
    EXPECT_EQ(root.Pack(), nest(AMF::maxDepth - 1));
  }
}

TEST(AmfObject, ConstructorsAndAccessors) {
  // A default object looks just like the decoder's error node: a container named "error" with no
  // value and no children.
  AMF::Object e;
  EXPECT_EQ(e.Indice(), "error");
  EXPECT_EQ(e.GetType(), AMF::AMF0_CONTAINER);
  EXPECT_EQ(e.NumValue(), 0.0);
  EXPECT_EQ(e.StrValue(), "");
  EXPECT_EQ(e.hasContent(), 0u);
  AMF::Object n("n", 2.5, AMF::AMF0_NUMBER), s("s", std::string("txt"), AMF::AMF0_STRING);
  EXPECT_EQ(n.NumValue(), 2.5);
  EXPECT_EQ(n.StrValue(), "");
  EXPECT_STREQ(s.Str(), "txt");
  EXPECT_EQ(s.NumValue(), 0.0);
  AMF::Object o("o", AMF::AMF0_OBJECT);
  o.addContent(n);
  o.addContent(s);
  o.addContent(AMF::Object("n", 9.0, AMF::AMF0_NUMBER));
  EXPECT_EQ(o.hasContent(), 3u);
  EXPECT_EQ(o.getContentP(std::string("n"))->NumValue(), 2.5);  // first of the duplicates
  EXPECT_EQ(o.getContentP(2u)->NumValue(), 9.0);
  // The pointer forms answer a bad index or an unknown name with nullptr. The value forms differ
  // from each other: an unknown name gives a default object, a bad index throws.
  EXPECT_EQ(o.getContentP(3u), nullptr);
  EXPECT_EQ(o.getContentP(std::string("none")), nullptr);
  EXPECT_EQ(o.getContent(std::string("none")).Indice(), "error");
  EXPECT_EQ(o.getContent(std::string("none")).GetType(), AMF::AMF0_CONTAINER);
  EXPECT_EQ(o.getContent(1u).StrValue(), "txt");
  EXPECT_THROW(o.getContent(3u), std::out_of_range);
  AMF::Object copy = o;  // deep: changing the copy leaves the original
  copy.getContentP(0u)->addContent(AMF::Object("deep", AMF::AMF0_NULL));
  EXPECT_EQ(o.getContentP(0u)->hasContent(), 0u);
  // The given prefix starts each line, and the indent for nesting goes after it.
  EXPECT_EQ(o.Print("> "), "> Object o \n>   Number n 2.5\n>   String s txt\n>   Number n 9\n");
  AMF::Object odd("odd", 1.0, (AMF::obj0type)0x42);
  EXPECT_EQ(odd.Print(""), " odd \n");  // no label, no value
  // A type the encoder doesn't know is written as its marker byte alone, without the value.
  EXPECT_EQ(odd.Pack(), "\x42");
}

// Names and string values of every length around the 15 bytes kept inside
// the node, with NUL and 0xFF bytes, through copies, moves and assignments.
TEST(AmfObject, StringsOfEveryLengthSurviveCopies) {
  for (size_t n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    std::string text;
    // Gives F0 00 F2 F3 00 F5 and so on, so there is a zero byte from length 2 and an 0xFF byte
    // from length 16. Code that stops at a zero byte would lose text early.
    for (size_t k = 0; k < n; ++k) text.push_back(k % 3 == 1 ? '\0' : (char)(0xF0 + k % 16));
    AMF::Object a(text, text, AMF::AMF0_STRING);
    AMF::Object b = a;
    // Starts with a 30-byte value so that the assignment has to replace a long string by ones both
    // shorter and longer.
    AMF::Object c("other", std::string(30, 'x'), AMF::AMF0_STRING);
    c = b;
    AMF::Object d = std::move(b);
    // b is left out because it has been moved from.
    for (const AMF::Object* o : {&a, &c, &d}) {
      EXPECT_EQ(o->Indice(), text);
      EXPECT_EQ(o->StrValue(), text);
      EXPECT_EQ(o->Str()[n], '\0');
      // The length is passed because the text can hold zero bytes; the line before checks the
      // terminator that follows it.
      EXPECT_EQ(std::string(o->Str(), n), text);
    }
    AMF::Object parent("", AMF::AMF0_OBJECT);
    parent.addContent(a);
    EXPECT_NE(parent.getContentP(text), nullptr);
    // Names must be compared over their full length. With a zero byte inside, a C string
    // comparison would stop there and call the two equal.
    EXPECT_EQ(parent.getContentP(text + "x"), nullptr);
  }
}

// Children added one by one past several growths of their block, a copy
// of a decoded tree grown further, and nodes assigned from their own subtree.
TEST(AmfObject, ChildrenGrowAndTakeOverTheirOwnSubtree) {
  AMF::Object list("list", AMF::AMF0_STRICT_ARRAY);
  for (int k = 0; k < 100; ++k) {
    AMF::Object item("arrVal", AMF::AMF0_OBJECT);
    item.addContent(AMF::Object("k", (double)k, AMF::AMF0_NUMBER));
    // Lengths from 20 to 119 tie each string to its index, so a child that is mixed up while the
    // block grows shows as a wrong size.
    item.addContent(AMF::Object("s", std::string(20 + k, 'a'), AMF::AMF0_STRING));
    list.addContent(std::move(item));
  }
  ASSERT_EQ(list.hasContent(), 100u);
  for (unsigned int k = 0; k < 100; ++k) {
    EXPECT_EQ(list.getContentP(k)->getContentP(0u)->NumValue(), (double)k);
    EXPECT_EQ(list.getContentP(k)->getContentP(1u)->StrValue().size(), 20u + k);
  }
  AMF::Object decoded = AMF::parse(list.Pack());
  AMF::Object grown = decoded;  // exact-size blocks from the decoder, then more
  AMF::Object& top = *grown.getContentP(0u);
  top.addContent(AMF::Object("arrVal", std::string("end"), AMF::AMF0_STRING));
  EXPECT_EQ(top.hasContent(), 101u);
  EXPECT_EQ(decoded.getContentP(0u)->hasContent(), 100u);
  EXPECT_EQ(top.getContentP(99u)->getContentP(0u)->NumValue(), 99.0);
  AMF::Object whole = list;
  // The source lives inside the object being assigned to. It has to be taken out before the old
  // children are released, or it would be destroyed while still needed.
  whole = std::move(*whole.getContentP(42u));
  EXPECT_EQ(whole.Indice(), "arrVal");
  ASSERT_EQ(whole.hasContent(), 2u);
  EXPECT_EQ(whole.getContentP(0u)->NumValue(), 42.0);
  AMF::Object again = list;
  // The same hazard with a copy instead of a move, two levels down. Item 7 holds a string of 20 +
  // 7 = 27 characters.
  again = *again.getContentP(7u)->getContentP(1u);
  EXPECT_EQ(again.StrValue(), std::string(27, 'a'));
  EXPECT_EQ(again.hasContent(), 0u);
}

TEST(AmfPack, EncodesEachType) {
  struct Case {
    const char* name;
    AMF::Object obj;
    std::string out;
  };
  AMF::Object ecma("", AMF::AMF0_ECMA_ARRAY), strict("", AMF::AMF0_STRICT_ARRAY);
  AMF::Object typed("Cls", AMF::AMF0_TYPED_OBJ), cont("c", AMF::AMF0_CONTAINER);
  ecma.addContent(AMF::Object("a", AMF::AMF0_NULL));
  strict.addContent(AMF::Object("ignored", AMF::AMF0_NULL));
  typed.addContent(AMF::Object("m", 1.0, AMF::AMF0_BOOL));
  cont.addContent(AMF::Object("x", AMF::AMF0_UNDEFINED));
  cont.addContent(AMF::Object("y", std::string("s"), AMF::AMF0_STRING));
  // Number values are cut to whole ones where the format wants bytes: 258.9 becomes 01 02, and NaN
  // as a Bool becomes 0. A container has no marker of its own, so only its children are written,
  // and their names are dropped.
  const Case cases[] = {
      {"bool 2", AMF::Object("", 2.0, AMF::AMF0_BOOL), bytes({1, 2})},
      {"bool NaN", AMF::Object("", NAN, AMF::AMF0_BOOL), bytes({1, 0})},
      {"reference", AMF::Object("", 258.9, AMF::AMF0_REFERENCE), bytes({7, 1, 2})},
      {"date", AMF::Object("", 1.0, AMF::AMF0_DATE), "\x0b" + num(1).substr(1) + bytes({0, 0})},
      {"xml", AMF::Object("", std::string("<a/>"), AMF::AMF0_XMLDOC), "\x0f" + be32(4) + "<a/>"},
      {"empty object", AMF::Object("", AMF::AMF0_OBJECT), "\x03" + objEnd},
      {"empty ECMA", AMF::Object("", AMF::AMF0_ECMA_ARRAY), "\x08" + be32(0) + objEnd},
      {"empty strict", AMF::Object("", AMF::AMF0_STRICT_ARRAY), "\x0a" + be32(0)},
      {"ECMA", ecma, "\x08" + be32(1) + key("a") + "\x05" + objEnd},
      {"strict writes no names", strict, "\x0a" + be32(1) + "\x05"},
      {"typed", typed, "\x10" + key("Cls") + key("m") + bytes({1, 1}) + objEnd},
      {"container", cont, "\x06" + str("s")},
      {"movieclip alone", AMF::Object("", 5.0, AMF::AMF0_MOVIECLIP), bytes({4})},
      {"null ignores children", AMF::Object("", AMF::AMF0_NULL), bytes({5})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy because the case is const and Pack may change a node, as the long string
    // test shows.
    AMF::Object o = c.obj;
    EXPECT_EQ(o.Pack(), c.out);
  }
}

TEST(AmfPack, StringsLongerThan65535BecomeLongStrings) {
  // 65535 is the largest length two bytes can hold, so this string must still be written in the
  // short form.
  AMF::Object fits("", std::string(65535, 'a'), AMF::AMF0_STRING);
  EXPECT_EQ(fits.Pack().substr(0, 3), "\x02\xff\xff");
  EXPECT_EQ(fits.GetType(), AMF::AMF0_STRING);
  AMF::Object parent("", AMF::AMF0_OBJECT);
  parent.addContent(AMF::Object("s", std::string(65536, 'b'), AMF::AMF0_STRING));
  std::string packed = parent.Pack();
  // Marker, two length bytes and "s" make four bytes, so the fifth is the value's marker and its
  // four-byte length starts at offset 5.
  EXPECT_EQ(packed.substr(0, 5), "\x03" + key("s") + "\x0c");
  EXPECT_EQ(packed.substr(5, 4), be32(65536));
  // Packing also changes the type stored in the tree, so the node afterwards agrees with the bytes
  // written for it.
  EXPECT_EQ(parent.getContentP(0u)->GetType(), AMF::AMF0_LONGSTRING);
  AMF::Object back = AMF::parse(packed);
  EXPECT_EQ(back.getContentP(0u)->getContentP(0u)->StrValue(), std::string(65536, 'b'));
}

TEST(AmfPack, RoundTripsWellFormedData) {
  std::string in = str("connect") + num(1) + "\x03" + key("app") + str("live") + key("n") +
                   bytes({5}) + objEnd + "\x0a" + be32(2) + bytes({1, 1}) + bytes({7, 0, 3}) +
                   "\x08" + be32(1) + key("e") + bytes({6}) + objEnd + "\x10" + key("T") + objEnd +
                   "\x0c" + be32(1) + "L" + bytes({0x0d});
  AMF::Object root = AMF::parse(in);
  EXPECT_EQ(root.Pack(), in);
  // The two things not kept: the ECMA count and the Date's time zone.
  std::string ecma = "\x08" + be32(9) + key("e") + bytes({6}) + objEnd;
  // substr(5) skips the marker and the four count bytes. The false count of 9 comes back as 1, the
  // number of members present.
  EXPECT_EQ(AMF::parse(ecma).Pack(), "\x08" + be32(1) + ecma.substr(5));
  std::string date = "\x0b" + num(3).substr(1) + bytes({0xff, 0xfe});
  EXPECT_EQ(AMF::parse(date).Pack(), "\x0b" + num(3).substr(1) + bytes({0, 0}));
}

TEST(AmfParse, ParseOneNamesAndAdvances) {
  std::string in = bytes({5}) + str("ab") + "\x10" + key("Cls") + objEnd + bytes({4});
  const unsigned char* data = (const unsigned char*)in.data();
  // Starts at 1 to show that decoding begins at the given position and not at the start of the
  // buffer.
  unsigned int len = (unsigned int)in.size(), i = 1;
  AMF::Object s = AMF::parseOne(data, len, i, "key");
  EXPECT_EQ(s.Indice(), "key");
  EXPECT_EQ(s.StrValue(), "ab");
  // The string takes five bytes, 1 to 5. The typed object after it takes nine: its marker, five
  // for "Cls" and three for the end, which leads to 15.
  EXPECT_EQ(i, 6u);
  AMF::Object t = AMF::parseOne(data, len, i, "key");
  // A typed object's own class name wins over the name passed in.
  EXPECT_EQ(t.Indice(), "Cls");
  EXPECT_EQ(i, 15u);
  testutil::LevelGuard quiet(0);
  AMF::Object e = AMF::parseOne(data, len, i, "key");
  EXPECT_EQ(e.Indice(), "error");
  EXPECT_EQ(i, 15u);  // unknown marker: the position stays
  // Now only the string's marker and half of its length are within reach.
  len = 3;
  i = 1;
  AMF::parseOne(data, len, i, "cut");
  EXPECT_EQ(i, 3u);  // cut short: the position goes to the end
}

TEST(AmfSamples, DecodeToWhatTheFilesHold) {
  std::vector<std::string> names = sampleNames();
  ASSERT_GE(names.size(), 30u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string data = sample(name);
    testutil::StderrCapture err;
    AMF::Object root = AMF::parse(data);
    EXPECT_EQ(err.text(), "");  // nothing unknown, nothing cut short
    EXPECT_GE(root.hasContent(), 1u);
    for (unsigned k = 0; k < root.hasContent(); ++k) {
      EXPECT_NE(root.getContentP(k)->Indice(), "error");
    }
    EXPECT_EQ(root.Pack(), data);  // librtmp and ffmpeg write true ECMA counts
    // A small flushAt, so that text handed over under a low limit is compared too.
    EXPECT_EQ(streamed(data, 100), root.Print(""));
  }
}

TEST(AmfSamples, TreesMatchTheirContents) {
  AMF::Object connect = AMF::parse(sample("rtmp_connect.amf0"));
  ASSERT_EQ(connect.hasContent(), 3u);
  EXPECT_EQ(connect.getContentP(0u)->StrValue(), "connect");
  EXPECT_EQ(connect.getContentP(1u)->NumValue(), 1.0);
  AMF::Object* args = connect.getContentP(2u);
  EXPECT_EQ(args->GetType(), AMF::AMF0_OBJECT);
  EXPECT_EQ(args->hasContent(), 11u);
  EXPECT_EQ(args->getContent(std::string("app")).StrValue(), "live");
  EXPECT_EQ(args->getContent(std::string("fpad")).GetType(), AMF::AMF0_BOOL);
  EXPECT_EQ(args->getContent(std::string("audioCodecs")).NumValue(), 3191.0);

  AMF::Object meta = AMF::parse(sample("rtmp_setDataFrame_onMetaData.amf0"));
  ASSERT_EQ(meta.hasContent(), 3u);
  EXPECT_EQ(meta.getContentP(1u)->StrValue(), "onMetaData");
  EXPECT_EQ(meta.getContentP(2u)->GetType(), AMF::AMF0_ECMA_ARRAY);
  EXPECT_EQ(meta.getContentP(2u)->hasContent(), 13u);

  AMF::Object strings = AMF::parse(sample("rtmp_strings.amf0"));
  std::vector<const AMF::Object*> longs;
  for (unsigned k = 0; k < strings.hasContent(); ++k) {
    const AMF::Object* s = strings.getContentP(k);
    // Catches the string of the greatest short length and the one a byte longer, on either side of
    // the change to the long type.
    if (s->StrValue().size() >= 65535) longs.push_back(s);
  }
  ASSERT_EQ(longs.size(), 2u);
  EXPECT_EQ(longs[0]->GetType(), AMF::AMF0_STRING);
  EXPECT_EQ(longs[0]->StrValue().size(), 65535u);
  EXPECT_EQ(longs[1]->GetType(), AMF::AMF0_LONGSTRING);
  EXPECT_EQ(longs[1]->StrValue().size(), 65536u);
  AMF::Object* obj = strings.getContentP(strings.hasContent() - 1);
  EXPECT_EQ(obj->getContent(std::string("long")).StrValue().size(), 66000u);

  AMF::Object deep = AMF::parse(sample("rtmp_deep_nesting.amf0"));
  const AMF::Object* o = deep.getContentP(0u);
  unsigned levels = 0;
  while (o->hasContent()) {  // the nested value is each level's last member
    o = const_cast<AMF::Object*>(o)->getContentP(o->hasContent() - 1);
    ++levels;
  }
  EXPECT_EQ(levels, 41u);  // 40 levels with a depth number, then the leaf's array
  EXPECT_EQ(o->GetType(), AMF::AMF0_STRING);
  EXPECT_EQ(o->StrValue(), "bottom");

  std::string numbers = AMF::parse(sample("rtmp_numbers.amf0")).Print("");
  // Chosen for their form: exponents of both signs, a negative zero, a value near the largest
  // double and a plain decimal.
  for (const char* line : {"  Number  1e+06\n", "  Number  -0\n", "  Number  1e-300\n",
                           "  Number  1.79769e+308\n", "  Number  0.1\n"}) {
    EXPECT_NE(numbers.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(AMF::parse(sample("rtmp_numbers_nonfinite.amf0")).Print(""),
            "Quorvex Container returned \n  Number  inf\n  Number  -inf\n  Number  nan\n"
            "  Number  -nan\n");
}

// Every cut and every flipped byte of every small sample: the root comes
// back, both renderings agree, and nothing reads past the end (ASan).
TEST(AmfSamples, CutAndFlippedInputStaysBounded) {
  testutil::LevelGuard quiet(0);
  for (const std::string& name : sampleNames()) {
    std::string data = sample(name);
    // The work grows with the square of the size, since each position means decoding the whole
    // input again; 2000 bytes already come to some four million per loop.
    if (data.size() > 2000) continue;
    SCOPED_TRACE(name);
    for (size_t cut = 0; cut < data.size(); ++cut) {
      // A copy of exactly cut bytes, so ASan sees any read past it.
      std::vector<unsigned char> part(data.begin(), data.begin() + cut);
      // At cut 0 the vector is empty and data() may be null, so parse must get by on the length
      // alone.
      AMF::Object root = AMF::parse(part.data(), (unsigned int)cut);
      ASSERT_EQ(root.Indice(), "returned");
      std::string s(part.begin(), part.end());
      ASSERT_EQ(streamed(s), root.Print(""));
      root.Pack();
    }
    for (size_t at = 0; at < data.size(); ++at) {
      std::string flipped = data;
      // Inverts all eight bits, so each byte is certain to change: 02 becomes FD. Markers,
      // lengths, counts and text are all hit in turn.
      flipped[at] = (char)~flipped[at];
      AMF::Object root = AMF::parse(flipped);
      ASSERT_EQ(root.Indice(), "returned");
      ASSERT_EQ(streamed(flipped), root.Print(""));
      // The result isn't compared; packing is run because these damaged trees must not upset the
      // encoder.
      root.Pack();
    }
  }
}

TEST(AmfObject, NumbersPrintAsAStreamWritesThem) {
  std::vector<double> values = {
      0.0,          -0.0,         1.0,       -1.0,      999999.0,     -999999.0,     1e6,
      -1e6,         999999.5,     123456.0,  1e-7,      2147483648.0, -2147483649.0, 1.5,
      29.97002997,  1e300,        INFINITY,  -INFINITY, NAN,          -NAN,          1e-4,
      9.9999949e-5, 0.000123456,  1.234565,  99999.95,  9.999995,     0.1,           0.3,
      1.023,        23.976023976, 4.94e-324, 100000.5,  12345.65};
  // Where other formatters change form or lose a digit: 1e21, 1e-5, 2^53 + 1
  // and the smallest normal double.
  values.insert(values.end(), {1e21, 1e-5, 9007199254740993.0, 2.2250738585072014e-308});
  // Short decimals as real data holds them, ties and their neighbours, and
  // arbitrary bit patterns: each must print as the stream prints it.
  uint64_t seed = 12345;
  // A linear congruential generator with a fixed seed, so a failing value comes up again on the
  // next run. The low bits of such a generator repeat soonest and are shifted out, which leaves 53
  // bits.
  auto next = [&seed]() {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 11;
  };
  // Powers of ten and their neighbours, and whole numbers that tie at the
  // sixth digit, across the exponent form's range.
  for (int e = -25; e <= 30; ++e) {
    double p = std::pow(10.0, e);
    // Six significant digits are printed, so 9.999995 * p lies at the point where rounding up
    // carries through all the nines and raises the exponent, and 9.9999949 * p just below it.
    for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY), 9.999995 * p,
                     9.9999949 * p, 1.000005 * p, 5.000005 * p})
      values.push_back(v);
  }
  // Next to ties far outside that range too, where the digits come from
  // long products, and the smallest and largest doubles.
  for (int k = 0; k < 20000; ++k) {
    // The exponent runs from -330 to 309, slightly past both ends of the range of double.
    int e = (int)(next() % 640) - 330;
    // Six random digits and a half, which puts the value at a tie: 123456.5 with e = 5 stays
    // 123456.5 and may round to either neighbour. Long double keeps the product close to that tie.
    long double m = (long double)(100000 + next() % 900000) + 0.5L;
    double v = (double)(m * powl(10.0L, e - 5));
    // Drops the products that fell to zero or rose to infinity at the ends of the exponent range.
    if (v > 0 && !std::isinf(v)) {
      for (double w : {v, std::nextafter(v, 0.0), std::nextafter(v, INFINITY)}) values.push_back(w);
    }
  }
  values.insert(values.end(), {4.9406564584124654e-324, 1.7976931348623157e308, 1e-310, 1e300});
  for (double m = 1000005; m < 1e17; m *= 10) {
    // At the first m this gives 1000005, 1000006, 1000015 and 1123455: ties at the seventh digit
    // and one value next to a tie.
    for (double k : {0.0, 1.0, 10.0, 123450.0}) values.push_back(m + k * m / 1000005);
  }
  const double scales[] = {1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 0.1,  1,    10,   100,  1e3,   1e4,  1e5,
                           1e6,  1e9,  1e12, 1e15, 1e18, 1e21, 1e24, 1e27, 1e-9, 1e-12, 1e-15};
  for (int k = 0; k < 200000; ++k) {
    double digits = (double)(next() % 100000000);
    // The 23 must match the number of entries in scales.
    double v = digits * scales[next() % 23] / 1e3;
    values.push_back(k % 2 ? v : -v);
    values.push_back(std::nextafter(v, 0.0));
    // A whole number below 2^24 divided by a power of two is held exactly, so its ties are true
    // ones and the rule for halves decides, not a representation error.
    values.push_back(std::ldexp((double)(next() % (1 << 24)), -(int)(next() % 30)));  // exact ties
    // 53 bits from one call and 11 from another fill all 64, so infinities, NaNs and denormals can
    // turn up as well.
    uint64_t bits = next() << 11 | next() % 2048;
    double any;
    // memcpy turns the bits into a double without breaking the aliasing rules.
    memcpy(&any, &bits, sizeof(any));
    values.push_back(any);
  }
  for (double d : values) {
    std::ostringstream s;
    s << d;
    AMF::Object n("n", d, AMF::AMF0_NUMBER);
    // The stream with its default settings is the reference. A failure stops the test at once and
    // shows the value in hexadecimal form, which identifies it exactly where six digits would not.
    ASSERT_EQ(n.Print(""), "Number n " + s.str() + "\n") << std::hexfloat << d;
  }
}

}  // namespace
