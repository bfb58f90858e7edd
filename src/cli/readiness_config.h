#pragma once
// The part of the tenant's CLI configuration document the readiness report shows.
#include <string>

#include "base/error.h"

namespace quillfen::cli {

struct ReadinessIngress {
  bool enabled = false;
  std::string className;
  std::string host;
  bool tls = false;
};

// Fetches the document (10-second limit) with the client the environment selects.
base::Result<ReadinessIngress> fetchReadinessIngress();

}  // namespace quillfen::cli
