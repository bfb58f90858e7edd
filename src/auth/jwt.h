#pragma once
// Reading the claims of a JWT access token for display. Nothing is verified: the token came
// from our own store and is only shown to its owner.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quillfen::auth {

// RFC 4648 section 5 (URL-safe alphabet) with "=" padding required; errors name the offset of
// the first bad byte ("illegal base64 data at input byte 4").
base::Result<std::string> decodeBase64URL(std::string_view text);

// The claims object of `token`. nullopt when the token has no claims segment (fewer than two
// dot-separated parts, or empty). The segment is padded to a multiple of four before decoding.
// Errors: "failed to decode token: ..." and "failed to parse token claims: ...".
base::Result<std::optional<nlohmann::json>> decodeJWTClaims(std::string_view token);

}  // namespace quillfen::auth
