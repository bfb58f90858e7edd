// `login`, `logout`, `refresh` and `whoami`: the operator's sign-in with the hosted service.
#include <optional>
#include <string>

#include "auth/jwt.h"
#include "auth/oauth.h"
#include "auth/token_storage.h"
#include "base/json.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/run.h"

namespace quillfen::cli {

namespace {

constexpr const char* kSignInScope = "ukitg=grsmfp+disrcxp+xjfbu";

// OAuth settings for the interactive sign-in, from the registry as start-up (or the tenant
// check) published it. The scope is fixed for people signing in.
auth::Config signInSettings(Run& run) {
  const Settings& s = run.settings();
  std::string authURL = s.getString("auth-url");
  return auth::Config{
      .authURL = authURL,
      .clientID = s.getString("client-id"),
      .scope = kSignInScope,
      .deviceApi = authURL + "/oauth2/v1/device",
      .tokenApi = authURL + "/oauth2/v1/token",
      .tenant = s.getString("tenant"),
      .proxy = base::ProxyEnvironment::from(run.env()),
  };
}

// Each line shown at once: the sign-in waits on the operator and the server.
void tell(Run& run, const std::string& line) {
  run.out().text(upToNul(line));
  run.out().flush();
}

// A sign-in that is there but cannot be read (an odd file, a keyring that does not answer):
// an error of its own, not "not authenticated".
bool unreadable(const base::Error& err) {
  return err.is<auth::TokenUnreadable>() || err.is<auth::KeyringTrouble>();
}

void notAuthenticated(Run& run) {
  tell(run, "✗ Not authenticated\nPlease run 'quillfen login' to authenticate\n");
}

base::Result<void> runLogin(Run& run) {
  if (auto r = requireTenantID(run); !r) return r;
  auto deviceAuth = auth::DeviceAuth(signInSettings(run), run.http());
  auto storage = run.tokenStorage(true);

  auto existing = storage->getToken();
  if (existing && !storage->isTokenExpired(*existing)) {
    tell(run, "✓ Already logged in and token is still valid\n");
    return {};
  }
  // A new sign-in could not be kept either.
  if (!existing && existing.error().is<auth::KeyringTrouble>()) {
    return base::fail(existing.error());
  }

  tell(run, "Starting device authorization flow...\n");
  auto device = deviceAuth.startDeviceFlow();
  if (!device) return base::fail(device.error(), "failed to start device flow");

  // The complete URI carries the code (optional in RFC 8628); without it the person types the
  // code in at the plain one.
  const std::string& complete = device->verificationUriComplete;
  tell(run, "\nPlease visit: " + (!complete.empty() ? complete : device->verificationUri) + "\n");
  tell(run, "And enter the code: " + device->userCode + "\n\n");
  tell(run, "Waiting for authorization...\n");

  auto token = deviceAuth.pollForToken(device->deviceCode, device->interval, device->expiresIn);
  if (!token) return base::fail(token.error(), "failed to obtain token");

  if (auto r = storage->saveToken(auth::StoredToken::fromResponse(*token)); !r) {
    return base::fail(r.error(), "failed to save token");
  }
  tell(run, "\n✓ Successfully authenticated!\n");
  return {};
}

base::Result<void> runLogout(Run& run) {
  auto storage = run.tokenStorage(true);
  // A token that may still be in a locked or silent keyring, or in a file that could not be
  // removed, is not a logout.
  if (auto r = storage->deleteToken(); !r) {
    return base::fail(r.error().text() +
                      "; the credentials may still be stored: unlock the keyring (or fix the "
                      "file's permissions) and run 'quillfen logout' again");
  }
  tell(run, "✓ Successfully logged out\n");
  return {};
}

base::Result<void> runRefresh(Run& run) {
  auto storage = run.tokenStorage();
  auto stored = storage->getToken();
  if (!stored) {
    if (unreadable(stored.error())) return base::fail(stored.error());
    notAuthenticated(run);
    return {};
  }
  if (stored->refreshToken.empty()) return base::fail("no refresh token available");

  auto deviceAuth = auth::DeviceAuth(signInSettings(run), run.http());
  tell(run, "Refreshing authentication token...\n");
  // One refresh at a time: a run that waited here refreshes what the other one saved.
  auto lock = storage->lockForRefresh();
  if (!lock) return base::fail(lock.error(), "failed to refresh token");
  if (auto current = storage->getToken()) stored = std::move(current);
  if (stored->refreshToken.empty()) return base::fail("no refresh token available");
  auto fresh = deviceAuth.refreshToken(stored->refreshToken);
  if (!fresh) {
    const auto* oauthErr = fresh.error().as<auth::TokenErrorResponse>();
    if (oauthErr && oauthErr->errorCode == "invalid_grant") {
      // The server no longer honours this sign-in (expired, revoked or replaced): the record
      // stops counting as valid, so that `login` signs in again instead of trusting it.
      (void)storage->saveToken(auth::markedExpired(*stored));
      return base::fail(fresh.error(),
                        "the sign-in has expired or was revoked, run 'quillfen login' to sign "
                        "in again; failed to refresh token");
    }
    return base::fail(fresh.error(), "failed to refresh token");
  }

  auto next = auth::StoredToken::afterRefresh(*stored, *fresh);
  if (auto r = storage->saveToken(next); !r) {
    return base::fail(auth::unsavedRefresh(r.error(), *stored, next));
  }
  tell(run, "✓ Successfully refreshed authentication token\n");
  tell(run, "  New token expires at: " +
                (next.expiresAt.isZero() ? std::string("unknown (the server gave no lifetime)")
                                         : auth::formatRFC3339(next.expiresAt)) +
                "\n");
  return {};
}

// The claim as text when it is present and a JSON string, with control characters made visible:
// a token's values must not repaint the terminal or forge a line of their own.
std::optional<std::string> textClaim(const nlohmann::json& claims, const char* key) {
  auto it = claims.find(key);
  if (it == claims.end() || !it->is_string()) return std::nullopt;
  return base::visibleText(it->get_ref<const std::string&>());
}

// The first name rule that applies; nullopt when none does.
std::optional<std::string> nameOf(const nlohmann::json& claims) {
  for (const char* key : {"displayName", "display_name", "name"}) {
    if (auto v = textClaim(claims, key)) return *v;
  }
  auto given = textClaim(claims, "given_name");
  auto family = textClaim(claims, "family_name");
  if (given && family) return *given + " " + *family;
  if (given) return *given;
  if (family) return *family;
  return std::nullopt;
}

std::string userInformation(const nlohmann::json& c, bool raw) {
  std::string out = "Current User Information:\n" + std::string(24, '=') + "\n";
  if (auto v = textClaim(c, "email")) out += "Email: " + *v + "\n";
  if (auto v = textClaim(c, "sub")) out += "User ID: " + *v + "\n";
  if (auto name = nameOf(c)) out += "Name: " + *name + "\n";
  if (auto v = textClaim(c, "dct")) out += "Tenant: " + *v + "\n";
  if (auto v = textClaim(c, "scope")) out += "Scopes: " + *v + "\n";

  if (raw) {
    // JSON escapes C0 controls in strings, not DEL or C1; its own line breaks stay.
    std::string dump;
    for (const auto& line : base::split(base::toJsonIndent(c), '\n')) {
      dump += base::visibleText(line) + "\n";
    }
    out += "\nRaw Token Claims:\n" + std::string(17, '-') + "\n" + dump;
  }

  return out;
}

// What whoami shows, for scripts, and never the tokens themselves. `user` holds the values as the
// text shows them (controls made visible); `claims` (--raw) the decoded claims exactly.
base::Json whoamiDocument(const nlohmann::json* c, bool raw, const auth::StoredToken& stored,
                          bool expired) {
  base::Json doc{{"authenticated", true}};
  if (c) {
    base::Json user = base::Json::object();
    auto put = [&](const char* field, const char* claim) {
      if (auto v = textClaim(*c, claim)) user[field] = *v;
    };
    put("email", "email");
    put("user_id", "sub");
    if (auto name = nameOf(*c)) user["name"] = *name;
    put("tenant", "dct");
    put("scopes", "scope");
    doc["user"] = std::move(user);
  } else {
    doc["user"] = nullptr;
  }
  doc["expires_at"] = stored.expiresAt.isZero() ? base::Json(nullptr)
                                                : base::Json(auth::formatRFC3339(stored.expiresAt));
  doc["expired"] = expired;
  if (raw) doc["claims"] = c ? base::Json(*c) : base::Json(nullptr);
  return doc;
}

base::Result<void> runWhoami(Run& run, bool raw, bool json) {
  auto storage = run.tokenStorage();
  auto stored = storage->getToken();
  if (!stored) {
    if (unreadable(stored.error())) return base::fail(stored.error());
    if (json) {
      run.out().line(base::toJsonIndent(base::Json{{"authenticated", false}}));
      return {};
    }
    notAuthenticated(run);
    return {};
  }
  bool expired = storage->isTokenExpired(*stored);
  if (json) {
    auto claims = auth::decodeJWTClaims(stored->accessToken);
    if (!claims) return base::fail(claims.error());
    const nlohmann::json* c = *claims && (*claims)->is_object() ? &**claims : nullptr;
    run.out().line(base::toJsonIndent(whoamiDocument(c, raw, *stored, expired)));
    return {};
  }
  if (expired) {
    tell(run,
         "⚠ Token is expired. Please run 'quillfen login' to re-authenticate or 'quillfen "
         "refresh' to refresh the token\n");
  }

  // An opaque (non-JWT) access token has no claims to show, but its status still matters.
  auto claims = auth::decodeJWTClaims(stored->accessToken);
  if (!claims) return base::fail(claims.error());
  std::string out;
  const nlohmann::json* c = *claims && (*claims)->is_object() ? &**claims : nullptr;
  if (c) {
    out += userInformation(*c, raw) + "\n";
  } else {
    out += "The access token is not a JWT: no user details to show.\n\n";
  }

  out += "Token Status:\n" + std::string(13, '-') + "\n";
  if (stored->expiresAt.isZero()) {
    out += "✓ Token valid (the server gave no expiry)\n";
  } else {
    out += (expired ? "✗ Token expired at: " : "✓ Token valid until: ") +
           auth::formatWithZone(stored->expiresAt) + "\n";
  }
  tell(run, out);
  return {};
}

}  // namespace

std::unique_ptr<Command> loginCommand() {
  auto cmd = std::make_unique<Command>(
      "login", "Authenticate with the Orvaline Quillfen",
      "Authenticate using OAuth 2.0 device authorization flow with the Orvaline Quillfen.");
  cmd->action(runLogin);
  return cmd;
}

std::unique_ptr<Command> logoutCommand() {
  auto cmd = std::make_unique<Command>("logout", "Remove stored authentication credentials",
                                       "Remove the stored authentication tokens from the system.");
  cmd->action(runLogout);
  return cmd;
}

std::unique_ptr<Command> refreshCommand() {
  auto cmd =
      std::make_unique<Command>("refresh", "Refresh the authentication token",
                                "Refresh the authentication token using the stored refresh token.");
  cmd->hidden();
  cmd->action(runRefresh);
  return cmd;
}

std::unique_ptr<Command> whoamiCommand() {
  auto cmd = std::make_unique<Command>(
      "whoami", "Display information about the currently authenticated user",
      "Display information about the currently authenticated user by decoding the stored JWT "
      "token.");
  auto raw = std::make_shared<bool>(false);
  cmd->boolFlag("raw", "", raw.get(), false, "Show raw JWT token claims");
  auto json = std::make_shared<bool>(false);
  cmd->boolFlag("json", "", json.get(), false, "Output user information in JSON format");
  cmd->action([raw, json](Run& run) { return runWhoami(run, *raw, *json); });
  return cmd;
}

}  // namespace quillfen::cli
