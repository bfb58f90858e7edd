#pragma once
// `deploy troubleshoot`: a redacted report directory for support. Every collector is best
// effort; Secret values never enter the report.
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/reporter.h"
#include "k8s/client.h"

namespace quillfen::observe {

struct TroubleshootOptions {
  std::string outputDir = "./troubleshoot-report";
  bool includeLogs = true;
  bool upload = false;
};

// Collects into the existing `options.outputDir` for the deployment in `ns`; `configNamespace` is
// the local configuration's namespace as the report records it, and `apiURL` the built-in API
// address. Steps announce themselves on standard output.
base::Result<void> runTroubleshoot(const base::Context& ctx, const k8s::Client& client,
                                   base::Reporter& reporter, const std::string& ns,
                                   const std::string& configNamespace, const std::string& apiURL,
                                   const TroubleshootOptions& options);

// Maps with every value whose key suggests a secret replaced by "[REDACTED]", keys sorted.
base::Json sanitizeLabels(const base::Json& labels);
base::Json sanitizeAnnotations(const base::Json& annotations);
// Log text with every line that may carry a secret replaced.
std::string sanitizeLogs(const std::string& text);

}  // namespace quillfen::observe
