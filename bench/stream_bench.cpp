// Stream names and the configuration page. sanitizeName runs against
// std::remove_copy_if over the same bytes (the least any filter does);
// getStreamConfig, which opens the page and its lock, reads under the lock
// and closes both, runs against one bare scanner lookup plus the decode of
// the same stream on a page mapped once. Results are released inside the
// timed loop in both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>

#include "json.h"
#include "qxsc.h"
#include "shm.h"
#include "stream.h"

namespace {

bool nameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

// 1 MiB of names as users type them: mostly letters and digits, with
// punctuation, spaces turned away (they would split the name) and bytes
// above 0x7F.
std::string mixedName(bool clean) {
  std::mt19937 rng(7);
  const std::string pool = clean ? "abcdefghijklmnopqrstuvwxyz0123456789_."
                                 : "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                   "_.!-/:;()[]\xc3\xa9\xe2\x82\xac";
  std::string s(1 << 20, 'a');
  for (char& c : s) c = pool[rng() % pool.size()];
  return s;
}

void SanitizeName(benchmark::State& state, bool clean) {
  const std::string name = mixedName(clean);
  for (auto _ : state) {
    std::string s = name;
    Util::sanitizeName(s);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)name.size());
}
BENCHMARK_CAPTURE(SanitizeName, mixed, false);
BENCHMARK_CAPTURE(SanitizeName, clean, true);

void RemoveCopyIf(benchmark::State& state, bool clean) {
  const std::string name = mixedName(clean);
  for (auto _ : state) {
    std::string s;
    s.reserve(name.size());
    std::remove_copy_if(name.begin(), name.end(), std::back_inserter(s),
                        [](char c) { return !nameChar((unsigned char)c); });
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)name.size());
}
BENCHMARK_CAPTURE(RemoveCopyIf, mixed, false);
BENCHMARK_CAPTURE(RemoveCopyIf, clean, true);

std::string streamKey(int i) {
  char key[16];
  snprintf(key, sizeof(key), "stream%05d", i % 100000);
  return key;
}

// 10 000 configured streams of about 400 bytes each, filling most of the
// 4 MiB page, written by a master page that stays open.
class ConfPage {
 public:
  ConfPage() : page_("VrnConf", 4194304, true) {
    JSON::Value conf;
    JSON::Value& streams = conf["streams"];
    for (int i = 0; i < 10000; ++i) {
      JSON::Value& s = streams[streamKey(i)];
      s["source"] = "/media/recordings/" + streamKey(i) + ".mp4";
      s["bitrate"] = 1000 + i;
      s["mode"] = "vod";
      s["notes"] = std::string(300, 'n');
    }
    conf["capabilities"]["inputs"]["A"]["name"] = "MP4";
    packed_ = conf.toPacked();
    if (!page_ || packed_.size() > page_.len) return;
    IPC::semaphore lock("/VrnConfLock", O_CREAT | O_RDWR, 0777, 1);
    IPC::semGuard guard(&lock);
    memcpy(page_.mapped, packed_.data(), packed_.size());
  }
  bool ok() const { return page_ && packed_.size() <= page_.len; }
  size_t size() const { return packed_.size(); }
  QXSC::Scan scan() const { return QXSC::Scan(page_.mapped, (unsigned long)page_.len); }

 private:
  IPC::sharedPage page_;
  std::string packed_;
};

ConfPage& confPage() {
  static ConfPage page;
  return page;
}

void GetStreamConfig(benchmark::State& state) {
  if (!confPage().ok()) {
    state.SkipWithError("no configuration page");
    return;
  }
  const std::string name = streamKey((int)state.range(0));
  for (auto _ : state) {
    JSON::Value v = Util::getStreamConfig(name);
    benchmark::DoNotOptimize(v);
  }
  state.counters["page_bytes"] = (double)confPage().size();
}
BENCHMARK(GetStreamConfig)->Arg(0)->Arg(5000)->Arg(9999)->Unit(benchmark::kMicrosecond);

void ScanLookupAndDecode(benchmark::State& state) {
  if (!confPage().ok()) {
    state.SkipWithError("no configuration page");
    return;
  }
  const std::string name = streamKey((int)state.range(0));
  const QXSC::Scan page = confPage().scan();
  for (auto _ : state) {
    JSON::Value v = page.getMember("streams").getMember(name).asJSON();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(ScanLookupAndDecode)->Arg(0)->Arg(5000)->Arg(9999)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  IPC::semaphore lock("/VrnConfLock", O_RDWR, 0, 0, true);
  if (lock) lock.unlink();
  return 0;
}
