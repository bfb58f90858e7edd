/*
 * Converts between clock instants, timestamps that carry a UTC offset, and their text forms. The
 * seconds stay in UTC throughout; the offset is added only when a wall clock is printed, so
 * changing it alters the display and not the moment. The formatters share wallClock() for date and
 * time and differ in the fraction and zone they append. The system's time zone is consulted in
 * localZone() alone, once to stamp new times and once to find a name for an offset.
 */
#include "auth/timestamp.h"

#include "base/clock.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>
#include <limits>

namespace quillfen::auth {

namespace {

using std::chrono::sys_seconds;

// Offset and abbreviation of the local zone at `utc`.
std::pair<int32_t, std::string> localZone(sys_seconds utc) {
  std::time_t tt = utc.time_since_epoch().count();
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return {0, "UTC"};
  return {static_cast<int32_t>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
}

std::string wallClock(const Timestamp& t, const char* sep) {
  using namespace std::chrono;
  auto wall = t.seconds + seconds(t.offset);
  // Rounding down, not toward zero, keeps the time of day between 0 and 24 hours for moments
  // before 1970 as well.
  auto days = floor<std::chrono::days>(wall);
  year_month_day ymd(days);
  hh_mm_ss hms(wall - days);
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep,
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string offsetText(int32_t offset, bool colon) {
  if (offset == 0 && colon) return "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is split off first, so the divisions see a positive number: -12600 gives 210 minutes,
  // hence "-03:30", or "-0330" without the colon.
  int32_t m = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{}{:02d}{}{:02d}", sign, m / 60, colon ? ":" : "", m % 60);
}

}  // namespace

base::TimePoint Timestamp::instant() const {
  using namespace std::chrono;
  using Rep = base::TimePoint::rep;
  // The spare second leaves room for the nanoseconds added below. The zero time, about -62 billion
  // seconds, lies far beyond the lower bound and becomes TimePoint::min().
  constexpr auto kMaxSec = std::numeric_limits<Rep>::max() / 1'000'000'000 - 1;
  auto s = seconds.time_since_epoch().count();
  if (s >= kMaxSec) return base::TimePoint::max();
  if (s <= -kMaxSec) return base::TimePoint::min();
  return base::TimePoint(std::chrono::seconds(s)) + nanoseconds(nanos);
}

Timestamp Timestamp::local(base::TimePoint t) {
  using namespace std::chrono;
  Timestamp out;
  // Rounding down keeps nanos from going negative: half a second before 1970 becomes second -1
  // with 500000000 nanoseconds.
  out.seconds = floor<std::chrono::seconds>(t);
  out.nanos = static_cast<int32_t>((t - out.seconds).count());
  out.offset = localZone(out.seconds).first;
  return out;
}

Timestamp Timestamp::localIn(int64_t seconds) {
  auto now = base::now();
  return local(now + std::chrono::seconds(seconds));
}

std::string formatRFC3339Nano(const Timestamp& t) {
  std::string frac;
  if (t.nanos) {
    // Nine padded digits keep the place value: 500000000 becomes ".5" and 5 becomes ".000000005".
    // As nanos is not zero here, the trimming stops at a digit.
    frac = fmt::format(".{:09d}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  return wallClock(t, "T") + frac + offsetText(t.offset, true);
}

std::string formatRFC3339(const Timestamp& t) {
  return wallClock(t, "T") + offsetText(t.offset, true);
}

base::Result<Timestamp> parseTimestamp(std::string_view text) {
  // Stored times are written with a "T"; the space some readers allow is no RFC 3339 here.
  auto dt = text.size() > 10 && text[10] == ' ' ? std::nullopt : base::parseDateTime(text);
  if (!dt) return base::fail("parsing time " + base::quote(text) + " as RFC 3339: invalid format");
  Timestamp t;
  t.seconds = dt->utc;
  t.nanos = dt->nanos;
  t.offset = dt->offset;
  return t;
}

std::string formatWithZone(const Timestamp& t) {
  std::string zone;
  if (t.offset == 0) {
    zone = "UTC";
  } else if (auto [off, name] = localZone(t.seconds); off == t.offset && !name.empty()) {
    zone = name;
  } else {
    zone = offsetText(t.offset, false);
  }
  return wallClock(t, " ") + " " + zone;
}

}  // namespace quillfen::auth
