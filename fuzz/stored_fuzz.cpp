// What the tool reads back from its own files and the access token it holds: config.json,
// auth_token.json and the claims `whoami` shows. The first byte picks the decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/jwt.h"
#include "auth/token_storage.h"
#include "base/json.h"
#include "config/config.h"

using namespace quillfen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)config::decodeConfig(text);
      break;
    case 1:
      if (auto t = auth::decodeStoredToken(text)) (void)auth::isExpired(*t);
      break;
    default:
      if (auto claims = auth::decodeJWTClaims(text); claims && *claims) {
        (void)base::toJsonIndent(**claims);
      }
  }
  return 0;
}
