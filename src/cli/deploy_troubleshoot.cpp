// `quillfen deploy troubleshoot`: a redacted report directory for support, and the same packed as
// one support bundle. Every collector is best effort; Secret values never enter the report.
#include <fmt/format.h>

#include "base/files.h"
#include "cli/deploy.h"
#include "cli/run.h"
#include "config/config.h"
#include "k8s/client.h"
#include "observe/troubleshoot.h"

namespace quillfen::cli {

namespace {

// Prepares a support report and leaves the collecting to observe::runTroubleshoot. It resolves the
// target, checks the time limit, creates the output directory, connects and settles the API URL,
// and each of these steps except the last can end the command. The messages go through a RunLog
// wrapped around the normal output, and the same log is passed on to the collectors. The command's
// flags write straight into the observe options, so no second struct has to be kept in step.
base::Result<void> runDeployTroubleshoot(Run& run, const observe::TroubleshootOptions& o) {
  auto target = run.target();
  if (!target) return base::fail(target.error());
  const std::string& ns = target->ns;
  // Checked before anything is created or contacted: -1h is refused here, while zero, the default,
  // passes and sets no limit.
  if (o.since < base::Duration::zero()) {
    return base::fail(fmt::format("invalid --since {}: give a positive duration such as 1h or 30m",
                                  base::formatDuration(o.since)));
  }
  // Everything printed from here on is also the bundle's run log.
  observe::RunLog out(run.out());
  // Use out from here on, not run.out(): a line written to the reporter directly would bypass the
  // run log.
  out.line("Collecting troubleshooting information for Quillfen...");
  out.line(fmt::format("Namespace: {}", ns.c_str()));
  out.line(fmt::format("Output directory: {}\n", o.outputDir.c_str()));
  // The directory is made before the client, so a failed connection can leave an empty one behind.
  if (auto r = base::makeDirs(o.outputDir, 0755); !r) {
    return base::fail(r.error(), "failed to create output directory");
  }
  auto client = run.kube(ns);
  if (!client) return base::fail(client.error());

  // The API URL this run would use (configuration, environment, flag), not the built-in one.
  std::string apiURL = run.settings().getString("api-url");
  // The built-in URL is only the fallback for a setting that is empty.
  if (apiURL.empty()) apiURL = config::defaultAPIURL();
  // Two namespaces are passed: first the resolved target's, then the one held in the
  // configuration. Keep their order.
  return observe::runTroubleshoot(run.ctx(), **client, out, ns, target->config->ns, apiURL, o);
}

}  // namespace

std::unique_ptr<Command> deployTroubleshootCommand() {
  auto cmd = std::make_unique<Command>(
      "troubleshoot", "Collect troubleshooting information for support",
      "Collect comprehensive troubleshooting information for customer support.\n\nThis command "
      "generates a detailed report containing:\n- Cluster information and Kubernetes version\n- "
      "Quillfen deployment status and configuration\n- Pod logs and container statuses\n- "
      "Kubernetes events and resource states\n- Network and storage diagnostics\n- Performance "
      "metrics and resource usage\n\nSensitive information (secrets, credentials) is "
      "automatically redacted.\n\nExamples:\n  quillfen deploy troubleshoot                     # "
      "Generate full report\n  quillfen deploy troubleshoot --output-dir ./     # Save to "
      "specific directory\n  quillfen deploy troubleshoot --include-logs=false # Skip container "
      "logs\n  quillfen deploy troubleshoot --upload            # Upload to support portal");
  cmd->aliases({"debug", "diagnose", "report"});
  // The action shares ownership, since the flags below keep pointers into this object that are
  // used after the function returns.
  auto o = std::make_shared<observe::TroubleshootOptions>();
  cmd->stringFlag("output-dir", "o", &o->outputDir, "./troubleshoot-report",
                  "Directory to save troubleshooting report");
  // On by default, so leaving the logs out takes an explicit --include-logs=false.
  cmd->boolFlag("include-logs", "", &o->includeLogs, true, "Include container logs in the report");
  cmd->boolFlag("upload", "", &o->upload, false, "Upload report to support portal (if configured)");
  cmd->durationFlag("since", "", &o->since, base::Duration::zero(),
                    "Only container logs and events newer than this (e.g. 1h, 30m; 0s: all)");
  cmd->stringFlag("archive", "", &o->archivePath, "",
                  "Path of the support bundle (.tar.gz); default: the output directory's path "
                  "with .tar.gz appended");
  cmd->action([o](Run& run) { return runDeployTroubleshoot(run, *o); });
  return cmd;
}

}  // namespace quillfen::cli
