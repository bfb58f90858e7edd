/*
 * Reads the claims of a JWT without checking its signature, so the result is what the token says,
 * not proof of it. The token is split at its dots, the second part is decoded from base64url, and
 * the bytes are parsed as JSON. A token that is empty or has no dot gives no claims rather than an
 * error.
 */
#include "auth/jwt.h"

#include "auth/decode.h"
#include "base/text.h"

namespace quillfen::auth {

namespace {
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

base::Result<std::string> decodeBase64URL(std::string_view text) {
  auto bad = [](size_t at) {
    return base::fail("illegal base64 data at input byte " + std::to_string(at));
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t q = 0; q < text.size(); q += 4) {
    // One quantum of four characters; "=" may only complete the last one.
    uint32_t acc = 0;
    size_t have = 0;
    for (; have < 4 && q + have < text.size() && text[q + have] != '='; ++have) {
      int v = sextet(text[q + have]);
      if (v < 0) return bad(q + have);
      acc = acc << 6 | static_cast<uint32_t>(v);
    }
    if (have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8 & 0xff);
      out += static_cast<char>(acc & 0xff);
      continue;
    }
    // One character carries six bits, too few for a byte.
    if (have < 2) return bad(q + have);
    for (size_t p = have; p < 4; ++p) {
      if (q + p >= text.size() || text[q + p] != '=') return bad(q + p);
    }
    if (q + 4 != text.size()) return bad(q + 4);
    // Moves a short quantum to the top of the 24 bits so the usual shifts apply. For "QQ==" `acc`
    // is 1040; shifted left by 12 it is 4259840, whose top byte is 65, 'A'.
    acc <<= 6 * (4 - have);
    out += static_cast<char>(acc >> 16);
    if (have == 3) out += static_cast<char>(acc >> 8 & 0xff);
  }
  return out;
}

base::Result<std::optional<nlohmann::json>> decodeJWTClaims(std::string_view token) {
  if (token.empty()) return std::nullopt;
  auto parts = base::split(token, '.');
  if (parts.size() < 2) return std::nullopt;
  std::string segment = parts[1];
  // The decoder insists on whole quanta, so six characters gain two "=". A remainder of one gains
  // three and is then refused there.
  if (segment.size() % 4 != 0) segment.append(4 - segment.size() % 4, '=');
  auto raw = decodeBase64URL(segment);
  if (!raw) return base::fail(raw.error(), "failed to decode token");
  auto j = detail::parseQuiet(*raw);
  if (j && j->is_null()) j = base::Json::object();
  if (!j || !j->is_object()) {
    base::Error cause =
        j ? base::Error("json: cannot unmarshal " + base::jsonKind(*j) + " into claims object")
          : j.error();
    return base::fail(cause, "failed to parse token claims");
  }
  // Sorted keys: the raw view lists claims in ascending order.
  return std::optional<nlohmann::json>(nlohmann::json::parse(j->dump()));
}

}  // namespace quillfen::auth
