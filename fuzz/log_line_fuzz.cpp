// Container log streams: line splitting, the timestamp prefix, level extraction and the
// filter, on whatever bytes a container writes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "observe/logs.h"

using namespace quillfen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<observe::LogEntry> entries;
  observe::LineSplitter split;
  auto onLine = [&](std::string_view line) {
    entries.push_back(observe::parseLogLine(line, "pod-0", "controller"));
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
  for (const auto& e : entries) (void)observe::shouldIncludeLogEntry(e, filter);
  observe::sortAndFilterLogs(entries, filter);
  return 0;
}
