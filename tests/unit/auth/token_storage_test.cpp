/*
 * Tests where a sign-in token is kept and when it counts as expired. The storage probes its
 * keyring when it is built and then picks a place: the keyring if it works, a private file if
 * there is none, and an error if it is there but refuses. An in-memory keyring with failure
 * switches drives these paths; a switch set before the storage is built affects the probe, one set
 * afterwards affects later calls. The record tests cover the JSON form, the renewal margin and
 * what a refresh carries over.
 */
#include "auth/token_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "auth/oauth.h"
#include "support/cli_runner.h"

namespace quillfen::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An in-memory keyring that can be told to fail, to drive the store's fallbacks. The real
// Secret Service is exercised end to end against gnome-keyring.
class MemoryKeyring : public Keyring {
 public:
  base::Result<void> set(const std::string& s, const std::string& a,
                         const std::string& secret) override {
    // Counted before the failure checks, so refused attempts are included.
    ++sets;
    if (unavailable) return base::fail(base::Error("no keyring", KeyringUnavailable{}));
    if (failSet) return base::fail("keyring locked");
    entries[{s, a}] = secret;
    return {};
  }
  // The failure switches do not apply to reading: a refusing keyring answers "not found" here. A
  // storage that reports trouble on reading must therefore have remembered the refused probe.
  base::Result<std::string> get(const std::string& s, const std::string& a) override {
    auto it = entries.find({s, a});
    if (it == entries.end()) return base::fail(base::Error("not found", KeyringNotFound{}));
    return it->second;
  }
  base::Result<void> remove(const std::string& s, const std::string& a) override {
    if (unavailable) return base::fail(base::Error("no keyring", KeyringUnavailable{}));
    if (failDelete) return base::fail("keyring locked");
    // Removing an absent entry is an error at this level; the storage turns it into success when
    // it deletes.
    if (!entries.erase({s, a})) {
      return base::fail(base::Error("secret not found in keyring", KeyringNotFound{}));
    }
    return {};
  }
  std::map<std::pair<std::string, std::string>, std::string> entries;
  // Plain public flags, so that a test can change the keyring's behaviour while a storage is
  // already using it.
  bool failSet = false, failDelete = false, unavailable = false;
  int sets = 0;
};

StoredToken sampleToken(int64_t expiresIn = 3600) {
  TokenResponse r{"acc", "Bearer", "ref", "idt", expiresIn, "openid"};
  return StoredToken::fromResponse(r);
}

// Permission bits only. stat follows links, so a test that cares about a link must ask for it
// separately.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class TokenStore : public ::testing::Test {
 protected:
  // Two levels below the temporary directory and not created by the fixture, so saving has to
  // create the path itself.
  std::string dir() const { return tmp_.path() + "/cfg/orvaline-quillfen"; }
  std::string file() const { return dir() + "/auth_token.json"; }
  testing::TempDir tmp_;
};

TEST_F(TokenStore, WorkingKeyringHoldsTheTokenAndNoFileIsWritten) {
  auto kr = std::make_shared<MemoryKeyring>();
  SecureTokenStorage store(dir(), kr);
  ASSERT_TRUE(store.usesKeyring());
  // The probe left nothing behind.
  EXPECT_TRUE(kr->entries.empty());

  auto t = sampleToken();
  ASSERT_TRUE(store.saveToken(t));
  EXPECT_FALSE(testing::exists(file()));
  // Sign-ins are found again by this exact pair of names; changing it would orphan the tokens that
  // users already have stored.
  EXPECT_EQ(kr->entries.count({"orvaline-quillfen", "auth-tokens"}), 1u);
  auto got = store.getToken();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->accessToken, "acc");
  EXPECT_EQ(got->refreshToken, "ref");
  EXPECT_EQ(got->idToken, "idt");
  EXPECT_EQ(got->tokenType, "Bearer");
  EXPECT_EQ(got->scope, "openid");
  EXPECT_EQ(got->expiresAt, t.expiresAt);

  // Logging out twice succeeds both times (nothing left is not a failure).
  EXPECT_TRUE(store.deleteToken());
  EXPECT_TRUE(store.deleteToken());
  EXPECT_EQ(store.getToken().error().text(), "no stored credentials found");
}

TEST_F(TokenStore, WithoutKeyringTheFileIsPrivate) {
  SecureTokenStorage store(dir(), nullptr);
  EXPECT_FALSE(store.usesKeyring());
  EXPECT_EQ(store.getToken().error().text(), "no stored credentials found");
  ASSERT_TRUE(store.saveToken(sampleToken()));
  EXPECT_EQ(modeOf(file()), 0600u);
  // The directory is closed to others as well, not just the file.
  EXPECT_EQ(modeOf(dir()), 0700u);
  EXPECT_EQ(store.getToken()->accessToken, "acc");
  ASSERT_TRUE(store.deleteToken());
  EXPECT_FALSE(testing::exists(file()));
  EXPECT_TRUE(store.deleteToken());
}

TEST_F(TokenStore, AFileLeftReadableByOthersIsMadePrivateOnSave) {
  testing::writeText(file(), "{}", 0644);
  SecureTokenStorage store(dir(), nullptr);
  ASSERT_TRUE(store.saveToken(sampleToken()));
  EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(TokenStore, AKeyringThatIsThereButRefusesGetsNoFileInItsPlace) {
  // Refusing the probe (locked at start) or a later write: the token is not saved anywhere, and
  // the error says what to do.
  auto refusing = std::make_shared<MemoryKeyring>();
  // Set before the storage is built, so that the probe is what fails.
  refusing->failSet = true;
  SecureTokenStorage noProbe(dir(), refusing);
  EXPECT_FALSE(noProbe.usesKeyring());
  // The probe tries once and does not repeat a refused write.
  EXPECT_EQ(refusing->sets, 1);
  auto refused = noProbe.saveToken(sampleToken());
  ASSERT_FALSE(refused);
  // The type sets a keyring that refuses apart from one that does not exist; only the latter lets
  // the token go to a file.
  EXPECT_TRUE(refused.error().is<KeyringTrouble>());
  EXPECT_EQ(refused.error().text(),
            "the token was not saved: the keyring is locked or not answering (keyring locked); "
            "unlock it and try again");
  EXPECT_FALSE(testing::exists(file()));
  // Nothing stored, but the keyring may hold a sign-in: not "no stored credentials".
  EXPECT_TRUE(noProbe.getToken().error().is<KeyringTrouble>());

  auto flaky = std::make_shared<MemoryKeyring>();
  SecureTokenStorage store(dir(), flaky);
  ASSERT_TRUE(store.usesKeyring());
  // The probe has already passed, so this stands for a keyring that gets locked during the run.
  flaky->failSet = true;
  EXPECT_TRUE(store.saveToken(sampleToken()).error().is<KeyringTrouble>());
  EXPECT_FALSE(testing::exists(file()));

  // No keyring at all (no session bus): the file is the place.
  auto none = std::make_shared<MemoryKeyring>();
  none->unavailable = true;
  SecureTokenStorage plain(dir(), none);
  ASSERT_TRUE(plain.saveToken(sampleToken()));
  EXPECT_EQ(plain.getToken()->accessToken, "acc");
}

TEST_F(TokenStore, BadContentGivesTheUnmarshalErrorWithoutQuotingIt) {
  SecureTokenStorage store(dir(), nullptr);
  // Broken in turn: cut-off JSON, no JSON, an array instead of an object, a number where text
  // belongs, and a date that does not parse.
  for (const char* bad : {"{\"access_token\": \"SECRET-ACCESS", "not json SECRET-ACCESS", "[1]",
                          R"({"access_token": 5})", R"({"expires_at": "tomorrow"})"}) {
    testing::writeText(file(), bad, 0600);
    auto got = store.getToken();
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().text().starts_with("failed to unmarshal token: "))
        << got.error().text();
    EXPECT_THAT(got.error().text(), Not(HasSubstr("SECRET"))) << got.error().text();
  }

  // Garbage in the keyring is reported the same way, never crashes.
  auto kr = std::make_shared<MemoryKeyring>();
  SecureTokenStorage withKeyring(dir(), kr);
  // Put straight into the map, past set(). The bytes are not valid UTF-8, and the explicit length
  // covers the two control bytes and the eight characters after them.
  kr->entries[{"orvaline-quillfen", "auth-tokens"}] = std::string("\x01\xff garbage", 10);
  EXPECT_TRUE(withKeyring.getToken().error().text().starts_with("failed to unmarshal token: "));
}

TEST_F(TokenStore, TheFileIsPrivateWhateverWasThereBefore) {
  SecureTokenStorage store(dir(), nullptr);
  // The link case needs the directory to exist before anything has been saved.
  std::filesystem::create_directories(dir());
  testing::TempDir elsewhere;
  std::string shared = elsewhere.file("shared.json");
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"readable file", [&] { testing::writeText(file(), "{}", 0644); }},
      {"link to a readable file",
       [&] {
         testing::writeText(shared, "{}", 0644);
         std::filesystem::create_symlink(shared, file());
       }},
  };
  for (const auto& c : cases) {
    // For a link this removes the link and not its target; in the first round there is nothing to
    // remove, which is no error.
    std::filesystem::remove(file());
    c.plant();
    ASSERT_TRUE(store.saveToken(sampleToken())) << c.name;
    // Saving has to replace the directory entry. Writing through the link would put the token into
    // a file that others can read.
    EXPECT_FALSE(std::filesystem::is_symlink(file())) << c.name;
    EXPECT_EQ(modeOf(file()), 0600u) << c.name;
  }
  // The link's target got nothing.
  EXPECT_EQ(testing::readText(shared), "{}");
}

TEST_F(TokenStore, DeleteSucceedsOnlyWhenNothingIsLeftBehind) {
  const std::pair<std::string, std::string> slot{"orvaline-quillfen", "auth-tokens"};
  struct Case {
    const char* name;
    // probeFails and unavailable act while the storage is built, locked only on deletion. The
    // first five values are positional, so a new case must keep this order.
    bool probeFails, unavailable, locked, inKeyring, fileIsDirectory;
    std::string error;  // start of the failure, empty for success
  } cases[] = {
      {"nothing stored anywhere", false, false, false, false, false, ""},
      {"token in the keyring", false, false, false, true, false, ""},
      {"no keyring service at all", true, true, false, false, false, ""},
      {"keyring locked after the probe", false, false, true, true, false,
       "failed to delete stored credentials: keyring: keyring locked"},
      // A keyring that refused the probe is still there and may hold the token.
      {"keyring refusing from the start", true, false, true, false, false,
       "failed to delete stored credentials: keyring: keyring locked"},
      {"file cannot be removed", false, false, false, false, true,
       "failed to delete stored credentials: file: remove "},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    // A file is planted in each round, so the success cases also show that deletion clears the
    // file when the keyring is the place in use or has nothing to delete.
    testing::writeText(file(), "{}", 0600);
    if (c.fileIsDirectory) {
      std::filesystem::remove(file());
      // A directory with something in it cannot be removed by a plain remove, which makes the file
      // step fail even for root.
      std::filesystem::create_directories(file() + "/x");
    }
    auto kr = std::make_shared<MemoryKeyring>();
    kr->failSet = c.probeFails;
    kr->unavailable = c.unavailable;
    if (c.inKeyring) kr->entries[slot] = "token";
    SecureTokenStorage store(dir(), kr);
    // Switched on only after the probe, which has to be able to remove its own test entry.
    kr->failDelete = c.locked;
    auto r = store.deleteToken();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      // Success has to mean the keyring slot is empty, not merely that no error was seen.
      EXPECT_FALSE(kr->entries.count(slot)) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.name << ": " << r.error().text();
    }
    // The file goes whenever it can, whatever the keyring did.
    if (!c.fileIsDirectory) {
      EXPECT_FALSE(testing::exists(file())) << c.name;
    }
  }

  std::filesystem::remove_all(dir());
  SecureTokenStorage fileOnly(dir(), nullptr);
  EXPECT_TRUE(fileOnly.deleteToken());
}

TEST(TokenRecord, EncodingAndExpiryMargin) {
  StoredToken t;
  t.accessToken = "a<b";
  t.expiresAt = *parseTimestamp("2030-01-02T03:04:05Z");
  // The "<" is written as an escape, the empty fields are kept, and the unset issue time does not
  // appear at all.
  EXPECT_EQ(encodeStoredToken(t),
            R"({"access_token":"a\u003cb","refresh_token":"","id_token":"","token_type":"",)"
            R"("expires_at":"2030-01-02T03:04:05Z","scope":""})");
  auto back = decodeStoredToken(encodeStoredToken(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->accessToken, "a<b");
  EXPECT_EQ(back->expiresAt, t.expiresAt);

  // Expiry with a margin of five minutes or a tenth of the lifetime, whichever is shorter.
  auto at = [](std::optional<int64_t> issued, int64_t expires) {
    StoredToken token;
    token.accessToken = "x";
    if (issued) token.issuedAt = Timestamp::localIn(*issued);
    token.expiresAt = Timestamp::localIn(expires);
    return token;
  };
  // A 300 s token has a margin of 30 s: with 25 s left it is due, with 40 s left it is not.
  // Without an issue time the full 300 s apply, so 240 s left is due and 360 s is not. The gaps of
  // several seconds keep a slow test run from changing a result.
  struct Case {
    const char* name;
    StoredToken token;
    bool expired;
  } cases[] = {
      {"fresh hour-long token", sampleToken(3600), false},
      {"fresh 300 s token", sampleToken(300), false},
      {"fresh 60 s token", sampleToken(60), false},
      {"300 s token in its last 30 s", at(-275, 25), true},
      {"300 s token with 40 s left", at(-260, 40), false},
      {"older record, 4 min left", at(std::nullopt, 4 * 60), true},
      {"older record, 6 min left", at(std::nullopt, 6 * 60), false},
      {"past", at(-3600, -10), true},
      {"no expires_in: unknown, not expired", sampleToken(0), false},
      {"huge expires_in", sampleToken(INT64_MAX), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isExpired(c.token), c.expired) << c.name;
  // Compared as text, which works because the year comes first. The largest lifetime must be
  // capped far in the future; plain addition would overflow.
  EXPECT_GT(formatRFC3339(sampleToken(INT64_MAX).expiresAt), "2100");
  // An instant before what the clock can hold is long past, not an overflow into the future.
  auto ancient = decodeStoredToken(R"({"access_token":"x","expires_at":"1015-02-02T03:04:05Z"})");
  ASSERT_TRUE(ancient);
  EXPECT_TRUE(isExpired(*ancient));
  // A record without expires_at has the zero time: the expiry is unknown.
  auto noExpiry = decodeStoredToken(R"({"access_token":"x"})");
  ASSERT_TRUE(noExpiry);
  EXPECT_TRUE(noExpiry->expiresAt.isZero());
  EXPECT_FALSE(isExpired(*noExpiry));
  // The arrival time survives the round trip, so the margin is the same on the next run.
  auto back2 = decodeStoredToken(encodeStoredToken(sampleToken(300)));
  ASSERT_TRUE(back2);
  // If the issue time were lost, the five-minute margin would apply and this fresh 300 s token
  // would count as expired on the next run.
  EXPECT_FALSE(back2->issuedAt.isZero());
  EXPECT_FALSE(isExpired(*back2));
}

// Servers may leave out fields that have not changed. Empty ones keep the old value, so a sparse
// answer does not cost the user the refresh token; a rotated refresh token replaces the old one.
TEST(TokenRecord, RefreshKeepsWhatTheAnswerLeavesOut) {
  StoredToken old = sampleToken();
  TokenResponse sparse{"acc2", "Bearer", "", "", 3600, ""};
  auto kept = StoredToken::afterRefresh(old, sparse);
  EXPECT_EQ(kept.accessToken, "acc2");
  EXPECT_EQ(kept.refreshToken, "ref");
  EXPECT_EQ(kept.idToken, "idt");
  EXPECT_EQ(kept.scope, "openid");
  TokenResponse rotated{"acc3", "Bearer", "ref3", "idt3", 3600, "openid"};
  EXPECT_EQ(StoredToken::afterRefresh(old, rotated).refreshToken, "ref3");
  // The token has an hour left, so only the mark can make it expired.
  EXPECT_TRUE(isExpired(markedExpired(old)));
}

}  // namespace
}  // namespace quillfen::auth
