/*
 * Checks reading YAML into `Json` and writing it back, for single documents and for streams.
 * Parsing tests look at the type each scalar resolves to, since that decides whether a written
 * string needs quotes. Round-trip tests then send values through `toYAML` and `parseYAML` and
 * compare the trees through `plain`. The last test does the same with the bundled manifests, so
 * real documents are covered as well as made-up ones.
 */
#include "base/yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "manifests/bundle.h"

namespace quillfen::base {
namespace {

using ::testing::HasSubstr;

// Key order is not part of a tree's meaning; compare as unordered JSON.
nlohmann::json plain(const Json& j) {
  // `nlohmann::json` keeps object keys sorted, so dumping and parsing again removes the insertion
  // order; array order still counts.
  return nlohmann::json::parse(j.dump());
}

// Quotes decide the type: 3000 is a number and "3000" a string. An unquoted `yes` stays a string
// here, `0x1F` is read as hexadecimal 31, and a key without a value gives null.
TEST(Yaml, ResolvesPlainScalarsAndKeepsQuotedOnesAsStrings) {
  auto doc = parseYAML(
      "a: 3000\nb: \"3000\"\nc: true\nd: 'true'\ne: ~\nf: null\ng: 1.5\nh: 0x1F\ni: yes\n"
      "j: |\n  line1\n  line2\nk: -7\nl: 1e3\nm: \"\"\nn:\n");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ((*doc)["a"], 3000);
  EXPECT_EQ((*doc)["b"], "3000");
  EXPECT_EQ((*doc)["c"], true);
  EXPECT_EQ((*doc)["d"], "true");
  EXPECT_TRUE((*doc)["e"].is_null());
  EXPECT_TRUE((*doc)["f"].is_null());
  EXPECT_EQ((*doc)["g"], 1.5);
  EXPECT_EQ((*doc)["h"], 31);
  EXPECT_EQ((*doc)["i"], "yes");
  EXPECT_EQ((*doc)["j"], "line1\nline2\n");
  EXPECT_EQ((*doc)["k"], -7);
  // `1e3` must be a float although its value is whole.
  EXPECT_TRUE((*doc)["l"].is_number_float());
  EXPECT_EQ((*doc)["m"], "");
  EXPECT_TRUE((*doc)["n"].is_null());
  EXPECT_FALSE(parseYAML("a: [unclosed\n"));
}

TEST(Yaml, StreamsKeepEmptyDocumentsAndAliases) {
  // The first `---` is followed at once by another, which makes an empty first document, kept as
  // null. The closing `...` adds no third one.
  auto docs = parseYAMLDocuments("---\n---\na: &x [1, 2]\nb: *x\n...\n");
  ASSERT_TRUE(docs) << docs.error().text();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_TRUE((*docs)[0].is_null());
  EXPECT_EQ(plain((*docs)[1]), nlohmann::json::parse(R"({"a":[1,2],"b":[1,2]})"));
}

// Inputs on which the YAML library alone hangs, recurses forever or expands without bound.
TEST(Yaml, HostileStreamsEndWithAnError) {
  // Each level lists the one before it ten times. `a0` holds 10 scalars and `a1` stands for 100,
  // so `a8` would expand to 10^9 from a text of nine lines.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) laughs += (k ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  struct Case {
    std::string text, error;
  } cases[] = {
      {",", "did not find expected node content"},
      {"!ncioap,tecioa\x18p-tex!nx!ns", "did not find expected node content"},
      {"a: &x [1, *x]", "anchor used inside its own node"},
      {laughs, "excessive aliasing"},
      {"key: \xeeul\n", "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = parseYAMLDocuments(c.text);
    // Stops here on success, because `error()` is read next.
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << r.error().text();
  }
}

TEST(Yaml, AwkwardStringsSurviveARoundTrip) {
  const char* strings[] = {"3000",
                           "true",
                           "null",
                           "~",
                           "",
                           "1e3",
                           "0x1F",
                           "yes",
                           " lead",
                           "trail ",
                           "a: b",
                           "- x",
                           "#c",
                           "multi\nline\n",
                           "tab\there",
                           "0755",
                           "1_000",
                           "1:20",
                           "-1",
                           ".5",
                           ".inf",
                           "NO",
                           "on",
                           "*ref",
                           "&anchor",
                           "!tag",
                           "%x",
                           "@x",
                           "`x",
                           "'q'",
                           "\"dq\"",
                           "a #b",
                           "x:",
                           "---",
                           "<base64-encoded-docker-config>",
                           "ünïcode",
                           "back\\slash",
                           "{x}",
                           "[1,2]",
                           "?q",
                           ":colon",
                           "|pipe",
                           ">gt",
                           "100m",
                           "1Gi",
                           "v1"};
  Json doc = Json::object();
  Json list = Json::array();
  // Each string is tried as a value, as a list item and, behind a `k`, as part of a key. The
  // prefix also gives the empty string a key and keeps these keys apart from `list` and `nested`.
  for (const char* s : strings) {
    doc[std::string("k") + s] = s;
    list.push_back(s);
  }
  doc["list"] = list;
  doc["nested"] = Json::array({Json::array({1, 2}), Json::object(), Json::array(), nullptr, 1.0,
                               -0.25, Json::object({{"x", Json::object({{"y", "z"}})}})});
  std::string text = toYAML(doc);
  auto back = parseYAML(text);
  ASSERT_TRUE(back) << back.error().text() << "\n" << text;
  EXPECT_EQ(plain(*back), plain(doc)) << text;
  // Needed besides the tree comparison: nlohmann treats 1 and 1.0 as equal, so a float written
  // back as an integer would pass above. Index 4 is the 1.0.
  EXPECT_TRUE((*back)["nested"][4].is_number_float());
}

// Keys past YAML's 1024-character limit for implicit keys are written as explicit keys.
TEST(Yaml, LongKeysRoundTrip) {
  std::string longKey(1500, 'k');
  // The leading double quote makes this key need escaping as well as the explicit form.
  std::string quotedKey = "\"" + std::string(1200, 'q');
  Json doc = {{longKey, {{"a", 1}}},
              {quotedKey, "v"},
              {"list", Json::array({{{longKey, Json::array({1, 2})}}})}};
  std::string text = toYAML(doc);
  auto back = parseYAML(text);
  ASSERT_TRUE(back) << back.error().text() << "\n" << text;
  EXPECT_EQ(plain(*back), plain(doc));
}

TEST(Yaml, EmitsTwoSpaceIndentAndNaturalKeyOrder) {
  // The keys are given out of order on purpose. Digits compare as numbers, so b2 comes before b10,
  // and the string "3000" must keep its quotes.
  Json doc = Json::parse(R"({"b10":1,"b2":2,"a":{"list":[{"name":"x","value":"3000"}],"e":{}}})");
  EXPECT_EQ(toYAML(doc),
            "a:\n  e: {}\n  list:\n    - name: x\n      value: \"3000\"\nb2: 2\nb10: 1\n");
  EXPECT_TRUE(naturalLess("a2", "a10"));
  EXPECT_FALSE(naturalLess("a10", "a2"));
  EXPECT_TRUE(naturalLess("a", "b"));
}

TEST(Yaml, WholeBundleRoundTrips) {
  auto set = manifests::readAllManifests();
  ASSERT_TRUE(set);
  for (const auto& [name, text] : *set) {
    auto docs = parseYAMLDocuments(text);
    ASSERT_TRUE(docs) << name;
    // Goes through the documents one at a time, as a manifest may hold several; each is compared
    // with its own first parse.
    for (const auto& d : *docs) {
      auto back = parseYAML(toYAML(d));
      ASSERT_TRUE(back) << name;
      EXPECT_EQ(plain(*back), plain(d)) << name;
    }
  }
}

}  // namespace
}  // namespace quillfen::base
