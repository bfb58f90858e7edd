#include "cli/readiness_config.h"

namespace quillfen::cli {

base::Result<ReadinessIngress> fetchReadinessIngress() {
  return base::fail("the service API client is not available in this build");
}

}  // namespace quillfen::cli
