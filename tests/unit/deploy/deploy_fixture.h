#pragma once
// What the deploy engine tests share: the processed bundle, the writes a fake cluster saw, and
// the engine's printed lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/reporter.h"
#include "manifests/processor.h"
#include "support/fake_k8s.h"

namespace quillfen::deploy::test {

inline manifests::ManifestSet processedBundle(const std::string& ns = "qf") {
  auto cfg = manifests::defaultConfig();
  cfg.ns = ns;
  cfg.tenantID = "acme";
  // The pull Secret as install fills it for a tenant with registry credentials: a real server
  // refuses the bundled placeholder, which is no base64.
  cfg.tenant.registry.dockerConfigJSON =
      "eyJhdXRocyI6eyJyZWcuZXhhbXBsZSI6eyJhdXRoIjoiY205aWIzUTZjSGM9In19fQ==";
  base::RecordingReporter quiet;
  auto set = manifests::Processor(cfg, quiet).processAll();
  EXPECT_TRUE(set.has_value());
  return set ? *set : manifests::ManifestSet{};
}

// A set from YAML text, file by file: test fixtures stay readable.
inline manifests::ManifestSet manifestSet(const manifests::ManifestTexts& texts) {
  auto set = manifests::parseManifests(texts);
  EXPECT_TRUE(set.has_value()) << set.error().text();
  return set ? *set : manifests::ManifestSet{};
}

// Runs fn with a recording reporter and returns what it showed on standard output.
inline std::string recorded(const std::function<void(base::Reporter&)>& fn) {
  base::RecordingReporter reporter;
  fn(reporter);
  return reporter.out();
}

// Requests that changed the cluster: writes other than dry runs and access reviews.
inline std::vector<quillfen::testing::RequestRecord> writes(
    const quillfen::testing::FakeKubeAPI& api) {
  std::vector<quillfen::testing::RequestRecord> out;
  for (const auto& r : api.requests()) {
    if (r.method == "GET") continue;
    if (r.query.find("dryRun=All") != std::string::npos) continue;
    if (r.path.find("selfsubjectaccessreviews") != std::string::npos) continue;
    out.push_back(r);
  }
  return out;
}

// "POST secrets" for a write of /api/v1/namespaces/qf/secrets.
inline std::string shortWrite(const quillfen::testing::RequestRecord& r) {
  std::string p = r.path;
  auto slash = p.rfind('/');
  std::string last = p.substr(slash + 1);
  if (r.method == "POST") return "POST " + last;
  auto prev = p.rfind('/', slash - 1);
  return r.method + " " + p.substr(prev + 1, slash - prev - 1) + "/" + last;
}

inline std::vector<std::string> shortWrites(const quillfen::testing::FakeKubeAPI& api) {
  std::vector<std::string> out;
  for (const auto& r : writes(api)) out.push_back(shortWrite(r));
  return out;
}

// Every line appears, in this order.
inline ::testing::AssertionResult inOrder(const std::string& out,
                                          const std::vector<std::string>& lines) {
  size_t pos = 0;
  for (const auto& l : lines) {
    auto at = out.find(l, pos);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure() << "missing (in order): " << l << "\n--- output ---\n"
                                           << out;
    }
    pos = at + l.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quillfen::deploy::test
