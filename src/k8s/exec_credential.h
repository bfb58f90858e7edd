#pragma once
// Credential plugins (kubeconfig `user.exec`): the program the cloud CLI installs that prints an
// ExecCredential with a token or a client certificate, as managed clusters use.
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "k8s/kubeconfig.h"

namespace quillfen::k8s {

struct ExecCredential {
  std::string token;
  std::string clientCertificateData;  // PEM
  std::string clientKeyData;          // PEM
  std::optional<base::TimePoint> expiration;

  bool expired(base::TimePoint now) const { return expiration && *expiration <= now; }
};

// Runs the plugin with its arguments and environment (plus KUBERNETES_EXEC_INFO) and reads the
// credential from its standard output. Its standard error goes to ours, so its prompts and
// messages reach the operator. The context's deadline bounds the run.
base::Result<ExecCredential> runExecPlugin(const base::Context& ctx, const ExecConfig& exec,
                                           const RestConfig& cluster);

}  // namespace quillfen::k8s
