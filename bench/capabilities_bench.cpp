// Options from a capability description of 1 000, 10 000 and 30 000
// entries against as many direct addOption calls with the same, ready-made
// option descriptions. Both start from a fresh option handler and release
// it in the loop; the time per entry stays flat as the count grows.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "config.h"

namespace {

std::string key(int i) {
  char k[16];
  snprintf(k, sizeof(k), "opt%05d", i);
  return k;
}

// Half required (integer or string argument), half optional with defaults.
JSON::Value description(int entries) {
  JSON::Value capa;
  for (int i = 0; i < entries; ++i) {
    JSON::Value e;
    e["name"] = "Option " + key(i);
    e["help"] = "What option " + key(i) + " does";
    e["option"] = "--" + key(i);
    e["short"] = std::string(1, (char)('a' + i % 26));
    e["type"] = i % 3 ? "str" : "uint";
    if (i % 2) {
      e["default"] = i % 3 ? JSON::Value("value") : JSON::Value(i);
      capa["optional"][key(i)] = e;
    } else {
      capa["required"][key(i)] = e;
    }
  }
  return capa;
}

void AddOptionsFromCapabilities(benchmark::State& state) {
  const JSON::Value capa = description((int)state.range(0));
  for (auto _ : state) {
    Util::Config conf("prog");
    conf.addOptionsFromCapabilities(capa);
    benchmark::DoNotOptimize(conf);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(AddOptionsFromCapabilities)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(30000)
    ->Unit(benchmark::kMillisecond);

void DirectAddOption(benchmark::State& state) {
  const JSON::Value capa = description((int)state.range(0));
  std::vector<std::pair<std::string, JSON::Value>> options;
  for (const char* list : {"required", "optional"}) {
    for (const JSON::Member& m : capa[list].members()) {
      const JSON::Value& e = *m.val;
      JSON::Value opt;
      opt["short"] = e["short"];
      opt["long"] = e["option"].asString().substr(2);
      opt["arg"] = e["type"] == "uint" ? "integer" : "string";
      if (e.isMember("default")) opt["value"].append(e["default"]);
      opt["help"] = e["help"];
      options.emplace_back(m.key, opt);
    }
  }
  for (auto _ : state) {
    Util::Config conf("prog");
    for (const auto& o : options) conf.addOption(o.first, o.second);
    benchmark::DoNotOptimize(conf);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(DirectAddOption)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
