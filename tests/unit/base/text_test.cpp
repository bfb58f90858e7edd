/*
 * Pins the text helpers: list, map, duration, age and time formats, JSON output, error wrapping
 * and UTF-8 checks. Most tests are tables of input and exact expected text. Parsers return a
 * result that tests false on bad input, so each test asserts success before it dereferences the
 * value.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"

namespace quillfen::base {
namespace {

using namespace std::chrono_literals;

TEST(Text, ListAndMapForms) {
  EXPECT_EQ(formatList({}), "[]");
  EXPECT_EQ(formatList({"a", "b", "c"}), "[a b c]");
  // The input has k2 first; the output is sorted by key.
  EXPECT_EQ(formatMap({{"k2", "v2"}, {"k1", "v1"}}), "map[k1:v1 k2:v2]");
  EXPECT_EQ(formatMap({}), "map[]");
  EXPECT_EQ(quote("st\"a\nging"), "\"st\\\"a\\nging\"");
}

TEST(Duration, FormatsEveryUnit) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},      {1h, "1h0m0s"},   {5min + 3s, "5m3s"}, {45s, "45s"},
      {500ms, "500ms"}, {1500ms, "1.5s"}, {90min, "1h30m0s"},  {1500us, "1.5ms"},
      {2us, "2µs"},     {7ns, "7ns"},     {-45s, "-45s"},      {25h + 1s, "25h0m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.text;
}

// Only the largest whole unit is kept and the rest is dropped: 3599s is 59m, and 47h is 1d.
TEST(Age, TruncatedTowardZero) {
  struct {
    Duration d;
    const char* want;
  } cases[] = {{59s, "59s"},    {60s, "1m"},    {3599s, "59m"}, {3600s, "1h"},
               {86399s, "23h"}, {86400s, "1d"}, {47h, "1d"},    {59999ms, "59s"}};
  for (const auto& c : cases) EXPECT_EQ(formatAge(c.d), c.want);
}

// A tie goes to the even number: 150s is 2.5 minutes and gives 2m, while 210s is 3.5 and gives 4m.
// The unit is picked before rounding, so 59.6s reads 60s, not 1m.
TEST(Age, RoundedHalfToEven) {
  struct {
    Duration d;
    const char* want;
  } cases[] = {{90s, "2m"},  {150s, "2m"}, {59600ms, "60s"}, {36h, "2d"},
               {30s, "30s"}, {3h, "3h"},   {210s, "4m"}};
  for (const auto& c : cases) EXPECT_EQ(formatAge(c.d, AgeRounding::Nearest), c.want);
}

TEST(Duration, ParsesEveryUnitAndRejectsJunk) {
  struct Case {
    const char* text;
    Duration d;
  } cases[] = {
      {"1h0m0s", 1h},   {"5m3s", 5min + 3s}, {"45s", 45s}, {"500ms", 500ms},
      {"1h30m", 90min}, {"1.5s", 1500ms},    {"2us", 2us}, {"2µs", 2us},
      {"7ns", 7ns},     {"0", 0ns},          {"-2s", -2s}, {"+3m", 3min},
  };
  for (const auto& c : cases) {
    auto r = parseDuration(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.d) << c.text;
  }
  // A number needs a unit, with "0" in the table above as the exception.
  for (const char* badText : {"", "5", "abc", "5x", "1..5s", "s", "-"}) {
    EXPECT_FALSE(parseDuration(badText)) << badText;
  }
  EXPECT_EQ(parseDuration("5").error().text(), "time: missing unit in duration \"5\"");
}

TEST(Time, RFC3339RoundTripAndTrimmedFractions) {
  // An absent time is written as the first instant of year 1.
  EXPECT_EQ(formatRFC3339(std::nullopt), "0001-01-01T00:00:00Z");
  auto t = parseRFC3339("2024-03-05T10:20:30.120000000Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatRFC3339(*t), "2024-03-05T10:20:30.12Z");
  EXPECT_EQ(formatRFC3339Seconds(*t), "2024-03-05T10:20:30Z");
  // The +02:00 offset is taken off, so 12:20:30 comes back as 10:20:30 in UTC.
  auto z = parseRFC3339("2024-03-05T12:20:30+02:00");
  ASSERT_TRUE(z);
  EXPECT_EQ(formatRFC3339(*z), "2024-03-05T10:20:30Z");
  auto nano = parseRFC3339("2024-03-05T10:20:30.000000001Z");
  ASSERT_TRUE(nano);
  EXPECT_EQ(formatRFC3339(*nano), "2024-03-05T10:20:30.000000001Z");
  // Year 2999 lies past 2262, where a signed 64-bit count of nanoseconds from 1970 ends, so this
  // guards against wrapping to an earlier time.
  auto far = parseRFC3339("2999-01-01T00:00:00Z");
  ASSERT_TRUE(far);
  EXPECT_GT(*far, *t);
  for (const char* bad :
       {"2024-03-05", "2024-13-05T10:20:30Z", "2024-03-05T10:20:30", "2024-03-05T10:20:30.Z",
        "2024-03-05T10:20:30Zjunk", "1013-12-15T10:00:00Z", "0000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

TEST(Json, EscapesHTMLAndKeepsOrder) {
  Json j = Json::object();
  j["z"] = "<a & b>";
  j["a"] = Json::array({1, 2});
  EXPECT_EQ(toJsonCompact(j), R"({"z":"\u003ca \u0026 b\u003e","a":[1,2]})");
  EXPECT_EQ(toJsonIndent(j),
            "{\n  \"z\": \"\\u003ca \\u0026 b\\u003e\",\n  \"a\": [\n    1,\n    2\n  ]\n}");
  EXPECT_FALSE(parseJSON("{bad"));
}

struct Payload {
  int code;
};

TEST(Error, WrapsAndFindsTypedCause) {
  Error inner("boom", Payload{42});
  // The payload sits two wraps deep, and `as` must still reach it.
  Error outer = wrap(wrap(inner, "middle"), "failed to create Kubernetes client");
  EXPECT_EQ(outer.text(), "failed to create Kubernetes client: middle: boom");
  ASSERT_NE(outer.as<Payload>(), nullptr);
  EXPECT_EQ(outer.as<Payload>()->code, 42);
  EXPECT_FALSE(Error("x").is<Payload>());
}

TEST(Text, ValidUTF8) {
  for (std::string_view ok : {"", "plain", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
    EXPECT_TRUE(validUTF8(ok)) << ok;
  }
  // Besides cut-off sequences and a stray continuation byte, these hold an overlong slash (c0 af),
  // a surrogate (ed a0 80) and a code point above U+10FFFF (f4 90 80 80).
  for (std::string_view bad :
       {"\xee"
        "ul",
        "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(validUTF8(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillfen::base
