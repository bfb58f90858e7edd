// Container log streams: line splitting, the timestamp prefix, level extraction and the
// filter, on whatever bytes a container writes; what a kept line gives back is what was read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "observe/logs.h"

using namespace quillfen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Uneven chunks, as a stream delivers them.
  size_t chunk = size % 7 + 1;
  std::vector<std::string> lines;
  observe::LineSplitter split;
  auto onLine = [&](std::string_view line) {
    (void)observe::extractLogLevel(line);
    if (!line.empty()) lines.emplace_back(line);
    return true;
  };
  for (size_t at = 0; at < bytes.size(); at += chunk) split.feed(bytes.substr(at, chunk), onLine);
  split.finish(onLine);

  // The collector's path over the same chunks keeps every line, each giving back its text.
  auto run = std::make_unique<observe::LogRun>("pod-0", "controller");
  observe::LogReader reader(*run, {});
  for (size_t at = 0; at < bytes.size(); at += chunk) reader.feed(bytes.substr(at, chunk));
  reader.finish();
  if (run->size() != lines.size()) __builtin_trap();
  observe::LogFilter filter{.level = "warn", .maxLines = 5, .keywords = {"err"}};
  std::vector<observe::LogEntry> entries;
  for (size_t i = 0; i < run->size(); ++i) {
    observe::LogEntry kept = (*run)[i];
    if (observe::rawLine(kept) != lines[i]) __builtin_trap();
    entries.push_back(observe::parseLogLine(lines[i], "pod-0", "controller"));
    if (kept.message != entries.back().message || kept.level != entries.back().level) {
      __builtin_trap();
    }
    (void)observe::shouldIncludeLogEntry(entries.back(), filter);
  }
  observe::sortAndFilterLogs(entries, filter);

  // Merged with a second run of the same lines, newest first and cut.
  auto copy = std::make_unique<observe::LogRun>("pod-1", "controller");
  for (size_t i = 0; i < run->size(); ++i) copy->add((*run)[i]);
  std::vector<std::unique_ptr<observe::LogRun>> runs;
  runs.push_back(std::move(run));
  runs.push_back(std::move(copy));
  observe::LogLines merged(std::move(runs), static_cast<int>(size % 4) * 3);
  size_t n = 0;
  base::TimePoint last = base::TimePoint::max();
  for (const observe::LogEntry e : merged) {
    if (e.timestamp > last) __builtin_trap();
    last = e.timestamp;
    ++n;
  }
  if (n != merged.size()) __builtin_trap();
  return 0;
}
