/*
 * Converts between bytes and base64 with OpenSSL's block functions, adding the input checks and
 * length corrections around them. The URL-safe decoder only rewrites its input to the standard
 * alphabet with padding and leaves validation to base64Decode.
 */
#include "base/base64.h"

#include <openssl/evp.h>

#include <vector>

namespace quillfen::base {

std::string base64Encode(std::string_view data) {
  // Four characters per started group of three bytes: 4 bytes give 4 * (6 / 3) = 8. The NUL that
  // EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64Decode(std::string_view input) {
  // Line breaks are skipped, as Go's decoder (the API server's, kubectl's) skips them.
  std::string joined;
  for (char c : input) {
    if (c != '\r' && c != '\n') joined += c;
  }
  std::string_view text = joined;
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  // Refuses '=' before the padding, including the "A===" that base64URLDecode makes from "A".
  if (text.substr(0, text.size() - pad).find('=') != std::string_view::npos) return std::nullopt;
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" gives n = 3 and pad = 2, leaving one
  // byte.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::optional<std::string> base64URLDecode(std::string_view text) {
  std::string std(text);
  for (auto& c : std) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
  }
  while (std.size() % 4 != 0) std += '=';
  return base64Decode(std);
}

}  // namespace quillfen::base
