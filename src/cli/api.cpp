// The `api` group and `api config`, and the registry side of the API client factories.
#include <cstdio>
#include <memory>
#include <string>

#include "api/factory.h"
#include "api/redact.h"
#include "base/env.h"
#include "cli/api.h"
#include "cli/commands.h"
#include "cli/settings.h"

namespace quillfen::cli {

api::RegistryValues apiRegistryValues() {
  auto& s = settings();
  api::RegistryValues v{
      .apiURL = s.getString("api-url"),
      .tenant = s.getString("tenant"),
      .debug = s.getBool("debug"),
  };
  // Tuning knob for slow links and for tests, which must not wait seconds between retries.
  if (std::string wait = base::getenv("QUILLFEN_API_RETRY_WAIT"); !wait.empty()) {
    if (auto d = base::parseDuration(wait); d && d->count() >= 0) v.retryWait = *d;
  }
  return v;
}

base::Result<base::Json> fetchCLIConfig() {
  return api::fetchCLIConfig(apiRegistryValues());
}

base::Result<api::CLIConfigData> fetchAPIConfigForReadiness() {
  return api::fetchAPIConfigForReadiness(apiRegistryValues());
}

namespace {

struct APIFlags {
  bool debug = false;
  bool json = false;
};

void out(const std::string& text) {
  std::fputs(text.c_str(), stdout);
}

base::Result<void> runAPIConfig(const APIFlags& flags) {
  if (auto r = requireTenantID(); !r) return r;
  auto client = api::GetAPIClient(true, apiRegistryValues());
  if (!client) {
    api::HandleAPIError(client.error());
    return base::fail(client.error());
  }
  std::string pool = api::poolHeaderValue();
  std::string url = client->GetBaseURL() + api::kCLIConfigPath;
  const std::string& tenant = client->GetTenantID();

  if (flags.debug) {
    out("Request Details:\n  Method: GET\n  URL: " + url + "\n  Headers:\n" +
        "    Authorization: Bearer [REDACTED]\n");
    if (!tenant.empty()) out("    X-Tenant-ID: " + tenant + "\n");
    out("    x-pool-id: " + pool + "\n    Content-Type: application/json\n" +
        "    Accept: application/json\n\n");
  }

  api::Request req{.Path = api::kCLIConfigPath, .Headers = {{"x-pool-id", pool}}};
  auto r = client->Do(base::Context::background(), req);
  if (r.error) {
    out("Failed to access: " + url + "\n");
    if (flags.debug) {
      out("\nError Details:\n");
      if (r.response) {
        out("  Status Code: " + std::to_string(r.response->StatusCode) + "\n");
        out("  Body: " + api::redactSecretsText(r.response->Body) + "\n");
      }
      out("  Headers sent:\n    X-Tenant-ID: " + tenant + "\n    x-pool-id: " + pool +
          "\n    Authorization: Bearer [REDACTED]\n");
    } else {
      out("Use --debug flag for more details\n");
    }
    api::HandleAPIError(*r.error);
    return base::fail("failed to get CLI configuration");
  }

  const std::string& body = r.response->Body;
  if (flags.json) {
    out(api::redactSecretsText(body) + "\n");
    return {};
  }
  api::CLIConfigResponse typed;
  if (auto d = api::DecodeJSON(*r.response, typed); !d) {
    out("CLI Configuration (raw):\n" + api::redactSecretsText(body) + "\n");
    return {};
  }
  base::Json view = api::toJSON(typed);
  api::redactSecrets(view);
  out(base::toJSONIndent(view) + "\n");
  return {};
}

}  // namespace

std::unique_ptr<Command> newAPICommand() {
  auto group =
      std::make_unique<Command>("api", "Quillfen API operations",
                                "Interact with the Quillfen API for configuration and management.");
  auto flags = std::make_shared<APIFlags>();
  group->boolFlag("debug", "", &flags->debug, false, "Enable debug output", true);
  group->boolFlag("json", "", &flags->json, false, "Output in JSON format", true);

  auto config = std::make_unique<Command>(
      "config", "Get CLI configuration from API",
      "Fetch the CLI configuration from the Quillfen API.\n\nThis retrieves configuration "
      "settings and parameters that the CLI should use\nwhen interacting with the private cloud "
      "deployment.");
  config->silenceErrors();
  config->action([flags] { return runAPIConfig(*flags); });
  group->add(std::move(config));
  return group;
}

}  // namespace quillfen::cli
