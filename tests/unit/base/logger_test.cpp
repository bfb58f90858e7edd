/*
 * Checks which log lines pass the threshold and how they look in the human and JSON forms. Each
 * test builds a `Logger` from options and runs it through `capture`, which swaps in a recording
 * output and returns the text. Lines hold the current time, so whole-line checks use regular
 * expressions in place of fixed strings.
 */
#include "base/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace quillfen::base {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string capture(const Logger& base, const std::function<void(const Logger&)>& fn) {
  // Works on a copy, so the caller's logger keeps its own output and never points at the local
  // `out` after this returns.
  Logger l = base;
  RecordingReporter out;
  l.output = &out;
  fn(l);
  return out.out();
}

TEST(Logger, ThresholdAndUnknownLevels) {
  auto info = Logger::withOptions();
  EXPECT_EQ(capture(info, [](const Logger& l) { l.log("DEBUG", "d"); }), "");
  EXPECT_EQ(capture(info, [](const Logger& l) { l.log("TRACE", "t"); }), "");
  EXPECT_THAT(capture(info, [](const Logger& l) { l.warn("w"); }), HasSubstr("[WARN] w"));
  auto debug = Logger::withOptions({withLevel("DEBUG")});
  // With the threshold at DEBUG the unknown level gets through, and the human form tags it LOG,
  // not TRACE.
  std::string trace = capture(debug, [](const Logger& l) { l.log("TRACE", "t"); });
  EXPECT_TRUE(std::regex_match(trace, std::regex(R"(\[\d\d:\d\d:\d\d\] \[LOG\] t\n)"))) << trace;
}

TEST(Logger, LevelNames) {
  // Matching is exact and case-sensitive: "info" and "WARNING" both fall to `Other`.
  const std::pair<const char*, LogLevel> cases[] = {
      {"DEBUG", LogLevel::Debug}, {"INFO", LogLevel::Info},  {"WARN", LogLevel::Warn},
      {"ERROR", LogLevel::Error}, {"info", LogLevel::Other}, {"WARNING", LogLevel::Other},
      {"TRACE", LogLevel::Other}, {"", LogLevel::Other},
  };
  for (const auto& [name, level] : cases) {
    EXPECT_EQ(parseLogLevel(name), level) << name;
    // Several names map to `Other`, so the way back to the name is checked for the four known
    // levels only.
    if (level != LogLevel::Other) {
      EXPECT_EQ(logLevelName(level), name);
    }
  }
  // An unknown name ranks with DEBUG, as a threshold too.
  EXPECT_EQ(severity(LogLevel::Other), severity(LogLevel::Debug));
  auto trace = Logger::withOptions({withLevel("TRACE")});
  EXPECT_EQ(trace.level, LogLevel::Other);
  EXPECT_THAT(capture(trace, [](const Logger& l) { l.debug("d"); }), HasSubstr("[DEBUG] d"));
  // A JSON line names an unknown level as it was given.
  auto ci = Logger::withOptions({withCiMode(true), withLevel(LogLevel::Debug)});
  EXPECT_THAT(capture(ci, [](const Logger& l) { l.log("TRACE", "t"); }),
              HasSubstr(R"("level":"TRACE")"));
}

TEST(Logger, HumanLineWithComponentColourAndFields) {
  auto l = Logger::withOptions({withComponent("deploy")});
  std::string line = capture(l, [](const Logger& lg) {
    lg.error("Failed to load configuration", {{"error", "no tenant"}});
  });
  // The colour reset comes right after the message, so the fields stay uncoloured. `regex_match`
  // must cover the whole line, which also rules out extra output.
  EXPECT_TRUE(std::regex_match(
      line, std::regex("\x1b\\[31m\\[\\d\\d:\\d\\d:\\d\\d\\] \\[ERROR\\]deploy Failed to load "
                       "configuration\x1b\\[0m error=no tenant\n")))
      << line;
}

TEST(Logger, CIModeWritesJSONLinesWithoutColour) {
  auto l = Logger::withOptions({withComponent("deploy"), withCiMode(true)});
  EXPECT_FALSE(l.useColors);
  std::string line = capture(l, [](const Logger& lg) { lg.info("hello <x>", {{"n", 3}}); });
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(
          R"(\{"timestamp":"\d{4}-\d\d-\d\dT[0-9:.]+Z","level":"INFO","message":"hello \\u003cx\\u003e","component":"deploy","fields":\{"n":3\}\}\n)")))
      << line;
  std::string noFields =
      capture(Logger::withOptions({withCiMode(true)}), [](const Logger& lg) { lg.info("m"); });
  EXPECT_THAT(noFields, Not(HasSubstr("component")));
  EXPECT_THAT(noFields, Not(HasSubstr("fields")));
}

}  // namespace
}  // namespace quillfen::base
