// Log reading, filtering and streaming, and critical events, against the fake API server.
#include "observe/logs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "support/memory_cluster.h"
#include "support/observe_fixtures.h"
#include "support/test_context.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;

using base::Json;
using namespace obs;
using namespace std::chrono_literals;

// Reads a fixed time from an RFC 3339 literal. The parse result is unwrapped without a check, so
// pass only text known to be valid. The tests use these fixed times wherever the expected result
// depends on exact timestamps.
base::TimePoint at(const char* text) {
  return base::parseRFC3339(text).value();
}

TEST(ParseLogLine, TimestampPrefix) {
  // The stamp takes 30 bytes (19 up to the seconds, a dot, nine digits and Z) and a space follows
  // at index 30, so the message starts at index 31. The level is read from the text, where "warn"
  // comes back as the upper-case WARN.
  auto e = observe::parseLogLine("2024-05-01T10:00:00.123456789Z level=warn msg=x", "p", "c");
  EXPECT_EQ(e.timestamp, at("2024-05-01T10:00:00.123456789Z"));
  EXPECT_EQ(e.level, "WARN");
  EXPECT_EQ(e.message, "level=warn msg=x");
  // raw still holds the prefix that message has lost.
  EXPECT_EQ(e.raw, "2024-05-01T10:00:00.123456789Z level=warn msg=x");
  EXPECT_EQ(e.pod, "p");
  EXPECT_EQ(e.container, "c");
  // readTime false means the timestamp came from the line itself and not from the clock.
  EXPECT_FALSE(e.readTime);
}

TEST(ParseLogLine, WithoutUsablePrefixKeepsWholeLine) {
  // The third text has 30 bytes and then a space, so its shape is right and only the parse of the
  // stamp can reject it. "short" ends before the prefix would.
  for (const char* line : {"2024-05-01T10:00:00.123456789Z",        // exactly 30 bytes
                           "2024-05-01T10:00:00.123456789Zxhello",  // byte 30 not a space
                           "not-a-time-but-thirty-bytes-xx hello", "short"}) {
    // Taken before the parse, so it is a lower bound for the fallback timestamp, which is the
    // clock's time while the line is being read.
    auto before = nowTP();
    auto e = observe::parseLogLine(line, "p", "c");
    EXPECT_EQ(e.message, line);
    EXPECT_TRUE(e.readTime);
    EXPECT_GE(e.timestamp, before);
  }
}

// Timestamps are read by hand in the usual form; the general parser must agree on every prefix,
// and decides the ones the hand reading leaves to it.
TEST(ParseLogLine, TimestampAgreesWithTheGeneralParser) {
  // Several stamps sit one step past a limit: 29 February exists in 2024 but not in 2023, April
  // ends on the 30th, and hour 24, minute 60 and second 60 are each one too many. No verdict is
  // written down here, because the general parser supplies it for each stamp.
  for (const char* stamp : {
           "2024-05-01T10:00:00.123456789Z",
           "2024-02-29T23:59:59.999999999Z",
           "2023-02-29T00:00:00.000000000Z",  // no such day
           "2024-04-31T00:00:00.000000000Z",
           "2024-12-31T24:00:00.000000000Z",
           "2024-12-31T23:60:00.000000000Z",
           "2016-12-31T23:59:60.000000000Z",
           "1970-01-01T00:00:00.000000000Z",
           "2261-12-31T23:59:59.999999999Z",
           "2024-05-01T10:00:00.1234+02:00",  // another 30-byte form
           "2024-05-01T10:00:00.12345678Zz",
           "2024-05-01t10:00:00.123456789z",
           "2024-5-01T10:00:00.1234567890Z",
           "+024-05-01T10:00:00.12345678Z",
       }) {
    std::string line = std::string(stamp) + " msg";
    auto e = observe::parseLogLine(line, "p", "c");
    auto want = base::parseRFC3339(stamp);
    // The two must agree on refusal as well: readTime is set exactly when parseRFC3339 rejects the
    // stamp.
    EXPECT_EQ(!e.readTime, bool(want)) << stamp;
    // Both conditions are needed. want may not be dereferenced after a failed parse, and a
    // disagreement has already been reported by the check above.
    if (want && !e.readTime) {
      EXPECT_EQ(e.timestamp, *want) << stamp;
      EXPECT_EQ(e.message, "msg");
    }
  }
}

// The newest-first merge is a stable sort by time, whatever the order of the lines: equal
// times keep their order across containers and within one, and the limit cuts after merging.
TEST(NewestFirst, SameAsAStableSortOfEveryLine) {
  // A fixed seed gives the same rounds on every run, so a failure reported as "round r at i" can
  // be reproduced.
  std::mt19937 rng(7);
  auto t0 = at("2024-05-01T10:00:00Z");
  for (int round = 0; round < 40; ++round) {
    // Mostly ordered containers with repeated times, some lines out of order.
    std::vector<std::vector<std::string>> texts(1 + rng() % 4);
    std::vector<std::vector<base::TimePoint>> times(texts.size());
    for (size_t c = 0; c < texts.size(); ++c) {
      // Seconds after t0 for the current line. It carries over from line to line, which keeps a
      // container mostly in order.
      int t = 0;
      for (int i = 0, n = static_cast<int>(rng() % 30); i < n; ++i) {
        // About one step in five goes back by 0 to 3 seconds and the others go forward by 0 or 1,
        // which yields both repeated times and lines out of order. The cast to int comes before
        // the minus sign, since negating the generator's unsigned value would wrap to a huge
        // number.
        t += rng() % 5 == 0 ? -static_cast<int>(rng() % 4) : static_cast<int>(rng() % 2);
        times[c].push_back(t0 + std::chrono::seconds(t));
        texts[c].push_back("c" + std::to_string(c) + " l" + std::to_string(i));
      }
    }
    // Zero means no limit and is forced in every third round. Other rounds draw 0 to 39, while
    // four containers of up to 29 lines can hold 116, so the limit falls both below and above the
    // number of lines.
    int limit = round % 3 == 0 ? 0 : static_cast<int>(rng() % 40);
    // flat receives the lines container by container in reading order. That makes "equal times
    // keep their order" mean container order first and line order second, which is the same rule
    // the merge of runs has to follow.
    std::vector<observe::LogEntry> flat;
    std::vector<std::unique_ptr<observe::LogRun>> runs;
    for (size_t c = 0; c < texts.size(); ++c) {
      runs.push_back(std::make_unique<observe::LogRun>("p", "c" + std::to_string(c)));
      for (size_t i = 0; i < texts[c].size(); ++i) {
        // Pod and container are left unset on the entry. The run was given both names when it was
        // created, and the container check at the end of the round relies on that.
        observe::LogEntry e{.timestamp = times[c][i], .message = texts[c][i], .raw = texts[c][i]};
        flat.push_back(e);
        runs.back()->add(e);
      }
    }
    // Copied before sortAndFilterLogs runs, because that call reorders and shortens flat itself.
    auto want = flat;
    // The strict comparison matters: entries with equal times compare as equivalent, and
    // stable_sort then leaves them in the order they were added.
    std::stable_sort(want.begin(), want.end(),
                     [](const auto& a, const auto& b) { return a.timestamp > b.timestamp; });
    if (limit > 0 && want.size() > static_cast<size_t>(limit))
      want.resize(static_cast<size_t>(limit));

    observe::sortAndFilterLogs(flat, {.maxLines = limit});
    // The runs are moved into the merged view, so they can't be used after this line.
    observe::LogLines merged(std::move(runs), limit);
    // Fatal checks, because the loop below indexes flat and merged by the size of want.
    ASSERT_EQ(flat.size(), want.size());
    ASSERT_EQ(merged.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(flat[i].raw, want[i].raw) << "round " << round << " at " << i;
      EXPECT_EQ(merged[i].raw, want[i].raw) << "round " << round << " at " << i;
      EXPECT_EQ(merged[i].timestamp, want[i].timestamp);
      // The text starts with the container's name: "c0 l5" up to its first space gives "c0", which
      // the merged entry must report as its container.
      EXPECT_EQ(merged[i].container, want[i].raw.substr(0, want[i].raw.find(' ')));
    }
  }
}

// An empty entry is still a line. The first one is the special case, as nothing has been stored
// before it, and the last one shows that an empty line after a filled one does not repeat or
// swallow its neighbour.
TEST(LogRun, KeepsEmptyLinesFromTheFirstOn) {
  observe::LogRun run("p", "c");
  run.add(observe::LogEntry{});
  run.add(observe::LogEntry{.message = "x", .raw = "x"});
  run.add(observe::LogEntry{});
  ASSERT_EQ(run.size(), 3u);
  EXPECT_EQ(run[0].raw, "");
  EXPECT_EQ(run[1].raw, "x");
  EXPECT_EQ(run[2].raw, "");
}

// A kept line stores no timestamp prefix it can rebuild: what the output shows of it (the
// whole line included) is what was read, whatever the prefix's form.
TEST(LogReader, KeptLinesGiveBackWhatWasRead) {
  // The second line has a prefix and an empty message. In the one with eight digits the stamp is
  // 29 bytes long, so the first of its two spaces falls inside the 30 prefix bytes and the second
  // lands at index 30, where a separator is looked for.
  const std::vector<std::string> lines = {
      "2024-05-01T10:00:00.123456789Z level=warn msg=x",
      "2024-05-01T10:00:00.000000000Z ",
      "1900-01-01T00:00:00.000000001Z first",
      "2200-12-31T23:59:59.999999999Z last",
      "2261-12-31T23:59:59.999999999Z read by the general parser",
      "2024-05-01T10:00:00.1234+02:00 another form",
      "2024-05-01T10:00:00.12345678Z  nine digits needed",
      "no prefix at all",
  };
  std::string stream;
  // Lines end in CR LF, but the expected texts have neither character, so the reader has to strip
  // both.
  for (const auto& l : lines) stream += l + "\r\n";
  observe::LogRun run("p", "c");
  observe::LogReader reader(run, {});
  // Pieces of seven bytes cut through stamps, messages and line ends, so the reader must carry
  // unfinished lines from one feed to the next. substr shortens the last piece by itself.
  for (size_t at = 0; at < stream.size(); at += 7) reader.feed(stream.substr(at, 7));
  reader.finish();
  ASSERT_EQ(run.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    observe::LogEntry kept = run[i];
    // The line parsed on its own serves as the reference for the entry that went through the
    // reader and the run.
    observe::LogEntry read = observe::parseLogLine(lines[i], "p", "c");
    EXPECT_EQ(observe::rawLine(kept), lines[i]);
    EXPECT_EQ(kept.message, read.message) << lines[i];
    EXPECT_EQ(kept.level, read.level) << lines[i];
    EXPECT_EQ(kept.readTime, read.readTime) << lines[i];
    // Without a usable prefix both timestamps come from the clock at two different moments, so
    // they can't be compared.
    if (!read.readTime) {
      EXPECT_EQ(kept.timestamp, read.timestamp) << lines[i];
    }
    EXPECT_EQ(observe::toJson(kept)["raw"], lines[i]);
  }
  // Shows that the first line really was stored without its prefix. Otherwise the checks above
  // could pass on a run that simply keeps whole lines.
  EXPECT_TRUE(run[0].prefixDropped);
}

// The rank of a keyword decides, not its place in the text: "debug: error loading" is ERROR
// although debug comes first, and "trace then Info" is INFO. Matching is by substring, so "no
// errors found" is ERROR and "debugger attached" is DEBUG. Text without a keyword, the empty one
// included, is INFO.
TEST(ExtractLogLevel, FirstKeywordAnywhere) {
  struct {
    const char* text;
    const char* level;
  } cases[] = {{"DBG cache miss", "DEBUG"},
               {"debug: error loading", "ERROR"},
               {"Trace id 7", "DEBUG"},
               {"started", "INFO"},
               {"no errors found", "ERROR"},
               {"warn and error", "ERROR"},
               {"WARNING: disk", "WARN"},
               {"kernel panic", "ERROR"},
               {"information only", "INFO"},
               {"trace then Info", "INFO"},
               {"info, then a warning", "WARN"},
               {"debugger attached", "DEBUG"},
               {"Fatal", "ERROR"},
               {"", "INFO"},
               {"\xc3\xa9rr", "INFO"}};
  for (const auto& c : cases) EXPECT_EQ(observe::extractLogLevel(c.text), c.level) << c.text;
}

// The keyword list taken literally, against texts long enough for the scan to look at many
// places at once, with words at every offset and cut at every end.
TEST(ExtractLogLevel, SameAsTheKeywordListInOrder) {
  // A deliberately simple model of the scan: fold to upper case, then try the words one after
  // another over the whole text.
  auto reference = [](std::string text) -> std::string {
    // Folds ASCII letters and nothing else, so the bytes of é and 0xff stay as they are and no
    // locale plays a part.
    for (auto& c : text) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // The order is the priority. A text with both "warn" and "error" returns at the first row and
    // never gets to WARN.
    static const std::pair<const char*, const char*> kList[] = {
        {"ERROR", "ERROR"}, {"ERR", "ERROR"},    {"FATAL", "ERROR"}, {"PANIC", "ERROR"},
        {"WARN", "WARN"},   {"WARNING", "WARN"}, {"INFO", "INFO"},   {"INFORMATION", "INFO"},
        {"DEBUG", "DEBUG"}, {"DBG", "DEBUG"},    {"TRACE", "DEBUG"}};
    for (const auto& [word, level] : kList) {
      if (text.find(word) != std::string::npos) return level;
    }
    return "INFO";
  };
  // The first eight pieces are whole keywords in mixed case. The others are mostly beginnings and
  // single letters that can join into a word, as "er" and "r" make "err", or stop just short of
  // one. "@" and "`" come directly before "A" and "a" in ASCII, where a careless case fold would
  // go wrong.
  const char* pieces[] = {"Err",   "fatal", "PaNiC",    "warn", "Info", "debug", "DBG",
                          "tRace", "er",    "fa",       "pa",   "wa",   "in",    "de",
                          "db",    "tr",    "x",        " ",    "=",    "E",     "r",
                          "d",     "@",     "\xc3\xa9", "\xff", "`",    "msg=",  "ok"};
  std::mt19937 rng(11);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    // Up to 23 pieces, and zero gives the empty text. A quarter of the draws take a whole keyword
    // from indexes 0 to 7 and the rest take a piece from index 8 on, so a new keyword belongs
    // among the first eight, with both numbers adjusted.
    for (int n = static_cast<int>(rng() % 24); n > 0; --n) {
      // Mostly filler, so that a text often holds one word or none.
      text += pieces[rng() % 4 == 0 ? rng() % 8 : 8 + rng() % (std::size(pieces) - 8)];
    }
    EXPECT_EQ(observe::extractLogLevel(text), reference(text)) << text;
  }
}

// The filter names the lowest severity that passes, so WARN lets ERROR and WARN through. An empty
// filter passes the four levels. The name must match exactly: "warn" and "TRACE" are not known
// filter levels and let nothing through.
TEST(ShouldInclude, LevelTable) {
  struct {
    const char* filter;
    std::vector<std::string> passes;
  } cases[] = {{"", {"ERROR", "WARN", "INFO", "DEBUG"}},
               {"DEBUG", {"ERROR", "WARN", "INFO", "DEBUG"}},
               {"INFO", {"ERROR", "WARN", "INFO"}},
               {"WARN", {"ERROR", "WARN"}},
               {"ERROR", {"ERROR"}},
               {"warn", {}},
               {"TRACE", {}}};
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Tried in the order used by the passes lists, since the vectors are compared element by
    // element.
    for (const char* level : {"ERROR", "WARN", "INFO", "DEBUG"}) {
      observe::LogEntry e{.level = level};
      if (observe::shouldIncludeLogEntry(e, {.level = c.filter})) got.push_back(level);
    }
    EXPECT_EQ(got, c.passes) << c.filter;
  }
}

TEST(ShouldInclude, TimeBoundsInclusiveAndKeywords) {
  auto t = at("2024-05-01T10:00:00Z");
  observe::LogEntry e{.timestamp = t, .level = "INFO", .message = "Connection REFUSED by peer"};
  // since and until both equal the entry's time and it still passes. The next two checks move one
  // bound by a nanosecond, which is enough to shut it out.
  EXPECT_TRUE(observe::shouldIncludeLogEntry(e, {.since = t, .until = t}));
  EXPECT_FALSE(observe::shouldIncludeLogEntry(e, {.since = t + 1ns}));
  EXPECT_FALSE(observe::shouldIncludeLogEntry(e, {.until = t - 1ns}));
  // One matching keyword is enough: "timeout" is absent, but "refused" matches REFUSED without
  // regard to case.
  EXPECT_TRUE(observe::shouldIncludeLogEntry(e, {.keywords = {"timeout", "refused"}}));
  EXPECT_FALSE(observe::shouldIncludeLogEntry(e, {.keywords = {"timeout"}}));
  // A keyword may contain spaces and is looked up as one phrase. The next one differs from the
  // message just by its final "!", so it must fail.
  EXPECT_TRUE(observe::shouldIncludeLogEntry(e, {.keywords = {"Refused BY PEER"}}));
  EXPECT_FALSE(observe::shouldIncludeLogEntry(e, {.keywords = {"connection refused by peer!"}}));
}

TEST(LineSplitter, CarriageReturnsFinalLineAndLimit) {
  observe::LineSplitter s;
  std::vector<std::string> lines;
  // Copies the view into a string, so the collected lines do not depend on the buffer that was
  // fed.
  auto on = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  // "b" has no line end yet and is held back until the next piece completes it as "bc". The blank
  // line in the second piece is delivered as an empty string, and "last" has to wait for finish
  // because no newline follows it.
  EXPECT_TRUE(s.feed("a\r\nb", on));
  EXPECT_TRUE(s.feed("c\n\nlast", on));
  EXPECT_TRUE(s.finish(on));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bc", "", "last"}));

  // At the limit a line is whole; past it, it is cut (never inside a character) and marked,
  // and the lines after it still come.
  const std::string max(observe::kMaxLogLine, 'x');
  // The mark is added after the bytes that are kept, so a cut line may be longer than kMaxLogLine
  // by the length of the mark.
  const std::string cut = std::string(observe::kLogLineCut);
  const std::string e2 = "\xC3\xA9";  // é
  // Besides cuts within one piece and across two, the cases place the two-byte é at the limit.
  // After max - 1 bytes it would straddle the limit and is dropped whole, leaving max - 1 bytes
  // and the mark. After max - 2 bytes it ends exactly at the limit and the line stays uncut. The
  // CR in the first case does not count towards the length.
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  } cases[] = {
      {{max + "\r\nnext\n"}, {max, "next"}},
      {{max.substr(0, 1000), max + "\r\nnext"}, {max + cut, "next"}},
      {{max + "y\n"}, {max + cut}},
      {{max.substr(1), e2 + "tail\nnext\n"}, {max.substr(1) + cut, "next"}},
      {{max.substr(2) + e2, "\n"}, {max.substr(2) + e2}},
  };
  for (const auto& c : cases) {
    // A new splitter for each case, so no held-back text or cut state carries over.
    observe::LineSplitter split;
    lines.clear();
    for (const auto& p : c.pieces) EXPECT_TRUE(split.feed(p, on));
    EXPECT_TRUE(split.finish(on));
    ASSERT_EQ(lines.size(), c.want.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      // Compared with == inside EXPECT_TRUE so that a failure prints the length and not a line of
      // kMaxLogLine bytes.
      EXPECT_TRUE(lines[i] == c.want[i]) << "line " << i << " of " << lines[i].size() << " bytes";
    }
  }
}

// Runs the collector against a fake cluster. Tests put pods and log lines into fc_.api, call lc()
// and inspect the returned entries, the recorded requests or the notes. client_ is obtained from
// fc_ in SetUp and is declared after it, so it is destroyed first.
class LogCollect : public ::testing::Test {
 protected:
  void SetUp() override { client_ = fc_.client(); }
  MemoryCluster fc_;
  k8s::Client client_;
  // Records what the collector reports, with standard output and standard error kept apart.
  base::RecordingReporter notes_;
  // Builds a new collector on each call. In the streaming tests it is created inside the producer
  // thread and lives until the call it makes returns.
  observe::LogCollector lc() { return observe::LogCollector(client_, notes_); }

  // Lines one second apart starting at `start`.
  void write(const std::string& pod, const std::string& container, base::TimePoint start, int n,
             const std::string& text = "line") {
    std::vector<LogLine> lines;
    for (int i = 0; i < n; ++i) {
      lines.push_back({start + std::chrono::seconds(i), text + " " + std::to_string(i)});
    }
    fc_.api.appendLog("q", pod, container, lines);
  }
};

TEST_F(LogCollect, MergedNewestFirstAndCut) {
  fc_.api.put(pod("q", "a-0", "a", "Running", {{"one"}, {"two"}}));
  fc_.api.put(pod("q", "b-0", "b", "Running", {{"three"}}));
  auto t0 = at("2024-05-01T10:00:00Z");
  // Interleaved: container k writes at t0 + 3i + k.
  for (int k = 0; k < 3; ++k) {
    std::vector<LogLine> lines;
    // Over the three containers 3i + k takes each value from 0 to 299 once, so the times are
    // distinct and the merge has exactly one right order.
    for (int i = 0; i < 100; ++i) lines.push_back({t0 + std::chrono::seconds(3 * i + k), "x"});
    const char* names[] = {"one", "two", "three"};
    fc_.api.appendLog("q", k < 2 ? "a-0" : "b-0", names[k], lines);
  }
  auto r = lc().getQuillfenLogs(bg(std::chrono::seconds(30)), "q", {.maxLines = 100});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 100u);
  // The newest line is 3 * 99 + 2 = 299 seconds after t0. A limit of 100 then keeps seconds 299
  // down to 200, which come from both pods.
  EXPECT_EQ(r->front().timestamp, t0 + 299s);
  EXPECT_EQ(r->back().timestamp, t0 + 200s);
  for (size_t i = 1; i < r->size(); ++i) EXPECT_GE((*r)[i - 1].timestamp, (*r)[i].timestamp);

  auto all = lc().getQuillfenLogs(bg(std::chrono::seconds(30)), "q", {});
  EXPECT_EQ(all->size(), 300u);
  auto one = lc().getQuillfenLogs(bg(std::chrono::seconds(30)), "q", {.containers = {"three"}});
  EXPECT_EQ(one->size(), 100u);
  // A container no pod has is asked for all the same: the server's refusal is the answer, not
  // an empty log.
  auto none = lc().getQuillfenLogs(bg(std::chrono::seconds(30)), "q", {.containers = {"nope"}});
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().text(), HasSubstr("nope"));
  // Two containers in each of the first two calls make four requests, the call for "three" adds
  // none for this pod, and the one for "nope" adds the fifth.
  EXPECT_EQ(fc_.api.requestCount("GET", "/api/v1/namespaces/q/pods/a-0/log"), 5);
}

TEST_F(LogCollect, ServerSideTailAndSince) {
  fc_.api.put(pod("q", "a-0", "a", "Running", {{"one"}}));
  auto t0 = at("2024-05-01T10:00:00Z");
  write("a-0", "one", t0, 10);
  auto r = lc().getPodLogs(bg(std::chrono::seconds(30)), "a-0", "q",
                           {.since = t0 + 5500ms, .maxLines = 3});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(r->front().message, "line 9");
  auto reqs = fc_.api.requests();
  // The last recorded request is the log read itself. It has to be looked at before the next call
  // adds more.
  std::string q = reqs.back().query;
  EXPECT_THAT(q, HasSubstr("tailLines=3")) << q;
  EXPECT_THAT(q, HasSubstr("timestamps=true")) << q;
  // The bound of 5.5 seconds is sent rounded down to second 5. Rounding up would make the server
  // hold back lines that the caller asked for. The colons are percent-encoded.
  EXPECT_THAT(q, HasSubstr("sinceTime=2024-05-01T10%3A00%3A05Z")) << q;
  // The server's whole-second since lets line 5 through; the filter drops it.
  auto all = lc().getPodLogs(bg(std::chrono::seconds(30)), "a-0", "q", {.since = t0 + 5500ms});
  EXPECT_EQ(all->size(), 4u);
}

TEST_F(LogCollect, OverlongLineIsCutAndAFailedContainerNotedOnStandardError) {
  fc_.api.put(pod("q", "a-0", "a", "Running", {{"one"}, {"two"}}));
  auto t0 = at("2024-05-01T10:00:00Z");
  // Both lines carry the same time, so the test does not rely on which of them comes first.
  fc_.api.appendLog("q", "a-0", "one", {{t0, "ok"}, {t0, "ERROR " + std::string(70000, 'x')}});
  write("a-0", "two", t0, 2);
  auto one = lc().getPodLogs(bg(std::chrono::seconds(30)), "a-0", "q", {.containers = {"one"}});
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_EQ(one->size(), 2u);
  // The limit covers the line as sent, with its timestamp. The stamp and its space take 31 bytes
  // and "ERROR " takes 6, so kMaxLogLine - 37 of the x characters are left in the message,
  // followed by the mark.
  std::string cut = "ERROR " + std::string(observe::kMaxLogLine - 6 - 31, 'x');
  cut += observe::kLogLineCut;
  const auto& longest = (*one)[0].message.size() > (*one)[1].message.size() ? (*one)[0] : (*one)[1];
  EXPECT_TRUE(longest.message == cut) << longest.message.size();
  // The keyword is at the start of the text, so the cut doesn't cost the line its level.
  EXPECT_EQ(longest.level, "ERROR");
  // A container that cannot be read is skipped across pods, and said on standard error so
  // that standard output stays the command's result.
  fc_.api.addFault({.method = "GET",
                    .path = "/api/v1/namespaces/q/pods/a-0/log",
                    .status = 500,
                    .message = "kubelet down",
                    .times = 1,
                    .queryContains = "container=one"});
  auto all = lc().getQuillfenLogs(bg(std::chrono::seconds(30)), "q", {});
  ASSERT_TRUE(all);
  // The two lines of container two, since the read of container one failed.
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(notes_.out(), "");
  EXPECT_EQ(notes_.err(),
            "Warning: failed to get logs for pod a-0 container one: failed to get logs: kubelet "
            "down\n");
}

TEST_F(LogCollect, MissingPod) {
  // The pod is looked up first, and the error names it. Just the beginning is compared, because
  // the rest is the detail of the failed lookup.
  auto r = lc().getPodLogs(bg(std::chrono::seconds(30)), "gone", "q", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to get pod gone: ")) << r.error().text();
}

TEST_F(LogCollect, StreamDeliversNewLinesAndClosesTheQueue) {
  fc_.api.put(pod("q", "a-0", "a", "Running", {{"one"}}));
  auto t0 = nowTP();
  // Three lines exist but maxLines is 2, so the stream has to start at "old 1".
  write("a-0", "one", t0 - 10s, 3, "old");
  observe::LogQueue q;
  base::Result<void> result;
  auto ctx = bg(std::chrono::seconds(30));
  // The call returns only when the stream ends, so it needs its own thread while this one
  // consumes. result is written there and may not be read before the join.
  std::thread producer([&] {
    result = lc().streamPodLogs(ctx, "a-0", "one", "q", {.maxLines = 2, .follow = true}, q);
  });
  std::vector<std::string> got;
  observe::LogEntry e;
  // Waiting for both old lines proves that the stream is open and its tail has been chosen. Lines
  // appended earlier could count towards the tail of two and push the old ones out.
  while (got.size() < 2 && q.pop(ctx, e) == observe::LogQueue::Pop::Entry)
    got.emplace_back(e.message);
  write("a-0", "one", t0, 2, "new");
  // Ends the followed log. Without it the stream would stay open, waiting for more lines until the
  // context ran out.
  fc_.api.endLog("q", "a-0", "one");
  observe::LogQueue::Pop p;
  while ((p = q.pop(ctx, e)) == observe::LogQueue::Pop::Entry) got.emplace_back(e.message);
  producer.join();
  // p holds the result that ended the loop. Closed tells an orderly end from one caused by the
  // context.
  EXPECT_EQ(p, observe::LogQueue::Pop::Closed);
  EXPECT_TRUE(result) << result.error().text();
  EXPECT_EQ(got, (std::vector<std::string>{"old 1", "old 2", "new 0", "new 1"}));
}

// There is no such pod, so opening fails before a line is queued and no second thread is needed.
// The queue has to be closed on this path too, or a consumer would wait for entries that can't
// come.
TEST_F(LogCollect, StreamOpenFailureClosesTheQueue) {
  observe::LogQueue q;
  auto r =
      lc().streamPodLogs(bg(std::chrono::seconds(30)), "gone", "one", "q", {.follow = true}, q);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to open log stream: ")) << r.error().text();
  observe::LogEntry e;
  EXPECT_EQ(q.pop(bg(std::chrono::seconds(30)), e), observe::LogQueue::Pop::Closed);
}

TEST_F(LogCollect, StreamStopsWhenTheConsumerLeaves) {
  fc_.api.put(pod("q", "a-0", "a", "Running", {{"one"}}));
  // 500 lines are more than the queue takes at once, so a producer whose consumer stops popping
  // has to wait.
  write("a-0", "one", nowTP() - 1h, 500);
  observe::LogQueue q;
  // Shared by reference with the producer, so the cancel below reaches it. The pop uses a context
  // of its own with a time limit, which keeps the test from hanging if nothing arrives.
  base::Context ctx = base::Context::background();
  base::Result<void> result;
  std::thread producer(
      [&] { result = lc().streamPodLogs(ctx, "a-0", "one", "q", {.follow = true}, q); });
  observe::LogEntry e;
  // One entry received means the stream is running, so the cancel meets a working producer and not
  // one that has yet to open.
  ASSERT_EQ(q.pop(bg(std::chrono::seconds(30)), e), observe::LogQueue::Pop::Entry);
  ctx.cancel();
  producer.join();  // the producer was waiting on a full queue and gives up
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "context canceled");
  EXPECT_LE(q.highWater(), 100u);
}

TEST_F(LogCollect, FollowingALargeLogKeepsTheQueueBounded) {
  fc_.api.put(pod("q", "a-0", "a", "Running", {{"one"}}));
  auto t0 = nowTP() - 2h;
  std::vector<LogLine> lines;
  lines.reserve(100000);
  // A line per millisecond spans 100 seconds and starts two hours back, so the whole log lies in
  // the past.
  for (int i = 0; i < 100000; ++i) lines.push_back({t0 + std::chrono::milliseconds(i), "payload"});
  fc_.api.appendLog("q", "a-0", "one", lines);
  // The log is ended before it is read, so following it stops after the last line.
  fc_.api.endLog("q", "a-0", "one");
  observe::LogQueue q;
  auto ctx = base::Context::background().withTimeout(120s);
  // The result is dropped on purpose: the count and the queue's high-water mark are what this test
  // checks.
  std::thread producer(
      [&] { (void)lc().streamPodLogs(ctx, "a-0", "one", "q", {.follow = true}, q); });
  long n = 0;
  observe::LogEntry e;
  while (q.pop(ctx, e) == observe::LogQueue::Pop::Entry) ++n;
  producer.join();
  // Nothing may be lost while the producer waits for room, so the count is exact.
  EXPECT_EQ(n, 100000);
  EXPECT_LE(q.highWater(), 100u);
}

// Warning and Error events are critical whatever their reason, even an empty one. A Normal event
// needs a reason that points to trouble, such as BackOff or FailedAttachVolume. Reasons are
// case-sensitive, so "failed" does not count.
TEST(CriticalEvents, Selection) {
  auto ev = [](const char* type, const char* reason) {
    return Json{{"type", type}, {"reason", reason}};
  };
  EXPECT_TRUE(observe::isCriticalEvent(ev("Normal", "BackOff")));
  EXPECT_FALSE(observe::isCriticalEvent(ev("Normal", "Pulled")));
  EXPECT_TRUE(observe::isCriticalEvent(ev("Warning", "Anything")));
  EXPECT_TRUE(observe::isCriticalEvent(ev("Error", "")));
  EXPECT_TRUE(observe::isCriticalEvent(ev("Normal", "FailedAttachVolume")));
  EXPECT_FALSE(observe::isCriticalEvent(ev("Normal", "failed")));
}

TEST_F(LogCollect, CriticalEventsOfTheWindow) {
  auto now = nowTP();
  fc_.api.put(
      event("q", "recent-warning", "p", "Warning", "Unhealthy", "probe", now - 2min, now - 1min));
  fc_.api.put(
      event("q", "recent-normal", "p", "Normal", "Pulled", "pulled", now - 2min, now - 1min));
  fc_.api.put(event("q", "recent-backoff", "p", "Normal", "BackOff", "b", now - 2min, now - 1min));
  // Its type and reason would qualify, but it was last seen two hours ago and the window is one
  // hour.
  fc_.api.put(event("q", "old", "p", "Warning", "Failed", "old", now - 3h, now - 2h));
  Json noLast = event("q", "no-last", "p", "Warning", "Failed", "x", now, now);
  // Apart from the missing lastTimestamp this event would be selected, so its absence below is due
  // to that field alone.
  noLast.erase("lastTimestamp");
  fc_.api.put(noLast);
  auto r = lc().getCriticalEvents(bg(std::chrono::seconds(30)), "q", 1h);
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> reasons;
  for (const auto& e : *r) reasons.push_back(e.reason);
  // Sorted because this test is about which events are selected, not their order.
  std::sort(reasons.begin(), reasons.end());
  EXPECT_EQ(reasons, (std::vector<std::string>{"BackOff", "Unhealthy"}));
}

}  // namespace
}  // namespace quillfen::testing
