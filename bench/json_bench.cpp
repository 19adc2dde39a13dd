// JSON text reading and writing against nlohmann-json, and QXMI encoding
// and decoding against msgpack-cxx, on the same configuration-like document:
// 2000 objects of 10 members (short keys, strings and integers), about 2 MB
// of text.
#include <sys/socket.h>
#include <unistd.h>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "benchmark/benchmark.h"
#include "json.h"

namespace {

// Deterministic text of a given length with a few characters that need
// escaping, like paths and descriptions in a configuration.
std::string filler(unsigned int seed, size_t len) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789 -_./:ABCDEFGH";
  std::string s;
  s.reserve(len);
  unsigned int x = seed * 2654435761u + 1;
  for (size_t i = 0; i < len; ++i) {
    x = x * 1103515245u + 12345u;
    s.push_back(alphabet[(x >> 16) % (sizeof(alphabet) - 1)]);
  }
  if (len > 20) s[len / 2] = '"';
  return s;
}

const std::string& documentText() {
  static const std::string text = [] {
    JSON::Value root;
    JSON::Value& list = root["streams"];
    for (unsigned int i = 0; i < 2000; ++i) {
      JSON::Value o;
      o["name"] = "stream" + std::to_string(i);
      o["source"] = "push://" + filler(i, 250);
      o["desc"] = filler(i + 7, 300);
      o["codec"] = (i % 2) ? "H264" : "AAC";
      o["path"] = "/media/" + filler(i + 13, 280);
      o["port"] = 1935 + i;
      o["rate"] = 48000;
      o["width"] = 1920;
      o["height"] = (long long)i * 1000003LL;
      o["id"] = -(long long)i;
      list.append(std::move(o));
    }
    return root.toString();
  }();
  return text;
}

// A second tree of about 2 MB in QXMI with only short strings (which
// std::string keeps inline), so that node handling, not string copies and
// their allocations, dominates: 9000 objects of 10 members.
const JSON::Value& shortDocument() {
  static const JSON::Value v = [] {
    JSON::Value root;
    JSON::Value& list = root["streams"];
    for (unsigned int i = 0; i < 9000; ++i) {
      JSON::Value o;
      o["name"] = "s" + std::to_string(i);
      o["src"] = filler(i, 12);
      o["codec"] = (i % 2) ? "H264" : "AAC";
      o["host"] = filler(i + 3, 9);
      o["user"] = filler(i + 5, 6);
      o["port"] = 1935 + i;
      o["rate"] = 48000;
      o["w"] = 1920;
      o["h"] = (long long)i * 1000003LL;
      o["id"] = -(long long)i;
      list.append(std::move(o));
    }
    return root;
  }();
  return v;
}

const JSON::Value& document() {
  static const JSON::Value v = JSON::fromString(documentText());
  return v;
}

// The document's size, in the benchmark output.
void BM_DocumentBytes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(documentText().size());
  state.counters["text_bytes"] = (double)documentText().size();
  state.counters["qxmi_bytes"] = (double)JSON::fromString(documentText()).packedSize();
  state.counters["short_qxmi_bytes"] = (double)shortDocument().packedSize();
}
BENCHMARK(BM_DocumentBytes)->Iterations(1);

// The same tree as msgpack-cxx's own object, built by packing it.
void packMsgpack(msgpack::packer<msgpack::sbuffer>& pk, const JSON::Value& v) {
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
    pk.pack_int64(v.asInt());
  }
}

const msgpack::sbuffer& msgpackBytes(bool shortStrings) {
  static const msgpack::sbuffer* bufs[2] = {nullptr, nullptr};
  const msgpack::sbuffer*& buf = bufs[shortStrings ? 1 : 0];
  if (!buf) {
    auto* b = new msgpack::sbuffer();
    msgpack::packer<msgpack::sbuffer> pk(*b);
    packMsgpack(pk, shortStrings ? shortDocument() : document());
    buf = b;
  }
  return *buf;
}

void setBytes(benchmark::State& state, size_t perIteration) {
  state.SetBytesProcessed((int64_t)(state.iterations() * perIteration));
}

// Text ----------------------------------------------------------------------

void BM_TextRead_Vorn(benchmark::State& state) {
  const std::string& text = documentText();
  for (auto _ : state) {
    JSON::Value v = JSON::fromString(text);
    benchmark::DoNotOptimize(v);
  }
  setBytes(state, text.size());
}
BENCHMARK(BM_TextRead_Vorn)->Unit(benchmark::kMillisecond);

void BM_TextReadStream_Vorn(benchmark::State& state) {
  const std::string& text = documentText();
  for (auto _ : state) {
    std::istringstream in(text);
    JSON::Value v(in);
    benchmark::DoNotOptimize(v);
  }
  setBytes(state, text.size());
}
BENCHMARK(BM_TextReadStream_Vorn)->Unit(benchmark::kMillisecond);

void BM_TextRead_Nlohmann(benchmark::State& state) {
  const std::string& text = documentText();
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  setBytes(state, text.size());
}
BENCHMARK(BM_TextRead_Nlohmann)->Unit(benchmark::kMillisecond);

void BM_TextWrite_Vorn(benchmark::State& state) {
  const JSON::Value& v = document();
  size_t n = 0;
  for (auto _ : state) {
    std::string s = v.toString();
    n = s.size();
    benchmark::DoNotOptimize(s);
  }
  setBytes(state, n);
}
BENCHMARK(BM_TextWrite_Vorn)->Unit(benchmark::kMillisecond);

void BM_TextWrite_NlohmannAscii(benchmark::State& state) {
  nlohmann::json j = nlohmann::json::parse(documentText());
  size_t n = 0;
  for (auto _ : state) {
    std::string s = j.dump(-1, ' ', true);
    n = s.size();
    benchmark::DoNotOptimize(s);
  }
  setBytes(state, n);
}
BENCHMARK(BM_TextWrite_NlohmannAscii)->Unit(benchmark::kMillisecond);

void BM_TextPretty_Vorn(benchmark::State& state) {
  const JSON::Value& v = document();
  for (auto _ : state) {
    std::string s = v.toPrettyString();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_TextPretty_Vorn)->Unit(benchmark::kMillisecond);

// QXMI ----------------------------------------------------------------------

// Argument 0: the text document's tree (strings of 250 to 300 bytes);
// argument 1: the short-string tree.
const JSON::Value& qxmiTree(const benchmark::State& state) {
  return state.range(0) ? shortDocument() : document();
}

void BM_QxmiPack_Vorn(benchmark::State& state) {
  const JSON::Value& v = qxmiTree(state);
  size_t n = 0;
  for (auto _ : state) {
    std::string s = v.toPacked();
    n = s.size();
    benchmark::DoNotOptimize(s);
  }
  setBytes(state, n);
}
BENCHMARK(BM_QxmiPack_Vorn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_QxmiPack_Msgpack(benchmark::State& state) {
  const msgpack::sbuffer& bytes = msgpackBytes(state.range(0));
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
BENCHMARK(BM_QxmiPack_Msgpack)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_QxmiUnpack_Vorn(benchmark::State& state) {
  const std::string packed = qxmiTree(state).toPacked();
  for (auto _ : state) {
    JSON::Value v = JSON::fromQXMI(packed);
    benchmark::DoNotOptimize(v);
  }
  setBytes(state, packed.size());
}
BENCHMARK(BM_QxmiUnpack_Vorn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_QxmiUnpack_Msgpack(benchmark::State& state) {
  const msgpack::sbuffer& bytes = msgpackBytes(state.range(0));
  for (auto _ : state) {
    msgpack::object_handle oh = msgpack::unpack(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(oh.get());
  }
  setBytes(state, bytes.size());
}
BENCHMARK(BM_QxmiUnpack_Msgpack)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Decoding alone: each result is released with the clock stopped, on both
// sides, so the figures compare building the trees and nothing else.
void BM_QxmiDecodeOnly_Vorn(benchmark::State& state) {
  const std::string packed = qxmiTree(state).toPacked();
  for (auto _ : state) {
    JSON::Value v = JSON::fromQXMI(packed);
    benchmark::DoNotOptimize(v);
    state.PauseTiming();
    v = JSON::Value();
    state.ResumeTiming();
  }
  setBytes(state, packed.size());
}
BENCHMARK(BM_QxmiDecodeOnly_Vorn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_QxmiDecodeOnly_Msgpack(benchmark::State& state) {
  const msgpack::sbuffer& bytes = msgpackBytes(state.range(0));
  for (auto _ : state) {
    msgpack::object_handle oh = msgpack::unpack(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(oh.get());
    state.PauseTiming();
    oh = msgpack::object_handle();
    state.ResumeTiming();
  }
  setBytes(state, bytes.size());
}
BENCHMARK(BM_QxmiDecodeOnly_Msgpack)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_QxmiPackedSize_Vorn(benchmark::State& state) {
  const JSON::Value& v = document();
  for (auto _ : state) benchmark::DoNotOptimize(v.packedSize());
}
BENCHMARK(BM_QxmiPackedSize_Vorn)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
