#include "auth/timestamp.h"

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
  int32_t m = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{}{:02d}{}{:02d}", sign, m / 60, colon ? ":" : "", m % 60);
}

}  // namespace

base::TimePoint Timestamp::instant() const {
  using namespace std::chrono;
  using Rep = base::TimePoint::rep;
  constexpr auto maxSec = std::numeric_limits<Rep>::max() / 1'000'000'000 - 1;
  auto s = seconds.time_since_epoch().count();
  if (s >= maxSec) return base::TimePoint::max();
  if (s <= -maxSec) return base::TimePoint::min();
  return base::TimePoint(std::chrono::seconds(s)) + nanoseconds(nanos);
}

Timestamp Timestamp::local(base::TimePoint t) {
  using namespace std::chrono;
  Timestamp out;
  out.seconds = floor<std::chrono::seconds>(t);
  out.nanos = static_cast<int32_t>((t - out.seconds).count());
  out.offset = localZone(out.seconds).first;
  return out;
}

Timestamp Timestamp::localIn(int64_t seconds) {
  auto now = std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
  return local(now + std::chrono::seconds(seconds));
}

std::string formatRFC3339Nano(const Timestamp& t) {
  std::string frac;
  if (t.nanos) {
    frac = fmt::format(".{:09d}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  return wallClock(t, "T") + frac + offsetText(t.offset, true);
}

std::string formatRFC3339(const Timestamp& t) {
  return wallClock(t, "T") + offsetText(t.offset, true);
}

base::Result<Timestamp> parseTimestamp(std::string_view text) {
  auto bad = [&] {
    return base::fail("parsing time " + base::quote(text) + " as RFC 3339: invalid format");
  };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, s;
  if (!num(0, 4, Y) || text.size() < 20 || text[4] != '-' || !num(5, 2, M) || text[7] != '-' ||
      !num(8, 2, D) || (text[10] != 'T' && text[10] != 't') || !num(11, 2, h) || text[13] != ':' ||
      !num(14, 2, m) || text[16] != ':' || !num(17, 2, s)) {
    return bad();
  }
  using namespace std::chrono;
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return bad();
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || text[pos + 3] != ':' || !num(pos + 4, 2, om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    offset = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  Timestamp t;
  t.seconds = sys_days(ymd) + hours(h) + minutes(m) + seconds(s) - seconds(offset);
  t.nanos = nanos;
  t.offset = offset;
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
