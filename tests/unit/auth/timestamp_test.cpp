/*
 * Checks that timestamps keep the offset they were written with through parsing and formatting,
 * that malformed text is refused, and that local times follow the process's time zone. The zone
 * tests change the TZ variable for a scope and put it back.
 */
#include "auth/timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace quillfen::auth {
namespace {

// Runs the test body in a given local time zone.
class InZone {
 public:
  explicit InZone(const char* tz) {
    const char* old = std::getenv("TZ");
    // Copied, because the setenv below may invalidate the pointer that getenv returned.
    if (old) old_ = old;
    // Kept apart from the text, since an unset TZ and an empty one mean different things.
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    // The C library rereads TZ here; without the call the old zone could stay in effect.
    tzset();
  }
  ~InZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(Timestamp, RoundTripsKeepingOffsetAndTrimmedFraction) {
  for (const char* text :
       {"2025-03-04T05:06:07Z", "2025-03-04T05:06:07.5Z", "2025-03-04T05:06:07.123456789+05:30",
        "2025-12-31T23:59:59-08:00", "0001-01-01T00:00:00Z"}) {
    auto t = parseTimestamp(text);
    ASSERT_TRUE(t) << text << ": " << t.error().text();
    EXPECT_EQ(formatRFC3339Nano(*t), text);
  }
  auto t = parseTimestamp("2025-03-04T05:06:07.100+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatRFC3339Nano(*t), "2025-03-04T05:06:07.1+01:00");
  EXPECT_EQ(formatRFC3339(*t), "2025-03-04T05:06:07+01:00");
  // The instant ignores how the time was written: 05:06:07.1 at +01:00 is 04:06:07.1 in UTC.
  EXPECT_EQ(t->instant(), *base::parseRFC3339("2025-03-04T04:06:07.1Z"));
  EXPECT_TRUE(parseTimestamp("0001-01-01T00:00:00Z")->isZero());
  EXPECT_TRUE(Timestamp{}.isZero());
  // The zero time is the year 1, so it must sort before the clock's epoch.
  EXPECT_LT(Timestamp{}.instant(), base::TimePoint{});
}

TEST(Timestamp, RejectsMalformedText) {
  for (const char* text :
       {"", "2025-03-04", "2025-03-04 05:06:07Z", "2025-02-30T00:00:00Z", "2025-03-04T05:06:07",
        "2025-03-04T05:06:07+0100", "2025-03-04T05:06:07.Z", "2025-03-04T05:06:07Zjunk"}) {
    EXPECT_FALSE(parseTimestamp(text)) << text;
  }
}

TEST(Timestamp, LocalTimesCarryTheZoneAndShowItsName) {
  {
    InZone zone("UTC");
    auto t = Timestamp::local(*base::parseRFC3339("2025-01-02T03:04:05Z"));
    EXPECT_EQ(formatRFC3339Nano(t), "2025-01-02T03:04:05Z");
    EXPECT_EQ(formatWithZone(t), "2025-01-02 03:04:05 UTC");
  }
  {
    // POSIX counts offsets westward, so "-1" is one hour ahead of UTC: 03:04:05Z shows as 04:04:05
    // in winter and 05:04:05 in summer.
    InZone zone("CET-1CEST,M3.5.0,M10.5.0/3");  // POSIX rule: no tz database needed
    auto winter = Timestamp::local(*base::parseRFC3339("2025-01-02T03:04:05Z"));
    EXPECT_EQ(formatRFC3339Nano(winter), "2025-01-02T04:04:05+01:00");
    EXPECT_EQ(formatWithZone(winter), "2025-01-02 04:04:05 CET");
    auto summer = Timestamp::local(*base::parseRFC3339("2025-07-02T03:04:05Z"));
    EXPECT_EQ(formatWithZone(summer), "2025-07-02 05:04:05 CEST");
    // Written elsewhere: no local name fits, so the offset stands in for it.
    EXPECT_EQ(formatWithZone(*parseTimestamp("2025-01-02T03:04:05+05:30")),
              "2025-01-02 03:04:05 +0530");
    // A time written with Z shows UTC even though the local zone is another.
    EXPECT_EQ(formatWithZone(*parseTimestamp("2025-01-02T03:04:05Z")), "2025-01-02 03:04:05 UTC");
  }
}

}  // namespace
}  // namespace quillfen::auth
