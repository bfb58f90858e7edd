#pragma once
// Container logs of the deployment's pods as levelled, filtered entries, newest first; one
// container followed line by line into a bounded queue; the critical events of a namespace.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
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

// One log line. Raw and Message view the text the line was read from (a chunk of the stream, or
// the LogLines that keeps it), Pod and Container the caller's names, Level one of the fixed level
// names; whoever keeps an entry keeps what it views.
struct LogEntry {
  base::TimePoint timestamp{};
  std::string_view level;
  std::string_view message;
  std::string_view pod;
  std::string_view container;
  std::string_view raw;
  // The line had no timestamp prefix: Timestamp is the local time it was read.
  bool readTime = false;
  // Raw lacks the line's prefix, the API server's own form of Timestamp and a space, which a
  // kept line does not store because rawLine() rebuilds it byte for byte.
  bool prefixDropped = false;
};

// The whole line as received, prefix included.
std::string rawLine(const LogEntry& e);
base::Json toJson(const LogEntry& e);

struct LogFilter {
  std::string level;                     // minimum level; empty: all
  std::optional<base::TimePoint> since;  // nullopt: no bound
  std::optional<base::TimePoint> until;
  int maxLines = 0;  // 0 or less: no limit
  bool follow = false;
  bool previous = false;
  std::vector<std::string> containers;  // empty: every container
  std::vector<std::string> keywords;
};

// The longest log line kept; the rest of a longer line is cut off and kLogLineCut marks it, so
// one runaway line neither hides the container's other lines nor holds its reader's memory.
inline constexpr size_t kMaxLogLine = 64 * 1024;
inline constexpr std::string_view kLogLineCut = " [line cut: longer than 65536 bytes]";
static_assert(kMaxLogLine == 65536, "kLogLineCut names the limit");

// How a kept line's text relates to the line as received.
enum class LineForm : uint8_t {
  Whole,          // the whole line, which is the message
  Stamped,        // the whole line; the message follows its 31-byte timestamp prefix
  PrefixDropped,  // the message only; the prefix is rebuilt from the time
};

// The entries kept from one container's log: the text of each line copied once into large
// blocks, and a 16-byte record per line (time, where its text is, level, form), so that holding
// many lines costs little more than their bytes.
class LogRun {
 public:
  LogRun(std::string pod, std::string container)
      : pod_(std::move(pod)), container_(std::move(container)) {}
  LogRun(const LogRun&) = delete;
  LogRun& operator=(const LogRun&) = delete;

  // Keeps `e` (its text is copied; its pod and container are this run's). Its message must be
  // its raw line or the part after a 31-byte prefix, as parseLogLine makes them.
  void add(const LogEntry& e);
  // Keeps a line read by the collector: `text` as `form` says, `level` an index of kLogLevels.
  void add(base::TimePoint time, std::string_view text, uint8_t level, LineForm form,
           bool readTime);
  size_t size() const { return size_; }
  LogEntry operator[](size_t i) const;
  base::TimePoint time(size_t i) const { return base::TimePoint(base::Duration(line(i).time)); }

 private:
  // size 17 bits | offset in block 20 | block 20 | level 2 | form 2 | read time 1
  struct Line {
    int64_t time;
    uint64_t bits;
  };
  static constexpr size_t kChunkLines = 4096;
  static constexpr size_t kMaxBlock = size_t{1} << 20;
  const Line& line(size_t i) const { return chunks_[i / kChunkLines][i % kChunkLines]; }

  std::string pod_;
  std::string container_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;  // of the last block
  size_t room_ = 0;
  size_t nextBlock_ = 64 * 1024;
  // Records in fixed chunks: growing never copies them nor holds two arrays at once.
  std::vector<std::unique_ptr<Line[]>> chunks_;
  size_t size_ = 0;
};

// The level names, most severe first; a kept line's level is an index of this.
inline constexpr std::string_view kLogLevels[] = {"ERROR", "WARN", "INFO", "DEBUG"};

// The kept entries of several containers, newest first across all of them (equal times in
// reading order: earlier container, then earlier line), at most a limit. Entries view this.
// Iterating merges the runs as it goes: nothing per line is held for the order.
class LogLines {
 public:
  LogLines() = default;
  // Takes the runs in reading order; a limit of 0 or less keeps every entry.
  LogLines(std::vector<std::unique_ptr<LogRun>> runs, int limit);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  class iterator {
   public:
    using value_type = LogEntry;
    using difference_type = std::ptrdiff_t;
    // At the first entry (i 0) or past the last (i size()).
    iterator(const LogLines* l, size_t i);
    LogEntry operator*() const { return (*top_.run)[top_.at]; }
    iterator& operator++();
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    // A stretch of one run whose times never fall, read backwards a block of equal times at a
    // time, each block forwards.
    struct Cursor {
      const LogRun* run;
      uint32_t stretch;  // for equal times: the earlier stretch first
      uint32_t start;
      uint32_t blockStart;
      uint32_t blockEnd;
      uint32_t at;
      base::TimePoint time;
    };
    static bool later(const Cursor& a, const Cursor& b);
    void blockBefore(Cursor& c, uint32_t end);
    friend class LogLines;

    const LogLines* l_;
    size_t i_;
    Cursor top_{};              // the entry at i_
    std::vector<Cursor> heap_;  // the other stretches
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size_}; }

  // Random access, for tests and small lists: the order is made on first use.
  LogEntry operator[](size_t i) const;
  LogEntry front() const { return (*this)[0]; }
  LogEntry back() const { return (*this)[size() - 1]; }

 private:
  struct Stretch {
    const LogRun* run;
    uint32_t start;
    uint32_t end;
  };
  std::vector<std::unique_ptr<LogRun>> runs_;
  std::vector<Stretch> stretches_;
  size_t size_ = 0;
  mutable std::vector<std::pair<const LogRun*, uint32_t>> order_;
};

// A bounded single-producer, single-consumer queue that the producer closes when it is done.
class LogQueue {
 public:
  explicit LogQueue(size_t capacity = 100) : capacity_(capacity) {}
  // Waits for room; false when the context ended first (the entry is not queued). The queue
  // keeps a copy of the entry's text; its pod and container must outlive the queue.
  bool push(const base::Context& ctx, const LogEntry& e);
  enum class Pop { Entry, Closed, Done };
  // Next entry into `out`, valid until the next pop; Closed once the producer closed the queue
  // and it is drained; Done when the context ended first.
  Pop pop(const base::Context& ctx, LogEntry& out);
  void close();
  size_t capacity() const { return capacity_; }
  // The most entries it ever held at once.
  size_t highWater() const;

 private:
  struct Held {
    LogEntry entry;
    std::string text;
    size_t messageAt = 0;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Held> q_;
  std::string popped_;  // the text of the entry last handed out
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

// One container's log turned into kept lines as its chunks arrive: split, timestamp, level and
// filter, each line copied once into the run.
class LogReader {
 public:
  LogReader(LogRun& run, const LogFilter& filter);
  void feed(std::string_view chunk);
  // The last line without line feed, if any.
  void finish();

 private:
  void onLine(std::string_view line);

  LogRun* run_;
  LogFilter filter_;
  uint8_t levels_;  // bit i: level i passes
  LineSplitter splitter_;
};

class LogCollector {
 public:
  // Containers whose log cannot be read are noted on `reporter` and skipped.
  LogCollector(const k8s::Client& client, base::Reporter& reporter)
      : client_(&client), reporter_(&reporter) {}

  base::Result<LogLines> getQuillfenLogs(const base::Context& ctx, const std::string& ns,
                                         const LogFilter& filter) const;
  base::Result<LogLines> getPodLogs(const base::Context& ctx, const std::string& pod,
                                    const std::string& ns, const LogFilter& filter) const;
  // Producer side of `out`: closes it on every return.
  base::Result<void> streamPodLogs(const base::Context& ctx, const std::string& pod,
                                   const std::string& container, const std::string& ns,
                                   const LogFilter& filter, LogQueue& out) const;
  base::Result<std::vector<Event>> getCriticalEvents(const base::Context& ctx,
                                                     const std::string& ns,
                                                     base::Duration window) const;

  // The container's selected lines, in the order read.
  base::Result<std::unique_ptr<LogRun>> getPodContainerLogs(const base::Context& ctx,
                                                            const std::string& pod,
                                                            const std::string& container,
                                                            const std::string& ns,
                                                            const LogFilter& filter) const;

 private:
  // (pod, container) pairs.
  std::vector<base::Result<std::unique_ptr<LogRun>>> readContainers(
      const base::Context& ctx, const std::vector<std::pair<std::string, std::string>>& refs,
      const std::string& ns, const LogFilter& filter) const;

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

// The entry views `line`, `pod` and `container`.
LogEntry parseLogLine(std::string_view line, std::string_view pod, std::string_view container);
// "ERROR", "WARN", "INFO" or "DEBUG" (static text).
std::string_view extractLogLevel(std::string_view text);
bool shouldIncludeLogEntry(const LogEntry& e, const LogFilter& f);
// Newest first, equal times in the order given, then cut to the filter's maxLines.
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
