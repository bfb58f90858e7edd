#pragma once
// A fake of the service's REST API on loopback: GET /v1/privatecloud/cli/config answers with a
// document the test gives (or scripted answers first), every request is recorded. Variants: a
// TLS server whose self-signed certificate the client must reject, and an address where
// nothing listens.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_auth_server.h"

namespace quillfen::testing {

struct APIAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::map<std::string, std::string> headers;
};

class FakeServiceAPI {
 public:
  static constexpr const char* kConfigPath = "/v1/privatecloud/cli/config";
  enum class Mode { Plain, UntrustedTLS };

  explicit FakeServiceAPI(Mode mode = Mode::Plain);
  ~FakeServiceAPI();
  FakeServiceAPI(const FakeServiceAPI&) = delete;
  FakeServiceAPI& operator=(const FakeServiceAPI&) = delete;

  std::string url() const;  // http(s)://127.0.0.1:<port>

  // The document served with 200 once the scripted answers are used up.
  void setDocument(std::string json);
  // Answers to the next requests for the document, in order.
  void script(std::vector<APIAnswer> answers);

  std::vector<RecordedRequest> requests() const;
  size_t count() const { return requests().size(); }

  static APIAnswer status(int code, std::string body = "",
                          std::string contentType = "application/json");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A tenant's data with what an install needs: pool, the controller's API credentials, one
// registry login and the controller image. Tests change members as they need.
inline constexpr const char* kTenantClientSecret = "CANARY-client-secret-81";
inline constexpr const char* kTenantRegistryPassword = "CANARY-registry-password-82";
base::Json tenantData();
// The service's answer around a tenant's data, as the configuration request returns it.
std::string tenantDocument(const base::Json& data = tenantData());

}  // namespace quillfen::testing
