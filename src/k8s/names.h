#pragma once
// Names that become part of a request path. A namespace or an object name that is no valid
// Kubernetes name is refused before it reaches a URL: ".." would otherwise climb out of the
// namespace and read across the cluster.
#include <string>

#include "base/error.h"

namespace quillfen::k8s {

// A namespace: an RFC 1123 label (lower case letters, digits and '-', starting and ending with
// a letter or digit, at most 63 characters).
base::Result<void> validateNamespace(const std::string& ns);
// An object name such as a pod's: an RFC 1123 subdomain (labels joined by '.', at most 253
// characters).
base::Result<void> validateObjectName(const std::string& kind, const std::string& name);

}  // namespace quillfen::k8s
