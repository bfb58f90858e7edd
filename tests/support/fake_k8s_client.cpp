/*
 * Writes each kubeconfig text to an owner-only file in the scratch directory and loads clients
 * back from such files, so tests go through the real loading path.
 */
#include "support/fake_k8s_client.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quillfen::testing {

std::string FakeCluster::writeKubeconfig(const std::string& text, const std::string& name) {
  std::string path = dir.file(name);
  writeText(path, text, 0600);
  return path;
}

std::string FakeCluster::kubeconfigFor(const std::string& token, const std::string& name) {
  return writeKubeconfig(api.kubeconfigForToken(token), name);
}

k8s::Client FakeCluster::client(const std::string& token, const std::string& ns) {
  // The counter gives each client a file of its own, so a later call does not overwrite an earlier
  // one.
  static std::atomic<int> n{0};
  auto c = k8s::Client::fromKubeconfig(kubeconfigFor(token, "kubeconfig-" + std::to_string(++n)),
                                       ns, {});
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  if (!c) return k8s::Client{};
  return std::move(*c);
}

}  // namespace quillfen::testing
