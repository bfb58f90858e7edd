#pragma once
// Ready API clients for the commands, and the fetch of the tenant's CLI configuration
// document. The command layer reads the settings registry and passes what it found in
// `RegistryValues`; everything else comes from the local configuration and the OAuth
// environment overrides it was given.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/cli_config.h"
#include "api/client.h"
#include "auth/token_storage.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"

namespace quillfen::api {

struct RegistryValues {
  std::string apiURL;  // registry "api-url"; the configuration's api_url when empty
  std::string tenant;  // registry "tenant"; the configuration's tenant when empty
  bool debug = false;  // registry "debug": the client's request trace
  // The pause between retries; the client's default when unset.
  std::optional<base::Duration> retryWait;
};

// What a run lends its service clients: where notices and the debug trace go, the transport
// every request goes through, and the operator's token store (opened when first needed).
struct ClientSeams {
  base::Reporter* reporter = nullptr;
  base::HttpTransportFactory http;
  std::function<std::shared_ptr<auth::TokenStorage>()> tokenStorage;
};

// The service clients of one run. Everything comes in at construction: the run's local
// configuration as it was loaded (or why it could not be), its environment (OAuth overrides,
// CI mode, the client secret), the registry values and the run's seams.
class ClientFactory {
 public:
  ClientFactory(base::Result<config::Config> local, base::Environment env, RegistryValues registry,
                ClientSeams seams);

  // Interactive client over the stored login. With `checkAuth`, fails with "not authenticated.
  // Please run 'quillfen login' first" when no token is stored, and announces the automatic
  // refresh of an expired one on standard error.
  base::Result<Client> getApiClient(bool checkAuth) const;

  // CI client with the client-credentials grant. Only `retryWait` of the registry is used.
  base::Result<Client> getApiClientWithCredentials(const std::string& clientSecret) const;

  // The CI client when CI mode is on and QUILLFEN_CLIENT_SECRET is set in the environment,
  // else the interactive one. Fails with "failed to create API client: <cause>".
  base::Result<Client> selectAPIClient() const;

  // The configured pool, or "default".
  std::string poolHeaderValue() const;

  // The document as a generic tree, envelope included, members in the order received; within
  // 10 minutes of `ctx`.
  base::Result<base::Json> fetchCLIConfig(const base::Context& ctx) const;

  // The typed view's `data`, fetched within 10 seconds of `ctx`.
  base::Result<CLIConfigData> fetchAPIConfigForReadiness(const base::Context& ctx) const;

  const base::Result<config::Config>& local() const { return local_; }
  const RegistryValues& registry() const { return registry_; }

 private:
  base::Result<config::Config> local_;
  base::Environment env_;
  RegistryValues registry_;
  ClientSeams seams_;
};

}  // namespace quillfen::api
