// `deploy diff` on a real control plane: the server's dry runs against what is live, with
// nothing written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/base64.h"
#include "cluster/cluster_env.h"

namespace quillfen::testing::cluster {
namespace {

using V = std::vector<std::string>;

class Diff : public ClusterTest {
 protected:
  void install(V extra = {}) {
    V args = {"deploy", "install", "--skip-permission-checks"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  RunResult diff(V extra = {}) const {
    V args = {"deploy", "diff"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  // What a write would move: the resource version of every object, the workloads' generation
  // (their status moves theirs on its own).
  std::string versions() const {
    auto plain = kubectlNs({"get", "secrets,services,serviceaccounts,roles,rolebindings", "-o",
                            "jsonpath={range .items[*]}{.kind}/{.metadata.name}="
                            "{.metadata.resourceVersion} {end}"});
    auto workloads = kubectlNs({"get", "statefulsets,deployments", "-o",
                                "jsonpath={range .items[*]}{.kind}/{.metadata.name}="
                                "{.metadata.generation} {end}"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    return plain.out + "| " + workloads.out;
  }
  // The lines of `text` starting with `prefix` and holding `part`.
  static bool hasLine(const std::string& text, const std::string& prefix, const std::string& part) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix) && contains(line, part)) return true;
    }
    return false;
  }
};

// Right after an install nothing differs; a new image in the tenant's document, a Secret value
// and a label changed by hand all show, the Secret without its values, and nothing is written.
TEST_F(Diff, ShowsWhatAnUpgradeWouldChangeAndWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(install());
  auto same = diff();
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_EQ(same.out, "No differences\n");

  const std::string kind =
      kubectlNs({"get", "statefulset/controller"}).status == 0 ? "StatefulSet" : "Deployment";
  service_.setDocument(document("2.0.0"));
  const std::string handSet = "hand-set-value-6409";
  ASSERT_EQ(kubectlNs({"patch", "secret", "api-auth", "--type", "merge", "-p",
                       R"({"stringData":{"clientSecret":")" + handSet + R"("}})"})
                .status,
            0);
  ASSERT_EQ(kubectlNs({"label", "service", "controller", "team=gateways"}).status, 0);
  const std::string before = versions();

  auto r = diff();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "~ " + kind + "/controller (changed)\n")) << r.out;
  EXPECT_TRUE(hasLine(r.out, "-", "image:") && hasLine(r.out, "-", ":1.2.3")) << r.out;
  EXPECT_TRUE(hasLine(r.out, "+", ":2.0.0")) << r.out;
  EXPECT_TRUE(contains(r.out, "~ Secret/api-auth (changed)\ndata.clientSecret: (changed)\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "~ Service/controller (changed)\n")) << r.out;
  EXPECT_TRUE(hasLine(r.out, "-", "team: gateways")) << r.out;
  EXPECT_TRUE(contains(r.out, "0 to create, 3 to change, 0 to remove\n")) << r.out;
  for (const std::string& value :
       {handSet, base::base64Encode(handSet), std::string(kTenantClientSecret),
        base::base64Encode(kTenantClientSecret)}) {
    EXPECT_FALSE(contains(r.out + r.err, value)) << value;
  }

  auto j = diff({"--json"});
  EXPECT_EQ(j.status, 1) << j.err;
  auto valid = validateJson("deploy-diff.schema.json", j.out);
  EXPECT_EQ(valid.status, 0) << valid.err << j.out;
  auto entries = nlohmann::json::parse(j.out, nullptr, false);
  ASSERT_TRUE(entries.is_array()) << j.out;
  bool found = false;
  for (const auto& e : entries) {
    if (e["kind"] == kind && e["name"] == "controller") {
      found = e["action"] == "changed" && e["namespace"] == ns_ &&
              contains(e["diff"].get<std::string>(), "2.0.0");
    }
  }
  EXPECT_TRUE(found) << j.out;
  EXPECT_FALSE(contains(j.out, handSet));
  EXPECT_EQ(versions(), before);
}

// A controller mode switch: the new workload is created and the old one, ours, goes.
TEST_F(Diff, ControllerModeSwitchShowsTheWorkloadThatGoes) {
  ASSERT_NO_FATAL_FAILURE(install({"--controller-mode", "statefulset"}));
  const std::string before = versions();
  auto r = diff({"--controller-mode", "deployment"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "+ Deployment/controller (created)\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "- StatefulSet/controller (removed)\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "1 to create, 0 to change, 1 to remove\n")) << r.out;
  EXPECT_EQ(kubectlNs({"get", "deployments", "-o", "name"}).out, "");
  EXPECT_EQ(versions(), before);
}

// An object of the set's name that someone else made is named, with status 2; a refused read
// is an error with status 2 too.
TEST_F(Diff, ObjectsNotOursAndErrorsEndWithStatusTwo) {
  ASSERT_EQ(kubectl({"create", "namespace", ns_}).status, 0);
  ASSERT_EQ(kubectlNs({"create", "service", "clusterip", "controller", "--tcp=5432:5432"}).status,
            0);
  auto r = diff();
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "! Service/controller (not ours: an upgrade would stop)\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "+ ServiceAccount/")) << r.out;
  // The StatefulSet is tried first; the Deployment is only its fallback.
  EXPECT_TRUE(contains(r.out, "+ StatefulSet/controller (created)\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "Deployment/controller")) << r.out;
  EXPECT_EQ(kubectlNs({"get", "serviceaccounts,secrets", "-l",
                       "app.kubernetes.io/managed-by=quillfen-cli", "-o", "name"})
                .out,
            "");

  auto refused = run({"deploy", "diff", "--kubeconfig", kube().deployer});
  EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
  EXPECT_TRUE(contains(refused.err, "forbidden")) << refused.err;
}

}  // namespace
}  // namespace quillfen::testing::cluster
