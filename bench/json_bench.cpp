// JSON text reading and writing against RapidJSON (and nlohmann-json at
// the smallest size), with simdjson's parse beside them when it is
// installed, and QXMI encoding and decoding against msgpack-cxx, on
// documents of the shapes users meet, each at 1, 4 and 16 times its size.
// Every parse or decode includes destroying its result. Run pinned with
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// --benchmark_min_warmup_time=0.2 and compare medians: the peers run in the
// same process on the same bytes. The warm-up keeps the first touch of
// memory a process has never used (on a virtual machine several times the
// cost of the work itself) out of the large sizes' few iterations, for
// both sides. bench/json_table.py turns such a run into a table of ratios.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "benchmark/benchmark.h"
#ifdef VORN_BENCH_SIMDJSON
#include <simdjson.h>
#endif
#include "json.h"

namespace {

// A small deterministic generator, so every run reads the same documents.
struct Rng {
  uint64_t x;
  // The state must not be 0, since the shifts in next would then give 0 for ever. The + 1 makes
  // seed 0 start at 1.
  explicit Rng(uint64_t seed) : x(seed * 0x9E3779B97F4A7C15ull + 1) {}
  // Steps the state by xorshift and returns its bits 11 to 42, leaving out the lowest ones.
  uint32_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return (uint32_t)(x >> 11);
  }
  // The result lies in 0 to n - 1; n must not be 0.
  uint32_t below(uint32_t n) { return next() % n; }
};

// The - 1 keeps the closing NUL of the array out of the draw: sizeof is 41, so the index runs from
// 0 to 39.
std::string word(Rng& r, size_t len) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789-_./";
  std::string s;
  for (size_t i = 0; i < len; ++i) s.push_back(alphabet[r.below(sizeof(alphabet) - 1)]);
  return s;
}

// Each shape is made at a scale of 1, 4 or 16: that many times the
// containers of the sizes given, so that the cost per byte can be seen to
// stay flat as documents grow.

// Shape 0: streams, 2000 objects of 10 members with strings of
// 250 to 300 bytes, about 2 MB.
std::string streamsText(unsigned int scale) {
  Rng r(1);
  JSON::Value root;
  JSON::Value& list = root["streams"];
  for (unsigned int i = 0; i < 2000 * scale; ++i) {
    JSON::Value o;
    o["name"] = "stream" + std::to_string(i);
    o["source"] = "push://" + word(r, 250);
    std::string desc = word(r, 300);
    desc[150] = '"';
    o["desc"] = desc;
    o["codec"] = (i % 2) ? "H264" : "AAC";
    o["path"] = "/media/" + word(r, 280);
    o["port"] = 1935 + i;
    o["rate"] = 48000;
    o["width"] = 1920;
    o["height"] = (long long)i * 1000003LL;
    o["id"] = -(long long)i;
    list.append(std::move(o));
  }
  return root.toString();
}

// Shape 1: a configuration, about 2 MB in about 123 000 nodes: arrays of
// small objects with short keys, short strings and integers.
std::string configText(unsigned int scale) {
  Rng r(2);
  JSON::Value root;
  for (unsigned int g = 0; g < 29 * scale; ++g) {
    JSON::Value& list = root["group" + std::to_string(g)];
    for (unsigned int i = 0; i < 328; ++i) {
      JSON::Value o;
      o["id"] = (long long)(g * 1000 + i);
      o["name"] = word(r, 8 + r.below(17));
      o["hostname"] = word(r, 16 + r.below(20));
      o["enabled"] = (bool)(i & 1);
      o["port"] = 1024 + r.below(60000);
      o["kind"] = (i % 3) ? "push-input" : "pull-source";
      o["bitrate"] = (long long)r.below(100000);
      o["tags"].append(word(r, 4 + r.below(8)));
      o["tags"].append(word(r, 6 + r.below(10)));
      o["limits"]["maxConnections"] = (long long)r.below(1000);
      list.append(std::move(o));
    }
  }
  return root.toString();
}

// Binary bytes as they are, except the lead bytes of four-byte UTF-8
// sequences and of surrogate code points: their escapes are beyond what
// strict peers read.
char binaryByte(Rng& r) {
  unsigned char c = (unsigned char)r.below(256);
  // Clearing the top bit turns such a byte into ASCII: 0xF0 becomes 0x70 and 0xED becomes 0x6D.
  // 0xED also leads some ordinary characters, but one byte alone cannot tell them apart.
  if (c >= 0xF0 || c == 0xED) c &= 0x7F;
  return (char)c;
}

// Shape 2: track metadata, about 0.5 MB: few members, long strings of
// binary bytes, which the writer gives as \u00XX escapes.
std::string metadataText(unsigned int scale) {
  Rng r(3);
  JSON::Value root;
  for (unsigned int t = 0; t < 6 * scale; ++t) {
    JSON::Value& track = root["tracks"]["track" + std::to_string(t)];
    track["codec"] = t % 2 ? "H264" : "AAC";
    track["trackid"] = (long long)t + 1;
    track["bps"] = (long long)r.below(1000000);
    std::string init;
    for (int i = 0; i < 12000; ++i) init.push_back(binaryByte(r));
    track["init"] = init;
    std::string keys;
    for (int i = 0; i < 10000; ++i) keys.push_back(binaryByte(r));
    track["keys"] = keys;
  }
  return root.toString();
}

// Shape 3: 1 M integers in one array, about 7 MB: most below 10^6, some up
// to 2^62, a few negative.
std::string integersText(unsigned int scale) {
  Rng r(4);
  std::string s = "[";
  for (unsigned int i = 0; i < 1000000 * scale; ++i) {
    if (i) s.push_back(',');
    uint32_t k = r.below(100);
    long long v;
    if (k < 88) {
      v = r.below(1000000);
    } else if (k < 94) {
      v = (long long)(((uint64_t)r.next() << 31) ^ r.next()) & ((1LL << 62) - 1);
    } else {
      v = -(long long)r.below(100000);
    }
    s += std::to_string(v);
  }
  s.push_back(']');
  return s;
}

// Shape 4: 200 000 short strings, about 2.9 MB: a tenth with escapes, a
// tenth raw UTF-8, some \u escapes.
std::string textText(unsigned int scale) {
  Rng r(5);
  static const char* const utf8[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3\xBC"};
  static const char* const esc[] = {"\\n", "\\\"", "\\\\", "\\t", "\\/"};
  std::string s = "[";
  for (unsigned int i = 0; i < 200000 * scale; ++i) {
    if (i) s.push_back(',');
    s.push_back('"');
    size_t len = 4 + r.below(15);
    uint32_t kind = r.below(20);
    for (size_t k = 0; k < len; ++k) {
      uint32_t at = r.below((uint32_t)len);
      if (kind == 0 && at == 0) {
        s += esc[r.below(5)];
      } else if (kind == 1 && at == 0) {
        s += utf8[r.below(4)];
      } else if (kind == 2 && at == 0) {
        s += "\\u00e9";
      } else {
        s.push_back((char)('a' + r.below(26)));
      }
    }
    s.push_back('"');
  }
  s.push_back(']');
  return s;
}

constexpr int shapeCount = 5;
const char* const shapeNames[shapeCount] = {"streams", "config", "metadata", "integers", "text"};
constexpr int scaleCount = 3;
const unsigned int scales[scaleCount] = {1, 4, 16};

int scaleIndex(unsigned int scale) { return scale >= 16 ? 2 : scale >= 4 ? 1 : 0; }

// Everything a benchmark of one shape at one scale reads, made on first use.
struct Doc {
  std::string text;
  const JSON::Value* tree = nullptr;
  std::string qxmi;
  msgpack::sbuffer msgpack;
  bool packed = false;
};

// The same tree as msgpack bytes.
void packMsgpack(msgpack::packer<msgpack::sbuffer>& pk, const JSON::Value& v) {
  // Walks the tree depth first. msgpack puts the number of entries before a map or array, so each
  // header must match the entries packed after it.
  if (v.isObject()) {
    pk.pack_map((uint32_t)v.size());
    for (const JSON::Member& m : v.members()) {
      pk.pack_str((uint32_t)m.key.size());
      pk.pack_str_body(m.key.data(), (uint32_t)m.key.size());
      packMsgpack(pk, *m.val);
    }
  } else if (v.isArray()) {
    pk.pack_array((uint32_t)v.size());
    for (const JSON::Value* e : v.elements()) packMsgpack(pk, *e);
  } else if (v.isString()) {
    pk.pack_str((uint32_t)v.asStringRef().size());
    pk.pack_str_body(v.asStringRef().data(), (uint32_t)v.asStringRef().size());
  } else {
    // Whatever is left goes as an integer, booleans included. That suits these shapes, which hold
    // no fractions or nulls; a shape with them would need branches of its own. pack_int64 picks
    // the shortest form: 5 takes one byte, 1000 takes three.
    pk.pack_int64(v.asInt());
  }
}

Doc& doc(int shape, unsigned int scale) {
  static Doc* docs[shapeCount][scaleCount] = {};
  Doc*& d = docs[shape][scaleIndex(scale)];
  if (!d) {
    d = new Doc();
    switch (shape) {
      case 0:
        d->text = streamsText(scale);
        break;
      case 1:
        d->text = configText(scale);
        break;
      case 2:
        d->text = metadataText(scale);
        break;
      case 3:
        d->text = integersText(scale);
        break;
      default:
        d->text = textText(scale);
        break;
    }
  }
  return *d;
}

Doc& doc(const benchmark::State& state) {
  return doc((int)state.range(0), (unsigned int)state.range(1));
}

const std::string& shapeText(const benchmark::State& state) { return doc(state).text; }

const JSON::Value& shapeTree(const benchmark::State& state) {
  Doc& d = doc(state);
  if (!d.tree) d.tree = new JSON::Value(JSON::fromString(d.text));
  return *d.tree;
}

const msgpack::sbuffer& msgpackBytes(const benchmark::State& state) {
  Doc& d = doc(state);
  if (!d.packed) {
    msgpack::packer<msgpack::sbuffer> pk(d.msgpack);
    packMsgpack(pk, shapeTree(state));
    d.packed = true;
  }
  return d.msgpack;
}

const std::string& qxmiBytes(const benchmark::State& state) {
  Doc& d = doc(state);
  if (d.qxmi.empty()) d.qxmi = shapeTree(state).toPacked();
  return d.qxmi;
}

void setBytes(benchmark::State& state, size_t perIteration) {
  state.SetBytesProcessed((int64_t)(state.iterations() * perIteration));
  state.SetLabel(std::string(shapeNames[state.range(0)]) + "/" + std::to_string(state.range(1)) +
                 "x");
}

// Shapes at every scale; the slow peer only at the smallest.
void allSizes(benchmark::internal::Benchmark* b) {
  for (int shape = 0; shape < shapeCount; ++shape) {
    for (unsigned int scale : scales) b->Args({shape, (int64_t)scale});
  }
}
void smallest(benchmark::internal::Benchmark* b) {
  for (int shape = 0; shape < shapeCount; ++shape) b->Args({shape, 1});
}

// The documents' sizes, in the benchmark output.
void BM_DocumentBytes(benchmark::State& state) {
  size_t nodes = 0;
  for (auto _ : state) {
    std::vector<const JSON::Value*> todo{&shapeTree(state)};
    nodes = 0;
    while (!todo.empty()) {
      const JSON::Value* v = todo.back();
      todo.pop_back();
      ++nodes;
      for (const JSON::Value* e : v->elements()) todo.push_back(e);
      for (const JSON::Member& m : v->members()) todo.push_back(m.val);
    }
  }
  state.counters["text_bytes"] = (double)shapeText(state).size();
  state.counters["qxmi_bytes"] = (double)qxmiBytes(state).size();
  state.counters["msgpack_bytes"] = (double)msgpackBytes(state).size();
  state.counters["nodes"] = (double)nodes;
  setBytes(state, 0);
}
BENCHMARK(BM_DocumentBytes)->Apply(allSizes)->Iterations(1);

#define JSON_BENCH(f) BENCHMARK(f)->Apply(allSizes)->Unit(benchmark::kMillisecond)
#define JSON_BENCH_SMALL(f) BENCHMARK(f)->Apply(smallest)->Unit(benchmark::kMillisecond)

// Text reading --------------------------------------------------------------

void BM_TextRead_Vorn(benchmark::State& state) {
  const std::string& text = shapeText(state);
  for (auto _ : state) {
    JSON::Value v = JSON::fromString(text);
    benchmark::DoNotOptimize(v);
  }
  setBytes(state, text.size());
}
JSON_BENCH(BM_TextRead_Vorn);

// The stream is made once: copying the text into it is not the reader's.
void BM_TextReadStream_Vorn(benchmark::State& state) {
  const std::string& text = shapeText(state);
  std::istringstream in(text);
  for (auto _ : state) {
    in.clear();
    in.seekg(0);
    JSON::Value v(in);
    benchmark::DoNotOptimize(v);
  }
  setBytes(state, text.size());
}
JSON_BENCH_SMALL(BM_TextReadStream_Vorn);

void BM_TextRead_Nlohmann(benchmark::State& state) {
  const std::string& text = shapeText(state);
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  setBytes(state, text.size());
}
JSON_BENCH_SMALL(BM_TextRead_Nlohmann);

void BM_TextRead_Rapidjson(benchmark::State& state) {
  const std::string& text = shapeText(state);
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    benchmark::DoNotOptimize(d);
  }
  setBytes(state, text.size());
}
JSON_BENCH(BM_TextRead_Rapidjson);

#ifdef VORN_BENCH_SIMDJSON
// simdjson's DOM parse, the way its users run it: one parser kept for
// every document and the text padded once. The tape it builds is not a
// tree of values one can change, so it is shown beside the others as the
// limit of what a parse can cost, not as a goal.
void BM_TextRead_Simdjson(benchmark::State& state) {
  simdjson::padded_string text(shapeText(state));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element e;
    auto err = parser.parse(text).get(e);
    if (err) state.SkipWithError(simdjson::error_message(err));
    benchmark::DoNotOptimize(e);
  }
  setBytes(state, text.size());
}
JSON_BENCH(BM_TextRead_Simdjson);
#endif

// Text writing --------------------------------------------------------------

void BM_TextWrite_Vorn(benchmark::State& state) {
  const JSON::Value& v = shapeTree(state);
  size_t n = 0;
  for (auto _ : state) {
    std::string s = v.toString();
    n = s.size();
    benchmark::DoNotOptimize(s);
  }
  setBytes(state, n);
}
JSON_BENCH(BM_TextWrite_Vorn);

void BM_TextWrite_NlohmannAscii(benchmark::State& state) {
  nlohmann::json j = nlohmann::json::parse(shapeText(state));
  size_t n = 0;
  for (auto _ : state) {
    std::string s = j.dump(-1, ' ', true);
    n = s.size();
    benchmark::DoNotOptimize(s);
  }
  setBytes(state, n);
}
JSON_BENCH_SMALL(BM_TextWrite_NlohmannAscii);

void BM_TextWrite_RapidjsonAscii(benchmark::State& state) {
  const std::string& text = shapeText(state);
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  size_t n = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>> w(sb);
    d.Accept(w);
    n = sb.GetSize();
    benchmark::DoNotOptimize(sb.GetString());
  }
  setBytes(state, n);
}
JSON_BENCH(BM_TextWrite_RapidjsonAscii);

void BM_TextPretty_Vorn(benchmark::State& state) {
  const JSON::Value& v = shapeTree(state);
  size_t n = 0;
  for (auto _ : state) {
    std::string s = v.toPrettyString();
    n = s.size();
    benchmark::DoNotOptimize(s);
  }
  setBytes(state, n);
}
JSON_BENCH_SMALL(BM_TextPretty_Vorn);

// QXMI ----------------------------------------------------------------------

void BM_QxmiPack_Vorn(benchmark::State& state) {
  const JSON::Value& v = shapeTree(state);
  size_t n = 0;
  for (auto _ : state) {
    std::string s = v.toPacked();
    n = s.size();
    benchmark::DoNotOptimize(s);
  }
  setBytes(state, n);
}
JSON_BENCH(BM_QxmiPack_Vorn);

// A small value packed right after a large one, which leaves the thread's
// guess at a result's size large: only the small packs are timed.
void BM_QxmiPackSmallAfterLarge_Vorn(benchmark::State& state) {
  const JSON::Value& large = shapeTree(state);
  JSON::Value small;
  small["a"] = "b";
  for (auto _ : state) {
    state.PauseTiming();
    benchmark::DoNotOptimize(large.toPacked());
    state.ResumeTiming();
    for (int k = 0; k < 4; ++k) benchmark::DoNotOptimize(small.toPacked());
  }
  setBytes(state, 0);
}
BENCHMARK(BM_QxmiPackSmallAfterLarge_Vorn)
    ->Args({3, 4})
    ->Iterations(100)
    ->Unit(benchmark::kMicrosecond);

void BM_QxmiPack_Msgpack(benchmark::State& state) {
  const msgpack::sbuffer& bytes = msgpackBytes(state);
  msgpack::object_handle oh = msgpack::unpack(bytes.data(), bytes.size());
  size_t n = 0;
  for (auto _ : state) {
    msgpack::sbuffer out;
    msgpack::pack(out, oh.get());
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, n);
}
JSON_BENCH(BM_QxmiPack_Msgpack);

void BM_QxmiUnpack_Vorn(benchmark::State& state) {
  const std::string& packed = qxmiBytes(state);
  for (auto _ : state) {
    JSON::Value v = JSON::fromQXMI(packed);
    benchmark::DoNotOptimize(v);
  }
  setBytes(state, packed.size());
}
JSON_BENCH(BM_QxmiUnpack_Vorn);

void BM_QxmiUnpack_Msgpack(benchmark::State& state) {
  const msgpack::sbuffer& bytes = msgpackBytes(state);
  for (auto _ : state) {
    msgpack::object_handle oh = msgpack::unpack(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(oh.get());
  }
  setBytes(state, bytes.size());
}
JSON_BENCH(BM_QxmiUnpack_Msgpack);

void BM_QxmiPackedSize_Vorn(benchmark::State& state) {
  const JSON::Value& v = shapeTree(state);
  for (auto _ : state) benchmark::DoNotOptimize(v.packedSize());
  setBytes(state, 0);
}
BENCHMARK(BM_QxmiPackedSize_Vorn)->Apply(allSizes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
