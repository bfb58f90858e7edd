#pragma once
// Copies the tenant's CLI configuration document into a deployment configuration, and shows
// processed Secrets with every secret value masked.
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/reporter.h"
#include "manifests/processor.h"

namespace quillfen::deploy {

// Fails only when the document has no `data` object.
base::Result<void> applyAPICredentials(base::Reporter& reporter, manifests::Config& config,
                                       const manifests::TenantDocument& document);
base::Result<std::string> createDockerConfigJSONFromRegCred(
    const manifests::TenantDocument::RegCred& c);
// The file's first document.
void displayProcessedSecret(base::Reporter& reporter, const std::string& fileName,
                            const manifests::ManifestObjects& objects);

}  // namespace quillfen::deploy
