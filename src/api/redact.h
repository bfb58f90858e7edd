#pragma once
// Hiding the secret-bearing members of service documents (clientSecret, password,
// descopeManagementKey, at any depth) wherever a document is shown to a person.
#include <string>
#include <string_view>

#include "base/json.h"

namespace quillfen::api {

inline constexpr const char* kRedacted = "[REDACTED]";

bool isSecretMember(std::string_view name);

// Replaces the value of every secret-bearing member in the tree with "[REDACTED]".
void redactSecrets(base::Json& tree);

// The same on JSON text, keeping everything else byte for byte (member order, spacing,
// duplicate members). Text that is not valid JSON is scanned the same way, so a truncated or
// malformed document still has its secret values hidden; a secret string left unterminated
// is hidden to the end of the text.
std::string redactSecretsText(std::string_view text);

}  // namespace quillfen::api
