// `quillfen uninstall`: remove the CLI itself, its settings file and its stored credentials.
#include <fmt/format.h>

#include "auth/token_storage.h"
#include "base/files.h"
#include "base/prompt.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/run.h"
#include "selfupdate/release.h"
#include "selfupdate/uninstall.h"

namespace quillfen::cli {

namespace {

// The settings file this run read, else the one it would have read.
std::string settingsFileOf(Run& run) {
  // An empty string means "not known" at each step, so the next source is tried. With no file
  // read, no configFile flag and a home of /home/ana the result is /home/ana/.quillfen.yaml;
  // without a home directory it stays empty.
  std::string file = run.settings().fileUsed();
  if (file.empty()) file = run.flags().configFile;
  if (file.empty()) {
    if (auto home = base::homeDir(run.env())) file = *home + "/.quillfen.yaml";
  }
  return file;
}

// Printed for a dry run and a real one alike, before the question is asked. An empty settingsFile
// in the plan shows as "Not found" and gets no removal line, while the credentials line is printed
// without looking whether any are stored.
void showUninstallPlan(base::Reporter& out, const selfupdate::UninstallPlan& plan) {
  out.line(fmt::format("CLI Binary: {}", plan.executable.c_str()));
  bool hasSettings = !plan.settingsFile.empty();
  out.line(fmt::format("Config File: {}", hasSettings ? plan.settingsFile.c_str() : "Not found"));
  out.line("\nThis will permanently remove:");
  out.line(fmt::format("  • CLI binary: {}", plan.executable.c_str()));
  if (hasSettings) out.line(fmt::format("  • Configuration: {}", plan.settingsFile.c_str()));
  out.line("  • Any stored credentials");
}

// Each removal says how it went; what could not be removed is listed at the end, and makes
// the run fail: scripts learn from the exit status whether everything is gone.
bool removeInstalled(Run& run, const selfupdate::UninstallPlan& plan) {
  base::Reporter& out = run.out();
  // Collects what each failed step leaves behind. A failure does not stop the steps after it, so
  // one run removes as much as it can.
  std::vector<std::string> left;
  if (!plan.settingsFile.empty()) {
    out.text("\nRemoving configuration file...");
    if (auto r = selfupdate::removeFile(plan.settingsFile); r) {
      out.line(" [SUCCESS]");
    } else {
      out.line(fmt::format(" [ERROR]\n  Failed to remove {}: {}", plan.settingsFile.c_str(),
                           r.error().text().c_str()));
      left.push_back("Configuration: " + plan.settingsFile);
    }
  }
  // Success is silent here, unlike for the two files; only a failure prints a line and is added to
  // the list.
  if (auto r = run.tokenStorage(true)->deleteToken(); !r) {
    // Credentials left behind after "uninstalled" would outlive the program unnoticed.
    out.line(fmt::format("Removing stored credentials... [ERROR]\n  {}", r.error().text().c_str()));
    out.line("  Unlock the keyring (or fix the file's permissions) and remove them by hand.");
    left.push_back("Stored credentials");
  }
  // The binary goes last: when an earlier step fails, its message has been printed before the
  // program removes its own file. The flush pushes out the unfinished line before that work
  // starts.
  out.text("Removing CLI binary...");
  out.flush();
  if (auto r = selfupdate::removeSelf(out, plan.executable, run.env().get("PATH")); r) {
    out.line(" [SUCCESS]");
  } else {
    out.line(fmt::format(" [ERROR]\n  {}", r.error().text().c_str()));
    out.line("\nThe CLI binary could not be automatically removed.");
    out.line(fmt::format("Please manually delete: {}", plan.executable.c_str()));
    left.push_back("CLI binary: " + plan.executable);
  }
  if (left.empty()) {
    out.line("\n✓ Quillfen CLI has been successfully uninstalled!");
    out.line("Thank you for using Quillfen CLI.");
    return true;
  }
  out.line("\n✗ The uninstall is incomplete. Still in place:");
  for (const auto& what : left) out.line("  • " + what);
  return false;
}

// Resolves the executable, builds the plan, shows it, and only then asks and removes. Nothing is
// removed before the answer, and a failure to find the executable ends the run before a plan
// exists.
base::Result<void> runUninstall(Run& run, bool dryRun) {
  base::Reporter& out = run.out();
  const std::string title = "Quillfen CLI Uninstaller";
  out.line(title);
  out.line(std::string(title.size(), '='));
  auto path = selfupdate::executablePath();
  if (!path) return base::fail(path.error());
  auto plan = selfupdate::planUninstall(*path, settingsFileOf(run));
  showUninstallPlan(out, plan);
  // Returns ahead of the question, so a dry run needs no input and can be used in scripts.
  if (dryRun) {
    out.line("\n[DRY RUN] No files were actually removed");
    return {};
  }
  // Only "y" or "Y" goes on. An empty answer, "n" and even "yes" all cancel, and cancelling counts
  // as a successful run.
  if (base::toLower(base::ask(
          out, run.in(), "\nDo you want to proceed with uninstalling the Quillfen CLI? [y/N]: ")) !=
      "y") {
    out.line("Uninstall cancelled");
    return {};
  }
  // The leftovers are already listed on the output at this point; the error is there to make the
  // run fail.
  if (!removeInstalled(run, plan)) return base::fail(reported(1));
  return {};
}

}  // namespace

std::unique_ptr<Command> uninstallCommand() {
  auto cmd = std::make_unique<Command>(
      "uninstall", "Uninstall the Quillfen CLI from your system",
      "Remove the Quillfen CLI binary and configuration files from your system.\n\nThis command "
      "will:\n- Remove the CLI binary from your system\n- Delete configuration files "
      "(~/.quillfen.yaml)\n- Clean up any cached credentials\nNote: This removes the CLI tool "
      "itself, NOT deployed components.\nUse 'quillfen deploy uninstall' to remove Quillfen from "
      "Kubernetes.\n\nExample:\n  quillfen uninstall --dry-run  # See what would be removed\n  "
      "quillfen uninstall           # Actually remove the CLI");
  // The flag writes through a raw pointer, so the bool must outlive this function. The action's
  // lambda holds a shared owner of it and reads the value when the command runs, not when it is
  // built.
  auto dryRun = std::make_shared<bool>(false);
  cmd->boolFlag("dry-run", "", dryRun.get(), false,
                "Show what would be removed without actually removing");
  cmd->action([dryRun](Run& run) { return runUninstall(run, *dryRun); });
  return cmd;
}

}  // namespace quillfen::cli
