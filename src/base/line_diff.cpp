#include "base/line_diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

namespace quillfen::base {

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

namespace {

enum class EditOp { Keep, Remove, Add };

struct Edit {
  EditOp op;
  size_t from;  // line index in `from` (Keep, Remove)
  size_t to;    // line index in `to` (Keep, Add)
};

// The shortest edit script by longest common subsequence. Objects are a few hundred lines at
// most, so the quadratic table is cheap and its result is the one people expect to read.
std::vector<Edit> editScript(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<uint32_t>> lcs(n + 1, std::vector<uint32_t>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::vector<Edit> edits;
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      edits.push_back({EditOp::Keep, i++, j++});
    } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
      // Removals come before additions within a change, as diff writes them.
      edits.push_back({EditOp::Remove, i++, j});
    } else {
      edits.push_back({EditOp::Add, i, j++});
    }
  }
  return edits;
}

// "start,count" of a hunk side; an empty side names the line before it, as diff does.
std::string hunkRange(size_t start, size_t count) {
  if (count == 0) return fmt::format("{},0", start);
  if (count == 1) return fmt::format("{}", start + 1);
  return fmt::format("{},{}", start + 1, count);
}

}  // namespace

std::string unifiedDiff(const std::vector<std::string>& from, const std::vector<std::string>& to,
                        std::string_view fromName, std::string_view toName, int context) {
  const std::vector<Edit> edits = editScript(from, to);
  const size_t ctx = static_cast<size_t>(std::max(context, 0));
  std::string out;
  size_t k = 0;
  while (k < edits.size()) {
    while (k < edits.size() && edits[k].op == EditOp::Keep) ++k;
    if (k == edits.size()) break;
    // The hunk runs from `ctx` kept lines before the first change to `ctx` after the last, and
    // takes in the next change while the kept run between them is at most twice the context.
    size_t begin = k >= ctx ? k - ctx : 0;
    size_t end = k;
    for (;;) {
      while (end < edits.size() && edits[end].op != EditOp::Keep) ++end;
      size_t kept = end;
      while (kept < edits.size() && edits[kept].op == EditOp::Keep) ++kept;
      if (kept < edits.size() && kept - end <= 2 * ctx) {
        end = kept;
        continue;
      }
      end = std::min(end + ctx, kept);
      break;
    }
    if (out.empty()) out = fmt::format("--- {}\n+++ {}\n", fromName, toName);
    size_t fromCount = 0, toCount = 0;
    for (size_t e = begin; e < end; ++e) {
      if (edits[e].op != EditOp::Add) ++fromCount;
      if (edits[e].op != EditOp::Remove) ++toCount;
    }
    size_t fromStart = edits[begin].from, toStart = edits[begin].to;
    out += fmt::format("@@ -{} +{} @@\n", hunkRange(fromStart, fromCount),
                       hunkRange(toStart, toCount));
    for (size_t e = begin; e < end; ++e) {
      switch (edits[e].op) {
        case EditOp::Keep:
          out += " " + from[edits[e].from] + "\n";
          break;
        case EditOp::Remove:
          out += "-" + from[edits[e].from] + "\n";
          break;
        case EditOp::Add:
          out += "+" + to[edits[e].to] + "\n";
          break;
      }
    }
    k = end;
  }
  return out;
}

}  // namespace quillfen::base
