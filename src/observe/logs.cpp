#include "observe/logs.h"
#include "base/clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "k8s/names.h"
#include "observe/clock.h"

namespace quillfen::observe {

namespace gvr = k8s::gvr;
namespace obj = k8s::obj;
using k8s::Client;
using k8s::GroupVersionResource;
using k8s::ListOptions;

using base::fail;
using base::Json;
using base::Result;

namespace {

k8s::PodLogOptions logOptions(const std::string& container, const LogFilter& f) {
  k8s::PodLogOptions o;
  o.Container = container;
  o.Timestamps = true;
  o.Previous = f.Previous;
  o.Follow = f.Follow;
  if (f.Since) o.SinceTime = *f.Since;
  if (f.MaxLines > 0) o.TailLines = f.MaxLines;
  return o;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::vector<std::string> containerNames(const Json& pod) {
  std::vector<std::string> out;
  const Json& cs = obj::at(pod, {"spec", "containers"});
  if (cs.is_array()) {
    for (const auto& c : cs) out.push_back(obj::str(c, {"name"}));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Json toJSON(const LogEntry& e) {
  return Json{{"timestamp", base::formatRFC3339(e.Timestamp)},
              {"level", e.Level},
              {"message", e.Message},
              {"pod", e.Pod},
              {"container", e.Container},
              {"raw", e.Raw}};
}

bool LogQueue::push(const base::Context& ctx, LogEntry e) {
  std::unique_lock lk(mu_);
  while (q_.size() >= capacity_) {
    if (ctx.done()) return false;
    cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
  q_.push_back(std::move(e));
  high_ = std::max(high_, q_.size());
  cv_.notify_all();
  return true;
}

LogQueue::Pop LogQueue::pop(const base::Context& ctx, LogEntry& out) {
  std::unique_lock lk(mu_);
  while (q_.empty()) {
    if (closed_) return Pop::Closed;
    if (ctx.done()) return Pop::Done;
    cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
  out = std::move(q_.front());
  q_.pop_front();
  cv_.notify_all();
  return Pop::Entry;
}

void LogQueue::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

size_t LogQueue::highWater() const {
  std::lock_guard lk(mu_);
  return high_;
}

// ---------------------------------------------------------------------------------------------

namespace {

char upperASCII(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether `word` (upper case) starts at text[i], ignoring case.
bool wordAt(std::string_view text, size_t i, std::string_view word) {
  if (text.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (upperASCII(text[i + k]) != word[k]) return false;
  }
  return true;
}

// Case-insensitive (ASCII) substring test without copying either side.
bool containsFold(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < part.size() && upperASCII(text[i + k]) == upperASCII(part[k])) ++k;
    if (k == part.size()) return true;
  }
  return false;
}

}  // namespace

// The first of ERROR, ERR, FATAL, PANIC, WARN, WARNING, INFO, INFORMATION, DEBUG, DBG, TRACE
// found anywhere decides, in that order. The longer words contain shorter ones of the same
// level, so one pass that keeps the most severe level seen gives the same answer; this runs
// for every log line, so it copies nothing.
std::string extractLogLevel(std::string_view text) {
  int best = -1;  // 0 DEBUG, 1 INFO, 2 WARN
  for (size_t i = 0; i < text.size(); ++i) {
    switch (upperASCII(text[i])) {
      case 'E':
        if (wordAt(text, i, "ERR")) return "ERROR";
        break;
      case 'F':
        if (wordAt(text, i, "FATAL")) return "ERROR";
        break;
      case 'P':
        if (wordAt(text, i, "PANIC")) return "ERROR";
        break;
      case 'W':
        if (wordAt(text, i, "WARN")) best = 2;
        break;
      case 'I':
        if (best < 1 && wordAt(text, i, "INFO")) best = 1;
        break;
      case 'D':
        if (best < 0 && (wordAt(text, i, "DEBUG") || wordAt(text, i, "DBG"))) best = 0;
        break;
      case 'T':
        if (best < 0 && wordAt(text, i, "TRACE")) best = 0;
        break;
      default:
        break;
    }
  }
  static const char* const kNames[] = {"DEBUG", "INFO", "WARN"};
  return best < 0 ? "INFO" : kNames[best];
}

LogEntry parseLogLine(std::string_view line, const std::string& pod, const std::string& container) {
  LogEntry e;
  e.Pod = pod;
  e.Container = container;
  e.Raw = std::string(line);
  std::string_view message = line;
  bool stamped = false;
  if (line.size() > 30 && line[30] == ' ') {
    if (auto t = base::parseRFC3339(line.substr(0, 30))) {
      e.Timestamp = *t;
      message = line.substr(31);
      stamped = true;
    }
  }
  if (!stamped) {
    e.Timestamp = base::now();
    e.ReadTime = true;
  }
  e.Level = extractLogLevel(message);
  e.Message = std::string(message);
  return e;
}

bool shouldIncludeLogEntry(const LogEntry& e, const LogFilter& f) {
  if (!f.Level.empty() && f.Level != e.Level) {
    bool pass = false;
    if (f.Level == "DEBUG") {
      pass = true;
    } else if (f.Level == "INFO") {
      pass = e.Level == "ERROR" || e.Level == "WARN" || e.Level == "INFO";
    } else if (f.Level == "WARN") {
      pass = e.Level == "ERROR" || e.Level == "WARN";
    }
    if (!pass) return false;
  }
  if (f.Since && e.Timestamp < *f.Since) return false;
  if (f.Until && e.Timestamp > *f.Until) return false;
  if (!f.Keywords.empty()) {
    bool any = false;
    for (const auto& k : f.Keywords) {
      if (containsFold(e.Message, k)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  return true;
}

void sortAndFilterLogs(std::vector<LogEntry>& entries, const LogFilter& f) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.Timestamp > b.Timestamp; });
  if (f.MaxLines > 0 && static_cast<size_t>(f.MaxLines) < entries.size()) {
    entries.resize(static_cast<size_t>(f.MaxLines));
  }
}

bool isCriticalEvent(const Json& event) {
  std::string type = obj::str(event, {"type"});
  if (type == "Warning" || type == "Error") return true;
  static const char* reasons[] = {
      "Failed",           "FailedMount",     "FailedScheduling", "FailedCreatePodSandBox",
      "Unhealthy",        "BackOff",         "CrashLoopBackOff", "ImagePullBackOff",
      "InvalidImageName", "ErrImagePull",    "NodeNotReady",     "OutOfMemory",
      "OutOfDisk",        "NetworkNotReady", "KubeletNotReady",
  };
  std::string reason = obj::str(event, {"reason"});
  for (const char* r : reasons) {
    if (reason.find(r) != std::string::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------

Result<std::vector<LogEntry>> LogCollector::getPodContainerLogs(const base::Context& ctx,
                                                                const std::string& pod,
                                                                const std::string& container,
                                                                const std::string& ns,
                                                                const LogFilter& filter) const {
  std::vector<LogEntry> entries;
  LineSplitter splitter;
  bool received = false;
  auto onLine = [&](std::string_view line) {
    if (line.empty()) return true;
    LogEntry e = parseLogLine(line, pod, container);
    if (shouldIncludeLogEntry(e, filter)) entries.push_back(std::move(e));
    return true;
  };
  // Read as a stream so a large log is never held whole, only its selected lines.
  LogFilter once = filter;
  once.Follow = false;
  auto r = client_->Clientset->StreamPodLogs(ctx, ns, pod, logOptions(container, once),
                                             [&](std::string_view data) {
                                               received = true;
                                               return splitter.feed(data, onLine);
                                             });
  if (!r) {
    if (received) return fail(r.error(), "error reading logs");
    return fail(r.error(), "failed to get logs");
  }
  splitter.finish(onLine);
  return entries;
}

Result<std::vector<LogEntry>> LogCollector::GetQuillfenLogs(const base::Context& ctx,
                                                            const std::string& ns,
                                                            const LogFilter& filter) const {
  auto pods = listProductObjects(ctx, *client_, gvr::Pods, ns);
  if (!pods) return fail(pods.error(), "failed to list pods");
  std::vector<LogEntry> all;
  for (const auto& pod : obj::items(*pods)) {
    std::string name = obj::str(pod, {"metadata", "name"});
    for (const auto& c : containerNames(pod)) {
      if (!filter.Containers.empty() && !contains(filter.Containers, c)) continue;
      auto entries = getPodContainerLogs(ctx, name, c, ns, filter);
      if (!entries) {
        reporter_->notice(fmt::format("Warning: failed to get logs for pod {} container {}: {}",
                                      name, c, entries.error().text()));
        continue;
      }
      std::move(entries->begin(), entries->end(), std::back_inserter(all));
    }
  }
  sortAndFilterLogs(all, filter);
  return all;
}

Result<std::vector<LogEntry>> LogCollector::GetPodLogs(const base::Context& ctx,
                                                       const std::string& podName,
                                                       const std::string& ns,
                                                       const LogFilter& filter) const {
  if (auto v = k8s::validateObjectName("pod", podName); !v) return fail(v.error());
  auto pod = client_->Clientset->Get(ctx, gvr::Pods, ns, podName);
  if (!pod) return fail(pod.error(), "failed to get pod " + podName);
  std::vector<LogEntry> all;
  for (const auto& c : containerNames(*pod)) {
    if (!filter.Containers.empty() && !contains(filter.Containers, c)) continue;
    auto entries = getPodContainerLogs(ctx, podName, c, ns, filter);
    if (!entries) return fail(entries.error(), "failed to get logs for container " + c);
    std::move(entries->begin(), entries->end(), std::back_inserter(all));
  }
  sortAndFilterLogs(all, filter);
  return all;
}

Result<void> LogCollector::StreamPodLogs(const base::Context& ctx, const std::string& pod,
                                         const std::string& container, const std::string& ns,
                                         const LogFilter& filter, LogQueue& out) const {
  struct Closer {
    LogQueue& q;
    ~Closer() { q.close(); }
  } closer{out};
  LineSplitter splitter;
  bool received = false;
  bool stopped = false;  // the context ended while the queue was full
  auto onLine = [&](std::string_view line) {
    if (line.empty()) return true;
    LogEntry e = parseLogLine(line, pod, container);
    if (!shouldIncludeLogEntry(e, filter)) return true;
    if (!out.push(ctx, std::move(e))) {
      stopped = true;
      return false;
    }
    return true;
  };
  auto r = client_->Clientset->StreamPodLogs(ctx, ns, pod, logOptions(container, filter),
                                             [&](std::string_view data) {
                                               received = true;
                                               return splitter.feed(data, onLine);
                                             });
  if (stopped) return fail(ctx.err());
  if (!r) {
    if (ctx.done()) return fail(ctx.err());
    if (received) return fail(r.error(), "error reading log stream");
    return fail(r.error(), "failed to open log stream");
  }
  if (!splitter.finish(onLine)) return fail(ctx.err());
  return {};
}

Result<std::vector<Event>> LogCollector::GetCriticalEvents(const base::Context& ctx,
                                                           const std::string& ns,
                                                           base::Duration window) const {
  auto cutoff = base::now() - window;
  std::vector<Event> out;
  auto l = client_->Clientset->ListPages(ctx, gvr::Events, ns, {}, [&](Json& page) {
    for (const auto& o : obj::items(page)) {
      if (!isCriticalEvent(o)) continue;
      Event e = eventFromObject(o);
      if (!e.LastTime || *e.LastTime < cutoff) continue;
      out.push_back(std::move(e));
    }
  });
  if (!l) return fail(l.error(), "failed to list events");
  return out;
}

Result<void> followPodLogs(const base::Context& parent, const Client& client,
                           base::Reporter& reporter, const std::string& ns, const std::string& pod,
                           const std::string& container, const LogFilter& filter,
                           const LogSink& onEntry,
                           const std::function<void(const base::Error&)>& onStreamError) {
  if (auto v = k8s::validateObjectName("pod", pod); !v) return fail(v.error());
  // The producer must end with this call, whatever ends it: a child context we may cancel.
  base::Context ctx = parent.withCancel();
  // Without a container the server follows the pod's only container; naming it keeps the
  // container visible in every line.
  std::string name = container;
  if (name.empty()) {
    auto p = client.Clientset->Get(ctx.withTimeout(std::chrono::seconds(30)), gvr::Pods, ns, pod);
    if (p) {
      const auto& cs = obj::at(*p, {"spec", "containers"});
      if (cs.is_array() && cs.size() == 1) name = obj::str(cs[0], {"name"});
    }
  }
  LogQueue queue(100);
  LogCollector collector(client, reporter);
  Result<void> streamed;
  std::thread producer(
      [&] { streamed = collector.StreamPodLogs(ctx, pod, name, ns, filter, queue); });
  // The producer is joined on every path: it ends with the stream or once the context ends.
  struct Joiner {
    std::thread& t;
    const base::Context& ctx;
    void join() {
      if (!t.joinable()) return;
      ctx.cancel();
      t.join();
    }
    ~Joiner() { join(); }
  } joiner{producer, ctx};
  LogEntry e;
  Result<void> result;
  for (bool open = true; open;) {
    switch (queue.pop(ctx, e)) {
      case LogQueue::Pop::Entry:
        onEntry(e);
        break;
      case LogQueue::Pop::Closed:
        open = false;
        break;
      case LogQueue::Pop::Done:
        result = fail(ctx.err());
        open = false;
        break;
    }
  }
  joiner.join();
  // Reported after the join, so after every line the producer queued before failing. A stream
  // that could not be opened or broke off ends the follow with its error.
  if (!streamed && !parent.done()) {
    onStreamError(streamed.error());
    return fail(streamed.error());
  }
  return result;
}

Result<void> followAllLogs(const base::Context& ctx, const Client& client, base::Reporter& reporter,
                           const std::string& ns, LogFilter f, Ticker& ticker,
                           const LogSink& onEntry,
                           const std::function<void(const base::Error&)>& onError) {
  auto mark = base::now();
  LogCollector collector(client, reporter);
  while (ticker.wait(ctx)) {
    f.Since = mark;
    f.MaxLines = 100;
    auto entries = collector.GetQuillfenLogs(ctx, ns, f);
    if (!entries) {
      onError(entries.error());
      continue;
    }
    auto newest = mark;
    for (const auto& e : *entries) {
      if (e.Timestamp <= mark) continue;
      onEntry(e);
      if (e.Timestamp > newest) newest = e.Timestamp;
    }
    mark = newest;
  }
  return fail(ctx.err());
}

}  // namespace quillfen::observe
