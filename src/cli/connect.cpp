#include "cli/connect.h"

#include <chrono>
#include <cstdio>

namespace quillfen::cli {

using base::fail;
using base::Result;

std::string resolveNamespace(const std::string& flag, const config::Config& cfg) {
  if (!flag.empty()) return flag;
  if (!cfg.ns.empty()) return cfg.ns;
  return config::kDefaultNamespace;
}

Result<Connection> connect(Run& run, const std::string& nsFlag, bool test) {
  const auto& cfg = run.config();
  if (!cfg) {
    return fail(cfg.error(), "failed to load configuration - please run 'quillfen init' first");
  }
  Connection c;
  c.ns = resolveNamespace(nsFlag, *cfg);
  auto client = run.kube(c.ns);
  if (!client) return fail(client.error(), "failed to create Kubernetes client");
  c.client = *client;
  if (test) {
    if (auto r = c.client->testConnection(run.ctx().withTimeout(std::chrono::seconds(30))); !r) {
      return fail(r.error(), "failed to connect to Kubernetes cluster");
    }
  }
  return c;
}

void clearScreen() {
  std::fputs("\033[2J\033[H", stdout);
}

}  // namespace quillfen::cli
