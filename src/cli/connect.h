#pragma once
// What the observing commands (status, logs, events, monitor, deploy status) share: the
// connection start-up and the namespace rule.
#include <string>

#include "base/error.h"
#include "cli/run.h"
#include "k8s/client.h"

namespace quillfen::cli {

struct Connection {
  std::string ns;
  const k8s::Client* client = nullptr;
};

// The flag's namespace, else the configuration's, else the default one.
std::string resolveNamespace(const std::string& flag, const config::Config& cfg);

// Checks the configuration, resolves the namespace and gets the run's connection; with `test`
// the connection is tried under a 30-second deadline.
base::Result<Connection> connect(Run& run, const std::string& nsFlag, bool test);

// Clear screen, cursor home.
void clearScreen();

}  // namespace quillfen::cli
