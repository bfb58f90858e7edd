#pragma once
// A fake OAuth authorization server on loopback: the device-authorization endpoint and the token
// endpoint (device, refresh-token and client-credentials grants) under /oauth2/v1/, plus a
// catch-all that answers any other path with 200 {"ok":true} (a stand-in API for authenticated
// requests). Every request is recorded; answers can be scripted per path.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillfen::testing {

struct RecordedRequest {
  std::string method, path, query, body;
  std::map<std::string, std::vector<std::string>> headers;  // lower-case names
  std::map<std::string, std::string> form;                  // decoded form body
  std::chrono::steady_clock::time_point at;
  // First value of a header (any case), or empty.
  std::string header(const std::string& name) const;
  size_t headerCount(const std::string& name) const;
};

struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

class FakeAuthServer {
 public:
  static constexpr const char* kDevicePath = "/oauth2/v1/device";
  static constexpr const char* kTokenPath = "/oauth2/v1/token";

  FakeAuthServer();
  ~FakeAuthServer();
  FakeAuthServer(const FakeAuthServer&) = delete;
  FakeAuthServer& operator=(const FakeAuthServer&) = delete;

  std::string url() const;  // http://127.0.0.1:<port>
  std::string deviceURL() const { return url() + kDevicePath; }
  std::string tokenURL() const { return url() + kTokenPath; }

  // Answers for `path`, used in order; the last one keeps being used.
  void script(const std::string& path, std::vector<Answer> answers);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& path) const;
  size_t count(const std::string& path) const { return requests(path).size(); }

  // Default answers.
  static Answer deviceCode(int interval = 1, int expiresIn = 60,
                           const std::string& verificationURIComplete =
                               "https://verify.example/activate?user_code=WDJB-MJHT");
  static Answer token(const std::string& accessToken, const std::string& refreshToken = "",
                      int expiresIn = 3600);
  static Answer oauthError(const std::string& code, const std::string& description = "",
                           int status = 400);
  static Answer raw(int status, const std::string& body, const std::string& contentType);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An unsigned JWT ("header.claims.signature", URL-safe base64 without padding) carrying `claims`.
std::string makeJWT(const nlohmann::json& claims);
std::string base64URL(const std::string& data, bool pad = false);

}  // namespace quillfen::testing
