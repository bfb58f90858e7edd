#pragma once
// Where the Kubernetes API server is and who we are to it: a kubeconfig file's current context
// (or the one the operator names), or the service-account mount of a pod.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/http.h"

namespace quillfen::k8s {

// A client.authentication.k8s.io credential plugin (`users[].user.exec`).
struct ExecConfig {
  std::string apiVersion;
  std::string command;  // resolved against the kubeconfig's directory when a relative path
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string installHint;
  bool provideClusterInfo = false;
  std::string interactiveMode;  // "Never", "IfAvailable" or "Always"
};

// The REST client configuration both clients of a connection are built from.
struct RestConfig {
  std::string host;  // https://host:port, possibly with a path prefix
  base::TLSConfig tls;
  std::string bearerToken;
  std::string bearerTokenFile;  // re-read from time to time: projected tokens rotate
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;
  std::string proxyURL;
  std::string contextName;  // the kubeconfig context used; empty in a pod
  std::string userName;     // the context's user entry; in a pod, the token's service account
  std::string ns;           // the context's namespace, if any
  std::string source;       // the kubeconfig path, or "in-cluster"
  base::Environment env;    // the environment exec plugins start from
};

// Where buildConfig looks besides an explicit path.
struct ConfigSources {
  base::Environment env;  // KUBECONFIG, HOME, KUBERNETES_SERVICE_HOST/PORT
  std::string serviceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";
  // The path given to buildConfig came from $KUBECONFIG: a list, read as kubectl reads it.
  bool pathIsList = false;
  // A kubeconfig context to use instead of the current one (kubectl's --context). Naming one
  // asks for a kubeconfig: a pod's own configuration is then passed over.
  std::string context;
};

// Loads exactly this kubeconfig file with its current context, or with `context` when one is
// named (an error lists the contexts there are when it is not in the file). Relative file
// references inside it are resolved against the file's directory; exec plugins start from `env`.
base::Result<RestConfig> loadKubeconfig(const std::string& path, const base::Environment& env = {},
                                        const std::string& context = {});

// $KUBECONFIG: files separated by ":" merged as kubectl merges them (missing files skipped, the
// first file to name a cluster, user or context, or to set the current context, wins); one file
// alone is loaded as loadKubeconfig does. `context` as for loadKubeconfig, from any file.
base::Result<RestConfig> loadKubeconfigList(const std::string& list,
                                            const base::Environment& env = {},
                                            const std::string& context = {});

// The configuration a pod gets from KUBERNETES_SERVICE_HOST/PORT and its service-account mount.
base::Result<RestConfig> inClusterConfig(const ConfigSources& sources);

// The first that applies: the given path; the in-cluster configuration (unless a context is
// named); the files of $KUBECONFIG; $HOME/.kube/config when it exists. Otherwise "unable to find
// kubeconfig file".
base::Result<RestConfig> buildConfig(const std::string& kubeconfigPath,
                                     const ConfigSources& sources);

}  // namespace quillfen::k8s
