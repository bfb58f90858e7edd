/*
 * Turns the results of a troubleshooting run into a page model and a .tar.gz archive. bundlePageOf
 * combines the JSON report with the raw pod and event lists into rows, a timeline and log tails,
 * while writeSupportBundle packs the listed files under one top folder. The default archive path
 * and the folder name come from the same trimmed directory, so they agree. Absent lists leave
 * their part of the page empty, whereas an unreadable file fails the whole bundle.
 */
#include "observe/support_bundle.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/archive.h"
#include "base/files.h"
#include "k8s/object.h"
#include "observe/monitor.h"

namespace quillfen::observe {

namespace obj = k8s::obj;
using base::Json;

// Both streams go into one log in the order written, so the copy no longer tells them apart; the
// inner reporter still receives each on its own stream.
void RunLog::write(Stream s, std::string_view bytes) {
  logged_.append(bytes);
  if (s == Stream::Out) {
    inner_.text(bytes);
  } else {
    inner_.errorText(bytes);
  }
}

namespace {

constexpr const char* kFallbackFolder = "troubleshoot-report";

// The directory without trailing slashes and its last component ("" for "/").
std::pair<std::string, std::string> trimmedAndName(const std::string& dir) {
  // Trimming stops at one character so that the root survives: "out/run//" gives {"out/run",
  // "run"} and "///" gives {"/", ""}.
  std::string d = dir;
  while (d.size() > 1 && d.ends_with('/')) d.pop_back();
  if (d == "/") return {d, ""};
  auto slash = d.find_last_of('/');
  return {d, slash == std::string::npos ? d : d.substr(slash + 1)};
}

// The two dot names are valid paths but useless as a base: ".." with the suffix would become
// "...tar.gz".
bool namesNothing(const std::string& name) {
  return name.empty() || name == "." || name == "..";
}

}  // namespace

// The archive lands beside the directory, not in it: "/tmp/run/" gives "/tmp/run.tar.gz". A
// directory without a usable name gets the fallback inside it, so "." gives
// "./troubleshoot-report.tar.gz".
std::string defaultBundlePath(const std::string& outputDir) {
  auto [dir, name] = trimmedAndName(outputDir);
  if (namesNothing(name)) {
    return (dir.ends_with('/') ? dir : dir + "/") + kFallbackFolder + ".tar.gz";
  }
  return dir + ".tar.gz";
}

std::string bundleFolderName(const std::string& outputDir) {
  auto name = trimmedAndName(outputDir).second;
  return namesNothing(name) ? kFallbackFolder : name;
}

// Takes the latest of whichever times are present, since different writers of events fill
// different fields: 10:00 in lastTimestamp and 10:05 in the series give 10:05. The creation time
// counts only when all four are missing.
std::optional<base::TimePoint> eventNewestTime(const Json& event) {
  std::optional<base::TimePoint> newest;
  for (auto t :
       {obj::time(event, {"lastTimestamp"}), obj::time(event, {"eventTime"}),
        obj::time(event, {"series", "lastObservedTime"}), obj::time(event, {"firstTimestamp"})}) {
    if (t && (!newest || *t > *newest)) newest = t;
  }
  return newest ? newest : obj::time(event, {"metadata", "creationTimestamp"});
}

// Walks back from the end to the n-th newline. A final newline ends the last line rather than
// starting an empty one, and it is kept: the last 2 lines of "a\nb\nc\n" are "b\nc\n". A text with
// fewer lines comes back whole.
std::string lastLines(const std::string& text, size_t n) {
  if (n == 0) return "";
  size_t end = text.ends_with('\n') ? text.size() - 1 : text.size();
  size_t from = end;
  for (size_t seen = 0; from > 0; --from) {
    if (text[from - 1] == '\n' && ++seen == n) break;
  }
  return text.substr(from);
}

// The error is null for a collector that succeeded, even if its outcome holds an error text.
Json collectorsDocument(const std::vector<CollectorOutcome>& outcomes) {
  Json doc = Json::array();
  for (const auto& o : outcomes) {
    doc.push_back(
        {{"name", o.name}, {"ok", o.ok}, {"error", o.ok ? Json(nullptr) : Json(o.error)}});
  }
  return doc;
}

namespace {

constexpr size_t kPageLogLines = 50;
// Applied after sorting, so undated entries are dropped first and then the oldest.
constexpr size_t kTimelineLimit = 200;

// Without a cutoff or a time nothing counts as older, so undated entries stay in the timeline.
bool olderThan(const std::optional<base::TimePoint>& at, std::optional<base::TimePoint> cutoff) {
  return cutoff && at && *at < *cutoff;
}

// The pod status keeps just the last termination of a container, so one that restarted seven times
// still adds a single entry, with the 7 in its text.
void addRestarts(const Json& pod, std::optional<base::TimePoint> cutoff,
                 std::vector<TimelineEntry>& out) {
  std::string name = obj::str(pod, {"metadata", "name"});
  for (const char* field : {"initContainerStatuses", "containerStatuses"}) {
    const Json& statuses = obj::at(pod, {"status", field});
    if (!statuses.is_array()) continue;
    for (const auto& cs : statuses) {
      const Json& t = obj::at(cs, {"lastState", "terminated"});
      if (!t.is_object()) continue;
      auto at = obj::time(t, {"finishedAt"});
      if (olderThan(at, cutoff)) continue;
      out.push_back(
          {at, "Restart", "Pod/" + name, obj::str(t, {"reason"}),
           fmt::format("container {} exited with code {} (restarts: {})", obj::str(cs, {"name"}),
                       obj::num(t, {"exitCode"}), obj::num(cs, {"restartCount"}))});
    }
  }
}

// Either list may be null and then adds nothing.
std::vector<TimelineEntry> timelineOf(const Json* pods, const Json* events,
                                      std::optional<base::TimePoint> cutoff) {
  std::vector<TimelineEntry> out;
  if (events) {
    for (const auto& e : obj::items(*events)) {
      auto at = eventNewestTime(e);
      if (olderThan(at, cutoff)) continue;
      std::string message = obj::str(e, {"message"});
      // The count comes from eventFromObject because newer events keep it in their series. A count
      // of 5 appends " (x5)"; 0 or 1 appends nothing.
      if (int32_t n = eventFromObject(e).count; n > 1) message += fmt::format(" (x{})", n);
      out.push_back(
          {at, obj::str(e, {"type"}),
           obj::str(e, {"involvedObject", "kind"}) + "/" + obj::str(e, {"involvedObject", "name"}),
           obj::str(e, {"reason"}), std::move(message)});
    }
  }
  if (pods) {
    for (const auto& p : obj::items(*pods)) addRestarts(p, cutoff, out);
  }
  // Newest first; what has no time goes last, in the order it came.
  std::stable_sort(out.begin(), out.end(), [](const TimelineEntry& a, const TimelineEntry& b) {
    // Two undated entries compare as equal both ways, which the sort requires and which lets its
    // stability keep their order.
    if (!a.at || !b.at) return a.at.has_value() && !b.at.has_value();
    return *a.at > *b.at;
  });
  if (out.size() > kTimelineLimit) out.resize(kTimelineLimit);
  return out;
}

}  // namespace

BundlePage bundlePageOf(const Json& report, const Json* pods, const Json* events,
                        const std::vector<CollectorOutcome>& outcomes,
                        std::optional<base::TimePoint> cutoff,
                        std::optional<base::Duration> since) {
  BundlePage page;
  page.ns = report.value("namespace", "");
  page.collectedAt = report.value("timestamp", "");
  page.since = since;
  page.collectors = outcomes;
  const Json& status = obj::at(report, {"deploymentStatus"});
  page.overall = obj::flag(status, {"overall"});
  const Json& workloads = obj::at(status, {"workloads"});
  if (workloads.is_array()) {
    for (const auto& w : workloads) {
      page.workloads.push_back({obj::str(w, {"type"}), obj::str(w, {"name"}),
                                obj::num(w, {"ready"}), obj::num(w, {"desired"}),
                                obj::flag(w, {"healthy"})});
    }
  }
  std::map<std::string, const Json*> podsByName;
  if (pods) {
    for (const auto& p : obj::items(*pods)) podsByName[obj::str(p, {"metadata", "name"})] = &p;
  }
  // The report decides which pods get a row; a raw pod missing from it can still show up in the
  // timeline through its restarts.
  const Json& podRows = obj::at(status, {"pods"});
  if (podRows.is_array()) {
    for (const auto& row : podRows) {
      std::string name = obj::str(row, {"name"});
      std::string text = obj::str(row, {"status"});
      // A reason found in the raw pod, such as ImagePullBackOff, replaces the report's status
      // text. Without a raw pod or a reason, the report's text stands.
      if (auto found = podsByName.find(name); found != podsByName.end()) {
        if (std::string trouble = podTrouble(*found->second); !trouble.empty()) text = trouble;
      }
      page.pods.push_back({name, text, obj::num(row, {"restarts"}), !obj::flag(row, {"healthy"})});
    }
  }
  page.timeline = timelineOf(pods, events, cutoff);
  // Matches the collector by its exact display name, so the two texts must change together. It is
  // true even when that collector failed.
  page.logsCollected = std::any_of(outcomes.begin(), outcomes.end(), [](const auto& o) {
    return o.name == "Collecting container logs";
  });
  const Json& logs = obj::at(report, {"containerLogs"});
  if (logs.is_object()) {
    for (auto it = logs.begin(); it != logs.end(); ++it) {
      if (it->is_string())
        page.logs.push_back({it.key(), lastLines(it->get<std::string>(), kPageLogLines)});
    }
  }
  return page;
}

// Paths in `files` are relative to `outputDir`. All contents are held in memory before packing, so
// a failed read returns before any archive is begun.
base::Result<void> writeSupportBundle(
    const std::string& path, const std::string& outputDir, const std::vector<std::string>& files,
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string top = bundleFolderName(outputDir);
  std::vector<base::ArchiveMember> members;
  members.push_back({.name = top, .mode = 0755, .directory = true});
  std::set<std::string> folders;
  for (const auto& f : files) {
    // Each sub-folder once, before its first file, as tar itself would list it.
    if (auto slash = f.find_last_of('/'); slash != std::string::npos) {
      std::string folder = f.substr(0, slash);
      if (folders.insert(folder).second) {
        members.push_back({.name = top + "/" + folder, .mode = 0755, .directory = true});
      }
    }
    std::string full = outputDir + "/" + f;
    auto data = base::readFile(full);
    if (!data) return base::fail(data.error(), "read " + full);
    struct stat st {};
    // Keeps the permission bits and drops the file type: 0100640 becomes 0640. If stat fails, 0644
    // is used instead of failing the bundle.
    mode_t mode = ::stat(full.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    members.push_back({.name = top + "/" + f, .data = std::move(*data), .mode = mode});
  }
  // These members exist only in memory, so there is no file mode to carry over.
  for (const auto& [name, data] : extra) {
    members.push_back({.name = top + "/" + name, .data = data, .mode = 0644});
  }
  return base::packTarGz(path, members);
}

}  // namespace quillfen::observe
