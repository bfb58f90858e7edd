/*
 * Builds a Client from a kubeconfig path, or from a configuration already resolved, and answers
 * questions about it. The kubeconfig way resolves its sources and ends in fromConfig, so both pass
 * the same namespace check and wrap their errors with the step that failed.
 */
#include "k8s/client.h"

#include "k8s/names.h"

namespace quillfen::k8s {

using base::fail;
using base::Result;

Result<Client> Client::fromConfig(RestConfig restConfig, const std::string& namespaceName,
                                  std::shared_ptr<Transport> transport) {
  // Every request of the connection puts the namespace into its path.
  if (!namespaceName.empty()) {
    // An empty name skips the check, because it becomes "default" below.
    if (auto v = validateNamespace(namespaceName); !v) return fail(v.error());
  }
  // The connection is built before the configuration is moved into the client; the other way round
  // it would read a moved-from object.
  auto conn = RestClient::fromConfig(restConfig, std::move(transport));
  if (!conn) return fail(conn.error(), "failed to create kubernetes clientset");
  Client c;
  c.rest = *conn;
  c.config = std::move(restConfig);
  c.ns = namespaceName.empty() ? "default" : namespaceName;
  return c;
}

Result<Client> Client::fromKubeconfig(const std::string& kubeconfigPath,
                                      const std::string& namespaceName,
                                      const ConfigSources& sources) {
  auto cfg = buildConfig(kubeconfigPath, sources);
  if (!cfg) return fail(cfg.error(), "failed to build kubernetes config");
  return fromConfig(std::move(*cfg), namespaceName);
}

Result<void> Client::testConnection(const base::Context& ctx) const {
  // The version probe runs without the caller's deadline, as the discovery client does.
  auto v = rest->serverVersion(ctx.withoutDeadline());
  if (!v) return fail(v.error(), "failed to connect to kubernetes cluster");
  return {};
}

Result<std::string> Client::getCurrentContext() const {
  // An empty context name is taken as the mark of the in-cluster configuration.
  if (config.contextName.empty()) {
    return fail("no current context: the connection uses the in-cluster configuration");
  }
  return config.contextName;
}

}  // namespace quillfen::k8s
