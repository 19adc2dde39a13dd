// The track index and its stream header. Each figure has its reference in
// the same run: a plain std::deque of 9-byte records for Track::update,
// Packet::genericFill for Meta::update(Packet&), and memcpy of the header's
// bytes for Meta::writeTo and Meta(const Packet&). The HeaderMemory
// benchmarks give the peak memory of reading headers of many minimal tracks
// (binary, from a file, and JSON, with RapidJSON's document of the same
// text as the reference) against the bound of 64 MB plus 20 times the
// header's size.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bit.h"
#include "json.h"
#include "qxsc.h"
#include "qxscfile.h"
#include "qxscmeta.h"

namespace {

constexpr long long slidingPackets = 10000000;
constexpr unsigned int keyEvery = 25;
constexpr size_t maxKeys = 60;

QXSC::Track videoTrack() {
  QXSC::Track t;
  t.trackID = 1;
  t.type = "video";
  t.codec = "H264";
  t.width = 1920;
  t.height = 1080;
  t.fpks = 25000;
  return t;
}

// A live window: 10 M packets at 25 fps, a key every 25, at most 60 keys.
void TrackUpdateSlidingWindow(benchmark::State& state) {
  for (auto _ : state) {
    QXSC::Track t = videoTrack();
    for (long long i = 0; i < slidingPackets; ++i) {
      t.update(i * 40, 0, 1000 + (i & 255), 0, i % keyEvery == 0, 1100, 5000);
      if (t.keys.size() > maxKeys) t.removeFirstKey();
    }
    benchmark::DoNotOptimize(t.parts.size());
  }
  state.SetItemsProcessed(state.iterations() * slidingPackets);
}
BENCHMARK(TrackUpdateSlidingWindow)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same window length of bare 9-byte records.
void DequeSlidingWindow(benchmark::State& state) {
  struct Rec {
    char b[9];
  };
  const size_t window = maxKeys * keyEvery;
  for (auto _ : state) {
    std::deque<Rec> d;
    Rec r{};
    for (long long i = 0; i < slidingPackets; ++i) {
      r.b[0] = (char)i;
      d.push_back(r);
      if (d.size() > window) d.pop_front();
    }
    benchmark::DoNotOptimize(d.size());
  }
  state.SetItemsProcessed(state.iterations() * slidingPackets);
}
BENCHMARK(DequeSlidingWindow)->Unit(benchmark::kMillisecond)->Iterations(2);

// A 1000-byte "QXP2" key-frame packet, the kind a live input feeds in.
void MetaUpdatePacket(benchmark::State& state) {
  QXSC::Meta m;
  m.tracks[1] = videoTrack();
  const std::string payload(1000, 'x');
  QXSC::Packet p;
  p.genericFill(0, 40, 1, payload.data(), (long long)payload.size(), 0, true);
  char* timeField = p.getData() + 12;
  long long ms = 0;
  unsigned int n = 0;
  for (auto _ : state) {
    // A later time each round, written into the packet's header in place.
    ms += 40;
    Bit::htobll(timeField, (unsigned long long)ms);
    m.update(p, 5000);
    // Emptied every 2048 packets, so that the index stays about as small
    // as a live window's; this costs about a nanosecond per round.
    if (++n == 2048) {
      m.tracks[1].reset();
      n = 0;
    }
  }
  benchmark::DoNotOptimize(m.tracks[1].parts.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MetaUpdatePacket);

void PacketGenericFill(benchmark::State& state) {
  const std::string payload(1000, 'x');
  QXSC::Packet p;
  long long ms = 0;
  for (auto _ : state) {
    p.genericFill(ms += 40, 40, 1, payload.data(), (long long)payload.size(), 0, true);
    benchmark::DoNotOptimize(p.getData());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PacketGenericFill);

// A VoD header: one video track of 10 000 keys and 100 000 parts, and an
// audio track with a short index.
QXSC::Meta bigMeta() {
  QXSC::Meta m;
  m.tracks[1] = videoTrack();
  m.tracks[2].trackID = 2;
  m.tracks[2].type = "audio";
  m.tracks[2].codec = "AAC";
  for (long long i = 0; i < 100000; ++i) {
    m.update(i * 40, i % 3 ? 40 : 0, 1, 2000 + (i & 1023), 1000 + i * 3000, i % 10 == 0, 0, 5000);
    if (i % 100 == 0) m.update(i * 40 + 1, 0, 2, 300, 1000 + i * 3000 + 1, false, 0, 5000);
  }
  return m;
}

void MetaWriteTo(benchmark::State& state) {
  QXSC::Meta m = bigMeta();
  std::vector<char> buf(m.getSendLen(false, {}));
  for (auto _ : state) {
    // The caller sizes the buffer first.
    benchmark::DoNotOptimize(m.getSendLen(false, {}));
    m.writeTo(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)buf.size());
}
BENCHMARK(MetaWriteTo)->Unit(benchmark::kMicrosecond);

void MetaFromPacket(benchmark::State& state) {
  QXSC::Meta m = bigMeta();
  std::string bytes(m.getSendLen(false, {}), '\0');
  m.writeTo(&bytes[0]);
  QXSC::Packet p(bytes.data(), (unsigned int)bytes.size(), true);
  for (auto _ : state) {
    // Built and released within the round.
    QXSC::Meta back(p);
    benchmark::DoNotOptimize(back.tracks.size());
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)bytes.size());
}
BENCHMARK(MetaFromPacket)->Unit(benchmark::kMicrosecond);

void MemcpyHeader(benchmark::State& state) {
  QXSC::Meta m = bigMeta();
  std::vector<char> src(m.getSendLen(false, {}), 'h');
  std::vector<char> dst(src.size());
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)src.size());
}
BENCHMARK(MemcpyHeader)->Unit(benchmark::kMicrosecond);

// ------------------------------------------------- memory of headers

// The stream header of n minimal track entries (name, "trackid", end),
// about 30 bytes each, and the same metadata as JSON text.
std::string minimalHeader(int n) {
  std::string tracks;
  tracks.reserve((size_t)n * 32);
  char b[8];
  for (int i = 1; i <= n; ++i) {
    std::string id = "t" + std::to_string(i);
    Bit::htobs(b, (unsigned short)id.size());
    tracks.append(b, 2);
    tracks += id;
    tracks += "\xE0";
    tracks.append("\0\7trackid\1", 10);
    Bit::htobll(b, (unsigned long long)i);
    tracks.append(b, 8);
    tracks.append("\0\0\xEE", 3);
  }
  std::string payload =
      "\xE0" + std::string("\0\6tracks\xE0", 9) + tracks + std::string("\0\0\xEE\0\0\xEE", 6);
  std::string out = "QXSC";
  Bit::htobl(b, (unsigned long)payload.size());
  out.append(b, 4);
  return out + payload;
}

std::string minimalJson(int n) {
  std::string out = "{\"tracks\":{";
  out.reserve((size_t)n * 28 + 32);
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out += ',';
    out += "\"t" + std::to_string(i) + "\":{\"trackid\":" + std::to_string(i) + "}";
  }
  return out + "},\"moreheader\":0}";
}

long statusKB(const char* field) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  const size_t n = strlen(field);
  while (fgets(line, sizeof(line), f)) {
    if (!strncmp(line, field, n)) v = atol(line + n + 1);
  }
  fclose(f);
  return v;
}

enum Reader { kBinary, kFile, kJson, kRapidJson };

// In a child of its own: makes the input, forgets the peak so far, reads
// the input and reports how far the resident size rose above what it was
// just before (kB), and the tracks read.
void HeaderMemory(benchmark::State& state) {
  const Reader reader = (Reader)state.range(0);
  const int n = (int)state.range(1);
  long result[3] = {-1, 0, 0};
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds)) break;
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      long out[3] = {-1, 0, 0};
      std::string input =
          reader == kJson || reader == kRapidJson ? minimalJson(n) : minimalHeader(n);
      out[2] = (long)input.size();
      const std::string path = "/tmp/qxscmeta_bench_" + std::to_string(getpid()) + ".qxsc";
      if (reader == kFile) {
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(input.data(), 1, input.size(), f);
        fclose(f);
        std::string().swap(input);
      }
      FILE* clear = fopen("/proc/self/clear_refs", "w");
      if (clear) {
        fputs("5", clear);  // resets the peak resident size
        fclose(clear);
      }
      const long before = statusKB("VmRSS:");
      long tracks = 0;
      if (reader == kBinary) {
        QXSC::Meta m{QXSC::Packet(input.data(), (unsigned int)input.size())};
        tracks = (long)m.tracks.size();
      } else if (reader == kFile) {
        QXSC::File f(path);
        tracks = (long)f.getMeta().tracks.size();
        unlink(path.c_str());
      } else if (reader == kJson) {
        JSON::Value v = JSON::fromString(input);
        QXSC::Meta m(v);
        tracks = (long)m.tracks.size();
      } else {
        rapidjson::Document d;
        d.Parse(input.data(), input.size());
        tracks = d.HasParseError() ? 0 : (long)d["tracks"].MemberCount();
      }
      out[0] = statusKB("VmHWM:") - before;
      out[1] = tracks;
      ssize_t w = write(fds[1], out, sizeof(out));
      _exit(w == (ssize_t)sizeof(out) ? 0 : 1);
    }
    close(fds[1]);
    if (read(fds[0], result, sizeof(result)) != (ssize_t)sizeof(result)) result[0] = -1;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
  }
  state.counters["peak_MB"] = (double)result[0] / 1024;
  state.counters["input_MB"] = (double)result[2] / (1 << 20);
  state.counters["bound_MB"] = 64 + 20 * (double)result[2] / (1 << 20);
  state.counters["tracks"] = (double)result[1];
  if (result[1] != n) state.SkipWithError("not every track was read");
}
void headerShapes(benchmark::internal::Benchmark* b) {
  for (int reader : {kBinary, kFile, kJson, kRapidJson}) {
    for (int n : {6250, 25000, 100000}) b->Args({reader, n});
  }
}
BENCHMARK(HeaderMemory)
    ->Apply(headerShapes)
    ->ArgNames({"reader", "tracks"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
