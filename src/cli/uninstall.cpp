// `quillfen uninstall`: remove the CLI itself, its settings file and its stored credentials.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "auth/token_storage.h"
#include "base/files.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/run.h"
#include "selfupdate/release.h"
#include "selfupdate/uninstall.h"

namespace quillfen::cli {

namespace {

base::Result<void> runUninstall(Run& run, bool dryRun) {
  const std::string title = "Quillfen CLI Uninstaller";
  std::printf("%s\n%s\n", title.c_str(), std::string(title.size(), '=').c_str());
  auto path = selfupdate::executablePath();
  if (!path) return base::fail(path.error());
  const std::string& exe = *path;
  std::printf("CLI Binary: %s\n", exe.c_str());

  std::string settingsFile = run.settings().fileUsed();
  if (settingsFile.empty()) settingsFile = run.flags().configFile;
  if (settingsFile.empty()) {
    if (auto home = base::homeDir(run.env())) settingsFile = *home + "/.quillfen.yaml";
  }
  bool hasSettings = !settingsFile.empty() && selfupdate::fileExists(settingsFile);
  if (hasSettings) {
    std::printf("Config File: %s\n", settingsFile.c_str());
  } else {
    std::printf("Config File: Not found\n");
  }
  std::printf("\nThis will permanently remove:\n");
  std::printf("  • CLI binary: %s\n", exe.c_str());
  if (hasSettings) std::printf("  • Configuration: %s\n", settingsFile.c_str());
  std::printf("  • Any stored credentials\n");
  if (dryRun) {
    std::printf("\n[DRY RUN] No files were actually removed\n");
    return {};
  }
  std::printf("\nDo you want to proceed with uninstalling the Quillfen CLI? [y/N]: ");
  std::fflush(stdout);
  std::string line, word;
  std::getline(std::cin, line);
  std::istringstream(line) >> word;
  if (base::toLower(word) != "y") {
    std::printf("Uninstall cancelled\n");
    return {};
  }
  if (hasSettings) {
    std::printf("\nRemoving configuration file...");
    if (::unlink(settingsFile.c_str()) == 0) {
      std::printf(" [SUCCESS]\n");
    } else {
      std::printf(" [ERROR]\n  Failed to remove %s: remove %s: %s\n", settingsFile.c_str(),
                  settingsFile.c_str(), base::errnoText(errno).c_str());
    }
  }
  bool complete = true;
  if (auto r = run.tokenStorage(true)->deleteToken(); !r) {
    // Credentials left behind after "uninstalled" would outlive the program unnoticed.
    std::printf("Removing stored credentials... [ERROR]\n  %s\n", r.error().text().c_str());
    std::printf("  Unlock the keyring (or fix the file's permissions) and remove them by hand.\n");
    complete = false;
  }
  std::printf("Removing CLI binary...");
  std::fflush(stdout);
  if (auto r = selfupdate::removeSelf(run.out(), exe, run.env().get("PATH")); r) {
    std::printf(" [SUCCESS]\n");
    if (complete) {
      std::printf("\n✓ Quillfen CLI has been successfully uninstalled!\n");
      std::printf("Thank you for using Quillfen CLI.\n");
    }
  } else {
    std::printf(" [ERROR]\n  %s\n", r.error().text().c_str());
    std::printf("\nThe CLI binary could not be automatically removed.\n");
    std::printf("Please manually delete: %s\n", exe.c_str());
    complete = false;
  }
  // Scripts learn from the exit status whether everything is gone.
  if (!complete) return base::fail(reported(1));
  return {};
}

}  // namespace

std::unique_ptr<Command> newUninstallCommand() {
  auto cmd = std::make_unique<Command>(
      "uninstall", "Uninstall the Quillfen CLI from your system",
      "Remove the Quillfen CLI binary and configuration files from your system.\n\nThis command "
      "will:\n- Remove the CLI binary from your system\n- Delete configuration files "
      "(~/.quillfen.yaml)\n- Clean up any cached credentials\nNote: This removes the CLI tool "
      "itself, NOT deployed components.\nUse 'quillfen deploy uninstall' to remove Quillfen from "
      "Kubernetes.\n\nExample:\n  quillfen uninstall --dry-run  # See what would be removed\n  "
      "quillfen uninstall           # Actually remove the CLI");
  auto dryRun = std::make_shared<bool>(false);
  cmd->boolFlag("dry-run", "", dryRun.get(), false,
                "Show what would be removed without actually removing");
  cmd->action([dryRun](Run& run) { return runUninstall(run, *dryRun); });
  return cmd;
}

}  // namespace quillfen::cli
