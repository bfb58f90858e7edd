// `init`, `config` and the tenant check used by the sign-in and API commands.
#include <fmt/format.h>

#include <map>

#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "build_info.h"
#include "cli/commands.h"
#include "cli/run.h"
#include "config/config.h"
#include "k8s/names.h"

namespace quillfen::cli {

namespace {

// Writes, shows and checks the CLI's stored configuration. The init command takes a lock, reads
// the file, lays the given flags over it, checks the whole result, saves it and only then
// publishes it to the running process. The config command shows the loaded configuration, and goes
// back to the file only when none is loaded, to tell a missing file from a broken one. Other
// commands call requireTenantID as a guard before they need a tenant. The table here turns an
// --env shortcut into an API URL fixed at build time.
const std::map<std::string, std::string>& envTable() {
  static const std::map<std::string, std::string> kT = {
      {"prod", build::kAPIURL},
      {"beta", build::kAPIURLBeta},
      {"dev", build::kAPIURLDev},
      {"local", build::kAPIURLLocal},
  };
  return kT;
}

// An empty title drops the heading, which is how runInit calls it. The underline matches the
// title's length in bytes: "Current Configuration" gets 21 signs.
void displayConfiguration(base::Reporter& out, const config::Config& c, const std::string& title,
                          bool ciMode) {
  if (!title.empty()) {
    out.line(title);
    out.line(std::string(title.size(), '='));
  }
  out.line(fmt::format("Tenant:     {}", c.tenant.c_str()));
  out.line(fmt::format("Namespace:  {}", c.ns.c_str()));
  out.line(fmt::format("Auth URL:   {}", c.authURL.c_str()));
  out.line(fmt::format("API URL:    {}", c.apiURL.c_str()));
  // The built-in client ID is left out as noise, but CI mode prints the line regardless, even when
  // the value is empty.
  if ((!c.clientID.empty() && c.clientID != config::defaultClientID()) || ciMode) {
    out.line(fmt::format("Client ID:  {}", c.clientID.c_str()));
  }
  if (!c.poolID.empty()) out.line(fmt::format("Pool ID:    {}", c.poolID.c_str()));
}

// The fields the text shows, under the same rules: the client secret never appears.
base::Json configurationDocument(const config::Config& c, bool ciMode) {
  // "configured" lets a script tell this document from the one configCommand prints when no
  // configuration exists, where it is false.
  base::Json doc{{"configured", true},
                 {"tenant", c.tenant},
                 {"namespace", c.ns},
                 {"auth_url", c.authURL},
                 {"api_url", c.apiURL}};
  // Keep this condition equal to the one in displayConfiguration. When it fails the key is absent,
  // not null.
  if ((!c.clientID.empty() && c.clientID != config::defaultClientID()) || ciMode) {
    doc["client_id"] = c.clientID;
  }
  if (!c.poolID.empty()) doc["pool_id"] = c.poolID;
  return doc;
}

// Every value ends up in a request header or URL: one with a control character could add
// headers of its own, and a URL of another scheme would reach something other than the service.
base::Result<void> checkStorable(const config::Config& c) {
  // The pairs point at the fields instead of copying them. The first half is the label used in the
  // error, which names the setting but never repeats its value, so the client secret cannot leak
  // through it.
  const std::pair<const char*, const std::string*> values[] = {
      {"--tenant", &c.tenant},
      {"--namespace", &c.ns},
      {"--auth-url", &c.authURL},
      {"--client-id", &c.clientID},
      {"--api-url", &c.apiURL},
      {"--pool-id", &c.poolID},
      {"client secret", &c.clientSecret},
  };
  for (const auto& [flag, value] : values) {
    if (base::findControlChar(*value) != std::string::npos) {
      return base::fail(std::string("invalid ") + flag +
                        ": it contains a control character (such as a line break); give the "
                        "value without it");
    }
  }
  // Both URLs are checked on every init, given or not: a bad one already in the file also stops a
  // run that only changes the tenant.
  for (const auto& [flag, value] :
       {std::pair{"--auth-url", &c.authURL}, {"--api-url", &c.apiURL}}) {
    if (auto u = base::parseHttpURL(*value, flag); !u) return base::fail(u.error());
  }
  return {};
}

// An empty string here may mean "not given" or "given as empty"; runInit asks cmd.changed() to
// tell them apart.
struct InitOptions {
  std::string tenant, ns, authURL, clientID, apiURL, env, poolID;
};

// What init builds on: the file as it stands, never the environment's overrides, so a run in
// CI (where QUILLFEN_* variables carry the settings) writes only what it was given. A file that
// cannot be read or parsed stops init: starting afresh would overwrite it.
base::Result<config::Config> storedConfig(const config::ConfigManager& store, bool ciMode) {
  config::Config c;
  auto data = base::readRegularFile(store.file());
  // A missing file is the normal first run and continues with a blank configuration; any other
  // read error stops here.
  if (!data && !base::isNotExist(data.error())) {
    return base::fail(data.error(),
                      "cannot read the configuration file (fix or remove it, then run init again)");
  }
  if (data) {
    auto decoded = config::decodeConfig(*data);
    if (!decoded) {
      return base::fail(decoded.error(), "the configuration file " + store.file() +
                                             " is not valid JSON (fix or remove it, then run "
                                             "init again)");
    }
    c = *decoded;
  }
  // Only a new configuration gets the default namespace. An existing file may hold an empty one on
  // purpose, as --namespace "" stores it, and that must survive later runs.
  if (!data) c.ns = config::kDefaultNamespace;
  if (c.authURL.empty()) c.authURL = config::defaultAuthURL();
  // In CI an empty client ID stays empty, whereas the two URLs are filled in either mode.
  if (c.clientID.empty() && !ciMode) c.clientID = config::defaultClientID();
  if (c.apiURL.empty()) c.apiURL = config::defaultAPIURL();
  return c;
}

// Nothing is written before saveConfig, so any earlier failure leaves the stored file as it was.
base::Result<void> runInit(Run& run, const Command& cmd, const InitOptions& o) {
  const auto& store = run.configStore();
  bool ciMode = config::isCiMode(run.env());
  // Read, change and write under a lock: two runs at once must each keep the other's change.
  if (auto r = base::makeDirs(store.dir(), 0700); !r) {
    return base::fail(r.error(), "failed to create config directory");
  }
  // The lock file lives in the configuration directory, which is why that directory is created
  // first.
  auto lock = base::lockFile(store.dir() + "/.config.lock");
  if (!lock) return base::fail(lock.error(), "failed to save configuration");
  // Must stay after the lock: a copy read earlier could miss another run's save and then overwrite
  // it.
  auto stored = storedConfig(store, ciMode);
  if (!stored) return base::fail(stored.error());
  config::Config c = *stored;

  if (cmd.changed("tenant")) {
    // "  acme " is stored as "acme". A value of blanks only is refused, so this flag cannot clear
    // a stored tenant.
    std::string t = base::trimSpace(o.tenant);
    if (t.empty()) return base::fail("tenant cannot be empty");
    c.tenant = t;
  }
  if (cmd.changed("namespace")) {
    // Refused before it is stored: every cluster command would put it into a request path.
    if (!o.ns.empty()) {
      // An empty namespace skips the check and clears the stored one.
      if (auto v = k8s::validateNamespace(o.ns); !v) return base::fail(v.error());
    }
    c.ns = o.ns;
  }
  if (cmd.changed("auth-url")) c.authURL = o.authURL;
  if (cmd.changed("client-id")) c.clientID = o.clientID;
  if (cmd.changed("env")) {
    // The match is exact, so "Prod" is refused. A new table entry also has to be added to the
    // message below and to the flag's help text.
    auto it = envTable().find(o.env);
    if (it == envTable().end()) {
      return base::fail("invalid environment " + base::quote(o.env) +
                        ", must be one of: prod, beta, dev, local");
    }
    c.apiURL = it->second;
  }
  // Has to follow the --env step, so that with both flags given the explicit URL wins.
  if (cmd.changed("api-url")) c.apiURL = o.apiURL;
  if (cmd.changed("pool-id")) c.poolID = o.poolID;

  // In CI the tenant may come from QUILLFEN_TENANT alone.
  if (c.tenant.empty() && run.env().get("QUILLFEN_TENANT").empty()) {
    return base::fail(
        "tenant is required - either provide --tenant flag or ensure existing configuration has "
        "tenant set");
  }
  // Checks the merged result, so values carried over from the file are covered along with the new
  // ones.
  if (auto r = checkStorable(c); !r) return r;
  if (auto r = store.saveConfig(c); !r)
    return base::fail(r.error(), "failed to save configuration");

  // Comes after the save, so the process never works with settings that failed to reach the file.
  publishConfig(run.settings(), c);

  run.out().line("✓ Quillfen CLI configuration updated successfully");
  displayConfiguration(run.out(), c, "", ciMode);
  run.out().line("\nYou can now use 'quillfen login' to authenticate.");
  return {};
}

}  // namespace

std::unique_ptr<Command> initCommand() {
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
  // The action is stored inside the command it refers to, so a plain pointer stays valid as long
  // as the action does. Returning the unique_ptr moves ownership, not the object.
  Command* self = cmd.get();
  cmd->action([self, opts](Run& run) { return runInit(run, *self, *opts); });
  return cmd;
}

std::unique_ptr<Command> configCommand() {
  auto cmd = std::make_unique<Command>(
      "config", "Display current configuration",
      "Display the current Quillfen CLI configuration including tenant ID.");
  auto json = std::make_shared<bool>(false);
  cmd->boolFlag("json", "", json.get(), false, "Output configuration in JSON format");
  cmd->action([json](Run& run) -> base::Result<void> {
    const auto& c = run.config();
    base::Reporter& out = run.out();
    if (!c) {
      // A file that is there but cannot be used is not "not found": say what is wrong with it.
      auto data = base::readRegularFile(run.configStore().file());
      // The first two branches, unreadable and undecodable, fall through to the shared hint and a
      // failing status. The last two return success, because having no configuration yet is not an
      // error.
      if (!data && !base::isNotExist(data.error())) {
        out.line(fmt::format("✗ Configuration could not be read: {}", data.error().text().c_str()));
      } else if (data && !config::decodeConfig(*data)) {
        // Decoded a second time just to get the error text, as the condition kept no result.
        out.line(fmt::format("✗ Configuration could not be read: {} is not valid: {}",
                             run.configStore().file().c_str(),
                             config::decodeConfig(*data).error().text().c_str()));
      } else if (*json) {
        out.line(base::toJsonIndent(base::Json{{"configured", false}}));
        return {};
      } else {
        out.line("✗ Configuration not found");
        out.line("Please run 'quillfen init --tenant <tenant>' to initialize");
        return {};
      }
      out.line("Fix or remove the file, then run 'quillfen init --tenant <tenant>'");
      // The reason is already printed, so the result carries only the failure and its status.
      return base::fail(reported(1));
    }
    if (*json) {
      out.line(base::toJsonIndent(configurationDocument(*c, config::isCiMode(run.env()))));
      return {};
    }
    displayConfiguration(out, *c, "Current Configuration", config::isCiMode(run.env()));
    return {};
  });
  return cmd;
}

// Only checks and changes nothing. The two messages separate a missing configuration from one
// without a tenant.
base::Result<void> requireTenantID(Run& run) {
  const auto& c = run.config();
  if (!c) {
    return base::fail(
        "configuration not initialized. Please run 'quillfen init --tenant <tenant>' first");
  }
  // This can happen after a proper init: in CI it accepts an empty tenant when QUILLFEN_TENANT is
  // set, and saves the file without one.
  if (c->tenant.empty()) {
    return base::fail("tenant not configured. Please run 'quillfen init --tenant <tenant>' first");
  }
  // Start-up published it already.
  return {};
}

}  // namespace quillfen::cli
