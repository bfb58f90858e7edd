/*
 * Checks how token payloads are read: a strict URL-safe base64 decoder, and the JWT claims decoder
 * that reports its errors. Decoding claims has three outcomes: an object, an empty value for text
 * that is no JWT, or an error.
 */
#include "auth/jwt.h"

#include <gtest/gtest.h>

#include "support/fake_auth_server.h"

namespace quillfen::auth {
namespace {

TEST(Base64URL, DecodesTheURLSafeAlphabetAndRejectsBadInput) {
  EXPECT_EQ(*decodeBase64URL(""), "");
  EXPECT_EQ(*decodeBase64URL("Zm9v"), "foo");
  EXPECT_EQ(*decodeBase64URL("Zm8="), "fo");
  EXPECT_EQ(*decodeBase64URL("Zg=="), "f");
  EXPECT_EQ(*decodeBase64URL("-_-_"), "\xfb\xff\xbf");
  // The reported offset is that of the first byte that cannot be accepted; for missing padding it
  // is the input length, as with "Zg" and 2.
  struct {
    const char* in;
    const char* err;
  } bad[] = {
      {"Zm9v+A==", "illegal base64 data at input byte 4"},  // standard alphabet
      {"Zg", "illegal base64 data at input byte 2"},        // padding required
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
  };
  for (const auto& b : bad) {
    auto r = decodeBase64URL(b.in);
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().text(), b.err) << b.in;
  }
}

TEST(JWTClaims, DecodesPaddedSegmentsWithURLSafeCharacters) {
  // "?\?>" and "~~~~" encode to characters only the URL-safe alphabet has ("Pz8-", "fn5-").
  nlohmann::json claims = {{"sub", "?\?>"}, {"email", "a@b.c"}, {"x", "~~~~"}};
  std::string token = testing::makeJWT(claims);
  // Guards the test itself: without such a character, a decoder for the standard alphabet would
  // pass too.
  ASSERT_TRUE(token.find_first_of("-_") != std::string::npos);
  auto got = decodeJWTClaims(token);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, claims);

  // The call succeeds but holds no claims, since an opaque token is legitimate.
  EXPECT_FALSE(*decodeJWTClaims(""));
  EXPECT_FALSE(*decodeJWTClaims("opaque-token-without-dots"));
  // The offset counts within the middle segment: in "b!c" the bad character is at 1.
  EXPECT_EQ(decodeJWTClaims("a.b!c.d").error().text(),
            "failed to decode token: illegal base64 data at input byte 1");
  EXPECT_TRUE(decodeJWTClaims("a." + testing::base64URL("not json") + ".c")
                  .error()
                  .text()
                  .starts_with("failed to parse token claims: "));
  // Valid JSON is not enough; the claims must be an object.
  EXPECT_TRUE(decodeJWTClaims("a." + testing::base64URL("[1,2]") + ".c")
                  .error()
                  .text()
                  .starts_with("failed to parse token claims: "));
}

}  // namespace
}  // namespace quillfen::auth
