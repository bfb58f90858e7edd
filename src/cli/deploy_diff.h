#pragma once
// `deploy diff`'s text rendering, for the renderer's tests.
#include <vector>

#include "base/reporter.h"
#include "deploy/diff.h"

namespace quillfen::cli {

// One line per object ("+", "~" with its diff, "-", "!"), then the summary or "No differences";
// in colour when standard output is a terminal.
void renderDeployDiff(base::Reporter& out, const std::vector<deploy::ObjectDiff>& diffs);

}  // namespace quillfen::cli
