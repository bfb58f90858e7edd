#pragma once
// The Kubernetes connection a command builds once and hands to the code that does the work.
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "k8s/kubeconfig.h"
#include "k8s/rest.h"

namespace quillfen::k8s {

struct Client {
  // Locates the credentials (buildConfig) and builds the connection. Makes no request: an
  // unreachable server shows up at the first call, usually testConnection.
  static base::Result<Client> fromKubeconfig(const std::string& kubeconfigPath,
                                             const std::string& namespaceName,
                                             const ConfigSources& sources);
  // The same from an already resolved configuration (tests, the sandbox); with a `transport`,
  // requests go through it instead of the network (an API server in the same process).
  static base::Result<Client> fromConfig(RestConfig restConfig, const std::string& namespaceName,
                                         std::shared_ptr<Transport> transport = nullptr);

  // Every request of a command goes through this one connection (one kept-alive TLS
  // connection): objects of any group/version/resource, discovery, access reviews, pod logs.
  std::shared_ptr<RestClient> rest;
  RestConfig config;
  std::string ns;  // "default" when the caller passed none

  // Asks the API server for its version; the caller's deadline does not bound it, a cancel
  // does.
  base::Result<void> testConnection(const base::Context& ctx) const;
  // The kubeconfig context in use (the current one unless another was named); an error for the
  // in-cluster configuration.
  base::Result<std::string> getCurrentContext() const;
};

}  // namespace quillfen::k8s
