#pragma once
// The support bundle's index.html: one static page a person opens in a browser to see at a glance
// what the report holds. It loads nothing and runs nothing, since it shows cluster data.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace quillfen::observe {

// One collection step of the report and how it went.
struct CollectorOutcome {
  std::string name;
  bool ok = true;
  std::string error;
};

struct PageWorkload {
  std::string type;
  std::string name;
  int64_t ready = 0;
  int64_t desired = 0;
  bool healthy = false;
};

struct PagePod {
  std::string name;
  std::string status;  // what keeps it from running, as kubectl says it, else its phase
  int64_t restarts = 0;
  bool failing = false;
};

// An event or a container restart, at the time it last happened (none when unknown).
struct TimelineEntry {
  std::optional<base::TimePoint> at;
  std::string kind;  // "Normal", "Warning" (events) or "Restart"
  std::string object;
  std::string reason;
  std::string message;
};

struct PageLog {
  std::string container;  // "pod/container"
  std::string lines;      // already redacted
};

struct BundlePage {
  std::string ns;
  std::string collectedAt;
  std::optional<base::Duration> since;
  bool overall = true;
  std::vector<CollectorOutcome> collectors;
  std::vector<PageWorkload> workloads;
  std::vector<PagePod> pods;
  std::vector<TimelineEntry> timeline;  // newest first
  bool logsCollected = true;
  std::vector<PageLog> logs;
};

// Text safe inside an element or a quoted attribute.
std::string htmlEscape(std::string_view text);

// The whole page. Element ids the page keeps stable for those who read it with tools: "overall",
// "incomplete" (only when a step failed), "workloads", "pods" (rows carry data-pod), "timeline",
// "logs" (sections carry data-container), "collectors".
std::string renderBundlePage(const BundlePage& page);

}  // namespace quillfen::observe
