#pragma once
// Text forms shared by every command's output: lists and maps as Go's %v prints them,
// durations in hour-minute-second notation, RFC 3339 time points.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillfen::base {

// [a b c]
std::string formatList(const std::vector<std::string>& items);
// map[k1:v1 k2:v2], keys ascending.
std::string formatMap(const std::map<std::string, std::string>& m);
// "text" with Go-style escapes (%q).
std::string quote(std::string_view s);

using Duration = std::chrono::nanoseconds;
// 1h0m0s, 5m3s, 45s, 500ms, 1.5s, 0s.
std::string formatDuration(Duration d);
// The compact age of an object: 59s, 59m, 23h, 1d, in the largest unit it reaches.
enum class AgeRounding {
  TowardZero,  // 90s is "1m" (the pod views)
  Nearest,     // 90s is "2m", halves to even (`deploy status`)
};
std::string formatAge(Duration d, AgeRounding rounding = AgeRounding::TowardZero);
// Accepts sequences of <number><unit> with units ns, us, µs, ms, s, m, h; an optional sign.
Result<Duration> parseDuration(std::string_view text);

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;
// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped ("Z" zone).
// The zero time (default TimePoint{} is the Unix epoch, so callers pass std::nullopt).
std::string formatRFC3339(std::optional<TimePoint> t);
// RFC 3339 with whole seconds.
std::string formatRFC3339Seconds(TimePoint t);
Result<TimePoint> parseRFC3339(std::string_view text);

// A time as RFC 3339 writes it: the instant (UTC seconds and nanoseconds) and the offset it was
// written with. Reaches from year 1 to 9999, unlike TimePoint.
struct DateTime {
  std::chrono::sys_seconds utc;
  int32_t nanos = 0;
  int32_t offset = 0;  // seconds east of UTC; 0 for "Z"
};
// The one RFC 3339 reader: YYYY-MM-DD, "T" (or "t" or a blank), hh:mm:ss, an optional
// fraction (up to nine digits kept), "Z" or ±hh:mm. A date or time that does not exist is
// refused.
std::optional<DateTime> parseDateTime(std::string_view text);
// 15:04:05 in local time.
std::string formatClock(TimePoint t);

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool validUTF8(std::string_view s);
// A value from outside (a server, a token) as one line that cannot steer a terminal: control
// characters (C0 with tab, CR and LF, DEL, and C1 as UTF-8) become "\xNN" or "\u00NN".
std::string visibleText(std::string_view s);

std::string trimSpace(std::string_view s);
std::string toUpper(std::string_view s);
std::string toLower(std::string_view s);
// A boolean setting as the ecosystem's parsers read one: 1, t, T, TRUE, true, True and their
// false counterparts 0, f, F, FALSE, false, False; nullopt for anything else.
std::optional<bool> parseBool(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& items, std::string_view sep);

}  // namespace quillfen::base
