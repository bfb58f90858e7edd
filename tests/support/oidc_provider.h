#pragma once
// A real OAuth 2.0 authorization server for the sign-in tests: oidc-provider under Node.js
// (tests/oauth/server.js, installed by scripts/install-deps.sh) on a free loopback port for the
// life of the object, and a browser that walks its device, login and consent pages as a person
// would. The clients the server knows are listed at the top of server.js.
#include <sys/types.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "support/cli_runner.h"

namespace quillfen::testing {

class OIDCProvider {
 public:
  static constexpr const char* kScope = "ukitg=grsmfp+disrcxp+xjfbu";
  static constexpr const char* kAudience = "urn:quillfen:api";
  static constexpr const char* kCIClient = "quillfen-ci";
  static constexpr const char* kCISecret = "ci-secret-5f7c2e91d04b";

  // Throws std::runtime_error saying what is missing when the server cannot start.
  OIDCProvider();
  ~OIDCProvider();
  OIDCProvider(const OIDCProvider&) = delete;
  OIDCProvider& operator=(const OIDCProvider&) = delete;

  const std::string& url() const { return url_; }  // the issuer, http://127.0.0.1:<port>
  std::string tokenURL() const { return url_ + "/oauth2/v1/token"; }

  // The server's own view of a token (RFC 7662), asked as the CI client: {"active": false} for
  // one it does not know or that is no longer valid. Opaque tokens only (oidc-provider does not
  // introspect its JWT access tokens).
  nlohmann::json introspect(const std::string& token) const;

  // What the server wrote on stderr, for failure messages.
  std::string log() const;

 private:
  void stop();

  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;  // closing it stops the server
  std::string url_;
};

enum class Decision { Approve, Deny };

// What a person does with the address `login` shows: opens it (the code filled in), confirms
// the code, signs in as `user` on the provider's login page and then approves or cancels on its
// consent page. Returns the text of the last page, or what went wrong on the way.
base::Result<std::string> approveDevice(const std::string& verificationURI, Decision decision,
                                        const std::string& user = "ada");

}  // namespace quillfen::testing
