// JSON values, their text forms, the lenient reader and QXMI.
#include "json.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diag.h"
#include "json_internal.h"
#include "socket.h"
#include "test_util.h"

// Bytes allocated by this thread, so that a test can tell what a call
// costs in memory. GCC cannot see that these two pair malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
thread_local size_t allocatedBytes = 0;
// When not 0, the allocation that fails, counted down: 1 is the next one.
thread_local size_t failingAllocation = 0;
void* operator new(size_t n) {
  allocatedBytes += n;
  if (failingAllocation && --failingAllocation == 0) throw std::bad_alloc();
  if (void* p = malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  allocatedBytes += n;
  return malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return operator new(n, std::nothrow);
}
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back((char)c);
  return s;
}

// A tree with every type, binary and UTF-8 strings and nesting.
JSON::Value sampleTree() {
  JSON::Value v;
  v["name"] = "stream one";
  v["count"] = 42;
  v["neg"] = -7;
  v["big"] = (long long)0x7FFFFFFFFFFFFFFFLL;
  v["flag"] = true;
  v["off"] = false;
  v["nothing"] = JSON::Value();
  v["utf8"] = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  v["binary"] = bytes({0, 1, 0xFF, 0x80, '"', '\\', '\n'});
  v["list"].append(1);
  v["list"].append("two");
  v["list"].append(JSON::Value());
  v["list"][3]["deep"]["er"] = "x";
  v["empty_obj"]["x"] = 1;
  v["empty_obj"].removeMember("x");
  v["empty_arr"].append(1);
  v["empty_arr"].shrink(0);
  return v;
}

// Nested arrays built in code, deeper than any reader accepts.
JSON::Value deepArray(unsigned int depth) {
  JSON::Value root;
  JSON::Value* cur = &root;
  for (unsigned int i = 0; i < depth; ++i) cur = &(*cur)[0];
  *cur = 1;
  return root;
}

// A stream that cannot seek, like a pipe: the reader must take it one
// character at a time.
class OneWayBuf : public std::streambuf {
 public:
  explicit OneWayBuf(const std::string& s) : data_(s) {
    setg(&data_[0], &data_[0], &data_[0] + data_.size());
  }
  // Times the reader asked for more than the data: on a pipe each would
  // wait for the writer.
  int askedPastEnd = 0;

 protected:
  int_type underflow() override {
    ++askedPastEnd;
    return traits_type::eof();
  }

 private:
  std::string data_;
};

unsigned int arrayDepth(const JSON::Value& v) {
  unsigned int d = 0;
  const JSON::Value* cur = &v;
  while (cur->isArray() && cur->size()) {
    ++d;
    cur = &(*cur)[0];
  }
  return d + (cur->isArray() ? 1 : 0);
}

}  // namespace

// Value model ---------------------------------------------------------------

TEST(JsonValue, NewValueIsNull) {
  JSON::Value v;
  EXPECT_TRUE(v.isNull());
  EXPECT_EQ(v.toString(), "null");
  EXPECT_EQ(v.toPrettyString(), "null");
  EXPECT_EQ(v.size(), 0u);
  EXPECT_FALSE(v.asBool());
  EXPECT_EQ(v.asInt(), 0);
  EXPECT_EQ(v.asString(), "");
  EXPECT_STREQ(v.c_str(), "");
}

TEST(JsonValue, IndexOperatorsConvertTheValue) {
  JSON::Value s("text");
  s["k"];
  EXPECT_TRUE(s.isObject());
  EXPECT_EQ(s.size(), 1u);
  EXPECT_TRUE(s["k"].isNull());
  EXPECT_EQ(s.asStringRef(), "");

  JSON::Value a;
  a[3];
  EXPECT_EQ(a.toString(), "[null,null,null,null]");
  a["x"] = 1;  // an array indexed by key loses its elements
  EXPECT_EQ(a.toString(), "{\"x\":1}");
  a.append(5);
  EXPECT_EQ(a.toString(), "[5]");
  a.prepend("p");
  EXPECT_EQ(a.toString(), "[\"p\",5]");

  // A key that lives in the content the conversion drops.
  a[a[0].asStringRef()] = 2;
  EXPECT_EQ(a.toString(), "{\"p\":2}");
  JSON::Value own("self");
  own[own.asStringRef()] = 3;
  EXPECT_EQ(own.toString(), "{\"self\":3}");
}

// Every type replaced by every other, by assignment and by move, keeps only
// the new content: a value holds the content of one type at a time.
TEST(JsonValue, ChangingTypeKeepsOnlyTheNewContent) {
  const JSON::Value samples[] = {JSON::Value(),
                                 JSON::Value(true),
                                 JSON::Value(-7),
                                 JSON::Value(std::string(40, 'x')),
                                 JSON::fromString("[1,\"a\",[2]]"),
                                 JSON::fromString("{\"k\":{\"n\":[3]},\"s\":\"v\"}")};
  for (const JSON::Value& from : samples) {
    for (const JSON::Value& to : samples) {
      SCOPED_TRACE(from.toString() + " := " + to.toString());
      JSON::Value a(from);
      a = to;
      EXPECT_EQ(a, to);
      EXPECT_EQ(a.getType(), to.getType());
      EXPECT_EQ(a.size(), to.size());
      EXPECT_EQ(a.toString(), to.toString());
      JSON::Value src(to), b(from);
      b = std::move(src);
      EXPECT_EQ(b, to);
      EXPECT_TRUE(src.isNull());
      EXPECT_EQ(src.size(), 0u);
    }
  }
  // Assigning a value from one of its own descendants.
  JSON::Value t = JSON::fromString("{\"a\":{\"b\":[1,2]}}");
  t = t["a"]["b"];
  EXPECT_EQ(t.toString(), "[1,2]");
  t = std::move(t[1]);
  EXPECT_EQ(t.toString(), "2");
}

TEST(JsonValue, ConstLookupsOfMissingChildrenGiveNull) {
  const JSON::Value v = sampleTree();
  EXPECT_TRUE(v["absent"].isNull());
  EXPECT_TRUE(v[100].isNull());
  EXPECT_TRUE(v["list"][99].isNull());
  EXPECT_EQ(v["list"][1].asString(), "two");
  EXPECT_EQ(v.size(), sampleTree().size());  // nothing was added
}

TEST(JsonValue, ShrinkKeepsLastElementsAndLargestKeys) {
  JSON::Value a;
  for (int i = 0; i < 5; ++i) a.append(i);
  a.shrink(2);
  EXPECT_EQ(a.toString(), "[3,4]");
  JSON::Value o;
  o["c"] = 3;
  o["a"] = 1;
  o["b"] = 2;
  o.shrink(1);
  EXPECT_EQ(o.toString(), "{\"c\":3}");
  o.shrink(5);
  EXPECT_EQ(o.size(), 1u);
}

TEST(JsonValue, MembersAreKeptInByteOrder) {
  JSON::Value o;
  o["b"] = 1;
  o["a"] = 2;
  o["B"] = 3;
  o["\xC3"] = 4;
  o["aa"] = 5;
  EXPECT_EQ(o.toString(), "{\"B\":3,\"a\":2,\"aa\":5,\"b\":1,\"\\u00C3\":4}");
  o.removeMember("aa");
  o.removeMember("zz");
  EXPECT_FALSE(o.isMember("aa"));
  EXPECT_TRUE(o.isMember("a"));
  EXPECT_EQ(o.size(), 4u);
}

TEST(JsonValue, Conversions) {
  struct Case {
    const char* name;
    JSON::Value v;
    long long i;
    std::string s;
    bool b;
  };
  JSON::Value obj;
  obj["a"] = 1;
  JSON::Value emptyArr;
  emptyArr.append(1);
  emptyArr.shrink(0);
  const Case cases[] = {
      {"int", JSON::Value(42), 42, "42", true},
      {"zero", JSON::Value(0), 0, "0", false},
      {"negative", JSON::Value(-9), -9, "-9", true},
      {"true", JSON::Value(true), 0, "true", true},
      {"false", JSON::Value(false), 0, "false", false},
      {"number string", JSON::Value("12abc"), 12, "12abc", true},
      {"signed string", JSON::Value(" -5"), -5, " -5", true},
      {"text", JSON::Value("abc"), 0, "abc", true},
      {"empty string", JSON::Value(""), 0, "", false},
      {"object", obj, 0, "{\"a\":1}", true},
      {"empty array", emptyArr, 0, "[]", false},
      {"null", JSON::Value(), 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.asInt(), c.i);
    EXPECT_EQ((long long)c.v, c.i);
    EXPECT_EQ(c.v.asString(), c.s);
    EXPECT_EQ((std::string)c.v, c.s);
    EXPECT_EQ(c.v.asBool(), c.b);
    EXPECT_EQ((bool)c.v, c.b);
  }
  JSON::Value u;
  u = 4000000000u;  // no sign extension
  EXPECT_EQ(u.asInt(), 4000000000LL);
  u = -1;
  EXPECT_EQ(u.asInt(), -1);
}

TEST(JsonValue, Equality) {
  JSON::Value a, b;
  a["x"] = 1;
  a["y"] = "s";
  b["y"] = "s";
  b["x"] = 1;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  b["x"] = 2;
  EXPECT_TRUE(a != b);
  EXPECT_FALSE(JSON::Value(true) == JSON::Value(1));
  EXPECT_TRUE(JSON::Value() == JSON::Value());
  EXPECT_FALSE(JSON::Value("1") == JSON::Value(1));
  JSON::Value l1, l2;
  l1.append(1);
  l1.append(2);
  l2.append(2);
  l2.append(1);
  EXPECT_TRUE(l1 != l2);  // arrays compare by position
  EXPECT_TRUE(sampleTree() == sampleTree());
  // Against plain values: the types must match too.
  EXPECT_TRUE(JSON::Value(5) == 5);
  EXPECT_TRUE(JSON::Value("5") != 5);
  EXPECT_TRUE(JSON::Value("5") == "5");
  EXPECT_TRUE(JSON::Value(true) == true);
  EXPECT_TRUE(JSON::Value(true) != 1);
}

TEST(JsonValue, CopiesAreDeepAndChildrenStayInPlace) {
  JSON::Value v = sampleTree();
  JSON::Value copy(v);
  copy["list"][3]["deep"]["er"] = "changed";
  EXPECT_EQ(v["list"][3]["deep"]["er"].asString(), "x");

  JSON::Value& first = v["list"][0];
  for (int i = 0; i < 1000; ++i) v["list"].append(i);
  v["list"].prepend("front");
  v["aaa"] = 1;  // a member before all others
  EXPECT_EQ(&first, &v["list"][1]);
  EXPECT_EQ(first.asInt(), 1);

  // Assigning from one's own descendant.
  JSON::Value w = sampleTree();
  w = w["list"][3];
  EXPECT_EQ(w.toString(), "{\"deep\":{\"er\":\"x\"}}");
  w = std::move(w["deep"]);
  EXPECT_EQ(w.toString(), "{\"er\":\"x\"}");
  w = w["er"].asStringRef();
  EXPECT_EQ(w.asString(), "x");
}

// Iteration -------------------------------------------------------------------

// Children come from per-thread lists of nodes: trees handed between
// threads, built and dropped by many threads at once, and destroyed by a
// thread's exit handlers after its list has gone must all work.
thread_local JSON::Value lastWords;

TEST(JsonValue, TreesCrossThreadsAndOutliveThem) {
  auto build = [](int seed) {
    JSON::Value v;
    for (int i = 0; i < 20000; ++i) v["k" + std::to_string(i % 500)].append(seed + i);
    return v;
  };
  JSON::Value fromThread;
  std::thread([&] { fromThread = build(1); }).join();
  EXPECT_EQ(fromThread.size(), 500u);
  EXPECT_EQ(fromThread["k3"][2].asInt(), 1 + 1003);
  JSON::Value toThread = build(2);
  std::thread([&] { toThread.null(); }).join();
  EXPECT_TRUE(toThread.isNull());

  std::vector<std::thread> many;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    many.emplace_back([&, t] {
      lastWords.null();  // made before the thread's first node, so destroyed after its list
      for (int round = 0; round < 5; ++round) {
        JSON::Value v = build(t);
        JSON::Value copy(v);
        ok[t] += (copy == v && copy["k7"].size() == 40) ? 1 : 0;
      }
      lastWords = build(t);  // destroyed after the thread's list has ended
    });
  }
  for (std::thread& th : many) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 5);
  // Nodes the ended threads gave back are used again.
  EXPECT_EQ(build(3).toString(), build(3).toString());
}

// Decoded trees lie in blocks of the pool, long texts and lists of
// children included. Parts taken out of such a tree (copied, moved,
// assigned into another tree) must stay whole when the tree is released,
// wherever each of them is released in the end, while other threads decode
// and release trees of their own from the same blocks.
TEST(JsonValue, PartsOfDecodedTreesOutliveTheirTreeOnAnyThread) {
  auto sample = [](int seed) {
    JSON::Value v;
    for (int i = 0; i < 40; ++i) {
      JSON::Value& o = v["objects"][i];
      o["text"] = std::string(20 + (seed + i) % 300, (char)('a' + i % 26));
      o[std::string(17, 'k')] = "a key longer than a string holds in itself";
      o["n"] = seed * 1000 + i;
      o["list"].append(std::string(40, 'l'));
      o["list"].append(i);
    }
    v["long"] = std::string(5000, 'L');
    v["huge"] = std::string(20000, 'H');  // longer than a piece: allocated alone
    // Texts of some KiB, many of which need a new block to lie after their
    // node; the last ones are too long for a piece.
    for (int k = 0; k < 12; ++k) v["inits"].append(std::string(9000 + k * 700, (char)('A' + k)));
    return v;
  };
  const JSON::Value want = sample(1);
  struct Way {
    const char* name;
    std::function<JSON::Value(const JSON::Value&)> decode;
  };
  const Way ways[] = {
      {"qxmi", [](const JSON::Value& v) { return JSON::fromQXMI(v.toPacked()); }},
      {"text", [](const JSON::Value& v) { return JSON::fromString(v.toString()); }},
      {"copy", [](const JSON::Value& v) { return JSON::Value(v); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    JSON::Value tree = way.decode(want);
    ASSERT_EQ(tree, want);
    JSON::Value copied = tree["objects"][3];
    JSON::Value moved = std::move(tree["objects"][4]);
    JSON::Value movedText = std::move(tree["objects"][5]["text"]);
    JSON::Value other;
    other["into"] = std::move(tree["objects"][6]);
    other["copied"] = tree["objects"][7];
    other["list"].append(std::move(tree["objects"][8]["list"]));
    JSON::Value longText = std::move(tree["long"]);
    JSON::Value init = std::move(tree["inits"][5]);
    // A long text assigned from itself, and turned into an object.
    JSON::Value self = tree["objects"][9]["text"];
    self = self.asStringRef();
    JSON::Value becomes = tree["objects"][10]["text"];
    becomes["now"] = true;
    // The tree goes on another thread while the parts are read here.
    std::thread([&tree] { tree.null(); }).join();
    EXPECT_EQ(copied, want["objects"][3]);
    EXPECT_EQ(moved, want["objects"][4]);
    EXPECT_EQ(movedText, want["objects"][5]["text"]);
    EXPECT_EQ(other["into"], want["objects"][6]);
    EXPECT_EQ(other["copied"], want["objects"][7]);
    EXPECT_EQ(other["list"][0], want["objects"][8]["list"]);
    EXPECT_EQ(longText.asStringRef(), want["long"].asStringRef());
    EXPECT_EQ(init, want["inits"][5]);
    EXPECT_EQ(self, want["objects"][9]["text"]);
    EXPECT_EQ(becomes.toString(), "{\"now\":true}");
    // The parts go on other threads while this one decodes anew in the
    // blocks the tree gave back.
    std::thread a([&] {
      moved.null();
      other = JSON::Value();
    });
    std::thread b([&] {
      JSON::Value mine = std::move(copied);
      EXPECT_EQ(mine, want["objects"][3]);
    });
    for (int round = 0; round < 20; ++round) EXPECT_EQ(way.decode(want), want);
    a.join();
    b.join();
    EXPECT_TRUE(moved.isNull());
    EXPECT_EQ(JSON::fromQXMI(longText.toPacked()).asStringRef(), std::string(5000, 'L'));
  }
  // Trees built and released on many threads at once, each thread handing
  // the other half of its trees to its neighbour.
  std::vector<JSON::Value> handed(4);
  std::vector<std::thread> many;
  for (int t = 0; t < 4; ++t) {
    many.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        JSON::Value v = JSON::fromQXMI(sample(t).toPacked());
        EXPECT_EQ(v, sample(t));
        if (round == 5) handed[t] = std::move(v["objects"]);
      }
    });
  }
  for (std::thread& th : many) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(handed[t], sample(t)["objects"]);
}

// A decoded container of scalars gives its nodes back without reading
// them. Every way of changing a child (index operators, iterators,
// appending, moving the container first, decoding into a child) must end
// that, or what the child then holds would leak: the leak checker of the
// address sanitizer sees it.
TEST(JsonValue, ChangedChildrenOfDecodedContainersAreReleased) {
  JSON::Value flat;
  for (int i = 0; i < 8; ++i) {
    flat["list"].append(i);
    flat["list"].append(std::string(30 + i, 't'));
    flat["obj"]["k" + std::to_string(i)] = std::string(40, 'o');
    flat["nest"]["inner"]["list"].append(i);
  }
  const std::string big(20000, 'B');  // longer than a piece: its own allocation
  const std::string packed = flat.toPacked();
  const std::string text = flat.toString();
  using Change = std::function<void(JSON::Value&)>;
  const std::pair<const char*, Change> changes[] = {
      {"index", [&](JSON::Value& v) { v["list"][1] = big; }},
      {"index key", [&](JSON::Value& v) { v["obj"]["k2"]["deeper"] = big; }},
      {"two levels down", [&](JSON::Value& v) { v["nest"]["inner"]["list"][0] = big; }},
      {"iterator",
       [&](JSON::Value& v) {
         for (JSON::Iter it(v["obj"]); it; ++it) *it = big;
       }},
      {"append", [&](JSON::Value& v) { v["list"].append(JSON::Value(big)); }},
      {"moved first",
       [&](JSON::Value& v) {
         JSON::Value moved = std::move(v["list"]);
         moved[0] = big;
         v["list"] = std::move(moved);
       }},
      {"copied first",
       [&](JSON::Value& v) {
         JSON::Value copy = v["obj"];
         copy["k1"] = big;
         v["obj"] = copy;
       }},
      {"decoded into",
       [&](JSON::Value& v) { JSON::fromQXMI(JSON::Value(big).toPacked(), v["list"][3]); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.first);
    for (int way = 0; way < 3; ++way) {
      JSON::Value v = way == 0 ? JSON::fromQXMI(packed) : way == 1 ? JSON::fromString(text) : flat;
      change.second(v);
      EXPECT_NE(v.toString().find(std::string(100, 'B')), std::string::npos);
    }
  }
  // Children dropped (removed, shrunk away) are given back at once, so a
  // decoded tree must not count them again when it is released (the
  // address sanitizer's build checks each such count).
  JSON::Value removed = flat;
  removed.removeMember("obj");
  JSON::Value shrunk = flat;
  shrunk.shrink(1);
  for (int way = 0; way < 3; ++way) {
    JSON::Value v = way == 0 ? JSON::fromQXMI(packed) : way == 1 ? JSON::fromString(text) : flat;
    JSON::Value w = v;
    v.removeMember("obj");
    EXPECT_EQ(v, removed);
    w.shrink(1);
    EXPECT_EQ(w, shrunk);
  }
}

// A tree released gives back every piece it was cut from, and no more: on
// a thread of its own, its block is then left with nothing counted alive
// and is cut anew from its start. A count off either way would keep a
// block from the store for ever or hand it out while pieces are alive.
TEST(JsonValue, ReleasedTreesLeaveTheirBlockAsTheyFoundIt) {
  JSON::Value tree;
  for (int i = 0; i < 20; ++i) {
    JSON::Value& o = tree["list"][i];
    o["text"] = std::string(20 + i, 't');
    o["n"] = i;
    o["inner"]["tags"].append("short");
    o["inner"]["tags"].append(std::string(30, 'g'));
  }
  tree["long key over fifteen bytes"] = 1;
  const std::string packed = tree.toPacked();
  std::thread([&] {
    const void* first[2];
    for (int round = 0; round < 2; ++round) {
      {
        const JSON::Value v = JSON::fromQXMI(packed);
        first[round] = &v["list"][0]["inner"];
        EXPECT_EQ(v, tree);
      }
      const JSON::Carver& c = JSON::carver;
      EXPECT_EQ(c.net, 0);
      EXPECT_EQ(c.cur, reinterpret_cast<char*>(c.blk) + JSON::blockHead);
    }
    EXPECT_EQ(first[0], first[1]);
  }).join();
}

TEST(JsonIter, WalksElementsAndMembersInOrder) {
  JSON::Value o;
  o["b"] = 2;
  o["a"] = 1;
  std::string seen;
  for (JSON::Iter it(o); it; ++it) {
    seen += it.key() + "=" + it->asString() + "#" + std::to_string(it.num()) + " ";
    *it = 9;
  }
  EXPECT_EQ(seen, "a=1#0 b=2#1 ");
  EXPECT_EQ(o.toString(), "{\"a\":9,\"b\":9}");

  const JSON::Value a = JSON::fromString("[5,6,7]");
  std::string elems;
  for (JSON::ConstIter it(a); it; ++it) elems += (*it).asString() + std::to_string(it.num());
  EXPECT_EQ(elems, "506172");

  for (const JSON::Value& v : {JSON::Value(), JSON::Value(3), JSON::Value("abc"),
                               JSON::fromString("[]"), JSON::fromString("{}")}) {
    JSON::ConstIter it(v);
    EXPECT_FALSE(it) << v.toString();
  }
}

TEST(JsonIter, InvalidUseWarnsAndGivesPlaceholders) {
  testutil::LevelGuard level(DIAG_WARN);
  JSON::Value a = JSON::fromString("[1]");
  JSON::Iter it(a);
  ++it;
  ++it;  // past the end: nothing happens
  EXPECT_EQ(it.num(), 1u);
  testutil::StderrCapture cap;
  EXPECT_TRUE((*it).isNull());
  EXPECT_EQ(it.key(), "");
  JSON::ConstIter ci(a);
  EXPECT_EQ(ci.key(), "");  // an array has no keys
  std::string err = cap.text();
  EXPECT_NE(err.find("WARN|"), std::string::npos);
  EXPECT_NE(err.find("||Dereferenced invalid JSON iterator\n"), std::string::npos);
  size_t first = err.find("||Got key from invalid JSON iterator\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(err.find("||Got key from invalid JSON iterator\n", first + 1), std::string::npos);
}

// Text writers ----------------------------------------------------------------

TEST(JsonText, StringEscaping) {
  // back: the reader gives the same bytes again (true for ASCII and
  // well-formed UTF-8; a lone byte comes back as a code point).
  struct Case {
    std::string in, out;
    bool back;
  };
  const Case cases[] = {
      {"\n\"\x01", "\\n\\\"\\u0001", true},
      {"\b\t\f\r\\/", "\\b\\t\\f\\r\\\\/", true},
      {"\xC3\xA9", "\\u00E9", true},
      {"\xE2\x82\xAC", "\\u20AC", true},
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00", true},
      {"\xE9", "\\u00E9", false},                  // a lone lead byte
      {"\xC3", "\\u00C3", false},                  // lead byte at the end
      {"\xE2\x82", "\\u00E2\\u0082", false},       // sequence cut short
      {"\xE2\x41\xAC", "\\u00E2A\\u00AC", false},  // continuation missing
      {"\x80\xBF", "\\u0080\\u00BF", false},       // stray continuations
      {"\x7F\x1F", "\\u007F\\u001F", true},
      {"\xF8\x80", "\\u00F8\\u0080", false},
      {bytes({0}), "\\u0000", true},
      {"plain text", "plain text", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(JSON::Value(c.in).toString(), "\"" + c.out + "\"");
    JSON::Value o;
    o[c.in] = 1;
    EXPECT_EQ(o.toString(), "{\"" + c.out + "\":1}");
    if (c.back) {
      EXPECT_EQ(JSON::fromString(JSON::Value(c.in).toString()).asStringRef(), c.in);
    }
    // Plain bytes around it are copied sixteen at a time: the case at
    // every place within and across such runs.
    for (size_t before = 0; before < 34; ++before) {
      std::string pad(before, 'a'), tail(40 - before, 'z');
      EXPECT_EQ(JSON::Value(pad + c.in + tail).toString(), "\"" + pad + c.out + tail + "\"");
    }
  }
  EXPECT_EQ(JSON::fromString("\"\\u00E9\"").asStringRef(), "\xC3\xA9");
}

TEST(JsonText, CompactForm) {
  EXPECT_EQ(sampleTree().toString(),
            "{\"big\":9223372036854775807,\"binary\":\"\\u0000\\u0001\\u00FF\\u0080\\\"\\\\\\n\","
            "\"count\":42,\"empty_arr\":[],\"empty_obj\":{},\"flag\":true,"
            "\"list\":[1,\"two\",null,{\"deep\":{\"er\":\"x\"}}],\"name\":\"stream one\","
            "\"neg\":-7,\"nothing\":null,\"off\":false,\"utf8\":\"caf\\u00E9 \\uD83D\\uDE00\"}");
  EXPECT_EQ(JSON::Value((long long)(-9223372036854775807LL - 1)).toString(),
            "-9223372036854775808");
}

TEST(JsonText, PrettyForm) {
  JSON::Value v = JSON::fromString("{\"d\":\"x\",\"c\":{},\"b\":[1,2],\"a\":1,\"e\":[]}");
  EXPECT_EQ(v.toPrettyString(),
            "{\n  \"a\":1,\n  \"b\":[\n    1, 2\n  ],\n  \"c\":{},\n  \"d\":\"x\",\n  \"e\":[]\n}");
  EXPECT_EQ(v["b"].toPrettyString(4), "[\n      1, 2\n    ]");

  JSON::Value len = JSON::fromString("{\"len\":3,\"b\":true,\"a\":{\"x\":1}}");
  EXPECT_EQ(len.toPrettyString(), "{\"a\":{\n    \"x\":1\n  }, \"b\":true, \"len\":3}");
  len["c"] = 1;
  EXPECT_EQ(len.toPrettyString(),
            "{\n  \"a\":{\n    \"x\":1\n  },\n  \"b\":true,\n  \"c\":1,\n  \"len\":3\n}");
  JSON::Value noLen = JSON::fromString("{\"a\":1}");
  EXPECT_EQ(noLen.toPrettyString(), "{\n  \"a\":1\n}");

  struct Case {
    std::string in, out;
  };
  const Case strings[] = {
      {std::string(201, 'a'), "\"201 bytes of data\""},
      {std::string(200, 'a'), "\"" + std::string(200, 'a') + "\""},
      {"a\tb", "\"3 bytes of data\""},
      {"caf\xC3\xA9", "\"5 bytes of data\""},
      {"q\"\\", "\"q\\\"\\\\\""},
      {"", "\"\""},
  };
  for (const Case& c : strings) EXPECT_EQ(JSON::Value(c.in).toPrettyString(), c.out);
}

// Text reader -------------------------------------------------------------------

TEST(JsonRead, LenientReaderCases) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"[1, 2, 3]", "[1,2,3]"},
      {"{\"a\": -5, 'b': \"x\"}", "{\"a\":-5,\"b\":\"x\"}"},
      {"1.5", "15"},
      {"1e5", "15"},
      {"-12", "-12"},
      {" 12 34 ", "1234"},
      {"[null, null]", "[null]"},
      {"[null,1]", "[1]"},
      {"[1,null]", "[1,null]"},
      {"[,1]", "[1]"},
      {"[[],[1],{}]", "[[],[1],{}]"},
      {"true", "true"},
      {"TRUE", "true"},
      {"tru", "true"},
      {"False", "false"},
      {"nope", "null"},
      {"", "null"},
      {"   ", "null"},
      {"\"abc\" trailing", "\"abc\""},
      {"'single'", "\"single\""},
      {"{'k':'v', \"n\":[true,false,null]}", "{\"k\":\"v\",\"n\":[true,false,null]}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"{\"z\":1,\"y\":2,\"x\":3,\"y\":4}", "{\"x\":3,\"y\":4,\"z\":1}"},
      {"[1,[2,[3,{\"k\":[4]}]]]", "[1,[2,[3,{\"k\":[4]}]]]"},
      {"{\"a\":{\"b\":{}},\"c\":[]}", "{\"a\":{\"b\":{}},\"c\":[]}"},
      {"1,2", "1"},
      {"[1,2", "[1,2]"},
      {"{\"a\":1", "{\"a\":1}"},
      {"{\"a\"", "{\"a\":null}"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"99999999999999999999", "7766279631452241919"},  // wraps modulo 2^64
      {"{true}", "true"},
      {"[\"a\" 5]", "5"},  // the last type the text sets wins
      {"\"", "\"\""},
      // Children the reader takes in one step, and their near misses.
      {"[1 2]", "[12]"},
      {"[-]", "[]"},
      {"[--5,-0]", "[-5,0]"},
      {"[tru,5]", "[true,5]"},
      {"['x' 'y']", "\"y\""},
      {"{\"k\":\"a\\\"b\",\"l\":'it''s'}", "{\"k\":\"a\\\"b\",\"l\":\"it\",\"s\":null}"},
      {"{\"a\" :1, \"b\": 2}", "{\"a\":1,\"b\":2}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(JSON::fromString(c.in).toString(), c.out);
    std::istringstream in(c.in);
    EXPECT_EQ(JSON::Value(in).toString(), c.out);
    OneWayBuf buf(c.in);
    std::istream oneWay(&buf);
    EXPECT_EQ(JSON::Value(oneWay).toString(), c.out);
  }
}

// Numbers are read eight digits at a time where the text has eight bytes
// more: every length, sign, neighbour and place near the end must give what
// digit by digit reading gives (wrapping past 64 bits).
TEST(JsonRead, NumbersOfEveryLength) {
  for (size_t len = 1; len <= 24; ++len) {
    std::string digits;
    unsigned long long want = 0;
    for (size_t k = 0; k < len; ++k) {
      char d = (char)('0' + (k * 7 + len) % 10);
      digits.push_back(d);
      want = want * 10 + (unsigned long long)(d - '0');
    }
    for (const char* after : {",", "]", "}", " ,", "x,", "\xC3,"}) {
      for (const char* sign : {"", "-"}) {
        SCOPED_TRACE(std::string(sign) + digits + after);
        long long v = (long long)(*sign ? 0ULL - want : want);
        std::string text = std::string("[") + sign + digits + after + "7]";
        JSON::Value r = JSON::fromString(text);
        ASSERT_TRUE(r.isArray());
        EXPECT_EQ(r[0u].asInt(), v);
        // At the very end of the text, with nothing after the number.
        EXPECT_EQ(JSON::fromString(std::string("[") + sign + digits).elements().size(), 1u);
        EXPECT_EQ(JSON::fromString(std::string("{\"a\":") + sign + digits + "}")["a"].asInt(), v);
      }
    }
  }
}

// The readers gather children on a stack that grows in place: long arrays
// nested in others, read one after another on one thread, keep every child
// in its place.
TEST(JsonRead, LongNestedArraysKeepTheirChildren) {
  JSON::Value v;
  for (int a = 0; a < 3; ++a) {
    JSON::Value& inner = v[a];
    inner.append("before");
    for (int i = 0; i < 70000 * (a + 1); ++i) inner[1].append(i * 3 + a);
    inner.append("after");
  }
  for (int round = 0; round < 2; ++round) {
    for (const JSON::Value& back : {JSON::fromQXMI(v.toPacked()), JSON::fromString(v.toString())}) {
      ASSERT_EQ(back.size(), 3u);
      for (unsigned int a = 0; a < 3; ++a) {
        ASSERT_EQ(back[a].size(), 3u);
        EXPECT_EQ(back[a][0u].asStringRef(), "before");
        EXPECT_EQ(back[a][2u].asStringRef(), "after");
        ASSERT_EQ(back[a][1u].size(), 70000u * (a + 1));
        EXPECT_EQ(back[a][1u][12345u].asInt(), 12345 * 3 + (long long)a);
      }
      EXPECT_EQ(back, v);
    }
  }
}

// Lists of a megabyte and more live in mappings that are kept and reused
// when let go of, from any thread.
TEST(JsonRead, LargeListsReusedAcrossThreads) {
  std::string text = "[";
  for (int i = 0; i < 300000; ++i) text += std::to_string(i) + ",";
  text.back() = ']';
  for (int round = 0; round < 3; ++round) {
    auto* v = new JSON::Value(JSON::fromString(text));
    JSON::Value grown;
    for (int i = 0; i < 200000; ++i) grown.append(i + round);  // grows through several sizes
    ASSERT_EQ(v->size(), 300000u);
    std::thread([v] { delete v; }).join();
    JSON::Value again = JSON::fromQXMI(grown.toPacked());
    ASSERT_EQ(again.size(), 200000u);
    EXPECT_EQ(again[199999u].asInt(), 199999 + round);
    EXPECT_EQ(again, grown);
    JSON::Value read = JSON::fromString(text);
    EXPECT_EQ(read[299999u].asInt(), 299999);
    EXPECT_EQ(read[0u].asInt(), 0);
  }
}

TEST(JsonRead, StringEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\"\\u00e9\\uD83D\\uDE00\\x41\"",
       "\xC3\xA9\xF0\x9F\x98\x80"
       "A"},
      {"\"\\b\\f\\n\\r\\t\\/\\'\\\"\\\\\\q\"", "\b\f\n\r\t/'\"\\q"},
      {"'it\\'s'", "it's"},
      {"'say \"hi\"'", "say \"hi\""},
      {"\"\\uD83Dx\"", "\xED\xA0\xBDx"},  // lone high surrogate
      {"\"\\uD83D\\u0041\"",
       "\xED\xA0\xBD"
       "A"},  // high, then no low
      {"\"\\uD83D\\uD83D\\uDE00\"", "\xED\xA0\xBD\xF0\x9F\x98\x80"},
      {"\"\\uDE00\"", "\xED\xB8\x80"},  // lone low surrogate
      {"\"\\uD83D\"", "\xED\xA0\xBD"},
      {"\"\\u00zz\"", bytes({0})},  // bad digits count as 0
      {"\"\\xFF\\x4a\"", bytes({0xFF, 'J'})},
      {"\"\\u0041", "A"},
      {"\"\\u00", bytes({0})},
      {"\"abc\\", "abc"},
      {"\"unterminated", "unterminated"},
      {"\"raw \xC3\xA9 \x01\"", "raw \xC3\xA9 \x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    JSON::Value v = JSON::fromString(c.in);
    EXPECT_TRUE(v.isString());
    EXPECT_EQ(v.asStringRef(), c.out);
  }
}

// Text in memory decodes runs of escapes in one go; streams read one
// character or one block at a time. Random mixes of every kind of escape,
// cut anywhere, must read alike from all three.
TEST(JsonRead, EscapeMixesReadAlikeFromEverySource) {
  const char* const parts[] = {"a",       "xyz",     "\\n",     "\\\"",    "\\\\",     "\\/",
                               "\\q",     "\\u00e9", "\\u20AC", "\\u0041", "\\uD83D",  "\\uDE00",
                               "\\u00zz", "\\x4a",   "\\xF",    "\\t\\b",  "\xC3\xA9", "'"};
  uint64_t r = 88172645463325252ull;
  for (int round = 0; round < 300; ++round) {
    std::string text = "\"";
    int count = 1 + (int)(r % 300);
    for (int k = 0; k < count; ++k) {
      r ^= r << 13;
      r ^= r >> 7;
      r ^= r << 17;
      text += parts[r % (sizeof(parts) / sizeof(parts[0]))];
    }
    if (round % 3) text += "\"";
    if (round % 5 == 0) text.resize(text.size() - (size_t)(r % 4));  // cut inside an escape
    SCOPED_TRACE(text);
    JSON::Value fromMemory = JSON::fromString(text);
    std::istringstream seekable(text);
    OneWayBuf buf(text);
    std::istream oneWay(&buf);
    EXPECT_EQ(JSON::Value(seekable), fromMemory);
    EXPECT_EQ(JSON::Value(oneWay), fromMemory);
  }
}

TEST(JsonRead, StreamStopsAfterTheValue) {
  const std::string text = "12,\"x\"  {\"a\":[1]}]rest";
  std::istringstream seekable(text);
  OneWayBuf buf(text);
  std::istream oneWay(&buf);
  for (std::istream* in : {(std::istream*)&seekable, &oneWay}) {
    EXPECT_EQ(JSON::Value(*in).asInt(), 12);
    EXPECT_EQ(in->get(), ',');
    EXPECT_EQ(JSON::Value(*in).asString(), "x");
    EXPECT_FALSE(in->eof());
    EXPECT_EQ(JSON::Value(*in).toString(), "{\"a\":[1]}");
    EXPECT_EQ(in->get(), ']');
    EXPECT_TRUE(JSON::Value(*in).isBool());  // the "t" of "rest"
    EXPECT_TRUE(in->eof());
  }
  std::istringstream empty("");
  EXPECT_TRUE(JSON::Value(empty).isNull());
  std::istringstream last("\"abc\"");
  EXPECT_EQ(JSON::Value(last).asString(), "abc");
  EXPECT_FALSE(last.eof());  // the closing quote ends the value
  EXPECT_TRUE(JSON::Value(last).isNull());
  EXPECT_TRUE(last.eof());

  // A value that ends with its own last character is complete there: a
  // pipe reader must not wait for more.
  for (const char* whole : {"[1]", "{\"a\":1}", "\"s\""}) {
    SCOPED_TRACE(whole);
    OneWayBuf pipe(whole);
    std::istream in(&pipe);
    EXPECT_FALSE(JSON::Value(in).isNull());
    EXPECT_EQ(pipe.askedPastEnd, 0);
    EXPECT_FALSE(in.eof());
  }
}

TEST(JsonRead, StreamValuesLongerThanOneBlock) {
  // Escapes and quotes land on every offset around the reader's blocks.
  std::string s;
  for (int i = 0; s.size() < 300000; ++i) s += (i % 7 == 0) ? "\\\"\\u00e9" : "abcdefghijk";
  std::string text = "{\"k\":[\"" + s + "\", 12345, \"" + s + "\"]} 7";
  JSON::Value expect = JSON::fromString(text);
  ASSERT_EQ(expect["k"].size(), 3u);
  for (size_t skip : {0, 1, 5, 9}) {
    std::istringstream in(std::string(skip, ' ') + text);
    EXPECT_TRUE(JSON::Value(in) == expect);
    EXPECT_EQ(JSON::Value(in).asInt(), 7);
  }
}

TEST(JsonRead, FromFile) {
  std::string path = "/tmp/" + testutil::uniqueName("json") + ".json";
  testutil::writeFile(path, "{\"a\": [1, 'two']}");
  EXPECT_EQ(JSON::fromFile(path).toString(), "{\"a\":[1,\"two\"]}");
  unlink(path.c_str());
  EXPECT_TRUE(JSON::fromFile(path).isNull());
  EXPECT_TRUE(JSON::fromFile("/nonexistent/dir/x.json").isNull());
}

// A file buffer throws when its read fails; this one does so after the
// bytes it was given, as a file does when its disk fails part-way. It
// cannot seek, like a pipe.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(const std::string& s) : data_(s) {
    setg(&data_[0], &data_[0], &data_[0] + data_.size());
  }

 protected:
  int_type underflow() override {
    throw std::ios_base::failure("basic_filebuf::underflow error reading the file");
  }

 private:
  std::string data_;
};

TEST(JsonRead, UnreadableFilesAndFailingStreamsThrowNothing) {
  testutil::LevelGuard quiet(DIAG_NONE);
  std::string dir = "/tmp/" + testutil::uniqueName("jsondir");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  JSON::Value v;
  EXPECT_NO_THROW(v = JSON::fromFile(dir));
  EXPECT_TRUE(v.isNull());
  // Its read fails at the first byte (nothing is mapped at address 0).
  EXPECT_NO_THROW(v = JSON::fromFile("/proc/self/mem"));
  EXPECT_TRUE(v.isNull());

  // A file stream of a directory, seekable and failing at once.
  {
    std::ifstream in(dir, std::ios::binary);
    ASSERT_TRUE(in.is_open());
    EXPECT_NO_THROW(v = JSON::Value(in));
    EXPECT_TRUE(v.isNull());
    EXPECT_TRUE(in.bad());
  }
  // Even a stream that asks for exceptions gets none; its bits are set.
  {
    std::ifstream in(dir, std::ios::binary);
    in.exceptions(std::ios::badbit | std::ios::eofbit);
    EXPECT_NO_THROW(v = JSON::Value(in));
    EXPECT_TRUE(in.bad());
  }

  // A file buffer whose descriptor fails part-way: what came before stays.
  {
    std::string path = "/tmp/" + testutil::uniqueName("jsonpart") + ".json";
    testutil::writeFile(path, "[1,2,\"thr" + std::string(1000, ' ') + "ee\"]");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
      __gnu_cxx::stdio_filebuf<char> buf(fd, std::ios::in, 16);
      std::istream in(&buf);
      ASSERT_EQ(buf.sgetc(), '[');  // the first 16 bytes are in the buffer now
      int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(dfd, 0);
      ASSERT_EQ(dup3(dfd, fd, O_CLOEXEC), fd);  // every later read fails
      close(dfd);
      EXPECT_NO_THROW(v = JSON::Value(in));
      // The buffer held the first 15 or 16 bytes, the string's start.
      ASSERT_EQ(v.size(), 3u);
      EXPECT_EQ(v[1].asInt(), 2);
      EXPECT_EQ(v[2].asStringRef().substr(0, 9), "thr      ");
      EXPECT_TRUE(in.bad());
    }  // closes fd
    unlink(path.c_str());
  }
  // The same through a stream that cannot seek.
  {
    FailingBuf buf("{\"a\":[7,\"x");
    std::istream in(&buf);
    EXPECT_NO_THROW(v = JSON::Value(in));
    EXPECT_EQ(v.toString(), "{\"a\":[7,\"x\"]}");
    EXPECT_TRUE(in.bad());
  }
  rmdir(dir.c_str());
}

TEST(JsonRead, RoundTripOfCompactText) {
  JSON::Value v = sampleTree();
  // The reader drops a leading null element; the sample has none first.
  // Lone bytes are written as \u00XX and read back as code points, so
  // only well-formed UTF-8 survives the trip.
  v.removeMember("binary");
  v["ascii_controls"] = bytes({0, 1, 0x1F, 0x7F, '"', '\\', '\n'});
  JSON::Value back = JSON::fromString(v.toString());
  EXPECT_EQ(back.toString(), v.toString());
  EXPECT_TRUE(back == v);
  EXPECT_EQ(JSON::fromString(v.toPrettyString()).size(), v.size());
}

// Every reader entry must return promptly whatever the text; every tree it
// gives must print.
TEST(JsonRead, PublicTestSuiteFilesReadWithoutFault) {
  size_t files = 0;
  for (const char* sub : {"test_parsing", "test_transform"}) {
    std::string dir = std::string(VORN_TEST_DATA) + "/jsontestsuite/" + sub;
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() < 6 || name.compare(name.size() - 5, 5, ".json")) continue;
      SCOPED_TRACE(name);
      std::string text = testutil::readFile(dir + "/" + name);
      testutil::LevelGuard quiet(DIAG_NONE);
      JSON::Value v = JSON::fromString(text);
      std::string compact = v.toString();
      EXPECT_FALSE(compact.empty());
      v.toPrettyString();
      EXPECT_TRUE(JSON::fromFile(dir + "/" + name) == v);
      std::istringstream in(text);
      EXPECT_TRUE(JSON::Value(in) == v);
      JSON::fromString(compact);
      ++files;
    }
    closedir(d);
  }
  EXPECT_EQ(files, 340u);
}

// Nesting -------------------------------------------------------------------------

TEST(JsonDepth, ReaderStopsAtTheBoundAndKeepsWhatItRead) {
  testutil::LevelGuard level(DIAG_WARN);
  testutil::StderrCapture cap;
  JSON::Value v = JSON::fromString(std::string(100000, '[') + "1" + std::string(100000, ']'));
  EXPECT_EQ(arrayDepth(v), JSON::maxDepth);
  // Objects too, and the text after the nest is not read as more values.
  std::string deepObj;
  for (int i = 0; i < 3000; ++i) deepObj += "{\"k\":";
  JSON::Value o = JSON::fromString("[" + deepObj + "1" + std::string(3000, '}') + ",5,6]");
  unsigned int d = 0;
  const JSON::Value* cur = &o;
  while (cur->size()) {
    cur = cur->isArray() ? &(*cur)[0] : &(*cur)["k"];
    ++d;
  }
  EXPECT_EQ(d, JSON::maxDepth);
  EXPECT_EQ(o.size(), 1u);  // ",5,6" after the nest were not read
  EXPECT_NE(cap.text().find("||JSON nested deeper than 1000 levels; stopped reading\n"),
            std::string::npos);

  // Exactly at the bound everything is read.
  std::string ok = std::string(JSON::maxDepth, '[') + "7" + std::string(JSON::maxDepth, ']');
  JSON::Value full = JSON::fromString(ok);
  EXPECT_EQ(full.toString(), ok);
}

TEST(JsonDepth, DeepTreesBuiltInCodeCopyCompareAndDestroy) {
  JSON::Value deep = deepArray(200000);
  JSON::Value copy(deep);
  EXPECT_TRUE(copy == deep);
  copy = deep;
  std::string text = deep.toString();
  // Containers at the bound print as null.
  EXPECT_EQ(text, std::string(JSON::maxDepth, '[') + "null" + std::string(JSON::maxDepth, ']'));
  EXPECT_FALSE(deep.toPrettyString().empty());
  EXPECT_EQ(deep.packedSize(), deep.toPacked().size());
  // In QXMI the null is an integer 0.
  JSON::Value back = JSON::fromQXMI(deep.toPacked());
  EXPECT_EQ(back.toString(),
            std::string(JSON::maxDepth, '[') + "0" + std::string(JSON::maxDepth, ']'));
  deep.null();
  EXPECT_TRUE(deep.isNull());
}

// QXMI ----------------------------------------------------------------------------

TEST(Qxmi, EncodingsOfSingleValues) {
  JSON::Value emptyKey;
  emptyKey[""] = 5;
  JSON::Value emptyArr;
  emptyArr.append(1);
  emptyArr.shrink(0);
  JSON::Value obj;
  obj["b"] = "x";
  obj["a"] = 1;
  JSON::Value arr;
  arr.append(true);
  arr.append("");
  struct Case {
    const char* name;
    JSON::Value v;
    std::string out;
  };
  const Case cases[] = {
      {"one", JSON::Value(1), bytes({1, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"minus one", JSON::Value(-1), bytes({1, 255, 255, 255, 255, 255, 255, 255, 255})},
      {"null", JSON::Value(), bytes({1, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"false", JSON::Value(false), bytes({1, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"true", JSON::Value(true), bytes({1, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"abc", JSON::Value("abc"), bytes({2, 0, 0, 0, 3, 'a', 'b', 'c'})},
      {"empty string", JSON::Value(""), bytes({2, 0, 0, 0, 0})},
      {"empty object", JSON::fromString("{}"), bytes({0xE0, 0, 0, 0xEE})},
      {"empty key", emptyKey, bytes({0xE0, 0, 0, 0xEE})},
      {"empty array", emptyArr, bytes({0x0A, 0, 0, 0xEE})},
      {"object", obj, bytes({0xE0, 0, 1,   'a', 1, 0, 0, 0, 0,   0, 0, 0,   1,
                             0,    1, 'b', 2,   0, 0, 0, 1, 'x', 0, 0, 0xEE})},
      {"array", arr, bytes({0x0A, 1, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0xEE})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.toPacked(), c.out);
    EXPECT_EQ(c.v.packedSize(), c.out.size());
  }
}

TEST(Qxmi, RoundTripTurnsNullAndBoolIntoIntegers) {
  JSON::Value v = sampleTree();
  std::string packed = v.toPacked();
  EXPECT_EQ(v.packedSize(), packed.size());
  unsigned int i = 0;
  JSON::Value back;
  JSON::fromQXMI(reinterpret_cast<const unsigned char*>(packed.data()), (unsigned int)packed.size(),
                 i, back);
  EXPECT_EQ(i, packed.size());
  JSON::Value expect = v;
  expect["flag"] = 1;
  expect["off"] = 0;
  expect["nothing"] = 0;
  expect["list"][2] = 0;
  EXPECT_TRUE(back == expect) << back.toString();
  EXPECT_EQ(back.toPacked(), packed);

  // Two values one after the other, through every overload.
  std::string two = packed + JSON::Value("next").toPacked();
  i = 0;
  JSON::Value first = JSON::fromQXMI(two.data(), (unsigned int)two.size(), i);
  EXPECT_EQ(JSON::fromQXMI(two.data(), (unsigned int)two.size(), i).asString(), "next");
  EXPECT_EQ(i, two.size());
  EXPECT_TRUE(first == expect);
  EXPECT_TRUE(JSON::fromQXMI(two) == expect);

  // Bytes held by the target itself, as a packet's payload member.
  JSON::Value holder;
  holder["payload"] = packed;
  JSON::fromQXMI(holder["payload"].asStringRef(), holder);
  EXPECT_TRUE(holder == expect);
}

TEST(Qxmi, ReadOnlyObjectMarkerAndUnsortedKeysAreAccepted) {
  // 0xFF objects decode like 0xE0; keys out of order and repeated end up
  // sorted, the later duplicate winning.
  std::string in = bytes({0xFF, 0, 1, 'b', 1, 0, 0, 0,   0, 0, 0, 0, 1, 0, 1, 'a', 1, 0, 0, 0,
                          0,    0, 0, 0,   2, 0, 1, 'b', 1, 0, 0, 0, 0, 0, 0, 0,   3, 0, 0, 0xEE});
  EXPECT_EQ(JSON::fromQXMI(in).toString(), "{\"a\":2,\"b\":3}");
}

TEST(Qxmi, UnknownMarkerFailsAndSkipsOneByte) {
  testutil::LevelGuard level(DIAG_FAIL);
  std::string in = bytes({0x07, 0x01, 0, 0});
  testutil::StderrCapture cap;
  unsigned int i = 0;
  JSON::Value v("old");
  JSON::fromQXMI(reinterpret_cast<const unsigned char*>(in.data()), 4, i, v);
  std::string err = cap.text();
  EXPECT_EQ(i, 1u);
  EXPECT_TRUE(v.isNull());
  EXPECT_NE(err.find("FAIL|"), std::string::npos);
  EXPECT_NE(err.find("||Unimplemented QXMI type 7, @ 0 / 4 - returning.\n"), std::string::npos);

  // Inside an array the decode goes on after the skipped byte.
  testutil::LevelGuard quiet(DIAG_NONE);
  std::string arr = bytes({0x0A, 0x07, 2, 0, 0, 0, 1, 'z', 0, 0, 0xEE});
  EXPECT_EQ(JSON::fromQXMI(arr).toString(), "[null,\"z\"]");
}

TEST(Qxmi, TruncatedValuesStayNullAndLoopsEnd) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
    unsigned int pos;
  };
  const Case cases[] = {
      {"integer cut", bytes({1, 0, 0, 0}), "null", 0},
      {"string length cut", bytes({2, 0, 0}), "null", 0},
      {"string body cut", bytes({2, 0, 0, 0, 5, 'a'}), "null", 0},
      {"huge string length", bytes({2, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}), "null", 0},
      {"array, last integer cut", bytes({0x0A, 1, 0, 0, 0, 0, 0, 0, 0, 7, 1, 0, 0}), "[7]", 10},
      {"array, one byte left", bytes({0x0A, 0}), "[]", 1},
      {"array, end marker short", bytes({0x0A, 0, 0}), "[]", 3},
      {"object, key length across end", bytes({0xE0, 0, 9, 'a'}), "{}", 1},
      {"object, two bytes left", bytes({0xE0, 0, 1}), "{}", 1},
      {"object, value missing", bytes({0xE0, 0, 1, 'k'}), "{\"k\":null}", 4},
      {"nested, cut inside", bytes({0x0A, 0x0A, 1, 0, 0}), "[[]]", 2},
      {"empty buffer", "", "null", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size heap copy, so that a read past the end is caught.
    std::vector<unsigned char> buf(c.in.begin(), c.in.end());
    unsigned int i = 0;
    JSON::Value v;
    JSON::fromQXMI(buf.data(), (unsigned int)buf.size(), i, v);
    EXPECT_EQ(v.toString(), c.out);
    EXPECT_EQ(i, c.pos);
  }
}

TEST(Qxmi, EveryCutAndEveryFlippedByteDecodesWithinBounds) {
  testutil::LevelGuard quiet(DIAG_NONE);
  const std::string packed = sampleTree().toPacked();
  for (size_t cut = 0; cut <= packed.size(); ++cut) {
    std::vector<unsigned char> buf(packed.begin(), packed.begin() + cut);
    unsigned int i = 0;
    JSON::Value v = JSON::fromQXMI(buf.data(), (unsigned int)buf.size(), i);
    EXPECT_LE(i, buf.size());
    v.toPacked();
  }
  for (size_t k = 0; k < packed.size(); ++k) {
    for (unsigned char flip : {0x01, 0x80, 0xFF}) {
      std::vector<unsigned char> buf(packed.begin(), packed.end());
      buf[k] ^= flip;
      unsigned int i = 0;
      JSON::Value v = JSON::fromQXMI(buf.data(), (unsigned int)buf.size(), i);
      EXPECT_LE(i, buf.size());
      EXPECT_EQ(v.packedSize(), v.toPacked().size());
    }
  }
}

TEST(Qxmi, TooDeepStopsTheWholeDecode) {
  testutil::LevelGuard level(DIAG_ERROR);
  std::string deep(5000, '\x0A');
  deep += JSON::Value(1).toPacked();
  for (int k = 0; k < 5000; ++k) deep += bytes({0, 0, 0xEE});
  deep += JSON::Value("after").toPacked();
  testutil::StderrCapture cap;
  unsigned int i = 0;
  JSON::Value v = JSON::fromQXMI(deep.data(), (unsigned int)deep.size(), i);
  EXPECT_EQ(i, deep.size());  // nothing left for a caller to read on
  EXPECT_EQ(arrayDepth(v), JSON::maxDepth);
  EXPECT_NE(cap.text().find("||QXMI nested deeper than 1000 levels - stopped decoding.\n"),
            std::string::npos);
}

// Encodings much larger than the encoder's first blocks, with strings and
// keys across block boundaries, match packedSize and read back the same.
TEST(Qxmi, LargeEncodingsMatchTheirSizeAndRoundTrip) {
  JSON::Value v;
  for (unsigned int i = 0; i < 300; ++i) {
    JSON::Value& o = v["list"][i];
    o[std::string(1 + i % 40, 'k')] = std::string((i * 97) % 5000, (char)('a' + i % 26));
    o["n"] = (long long)i * -1000003LL;
    o["z"].append(JSON::Value(std::string(i % 17, 'q')));
  }
  v["big"] = std::string(300000, 'b');
  std::string packed = v.toPacked();
  EXPECT_EQ(packed.size(), v.packedSize());
  EXPECT_EQ(JSON::fromQXMI(packed), v);
  const std::string& net = v.toNetPacked();
  ASSERT_EQ(net.size(), packed.size() + 8);
  EXPECT_EQ(net.compare(8, std::string::npos, packed), 0);
}

// The encoder sizes a result from what the thread packed before: a large
// tree after tiny ones grows its result (past the size whose pages are
// asked for ahead), a tiny one after it must not keep a large block, and
// mixed sizes in turn give the same bytes each time.
TEST(Qxmi, ResultsGrowAndShrinkAcrossSizes) {
  const size_t count = 1200000;
  JSON::Value big;
  std::string ints(1, '\x0A');
  ints.reserve(9 * count + 4);
  for (size_t k = 0; k < count; ++k) {
    long long n = (long long)(k * 2654435761u) - (1LL << 40);
    big.append(n);
    char one[9] = {1};
    for (int b = 0; b < 8; ++b) one[1 + b] = (char)((unsigned long long)n >> (56 - 8 * b));
    ints.append(one, 9);
  }
  std::string expect = ints;  // and strings to about 45 MB
  for (int k = 0; k < 32; ++k) {
    std::string s((size_t)1 << 20, (char)('A' + k));
    big.append(s);
    expect += bytes({2, 0, 0x10, 0, 0}) + s;
  }
  const std::string end("\0\0\xEE", 3);
  ints += end;
  expect += end;
  JSON::Value tiny;
  tiny["a"] = "b";
  const std::string tinyPacked = bytes({0xE0, 0, 1, 'a', 2, 0, 0, 0, 1, 'b', 0, 0, 0xEE});
  JSON::Value texts;
  for (unsigned int i = 0; i < 3000; ++i) {
    texts["t"].append(std::string(1000 + i % 100, (char)('a' + i % 26)));
  }
  const std::string textsPacked = texts.toPacked();
  ASSERT_EQ(textsPacked.size(), texts.packedSize());
  EXPECT_EQ(JSON::fromQXMI(textsPacked), texts);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(tiny.toPacked(), tinyPacked);
    EXPECT_TRUE(big.toPacked() == expect);                 // grown past a small guess
    EXPECT_TRUE(big.toPacked() == expect);                 // in a guess of its size
    EXPECT_TRUE(JSON::fromQXMI(ints).toPacked() == ints);  // plain children as a reader lays them
    std::string small = tiny.toPacked();
    EXPECT_EQ(small, tinyPacked);
    EXPECT_LT(small.capacity(), (size_t)4096);
    EXPECT_EQ(texts.toPacked(), textsPacked);
    const std::string& net = texts.toNetPacked();
    ASSERT_EQ(net.size(), textsPacked.size() + 8);
    EXPECT_EQ(net.compare(8, std::string::npos, textsPacked), 0);
  }
}

// Lists of a MiB and more live in mappings kept for later lists: lists
// grown, decoded and copied, released on other threads and more of them
// than are kept, must each stay whole while their value lives.
TEST(Qxmi, LongListsRoundTripAndAreUsedAgainOnAnyThread) {
  JSON::Value v;
  for (int i = 0; i < 140000; ++i) v.append(i * 7);
  JSON::Value shorter;
  for (int i = 0; i < 135000; ++i) shorter.append(i);
  const std::string packed = v.toPacked();
  const std::string packedShorter = shorter.toPacked();
  for (int round = 0; round < 2; ++round) {
    JSON::Value back = JSON::fromQXMI(packed);
    ASSERT_EQ(back, v);
    std::vector<JSON::Value> copies(5, back);
    std::thread([&] {
      back.null();
      copies.resize(1);
    }).join();
    EXPECT_EQ(JSON::fromQXMI(packedShorter), shorter);
    EXPECT_EQ(copies[0], v);
  }
}

// An allocation that fails anywhere in a decode (a node, a list, a key or
// string over what std::string holds in itself) gives std::bad_alloc and
// leaves every node owned once: under the address sanitizer a node given
// back twice is caught when it is dropped again.
TEST(Qxmi, AllocationFailingMidDecodeGivesNoNodeBackTwice) {
  JSON::Value v;
  for (int i = 0; i < 6; ++i) {
    JSON::Value& o = v["members with long keys"][i];
    o[std::string(20 + i, 'k')] = std::string(30, 's');
    o["n"] = i;
    o[std::string(18, 'z')].append(std::string(25, 'e'));
  }
  const std::string packed = v.toPacked();
  bool completed = false;
  for (size_t k = 1; k < 10000 && !completed; ++k) {
    failingAllocation = k;
    try {
      JSON::Value back = JSON::fromQXMI(packed);
      failingAllocation = 0;
      EXPECT_EQ(back, v);
      completed = true;
    } catch (const std::bad_alloc&) {
      failingAllocation = 0;
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_EQ(JSON::fromQXMI(packed), v);
}

TEST(Qxmi, KeyLongerThanItsLengthFieldIsCutNotCorrupting) {
  JSON::Value v;
  v[std::string(70000, 'k')] = 1;
  v["z"] = "after";
  std::string packed = v.toPacked();
  EXPECT_EQ(packed.size(), v.packedSize());
  JSON::Value back = JSON::fromQXMI(packed);
  EXPECT_EQ(back.size(), 2u);
  EXPECT_EQ(back[std::string(65535, 'k')], JSON::Value(1));
  EXPECT_EQ(back["z"], JSON::Value("after"));
}

TEST(Qxmi, FromQXMI2ReadsTrackAndTime) {
  JSON::Value body;
  body["data"] = "x";
  body["time"] = 99;  // replaced by the header's
  std::string in = bytes({0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2}) + body.toPacked();
  JSON::Value v = JSON::fromQXMI2(in);
  EXPECT_EQ(v.toString(), "{\"data\":\"x\",\"time\":4294967298,\"trackid\":3}");
  unsigned int i = 0;
  JSON::Value t;
  JSON::fromQXMI2(in.data(), (unsigned int)in.size(), i, t);
  EXPECT_EQ(i, in.size());
  EXPECT_TRUE(t == v);

  JSON::Value keep("kept");
  JSON::fromQXMI2(in.substr(0, 12), keep);
  EXPECT_EQ(keep.asString(), "kept");
  // Enough bytes in total, but not from the position.
  std::vector<unsigned char> buf(in.begin(), in.begin() + 20);
  i = 10;
  JSON::fromQXMI2(buf.data(), (unsigned int)buf.size(), i, keep);
  EXPECT_EQ(keep.asString(), "kept");
  EXPECT_EQ(i, 10u);
}

TEST(QxmiNet, PrepareBuildsQxp2ForTrackData) {
  JSON::Value v = JSON::fromString("{\"datatype\":\"audio\",\"time\":5,\"data\":\"x\"}");
  v.netPrepare();
  JSON::Value inner;
  inner["data"] = "x";
  std::string body = inner.toPacked();
  std::string expect =
      "QXP2" + bytes({0, 0, 0, (int)body.size() + 12, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 5}) + body;
  EXPECT_EQ(v.toNetPacked(), expect);
  EXPECT_EQ(v.toString(), "{\"data\":\"x\",\"datatype\":\"audio\",\"time\":5,\"trackid\":2}");

  JSON::Value other = JSON::fromString("{\"datatype\":\"other\",\"data\":\"x\"}");
  const std::string& p = other.toNetPacked();
  ASSERT_GE(p.size(), 20u);
  EXPECT_EQ(p.substr(0, 4), "QXP2");
  EXPECT_EQ(p.substr(8, 4), bytes({0, 0, 0, 0}));
  unsigned int i = 20;
  EXPECT_EQ(JSON::fromQXMI(p.data(), (unsigned int)p.size(), i).toString(),
            "{\"data\":\"x\",\"datatype\":\"other\"}");

  JSON::Value byId = JSON::fromString("{\"trackid\":7,\"datatype\":\"video\"}");
  EXPECT_EQ(byId.toNetPacked().substr(8, 4), bytes({0, 0, 0, 7}));
  EXPECT_EQ(byId.toNetPacked().substr(20), JSON::fromString("{}").toPacked());
}

TEST(QxmiNet, PrepareBuildsQxscOtherwiseAndCaches) {
  JSON::Value v = JSON::fromString("{\"tracks\":{\"a\":1},\"n\":\"v\"}");
  const std::string& p = v.toNetPacked();
  std::string packed = v.toPacked();
  uint32_t n = v.packedSize();
  EXPECT_EQ(p, "QXSC" + bytes({0, 0, (int)(n >> 8), (int)(n & 0xFF)}) + packed);

  std::string first = v.toNetPacked();
  v["n"] = "changed";
  EXPECT_EQ(v.toNetPacked(), first);  // not refreshed
  JSON::Value copy(v);
  EXPECT_NE(copy.toNetPacked(), first);  // copies do not carry the cache
  EXPECT_EQ(v.asString(), v.toString());
  v.null();
  v["tracks"]["a"] = 1;
  v["n"] = "changed";
  EXPECT_EQ(v.toNetPacked(), copy.toNetPacked());
}

TEST(QxmiNet, NonObjectsAreRefused) {
  testutil::LevelGuard level(DIAG_INFO);
  JSON::Value s("text");
  testutil::StderrCapture cap;
  s.netPrepare();
  EXPECT_EQ(s.toNetPacked(), "");
  std::string err = cap.text();
  EXPECT_EQ(s.asString(), "text");
  EXPECT_NE(err.find("ERROR|"), std::string::npos);
  EXPECT_NE(err.find("||Only objects may be netpacked!\n"), std::string::npos);
  EXPECT_NE(err.find("INFO|"), std::string::npos);
  EXPECT_NE(err.find("||Ignored attempt to netpack a non-object.\n"), std::string::npos);
}

// Writing to a connection ------------------------------------------------------

namespace {
// What sendTo writes, as the other end of a socket pair receives it.
std::string sentBytes(const JSON::Value& v) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv)) return "socketpair failed";
  std::string got;
  std::thread reader([&got, &sv] {
    char b[65536];
    ssize_t n;
    while ((n = read(sv[1], b, sizeof(b))) > 0) got.append(b, (size_t)n);
  });
  Socket::Connection conn(sv[0]);
  v.sendTo(conn);
  conn.close();
  reader.join();
  close(sv[1]);
  return got;
}
}  // namespace

TEST(QxmiSend, TrackDataGetsQxp2HeaderWithoutDatatype) {
  JSON::Value v = JSON::fromString(
      "{\"trackid\":3,\"time\":258,\"datatype\":\"video\",\"data\":\"x\",\"k\":1,\"\":5}");
  std::string expect = "QXP2" + bytes({0,    0,   0,   16 + 12 + 12,
                                       0,    0,   0,   3,
                                       0,    0,   0,   0,
                                       0,    0,   1,   2,
                                       0xE0, 0,   4,   'd',
                                       'a',  't', 'a', 2,
                                       0,    0,   0,   1,
                                       'x',  0,   1,   'k',
                                       1,    0,   0,   0,
                                       0,    0,   0,   0,
                                       1,    0,   0,   0xEE});
  EXPECT_EQ(sentBytes(v), expect);
}

TEST(QxmiSend, OtherValuesAndHeaders) {
  JSON::Value plain = JSON::fromString("{\"trackid\":3,\"data\":\"x\"}");  // no time
  EXPECT_EQ(sentBytes(plain), plain.toPacked());
  JSON::Value inner = JSON::fromString("{\"a\":{\"trackid\":1,\"time\":2}}");
  EXPECT_EQ(sentBytes(inner), inner.toPacked());  // only the outermost value gets a header
  for (const JSON::Value& v :
       {JSON::Value(5), JSON::Value("s"), JSON::Value(), sampleTree()["list"]}) {
    EXPECT_EQ(sentBytes(v), v.toPacked());
  }
  JSON::Value meta = JSON::fromString("{\"tracks\":{\"1\":{\"codec\":\"H264\"}},\"v\":2}");
  uint32_t n = meta.packedSize();
  EXPECT_EQ(sentBytes(meta),
            "QXSC" + bytes({0, 0, (int)(n >> 8), (int)(n & 0xFF)}) + meta.toPacked());
}

TEST(QxmiSend, SizingAndSendingAllocateNothingThatGrowsWithTheValue) {
  JSON::Value big;
  for (int i = 0; i < 2000; ++i) {
    JSON::Value& e = big["streams"][i];
    e["name"] = std::string(900, 'n');
    e["port"] = i;
  }
  big["trackid"] = 1;
  big["time"] = 2;
  size_t before = allocatedBytes;
  uint32_t n = big.packedSize();
  EXPECT_EQ(allocatedBytes, before);
  EXPECT_GT(n, 1800000u);

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  size_t received = 0;
  std::thread reader([&received, &sv] {
    char b[65536];
    ssize_t k;
    while ((k = read(sv[1], b, sizeof(b))) > 0) received += (size_t)k;
  });
  Socket::Connection conn(sv[0]);
  before = allocatedBytes;
  big.sendTo(conn);
  size_t used = allocatedBytes - before;
  conn.close();
  reader.join();
  close(sv[1]);
  EXPECT_LT(used, 64u * 1024);
  // "QXP2", length, track, time, 0xE0, the one member left, end marker.
  EXPECT_EQ(received, 8 + 13 + 2 + 7 + big["streams"].packedSize() + 3);
  EXPECT_EQ(n, 4 + (2 + 7 + big["streams"].packedSize()) + (2 + 7 + 9) + (2 + 4 + 9));
}

TEST(QxmiSend, LargeObjectArrivesWhole) {
  JSON::Value big;
  for (int i = 0; i < 3000; ++i) {
    JSON::Value& e = big["tracks"][std::to_string(i)];
    e["name"] = std::string(300, (char)('a' + i % 26));
    e["n"] = i;
  }
  big["blob"] = std::string(100000, 'z');  // longer than any block
  std::string packed = big.toPacked();
  ASSERT_GT(packed.size(), 1000000u);
  std::string got = sentBytes(big);
  ASSERT_EQ(got.size(), packed.size() + 8);
  EXPECT_EQ(got.substr(0, 4), "QXSC");
  EXPECT_TRUE(got.compare(8, std::string::npos, packed) == 0);
}
