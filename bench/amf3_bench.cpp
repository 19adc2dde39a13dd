// AMF3 decoding, in one run against its references:
//  - scalars and strings (integers of every U29 size, doubles, strings,
//    dates, XML), range(0) MiB of them, against librtmp's AMF3Prop_Decode
//    as its users run it: one value decoded, its string copied into a block
//    of its own, and the copy freed, before the next value. Ours builds one
//    tree of the whole buffer with parse3 (destroyed in the round), or
//    takes the values one by one with parseOne3;
//  - whole messages (objects with traits and references, arrays, strings
//    with references) against AMF::parse on the AMF0 command and metadata
//    mix of amf_bench;
//  - long strings and ByteArrays against memcpy of the same bytes.
// The other buffers are 64 MiB. Run pinned with --benchmark_repetitions=5
// and compare medians of the same run: the machine is shared. Run each
// benchmark in a process of its own (--benchmark_filter=NAME): a whole-buffer
// tree freed by one leaves memory behind that makes the next one's faster.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <librtmp/amf.h>
#include <librtmp/log.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "amf.h"
#include "amf3.h"

namespace {

constexpr size_t MiB = 1 << 20;
constexpr size_t bufferSize = 64 * MiB;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The files of dir ending in ext, in name order, without those skipped.
std::vector<std::string> readDir(const std::string& dir, const std::string& ext,
                                 const std::vector<std::string>& skip = {}) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0 &&
          std::find(skip.begin(), skip.end(), n) == skip.end()) {
        names.push_back(n);
      }
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> files;
  for (const std::string& n : names) files.push_back(readFile(dir + "/" + n));
  return files;
}

// Repeats the pieces, in order, until the buffer holds size bytes.
std::string fill(const std::vector<std::string>& pieces, size_t size = bufferSize) {
  std::string out;
  if (pieces.empty()) return out;
  out.reserve(size + 65536);
  while (out.size() < size) {
    for (const std::string& p : pieces) out += p;
  }
  return out;
}

void putU29(std::string& out, uint32_t v) {
  if (v < 0x80) {
    out += (char)v;
  } else if (v < 0x4000) {
    out += (char)(0x80 | (v >> 7));
    out += (char)(v & 0x7F);
  } else if (v < 0x200000) {
    out += (char)(0x80 | (v >> 14));
    out += (char)(0x80 | ((v >> 7) & 0x7F));
    out += (char)(v & 0x7F);
  } else {
    out += (char)(0x80 | (v >> 22));
    out += (char)(0x80 | ((v >> 15) & 0x7F));
    out += (char)(0x80 | ((v >> 8) & 0x7F));
    out += (char)(v & 0xFF);
  }
}
void putDouble(std::string& out, double d) {
  uint64_t v;
  memcpy(&v, &d, 8);
  for (int k = 7; k >= 0; --k) out += (char)(v >> (8 * k));
}
void putText(std::string& out, char marker, const std::string& s) {
  out += marker;
  putU29(out, (uint32_t)(s.size() << 1 | 1));
  out += s;
}

// Top-level scalars and strings, each its own value (so no references),
// mib MiB of them.
const std::string& scalarMix(size_t mib) {
  static std::vector<std::pair<size_t, std::string>> made;
  for (auto& m : made) {
    if (m.first == mib) return m.second;
  }
  std::vector<std::string> pieces;
  std::string p;
  const uint32_t ints[] = {0,     5,       127,     128,     9000,      16383,
                           16384, 1000000, 2097151, 2097152, 123456789, 536870911};
  for (uint32_t v : ints) {
    p += '\x04';
    putU29(p, v);
  }
  for (double d : {0.5, -3.25, 1e300, 29.97, 596.458}) {
    p += '\x05';
    putDouble(p, d);
  }
  for (const char* s : {"onMetaData", "ok", "room:lobby", "a somewhat longer status text here",
                        "live", "NetStream.Play.Start", "rtmp://127.0.0.1/live/stream"}) {
    putText(p, '\x06', s);
  }
  for (double ms : {0.0, 1600000000123.0}) {
    p += '\x08';
    p += '\x01';
    putDouble(p, ms);
  }
  putText(p, '\x0b', "<a b=\"1\">t</a>");
  putText(p, '\x07', "<doc/>");
  pieces.push_back(p);
  made.push_back({mib, fill(pieces, mib * MiB)});
  return made.back().second;
}

// Whole messages from the encoder samples, one after the other.
struct Messages {
  std::string data;
  std::vector<std::pair<size_t, size_t>> spans;  // offset and length of each
};
Messages makeMessages(const std::vector<std::string>& files) {
  Messages m;
  if (files.empty()) return m;
  m.data.reserve(bufferSize + 65536);
  while (m.data.size() < bufferSize) {
    for (const std::string& f : files) {
      m.spans.push_back({m.data.size(), f.size()});
      m.data += f;
    }
  }
  return m;
}
const Messages& amf3Messages() {
  static Messages m =
      makeMessages(readDir(std::string(VORN_SOURCE_DIR) + "/test/data/amf3/messages", ".amf3"));
  return m;
}
// amf_bench's mix: the AMF0 samples less those that are mostly one string.
const Messages& amf0Messages() {
  static Messages m =
      makeMessages(readDir(std::string(VORN_SOURCE_DIR) + "/test/data/amf0", ".amf0",
                           {"rtmp_strings.amf0", "ffmpeg_h264_many_tags.amf0"}));
  return m;
}

// Strings and ByteArrays of range(0) KiB, alternating, as top-level values.
const std::string& longValues(size_t kib) {
  static std::vector<std::pair<size_t, std::string>> made;
  for (auto& m : made) {
    if (m.first == kib) return m.second;
  }
  std::string body(kib * 1024, 'x');
  for (size_t k = 0; k < body.size(); ++k) body[k] = (char)(k * 131 + 7);
  std::string p;
  putText(p, '\x06', body);
  putText(p, '\x0c', body);
  made.push_back({kib, fill({p})});
  return made.back().second;
}

// The nodes under root, the root left out: AMF3 takes fewer bytes than AMF0
// for the same values, so nodes per second compare the two decoders too.
template <class Node>
size_t nodesUnder(Node& root) {
  size_t n = 0;
  std::vector<Node*> todo{&root};
  while (!todo.empty()) {
    Node* o = todo.back();
    todo.pop_back();
    for (unsigned k = 0; k < o->hasContent(); ++k) todo.push_back(o->getContentP((int)k));
    n += o->hasContent();
  }
  return n;
}
void setNodes(benchmark::State& state, size_t n) {
  state.counters["nodes_per_s"] =
      benchmark::Counter((double)(state.iterations() * n), benchmark::Counter::kIsRate);
}

void setBytes(benchmark::State& state, size_t n) {
  state.SetBytesProcessed((int64_t)(state.iterations() * n));
}
void setValues(benchmark::State& state, size_t n) {
  state.counters["values_per_s"] =
      benchmark::Counter((double)(state.iterations() * n), benchmark::Counter::kIsRate);
}

void BM_Scalars_Vorn(benchmark::State& state) {
  const std::string& data = scalarMix((size_t)state.range(0));
  size_t values = 0;
  for (auto _ : state) {
    AMF::Object3 root = AMF::parse3(data);
    values = root.hasContent();
    benchmark::DoNotOptimize(root);
  }
  setValues(state, values);
  setBytes(state, data.size());
}

// Value by value, each node dropped before the next is decoded.
void BM_ScalarsEach_Vorn(benchmark::State& state) {
  const std::string& data = scalarMix((size_t)state.range(0));
  size_t values = 0;
  for (auto _ : state) {
    const unsigned char* d = (const unsigned char*)data.data();
    unsigned int len = (unsigned int)data.size(), i = 0;
    size_t n = 0;
    while (i < len) {
      unsigned int before = i;
      AMF::Object3 v = AMF::parseOne3(d, len, i, "");
      benchmark::DoNotOptimize(v);
      if (i <= before) break;
      ++n;
    }
    values = n;
  }
  setValues(state, values);
  setBytes(state, data.size());
}

// As librtmp's users decode: a value, a copy of its string, the copy freed.
void BM_Scalars_Librtmp(benchmark::State& state) {
  RTMP_LogSetLevel(RTMP_LOGCRIT);
  const std::string& data = scalarMix((size_t)state.range(0));
  size_t values = 0;
  for (auto _ : state) {
    const char* p = data.data();
    int left = (int)data.size();
    size_t n = 0;
    while (left > 0) {
      AMFObjectProperty prop;
      int used = AMF3Prop_Decode(&prop, p, left, 0);
      if (used <= 0) break;
      if (prop.p_type == AMF_STRING) {
        size_t len = (size_t)prop.p_vu.p_aval.av_len;
        char* c = (char*)malloc(len + 1);
        memcpy(c, prop.p_vu.p_aval.av_val, len);
        c[len] = 0;
        benchmark::DoNotOptimize(c);
        free(c);
      } else {
        benchmark::DoNotOptimize(prop.p_vu.p_number);
      }
      p += used;
      left -= used;
      ++n;
    }
    values = n;
  }
  setValues(state, values);
  setBytes(state, data.size());
}

// The whole buffer into one tree, destroyed at the end of each round.
void BM_MessagesWhole_Vorn3(benchmark::State& state) {
  const Messages& m = amf3Messages();
  size_t nodes = 0;
  for (auto _ : state) {
    AMF::Object3 root = AMF::parse3(m.data);
    benchmark::DoNotOptimize(root);
    state.PauseTiming();
    if (!nodes) nodes = nodesUnder(root);
    state.ResumeTiming();
  }
  setBytes(state, m.data.size());
  setNodes(state, nodes);
}

void BM_MessagesWhole_Vorn0(benchmark::State& state) {
  const Messages& m = amf0Messages();
  size_t nodes = 0;
  for (auto _ : state) {
    AMF::Object root = AMF::parse(m.data);
    benchmark::DoNotOptimize(root);
    state.PauseTiming();
    if (!nodes) nodes = nodesUnder(root);
    state.ResumeTiming();
  }
  setBytes(state, m.data.size());
  setNodes(state, nodes);
}

// One message at a time, the tree dropped after each.
void BM_MessagesEach_Vorn3(benchmark::State& state) {
  const Messages& m = amf3Messages();
  const unsigned char* base = (const unsigned char*)m.data.data();
  for (auto _ : state) {
    for (const auto& s : m.spans) {
      AMF::Object3 root = AMF::parse3(base + s.first, (unsigned int)s.second);
      benchmark::DoNotOptimize(root);
    }
  }
  setBytes(state, m.data.size());
}

void BM_MessagesEach_Vorn0(benchmark::State& state) {
  const Messages& m = amf0Messages();
  const unsigned char* base = (const unsigned char*)m.data.data();
  for (auto _ : state) {
    for (const auto& s : m.spans) {
      AMF::Object root = AMF::parse(base + s.first, (unsigned int)s.second);
      benchmark::DoNotOptimize(root);
    }
  }
  setBytes(state, m.data.size());
}

void BM_Long_Vorn(benchmark::State& state) {
  const std::string& data = longValues((size_t)state.range(0));
  for (auto _ : state) {
    AMF::Object3 root = AMF::parse3(data);
    benchmark::DoNotOptimize(root);
  }
  setBytes(state, data.size());
}

// The same bytes copied into blocks of the values' size, freed each round.
void BM_Long_Memcpy(benchmark::State& state) {
  const std::string& data = longValues((size_t)state.range(0));
  size_t block = (size_t)state.range(0) * 1024;
  for (auto _ : state) {
    std::vector<char*> blocks;
    for (size_t at = 0; at + block <= data.size(); at += block) {
      char* c = (char*)malloc(block);
      memcpy(c, data.data() + at, block);
      blocks.push_back(c);
    }
    benchmark::DoNotOptimize(blocks.data());
    for (char* c : blocks) free(c);
  }
  setBytes(state, data.size());
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
#define AMF3_BENCH(f) \
  BENCHMARK(f)->Unit(benchmark::kMillisecond)->MinTime(1)->ComputeStatistics("min", fastest)
AMF3_BENCH(BM_Scalars_Vorn)->Arg(4)->Arg(16)->Arg(64);
AMF3_BENCH(BM_ScalarsEach_Vorn)->Arg(4)->Arg(16)->Arg(64);
AMF3_BENCH(BM_Scalars_Librtmp)->Arg(4)->Arg(16)->Arg(64);
AMF3_BENCH(BM_MessagesWhole_Vorn3);
AMF3_BENCH(BM_MessagesWhole_Vorn0);
AMF3_BENCH(BM_MessagesEach_Vorn3);
AMF3_BENCH(BM_MessagesEach_Vorn0);
AMF3_BENCH(BM_Long_Vorn)->Arg(64)->Arg(1024);
AMF3_BENCH(BM_Long_Memcpy)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
