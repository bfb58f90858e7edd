/*
 * Reads YAML streams into the JSON tree and writes such a tree back as block-style YAML. On the
 * way in, the parser's events drive TreeBuilder, which completes nodes from the leaves up,
 * resolves plain scalars through resolvePlain and collects one tree per document. On the way out,
 * toYAML walks the tree through emit, emitMap and emitSeq, with keys sorted by naturalLess. The
 * two directions meet in yamlPlainSafe, which asks resolvePlain what a string would read back as,
 * so a change to the resolver also changes what gets quoted.
 */
#include "base/yaml.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "base/text.h"

namespace quillfen::base {

namespace {

bool isNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> boolWord(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Empty text fails, so a bare sign or "0x" with nothing behind it is not taken for a number.
bool allOf(std::string_view s, const char* set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

// Plain scalar resolution of YAML 1.2's core schema.
Json resolvePlain(const std::string& s) {
  if (isNullWord(s)) return nullptr;
  if (auto b = boolWord(s)) return *b;
  std::string_view v = s;
  bool neg = false;
  std::string_view digits = v;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // An empty result means the digits do not fit, and the caller tries the next form. The sign is
  // not part of d, so -9223372036854775808 arrives as 2^63: that equals the limit of int64_t
  // maximum plus one, and 0 - u wraps to the bits of INT64_MIN.
  auto asInt = [&](std::string_view d, int base) -> std::optional<Json> {
    if (d.empty()) return std::nullopt;
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), u, base);
    if (ec != std::errc() || p != d.data() + d.size()) return std::nullopt;
    if (neg) {
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
      return Json(static_cast<int64_t>(0 - u));
    }
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Json(static_cast<int64_t>(u));
    return Json(u);
  };
  // Leading zeros stay decimal, so 0755 is 755. Integers too large for 64 bits fall through to the
  // float pattern: 18446744073709551616 becomes a double.
  if (allOf(digits, "0123456789")) {
    if (auto j = asInt(digits, 10)) return *j;
  }
  if (!neg && v.starts_with("0x") && allOf(v.substr(2), "0123456789abcdefABCDEF")) {
    if (auto j = asInt(v.substr(2), 16)) return *j;
  }
  if (!neg && v.starts_with("0o") && allOf(v.substr(2), "01234567")) {
    if (auto j = asInt(v.substr(2), 8)) return *j;
  }
  static const std::regex kFloatRe(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (std::regex_match(s, kFloatRe)) {
    try {
      return std::stod(s);
    } catch (...) {
      return s;  // out of range: keep the text
    }
  }
  if (digits == ".inf" || digits == ".Inf" || digits == ".INF") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return s;
}

Json scalarValue(const std::string& tag, const std::string& v) {
  // The library tags quoted scalars "!" and untagged plain ones "?", so a quoted "12" stays text
  // while a bare 12 becomes a number.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return v;
  if (tag == "?" || tag.empty()) return resolvePlain(v);
  if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
      tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
    return resolvePlain(v);
  }
  return v;  // unknown tags keep their text
}

// Counts a container as one plus its contents, without the keys: {"a": [1, 2]} is 4, for the map,
// the list and two numbers.
size_t nodeCount(const Json& j) {
  size_t n = 1;
  if (j.is_structured()) {
    for (const auto& c : j) n += nodeCount(c);
  }
  return n;
}

// Aliases may expand to more nodes than this per stream ("billion laughs" inputs).
constexpr size_t kMaxAliasedNodes = 1'000'000;

// Builds the tree straight from the parser's events rather than through YAML::LoadAll: the
// library's own loader loops forever on some malformed streams, expands aliases without a
// bound, and lets an anchor refer to its own unfinished node.
class TreeBuilder : public YAML::EventHandler {
 public:
  std::vector<Json> docs;

  // The parser may report a document without consuming anything; the next call would report
  // the same one forever.
  bool stuck() const { return stuck_; }
  int stuckLine() const { return docMark_.line + 1; }

  // Anchors belong to one document and are dropped here. aliased_ and lastNullDoc_ carry over,
  // since the alias limit spans the stream and the stuck check compares neighbouring documents.
  void OnDocumentStart(const YAML::Mark& mark) override {
    stack_.clear();
    anchors_.clear();
    root_ = nullptr;
    docMark_ = mark;
  }
  void OnDocumentEnd() override {
    // Two null documents in a row at the same position mean that the parser did not advance. The
    // checks read root_, so they come before the move below.
    if (root_.is_null() && lastNullDoc_ && lastNullDoc_->pos == docMark_.pos) stuck_ = true;
    if (root_.is_null()) {
      lastNullDoc_ = docMark_;
    } else {
      lastNullDoc_.reset();
    }
    docs.push_back(std::move(root_));
  }
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { complete(nullptr, anchor); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // An anchor is recorded when its node completes, so an alias inside that node finds nothing
    // here.
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw YAML::ParserException(mark, "anchor used inside its own node");
    // The size is added before the copy is made, so input over the limit stops without that
    // allocation. Stored sizes include nodes expanded from earlier aliases, so nested aliases
    // count in full.
    aliased_ += it->second.second;
    if (aliased_ > kMaxAliasedNodes) {
      throw YAML::ParserException(mark, "document contains excessive aliasing");
    }
    complete(it->second.first, YAML::NullAnchor);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // The library passes stray bytes through; no JSON or YAML writer can carry them.
    if (!validUTF8(value)) throw YAML::ParserException(mark, "invalid UTF-8 in a scalar");
    complete(scalarValue(tag, value), anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    stack_.push_back({Json::array(), anchor, std::nullopt});
  }
  void OnSequenceEnd() override { finish(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    stack_.push_back({Json::object(), anchor, std::nullopt});
  }
  void OnMapEnd() override { finish(); }

 private:
  struct Frame {
    Json value;
    YAML::anchor_t anchor;
    std::optional<Json> key;  // a mapping's key waiting for its value
  };

  void finish() {
    // The frame leaves the stack first so that complete sees the enclosing container on top, not
    // the one being closed.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    complete(std::move(f.value), f.anchor);
  }

  // Puts a finished node in its place: the root when no container is open, the end of a list, or a
  // mapping's key and value in turn. The anchor's copy is taken before v is moved away.
  void complete(Json v, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = {v, nodeCount(v)};
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& parent = stack_.back();
    if (parent.value.is_array()) {
      parent.value.push_back(std::move(v));
    } else if (!parent.key) {
      parent.key = std::move(v);
    } else {
      // Keys in the tree are strings, so others become JSON text: 1 turns into "1" and [1, 2] into
      // "[1,2]". A repeated key overwrites the earlier value, and "<<" is stored like any other
      // key.
      const Json& key = *parent.key;
      std::string k =
          key.is_string() ? key.get<std::string>() : (key.is_null() ? "null" : key.dump());
      parent.value[k] = std::move(v);
      parent.key.reset();
    }
  }

  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, std::pair<Json, size_t>> anchors_;
  Json root_;
  YAML::Mark docMark_;
  std::optional<YAML::Mark> lastNullDoc_;
  size_t aliased_ = 0;
  bool stuck_ = false;
};

std::string yamlError(const YAML::Exception& e) {
  if (e.mark.is_null()) return "yaml: " + e.msg;
  return fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg);
}

}  // namespace

Result<std::vector<Json>> parseYAMLDocuments(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder builder;
    while (parser.HandleNextDocument(builder)) {
      // Tested after every document, because a stuck parser keeps reporting one more and docs
      // would grow without end.
      if (builder.stuck()) {
        return fail(
            fmt::format("yaml: line {}: did not find expected node content", builder.stuckLine()));
      }
    }
    return std::move(builder.docs);
  } catch (const YAML::Exception& e) {
    return fail(yamlError(e));
  } catch (const std::exception& e) {
    return fail(std::string("yaml: ") + e.what());
  }
}

Result<Json> parseYAML(std::string_view text) {
  auto docs = parseYAMLDocuments(text);
  if (!docs) return fail(docs.error());
  if (docs->empty()) return Json(nullptr);
  // Later documents have been parsed too, so an error in one fails the call, but their content is
  // dropped.
  return std::move(docs->front());
}

bool naturalLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      size_t si = i, sj = j;
      while (i < a.size() && isDigit(a[i])) ++i;
      while (j < b.size() && isDigit(b[j])) ++j;
      std::string_view da = a.substr(si, i - si), db = b.substr(sj, j - sj);
      // Without leading zeros, runs compare by length and then by text, which orders numbers of
      // any size without overflow: "2" is shorter than "10". An all-zero run gives npos, which min
      // turns into an empty string.
      std::string_view ta = da.substr(std::min(da.find_first_not_of('0'), da.size()));
      std::string_view tb = db.substr(std::min(db.find_first_not_of('0'), db.size()));
      if (ta.size() != tb.size()) return ta.size() < tb.size();
      if (ta != tb) return ta < tb;
      // Equal values with different padding still need an order, or distinct keys would compare as
      // equal: "a1" comes before "a01".
      if (da.size() != db.size()) return da.size() < db.size();
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // At least one side is used up here, so a prefix sorts first, and equal strings give false, as
  // std::sort requires.
  return a.size() - i < b.size() - j;
}

bool yamlPlainSafe(std::string_view s) {
  if (s.empty()) return false;
  // Words other YAML readers (1.1) take for booleans or null.
  static const char* const kWords[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                       "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
  for (const char* w : kWords) {
    if (s == w) return false;
  }
  if (!resolvePlain(std::string(s)).is_string()) return false;
  // Number-like text in any notation (octal 0755, 1_000, 1:20, 0b1) stays quoted.
  {
    std::string_view d = s;
    if (d[0] == '-' || d[0] == '+') d.remove_prefix(1);
    if (!d.empty() && ((d[0] >= '0' && d[0] <= '9') || d[0] == '.') &&
        allOf(d, "0123456789abcdefABCDEFxXoO_.:+-eE")) {
      return false;
    }
    if (d == ".inf" || d == ".Inf" || d == ".INF") return false;
  }
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s[0]) != std::string_view::npos) return false;
  if (s.front() == ' ' || s.back() == ' ') return false;
  // A trailing colon would make the text a mapping key; the pairs tested next would start a value
  // or a comment.
  if (s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos)
    return false;
  if (s == "---" || s == "...") return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

namespace {

std::string scalar(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return ".nan";
      if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
      // Written as "3", the double 3.0 would read back as an integer, so it becomes "3.0". 1e+20
      // already contains an e and is left alone.
      std::string t = fmt::format("{}", d);
      // Keep a float a float when read back.
      if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
      return t;
    }
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // Every escape `quote` writes is one of YAML's double-quoted escapes.
      return yamlPlainSafe(s) ? s : quote(s);
    }
    default:
      return "null";
  }
}

constexpr size_t kMaxImplicitKey = 1000;

std::string key(const std::string& k) {
  return yamlPlainSafe(k) ? k : quote(k);
}

// Empty containers are excluded because they have no lines to indent, and a bare "key:" would read
// back as null. They are written as {} or [] instead.
bool isBlock(const Json& v) {
  return (v.is_object() || v.is_array()) && !v.empty();
}

std::string emptyFlow(const Json& v) {
  return v.is_object() ? "{}" : "[]";
}

void emit(const Json& v, int indent, std::string& out);

// firstInline drops the padding of the first key, for a map that starts right behind the "- " of a
// sequence item.
void emitMap(const Json& m, int indent, std::string& out, bool firstInline) {
  std::vector<const std::string*> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(&it.key());
  std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return naturalLess(*a, *b); });
  std::string pad(static_cast<size_t>(indent), ' ');
  bool first = true;
  for (const auto* k : keys) {
    if (!(first && firstInline)) out += pad;
    first = false;
    const Json& val = m.at(*k);
    std::string text = key(*k);
    // A key on its own line before ": " may not be longer than 1024 characters; a longer one
    // is written as an explicit key ("? key" then ": value").
    if (text.size() > kMaxImplicitKey) {
      // The colon of an explicit key has to stand in the column of its question mark, hence the
      // padding after the line break.
      out += "? " + text + "\n" + pad;
    } else {
      out += text;
    }
    out += ":";
    if (isBlock(val)) {
      out += "\n";
      emit(val, indent + 2, out);
    } else {
      out += " " + ((val.is_object() || val.is_array()) ? emptyFlow(val) : scalar(val)) + "\n";
    }
  }
}

void emitSeq(const Json& a, int indent, std::string& out) {
  std::string pad(static_cast<size_t>(indent), ' ');
  for (const auto& item : a) {
    out += pad + "-";
    if (item.is_object() && !item.empty()) {
      out += " ";
      // Two columns match the width of "- ", so later keys line up under the first: [{"a": 1, "b":
      // 2}] gives "- a: 1", then "b: 2" indented by two.
      emitMap(item, indent + 2, out, true);
    } else if (item.is_array() && !item.empty()) {
      out += "\n";
      emitSeq(item, indent + 2, out);
    } else {
      out += " " + ((item.is_object() || item.is_array()) ? emptyFlow(item) : scalar(item)) + "\n";
    }
  }
}

// Expects a non-empty container; toYAML and emitMap check that with isBlock before calling.
void emit(const Json& v, int indent, std::string& out) {
  if (v.is_object()) {
    emitMap(v, indent, out, false);
  } else {
    emitSeq(v, indent, out);
  }
}

}  // namespace

std::string toYAML(const Json& doc) {
  if (!isBlock(doc)) {
    return ((doc.is_object() || doc.is_array()) ? emptyFlow(doc) : scalar(doc)) + "\n";
  }
  std::string out;
  emit(doc, 0, out);
  return out;
}

}  // namespace quillfen::base
