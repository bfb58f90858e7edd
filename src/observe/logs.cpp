#include "observe/logs.h"
#include "base/clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <span>
#include <thread>

#include "base/parallel.h"
#include "k8s/names.h"
#include "k8s/object_types.h"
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
  o.container = container;
  o.timestamps = true;
  o.previous = f.previous;
  o.follow = f.follow;
  if (f.since) o.sinceTime = *f.since;
  if (f.maxLines > 0) o.tailLines = f.maxLines;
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

Json toJson(const LogEntry& e) {
  return Json{{"timestamp", base::formatRFC3339(e.timestamp)},
              {"level", std::string(e.level)},
              {"message", std::string(e.message)},
              {"pod", std::string(e.pod)},
              {"container", std::string(e.container)},
              {"raw", rawLine(e)}};
}

namespace {

// Where `part` starts within `whole`, if it is its tail.
std::optional<size_t> tailOffset(std::string_view whole, std::string_view part) {
  std::less_equal<const char*> le;
  if (le(whole.data(), part.data()) && le(part.data() + part.size(), whole.data() + whole.size()) &&
      part.data() + part.size() == whole.data() + whole.size()) {
    return static_cast<size_t>(part.data() - whole.data());
  }
  return std::nullopt;
}

}  // namespace

bool LogQueue::push(const base::Context& ctx, const LogEntry& e) {
  std::unique_lock lk(mu_);
  while (q_.size() >= capacity_) {
    if (ctx.done()) return false;
    cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
  Held& h = q_.emplace_back();
  h.entry = e;
  // Raw, then Message unless it is Raw's tail; pop points the views at the copy.
  h.text.reserve(e.raw.size() + (tailOffset(e.raw, e.message) ? 0 : e.message.size()));
  h.text.assign(e.raw);
  if (auto at = tailOffset(e.raw, e.message)) {
    h.messageAt = *at;
  } else {
    h.messageAt = h.text.size();
    h.text.append(e.message);
  }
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
  Held& h = q_.front();
  popped_ = std::move(h.text);
  std::string_view text(popped_);
  out = h.entry;
  out.raw = text.substr(0, h.entry.raw.size());
  out.message = text.substr(h.messageAt, h.entry.message.size());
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
namespace {

// The first two letters of the level words, in any case, as bits indexed by the two bytes: one
// test per position rules out almost every place a word could start.
using BigramSet = std::array<uint64_t, 65536 / 64>;
constexpr BigramSet levelBigrams() {
  BigramSet set{};
  for (const char* w : {"ER", "FA", "PA", "WA", "IN", "DE", "DB", "TR"}) {
    for (int lower = 0; lower < 4; ++lower) {
      unsigned a = static_cast<unsigned char>(w[0] + ((lower & 1) ? 'a' - 'A' : 0));
      unsigned b = static_cast<unsigned char>(w[1] + ((lower & 2) ? 'a' - 'A' : 0));
      unsigned key = a | b << 8;
      set[key / 64] |= uint64_t{1} << (key % 64);
    }
  }
  return set;
}
constexpr BigramSet kLevelBigrams = levelBigrams();

// Whether a level word starts at text[i]; may return ERROR (0) at once, else raises `best`
// (0 DEBUG, 1 INFO, 2 WARN).
inline bool errorAt(std::string_view text, size_t i, int& best) {
  switch (upperASCII(text[i])) {
    case 'E':
      return wordAt(text, i, "ERR");
    case 'F':
      return wordAt(text, i, "FATAL");
    case 'P':
      return wordAt(text, i, "PANIC");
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
  return false;
}

// An index of kLogLevels.
uint8_t levelOf(std::string_view text) {
  int best = -1;  // 0 DEBUG, 1 INFO, 2 WARN
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen places at a time: a place is a candidate when its two letters, either case, start
  // a level word (OR 0x20 folds a letter and maps no other byte onto a lower-case letter).
  const __m128i fold = _mm_set1_epi8(0x20);
  auto eq = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  for (; i + 17 <= text.size(); i += 16) {
    __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), fold);
    __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1)), fold);
    __m128i m = _mm_and_si128(eq(b, 'r'), _mm_or_si128(eq(a, 'e'), eq(a, 't')));
    m = _mm_or_si128(m, _mm_and_si128(eq(b, 'a'), _mm_or_si128(_mm_or_si128(eq(a, 'f'), eq(a, 'p')),
                                                               eq(a, 'w'))));
    m = _mm_or_si128(m, _mm_and_si128(eq(b, 'n'), eq(a, 'i')));
    m = _mm_or_si128(m, _mm_and_si128(_mm_or_si128(eq(b, 'e'), eq(b, 'b')), eq(a, 'd')));
    for (unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m)); bits != 0; bits &= bits - 1) {
      if (errorAt(text, i + static_cast<size_t>(__builtin_ctz(bits)), best)) return 0;
    }
  }
#endif
  // Every word is at least three letters long.
  for (; i + 3 <= text.size(); ++i) {
    unsigned key = p[i] | static_cast<unsigned>(p[i + 1]) << 8;
    if (!(kLevelBigrams[key / 64] >> (key % 64) & 1)) continue;
    if (errorAt(text, i, best)) return 0;
  }
  // None found, DEBUG, INFO, WARN.
  static constexpr uint8_t kIndex[] = {2, 3, 2, 1};
  return kIndex[best + 1];
}

}  // namespace

std::string_view extractLogLevel(std::string_view text) {
  return kLogLevels[levelOf(text)];
}

namespace {

// The API server's own prefix, "2006-01-02T15:04:05.000000000Z", read by hand: every line of
// a log carries one. Anything else (another offset or precision, a value out of the usual
// ranges) is left to the general parser, which decides.
std::optional<base::TimePoint> parseStamp(std::string_view s) {
  auto digits = [&](size_t at, size_t n, int& out) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      unsigned d = static_cast<unsigned char>(s[i]) - '0';
      if (d > 9) return false;
      v = v * 10 + static_cast<int>(d);
    }
    out = v;
    return true;
  };
  int y, mo, d, h, mi, sec, ns;
  if (s.size() != 30 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':' || s[19] != '.' || s[29] != 'Z' || !digits(0, 4, y) || !digits(5, 2, mo) ||
      !digits(8, 2, d) || !digits(11, 2, h) || !digits(14, 2, mi) || !digits(17, 2, sec) ||
      !digits(20, 9, ns)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (y < 1900 || y > 2200 || !date.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return base::TimePoint(sys_days(date)) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(ns);
}

// The API server's prefix form of `t`, as parseStamp reads it: 30 bytes.
void stampText(base::TimePoint t, char* out) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day date(day);
  hh_mm_ss<nanoseconds> tod(t - day);
  auto put = [&](size_t at, size_t n, long long v) {
    for (size_t i = at + n; i > at; --i, v /= 10) out[i - 1] = static_cast<char>('0' + v % 10);
  };
  put(0, 4, static_cast<int>(date.year()));
  out[4] = '-';
  put(5, 2, static_cast<unsigned>(date.month()));
  out[7] = '-';
  put(8, 2, static_cast<unsigned>(date.day()));
  out[10] = 'T';
  put(11, 2, tod.hours().count());
  out[13] = ':';
  put(14, 2, tod.minutes().count());
  out[16] = ':';
  put(17, 2, tod.seconds().count());
  out[19] = '.';
  put(20, 9, tod.subseconds().count());
  out[29] = 'Z';
}

struct ParsedLine {
  base::TimePoint time;
  std::string_view message;
  LineForm form;  // PrefixDropped: the prefix was in the form stampText rebuilds
  bool readTime;
};

ParsedLine parseLine(std::string_view line) {
  if (line.size() > 30 && line[30] == ' ') {
    std::string_view prefix = line.substr(0, 30);
    if (auto t = parseStamp(prefix)) return {*t, line.substr(31), LineForm::PrefixDropped, false};
    if (auto t = base::parseRFC3339(prefix)) return {*t, line.substr(31), LineForm::Stamped, false};
  }
  return {base::now(), line, LineForm::Whole, true};
}

// Bit i set: level i of kLogLevels passes a filter of `level`.
uint8_t levelMask(std::string_view level) {
  if (level.empty() || level == "DEBUG") return 0b1111;
  if (level == "INFO") return 0b0111;
  if (level == "WARN") return 0b0011;
  if (level == "ERROR") return 0b0001;
  // Any other name passes only an equal level, and no line has one.
  return 0;
}

bool timeAndKeywordsPass(base::TimePoint t, std::string_view message, const LogFilter& f) {
  if (f.since && t < *f.since) return false;
  if (f.until && t > *f.until) return false;
  if (f.keywords.empty()) return true;
  for (const auto& k : f.keywords) {
    if (containsFold(message, k)) return true;
  }
  return false;
}

}  // namespace

std::string rawLine(const LogEntry& e) {
  if (!e.prefixDropped) return std::string(e.raw);
  std::string out(31 + e.raw.size(), ' ');
  stampText(e.timestamp, out.data());
  if (!e.raw.empty()) std::memcpy(out.data() + 31, e.raw.data(), e.raw.size());
  return out;
}

LogEntry parseLogLine(std::string_view line, std::string_view pod, std::string_view container) {
  ParsedLine p = parseLine(line);
  return LogEntry{.timestamp = p.time,
                  .level = kLogLevels[levelOf(p.message)],
                  .message = p.message,
                  .pod = pod,
                  .container = container,
                  .raw = line,
                  .readTime = p.readTime};
}

bool shouldIncludeLogEntry(const LogEntry& e, const LogFilter& f) {
  if (!f.level.empty() && f.level != e.level) {
    auto level = std::find(std::begin(kLogLevels), std::end(kLogLevels), e.level);
    // A level of another name passes only a filter that passes every level.
    size_t i = level == std::end(kLogLevels) ? 3 : static_cast<size_t>(level - kLogLevels);
    if (!(levelMask(f.level) >> i & 1)) return false;
  }
  return timeAndKeywordsPass(e.timestamp, e.message, f);
}

namespace {

// Positions of `times` newest first, equal times in the order given, at most `limit` (0: all):
// a stable sort, done as a merge of the stretches that are already in time order (a
// container's log is, so the merge has as many inputs as containers).
std::vector<uint32_t> newestFirst(std::span<const base::TimePoint> times, size_t limit) {
  const uint32_t n = static_cast<uint32_t>(times.size());
  if (limit == 0 || limit > n) limit = n;
  // Each stretch is read backwards a block of equal times at a time, each block forwards.
  struct Cursor {
    uint32_t run;    // which stretch, for ties: the earlier one first
    uint32_t start;  // the stretch's first position
    uint32_t blockStart;
    uint32_t blockEnd;
    uint32_t at;
  };
  auto blockBefore = [&](Cursor& c, uint32_t end) {
    uint32_t b = end - 1;
    while (b > c.start && times[b - 1] == times[end - 1]) --b;
    c.blockStart = b;
    c.blockEnd = end;
    c.at = b;
  };
  auto later = [&](const Cursor& a, const Cursor& b) {  // heap order: b comes out first
    if (times[a.at] != times[b.at]) return times[a.at] < times[b.at];
    return a.run > b.run;
  };
  std::vector<Cursor> heap;
  for (uint32_t start = 0, run = 0; start < n; ++run) {
    uint32_t end = start + 1;
    while (end < n && times[end - 1] <= times[end]) ++end;
    Cursor c{run, start, 0, 0, 0};
    blockBefore(c, end);
    heap.push_back(c);
    start = end;
  }
  std::make_heap(heap.begin(), heap.end(), later);
  std::vector<uint32_t> order;
  order.reserve(limit);
  while (order.size() < limit) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Cursor& c = heap.back();
    order.push_back(c.at);
    if (++c.at == c.blockEnd) {
      if (c.blockStart == c.start) {
        heap.pop_back();
        continue;
      }
      blockBefore(c, c.blockStart);
    }
    std::push_heap(heap.begin(), heap.end(), later);
  }
  return order;
}

size_t limitOf(int maxLines) {
  return maxLines > 0 ? static_cast<size_t>(maxLines) : 0;
}

}  // namespace

void sortAndFilterLogs(std::vector<LogEntry>& entries, const LogFilter& f) {
  std::vector<base::TimePoint> times;
  times.reserve(entries.size());
  for (const auto& e : entries) times.push_back(e.timestamp);
  auto order = newestFirst(times, limitOf(f.maxLines));
  times = {};
  // Into a second array: reading the ordered runs backwards and writing in order is far
  // cheaper than moving entries around one array along the permutation's cycles.
  std::vector<LogEntry> out;
  out.reserve(order.size());
  for (uint32_t i : order) out.push_back(entries[i]);
  entries = std::move(out);
}

void LogRun::add(const LogEntry& e) {
  std::string_view text = e.raw;
  LineForm form = tailOffset(e.raw, e.message) == 31 ? LineForm::Stamped : LineForm::Whole;
  if (e.prefixDropped) {
    form = LineForm::PrefixDropped;
  } else if (form == LineForm::Stamped && !e.readTime) {
    // Dropped only where rawLine gives the same bytes back.
    if (auto t = parseStamp(e.raw.substr(0, 30)); t && *t == e.timestamp) {
      form = LineForm::PrefixDropped;
      text = e.message;
    }
  }
  uint8_t level = static_cast<uint8_t>(
      std::find(std::begin(kLogLevels), std::end(kLogLevels), e.level) - kLogLevels);
  add(e.timestamp, text, level < 4 ? level : 2, form, e.readTime);
}

namespace {
constexpr unsigned kSizeBits = 17, kOffsetBits = 20, kBlockBits = 20;
constexpr unsigned kOffsetAt = kSizeBits, kBlockAt = kOffsetAt + kOffsetBits;
constexpr unsigned kLevelAt = kBlockAt + kBlockBits, kFormAt = kLevelAt + 2,
                   kReadTimeAt = kFormAt + 2;
constexpr uint64_t mask(unsigned bits) {
  return (uint64_t{1} << bits) - 1;
}
// Longer text is cut to this; the splitter never makes lines that long.
constexpr size_t kMaxKept = mask(kSizeBits);
static_assert(kMaxLogLine + kLogLineCut.size() <= kMaxKept);
}  // namespace

void LogRun::add(base::TimePoint time, std::string_view text, uint8_t level, LineForm form,
                 bool readTime) {
  size_t size = std::min(text.size(), kMaxKept);
  if (room_ < size) {
    size_t block = std::max(nextBlock_, size);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
    used_ = 0;
    room_ = block;
    nextBlock_ = std::min(nextBlock_ * 2, kMaxBlock);
  }
  // An empty line needs no block (there may be none yet) and points nowhere.
  uint64_t where = 0;
  if (size > 0) {
    std::memcpy(blocks_.back().get() + used_, text.data(), size);
    where = static_cast<uint64_t>(used_) << kOffsetAt | static_cast<uint64_t>(blocks_.size() - 1)
                                                            << kBlockAt;
    used_ += size;
    room_ -= size;
  }
  if (size_ % kChunkLines == 0)
    chunks_.push_back(std::make_unique_for_overwrite<Line[]>(kChunkLines));
  chunks_.back()[size_ % kChunkLines] = {
      time.time_since_epoch().count(), size | where | static_cast<uint64_t>(level & 3) << kLevelAt |
                                           static_cast<uint64_t>(form) << kFormAt |
                                           static_cast<uint64_t>(readTime) << kReadTimeAt};
  ++size_;
}

LogEntry LogRun::operator[](size_t i) const {
  const Line& l = line(i);
  size_t size = l.bits & mask(kSizeBits);
  std::string_view text;
  if (size > 0) {
    text = {blocks_[l.bits >> kBlockAt & mask(kBlockBits)].get() +
                (l.bits >> kOffsetAt & mask(kOffsetBits)),
            size};
  }
  auto form = static_cast<LineForm>(l.bits >> kFormAt & 3);
  return LogEntry{
      .timestamp = base::TimePoint(base::Duration(l.time)),
      .level = kLogLevels[l.bits >> kLevelAt & 3],
      .message = form == LineForm::Stamped ? text.substr(std::min<size_t>(31, size)) : text,
      .pod = pod_,
      .container = container_,
      .raw = text,
      .readTime = (l.bits >> kReadTimeAt & 1) != 0,
      .prefixDropped = form == LineForm::PrefixDropped};
}

LogLines::LogLines(std::vector<std::unique_ptr<LogRun>> runs, int limit) : runs_(std::move(runs)) {
  size_t total = 0;
  for (const auto& r : runs_) {
    const uint32_t n = static_cast<uint32_t>(r->size());
    total += n;
    for (uint32_t start = 0; start < n;) {
      uint32_t end = start + 1;
      base::TimePoint last = r->time(start);
      for (; end < n; ++end) {
        base::TimePoint t = r->time(end);
        if (t < last) break;
        last = t;
      }
      stretches_.push_back({r.get(), start, end});
      start = end;
    }
  }
  size_ = limit > 0 ? std::min(total, static_cast<size_t>(limit)) : total;
}

// Heap order: b comes out first.
bool LogLines::iterator::later(const Cursor& a, const Cursor& b) {
  if (a.time != b.time) return a.time < b.time;
  return a.stretch > b.stretch;
}

void LogLines::iterator::blockBefore(Cursor& c, uint32_t end) {
  uint32_t b = end - 1;
  c.time = c.run->time(b);
  while (b > c.start && c.run->time(b - 1) == c.time) --b;
  c.blockStart = b;
  c.blockEnd = end;
  c.at = b;
}

LogLines::iterator::iterator(const LogLines* l, size_t i) : l_(l), i_(i) {
  if (i_ >= l_->size_) return;
  heap_.reserve(l_->stretches_.size());
  for (uint32_t k = 0; k < l_->stretches_.size(); ++k) {
    const Stretch& s = l_->stretches_[k];
    Cursor c{s.run, k, s.start, 0, 0, 0, {}};
    blockBefore(c, s.end);
    heap_.push_back(c);
  }
  std::make_heap(heap_.begin(), heap_.end(), later);
  std::pop_heap(heap_.begin(), heap_.end(), later);
  top_ = heap_.back();
  heap_.pop_back();
}

LogLines::iterator& LogLines::iterator::operator++() {
  if (++i_ >= l_->size_) {
    heap_ = {};
    return *this;
  }
  bool more = true;
  if (++top_.at == top_.blockEnd) {
    if (top_.blockStart == top_.start) {
      more = false;
    } else {
      blockBefore(top_, top_.blockStart);
    }
  }
  if (!more) {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    top_ = heap_.back();
    heap_.pop_back();
    return *this;
  }
  // Often the same stretch goes on; otherwise it trades places with the heap's first.
  if (heap_.empty() || !later(top_, heap_[0])) return *this;
  std::swap(top_, heap_[0]);
  const size_t n = heap_.size();
  for (size_t at = 0;;) {
    size_t child = 2 * at + 1;
    if (child >= n) break;
    if (child + 1 < n && later(heap_[child], heap_[child + 1])) ++child;
    if (!later(heap_[at], heap_[child])) break;
    std::swap(heap_[at], heap_[child]);
    at = child;
  }
  return *this;
}

LogEntry LogLines::operator[](size_t i) const {
  if (order_.empty()) {
    order_.reserve(size_);
    for (auto it = begin(); it != end(); ++it) order_.emplace_back(it.top_.run, it.top_.at);
  }
  return (*order_[i].first)[order_[i].second];
}

bool isCriticalEvent(const Json& event) {
  k8s::EventType type = k8s::eventTypeOf(event).value;
  if (type == k8s::EventType::Warning || type == k8s::EventType::Error) return true;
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

Result<std::unique_ptr<LogRun>> LogCollector::getPodContainerLogs(const base::Context& ctx,
                                                                  const std::string& pod,
                                                                  const std::string& container,
                                                                  const std::string& ns,
                                                                  const LogFilter& filter) const {
  auto run = std::make_unique<LogRun>(pod, container);
  LogReader reader(*run, filter);
  bool received = false;
  // Read as a stream so a large log is never held whole, only its selected lines.
  LogFilter once = filter;
  once.follow = false;
  auto r = client_->rest->streamPodLogs(ctx, ns, pod, logOptions(container, once),
                                        [&](std::string_view data) {
                                          received = true;
                                          reader.feed(data);
                                          return true;
                                        });
  if (!r) {
    if (received) return fail(r.error(), "error reading logs");
    return fail(r.error(), "failed to get logs");
  }
  reader.finish();
  return run;
}

LogReader::LogReader(LogRun& run, const LogFilter& filter)
    : run_(&run), filter_(filter), levels_(levelMask(filter.level)) {}

void LogReader::onLine(std::string_view line) {
  if (line.empty()) return;
  ParsedLine p = parseLine(line);
  uint8_t level = levelOf(p.message);
  if (!(levels_ >> level & 1) || !timeAndKeywordsPass(p.time, p.message, filter_)) return;
  run_->add(p.time, p.form == LineForm::PrefixDropped ? p.message : line, level, p.form,
            p.readTime);
}

void LogReader::feed(std::string_view chunk) {
  splitter_.feed(chunk, [this](std::string_view line) {
    onLine(line);
    return true;
  });
}

void LogReader::finish() {
  splitter_.finish([this](std::string_view line) {
    onLine(line);
    return true;
  });
}

// Containers are read side by side (streams of one connection where the server speaks HTTP/2)
// and kept, reported and merged in the order of the pods and their containers.
std::vector<Result<std::unique_ptr<LogRun>>> LogCollector::readContainers(
    const base::Context& ctx, const std::vector<std::pair<std::string, std::string>>& refs,
    const std::string& ns, const LogFilter& filter) const {
  return base::parallelMap<Result<std::unique_ptr<LogRun>>>(
      refs.size(),
      [&](size_t i) { return getPodContainerLogs(ctx, refs[i].first, refs[i].second, ns, filter); },
      client_->rest->parallelRequests());
}

Result<LogLines> LogCollector::getQuillfenLogs(const base::Context& ctx, const std::string& ns,
                                               const LogFilter& filter) const {
  auto pods = listProductObjects(ctx, *client_, gvr::kPods, ns);
  if (!pods) return fail(pods.error(), "failed to list pods");
  std::vector<std::pair<std::string, std::string>> refs;
  std::vector<std::string> seen;
  for (const auto& pod : obj::items(*pods)) {
    std::string name = obj::str(pod, {"metadata", "name"});
    for (const auto& c : containerNames(pod)) {
      seen.push_back(c);
      if (!filter.containers.empty() && !contains(filter.containers, c)) continue;
      refs.emplace_back(name, c);
    }
  }
  // A container no pod has is asked for anyway (of the first pod): the server says why there is
  // nothing, where an empty answer would say there were no lines.
  bool unknownAsked = false;
  if (!obj::items(*pods).empty()) {
    std::string first = obj::str(obj::items(*pods)[0], {"metadata", "name"});
    for (const auto& c : filter.containers) {
      if (contains(seen, c)) continue;
      refs.emplace_back(first, c);
      unknownAsked = true;
    }
  }
  auto read = readContainers(ctx, refs, ns, filter);
  std::vector<std::unique_ptr<LogRun>> all;
  std::optional<base::Error> firstFailure;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (!read[i]) {
      reporter_->notice(fmt::format("Warning: failed to get logs for pod {} container {}: {}",
                                    refs[i].first, refs[i].second, read[i].error().text()));
      if (!firstFailure) {
        firstFailure = base::wrap(
            read[i].error(), fmt::format("pod {} container {}", refs[i].first, refs[i].second));
      }
      continue;
    }
    all.push_back(std::move(*read[i]));
  }
  // Nothing read where something was asked for by name (a container, the previous instances) is
  // no empty log: the command fails with the server's reason.
  if (all.empty() && firstFailure && (filter.previous || unknownAsked)) {
    return fail(*firstFailure);
  }
  return LogLines(std::move(all), filter.maxLines);
}

Result<LogLines> LogCollector::getPodLogs(const base::Context& ctx, const std::string& podName,
                                          const std::string& ns, const LogFilter& filter) const {
  if (auto v = k8s::validateObjectName("pod", podName); !v) return fail(v.error());
  auto pod = client_->rest->get(ctx, gvr::kPods, ns, podName);
  if (!pod) return fail(pod.error(), "failed to get pod " + podName);
  std::vector<std::pair<std::string, std::string>> refs;
  auto names = containerNames(*pod);
  for (const auto& c : names) {
    if (!filter.containers.empty() && !contains(filter.containers, c)) continue;
    refs.emplace_back(podName, c);
  }
  // A container the pod does not have is asked for anyway: the server's answer says so.
  for (const auto& c : filter.containers) {
    if (!contains(names, c)) refs.emplace_back(podName, c);
  }
  auto read = readContainers(ctx, refs, ns, filter);
  std::vector<std::unique_ptr<LogRun>> all;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (!read[i])
      return fail(read[i].error(), "failed to get logs for container " + refs[i].second);
    all.push_back(std::move(*read[i]));
  }
  return LogLines(std::move(all), filter.maxLines);
}

Result<void> LogCollector::streamPodLogs(const base::Context& ctx, const std::string& pod,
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
    if (!out.push(ctx, e)) {
      stopped = true;
      return false;
    }
    return true;
  };
  auto r = client_->rest->streamPodLogs(ctx, ns, pod, logOptions(container, filter),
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

Result<std::vector<Event>> LogCollector::getCriticalEvents(const base::Context& ctx,
                                                           const std::string& ns,
                                                           base::Duration window) const {
  auto cutoff = base::now() - window;
  std::vector<Event> out;
  auto l = client_->rest->listPages(ctx, gvr::kEvents, ns, {}, [&](Json& page) {
    for (const auto& o : obj::items(page)) {
      if (!isCriticalEvent(o)) continue;
      Event e = eventFromObject(o);
      if (!e.lastTime || *e.lastTime < cutoff) continue;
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
    auto p = client.rest->get(ctx.withTimeout(std::chrono::seconds(30)), gvr::kPods, ns, pod);
    if (p) {
      const auto& cs = obj::at(*p, {"spec", "containers"});
      if (cs.is_array() && cs.size() == 1) name = obj::str(cs[0], {"name"});
    }
  }
  LogQueue queue(100);
  LogCollector collector(client, reporter);
  Result<void> streamed;
  std::thread producer(
      [&] { streamed = collector.streamPodLogs(ctx, pod, name, ns, filter, queue); });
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
    f.since = mark;
    f.maxLines = 100;
    auto entries = collector.getQuillfenLogs(ctx, ns, f);
    if (!entries) {
      onError(entries.error());
      continue;
    }
    auto newest = mark;
    for (const LogEntry e : *entries) {
      if (e.timestamp <= mark) continue;
      onEntry(e);
      if (e.timestamp > newest) newest = e.timestamp;
    }
    mark = newest;
  }
  return fail(ctx.err());
}

}  // namespace quillfen::observe
