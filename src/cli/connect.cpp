/*
 * Turns a namespace flag into a connection that commands can use, and prints the target and clears
 * the screen for them.
 */
#include "cli/connect.h"

#include <fmt/format.h>

#include <chrono>

#include "base/text.h"

namespace quillfen::cli {

using base::fail;
using base::Result;

Result<Connection> connect(Run& run, const std::string& nsFlag, bool test) {
  auto target = run.target(nsFlag);
  if (!target) return fail(target.error());
  auto client = run.kube(target->ns);
  if (!client) return fail(client.error());
  Connection c{.ns = target->ns, .client = *client};
  if (test) {
    // Optional, so that a caller with its own time limit can pass false and test the connection
    // itself.
    if (auto r = c.client->testConnection(run.ctx().withTimeout(std::chrono::seconds(30))); !r) {
      return fail(r.error(), "failed to connect to Kubernetes cluster");
    }
  }
  return c;
}

std::string targetLine(const k8s::Client& client) {
  const k8s::RestConfig& c = client.config;
  // An empty context name is shown as "in-cluster".
  return fmt::format("Target: context {} ({}), namespace {}, user {}",
                     base::quote(c.contextName.empty() ? "in-cluster" : c.contextName), c.host,
                     base::quote(client.ns), base::quote(c.userName));
}

void reportTarget(base::Reporter& out, const k8s::Client& client) {
  out.notice(targetLine(client));
}

void clearScreen(base::Reporter& out) {
  // Erases the screen, then moves the cursor to the top left.
  out.text("\033[2J\033[H");
}

}  // namespace quillfen::cli
