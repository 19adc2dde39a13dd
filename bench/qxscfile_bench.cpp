// Reading a two-track container file in time order (seekNext) and in file
// order (parseNext), against reading the same file sequentially with fread.
// Each benchmark reports bytes per second over the whole file and the
// growth of resident memory while it reads (rss_growth_kB), which must not
// depend on the file's size; BM_SeekNextVsFread gives the ratios from one
// loop.
//
// BM_ManyTracks: files whose header declares many tracks, at 1x, 4x and 16x:
// "absent" declares that many tracks without packets beside 20 tracks of
// packets (25 packets per declared track); "single" has that many tracks
// of one packet each; "keyed" declares tracks without packets whose keys
// point into the middle of the file. Each reports the time of opening and
// selecting every track, of seeking every track to the middle, and of
// reading the whole file in time order, with reading the file once with
// fread (fread_ms) as the reference of the same run.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "bit.h"
#include "diag.h"
#include "qxsc.h"
#include "qxscfile.h"
#include "qxscmeta.h"

namespace {

// Packet shapes users meet: video with audio, two equal tracks, and many
// small packets (audio only or data tracks); and two tracks that lie one
// after the other in the file, so that reading in time order jumps between
// two places at every packet.
struct Shape {
  const char* name;
  unsigned videoBytes;  // track 1, every 40 ms
  unsigned audioBytes;  // track 2, every audioStep ms
  unsigned audioStep;
  bool apart;  // all of track 1 first, then all of track 2
};
const Shape kShapes[] = {
    {"av_20k_400", 20000, 400, 20, false},
    {"equal_4k", 4096, 4096, 40, false},
    {"small_500", 500, 500, 40, false},
    {"apart_4k", 4096, 4096, 40, true},
};

std::string pathFor(int shape, int mb) {
  return "/tmp/qxscfile_bench_" + std::to_string(getpid()) + "_" + std::to_string(shape) + "_" +
         std::to_string(mb) + ".qxsc";
}

// The files are made once per run and removed at exit.
std::map<std::string, bool> made;
struct Cleanup {
  ~Cleanup() {
    for (const auto& m : made) unlink(m.first.c_str());
  }
} cleanup;

const std::string& fileFor(int shape, int mb) {
  static std::map<std::pair<int, int>, std::string> paths;
  std::string& path = paths[{shape, mb}];
  if (!path.empty()) return path;
  path = pathFor(shape, mb);
  made[path] = true;
  const Shape& s = kShapes[shape];
  QXSC::Meta meta;
  meta.tracks[1].trackID = 1;
  meta.tracks[1].type = "video";
  meta.tracks[1].codec = "H264";
  meta.tracks[2].trackID = 2;
  meta.tracks[2].type = "audio";
  meta.tracks[2].codec = "AAC";
  std::string header(meta.getSendLen(), '\0');
  meta.writeTo(&header[0]);
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(header.data(), 1, header.size(), f);
  uint64_t total = header.size();
  const uint64_t want = (uint64_t)mb << 20;
  std::vector<char> video(s.videoBytes, 'v'), audio(s.audioBytes, 'a');
  QXSC::Packet p;
  if (s.apart) {
    for (uint64_t t = 0; total < want / 2; t += 40) {
      p.genericFill(t, 0, 1, video.data(), video.size(), 0, t % 2000 == 0);
      fwrite(p.getData(), 1, p.getDataLen(), f);
      total += p.getDataLen();
    }
    for (uint64_t t = 0; total < want; t += s.audioStep) {
      p.genericFill(t, 0, 2, audio.data(), audio.size(), 0, false);
      fwrite(p.getData(), 1, p.getDataLen(), f);
      total += p.getDataLen();
    }
  }
  for (uint64_t t = 0; total < want; t += 20) {
    if (t % 40 == 0) {
      p.genericFill(t, 0, 1, video.data(), video.size(), 0, t % 2000 == 0);
      fwrite(p.getData(), 1, p.getDataLen(), f);
      total += p.getDataLen();
    }
    if (t % s.audioStep == 0) {
      p.genericFill(t, 0, 2, audio.data(), audio.size(), 0, false);
      fwrite(p.getData(), 1, p.getDataLen(), f);
      total += p.getDataLen();
    }
  }
  fclose(f);
  return path;
}

uint64_t fileSizeOf(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return 0;
  fseeko(f, 0, SEEK_END);
  uint64_t n = (uint64_t)ftello(f);
  fclose(f);
  return n;
}

long rssKB() {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One pass of each reader over the whole file; each gives the bytes it
// delivered.
uint64_t seekNextPass(const std::string& path) {
  QXSC::File f(path);
  std::set<unsigned long> sel = {1, 2};
  f.selectTracks(sel);
  uint64_t bytes = 0;
  for (;;) {
    f.seekNext();
    QXSC::Packet& p = f.getPacket();
    if (!p) break;
    bytes += p.getDataLen();
    benchmark::DoNotOptimize(p.getData()[p.getDataLen() - 1]);
  }
  return bytes;
}

uint64_t parseNextPass(const std::string& path) {
  QXSC::File f(path);
  uint64_t bytes = 0;
  for (;;) {
    f.parseNext();
    QXSC::Packet& p = f.getPacket();
    if (!p) break;
    bytes += p.getDataLen();
    benchmark::DoNotOptimize(p.getData()[p.getDataLen() - 1]);
  }
  return bytes;
}

// The reference: the whole file with fread, in 64 KiB pieces.
uint64_t freadChunksPass(const std::string& path) {
  static std::vector<char> buf(1 << 16);
  FILE* f = fopen(path.c_str(), "rb");
  uint64_t bytes = 0;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) {
    bytes += n;
    benchmark::DoNotOptimize(buf[n - 1]);
  }
  fclose(f);
  return bytes;
}

// The reference as a packet reader does it: fread each packet's 8-byte
// header, then its payload, into one reused buffer.
uint64_t freadPacketsPass(const std::string& path) {
  static std::vector<char> buf;
  FILE* f = fopen(path.c_str(), "rb");
  uint64_t bytes = 0;
  char head[8];
  while (fread(head, 1, 8, f) == 8) {
    size_t len = Bit::btohl(head + 4);
    if (buf.size() < len + 8) buf.resize(len + 8);
    memcpy(buf.data(), head, 8);
    if (fread(buf.data() + 8, 1, len, f) != len) break;
    bytes += len + 8;
    benchmark::DoNotOptimize(buf[len + 7]);
  }
  fclose(f);
  return bytes;
}

template <uint64_t (*pass)(const std::string&)>
void BM_Pass(benchmark::State& state) {
  const std::string& path = fileFor((int)state.range(0), (int)state.range(1));
  Util::DebugLevel::printDebugLevel = 0;  // the end of each track is announced at WARN
  uint64_t bytes = 0;
  long before = rssKB(), after = before;
  for (auto _ : state) {
    bytes = pass(path);
    after = rssKB();
  }
  state.SetBytesProcessed((int64_t)bytes * state.iterations());
  state.counters["rss_growth_kB"] = (double)(after - before);
}

double seconds(const std::chrono::steady_clock::time_point& a,
               const std::chrono::steady_clock::time_point& b) {
  return std::chrono::duration<double>(b - a).count();
}

// The ratio in one loop: each iteration reads the file with both fread
// references and then with seekNext; the counters are seekNext's throughput
// as a share of theirs (1 = as fast). The iteration time is seekNext's.
void BM_SeekNextVsFread(benchmark::State& state) {
  const std::string& path = fileFor((int)state.range(0), (int)state.range(1));
  Util::DebugLevel::printDebugLevel = 0;
  double chunks = 0, packets = 0, ours = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto a = std::chrono::steady_clock::now();
    freadChunksPass(path);
    auto b = std::chrono::steady_clock::now();
    freadPacketsPass(path);
    auto c = std::chrono::steady_clock::now();
    bytes = seekNextPass(path);
    auto d = std::chrono::steady_clock::now();
    chunks += seconds(a, b);
    packets += seconds(b, c);
    ours += seconds(c, d);
    state.SetIterationTime(seconds(c, d));
  }
  state.SetBytesProcessed((int64_t)bytes * state.iterations());
  state.counters["vs_fread_chunks"] = chunks / ours;
  state.counters["vs_fread_packets"] = packets / ours;
}

void shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "MB"});
  for (int s = 0; s < 4; ++s) {
    for (int mb : {25, 100}) b->Args({s, mb});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK_TEMPLATE(BM_Pass, seekNextPass)->Name("BM_SeekNext")->Apply(shapes);
BENCHMARK_TEMPLATE(BM_Pass, parseNextPass)->Name("BM_ParseNext")->Apply(shapes);
BENCHMARK_TEMPLATE(BM_Pass, freadChunksPass)->Name("BM_FreadChunks")->Apply(shapes);
BENCHMARK_TEMPLATE(BM_Pass, freadPacketsPass)->Name("BM_FreadPackets")->Apply(shapes);
BENCHMARK(BM_SeekNextVsFread)->Apply(shapes)->UseManualTime();

// ------------------------------------------------ many declared tracks

enum ManyShape { kAbsent, kSingle, kKeyed };

std::string manyFile(int shape, int tracks) {
  static std::map<std::pair<int, int>, std::string> paths;
  std::string& path = paths[{shape, tracks}];
  if (!path.empty()) return path;
  path = "/tmp/qxscfile_bench_many_" + std::to_string(getpid()) + "_" + std::to_string(shape) +
         "_" + std::to_string(tracks) + ".qxsc";
  made[path] = true;
  const uint32_t real = shape == kSingle ? (uint32_t)tracks : 20;
  const long long packets = shape == kSingle ? tracks : 25LL * tracks;
  // The packets first, so that the keys can name their positions; the
  // header's size does not depend on the key positions.
  std::vector<std::string> body;
  QXSC::Packet p;
  for (long long i = 0; i < packets; ++i) {
    const uint32_t track = 1 + (uint32_t)(i % real);
    const long long time = shape == kSingle ? i : (i / real) * 40;
    p.genericFill(time, 0, track, "dddd", 4, 0, i % (10 * real) < real);
    body.emplace_back(p.getData(), p.getDataLen());
  }
  auto header = [&](uint64_t headerSize) {
    QXSC::Meta m;
    for (uint32_t t = 1; t <= real; ++t) {
      m.tracks[t].trackID = t;
      m.tracks[t].type = "video";
    }
    if (shape != kSingle) {
      uint64_t mid = headerSize;
      for (size_t i = 0; i < body.size() / 2; ++i) mid += body[i].size();
      for (uint32_t t = real + 1; t <= real + (uint32_t)tracks; ++t) {
        QXSC::Track& tr = m.tracks[t];
        tr.trackID = t;
        tr.type = "video";
        if (shape == kKeyed) {
          QXSC::Key k;
          k.setBpos(mid);
          k.setNumber(1);
          k.setTime(0);
          tr.keys.push_back(k);
        }
      }
    }
    std::string h(m.getSendLen(), '\0');
    m.writeTo(&h[0]);
    return h;
  };
  std::string h = header(0);
  h = header(h.size());
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(h.data(), 1, h.size(), f);
  for (const std::string& b : body) fwrite(b.data(), 1, b.size(), f);
  fclose(f);
  return path;
}

void BM_ManyTracks(benchmark::State& state) {
  const int shape = (int)state.range(0);
  const std::string path = manyFile(shape, (int)state.range(1));
  Util::DebugLevel::printDebugLevel = 0;
  double open = 0, select = 0, seek = 0, pass = 0, fread = 0;
  uint64_t delivered = 0;
  for (auto _ : state) {
    auto a = std::chrono::steady_clock::now();
    freadChunksPass(path);
    auto b = std::chrono::steady_clock::now();
    QXSC::File f(path);
    auto c = std::chrono::steady_clock::now();
    std::set<unsigned long> sel;
    for (const auto& t : f.getMeta().tracks) sel.insert(t.first);
    f.selectTracks(sel);
    auto d = std::chrono::steady_clock::now();
    delivered = 0;
    for (f.seekNext(); f.getPacket(); f.seekNext()) ++delivered;
    auto e = std::chrono::steady_clock::now();
    f.seek_time(1000000);
    auto g = std::chrono::steady_clock::now();
    fread += seconds(a, b);
    open += seconds(b, c);
    select += seconds(c, d);
    pass += seconds(d, e);
    seek += seconds(e, g);
  }
  const double n = (double)state.iterations();
  state.counters["fread_ms"] = 1000 * fread / n;
  state.counters["open_ms"] = 1000 * open / n;
  state.counters["select_ms"] = 1000 * select / n;
  state.counters["pass_ms"] = 1000 * pass / n;
  state.counters["seek_ms"] = 1000 * seek / n;
  state.counters["packets"] = (double)delivered;
  state.counters["file_MB"] = (double)(fileSizeOf(path)) / (1 << 20);
}
BENCHMARK(BM_ManyTracks)
    ->ArgNames({"shape", "tracks"})
    ->ArgsProduct({{kAbsent, kSingle, kKeyed}, {625, 2500, 10000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
