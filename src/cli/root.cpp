#include "cli/root.h"

#include <cstdio>

#include "base/files.h"
#include "cli/cluster.h"
#include "cli/commands.h"
#include "cli/deploy.h"
#include "cli/settings.h"
#include "config/config.h"

namespace quillfen::cli {

GlobalFlags& globals() {
  static GlobalFlags g;
  return g;
}

namespace {

std::vector<std::string> g_helpArgs;

std::unique_ptr<Command> newHelpCommand(Command* root) {
  auto cmd = std::make_unique<Command>(
      "help [command]", "Help about any command",
      "Help provides help for any command in the application.\nSimply type quillfen help "
      "[path to command] for full details.");
  cmd->positionals(&g_helpArgs, 16);
  cmd->action([root]() -> base::Result<void> {
    const Command* target = root;
    for (const auto& word : g_helpArgs) {
      const Command* next = nullptr;
      for (const auto& c : target->children()) {
        if (c->name() == word) next = c.get();
        for (const auto& a : c->aliasList()) {
          if (!next && a == word) next = c.get();
        }
      }
      if (!next) {
        std::printf("Unknown help topic %s\n%s", base::formatList(g_helpArgs).c_str(),
                    root->usage().c_str());
        return {};
      }
      target = next;
    }
    std::fputs(target->help().c_str(), stdout);
    return {};
  });
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newRootCommand() {
  auto root = std::make_unique<Command>(
      "quillfen", "Orvaline Quillfen CLI",
      "A CLI tool for interacting with Orvaline Quillfen using device authorization flow.");
  auto& g = globals();
  root->stringFlag("config", "", &g.configFile, "", "config file (default is $HOME/.quillfen.yaml)",
                   true);
  root->stringFlag("kubeconfig", "", &g.kubeconfig, "",
                   "Path to kubeconfig file (uses $KUBECONFIG or ~/.kube/config if not set)", true);
  Command* r = root.get();
  settings().bindFlag(
      "kubeconfig", [r] { return r->changed("kubeconfig"); }, [] { return globals().kubeconfig; });

  root->add(newAPICommand());
  root->add(newClusterCommand());
  root->add(newConfigCommand());
  root->add(newDeployCommand());
  root->add(newEventsCommand());
  root->add(newInitCommand());
  root->add(newLoginCommand());
  root->add(newLogoutCommand());
  root->add(newLogsCommand());
  root->add(newMonitorCommand());
  root->add(newRefreshCommand());
  root->add(newVersionCommand());
  root->add(newStatusCommand());
  root->add(newUninstallCommand());
  root->add(newUpdateCommand());
  root->add(newWhoamiCommand());
  root->add(newHelpCommand(r));
  return root;
}

void loadConfiguration() {
  auto cfg = config::NewConfigManager().LoadConfig();
  if (!cfg) return;
  auto& s = settings();
  if (!cfg->Tenant.empty()) s.set("tenant", cfg->Tenant);
  if (!cfg->AuthURL.empty()) s.set("auth-url", cfg->AuthURL);
  if (!cfg->ClientID.empty()) s.set("client-id", cfg->ClientID);
  if (!cfg->APIURL.empty()) s.set("api-url", cfg->APIURL);
}

void initConfig() {
  loadConfiguration();
  std::string file = globals().configFile;
  if (file.empty()) {
    auto home = base::homeDir();
    if (!home) {
      std::fprintf(stderr, "Error: %s\n", home.error().text().c_str());
      std::exit(1);
    }
    file = *home + "/.quillfen.yaml";
  }
  settings().enableEnv();
  if (settings().readFile(file)) std::fprintf(stderr, "Using config file: %s\n", file.c_str());
}

int Execute(int argc, char** argv) {
  auto root = newRootCommand();
  auto r = root->execute(argc, argv, initConfig);
  std::fflush(stdout);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  return Execute(argc, argv);
}

}  // namespace quillfen::cli
