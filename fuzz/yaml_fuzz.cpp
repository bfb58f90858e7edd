// The YAML codec: any input is parsed without crashing or hanging, and whatever parses
// survives a write-and-read round trip unchanged (keys come back in natural order).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/yaml.h"

using namespace quillfen;
using base::Json;

namespace {

// Compares by structure: arrays item by item in order, objects by looking each key up in the
// other, so a difference in key order alone doesn't count as a change. The size check matters
// because the loop visits the keys of a only.
bool same(const Json& a, const Json& b) {
  if (a.is_number_float() && b.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    // NaN never equals itself, so without the second test a document holding NaN would be reported
    // as changed.
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  if (a.type() != b.type()) return a == b;  // 1 and 1u compare equal
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Escapes non-ASCII text and replaces invalid UTF-8, which dump would otherwise throw on, so the
// failure report still gets printed.
std::string show(const Json& j) {
  return j.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto docs = base::parseYAMLDocuments(text);
  // Refusing the input is a valid outcome; only what was read goes on to the round trip.
  if (!docs) return 0;
  for (const auto& doc : *docs) {
    std::string written = base::toYAML(doc);
    auto back = base::parseYAML(written);
    if (!back || !same(*back, doc)) {
      std::fprintf(stderr,
                   "round trip changed the document\nread:    %s\nwritten: %s\nback:    %s\n",
                   show(doc).c_str(), written.c_str(),
                   back ? show(*back).c_str() : back.error().text().c_str());
      // Aborting makes libFuzzer record this input as a failure.
      std::abort();
    }
  }
  return 0;
}
