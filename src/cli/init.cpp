// `init`, `config` and the tenant check used by the sign-in and API commands.
#include <cstdio>
#include <map>

#include "base/files.h"
#include "base/text.h"
#include "build_info.h"
#include "cli/commands.h"
#include "cli/run.h"
#include "config/config.h"
#include "k8s/names.h"

namespace quillfen::cli {

namespace {

const std::map<std::string, std::string>& envTable() {
  static const std::map<std::string, std::string> t = {
      {"prod", build::kAPIURL},
      {"beta", build::kAPIURLBeta},
      {"dev", build::kAPIURLDev},
      {"local", build::kAPIURLLocal},
  };
  return t;
}

void displayConfiguration(const config::Config& c, const std::string& title, bool ciMode) {
  if (!title.empty())
    std::printf("%s\n%s\n", title.c_str(), std::string(title.size(), '=').c_str());
  std::printf("Tenant:     %s\n", c.Tenant.c_str());
  std::printf("Namespace:  %s\n", c.Namespace.c_str());
  std::printf("Auth URL:   %s\n", c.AuthURL.c_str());
  std::printf("API URL:    %s\n", c.APIURL.c_str());
  if ((!c.ClientID.empty() && c.ClientID != config::defaultClientID()) || ciMode) {
    std::printf("Client ID:  %s\n", c.ClientID.c_str());
  }
  if (!c.PoolID.empty()) std::printf("Pool ID:    %s\n", c.PoolID.c_str());
}

struct InitOptions {
  std::string tenant, ns, authURL, clientID, apiURL, env, poolID;
};

base::Result<void> runInit(Run& run, const Command& cmd, const InitOptions& o) {
  const auto& store = run.configStore();
  config::Config c;
  if (const auto& loaded = run.config()) {
    c = *loaded;
    // A client secret supplied through the environment stays there: only one that the file
    // already held is written back.
    if (!run.env().get("QUILLFEN_CLIENT_SECRET").empty()) {
      c.ClientSecret.clear();
      if (auto data = base::readFile(store.file())) {
        if (auto onDisk = config::decodeConfig(*data)) c.ClientSecret = onDisk->ClientSecret;
      }
    }
  } else {
    c.Namespace = "quillfen";
    c.AuthURL = config::defaultAuthURL();
    c.ClientID = config::defaultClientID();
    c.APIURL = config::defaultAPIURL();
  }

  if (cmd.changed("tenant")) {
    std::string t = base::trimSpace(o.tenant);
    if (t.empty()) return base::fail("tenant cannot be empty");
    c.Tenant = t;
  }
  if (cmd.changed("namespace")) {
    // Refused before it is stored: every cluster command would put it into a request path.
    if (!o.ns.empty()) {
      if (auto v = k8s::validateNamespace(o.ns); !v) return base::fail(v.error());
    }
    c.Namespace = o.ns;
  }
  if (cmd.changed("auth-url")) c.AuthURL = o.authURL;
  if (cmd.changed("client-id")) c.ClientID = o.clientID;
  if (cmd.changed("env")) {
    auto it = envTable().find(o.env);
    if (it == envTable().end()) {
      return base::fail("invalid environment " + base::quote(o.env) +
                        ", must be one of: prod, beta, dev, local");
    }
    c.APIURL = it->second;
  }
  if (cmd.changed("api-url")) c.APIURL = o.apiURL;
  if (cmd.changed("pool-id")) c.PoolID = o.poolID;

  if (c.Tenant.empty()) {
    return base::fail(
        "tenant is required - either provide --tenant flag or ensure existing configuration has "
        "tenant set");
  }
  if (auto r = store.SaveConfig(c); !r)
    return base::fail(r.error(), "failed to save configuration");

  auto& s = run.settings();
  s.set("tenant", c.Tenant);
  s.set("namespace", c.Namespace);
  s.set("auth-url", c.AuthURL);
  s.set("client-id", c.ClientID);
  s.set("api-url", c.APIURL);
  s.set("pool-id", c.PoolID);

  std::printf("✓ Quillfen CLI configuration updated successfully\n");
  displayConfiguration(c, "", config::IsCIMode(run.env()));
  std::printf("\nYou can now use 'quillfen login' to authenticate.\n");
  return {};
}

}  // namespace

std::unique_ptr<Command> newInitCommand() {
  auto cmd = std::make_unique<Command>(
      "init", "Initialize or update Quillfen CLI configuration",
      "Initialize the Quillfen CLI with configuration or update existing configuration.\n\nFor "
      "initial setup, you must provide at least the --tenant flag. For updates, you can\nprovide "
      "only the flags you want to change - existing configuration will be preserved.");
  auto opts = std::make_shared<InitOptions>();
  cmd->stringFlag("tenant", "", &opts->tenant, "", "Tenant for Quillfen");
  cmd->stringFlag("namespace", "", &opts->ns, "", "Kubernetes namespace for Quillfen deployment");
  cmd->stringFlag("auth-url", "", &opts->authURL, "", "Authentication server URL");
  cmd->stringFlag("client-id", "", &opts->clientID, "", "OAuth client ID");
  cmd->stringFlag("api-url", "", &opts->apiURL, "", "API server URL (overrides --env)");
  cmd->stringFlag("env", "", &opts->env, "", "Environment shortcut: prod, beta, dev, local");
  cmd->stringFlag("pool-id", "", &opts->poolID, "", "Pool ID for private cloud deployment");
  Command* self = cmd.get();
  cmd->action([self, opts](Run& run) { return runInit(run, *self, *opts); });
  return cmd;
}

std::unique_ptr<Command> newConfigCommand() {
  auto cmd = std::make_unique<Command>(
      "config", "Display current configuration",
      "Display the current Quillfen CLI configuration including tenant ID.");
  cmd->action([](Run& run) -> base::Result<void> {
    const auto& c = run.config();
    if (!c) {
      std::printf("✗ Configuration not found\n");
      std::printf("Please run 'quillfen init --tenant <tenant>' to initialize\n");
      return {};
    }
    displayConfiguration(*c, "Current Configuration", config::IsCIMode(run.env()));
    return {};
  });
  return cmd;
}

base::Result<void> requireTenantID(Run& run) {
  const auto& c = run.config();
  if (!c) {
    return base::fail(
        "configuration not initialized. Please run 'quillfen init --tenant <tenant>' first");
  }
  if (c->Tenant.empty()) {
    return base::fail("tenant not configured. Please run 'quillfen init --tenant <tenant>' first");
  }
  auto& s = run.settings();
  s.set("tenant", c->Tenant);
  s.set("auth-url", c->AuthURL);
  s.set("client-id", c->ClientID);
  return {};
}

}  // namespace quillfen::cli
