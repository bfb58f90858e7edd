#pragma once
// YAML into and out of the generic tree (base::Json). Reading follows YAML 1.2's core schema:
// quoted scalars are strings, plain ones resolve to null, bool, int, float or string.
// Writing uses two-space indentation, keys in natural order (digit runs by value) and quotes
// every string that a YAML 1.1 or 1.2 reader would take for something else.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quillfen::base {

// All documents of a stream, empty ones included as null.
Result<std::vector<Json>> parseYAMLDocuments(std::string_view text);
// A single-document stream; an empty stream gives null.
Result<Json> parseYAML(std::string_view text);

// One document, ending in a newline.
std::string toYAML(const Json& doc);

// Natural order of keys: "a2" < "a10".
bool naturalLess(std::string_view a, std::string_view b);

// Whether `s` can be written as a plain scalar and read back as the same string.
bool yamlPlainSafe(std::string_view s);

}  // namespace quillfen::base
