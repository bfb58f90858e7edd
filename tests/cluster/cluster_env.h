#pragma once
// The cluster suite's view of the real control plane that scripts/kube-up.sh started (the CTest
// fixture "kube"): its kubeconfigs, kubectl as a second client, and the mark for checks that
// still fail on a real cluster because of a known fault.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/cli_runner.h"
#include "support/fake_auth_server.h"
#include "support/fake_service_api.h"
#include "support/known_fault.h"

namespace quillfen::testing::cluster {

// Whether a command's output holds a part.
inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct Kube {
  std::string dir;       // state directory of the running harness
  std::string admin;     // kubeconfig of a cluster administrator
  std::string deployer;  // kubeconfig of a user who holds only what a test grants
  std::string harness;   // the harness binary (for `grant`)
  // Kubeconfig of a cluster administrator on a second API server, which closes a random 2% of
  // its connections (GOAWAY) as large clusters' replicas do; empty when not started.
  std::string goaway;
  std::string error;  // why the control plane cannot be used, if it cannot
};

// Read once from $QUILLFEN_KUBE_DIR/ready.
const Kube& kube();

// kubectl against the control plane, as the admin unless another kubeconfig is given.
RunResult kubectl(const std::vector<std::string>& args, const std::string& kubeconfig = "",
                  const std::string& stdinText = "");
// kubectl's answer with surrounding white space trimmed; empty when kubectl failed.
std::string kubectlValue(const std::vector<std::string>& args);

// Polls `done` every 250 ms until it holds or `limit` passes; whether it held.
bool eventually(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(60));

// One operator in one namespace of their own: a fresh HOME initialised for the namespace,
// signed in, the fake service API serving the tenant's document.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The tenant's document: controller image `tag`, with or without registry credentials.
  static std::string document(const std::string& tag = "1.2.3", bool registryCredentials = true);
  // quillfen with a generous bound: these commands wait on a real cluster.
  RunResult run(const std::vector<std::string>& args, const std::string& stdinText = "",
                int timeoutSeconds = 180) const;
  RunResult kubectlNs(std::vector<std::string> args) const;
  // The controller pods' phases and readiness, "controller-0=Running/true ...".
  std::string controllerPods() const;
  bool controllerRunning(int replicas = 1) const;

  std::string ns_;
  CLI cli_;
  FakeAuthServer auth_;
  FakeServiceAPI service_;
};

}  // namespace quillfen::testing::cluster
