#pragma once
// `deploy troubleshoot`: a redacted report directory for support. Every collector is best
// effort; Secret values never enter the report.
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/reporter.h"
#include "base/text.h"
#include "k8s/client.h"
#include "observe/support_bundle.h"

namespace quillfen::observe {

struct TroubleshootOptions {
  std::string outputDir = "./troubleshoot-report";
  bool includeLogs = true;
  bool upload = false;
  // Only container logs and events of this last stretch of time; zero: all there are.
  base::Duration since{0};
  // Where the support bundle goes; empty: beside the directory (defaultBundlePath).
  std::string archivePath;
};

// Collects into the existing `options.outputDir` for the deployment in `ns`; `configNamespace` is
// the local configuration's namespace as the report records it, and `apiURL` the built-in API
// address. Steps announce themselves on standard output; what the run printed so far goes into
// the support bundle packed at the end.
base::Result<void> runTroubleshoot(const base::Context& ctx, const k8s::Client& client,
                                   RunLog& reporter, const std::string& ns,
                                   const std::string& configNamespace, const std::string& apiURL,
                                   const TroubleshootOptions& options);

// Maps with every value whose key suggests a secret replaced by "[REDACTED]", keys sorted.
base::Json sanitizeLabels(const base::Json& labels);
base::Json sanitizeAnnotations(const base::Json& annotations);
// Log text with every line that may carry a secret replaced.
std::string sanitizeLogs(const std::string& text);

}  // namespace quillfen::observe
