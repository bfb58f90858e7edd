#pragma once
// Container logs of the deployment's pods as levelled, filtered entries, newest first; one
// container followed line by line into a bounded queue; the critical events of a namespace.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/reporter.h"
#include "base/text.h"
#include "k8s/client.h"
#include "observe/clock.h"
#include "observe/monitor.h"

namespace quillfen::observe {

struct LogEntry {
  base::TimePoint Timestamp{};
  std::string Level;
  std::string Message;
  std::string Pod;
  std::string Container;
  std::string Raw;
  // The line had no timestamp prefix: Timestamp is the local time it was read.
  bool ReadTime = false;
};

base::Json toJSON(const LogEntry& e);

struct LogFilter {
  std::string Level;                     // minimum level; empty: all
  std::optional<base::TimePoint> Since;  // nullopt: no bound
  std::optional<base::TimePoint> Until;
  int MaxLines = 0;  // 0 or less: no limit
  bool Follow = false;
  bool Previous = false;
  std::vector<std::string> Containers;  // empty: every container
  std::vector<std::string> Keywords;
};

// The longest log line kept; the rest of a longer line is cut off and kLogLineCut marks it, so
// one runaway line neither hides the container's other lines nor holds its reader's memory.
inline constexpr size_t kMaxLogLine = 64 * 1024;
inline constexpr std::string_view kLogLineCut = " [line cut: longer than 65536 bytes]";
static_assert(kMaxLogLine == 65536, "kLogLineCut names the limit");

// A bounded single-producer, single-consumer queue that the producer closes when it is done.
class LogQueue {
 public:
  explicit LogQueue(size_t capacity = 100) : capacity_(capacity) {}
  // Waits for room; false when the context ended first (the entry is not queued).
  bool push(const base::Context& ctx, LogEntry e);
  enum class Pop { Entry, Closed, Done };
  // Next entry into `out`; Closed once the producer closed the queue and it is drained; Done
  // when the context ended first.
  Pop pop(const base::Context& ctx, LogEntry& out);
  void close();
  size_t capacity() const { return capacity_; }
  // The most entries it ever held at once.
  size_t highWater() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LogEntry> q_;
  size_t capacity_;
  size_t high_ = 0;
  bool closed_ = false;
};

// Splits a byte stream into lines: "\n" ends a line, a "\r" before it is dropped, and a line
// longer than kMaxLogLine keeps its first kMaxLogLine bytes (whole UTF-8 characters) followed
// by kLogLineCut.
class LineSplitter {
 public:
  // Calls `onLine` for each complete line; false when `onLine` said stop.
  template <class F>
  bool feed(std::string_view data, F&& onLine);
  // The last line without line feed, if any.
  template <class F>
  bool finish(F&& onLine);

 private:
  // Keeps what fits of `part` of an over-long line.
  void keep(std::string_view part);
  template <class F>
  bool emit(F&& onLine);

  std::string buf_;
  bool cut_ = false;  // the line in buf_ had more than buf_ holds
};

class LogCollector {
 public:
  // Containers whose log cannot be read are noted on `reporter` and skipped.
  LogCollector(const k8s::Client& client, base::Reporter& reporter)
      : client_(&client), reporter_(&reporter) {}

  base::Result<std::vector<LogEntry>> GetQuillfenLogs(const base::Context& ctx,
                                                      const std::string& ns,
                                                      const LogFilter& filter) const;
  base::Result<std::vector<LogEntry>> GetPodLogs(const base::Context& ctx, const std::string& pod,
                                                 const std::string& ns,
                                                 const LogFilter& filter) const;
  // Producer side of `out`: closes it on every return.
  base::Result<void> StreamPodLogs(const base::Context& ctx, const std::string& pod,
                                   const std::string& container, const std::string& ns,
                                   const LogFilter& filter, LogQueue& out) const;
  base::Result<std::vector<Event>> GetCriticalEvents(const base::Context& ctx,
                                                     const std::string& ns,
                                                     base::Duration window) const;

  base::Result<std::vector<LogEntry>> getPodContainerLogs(const base::Context& ctx,
                                                          const std::string& pod,
                                                          const std::string& container,
                                                          const std::string& ns,
                                                          const LogFilter& filter) const;

 private:
  const k8s::Client* client_;
  base::Reporter* reporter_;
};

using LogSink = std::function<void(const LogEntry&)>;

// `logs --follow` of one pod: one container (the named one, or the pod's only one) streamed by a
// producer thread into a queue of 100 entries that this thread drains into `onEntry`. A broken
// stream's error reaches `onStreamError` after every entry read before it. Ends with the stream
// (no error) or with the context (its error).
base::Result<void> followPodLogs(const base::Context& ctx, const k8s::Client& client,
                                 base::Reporter& reporter, const std::string& ns,
                                 const std::string& pod, const std::string& container,
                                 const LogFilter& filter, const LogSink& onEntry,
                                 const std::function<void(const base::Error&)>& onStreamError);

// `logs --follow` of every pod: the newest lines at every tick, each line once. Runs until the
// context ends and returns its error.
base::Result<void> followAllLogs(const base::Context& ctx, const k8s::Client& client,
                                 base::Reporter& reporter, const std::string& ns, LogFilter filter,
                                 Ticker& ticker, const LogSink& onEntry,
                                 const std::function<void(const base::Error&)>& onError);

LogEntry parseLogLine(std::string_view line, const std::string& pod, const std::string& container);
std::string extractLogLevel(std::string_view text);
bool shouldIncludeLogEntry(const LogEntry& e, const LogFilter& f);
void sortAndFilterLogs(std::vector<LogEntry>& entries, const LogFilter& f);
bool isCriticalEvent(const base::Json& event);

// ---------------------------------------------------------------------------------------------

inline void LineSplitter::keep(std::string_view part) {
  if (!cut_) {
    size_t room = kMaxLogLine + 1 - buf_.size();  // one more, for a "\r" before the line feed
    if (part.size() <= room) {
      buf_.append(part);
      return;
    }
    buf_.append(part.substr(0, room));
    cut_ = true;
  }
}

template <class F>
bool LineSplitter::emit(F&& onLine) {
  if (!cut_ && !buf_.empty() && buf_.back() == '\r') buf_.pop_back();
  if (cut_ || buf_.size() > kMaxLogLine) {
    // Back to a whole character: the cut must not leave half of one.
    size_t end = kMaxLogLine;
    size_t lead = end;
    while (lead > 0 && (static_cast<unsigned char>(buf_[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      auto b = static_cast<unsigned char>(buf_[lead - 1]);
      size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (lead - 1 + len > end) end = lead - 1;
    }
    buf_.resize(end);
    buf_.append(kLogLineCut);
  }
  bool go = onLine(std::string_view(buf_));
  buf_.clear();
  cut_ = false;
  return go;
}

template <class F>
bool LineSplitter::feed(std::string_view data, F&& onLine) {
  while (!data.empty()) {
    auto nl = data.find('\n');
    if (nl == std::string_view::npos) {
      keep(data);
      return true;
    }
    bool go;
    if (buf_.empty() && nl <= kMaxLogLine + 1) {
      // The usual case: a whole line within this piece, passed on without a copy.
      std::string_view line = data.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() <= kMaxLogLine) {
        go = onLine(line);
      } else {
        keep(data.substr(0, nl));
        go = emit(onLine);
      }
    } else {
      keep(data.substr(0, nl));
      go = emit(onLine);
    }
    data.remove_prefix(nl + 1);
    if (!go) return false;
  }
  return true;
}

template <class F>
bool LineSplitter::finish(F&& onLine) {
  if (buf_.empty()) return true;
  return emit(onLine);
}

}  // namespace quillfen::observe
