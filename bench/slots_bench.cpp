// A server pass over many slots in use, a pass over many free slots, and
// writing and reading a statistics record, each next to the floor it is
// measured against: kill(pid, 0) per client, memchr over the same bytes,
// and hand-written memcpy and byte-swapping code.
#include <benchmark/benchmark.h>
#include <endian.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>

#include "diag.h"
#include "slots.h"

namespace {

// A child that only waits, so that every slot names a live process that is
// not the benchmark itself. Started before any page exists, so that it
// holds none.
struct Sleeper {
  pid_t pid;
  Sleeper() {
    pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
  }
  ~Sleeper() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

Sleeper& sleeper() {
  static Sleeper s;
  return s;
}

// A series and this process's own views of its pages.
struct Series {
  std::string name = "slotsbench_" + std::to_string(getpid());
  unsigned int payload;
  bool counter;
  unsigned int stride;
  std::unique_ptr<IPC::sharedServer> server;
  std::deque<IPC::sharedPage> views;
  Series(unsigned int len, bool withCounter)
      : payload(len), counter(withCounter), stride(withCounter ? len + 1 : len) {
    sleeper();  // forked before this series' pages exist
    Util::DebugLevel::printDebugLevel = DIAG_FAIL;
    server.reset(new IPC::sharedServer(name, (int)payload, counter));
  }
  void refreshViews() {
    while (views.size() < server->pageCount()) {
      views.emplace_back(name + (char)('A' + views.size()), 0, false, false);
    }
  }
  char* slot(unsigned int index) {
    refreshViews();
    for (IPC::sharedPage& p : views) {
      const unsigned int n = (unsigned int)(p.len / stride);
      if (index < n) return p.mapped + (size_t)index * stride;
      index -= n;
    }
    return nullptr;
  }
  void claim(unsigned int index, pid_t pid) {
    char* s = slot(index);
    if (!counter) {
      s[0] = 1;
      return;
    }
    int32_t id = pid;
    memcpy(s + 1 + payload - 4, &id, 4);
    s[0] = 1;
  }
};

unsigned long visited = 0;
void countSlot(char*, unsigned long, unsigned int) { ++visited; }

void BM_ParseEachInUse(benchmark::State& state) {
  const unsigned int n = (unsigned int)state.range(0);
  const pid_t pid = sleeper().pid;
  Series s((unsigned int)state.range(1), true);
  // Claim slot by slot; each pass adds the page the next claims need.
  for (unsigned int i = 0; i < n; ++i) {
    while (!s.slot(i)) s.server->parseEach(&countSlot);
    s.claim(i, pid);
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (unsigned int i = 0; i < n; ++i) *s.slot(i) = 1;  // clients' keep-alives
    state.ResumeTiming();
    s.server->parseEach(&countSlot);
  }
  state.counters["slots"] = n;
  state.counters["payload"] = (double)s.payload;
  state.counters["pages"] = (double)s.server->pageCount();
}
// Payloads of 20 bytes, and of a statistics record.
BENCHMARK(BM_ParseEachInUse)->Args({10000, 20})->Args({10000, 177})->Unit(benchmark::kMillisecond);

void BM_Floor_KillZero(benchmark::State& state) {
  const unsigned int n = (unsigned int)state.range(0);
  const pid_t pid = sleeper().pid;
  for (auto _ : state) {
    int alive = 0;
    for (unsigned int i = 0; i < n; ++i) alive += kill(pid, 0) == 0;
    benchmark::DoNotOptimize(alive);
  }
}
BENCHMARK(BM_Floor_KillZero)->Arg(10000)->Unit(benchmark::kMillisecond);

// Pages A to G with one slot in use, the last of F: G is the one empty page
// the series keeps, and about 104 000 (19-byte counter slots) to 260 000
// (8-byte plain slots) are free.
struct FreeSeries : Series {
  size_t bytes = 0;
  unsigned int used = 0;
  FreeSeries(unsigned int len, bool withCounter) : Series(len, withCounter) {
    unsigned int first = 0;
    for (unsigned int page = 0; page < 6; ++page) {
      refreshViews();
      const unsigned int n = (unsigned int)(views[page].len / stride);
      if (page) *slot(used) = 0;
      used = first + n - 1;
      claim(used, sleeper().pid);
      server->parseEach(&countSlot);
      first += n;
    }
    refreshViews();
    for (IPC::sharedPage& p : views) bytes += (size_t)p.len;
  }
};

void BM_ParseEachFree(benchmark::State& state) {
  FreeSeries s((unsigned int)state.range(0), state.range(1) != 0);
  char* used = s.slot(s.used);
  for (auto _ : state) {
    *used = 1;  // its client's keep-alive
    s.server->parseEach(&countSlot);
  }
  state.counters["pages"] = (double)s.server->pageCount();
  state.counters["bytes"] = (double)s.bytes;
  state.counters["slots"] = (double)(s.bytes / s.stride);
  state.SetBytesProcessed((int64_t)(state.iterations() * s.bytes));
}
// Counter mode with 19-byte payloads; plain mode with 8-byte payloads.
BENCHMARK(BM_ParseEachFree)->Args({19, 1})->Args({8, 0})->Unit(benchmark::kMicrosecond);

void BM_Floor_Memchr(benchmark::State& state) {
  FreeSeries s((unsigned int)state.range(0), state.range(1) != 0);
  for (auto _ : state) {
    const void* hit = nullptr;
    for (IPC::sharedPage& p : s.views) {
      hit = memchr(p.mapped, 0xAA, (size_t)p.len);
      benchmark::DoNotOptimize(hit);
    }
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * s.bytes));
}
BENCHMARK(BM_Floor_Memchr)->Args({19, 1})->Args({8, 0})->Unit(benchmark::kMicrosecond);

struct StatValues {
  long long now = 1734567890123ll;
  long time = 3600;
  long lastSecond = 1734567890;
  long long down = 123456789012ll;
  long long up = 9876543210ll;
  std::string host = std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16);
  std::string stream = "live+camera_front_door";
  std::string connector = "HLS";
  unsigned int crc = 0xdeadbeef;
  char sync = 1;
};

void BM_StatExchange(benchmark::State& state) {
  char rec[177] = {0};
  StatValues v;
  for (auto _ : state) {
    IPC::statExchange s(rec);
    s.now(v.now);
    s.time(v.time);
    s.lastSecond(v.lastSecond);
    s.down(v.down);
    s.up(v.up);
    s.host(v.host);
    s.streamName(v.stream);
    s.connector(v.connector);
    s.crc(v.crc);
    s.setSync(v.sync);
    benchmark::ClobberMemory();
    long long sum = s.now() + s.time() + s.lastSecond() + s.down() + s.up() + s.crc() +
                    s.getSync() + s.getPID();
    std::string host = s.host(), stream = s.streamName(), connector = s.connector();
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(host.data());
    benchmark::DoNotOptimize(stream.data());
    benchmark::DoNotOptimize(connector.data());
  }
}
BENCHMARK(BM_StatExchange);

// The same record by hand, as code without the accessor would write it.
void BM_Floor_StatByHand(benchmark::State& state) {
  char rec[177] = {0};
  StatValues v;
  for (auto _ : state) {
    uint64_t q;
    uint32_t d;
    q = htobe64((uint64_t)v.now);
    memcpy(rec, &q, 8);
    d = htobe32((uint32_t)v.time);
    memcpy(rec + 8, &d, 4);
    d = htobe32((uint32_t)v.lastSecond);
    memcpy(rec + 12, &d, 4);
    q = htobe64((uint64_t)v.down);
    memcpy(rec + 16, &q, 8);
    q = htobe64((uint64_t)v.up);
    memcpy(rec + 24, &q, 8);
    if (v.host.size() < 16) memset(rec + 32, 0, 16);
    memcpy(rec + 32, v.host.data(), v.host.size() < 16 ? v.host.size() : 16);
    size_t n = v.stream.size() < 99 ? v.stream.size() : 99;
    memcpy(rec + 48, v.stream.data(), n);
    size_t mark = v.stream.find_first_of("+ ");
    if (mark < n) rec[48 + mark] = '+';
    rec[48 + n] = 0;
    n = v.connector.size() < 19 ? v.connector.size() : 19;
    memcpy(rec + 148, v.connector.data(), n);
    rec[148 + n] = 0;
    d = htobe32(v.crc);
    memcpy(rec + 168, &d, 4);
    rec[172] = v.sync;
    benchmark::ClobberMemory();
    long long sum = 0;
    memcpy(&q, rec, 8);
    sum += (long long)be64toh(q);
    memcpy(&d, rec + 8, 4);
    sum += be32toh(d);
    memcpy(&d, rec + 12, 4);
    sum += be32toh(d);
    memcpy(&q, rec + 16, 8);
    sum += (long long)be64toh(q);
    memcpy(&q, rec + 24, 8);
    sum += (long long)be64toh(q);
    memcpy(&d, rec + 168, 4);
    sum += be32toh(d);
    sum += (unsigned char)rec[172];
    memcpy(&d, rec + 173, 4);
    sum += d;
    std::string host(rec + 32, 16), stream(rec + 48, strnlen(rec + 48, 100)),
        connector(rec + 148, strnlen(rec + 148, 20));
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(host.data());
    benchmark::DoNotOptimize(stream.data());
    benchmark::DoNotOptimize(connector.data());
  }
}
BENCHMARK(BM_Floor_StatByHand);

}  // namespace

BENCHMARK_MAIN();
