/*
 * Assembles the command tree, prepares the settings and turns the outcome of one command into
 * printed text and an exit status. execute builds the tree first, and the Run comes into being
 * only when the tree calls back for it. That callback runs initConfig, so the registry is filled
 * before the command's action can read it. Errors travel back as values, and their payload types
 * decide what execute prints.
 */
#include "cli/root.h"

#include <fmt/format.h>

#include <optional>

#include "base/files.h"
#include "cli/cluster.h"
#include "cli/commands.h"
#include "cli/deploy.h"
#include "cli/settings.h"
#include "config/config.h"

namespace quillfen::cli {

namespace {

// Walks down the tree one word at a time, starting at the root, so no words at all gives the
// root's help. With `help monitor x`, the first word moves to monitor and the second finds no
// child, so the message lists both words, followed by the root's usage. An unknown topic still
// counts as success. The raw root pointer holds because the root owns this command.
std::unique_ptr<Command> helpCommand(Command* root) {
  auto cmd = std::make_unique<Command>(
      "help [command]", "Help about any command",
      "Help provides help for any command in the application.\nSimply type quillfen help "
      "[path to command] for full details.");
  auto words = std::make_shared<std::vector<std::string>>();
  cmd->positionals(words.get(), 16);
  cmd->action([root, words](Run& run) -> base::Result<void> {
    const Command* target = root;
    for (const auto& word : *words) {
      const Command* next = nullptr;
      for (const auto& c : target->children()) {
        if (c->name() == word) next = c.get();
        // An alias counts only while nothing has matched, whereas a name match overwrites an
        // earlier alias match, so a command's own name wins over another's alias.
        for (const auto& a : c->aliasList()) {
          if (!next && a == word) next = c.get();
        }
      }
      if (!next) {
        run.out().text(fmt::format("Unknown help topic {}\n{}", base::formatList(*words).c_str(),
                                   root->usage().c_str()));
        return {};
      }
      target = next;
    }
    run.out().text(target->help());
    return {};
  });
  return cmd;
}

}  // namespace

std::unique_ptr<Command> rootCommand(Settings& settings, GlobalFlags& g) {
  auto root = std::make_unique<Command>(
      "quillfen", "Orvaline Quillfen CLI",
      "A CLI tool for interacting with Orvaline Quillfen using device authorization flow.");
  root->stringFlag("config", "", &g.configFile, "", "config file (default is $HOME/.quillfen.yaml)",
                   true);
  root->stringFlag("kubeconfig", "", &g.kubeconfig, "",
                   "Path to kubeconfig file (uses $KUBECONFIG or ~/.kube/config if not set)", true);
  root->stringFlag("context", "", &g.context, "",
                   "The name of the kubeconfig context to use (the current context if not set)",
                   true);
  Command* r = root.get();
  // The registry calls these two functions at lookup time, so it sees the parsed value although
  // binding happens before parsing. They hold the root and `g` by address, so both must outlive
  // any lookup of "kubeconfig".
  settings.bindFlag(
      "kubeconfig", [r] { return r->changed("kubeconfig"); }, [&g] { return g.kubeconfig; });

  root->add(apiCommand());
  root->add(clusterCommand());
  root->add(configCommand());
  root->add(deployCommand());
  root->add(eventsCommand());
  root->add(initCommand());
  root->add(loginCommand());
  root->add(logoutCommand());
  root->add(logsCommand());
  root->add(monitorCommand());
  root->add(refreshCommand());
  root->add(versionCommand());
  root->add(statusCommand());
  root->add(uninstallCommand());
  root->add(updateCommand());
  root->add(whoamiCommand());
  root->add(helpCommand(r));
  return root;
}

void publishConfig(Settings& s, const config::Config& c) {
  // Empty fields are skipped because getString returns a value set here whatever it holds; an
  // empty one would hide the environment and the settings file.
  if (!c.tenant.empty()) s.set("tenant", c.tenant);
  if (!c.authURL.empty()) s.set("auth-url", c.authURL);
  if (!c.clientID.empty()) s.set("client-id", c.clientID);
  if (!c.apiURL.empty()) s.set("api-url", c.apiURL);
}

base::Result<void> initConfig(Run& run) {
  // A configuration that failed to load is no error here: commands that need one fail later in
  // Run::target, and the others still run.
  if (const auto& cfg = run.config()) publishConfig(run.settings(), *cfg);
  std::string file = run.flags().configFile;
  if (file.empty()) {
    auto home = base::homeDir(run.env());
    if (!home) return base::fail(base::Error(home.error().text(), StartupError{}));
    file = *home + "/.quillfen.yaml";
  }
  // This has to come before the switch check below, because getString ignores the environment
  // until it is enabled.
  run.settings().enableEnv();
  if (run.settings().readFile(file)) run.out().notice("Using config file: " + file);
  // A misspelt switch is not silently taken as "off".
  for (const auto& [name, value] :
       {std::pair{std::string("DEBUG"), run.settings().getString("debug")},
        {std::string("QUILLFEN_CI_MODE"), run.env().get("QUILLFEN_CI_MODE")}}) {
    if (!value.empty() && !base::parseBool(value)) {
      run.out().notice("⚠ Warning: ignoring " + name + "=" + base::quote(value) +
                       ": not a boolean (use true or false)");
    }
  }
  return {};
}

namespace {

int exitStatusOf(const base::Error& err) {
  const auto* s = err.as<ExitStatus>();
  return s ? s->code : 1;
}

}  // namespace

int execute(int argc, char** argv, Seams seams) {
  base::Environment env = processEnvironment();
  Settings settings(env);
  GlobalFlags flags;
  // The reporter is declared before the Run and so is destroyed after it, which matters because
  // Run's destructor may still write to it. The tree likewise outlives the Run, whose settings
  // call into it.
  base::TextReporter out;
  auto root = rootCommand(settings, flags);
  std::optional<Run> run;
  auto r = root->execute(argc, argv, out, [&]() -> base::Result<Run*> {
    // The seams are moved from here, so this callback can build a proper Run only once.
    run.emplace(env, settings, flags, interruptibleContext(), out, std::move(seams));
    if (auto ok = initConfig(*run); !ok) return base::fail(ok.error());
    return &*run;
  });
  // Flushing first puts the command's own output ahead of the failure text.
  out.flush();
  if (r) return 0;
  const base::Error& err = r.error();
  // reported(3) yields an ExitStatus error with Reported as its cause, so this test depends on
  // is() looking through causes. Nothing is printed and the status is 3.
  if (err.is<Reported>()) return exitStatusOf(err);
  std::string text = err.text();
  if (err.is<StartupError>()) {
    out.errorText(fmt::format("Error: {}\n", text.c_str()));
    return exitStatusOf(err);
  }
  if (const auto* u = err.as<UsageError>()) {
    if (u->usage.empty()) {
      out.errorText(fmt::format("Error: {}\n", text.c_str()));
    } else {
      out.errorText(fmt::format("Error: {}\n{}\n", text.c_str(), u->usage.c_str()));
    }
  }
  out.errorText(fmt::format("{}\n", text.c_str()));
  return exitStatusOf(err);
}

int main(int argc, char** argv) {
  return execute(argc, argv);
}

}  // namespace quillfen::cli
