// `deploy history`: the revisions recorded in the namespace, as a table or as JSON.
#include "cli/deploy_history.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

#include "cli/connect.h"
#include "cli/deploy.h"
#include "cli/run.h"

namespace quillfen::cli {

// Takes two passes, one to find each column's width and one to print, since a width is known only
// after every row was seen. The revisions keep the order in which they are given.
void renderDeployHistory(base::Reporter& out, const std::vector<deploy::Revision>& revisions,
                         const std::string& ns) {
  if (revisions.empty()) {
    out.line(fmt::format("No revisions recorded in namespace {}", ns));
    return;
  }
  using Row = std::array<std::string, 7>;
  // The headings are an ordinary first row, so they count towards the widths and a column is never
  // narrower than its title.
  std::vector<Row> rows = {
      {"REVISION", "UPDATED", "STATUS", "ACTION", "IMAGE", "MODE", "DESCRIPTION"}};
  for (const auto& r : revisions) {
    std::string action(deploy::revisionActionText(r.action));
    rows.push_back({std::to_string(r.number), r.time,
                    std::string(deploy::revisionStatusText(r.status)), action, r.image,
                    r.controllerMode, r.description});
  }
  // The braces set the widths to zero, which the maximum below starts from.
  std::array<size_t, 7> width{};
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    // Pads all columns but the last, so lines do not end in spaces. In a REVISION column 8 wide,
    // "3" gets 8 - 1 + 2 = 9 spaces and the next column starts at offset 10.
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      line += row[i] + std::string(width[i] - row[i].size() + 2, ' ');
    }
    line += row.back();
    out.line(line);
  }
}

namespace {

struct HistoryFlags {
  std::string ns;
  bool json = false;
};

// Reads only; a pending revision is shown as it stands and not marked failed here.
base::Result<void> runDeployHistory(Run& run, const HistoryFlags& f) {
  auto target = run.target(f.ns);
  if (!target) return base::fail(target.error());
  auto client = run.kube(target->ns);
  if (!client) return base::fail(client.error());
  // The 30-second deadline covers the whole listing, so an unresponsive cluster cannot hold the
  // command for ever.
  auto revisions = deploy::RevisionStore(**client, target->ns)
                       .list(run.ctx().withTimeout(std::chrono::seconds(30)));
  if (!revisions) return base::fail(revisions.error(), "failed to read the revision history");
  // An empty history still goes through historyJson, so scripts get JSON and not the "No
  // revisions" sentence.
  if (f.json) {
    run.out().line(base::toJsonIndent(deploy::historyJson(*revisions)));
  } else {
    renderDeployHistory(run.out(), *revisions, target->ns);
  }
  return {};
}

}  // namespace

// The action holds the flags by shared pointer, because they are parsed only after this function
// has returned.
std::unique_ptr<Command> deployHistoryCommand() {
  auto cmd = std::make_unique<Command>(
      "history", "Show the revisions of the installation",
      "List the revisions recorded in the namespace, oldest first: every install, upgrade and "
      "rollback that wrote to the cluster, with its outcome.\n\nA revision shown as pending "
      "did not finish (interrupted, or still running); the next install, upgrade, rollback or "
      "uninstall marks it failed.\n\nExample:\n  quillfen deploy history\n  quillfen deploy "
      "history --json");
  auto f = std::make_shared<HistoryFlags>();
  cmd->stringFlag("namespace", "", &f->ns, "",
                  "Namespace to read (uses config default if not set)");
  cmd->boolFlag("json", "", &f->json, false, "Output the revisions in JSON format");
  cmd->action([f](Run& run) { return runDeployHistory(run, *f); });
  return cmd;
}

}  // namespace quillfen::cli
