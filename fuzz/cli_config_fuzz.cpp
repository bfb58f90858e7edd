// The tenant's configuration document as the service may send it: strict decoding, then the
// credentials copied into a deployment configuration and every bundled manifest processed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/cli_config.h"
#include "base/json.h"
#include "base/reporter.h"
#include "deploy/credentials.h"
#include "manifests/processor.h"
#include "manifests/tenant_values.h"

using namespace quillfen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = base::parseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  api::CLIConfigResponse resp;
  (void)api::decodeInto(*doc, resp);
  if (!doc->is_object()) return 0;
  auto cfg = manifests::defaultConfig();
  cfg.ns = "quillfen";
  base::RecordingReporter reporter;
  if (!deploy::applyAPICredentials(reporter, cfg, manifests::readTenantDocument(*doc))) return 0;
  (void)manifests::Processor(cfg, reporter).processAll();
  return 0;
}
