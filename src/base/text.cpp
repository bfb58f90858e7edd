/*
 * Turns lists, maps, durations, times and raw strings into the text forms that commands print, and
 * reads durations, timestamps and booleans back. The functions keep no state of their own, so they
 * can be called in any order. Duration and time writers share the fraction helper. parseRFC3339
 * narrows what parseDateTime accepts to the range of TimePoint, and it and parseDuration pass
 * rejected input through quote, which keeps line breaks out of error messages.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace quillfen::base {

std::string formatList(const std::vector<std::string>& items) {
  return "[" + join(items, " ") + "]";
}

std::string formatMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  return out + "]";
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  // Bytes are taken as unsigned: a signed char of 0x80 or more would compare as negative, fall
  // under 0x20 and break UTF-8 text into escapes.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {
// Fraction digits of v (< unit) scaled to `digits` places, trailing zeros dropped.
std::string fraction(uint64_t v, int digits) {
  // Zero padding keeps the place value: 5 with three digits becomes "005" and so ".005", while 500
  // gives ".5" and 0 gives an empty string.
  std::string f = fmt::format("{:0{}}", v, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return f.empty() ? "" : "." + f;
}
}  // namespace

std::string formatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // INT64_MIN has no positive int64_t counterpart, so the value moves one step towards zero before
  // negation and the step is added back unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Sub-second values use the smallest unit that keeps the integer part non-zero.
    if (u < 1000ULL) {
      out = fmt::format("{}ns", u);
    } else if (u < 1000000ULL) {
      out = fmt::format("{}{}µs", u / 1000, fraction(u % 1000, 3));
    } else {
      out = fmt::format("{}{}ms", u / 1000000, fraction(u % 1000000, 6));
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t frac = u % 1000000000ULL;
    // 3661.5 s splits into h = 1, m = 1, s = 1 and half a second in frac, giving 1h1m1.5s.
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    std::string sec = fmt::format("{}{}s", s, fraction(frac, 9));
    if (h > 0) {
      out = fmt::format("{}h{}m{}", h, m, sec);
    } else if (m > 0) {
      out = fmt::format("{}m{}", m, sec);
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

std::string formatAge(Duration d, AgeRounding rounding) {
  // The unit is divided in floating point and printf rounds the result: 150 s is 2.5 minutes and
  // prints as "2m", whereas 210 s is 3.5 and prints as "4m".
  if (rounding == AgeRounding::Nearest) {
    // printf's %.0f rounds halves to even.
    double s = std::chrono::duration<double>(d).count();
    char buf[64];
    if (s < 60) {
      std::snprintf(buf, sizeof buf, "%.0fs", s);
    } else if (s < 3600) {
      std::snprintf(buf, sizeof buf, "%.0fm", s / 60);
    } else if (s < 86400) {
      std::snprintf(buf, sizeof buf, "%.0fh", s / 3600);
    } else {
      std::snprintf(buf, sizeof buf, "%.0fd", s / 3600 / 24);
    }
    return buf;
  }
  // The cast and the integer divisions cut towards zero, so 119.9 s prints as "1m". A negative age
  // lands in the first branch and stays in seconds.
  long long s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s < 86400) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 3600 / 24) + "d";
}

// Adds up number and unit pairs in nanoseconds: "1h30m" is 1 * 3600e9 + 30 * 60e9 = 5.4e12. Units
// may repeat and come in any order, because nothing tracks which were seen.
Result<Duration> parseDuration(std::string_view text) {
  const std::string orig(text);
  auto bad = [&] { return fail("time: invalid duration " + quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "+0" and "-0" also pass without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    std::string num;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) {
      num += s[i++];
    }
    if (num.empty() || num == "." || std::count(num.begin(), num.end(), '.') > 1) return bad();
    s.remove_prefix(i);
    // A unit runs up to the next digit or dot, so the sign in "1h-5m" becomes part of the unit
    // "h-", which is reported as unknown.
    size_t j = 0;
    while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double scale;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "µs" || unit == "μs") {
      scale = 1e3;
    } else if (unit == "ms") {
      scale = 1e6;
    } else if (unit == "s") {
      scale = 1e9;
    } else if (unit == "m") {
      scale = 60e9;
    } else if (unit == "h") {
      scale = 3600e9;
    } else if (unit.empty()) {
      return fail("time: missing unit in duration " + quote(orig));
    } else {
      return fail("time: unknown unit " + quote(unit) + " in duration " + quote(orig));
    }
    total += std::stold(num) * scale;
    // The limit sits just under the int64_t maximum of about 9.223e18, so the rounding and the
    // negation below cannot overflow.
    if (total > 9.2e18L) return bad();
  }
  auto ns = static_cast<int64_t>(std::llround(total));
  return Duration(neg ? -ns : ns);
}

std::string formatRFC3339(std::optional<TimePoint> t) {
  if (!t) return "0001-01-01T00:00:00Z";
  // Flooring keeps ns non-negative before 1970: half a second before the epoch becomes second -1
  // plus 500,000,000 ns, printed as 23:59:59.5.
  auto secs = std::chrono::floor<std::chrono::seconds>(*t);
  auto ns = (*t - secs).count();
  std::time_t tt = secs.time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf) + (ns ? fraction(static_cast<uint64_t>(ns), 9) : "") + "Z";
}

std::string formatRFC3339Seconds(TimePoint t) {
  return formatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

std::optional<DateTime> parseDateTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  if (text.size() < 20) return std::nullopt;
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int yr, mon, dy, h, m, s;
  // The separators are read by index without bounds checks, because the text has at least 20
  // characters: 19 for date and time and one for the zone.
  if (!num(0, 4, yr) || text[4] != '-' || !num(5, 2, mon) || text[7] != '-' || !num(8, 2, dy) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !num(11, 2, h) ||
      text[13] != ':' || !num(14, 2, m) || text[16] != ':' || !num(17, 2, s)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year(yr), month(static_cast<unsigned>(mon)), day(static_cast<unsigned>(dy))};
  // ok() rejects dates such as 30 February. A leap second written as :60 is refused as well.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      // Digits after the ninth are consumed but dropped, which truncates rather than rounds.
      // Shorter fractions are scaled up afterwards: ".25" gives 25, then seven multiplications by
      // ten make 250,000,000.
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || text[pos + 3] != ':' || !num(pos + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // A positive offset is ahead of UTC, so the return below subtracts it: 12:00 at +02:00 has
    // offset 7200 and becomes 10:00 UTC.
    offset = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  return DateTime{sys_days(ymd) + hours(h) + minutes(m) + seconds(s) - seconds(offset), nanos,
                  offset};
}

Result<TimePoint> parseRFC3339(std::string_view text) {
  auto dt = parseDateTime(text);
  if (!dt) return fail("parsing time " + quote(text) + ": not RFC 3339");
  using namespace std::chrono;
  // Nanosecond time points span 1678 to 2262. Later instants (long-lived credentials) read as
  // the latest representable one; earlier ones are junk, and are refused rather than wrapped.
  int y = static_cast<int>(year_month_day(floor<days>(dt->utc)).year());
  // The year is taken in UTC, with the offset applied. Both bounds are tested before the
  // conversion to nanoseconds, which would overflow for distant years.
  if (y >= 2262) return TimePoint::max();
  if (y < 1678) return fail("parsing time " + quote(text) + ": year out of range");
  return TimePoint(dt->utc) + nanoseconds(dt->nanos);
}

std::string formatClock(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    // 0xC0 and 0xC1 could start only overlong forms and 0xF5 upwards would exceed U+10FFFF, so
    // these lead bytes reach the refusal, as does a stray continuation byte.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The lead byte alone does not settle this: E0 80 80 decodes to 0, too small for three bytes,
    // and ED A0 80 decodes to 0xD800, a surrogate.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  // The inner cast matters, because passing a negative char to toupper is undefined.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == no) return false;
  }
  return std::nullopt;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Yields one piece more than there are separators: "a,,b" split at commas gives "a", "" and "b",
  // and empty input gives one empty string, not an empty list.
  while (true) {
    size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? s.npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string visibleText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += fmt::format("\\u00{:02x}", static_cast<unsigned char>(s[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace quillfen::base
