// AMF3 decoding and rendering: hand-made bytes, samples written by other
// programs' encoders (test/data/amf3, see make_samples.js there), and
// hostile input.
#include "amf3.h"

#include <dirent.h>
#include <malloc.h>
#include <math.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "test_util.h"

namespace {

const std::string root = "Quorvex Container returned \n";
const std::string sampleDir = std::string(VORN_TEST_DATA) + "/amf3/";
const char* const samples[] = {"integers",      "doubles",       "strings",    "arrays",
                               "objects",       "graph",         "bytes",      "dates",
                               "sealed",        "xml",           "vector_int", "vector_uint",
                               "vector_double", "vector_object", "dictionary"};

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += (char)c;
  return s;
}

// The rendering of parse3 and the messages it issued.
struct Decoded {
  std::string text;
  std::string messages;
};
Decoded decode(const std::string& in) {
  testutil::StderrCapture cap;
  std::string text = AMF::parse3(in).Print("");
  return {text, cap.text()};
}

size_t countLines(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

TEST(Amf3, DecodesHandMadeValues) {
  struct Case {
    const char* name;
    std::string in;
    std::string tree;  // the lines under the root
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"null false true", bytes({1, 2, 3}), "  Null  \n  False  \n  True  \n"},
      {"undefined", bytes({0}), "  Undefined  \n"},
      {"one-byte integer", bytes({4, 0x7f}), "  Integer  127\n"},
      {"two-byte integer", bytes({4, 0x81, 0}), "  Integer  128\n"},
      {"three-byte integer", bytes({4, 0xff, 0xff, 0x7f}), "  Integer  2097151\n"},
      {"four bytes, never negative", bytes({4, 0xff, 0xff, 0xff, 0xff}), "  Integer  536870911\n"},
      {"string", bytes({6, 7, 'a', 'b', 'c'}), "  String  abc\n"},
      {"string reference", bytes({6, 4}), "  String  REF3\n"},
      {"reference index 0", bytes({6, 0}), "  String  REF1\n"},
      {"date reference", bytes({8, 2}), "  Date  REF2\n"},
      {"array and object references", bytes({9, 0, 0x0a, 6}), "  Array  REF1\n  Object  REF4\n"},
      {"xml references", bytes({7, 2, 0x0b, 0, 0x0c, 8}),
       "  XML Doc  REF2\n  XML  REF1\n  ByteArray  REF5\n"},
      {"double", bytes({5, 0x40, 0x45, 0, 0, 0, 0, 0, 0}), "  Double  42\n"},
      {"date", bytes({8, 1, 0x41, 0x2e, 0x84, 0x80, 0, 0, 0, 0}), "  Date  1e+06\n"},
      {"bytes with NUL", bytes({0x0c, 5, 0, 0xff}), std::string("  ByteArray  \0\xff\n", 16)},
      // A dense element after the associative part; a sealed value dropped.
      {"mixed array", bytes({9, 3, 3, 'k', 4, 1, 1, 2}),
       "  Array  \n    Integer k 1\n    False arrVal \n"},
      {"sealed and dynamic", bytes({0x0a, 0x1b, 1, 3, 's', 4, 5, 3, 'd', 3, 1}),
       "  Object  \n    True d \n"},
      // The second object's traits and key come from the first's.
      {"traits and key references", bytes({9, 5, 1, 0x0a, 0x0b, 1, 3, 'k', 2, 1, 0x0a, 1, 0, 3, 1}),
       "  Array  \n    Object arrVal \n      False k \n    Object arrVal \n      True k \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode(c.in);
    EXPECT_EQ(d.text, root + c.tree);
    EXPECT_EQ(d.messages, "");
  }
}

// Every sample gives the tree its encoder was given; only vectors and
// dictionaries, which are not decoded, give the unknown-type message.
TEST(Amf3, SamplesDecodeAsTheirEncoderMeant) {
  for (const char* name : samples) {
    SCOPED_TRACE(name);
    std::string in = testutil::readFile(sampleDir + name + ".amf3");
    std::string expected = testutil::readFile(sampleDir + name + ".expected");
    ASSERT_FALSE(in.empty());
    ASSERT_FALSE(expected.empty());
    Decoded d = decode(in);
    EXPECT_EQ(d.text, expected);
    bool vector = std::string(name).find("vector") == 0 || std::string(name) == "dictionary";
    EXPECT_EQ(countLines(d.messages, "\n"), vector ? 1u : 0u) << d.messages;
    if (vector) {
      EXPECT_NE(d.messages.find("||Error: Unimplemented AMF3 type "), std::string::npos);
    }
  }
}

// Whole messages from the encoders: records sharing traits, keys and
// strings, and a sealed typed object, decode without a message or an error
// node.
TEST(Amf3, MessageSamplesDecodeCleanly) {
  std::vector<std::string> names;
  if (DIR* dir = opendir((sampleDir + "messages").c_str())) {
    while (dirent* e = readdir(dir)) {
      if (strstr(e->d_name, ".amf3")) names.push_back(e->d_name);
    }
    closedir(dir);
  }
  EXPECT_GE(names.size(), 10u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string in = testutil::readFile(sampleDir + "messages/" + name);
    ASSERT_FALSE(in.empty());
    Decoded d = decode(in);
    EXPECT_EQ(d.messages, "");
    EXPECT_EQ(d.text.find("error"), std::string::npos);
    EXPECT_NE(d.text.find("\n  Object  \n"), std::string::npos) << d.text;
  }
}

// Many top-level values, then faults: each value once, each message once.
TEST(Amf3, ManyTopLevelValuesDecodeOnceEach) {
  std::string one = testutil::readFile(sampleDir + "integers.amf3");
  std::string expected = testutil::readFile(sampleDir + "integers.expected");
  std::string lines = expected.substr(root.size());
  std::string in, tree = root;
  for (int k = 0; k < 1000; ++k) {
    in += one;
    tree += lines;
  }
  for (const std::string& end : {bytes({0x0d, 1}), bytes({4, 0x80})}) {
    Decoded d = decode(in + end);
    EXPECT_EQ(d.text, tree + "  Quorvex Container error \n");
    EXPECT_EQ(countLines(d.messages, "\n"), 1u) << d.messages;
  }
}

TEST(Amf3, UnknownMarkerEndsTheDecode) {
  struct Case {
    const char* name;
    std::string in;
    std::string tree;
    const char* marker;
  };
  const Case cases[] = {
      {"at the top", bytes({0x0d}), "  Quorvex Container error \n", "d"},
      {"after a value", bytes({1, 0xff, 1}), "  Null  \n  Quorvex Container error \n", "ff"},
      {"in an array, with values after", bytes({9, 5, 1, 3, 0x11, 2, 1}),
       "  Array  \n    True arrVal \n    Quorvex Container error \n", "11"},
      {"as a member", bytes({0x0a, 0x0b, 1, 3, 'a', 0xfe, 3, 'b', 1, 1, 1}),
       "  Object  \n    Quorvex Container error \n", "fe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode(c.in);
    EXPECT_EQ(d.text, root + c.tree);
    EXPECT_EQ(d.messages.substr(d.messages.find("||")),
              std::string("||Error: Unimplemented AMF3 type ") + c.marker + " - returning.\n");
  }
}

// References that point at nothing and externalizable objects end the
// decode with an error node in place; nothing is read beyond.
TEST(Amf3, BadReferencesAndExternalizableEndTheDecode) {
  struct Case {
    const char* name;
    std::string in;
    std::string tree;
    const char* message;
  };
  const Case cases[] = {
      {"key reference", bytes({0x0a, 0x0b, 1, 0, 1, 1, 1}),
       "  Object  \n    Quorvex Container error \n", "string reference 0 points at nothing"},
      // Each top-level value starts a new string table.
      {"key of an earlier value", bytes({6, 3, 'k', 0x0a, 0x0b, 1, 0, 1, 1}),
       "  String  k\n  Object  \n    Quorvex Container error \n",
       "string reference 0 points at nothing"},
      {"class name reference", bytes({0x0a, 0x0b, 2, 1, 1}), "  Quorvex Container error \n",
       "string reference 1 points at nothing"},
      {"traits reference", bytes({9, 5, 1, 0x0a, 0x0b, 1, 1, 0x0a, 5, 1}),
       "  Array  \n    Object arrVal \n    Quorvex Container error \n",
       "traits reference 1 points at nothing"},
      {"externalizable", bytes({0x0a, 0x07, 7, 'a', '.', 'B', 1, 2, 3, 1}),
       "  Quorvex Container error \n", "object of externalizable class a.B cannot be decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode(c.in);
    EXPECT_EQ(d.text, root + c.tree);
    EXPECT_EQ(countLines(d.messages, "\n"), 1u) << d.messages;
    EXPECT_NE(d.messages.find(std::string("||Error: AMF3 ") + c.message + " - returning.\n"),
              std::string::npos)
        << d.messages;
  }
}

TEST(Amf3, ParseOneMovesThePositionAndStartsFreshTables) {
  testutil::LevelGuard quiet(0);
  std::string in = bytes({6, 3, 'k', 0x0a, 0x0b, 1, 0, 4, 1, 1, 0x0d});
  const unsigned char* data = (const unsigned char*)in.data();
  unsigned int len = (unsigned int)in.size(), i = 0;
  AMF::Object3 s = AMF::parseOne3(data, len, i, "first");
  EXPECT_EQ(i, 3u);
  EXPECT_EQ(s.Indice(), "first");
  EXPECT_EQ(s.StrValue(), "k");
  // "k" was entered by the call before: this call's table is empty.
  AMF::Object3 o = AMF::parseOne3(data, len, i, "second");
  EXPECT_EQ(i, len);
  EXPECT_EQ(o.Print(""), "Object second \n  Quorvex Container error \n");
  unsigned int at = 10;
  AMF::Object3 e = AMF::parseOne3(data, len, at, "third");
  EXPECT_EQ(at, 10u);  // an unknown marker does not move the position
  EXPECT_EQ(e.Indice(), "error");
  at = 0;  // a string whose body is cut: the decode ends
  len = 2;
  AMF::Object3 cut = AMF::parseOne3(data, len, at, "");
  EXPECT_EQ(at, 2u);
  EXPECT_EQ(cut.Indice(), "error");
}

TEST(Amf3, PrintFormatsValues) {
  AMF::Object3 top("top", AMF::AMF3_OBJECT);
  top.addContent(AMF::Object3("i", -5, AMF::AMF3_INTEGER));
  top.addContent(AMF::Object3("d", 1e6, AMF::AMF3_DOUBLE));
  top.addContent(AMF::Object3("n", NAN, AMF::AMF3_DOUBLE));
  top.addContent(AMF::Object3("t", 0.1, AMF::AMF3_DATE));
  top.addContent(AMF::Object3("r", 4, AMF::AMF3_DATE));
  top.addContent(AMF::Object3("s", std::string("a\0b", 3), AMF::AMF3_STRING));
  top.addContent(AMF::Object3("sr", 2, AMF::AMF3_XML));
  top.addContent(AMF::Object3("o", 1, AMF::AMF3_OBJECT));
  top.addContent(AMF::Object3("u", AMF::AMF3_UNDEFINED));
  top.addContent(AMF::Object3("x", (AMF::obj3type)0x42));
  std::ostringstream nan;
  nan << (double)NAN;
  EXPECT_EQ(top.Print("> "),
            "> Object top \n"
            ">   Integer i -5\n"
            ">   Double d 1e+06\n"
            ">   Double n " +
                nan.str() +
                "\n"
                ">   Date t 0.1\n"
                ">   Date r REF4\n" +
                std::string(">   String s a\0b\n", 17) +
                ">   XML sr REF2\n"
                ">   Object o REF1\n"
                ">   Undefined u \n"
                ">    x \n");
}

TEST(Amf3, NodeAccessors) {
  AMF::Object3 def;
  EXPECT_EQ(def.Indice(), "error");
  EXPECT_EQ(def.GetType(), AMF::AMF3_CONTAINER);
  AMF::Object3 i("i", 7, AMF::AMF3_INTEGER);
  EXPECT_EQ(i.IntValue(), 7);
  EXPECT_EQ(i.DblValue(), 7.0);
  AMF::Object3 d("d", 2.5, AMF::AMF3_DOUBLE);
  EXPECT_EQ(d.IntValue(), 0);
  EXPECT_EQ(d.DblValue(), 2.5);
  AMF::Object3 s("s", std::string("xy"), AMF::AMF3_STRING);
  EXPECT_EQ(s.StrValue(), "xy");
  EXPECT_STREQ(s.Str(), "xy");
  EXPECT_EQ(s.IntValue(), 0);
  EXPECT_EQ(s.Pack(), "");

  AMF::Object3 parent("p", AMF::AMF3_OBJECT);
  parent.addContent(i);
  parent.addContent(AMF::Object3("i", 8, AMF::AMF3_INTEGER));
  parent.addContent(s);
  EXPECT_EQ(parent.hasContent(), 3u);
  EXPECT_EQ(parent.getContentP(1)->IntValue(), 8);
  EXPECT_EQ(parent.getContent(2).StrValue(), "xy");
  EXPECT_THROW(parent.getContentP(3), std::out_of_range);
  EXPECT_THROW(parent.getContent(-1), std::out_of_range);
  EXPECT_EQ(parent.getContentP(std::string("i"))->IntValue(), 7);  // the first of that name
  EXPECT_EQ(parent.getContentP(std::string("none")), nullptr);
  AMF::Object3 missing = parent.getContent(std::string("none"));
  EXPECT_EQ(missing.Indice(), "error");
  EXPECT_EQ(missing.GetType(), AMF::AMF3_CONTAINER);
  EXPECT_EQ(parent.Pack(), "");

  // Copies are deep.
  AMF::Object3 copy = parent;
  copy.getContentP(0)->addContent(AMF::Object3("k", AMF::AMF3_NULL));
  EXPECT_EQ(parent.getContent(0).hasContent(), 0u);
  copy = parent;
  EXPECT_EQ(copy.Print(""), parent.Print(""));
}

// Nodes of a decoded tree share their memory with the rest of it: each one
// moved out, grown or assigned must stay whole after the tree is gone,
// also when the pieces die on other threads.
TEST(Amf3, DecodedNodesOutliveTheirTree) {
  // Many containers; many strings too long to be kept inside a node.
  for (const char* name : {"rpc_result", "chat_batch"}) {
    SCOPED_TRACE(name);
    std::string in = testutil::readFile(sampleDir + "messages/" + name + ".amf3");
    ASSERT_FALSE(in.empty());
    const std::string first = AMF::parse3(in).getContent(0).Print("");
    std::vector<AMF::Object3> taken;
    std::vector<std::string> texts;
    AMF::Object3 grown;
    {
      AMF::Object3 tree = AMF::parse3(in);
      AMF::Object3& top = *tree.getContentP(0);
      ASSERT_GE(top.hasContent(), 3u);
      for (unsigned int k = 0; k < top.hasContent(); ++k) {
        texts.push_back(top.getContentP((int)k)->Print(""));
        taken.push_back(std::move(*top.getContentP((int)k)));
      }
      grown = std::move(*tree.getContentP(0));
      grown.addContent(AMF::Object3("added", 1, AMF::AMF3_INTEGER));
      AMF::Object3 again = AMF::parse3(in);
      tree = std::move(*again.getContentP(0));  // replaces the tree by a part of another
      EXPECT_EQ(tree.Print(""), first);
    }
    ASSERT_EQ(taken.size(), texts.size());
    std::thread other([&] {
      for (size_t k = 0; k < taken.size(); k += 2) {
        EXPECT_EQ(taken[k].Print(""), texts[k]);
        taken[k] = AMF::Object3();
      }
    });
    for (size_t k = 1; k < taken.size(); k += 2) EXPECT_EQ(taken[k].Print(""), texts[k]);
    other.join();
    taken.clear();
    EXPECT_EQ(grown.hasContent(), texts.size() + 1);
    EXPECT_EQ(grown.getContentP((int)texts.size())->Indice(), "added");
    // A decoded value that grows, or is replaced, without a child handed out.
    const unsigned char* data = (const unsigned char*)in.data();
    unsigned int len = (unsigned int)in.size(), at = 0;
    AMF::Object3 one = AMF::parseOne3(data, len, at, "one");
    const std::string alone = one.Print("");
    AMF::Object3 grows = AMF::parseOne3(data, len, at = 0, "one");
    // A child that owns memory: it must go with the block, which may have
    // had room for it.
    grows.addContent(AMF::Object3("added", std::string(40, 'x'), AMF::AMF3_STRING));
    EXPECT_EQ(grows.Print("").substr(0, alone.size()), alone);
    AMF::Object3 replaced = AMF::parse3(in);
    replaced = AMF::parseOne3(data, len, at = 0, "one");
    EXPECT_EQ(replaced.Print(""), alone);
  }
  // {a: {b: 1}, c: 2}: a small object whose block has room left, since a
  // member holds children of its own. A child added there owns memory,
  // which must go with the block: the heap stays as it was.
  std::string small = bytes({0x0a, 0x0b, 1, 3, 'a', 0x0a, 1, 3, 'b', 4, 1, 1, 3, 'c', 4, 2, 1});
  auto addToDecoded = [&] {
    AMF::Object3 tree = AMF::parse3(small);
    AMF::Object3 top = std::move(*tree.getContentP(0));
    ASSERT_EQ(top.hasContent(), 2u);
    top.addContent(AMF::Object3("added", std::string(400, 'x'), AMF::AMF3_STRING));
    // A copy: handing the child out would mark the block to go part by part.
    EXPECT_EQ(top.getContent(2).StrValue(), std::string(400, 'x'));
  };
  addToDecoded();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  size_t before = mallinfo2().uordblks;
  for (int k = 0; k < 1000; ++k) addToDecoded();
  EXPECT_LT(mallinfo2().uordblks, before + 100000) << "the added children were never freed";
#else
  // The sanitizers' allocators do not report to mallinfo2; LeakSanitizer
  // shows a leak instead.
  for (int k = 0; k < 1000; ++k) addToDecoded();
#endif
}

void putU29(std::string& out, uint32_t v) {
  if (v >= 0x200000) {
    out += (char)(0x80 | (v >> 22));
    out += (char)(0x80 | ((v >> 15) & 0x7F));
    out += (char)(0x80 | ((v >> 8) & 0x7F));
    out += (char)(v & 0xFF);
    return;
  }
  if (v >= 0x4000) out += (char)(0x80 | (v >> 14));
  if (v >= 0x80) out += (char)(0x80 | ((v >> 7) & 0x7F));
  out += (char)(v & 0x7F);
}
void putInt(std::string& out, uint32_t v) {
  out += '\x04';
  putU29(out, v);
}
void putDense(std::string& out, uint32_t n) {
  out += '\x09';
  putU29(out, n << 1 | 1);
  out += '\x01';
}

// Each decoded number, string and reference reads back through every
// accessor, also from copies, moves and assignments.
TEST(Amf3, DecodedValuesReadBackThroughCopiesAndMoves) {
  std::string in =
      bytes({9,    0x0f, 1, 4, 0x85, 0x20, 5, 0x40, 0x04, 0,   0,   0,   0, 0, 0, 8, 1, 0xc0,
             0x59, 0,    0, 0, 0,    0,    0, 6,    7,    'a', 'b', 'c', 6, 0, 8, 4, 1});
  struct Want {
    AMF::obj3type type;
    int integer;
    double dbl;
    std::string str;
  };
  const Want want[] = {
      {AMF::AMF3_INTEGER, 672, 672.0, ""}, {AMF::AMF3_DOUBLE, 0, 2.5, ""},
      {AMF::AMF3_DATE, 0, -100.0, ""},     {AMF::AMF3_STRING, 0, 0.0, "abc"},
      {AMF::AMF3_STRING, 1, 1.0, ""},      {AMF::AMF3_DATE, 3, 3.0, ""},
      {AMF::AMF3_NULL, 0, 0.0, ""},
  };
  AMF::Object3 tree = AMF::parse3(in);
  AMF::Object3 copy(tree);
  AMF::Object3 assigned;
  assigned = tree;
  AMF::Object3 moved(AMF::parse3(in));
  for (AMF::Object3* t : {&tree, &copy, &assigned, &moved}) {
    ASSERT_EQ(t->hasContent(), 1u);
    AMF::Object3& array = *t->getContentP(0);
    ASSERT_EQ(array.hasContent(), 7u);
    for (int k = 0; k < 7; ++k) {
      SCOPED_TRACE(k);
      AMF::Object3 one = array.getContent(k);  // a copy alone
      AMF::Object3 taken(std::move(*array.getContentP(k)));
      for (const AMF::Object3* o : {&one, &taken}) {
        EXPECT_EQ(o->GetType(), want[k].type);
        EXPECT_EQ(o->IntValue(), want[k].integer);
        EXPECT_EQ(o->DblValue(), want[k].dbl);
        EXPECT_EQ(o->StrValue(), want[k].str);
        EXPECT_EQ(std::string(o->Str()), want[k].str);
      }
    }
  }
  // Built nodes likewise, an empty string among them.
  AMF::Object3 emptyString("e", std::string(), AMF::AMF3_STRING);
  EXPECT_EQ(emptyString.DblValue(), 0.0);
  EXPECT_STREQ(emptyString.Str(), "");
  AMF::Object3 negative("n", -7, AMF::AMF3_INTEGER);
  AMF::Object3 again = negative;
  EXPECT_EQ(again.DblValue(), -7.0);
  again = AMF::Object3("d", -0.25, AMF::AMF3_DOUBLE);
  EXPECT_EQ(again.DblValue(), -0.25);
  EXPECT_STREQ(again.Str(), "");
}

// Children of any number come back in order wherever they were built: in
// a level that holds no further level, in one whose children hold their
// own, and across the many pools of a large tree, with several levels
// open while one fills up.
TEST(Amf3, ChildrenOfAnyNumberKeepTheirPlaces) {
  for (uint32_t n : {1u, 7u, 8u, 9u, 17u, 100000u}) {
    SCOPED_TRACE(n);
    std::string flat, mixed;
    putDense(flat, n);
    putDense(mixed, n);
    for (uint32_t k = 0; k < n; ++k) {
      putInt(flat, k);
      if (k % 2) {
        putInt(mixed, k);
      } else {
        putDense(mixed, 2);
        putInt(mixed, k);
        putInt(mixed, k + 1);
      }
    }
    AMF::Object3 a = AMF::parse3(flat), b = AMF::parse3(mixed);
    ASSERT_EQ(a.getContentP(0)->hasContent(), n);
    ASSERT_EQ(b.getContentP(0)->hasContent(), n);
    for (uint32_t k = 0; k < n; ++k) {
      ASSERT_EQ(a.getContentP(0)->getContentP((int)k)->IntValue(), (int)k);
      AMF::Object3& e = *b.getContentP(0)->getContentP((int)k);
      if (k % 2) {
        ASSERT_EQ(e.IntValue(), (int)k);
      } else {
        ASSERT_EQ(e.hasContent(), 2u);
        ASSERT_EQ(e.getContentP(1)->IntValue(), (int)k + 1);
      }
    }
  }
  // 200 000 objects, each with a string too long to live in its node and
  // an array, inside three open levels: tens of megabytes of nodes.
  const uint32_t rows = 200000;
  std::string big;
  putDense(big, 1);
  putDense(big, 2);
  putInt(big, 7);
  putDense(big, rows);
  for (uint32_t k = 0; k < rows; ++k) {
    big += bytes({0x0a, 0x0b, 1});  // a dynamic object, no class name
    big += k ? bytes({2}) : bytes({3, 's'});
    std::string text = "a string of row " + std::to_string(k);
    big += '\x06';
    putU29(big, (uint32_t)text.size() << 1 | 1);
    big += text;
    big += k ? bytes({4}) : bytes({3, 'a'});
    putDense(big, 1);
    putInt(big, k);
    big += '\x01';
  }
  AMF::Object3 tree = AMF::parse3(big);
  AMF::Object3& outer = *tree.getContentP(0)->getContentP(0);
  ASSERT_EQ(outer.hasContent(), 2u);
  EXPECT_EQ(outer.getContentP(0)->IntValue(), 7);
  AMF::Object3& all = *outer.getContentP(1);
  ASSERT_EQ(all.hasContent(), rows);
  for (uint32_t k = 0; k < rows; ++k) {
    AMF::Object3& row = *all.getContentP((int)k);
    ASSERT_EQ(row.hasContent(), 2u);
    ASSERT_EQ(row.getContentP(0)->StrValue(), "a string of row " + std::to_string(k));
    ASSERT_EQ(row.getContentP(1)->Indice(), "a");
    ASSERT_EQ(row.getContentP(1)->getContentP(0)->IntValue(), (int)k);
  }
  AMF::Object3 copy(tree);
  EXPECT_EQ(copy.Print(""), tree.Print(""));
}

// Reads VmSize from /proc/self/status, in KiB.
size_t mappedKib() {
  std::istringstream in(testutil::readFile("/proc/self/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 7, "VmSize:") == 0) return (size_t)std::stoull(line.substr(7));
  }
  return 0;
}

// A large buffer, decoded whole, gives the nodes that parseOne3 gives for
// its values one by one (messages included), also when it ends inside a
// value or at an unknown marker. Trees decoded one after another, alive
// together and let go of on other threads reuse memory that held other
// nodes before, and what they keep for that stays bounded.
TEST(Amf3, LargeBuffersDecodeAsValueByValue) {
  testutil::LevelGuard quiet(0);
  std::vector<std::string> parts;
  for (const char* name : samples) {
    std::string n = name;
    // These end the decode at an unknown marker.
    if (n.compare(0, 6, "vector") == 0 || n == "dictionary") continue;
    parts.push_back(testutil::readFile(sampleDir + n + ".amf3"));
  }
  for (const char* name : {"chat_batch", "remoting_call_0", "rpc_result", "stream_metadata"})
    parts.push_back(testutil::readFile(sampleDir + "messages/" + name + ".amf3"));
  std::string big;
  while (big.size() < (300u << 10)) {
    for (const std::string& p : parts) big += p;
  }
  auto oneByOne = [](const std::string& in) {
    std::vector<std::string> texts;
    const unsigned char* d = (const unsigned char*)in.data();
    unsigned int len = (unsigned int)in.size(), at = 0;
    while (at < len) {
      unsigned int before = at;
      texts.push_back(AMF::parseOne3(d, len, at, "").Print(""));
      if (at <= before) break;
    }
    return texts;
  };
  auto sameNodes = [&](const AMF::Object3& tree, const std::string& in) {
    std::vector<std::string> want = oneByOne(in);
    ASSERT_EQ(tree.hasContent(), want.size());
    for (size_t k = 0; k < want.size(); ++k) ASSERT_EQ(tree.getContent((int)k).Print(""), want[k]);
  };
  std::string unknown = big;
  unknown[unknown.size() / 2 + 1] = 0x0d;
  for (const std::string& in : {big, big.substr(0, big.size() - 5), unknown}) {
    AMF::Object3 tree = AMF::parse3(in);
    sameNodes(tree, in);
  }
  // Rounds of three trees alive at once, each round's data other than the
  // last's, the trees destroyed on a thread of their own.
  size_t settled = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> inputs;
    std::vector<AMF::Object3> trees;
    for (int k = 0; k < 3; ++k) {
      inputs.push_back(big.substr((size_t)(round * 3 + k) * 97 % parts[0].size()));
      trees.push_back(AMF::parse3(inputs.back()));
    }
    std::thread([&] {
      for (size_t k = 0; k < trees.size(); ++k) {
        AMF::Object3 mine = std::move(trees[k]);
        ASSERT_EQ(mine.Print(""), AMF::Object3(AMF::parse3(inputs[k])).Print(""));
      }
    }).join();
    if (round == 3) settled = mappedKib();
  }
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(mappedKib(), settled + (64u << 10)) << "memory kept from one round to the next";
#else
  // AddressSanitizer holds freed memory back in its quarantine and maps
  // more as it fills, whatever this code keeps.
  (void)settled;
#endif
}

// A tree that takes far more memory than its data outgrows what a large
// decode starts with: arrays of nine small arrays, each a node and a block
// for 4 bytes, while the block of nine moves on as it grows past eight. It
// decodes in full, and its nodes outlive it.
TEST(Amf3, LargeTreesThatOutgrowTheirStart) {
  const uint32_t members = 50000;
  std::string in = bytes({9});
  putU29(in, members << 1 | 1);
  in += '\x01';  // no associative members
  for (uint32_t k = 0; k < members; ++k) {
    in += bytes({9, 9 << 1 | 1, 1});
    for (int e = 0; e < 8; ++e) in += bytes({9, 3, 1, 1});
    in += bytes({9, 3, 1, 4, (int)(k & 0x3f)});
  }
  AMF::Object3 kept;
  {
    AMF::Object3 tree = AMF::parse3(in);
    ASSERT_EQ(tree.hasContent(), 1u);
    AMF::Object3& top = *tree.getContentP(0);
    ASSERT_EQ(top.hasContent(), members);
    for (uint32_t k = 0; k < members; k += 997) {
      AMF::Object3& nine = *top.getContentP((int)k);
      ASSERT_EQ(nine.hasContent(), 9u);
      ASSERT_EQ(nine.getContentP(0)->getContentP(0)->GetType(), AMF::AMF3_NULL);
      ASSERT_EQ(nine.getContentP(8)->getContentP(0)->IntValue(), (int)(k & 0x3f));
    }
    kept = std::move(*top.getContentP((int)members - 1));
  }
  ASSERT_EQ(kept.hasContent(), 9u);
  EXPECT_EQ(kept.getContentP(8)->getContentP(0)->IntValue(), (int)((members - 1) & 0x3f));
}

// An inline string with its header.
void putString(std::string& out, const std::string& s) {
  putU29(out, (uint32_t)s.size() << 1 | 1);
  out += s;
}

// Keys sent as references to long strings of every kind the table holds
// (a class name, an inline key, a String value) name their nodes as the
// strings themselves would, in parse3's and parseOne3's trees, in copies,
// in nodes moved out of a tree that is gone, and on another thread; also
// strings too long for a decode's pools.
TEST(Amf3, KeysReferringToLongStringsNameTheirNodes) {
  for (size_t n : {16, 40, 3000}) {
    SCOPED_TRACE(n);
    const std::string cls(n, 'c'), key(n + 1, 'k'), val(n + 2, 'v');
    std::string in = bytes({0x0a, 0x0b});  // a dynamic object, no sealed members
    putString(in, cls);                    // string 0
    putString(in, key);                    // string 1
    in += '\x06';
    putString(in, val);                        // string 2
    in += bytes({0, 4, 1, 2, 4, 2, 4, 9, 1});  // cls: 1, key: 2, val: an array
    in += bytes({4, 1, 1});                    // with val: null, no dense elements
    in += bytes({4, 0x0a, 1, 1});              // val: an object with cls's traits
    in += bytes({4, 6, 0, 1});                 // val: a String reference, the end
    const std::string want = std::string("Object  \n") + "  String " + key + " " + val + "\n" +
                             "  Integer " + cls + " 1\n" + "  Integer " + key + " 2\n" +
                             "  Array " + val + " \n" + "    Null " + val + " \n" + "  Object " +
                             val + " \n" + "  String " + val + " REF1\n";
    AMF::Object3 tree = AMF::parse3(in);
    ASSERT_EQ(tree.hasContent(), 1u);
    ASSERT_EQ(tree.getContent(0).Print(""), want);
    const unsigned char* d = (const unsigned char*)in.data();
    unsigned int len = (unsigned int)in.size(), at = 0;
    EXPECT_EQ(AMF::parseOne3(d, len, at, "").Print(""), want);
    EXPECT_EQ(at, len);
    AMF::Object3 copy(tree);
    AMF::Object3 moved = std::move(*tree.getContentP(0)->getContentP(4));
    AMF::Object3 alone = *tree.getContentP(0)->getContentP(2);
    std::thread([t = std::move(tree)]() mutable { t = AMF::Object3(); }).join();
    EXPECT_EQ(copy.getContent(0).Print(""), want);
    EXPECT_EQ(moved.Print(""), "Object " + val + " \n");
    EXPECT_EQ(alone.Indice(), key);
    EXPECT_EQ(alone.IntValue(), 2);
  }
}

// Keys that refer to long strings again and again: a few megabytes of
// them would name their nodes with gigabytes if each took a copy. The tree
// takes a small multiple of its data, and its names are the strings.
TEST(Amf3, RepeatedLongKeysTakeBoundedMemory) {
  const std::string cls(64 << 10, 'c'), val(64 << 10, 'v'), big(1 << 20, 'b');
  const uint32_t members = 1 << 20;
  std::string in = bytes({0x0a, 0x0b});
  putString(in, cls);
  in += bytes({0, 6});
  putString(in, val);  // cls: val, the first member
  for (uint32_t k = 1; k < members; ++k) in += bytes({k & 1 ? 2 : 0, 1});
  in += '\x01';
  in += bytes({0x0a, 0x0b, 1});  // one more value, with fresh tables
  putString(in, big);
  in += '\x01';
  for (uint32_t k = 1; k < members / 2; ++k) in += bytes({0, 1});
  in += '\x01';
  pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Copies would take far more than this; the sanitizers reserve far more.
    size_t room = (mappedKib() << 10) + ((size_t)1 << 30);
    struct rlimit cap = {room, room};
    setrlimit(RLIMIT_AS, &cap);
#endif
    AMF::Object3 tree = AMF::parse3(in);
    getrusage(RUSAGE_SELF, &after);
    if (tree.hasContent() != 2) _exit(2);
    AMF::Object3& one = *tree.getContentP(0);
    AMF::Object3& two = *tree.getContentP(1);
    if (one.hasContent() != members || two.hasContent() != members / 2) _exit(3);
    for (uint32_t k = 1; k < members; k += 4099) {
      if (one.getContentP((int)k)->Indice() != (k & 1 ? val : cls)) _exit(4);
    }
    if (two.getContentP((int)members / 2 - 1)->Indice() != big) _exit(5);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // ru_maxrss is in KiB.
    const size_t grew = (size_t)(after.ru_maxrss - before.ru_maxrss) << 10;
    if (grew > 64 * in.size() + (32u << 20)) {
      fprintf(stderr, "%zu bytes of data took %zu bytes\n", in.size(), grew);
      _exit(6);
    }
#else
    (void)after;
#endif
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A nest far beyond the decoder's bound, also as a chain of objects whose
// dropped sealed value reuses their own traits: both decode to at most
// maxDepth levels, and a tree of any depth copies, assigns and is
// destroyed without deep recursion.
TEST(Amf3, DeepNestsStayBounded) {
  testutil::LevelGuard quiet(0);
  const int levels = 100000;
  std::string arrays;
  for (int k = 0; k < levels; ++k) arrays += bytes({9, 3, 1});
  std::string chain = bytes({0x0a, 0x13, 1, 3, 'x'});  // sealed "x", then its value
  for (int k = 0; k < levels; ++k) chain += bytes({0x0a, 1});
  for (const std::string& in : {arrays, chain}) {
    AMF::Object3 top = AMF::parse3(in);
    ASSERT_EQ(top.hasContent(), 1u);
    size_t depth = 0;
    AMF::Object3* at = top.getContentP(0);
    while (at->hasContent()) {
      at = at->getContentP((int)at->hasContent() - 1);
      ++depth;
    }
    EXPECT_LE(depth, AMF::maxDepth);
    EXPECT_EQ(at->Indice(), "error");
  }
  AMF::Object3 deep("top", AMF::AMF3_ARRAY);
  for (int k = 0; k < levels; ++k) {
    AMF::Object3 next("arrVal", AMF::AMF3_ARRAY);
    next.addContent(std::move(deep));
    deep = std::move(next);
  }
  AMF::Object3 copy(deep);
  AMF::Object3 assigned;
  assigned = copy;
  EXPECT_EQ(assigned.hasContent(), 1u);
  EXPECT_EQ(assigned.getContentP(0)->Indice(), "arrVal");
}

// Each cut of each sample, placed against an unreadable page so that any
// read past the end faults: the root comes back and the decode ends.
TEST(Amf3, EveryCutOfTheSamplesStaysInside) {
  testutil::LevelGuard quiet(0);
  long page = sysconf(_SC_PAGESIZE);
  for (const char* name : samples) {
    SCOPED_TRACE(name);
    std::string in = testutil::readFile(sampleDir + name + ".amf3");
    size_t room = (in.size() / page + 1) * page;
    char* map = (char*)mmap(nullptr, room + page, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map + room, page, PROT_NONE), 0);
    for (size_t cut = 0; cut <= in.size(); ++cut) {
      char* start = map + room - cut;
      memcpy(start, in.data(), cut);
      AMF::Object3 top = AMF::parse3((const unsigned char*)start, (unsigned int)cut);
      EXPECT_EQ(top.Indice(), "returned");
      top.Print("");
      for (size_t k = 0; k < cut; ++k) {  // flip each byte, too
        start[k] = (char)~start[k];
        AMF::parse3((const unsigned char*)start, (unsigned int)cut).Print("");
        start[k] = (char)~start[k];
      }
    }
    munmap(map, room + page);
  }
}

// Declared lengths and counts up to 2^28 - 1, alone or at every level of a
// nest, under a cap far below what they declare: nothing is sized by them.
TEST(Amf3, HostileLengthsNeedNoMemory) {
  std::vector<std::string> inputs = {
      bytes({6, 0xff, 0xff, 0xff, 0xff, 'a'}),           // a string of 2^28 - 1 bytes
      bytes({0x0c, 0xff, 0xff, 0xff, 0xff}),             // a ByteArray likewise
      bytes({9, 0xff, 0xff, 0xff, 0xff, 1, 1}),          // 2^28 - 1 dense elements
      bytes({0x0a, 0xff, 0xff, 0xff, 0xf3, 1, 3, 'a'}),  // 2^25 - 1 sealed members
  };
  std::string nest;
  for (int k = 0; k < 900; ++k) nest += bytes({9, 0xff, 0xff, 0xff, 0xff, 1});
  inputs.push_back(nest);
  std::string members;  // objects nested as members, each ending in a long string
  for (int k = 0; k < 900; ++k) members += bytes({0x0a, 0x0b, 1, 3, 'm'});
  inputs.push_back(members + bytes({6, 0xff, 0xff, 0xff, 0xfd}));
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    struct rlimit cap = {256u << 20, 256u << 20};  // the sanitizers reserve far more
    setrlimit(RLIMIT_AS, &cap);
#endif
    Util::DebugLevel::printDebugLevel = 0;
    for (const std::string& in : inputs) {
      AMF::Object3 top = AMF::parse3(in);
      if (top.hasContent() != 1) _exit(2);
      top.Print("");
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
}  // namespace
