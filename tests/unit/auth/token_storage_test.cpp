#include "auth/token_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "auth/oauth.h"
#include "support/cli_runner.h"

namespace quillfen::auth {
namespace {

// An in-memory keyring that can be told to fail, to drive the store's fallbacks. The real
// Secret Service is exercised end to end against gnome-keyring.
class MemoryKeyring : public Keyring {
 public:
  base::Result<void> Set(const std::string& s, const std::string& a,
                         const std::string& secret) override {
    ++sets;
    if (failSet) return base::fail("keyring locked");
    entries[{s, a}] = secret;
    return {};
  }
  base::Result<std::string> Get(const std::string& s, const std::string& a) override {
    auto it = entries.find({s, a});
    if (it == entries.end()) return base::fail(base::Error("not found", KeyringNotFound{}));
    return it->second;
  }
  base::Result<void> Delete(const std::string& s, const std::string& a) override {
    if (failDelete || !entries.erase({s, a})) return base::fail("secret not found in keyring");
    return {};
  }
  std::map<std::pair<std::string, std::string>, std::string> entries;
  bool failSet = false, failDelete = false;
  int sets = 0;
};

StoredToken sampleToken(int64_t expiresIn = 3600) {
  TokenResponse r{"acc", "Bearer", "ref", "idt", expiresIn, "openid"};
  return StoredToken::fromResponse(r);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class TokenStore : public ::testing::Test {
 protected:
  std::string dir() const { return tmp.path() + "/cfg/orvaline-quillfen"; }
  std::string file() const { return dir() + "/auth_token.json"; }
  testing::TempDir tmp;
};

TEST_F(TokenStore, WorkingKeyringHoldsTheTokenAndNoFileIsWritten) {
  auto kr = std::make_shared<MemoryKeyring>();
  SecureTokenStorage store(dir(), kr);
  ASSERT_TRUE(store.usesKeyring());
  // The probe left nothing behind.
  EXPECT_TRUE(kr->entries.empty());

  auto t = sampleToken();
  ASSERT_TRUE(store.SaveToken(t));
  EXPECT_FALSE(testing::exists(file()));
  EXPECT_EQ(kr->entries.count({"orvaline-quillfen", "auth-tokens"}), 1u);
  auto got = store.GetToken();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->AccessToken, "acc");
  EXPECT_EQ(got->RefreshToken, "ref");
  EXPECT_EQ(got->IDToken, "idt");
  EXPECT_EQ(got->TokenType, "Bearer");
  EXPECT_EQ(got->Scope, "openid");
  EXPECT_EQ(got->ExpiresAt, t.ExpiresAt);

  // Logging out twice succeeds both times (nothing left is not a failure).
  EXPECT_TRUE(store.DeleteToken());
  EXPECT_TRUE(store.DeleteToken());
  EXPECT_EQ(store.GetToken().error().text(), "no stored credentials found");
}

TEST_F(TokenStore, WithoutKeyringTheFileIsPrivate) {
  SecureTokenStorage store(dir(), nullptr);
  EXPECT_FALSE(store.usesKeyring());
  EXPECT_EQ(store.GetToken().error().text(), "no stored credentials found");
  ASSERT_TRUE(store.SaveToken(sampleToken()));
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(dir()), 0700u);
  EXPECT_EQ(store.GetToken()->AccessToken, "acc");
  ASSERT_TRUE(store.DeleteToken());
  EXPECT_FALSE(testing::exists(file()));
  EXPECT_TRUE(store.DeleteToken());
}

TEST_F(TokenStore, AFileLeftReadableByOthersIsMadePrivateOnSave) {
  testing::writeText(file(), "{}", 0644);
  SecureTokenStorage store(dir(), nullptr);
  ASSERT_TRUE(store.SaveToken(sampleToken()));
  EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(TokenStore, KeyringThatRefusesTheProbeOrAWriteFallsBackToTheFile) {
  auto refusing = std::make_shared<MemoryKeyring>();
  refusing->failSet = true;
  SecureTokenStorage noProbe(dir(), refusing);
  EXPECT_FALSE(noProbe.usesKeyring());
  EXPECT_EQ(refusing->sets, 1);

  auto flaky = std::make_shared<MemoryKeyring>();
  SecureTokenStorage store(dir(), flaky);
  ASSERT_TRUE(store.usesKeyring());
  flaky->failSet = true;
  ASSERT_TRUE(store.SaveToken(sampleToken()));
  EXPECT_TRUE(testing::exists(file()));
  // The keyring has no entry, so the file answers.
  EXPECT_EQ(store.GetToken()->AccessToken, "acc");
}

TEST_F(TokenStore, BadContentGivesTheUnmarshalErrorWithoutQuotingIt) {
  SecureTokenStorage store(dir(), nullptr);
  for (const char* bad : {"{\"access_token\": \"SECRET-ACCESS", "not json SECRET-ACCESS", "[1]",
                          R"({"access_token": 5})", R"({"expires_at": "tomorrow"})"}) {
    testing::writeText(file(), bad, 0600);
    auto got = store.GetToken();
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().text().starts_with("failed to unmarshal token: "))
        << got.error().text();
    EXPECT_EQ(got.error().text().find("SECRET"), std::string::npos) << got.error().text();
  }

  // Garbage in the keyring is reported the same way, never crashes.
  auto kr = std::make_shared<MemoryKeyring>();
  SecureTokenStorage withKeyring(dir(), kr);
  kr->entries[{"orvaline-quillfen", "auth-tokens"}] = std::string("\x01\xff garbage", 10);
  EXPECT_TRUE(withKeyring.GetToken().error().text().starts_with("failed to unmarshal token: "));
}

TEST_F(TokenStore, DeleteFailsOnlyWhenKeyringAndFileBothFail) {
  auto kr = std::make_shared<MemoryKeyring>();
  SecureTokenStorage store(dir(), kr);
  kr->failDelete = true;
  EXPECT_TRUE(store.DeleteToken());  // missing file counts as deleted

  // A directory where the file should be cannot be unlinked.
  std::filesystem::create_directories(file() + "/x");
  auto r = store.DeleteToken();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(
      "failed to delete token from both keyring and file: keyring: secret not found in keyring, "
      "file: remove "))
      << r.error().text();

  SecureTokenStorage fileOnly(dir(), nullptr);
  EXPECT_TRUE(fileOnly.DeleteToken());
}

TEST(TokenRecord, EncodingAndExpiryMargin) {
  StoredToken t;
  t.AccessToken = "a<b";
  t.ExpiresAt = *parseTimestamp("2030-01-02T03:04:05Z");
  EXPECT_EQ(encodeStoredToken(t),
            R"({"access_token":"a\u003cb","refresh_token":"","id_token":"","token_type":"",)"
            R"("expires_at":"2030-01-02T03:04:05Z","scope":""})");
  auto back = decodeStoredToken(encodeStoredToken(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AccessToken, "a<b");
  EXPECT_EQ(back->ExpiresAt, t.ExpiresAt);

  EXPECT_TRUE(isExpired(sampleToken(4 * 60)));
  EXPECT_FALSE(isExpired(sampleToken(6 * 60)));
  EXPECT_TRUE(isExpired(sampleToken(-10)));
  EXPECT_TRUE(isExpired(StoredToken{}));
  // An instant before what the clock can hold is long past, not an overflow into the future.
  auto ancient = decodeStoredToken(R"({"access_token":"x","expires_at":"1015-02-02T03:04:05Z"})");
  ASSERT_TRUE(ancient);
  EXPECT_TRUE(isExpired(*ancient));
  // A record without expires_at has the zero time and counts as expired.
  auto noExpiry = decodeStoredToken(R"({"access_token":"x"})");
  ASSERT_TRUE(noExpiry);
  EXPECT_TRUE(noExpiry->ExpiresAt.isZero());
  EXPECT_TRUE(isExpired(*noExpiry));
}

}  // namespace
}  // namespace quillfen::auth
