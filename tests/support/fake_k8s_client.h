#pragma once
// A fake API server over HTTPS with a scratch directory for kubeconfig files, and connections
// to it as any of its users through kubeconfig files: for tests of the transport, kubeconfigs,
// credentials and connections, and of the built binary. Tests of the code that works on a
// cluster use MemoryCluster (memory_cluster.h), the same server without the network.
#include <gtest/gtest.h>

#include <string>

#include "k8s/client.h"
#include "support/cli_runner.h"
#include "support/fake_k8s.h"

namespace quillfen::testing {

class FakeCluster {
 public:
  FakeCluster() = default;
  explicit FakeCluster(FakeKubeAPI::Options options) : api(std::move(options)) {}

  FakeKubeAPI api;
  TempDir dir;

  // Writes a kubeconfig file (mode 600) and returns its path.
  std::string writeKubeconfig(const std::string& text, const std::string& name = "kubeconfig");
  // A kubeconfig file for a token user.
  std::string kubeconfigFor(const std::string& token, const std::string& name = "kubeconfig");
  // A connection as the token's user, through Client::fromKubeconfig on a kubeconfig file; fails
  // the calling test when it cannot be built.
  k8s::Client client(const std::string& token = "admin-token", const std::string& ns = "default");
};

// The built binary set up for tenant "acme" and namespace `ns`, connecting to a fake API server
// as its administrator: where a test of a command on a cluster starts.
class CommandOnCluster : public ::testing::Test {
 protected:
  explicit CommandOnCluster(std::string ns = "q") : ns_(std::move(ns)) {}
  void SetUp() override {
    ASSERT_EQ(cli_.run({"init", "--tenant", "acme", "--namespace", ns_}).status, 0);
    cli_.env["KUBECONFIG"] = fc_.kubeconfigFor("admin-token");
  }

  std::string ns_;
  CLI cli_;
  FakeCluster fc_;
};

}  // namespace quillfen::testing
