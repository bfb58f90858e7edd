#pragma once
// The part of the tenant's CLI configuration document the readiness report shows.
#include <string>

#include "base/error.h"
#include "cli/run.h"
#include "cluster/readiness.h"

namespace quillfen::cli {

// Fetches the document (10-second limit) with the client the environment selects.
base::Result<cluster::ReadinessIngress> fetchReadinessIngress(Run& run);

}  // namespace quillfen::cli
