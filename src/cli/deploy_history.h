#pragma once
// `deploy history`'s text rendering, for the renderer's tests.
#include <string>
#include <vector>

#include "base/reporter.h"
#include "deploy/revisions.h"

namespace quillfen::cli {

// REVISION UPDATED STATUS ACTION IMAGE MODE DESCRIPTION, aligned, oldest first; the line for
// an empty history names the namespace.
void renderDeployHistory(base::Reporter& out, const std::vector<deploy::Revision>& revisions,
                         const std::string& ns);

}  // namespace quillfen::cli
