/*
 * Builds the API client a command needs and uses it to download the CLI configuration document.
 * The local configuration may hold an error instead of a value, so it is tested before it is read.
 * One builder works over the stored login and lets registry values override the configured URL and
 * tenant; the other works from a client secret and has no token store. The environment picks
 * between them, and both fetches go through that choice, sending the pool as a header.
 */
#include "api/factory.h"

#include "auth/token_storage.h"

namespace quillfen::api {

namespace {

// The client-credentials grant may be pointed elsewhere through the environment; a refresh
// token only ever goes to the token endpoint of the configured auth URL, the one `login` and
// `refresh` use, since the server that issued it is the only one that should see it.
auth::Config oauthSettings(const config::Config& c, const std::string& tenant,
                           const base::Environment& env, bool interactive) {
  return auth::Config{
      .authURL = c.authURL,
      .clientID = c.clientID,
      .scope = config::getOAuthScope(env),
      .deviceApi = c.authURL + "/oauth2/v1/device",
      .tokenApi =
          interactive ? c.authURL + "/oauth2/v1/token" : config::getOAuthTokenURL(env, c.authURL),
      .tenant = tenant,
      .proxy = base::ProxyEnvironment::from(env),
  };
}

ClientOptions clientOptions(bool debug, const RegistryValues& registry, base::Reporter* reporter,
                            const base::Environment& env) {
  ClientOptions o{.debug = debug, .trace = reporter, .proxy = base::ProxyEnvironment::from(env)};
  // The test is for presence, not size: a wait of zero counts as set and replaces the default.
  if (registry.retryWait) o.retryWaitTime = *registry.retryWait;
  return o;
}

}  // namespace

ClientFactory::ClientFactory(base::Result<config::Config> local, base::Environment env,
                             RegistryValues registry, ClientSeams seams)
    : local_(std::move(local)),
      env_(std::move(env)),
      registry_(std::move(registry)),
      seams_(std::move(seams)) {}

base::Result<Client> ClientFactory::getApiClient(bool checkAuth) const {
  if (!local_) {
    return base::fail(
        "configuration not initialized. Please run 'quillfen init --tenant <tenant>' first");
  }
  const config::Config& cfg = *local_;
  // An empty registry value counts as unset: with registry tenant "" and configured tenant "acme",
  // the client gets "acme". The overrides stop at the API address and tenant; the OAuth endpoints
  // still come from `cfg`.
  std::string baseURL = !registry_.apiURL.empty() ? registry_.apiURL : cfg.apiURL;
  std::string tenant = !registry_.tenant.empty() ? registry_.tenant : cfg.tenant;
  if (tenant.empty()) {
    return base::fail("tenant not configured. Please run 'quillfen init --tenant <tenant>' first");
  }
  // One store for the check below and the client, so the keyring is probed once.
  auto storage = seams_.tokenStorage();
  Client client(
      baseURL, tenant,
      auth::AuthenticatedClient(oauthSettings(cfg, tenant, env_, true), storage, seams_.http),
      seams_.http, clientOptions(registry_.debug, registry_, seams_.reporter, env_));
  if (checkAuth) {
    // Reads the store only and sends nothing. An expired token is announced but is no failure,
    // because AuthenticatedClient renews it before it sends a request.
    auto token = storage->getToken();
    // Must come before the general case below, which would turn keyring trouble into advice to log
    // in and lose the cause.
    if (!token && token.error().is<auth::KeyringTrouble>()) return base::fail(token.error());
    if (!token) return base::fail("not authenticated. Please run 'quillfen login' first");
    if (storage->isTokenExpired(*token)) {
      seams_.reporter->notice("⚠ Token expired, attempting automatic refresh...");
    }
  }
  return client;
}

base::Result<Client> ClientFactory::getApiClientWithCredentials(
    const std::string& clientSecret) const {
  if (!local_) {
    return base::fail(
        "configuration not initialized - set QUILLFEN_TENANT env var or run 'quillfen init "
        "--tenant <tenant>' first");
  }
  const config::Config& cfg = *local_;
  // The null store is fine here: with a client secret present, AuthenticatedClient gets its token
  // from the grant before it would look at a store, and without one it hands a 401 back without
  // trying a renewal.
  return Client(cfg.apiURL, cfg.tenant,
                auth::AuthenticatedClient(oauthSettings(cfg, cfg.tenant, env_, false), nullptr,
                                          seams_.http, clientSecret),
                seams_.http, clientOptions(false, registry_, seams_.reporter, env_));
}

base::Result<Client> ClientFactory::selectAPIClient() const {
  std::string secret = env_.get("QUILLFEN_CLIENT_SECRET");
  // The interactive branch asks for the login check, so a missing login fails here and not at the
  // first request.
  auto client = config::isCiMode(env_) && !secret.empty() ? getApiClientWithCredentials(secret)
                                                          : getApiClient(true);
  if (!client) return base::fail(client.error(), "failed to create API client");
  return client;
}

std::string ClientFactory::poolHeaderValue() const {
  // A configuration that failed to load also gives "default", so this can be called without
  // testing `local_` first.
  if (!local_ || local_->poolID.empty()) return "default";
  return local_->poolID;
}

base::Result<base::Json> ClientFactory::fetchCLIConfig(const base::Context& ctx) const {
  auto client = selectAPIClient();
  if (!client) return base::fail(client.error());
  Request req{.path = kCLIConfigPath, .headers = {{"x-pool-id", poolHeaderValue()}}};
  auto r = client->send(ctx.withTimeout(std::chrono::minutes(10)), req);
  if (r.error) return base::fail(*r.error, "failed to get CLI configuration from API");
  auto doc = base::parseJSON(r.response->body);
  if (!doc) return base::fail(doc.error(), "failed to parse CLI configuration");
  // Text such as `[]` or `null` parses without error, so it is refused here and callers can rely
  // on getting an object.
  if (!doc->is_object()) {
    return base::fail(base::Error("the document is not a JSON object"),
                      "failed to parse CLI configuration");
  }
  return std::move(*doc);
}

base::Result<CLIConfigData> ClientFactory::fetchAPIConfigForReadiness(
    const base::Context& ctx) const {
  auto client = selectAPIClient();
  if (!client) return base::fail(client.error());
  Request req{.path = kCLIConfigPath, .headers = {{"x-pool-id", poolHeaderValue()}}};
  auto r = client->send(ctx.withTimeout(std::chrono::seconds(10)), req);
  if (r.error) return base::fail(*r.error);
  CLIConfigResponse resp;
  if (auto d = decodeJson(*r.response, resp); !d) return base::fail(d.error());
  return resp.data;
}

}  // namespace quillfen::api
