#pragma once
// The connection start-up of the commands that need the cluster from their start (status, logs,
// events, monitor, deploy status, the cluster checks).
#include <string>

#include "base/error.h"
#include "cli/run.h"
#include "k8s/client.h"

namespace quillfen::cli {

struct Connection {
  std::string ns;
  const k8s::Client* client = nullptr;
};

// The run's target (Run::target) and its cluster client; with `test` the connection is tried
// under a 30-second deadline.
base::Result<Connection> connect(Run& run, const std::string& nsFlag, bool test);

// Where a change goes: the context ("in-cluster" in a pod), the API server, the namespace and
// the user, as one line. A command that writes says it on standard error before its first write,
// so that a wrong cluster shows before anything happens to it.
std::string targetLine(const k8s::Client& client);
void reportTarget(base::Reporter& out, const k8s::Client& client);

// Clear screen, cursor home.
void clearScreen(base::Reporter& out);

}  // namespace quillfen::cli
