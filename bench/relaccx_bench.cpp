// Printing a large record page, and a client's open-read-close of a page.
#include <benchmark/benchmark.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "relaccx.h"
#include "shm.h"

namespace {

// A page of n records with two unsigned integers, a string and a signed
// integer, every record filled.
std::vector<char> makePage(uint32_t n) {
  // The cast makes the size a size_t product: in 32 bits, n * 64 would wrap to 0 at 67108864
  // records.
  std::vector<char> page(1024 + (size_t)n * 64);
  Util::RelAccX w(page.data(), false, page.size());
  w.addField("id", 0x13);
  w.addField("bytes", 0x17);
  w.addField("name", 0x31);
  w.addField("delta", 0x23);
  w.setRCount(n);
  for (uint32_t i = 0; i < n; ++i) {
    w.setInt("id", i, i);
    // Widened before multiplying, since a 32-bit product would already wrap at i = 4295.
    w.setInt("bytes", (uint64_t)i * 1000003u, i);
    // The names repeat every 977 records, from "stream0" to "stream976", so their length varies
    // between 7 and 9 characters.
    w.setString("name", "stream" + std::to_string(i % 977), i);
    // Runs from 500 down to -499 and starts again every 1000 records. At i = 501 the value is -1,
    // which setInt receives as its 64-bit two's complement pattern; a reader has to cast it back
    // to int64_t.
    w.setInt("delta", (uint64_t)(int64_t)(500 - (int64_t)(i % 1000)), i);
  }
  w.setReady();
  return page;
}

void BM_ToPrettyString(benchmark::State& state) {
  std::vector<char> page = makePage((uint32_t)state.range(0));
  Util::RelAccX r(page.data(), false, page.size());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = r.toPrettyString();
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // bytes already sums the text of every iteration, so it is not multiplied by the iteration
  // count.
  state.SetBytesProcessed((int64_t)bytes);
  state.counters["records"] = (double)state.range(0);
}
BENCHMARK(BM_ToPrettyString)->Arg(1000000)->Arg(2000000)->Unit(benchmark::kMillisecond);

// Reference point: the same text written field by field with an ostream, the
// way a straightforward printer would.
void BM_Peer_OstreamPrint(benchmark::State& state) {
  std::vector<char> page = makePage((uint32_t)state.range(0));
  Util::RelAccX r(page.data(), false, page.size());
  size_t bytes = 0;
  for (auto _ : state) {
    std::ostringstream out;
    uint64_t n = r.getRCount();
    for (uint64_t i = 0; i < n; ++i) {
      // Fields are written in name order, not in the order makePage added them.
      out << "  #" << i << ":\n";
      out << "    bytes: " << r.getInt("bytes", i) << "\n";
      out << "    delta: " << (int64_t)r.getInt("delta", i) << "\n";
      out << "    id: " << r.getInt("id", i) << "\n";
      out << "    name: " << std::string(r.getPointer("name", i), r.getSize("name", i)) << "\n";
    }
    std::string text = out.str();
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed((int64_t)bytes);
}
BENCHMARK(BM_Peer_OstreamPrint)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_ClientOpenReadClose(benchmark::State& state) {
  // The process id keeps the page names of concurrent runs apart.
  std::string name = "raxbench_" + std::to_string(getpid());
  // Has to stay open until the loop ends, because each iteration opens the page again by this
  // name.
  IPC::sharedPage master(name, 4096, true);
  if (!master) {
    state.SkipWithError("could not create the page");
    return;
  }
  {
    Util::RelAccX w(master.mapped, false, master.len);
    w.addField("id", 0x13);
    w.addField("title", 0x31);
    w.setRCount(10);
    w.setInt("id", 42, 3);
    w.setReady();
  }
  for (auto _ : state) {
    IPC::sharedPage page(name, 0, false, false);
    // A page that did not map is given length 0, so page.len counts only with a mapping.
    Util::RelAccX r(page.mapped, false, page.mapped ? page.len : 0);
    // Record 3 is the one whose id was set to 42 above.
    benchmark::DoNotOptimize(r.getInt("id", 3));
    page.close();
  }
  master.close();
}
BENCHMARK(BM_ClientOpenReadClose)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
