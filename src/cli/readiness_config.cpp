/*
 * Copies the four ingress fields the report shows out of the fetched configuration, and passes on
 * the error when the fetch fails.
 */
#include "cli/readiness_config.h"

namespace quillfen::cli {

base::Result<cluster::ReadinessIngress> fetchReadinessIngress(Run& run) {
  auto data = run.api().fetchAPIConfigForReadiness(run.ctx());
  if (!data) return base::fail(data.error());
  return cluster::ReadinessIngress{data->ingress.enabled, data->ingress.className,
                                   data->ingress.host, data->ingress.tls};
}

}  // namespace quillfen::cli
