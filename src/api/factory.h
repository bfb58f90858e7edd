#pragma once
// Ready API clients for the commands, and the fetch of the tenant's CLI configuration
// document. The command layer reads the settings registry and passes what it found in
// `RegistryValues`; everything else comes from the local configuration and the OAuth
// environment overrides.
#include <optional>
#include <string>

#include "api/cli_config.h"
#include "api/client.h"
#include "base/error.h"
#include "base/json.h"

namespace quillfen::api {

struct RegistryValues {
  std::string apiURL;  // registry "api-url"; the configuration's api_url when empty
  std::string tenant;  // registry "tenant"; the configuration's tenant when empty
  bool debug = false;  // registry "debug": the client's request trace
  // The pause between retries; the client's default when unset.
  std::optional<base::Duration> retryWait;
};

// Interactive client over the stored login. With `checkAuth`, fails with "not authenticated.
// Please run 'quillfen login' first" when no token is stored, and announces the automatic
// refresh of an expired one on standard error.
base::Result<Client> GetAPIClient(bool checkAuth, const RegistryValues& registry);

// CI client with the client-credentials grant. Only `retryWait` of `registry` is used.
base::Result<Client> GetAPIClientWithCredentials(const std::string& clientSecret,
                                                 const RegistryValues& registry);

// The CI client when CI mode is on and QUILLFEN_CLIENT_SECRET is set in the environment,
// else the interactive one. Fails with "failed to create API client: <cause>".
base::Result<Client> selectAPIClient(const RegistryValues& registry);

// The configured pool, or "default".
std::string poolHeaderValue();

// The document as a generic tree, envelope included, members in the order received.
base::Result<base::Json> fetchCLIConfig(const RegistryValues& registry);

// The typed view's `data`, fetched within 10 seconds.
base::Result<CLIConfigData> fetchAPIConfigForReadiness(const RegistryValues& registry);

}  // namespace quillfen::api
