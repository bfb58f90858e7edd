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
  // Typed access to the built-in groups, discovery, access reviews and pod logs.
  std::shared_ptr<RestClient> Clientset;
  // Arbitrary group/version/resource, with server-side dry run. The same connection as
  // Clientset: a command's requests share one kept-alive TLS connection.
  std::shared_ptr<RestClient> DynamicClient;
  RestConfig Config;
  std::string Namespace;  // "default" when the caller passed none

  // Asks the API server for its version; the caller's deadline does not bound it, a cancel
  // does.
  base::Result<void> TestConnection(const base::Context& ctx) const;
  // The kubeconfig's current context; an error for the in-cluster configuration.
  base::Result<std::string> GetCurrentContext() const;
};

// Locates the credentials (buildConfig), builds both clients. Makes no request: an
// unreachable server shows up at the first call, usually TestConnection.
base::Result<Client> NewClient(const std::string& kubeconfigPath, const std::string& ns,
                               const ConfigSources& sources);

// The same from an already resolved configuration (tests, the sandbox).
base::Result<Client> NewClientFromConfig(RestConfig config, const std::string& ns);

}  // namespace quillfen::k8s
