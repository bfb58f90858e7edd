#pragma once
// A moment together with the UTC offset it is written in. The token record keeps its expiry in
// the zone where it was obtained, so it has to survive a write/read round trip with its offset
// and show the zone the operator expects; base::TimePoint alone is UTC-only and cannot hold the
// zero time (year 1) that marks "no expiry recorded".
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"

namespace quillfen::auth {

struct Timestamp {
  // UTC seconds and nanoseconds; the default is the zero time 0001-01-01T00:00:00Z.
  std::chrono::sys_seconds seconds = zeroSeconds();
  int32_t nanos = 0;
  // Seconds east of UTC this time is written and shown in; 0 writes "Z".
  int32_t offset = 0;

  static constexpr std::chrono::sys_seconds zeroSeconds() {
    return std::chrono::sys_days(std::chrono::year(1) / 1 / 1);
  }
  bool isZero() const { return seconds == zeroSeconds() && nanos == 0; }

  // The instant as a TimePoint, clamped to what one can hold (years 1678 to 2262).
  base::TimePoint instant() const;
  // `t` in the local time zone (its offset at that moment).
  static Timestamp local(base::TimePoint t);
  // Now plus `seconds`, in the local zone.
  static Timestamp localIn(int64_t seconds);

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the offset, "Z" for
// UTC: 2025-01-02T15:04:05.5+01:00.
std::string formatRFC3339Nano(const Timestamp& t);
// RFC 3339 with whole seconds.
std::string formatRFC3339(const Timestamp& t);
// Accepts RFC 3339 with optional fraction and "Z" or an offset; keeps the offset.
base::Result<Timestamp> parseTimestamp(std::string_view text);
// "2006-01-02 15:04:05 MST": wall clock in the time's own offset and the zone's name: "UTC"
// for Z, the local zone's abbreviation when the local zone had that offset at that moment, and
// the numeric offset (+0530) otherwise.
std::string formatWithZone(const Timestamp& t);

}  // namespace quillfen::auth
