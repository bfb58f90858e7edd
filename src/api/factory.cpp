#include "api/factory.h"

#include <cstdio>

#include "auth/token_storage.h"
#include "base/env.h"
#include "config/config.h"

namespace quillfen::api {

namespace {

auth::Config oauthSettings(const config::Config& c, const std::string& tenant) {
  return auth::Config{
      .AuthURL = c.AuthURL,
      .ClientID = c.ClientID,
      .Scope = config::GetOAuthScope(),
      .DeviceAPI = config::GetOAuthDeviceURL(),
      .TokenAPI = config::GetOAuthTokenURL(),
      .Tenant = tenant,
  };
}

std::vector<Option> clientOptions(bool debug, const RegistryValues& registry) {
  std::vector<Option> opts{WithDebug(debug), WithMaxRetries(kDefaultMaxRetries)};
  if (registry.retryWait) opts.push_back(WithRetryWaitTime(*registry.retryWait));
  return opts;
}

}  // namespace

base::Result<Client> GetAPIClient(bool checkAuth, const RegistryValues& registry) {
  auto cfg = config::NewConfigManager().LoadConfig();
  if (!cfg) {
    return base::fail(
        "configuration not initialized. Please run 'quillfen init --tenant <tenant>' first");
  }
  std::string baseURL = !registry.apiURL.empty() ? registry.apiURL : cfg->APIURL;
  std::string tenant = !registry.tenant.empty() ? registry.tenant : cfg->Tenant;
  if (tenant.empty()) {
    return base::fail("tenant not configured. Please run 'quillfen init --tenant <tenant>' first");
  }
  // One store for the check below and the client, so the keyring is probed once.
  auto storage = auth::NewTokenStorage();
  Client client(baseURL, tenant, auth::AuthenticatedClient(oauthSettings(*cfg, tenant), storage),
                clientOptions(registry.debug, registry));
  if (checkAuth) {
    auto token = storage->GetToken();
    if (!token) return base::fail("not authenticated. Please run 'quillfen login' first");
    if (storage->IsTokenExpired(*token)) {
      std::fflush(stdout);
      std::fprintf(stderr, "⚠ Token expired, attempting automatic refresh...\n");
    }
  }
  return client;
}

base::Result<Client> GetAPIClientWithCredentials(const std::string& clientSecret,
                                                 const RegistryValues& registry) {
  auto cfg = config::NewConfigManager().LoadConfig();
  if (!cfg) {
    return base::fail(
        "configuration not initialized - set QUILLFEN_TENANT env var or run 'quillfen init "
        "--tenant <tenant>' first");
  }
  return NewClientWithCredentials(cfg->APIURL, cfg->Tenant, clientSecret,
                                  clientOptions(false, registry), oauthSettings(*cfg, cfg->Tenant));
}

base::Result<Client> selectAPIClient(const RegistryValues& registry) {
  std::string secret = base::getenv("QUILLFEN_CLIENT_SECRET");
  auto client = config::IsCIMode() && !secret.empty()
                    ? GetAPIClientWithCredentials(secret, registry)
                    : GetAPIClient(true, registry);
  if (!client) return base::fail(client.error(), "failed to create API client");
  return client;
}

std::string poolHeaderValue() {
  auto cfg = config::NewConfigManager().LoadConfig();
  if (!cfg || cfg->PoolID.empty()) return "default";
  return cfg->PoolID;
}

base::Result<base::Json> fetchCLIConfig(const RegistryValues& registry) {
  auto client = selectAPIClient(registry);
  if (!client) return base::fail(client.error());
  Request req{.Path = kCLIConfigPath, .Headers = {{"x-pool-id", poolHeaderValue()}}};
  auto ctx = base::Context::background().withTimeout(std::chrono::minutes(10));
  auto r = client->Do(ctx, req);
  if (r.error) return base::fail(*r.error, "failed to get CLI configuration from API");
  auto doc = base::parseJSON(r.response->Body);
  if (!doc) return base::fail(doc.error(), "failed to parse CLI configuration");
  if (!doc->is_object()) {
    return base::fail(base::Error("the document is not a JSON object"),
                      "failed to parse CLI configuration");
  }
  return std::move(*doc);
}

base::Result<CLIConfigData> fetchAPIConfigForReadiness(const RegistryValues& registry) {
  auto client = selectAPIClient(registry);
  if (!client) return base::fail(client.error());
  Request req{.Path = kCLIConfigPath, .Headers = {{"x-pool-id", poolHeaderValue()}}};
  auto ctx = base::Context::background().withTimeout(std::chrono::seconds(10));
  auto r = client->Do(ctx, req);
  if (r.error) return base::fail(*r.error);
  CLIConfigResponse resp;
  if (auto d = DecodeJSON(*r.response, resp); !d) return base::fail(d.error());
  return resp.data;
}

}  // namespace quillfen::api
