// Container log streams: line splitting, the timestamp prefix, level extraction and the
// filter, on whatever bytes a container writes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "observe/logs.h"

using namespace quillfen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Entries view the stream's chunks: they are kept as the collector keeps them.
  auto run = std::make_unique<observe::LogRun>("pod-0", "controller");
  std::vector<observe::LogEntry> entries;
  observe::LineSplitter split;
  auto onLine = [&](std::string_view line) {
    run->add(observe::parseLogLine(line, "pod-0", "controller"));
    (void)observe::extractLogLevel(line);
    return true;
  };
  // Uneven chunks, as a stream delivers them.
  size_t chunk = size % 7 + 1;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    if (!split.feed(bytes.substr(at, chunk), onLine)) break;
  }
  split.finish(onLine);
  observe::LogFilter filter{.Level = "warn", .MaxLines = 5, .Keywords = {"err"}};
  for (size_t i = 0; i < run->size(); ++i) {
    entries.push_back((*run)[i]);
    (void)observe::shouldIncludeLogEntry(entries.back(), filter);
  }
  observe::sortAndFilterLogs(entries, filter);
  std::vector<std::unique_ptr<observe::LogRun>> runs;
  runs.push_back(std::move(run));
  observe::LogLines merged(std::move(runs), filter.MaxLines);
  for (const observe::LogEntry e : merged) (void)e.Raw.size();
  return 0;
}
