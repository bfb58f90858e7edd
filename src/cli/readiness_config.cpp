#include "cli/readiness_config.h"

#include "cli/api.h"

namespace quillfen::cli {

base::Result<cluster::ReadinessIngress> fetchReadinessIngress() {
  auto data = fetchAPIConfigForReadiness();
  if (!data) return base::fail(data.error());
  return cluster::ReadinessIngress{data->ingress.enabled, data->ingress.className,
                                   data->ingress.host, data->ingress.tls};
}

}  // namespace quillfen::cli
