// The revision history on a real control plane: what install, upgrade and rollback record, a
// failed upgrade rolled back, interrupted runs that never block the next one, and another
// tenant's namespace left alone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "cluster/cluster_env.h"
#include "deploy/revisions.h"

namespace quillfen::testing::cluster {
namespace {

using V = std::vector<std::string>;

// The tests run whole install, upgrade and rollback sequences and compare short strings taken
// before and after: the image for what is live, summary() for what was recorded, objects() and
// versions() for what exists and whether it was written to.
class History : public ClusterTest {
 protected:
  // Picks the container by name, so its position in the pod does not matter. It reads the
  // workload's template, which changes as soon as the upgrade writes it, before any pod is
  // replaced.
  std::string image(const std::string& kind = "statefulset") const {
    return kubectlValue({"get", kind, "controller", "-n", ns_, "-o",
                         "jsonpath={.spec.template.spec.containers[?(@.name==\"controller\")]"
                         ".image}"});
  }
  // The history as `deploy history --json` gives it, checked against its schema.
  base::Json history() const {
    auto r = run({"deploy", "history", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The schema check gets the command's raw output, not a parsed and rewritten copy. Output that
    // does not parse yields a null document, for which summary() gives an empty string.
    auto v = validateJson("deploy-history.schema.json", r.out);
    EXPECT_EQ(v.status, 0) << v.err << r.out;
    auto doc = base::parseJSON(r.out);
    return doc ? *doc : base::Json();
  }
  // "1 install superseded, 2 upgrade deployed".
  std::string summary() const {
    // Keeps the order of the command's output, oldest first. Revision n is therefore at index n -
    // 1 of history(): revision 3 is history()[2].
    std::string out;
    for (const auto& r : history()) {
      if (!out.empty()) out += ", ";
      out += std::to_string(r["revision"].get<int>()) + " " + r["action"].get<std::string>() + " " +
             r["status"].get<std::string>();
    }
    return out;
  }
  // Names only, so a reinstall that creates the same objects with new versions compares equal.
  // Secrets are left out because each revision adds one, and two histories of different length
  // would differ.
  std::string objects() const {
    return kubectlNs({"get", "statefulsets,deployments,services,serviceaccounts,roles,rolebindings",
                      "-o", "name"})
        .out;
  }
  // What a write changes: the resource version, or a workload's generation (its status moves
  // on its own as the pods come up).
  std::string versions() const {
    // Includes the Secrets, where the revisions are stored, so a command that changed no workload
    // but recorded a revision would still show up here.
    return kubectlNs({"get", "statefulsets", "-o",
                      "jsonpath={range .items[*]}{.metadata.name}@{.metadata.generation} {end}"})
               .out +
           kubectlNs({"get", "services,secrets,roles", "-o",
                      "jsonpath={range .items[*]}{.metadata.name}={.metadata.resourceVersion} "
                      "{end}"})
               .out;
  }
};

TEST_F(History, UpgradeThenRollbackIsRecorded) {
  auto installed = run({"deploy", "install", "--skip-permission-checks"});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const std::string first = image();
  ASSERT_NE(first, "");
  // The upgrade takes its image from the service's document, so a new version there is what makes
  // the second revision differ from the first.
  service_.setDocument(document("2.0.0"));
  auto upgraded = run({"deploy", "upgrade", "--skip-permission-checks"});
  ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
  ASSERT_NE(image(), first);
  EXPECT_EQ(summary(), "1 install superseded, 2 upgrade deployed");

  auto text = run({"deploy", "history"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("REVISION  UPDATED ")) << text.out;
  EXPECT_TRUE(contains(text.out, "Upgrade complete")) << text.out;

  // With no revision given, the rollback goes to the one before the current: from 2 to 1. It is
  // recorded as a new revision 3, and revision 2 stays in the history as superseded.
  auto back = run({"deploy", "rollback", "--skip-permission-checks"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_TRUE(back.out.starts_with("Rolling back Quillfen to revision 1...\n")) << back.out;
  EXPECT_TRUE(contains(back.out, "✓ Quillfen rolled back to revision 1\n")) << back.out;
  EXPECT_EQ(image(), first);
  EXPECT_EQ(summary(), "1 install superseded, 2 upgrade superseded, 3 rollback deployed");
  auto h = history();
  EXPECT_EQ(h[2]["rolled_back_to"], 1);
  EXPECT_EQ(h[2]["description"], "Rollback to 1");
  EXPECT_EQ(h[0]["tenant"], "acme");
  EXPECT_NE(h[0]["cluster_uid"], "");

  // Nothing of Quillfen's to remove, history included; uninstall takes it along.
  auto diff = run({"deploy", "diff"});
  EXPECT_FALSE(contains(diff.out, "quillfen-revision")) << diff.out;
  auto gone = run({"deploy", "uninstall", "--yes", "--keep-data"});
  ASSERT_EQ(gone.status, 0) << gone.out << gone.err;
  // The selector names only the label's key, so it finds the Secret of any revision number. The
  // history goes even though --keep-data is given.
  EXPECT_EQ(kubectlNs({"get", "secrets", "-l", "quillfen.io/revision", "-o", "name"}).out, "");
  EXPECT_EQ(run({"deploy", "history"}).out, "No revisions recorded in namespace " + ns_ + "\n");
}

TEST_F(History, FailedUpgradeRollsBack) {
  // With --wait the first controller is up before the upgrade starts, so revision 1 is known to
  // work when the rollback returns to it.
  auto installed = run({"deploy", "install", "--skip-permission-checks", "--wait"});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const std::string first = image();

  // The version becomes the image tag, and pullfail in the image is the marker that makes the
  // simulated kubelet fail the pull.
  service_.setDocument(document("pullfail-2"));
  auto start = std::chrono::steady_clock::now();
  auto r = run({"deploy", "upgrade", "--skip-permission-checks", "--wait", "--rollback-on-failure",
                "--timeout", "5m"});
  // Far below the five-minute timeout: the upgrade has to give up on the pull error itself, not by
  // running out of time. The minute covers the rollback too.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // The command fails even though the rollback succeeded, so a script can tell that the new
  // version is not running.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "ImagePullBackOff") || contains(r.err, "ErrImagePull")) << r.err;
  EXPECT_TRUE(contains(r.out, "[INFO] Upgrade failed; rolling back to revision 1\n")) << r.out;
  EXPECT_TRUE(contains(r.err, "the upgrade was rolled back to revision 1")) << r.err;
  EXPECT_EQ(image(), first);
  // The template has the old image at once, but the pod still has to be replaced, hence the wait.
  EXPECT_TRUE(eventually([&] { return controllerRunning(); })) << controllerPods();
  EXPECT_EQ(summary(), "1 install superseded, 2 upgrade failed, 3 rollback deployed");
}

TEST_F(History, InterruptedInstallsNeverBlock) {
  const V install = {"deploy", "install", "--skip-permission-checks", "--wait", "--timeout", "2m"};
  // The first run is stopped while it creates objects, the second while it waits for them to be
  // ready. Both exit 1, unlike an interrupted watch, because the install did not finish.
  auto during = cli_.runInterrupting(install, "Creating: ", 120);
  EXPECT_EQ(during.status, 1) << during.out << during.err;
  auto waiting = cli_.runInterrupting(install, "Waiting for deployments to be ready...", 120);
  EXPECT_EQ(waiting.status, 1) << waiting.out << waiting.err;
  EXPECT_TRUE(contains(waiting.out, "✗ interrupted")) << waiting.out;

  // A run killed outright leaves its revision pending.
  deploy::Revision killed{.number = 3,
                          .time = "2026-12-18T07:12:00Z",
                          .action = deploy::RevisionAction::Upgrade,
                          .tenant = "acme",
                          .objects = base::Json::array({base::Json::object()})};
  // Number 3 follows the two interrupted installs. No status is set on the revision, and the
  // history then reads it as pending.
  ASSERT_EQ(kubectl({"apply", "-f", "-"}, "", deploy::revisionSecret(killed, ns_).dump()).status,
            0);
  EXPECT_EQ(summary(), "1 install failed, 2 install failed, 3 upgrade pending");

  // The leftover pending revision is marked failed and the install goes on as number 4, without
  // the operator having to clear anything.
  auto again = run(install);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(contains(again.out,
                       "[INFO] Revision 3 (upgrade, 2026-12-18T07:12:00Z) did not "
                       "finish; marking it failed\n"))
      << again.out;
  EXPECT_EQ(summary(), "1 install failed, 2 install failed, 3 upgrade failed, 4 install deployed");
  EXPECT_EQ(history()[2]["description"], "Interrupted");
  // No polling here: the install ran with --wait and has already seen the controller ready.
  EXPECT_TRUE(controllerRunning()) << controllerPods();

  // The same objects as an install that was never interrupted.
  const std::string converged = objects();
  const std::string convergedImage = image();
  // Uninstalling first makes the second install start from nothing, which gives the reference that
  // the repeated, interrupted installs are compared with.
  ASSERT_EQ(run({"deploy", "uninstall", "--yes"}).status, 0);
  ASSERT_EQ(run(install).status, 0);
  EXPECT_EQ(objects(), converged);
  EXPECT_EQ(image(), convergedImage);
}

TEST_F(History, AnotherTenantsNamespaceIsLeftAlone) {
  auto installed = run({"deploy", "install", "--skip-permission-checks"});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const std::string before = versions();

  // Only the configured tenant changes. Revision 1 still records acme, and that mismatch is what
  // the commands must notice.
  cli_.env["QUILLFEN_TENANT"] = "globex";
  // The rollback names revision 1 because it is the only one, with none before it to default to.
  // --yes keeps the uninstall from stopping at its prompt, so the refusal is the tenant check's.
  for (const V& args : {V{"deploy", "upgrade", "--skip-permission-checks"},
                        V{"deploy", "rollback", "1", "--skip-permission-checks"},
                        V{"deploy", "restart"}, V{"deploy", "uninstall", "--yes"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << args[1] << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "namespace " + ns_ +
                                    " holds tenant \"acme\"'s installation "
                                    "(revision 1), but the configured tenant is \"globex\" - "
                                    "nothing was changed; use --force to go on"))
        << args[1] << "\n"
        << r.err;
  }
  // Compared once, after all four refusals: none of them may have written to a workload or
  // recorded even a failed revision.
  EXPECT_EQ(versions(), before);

  auto forced = run({"deploy", "upgrade", "--skip-permission-checks", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_TRUE(contains(forced.out, "going on (--force)")) << forced.out;
  // Index 1 is revision 2, so the refused commands used up no numbers. The forced upgrade also
  // records the new tenant as the holder.
  EXPECT_EQ(history()[1]["tenant"], "globex");
}

// --prune deletes what the set no longer holds, of ours only; never the history.
TEST_F(History, UpgradePrunesOnlyWhatIsOursAndGone) {
  auto installed = run({"deploy", "install", "--skip-permission-checks"});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  // Neither service belongs to the installed set. They differ only in the label that old-proxy
  // gets next, so that label alone decides which one is pruned.
  for (const char* svc : {"old-proxy", "team-svc"}) {
    ASSERT_EQ(kubectlNs({"create", "service", "clusterip", svc, "--tcp=80:80"}).status, 0);
  }
  ASSERT_EQ(
      kubectlNs({"label", "service", "old-proxy", "app.kubernetes.io/managed-by=quillfen-cli"})
          .status,
      0);
  // Without --prune the upgrade leaves old-proxy in place, which also shows that the later removal
  // comes from the flag.
  auto kept = run({"deploy", "upgrade", "--skip-permission-checks"});
  ASSERT_EQ(kept.status, 0) << kept.out << kept.err;
  EXPECT_FALSE(contains(kept.out, "Pruned")) << kept.out;

  auto pruned = run({"deploy", "upgrade", "--skip-permission-checks", "--prune"});
  ASSERT_EQ(pruned.status, 0) << pruned.out << pruned.err;
  // The newlines on both sides make this match a whole line of the output.
  EXPECT_TRUE(contains(pruned.out, "\nPruned Service/old-proxy\n")) << pruned.out;
  // The revision Secrets are not part of the installed set either, so pruning has to pass over
  // them explicitly.
  EXPECT_FALSE(contains(pruned.out, "team-svc") || contains(pruned.out, "Pruned Secret"))
      << pruned.out;
  // --ignore-not-found turns a missing service into empty output instead of an error.
  EXPECT_EQ(kubectlNs({"get", "services", "old-proxy", "--ignore-not-found", "-o", "name"}).out,
            "");
  EXPECT_EQ(kubectlNs({"get", "services", "team-svc", "-o", "name"}).out, "service/team-svc\n");
  // Pruning is part of its upgrade and adds no revision of its own: one install and two upgrades
  // make three.
  EXPECT_EQ(summary(), "1 install superseded, 2 upgrade superseded, 3 upgrade deployed");
}

}  // namespace
}  // namespace quillfen::testing::cluster
