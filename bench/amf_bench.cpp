// AMF0 decoding and rendering against librtmp on the same bytes: a 64 MiB
// buffer of whole sample messages (commands and metadata, so that nodes and
// not string bytes dominate).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <librtmp/amf.h>
#include <librtmp/log.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "amf.h"

namespace {

struct Corpus {
  std::string data;                                 // the whole buffer
  std::vector<std::pair<size_t, size_t>> messages;  // offset and length of each file
};

// Samples whose size is mostly one long string say nothing about nodes.
bool mostlyOneString(const std::string& name) {
  return name == "rtmp_strings.amf0" || name == "ffmpeg_h264_many_tags.amf0";
}

const Corpus& corpus(size_t size) {
  static std::deque<std::pair<size_t, Corpus>> made;  // references stay valid
  for (auto& m : made) {
    if (m.first == size) return m.second;
  }
  std::vector<std::string> files;
  std::string dir = std::string(VORN_SOURCE_DIR) + "/test/data/amf0";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".amf0") == 0 && !mostlyOneString(n)) {
        std::ifstream in(dir + "/" + n, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        files.push_back(s.str());
      }
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  made.emplace_back(size, Corpus());
  Corpus& c = made.back().second;
  if (files.empty()) return c;
  while (c.data.size() < size) {
    for (const std::string& f : files) {
      c.messages.push_back({c.data.size(), f.size()});
      c.data += f;
    }
  }
  return c;
}

constexpr size_t MiB = 1 << 20;

void setBytes(benchmark::State& state, size_t n) {
  state.SetBytesProcessed((int64_t)(state.iterations() * n));
}

// The whole buffer into one tree, destroyed at the end of each round.
void BM_ParseWhole_Vorn(benchmark::State& state) {
  const Corpus& c = corpus(64 * MiB);
  for (auto _ : state) {
    AMF::Object root = AMF::parse(c.data);
    benchmark::DoNotOptimize(root);
  }
  setBytes(state, c.data.size());
}

// Every top-level value with AMFProp_Decode, all kept until the end of the
// round and then freed.
void BM_ParseWhole_Librtmp(benchmark::State& state) {
  RTMP_LogSetLevel(RTMP_LOGCRIT);
  const Corpus& c = corpus(64 * MiB);
  for (auto _ : state) {
    std::vector<AMFObjectProperty> all;
    const char* p = c.data.data();
    int left = (int)c.data.size();
    while (left > 0) {
      AMFObjectProperty prop;
      int n = AMFProp_Decode(&prop, p, left, 0);
      if (n <= 0) break;
      all.push_back(prop);
      p += n;
      left -= n;
    }
    benchmark::DoNotOptimize(all.data());
    for (AMFObjectProperty& prop : all) AMFProp_Reset(&prop);
  }
  setBytes(state, c.data.size());
}

// One message at a time, the tree dropped after each.
void BM_ParseMessages_Vorn(benchmark::State& state) {
  const Corpus& c = corpus(64 * MiB);
  const unsigned char* base = (const unsigned char*)c.data.data();
  for (auto _ : state) {
    for (const auto& m : c.messages) {
      AMF::Object root = AMF::parse(base + m.first, (unsigned int)m.second);
      benchmark::DoNotOptimize(root);
    }
  }
  setBytes(state, c.data.size());
}

void BM_ParseMessages_Librtmp(benchmark::State& state) {
  RTMP_LogSetLevel(RTMP_LOGCRIT);
  const Corpus& c = corpus(64 * MiB);
  for (auto _ : state) {
    for (const auto& m : c.messages) {
      const char* p = c.data.data() + m.first;
      int left = (int)m.second;
      while (left > 0) {
        AMFObjectProperty prop;
        int n = AMFProp_Decode(&prop, p, left, 0);
        if (n <= 0) break;
        benchmark::DoNotOptimize(prop);
        AMFProp_Reset(&prop);
        p += n;
        left -= n;
      }
    }
  }
  setBytes(state, c.data.size());
}

// Print of the tree of a buffer of range(0) MiB; compare 32 and 64.
void BM_Print(benchmark::State& state) {
  const Corpus& c = corpus((size_t)state.range(0) * MiB);
  AMF::Object root = AMF::parse(c.data);
  size_t out = 0;
  for (auto _ : state) {
    std::string text = root.Print("");
    out = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["out_MiB"] = (double)out / MiB;
  setBytes(state, c.data.size());
}

// The analyser's path: decode and render in pieces, no tree.
void BM_PrintParsed(benchmark::State& state) {
  const Corpus& c = corpus((size_t)state.range(0) * MiB);
  for (auto _ : state) {
    size_t out = 0;
    AMF::printParsed((const unsigned char*)c.data.data(), c.data.size(),
                     [&out](std::string& piece) { out += piece.size(); });
    benchmark::DoNotOptimize(out);
  }
  setBytes(state, c.data.size());
}

// The machine is shared, so the fastest of the repetitions is the figure
// least disturbed by others: run with --benchmark_repetitions=5.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
#define AMF_BENCH(f) \
  BENCHMARK(f)->Unit(benchmark::kMillisecond)->MinTime(1)->ComputeStatistics("min", fastest)
AMF_BENCH(BM_ParseWhole_Vorn);
AMF_BENCH(BM_ParseWhole_Librtmp);
AMF_BENCH(BM_ParseMessages_Vorn);
AMF_BENCH(BM_ParseMessages_Librtmp);
AMF_BENCH(BM_Print)->Arg(32)->Arg(64);
AMF_BENCH(BM_PrintParsed)->Arg(32)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
