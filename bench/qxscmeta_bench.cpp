// The track index and its stream header. Each figure has its reference in
// the same run: a plain std::deque of 9-byte records for Track::update,
// Packet::genericFill for Meta::update(Packet&), and memcpy of the header's
// bytes for Meta::writeTo and Meta(const Packet&).
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bit.h"
#include "qxsc.h"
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

}  // namespace

BENCHMARK_MAIN();
