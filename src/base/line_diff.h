#pragma once
// A unified diff of two texts line by line, as `diff -u` and git write it: a "---"/"+++"
// header, then hunks of changed lines with their context.
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::base {

// The lines of `text`; a final line end opens no empty line.
std::vector<std::string> splitLines(std::string_view text);

// Empty when the two sides are equal. `context` lines of each side stay around a change; hunks
// whose contexts touch are merged into one.
std::string unifiedDiff(const std::vector<std::string>& from, const std::vector<std::string>& to,
                        std::string_view fromName, std::string_view toName, int context = 3);

}  // namespace quillfen::base
