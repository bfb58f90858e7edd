#include "k8s/client.h"

#include "k8s/names.h"

namespace quillfen::k8s {

using base::fail;
using base::Result;

Result<Client> NewClientFromConfig(RestConfig config, const std::string& ns) {
  // Every request of the connection puts the namespace into its path.
  if (!ns.empty()) {
    if (auto v = validateNamespace(ns); !v) return fail(v.error());
  }
  auto rest = RestClient::New(config);
  if (!rest) return fail(rest.error(), "failed to create kubernetes clientset");
  Client c;
  c.Clientset = *rest;
  c.DynamicClient = *rest;
  c.Config = std::move(config);
  c.Namespace = ns.empty() ? "default" : ns;
  return c;
}

Result<Client> NewClient(const std::string& kubeconfigPath, const std::string& ns,
                         const ConfigSources& sources) {
  auto cfg = buildConfig(kubeconfigPath, sources);
  if (!cfg) return fail(cfg.error(), "failed to build kubernetes config");
  return NewClientFromConfig(std::move(*cfg), ns);
}

Result<void> Client::TestConnection(const base::Context& ctx) const {
  // The version probe runs without the caller's deadline, as the discovery client does.
  auto v = Clientset->ServerVersion(ctx.withoutDeadline());
  if (!v) return fail(v.error(), "failed to connect to kubernetes cluster");
  return {};
}

Result<std::string> Client::GetCurrentContext() const {
  if (Config.ContextName.empty()) {
    return fail("no current context: the connection uses the in-cluster configuration");
  }
  return Config.ContextName;
}

}  // namespace quillfen::k8s
