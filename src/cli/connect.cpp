#include "cli/connect.h"

#include <chrono>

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
    if (auto r = c.client->testConnection(run.ctx().withTimeout(std::chrono::seconds(30))); !r) {
      return fail(r.error(), "failed to connect to Kubernetes cluster");
    }
  }
  return c;
}

void clearScreen(base::Reporter& out) {
  out.text("\033[2J\033[H");
}

}  // namespace quillfen::cli
