#include "cli/connect.h"

#include <chrono>
#include <cstdio>

#include "cli/settings.h"

namespace quillfen::cli {

using base::fail;
using base::Result;

std::string resolveNamespace(const std::string& flag, const config::Config& cfg) {
  if (!flag.empty()) return flag;
  if (!cfg.Namespace.empty()) return cfg.Namespace;
  return "quillfen";
}

Result<Connection> connect(const std::string& nsFlag, bool test) {
  auto cfg = config::NewConfigManager().LoadConfig();
  if (!cfg) {
    return fail(cfg.error(), "failed to load configuration - please run 'quillfen init' first");
  }
  Connection c;
  c.cfg = *cfg;
  c.ns = resolveNamespace(nsFlag, c.cfg);
  auto client = k8s::NewClient(settings().getString("kubeconfig"), c.ns);
  if (!client) return fail(client.error(), "failed to create Kubernetes client");
  c.client = std::move(*client);
  if (test) {
    auto ctx = base::Context::background().withTimeout(std::chrono::seconds(30));
    if (auto r = c.client.TestConnection(ctx); !r) {
      return fail(r.error(), "failed to connect to Kubernetes cluster");
    }
  }
  return c;
}

void clearScreen() {
  std::fputs("\033[2J\033[H", stdout);
}

}  // namespace quillfen::cli
