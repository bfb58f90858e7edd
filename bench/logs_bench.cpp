// Lines per second through the log collector's reading path as `quillfen logs` runs it: split,
// timestamp, level, filter and keep per container, then the newest-first merge and cut as the
// output walks it, on a multi-container log held in memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "observe/logs.h"

namespace {

using namespace quillfen;

// One container's log as the API sends it with timestamps: a nine-digit UTC prefix per line.
std::string containerLog(int container, int lines) {
  static const char* messages[] = {
      "level=info msg=\"request served\" path=/v1/tools status=200 duration=3ms",
      "level=debug msg=\"cache miss\" key=session:1234",
      "level=warn msg=\"slow upstream\" upstream=gateway-7 duration=1.2s",
      "level=error msg=\"upstream connection refused\" upstream=gateway-3",
  };
  std::string out;
  out.reserve(static_cast<size_t>(lines) * 110);
  char stamp[40];
  for (int i = 0; i < lines; ++i) {
    // Containers interleave in time, so the merge has real work to do.
    long long ns = (static_cast<long long>(i) * 3 + container) * 1'000'000;
    std::snprintf(stamp, sizeof stamp, "2024-05-01T10:%02lld:%02lld.%09lldZ ",
                  (ns / 60'000'000'000) % 60, (ns / 1'000'000'000) % 60, ns % 1'000'000'000);
    out += stamp;
    out += messages[(i + container) % 4];
    out += '\n';
  }
  return out;
}

// Three containers' logs through the collector's reading path on what the API server sends:
// TLS-sized chunks into each container's reader, the runs merged newest first and cut, and
// every delivered entry looked at as the output does.
void parseFilterMerge(benchmark::State& state, const observe::LogFilter& filter) {
  const int containers = 3;
  const int lines = static_cast<int>(state.range(0));
  std::vector<std::string> logs;
  for (int c = 0; c < containers; ++c) logs.push_back(containerLog(c, lines));
  size_t kept = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<observe::LogRun>> runs;
    for (int c = 0; c < containers; ++c) {
      runs.push_back(std::make_unique<observe::LogRun>("pod-0", "c" + std::to_string(c)));
      observe::LogReader reader(*runs.back(), filter);
      std::string_view rest = logs[static_cast<size_t>(c)];
      while (!rest.empty()) {
        size_t n = std::min<size_t>(rest.size(), 16 * 1024);
        reader.feed(rest.substr(0, n));
        rest.remove_prefix(n);
      }
      reader.finish();
    }
    observe::LogLines merged(std::move(runs), filter.maxLines);
    size_t bytes = 0;
    for (const observe::LogEntry e : merged) bytes += e.message.size();
    kept = merged.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * containers * lines);
  state.counters["kept"] = static_cast<double>(kept);
}

// Every line kept and merged: `logs --lines 0`.
void BM_AllLines(benchmark::State& state) {
  parseFilterMerge(state, {});
  state.SetLabel("3 x " + std::to_string(state.range(0)) +
                 " lines, no filter, all merged newest first (logs --lines 0)");
}

// A level and keyword filter, newest 1000 kept: `logs --warnings --keywords upstream,slow
// --lines 1000`.
void BM_Filtered(benchmark::State& state) {
  parseFilterMerge(state, {.level = "WARN", .maxLines = 1000, .keywords = {"upstream", "slow"}});
  state.SetLabel("3 x " + std::to_string(state.range(0)) +
                 " lines, WARN + keywords, newest 1000 kept (logs --warnings --keywords "
                 "upstream,slow --lines 1000)");
}

BENCHMARK(BM_AllLines)->Arg(200'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Filtered)->Arg(200'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
