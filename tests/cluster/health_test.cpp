// Health as a real cluster shows it: pods a quota refuses, an init container that crash-loops,
// containers whose image cannot be pulled or that keep crashing (the simulated kubelet's
// failures), and watch commands ended by the operator's Ctrl-C.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "cluster/cluster_env.h"

namespace quillfen::testing::cluster {
namespace {

// A labelled workload of `kind` whose one pod runs `containers` (and `initContainers`).
std::string workload(const std::string& kind, const std::string& name,
                     const std::string& containers, const std::string& initContainers = "") {
  // Both lists are pasted in as they stand, so callers pass one-line YAML flow sequences such as
  // [{name: web, image: reg.example/web:1}]. The six spaces put the keys under the pod template's
  // spec.
  std::string spec = "      containers: " + containers + "\n";
  if (!initContainers.empty()) spec += "      initContainers: " + initContainers + "\n";
  // serviceName exists only in a StatefulSet's spec, so a Deployment goes without it. Two spaces
  // make it a sibling of replicas.
  std::string extra = kind == "StatefulSet" ? "  serviceName: " + name + "\n" : "";
  // The selector has to match the template's labels or the API server refuses the workload. The
  // app label carries the workload's own name, so two workloads in one namespace do not claim each
  // other's pods, and a test finds its pod with app=<name>. The text ends in a newline and has no
  // document separator: callers put "---\n" between two workloads.
  return "apiVersion: apps/v1\nkind: " + kind + "\nmetadata:\n  name: " + name +
         "\n  labels: {app.kubernetes.io/name: quillfen}\nspec:\n  replicas: 1\n" + extra +
         "  selector: {matchLabels: {app: " + name +
         "}}\n  template:\n    metadata: {labels: {app: " + name +
         ", app.kubernetes.io/name: quillfen}}\n    spec:\n" + spec;
}

// The tests create workloads with kubectl instead of installing Quillfen, wait until kubectl
// itself shows the state they want, and only then ask the command about it. A failure after that
// wait is about how the command reports the state, not about the cluster being slow.
class Health : public ClusterTest {
 protected:
  // Needs the namespace to exist already. A failed assertion returns from this helper only, not
  // from the test that called it.
  void create(const std::string& objects) {
    auto r = kubectl({"create", "-n", ns_, "-f", "-"}, "", objects);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Expects exit status 0 however unhealthy the components are; it is deploy status that exits 1
  // for them. The checks are EXPECT because a gtest ASSERT cannot be used in a function that
  // returns a value.
  base::Json statusJSON() {
    auto r = run({"status", "--json", "--verbose"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto doc = base::parseJSON(r.out);
    EXPECT_TRUE(doc) << r.out;
    return doc ? *doc : base::Json();
  }

  // The result points into doc, so doc must outlive it and must not be reassigned while it is in
  // use. It is null when no component has both the kind and the name.
  static const base::Json* component(const base::Json& doc, const std::string& kind,
                                     const std::string& name) {
    for (const auto& c : doc["components"]) {
      if (c["kind"] == kind && c["name"] == name) return &c;
    }
    return nullptr;
  }

  // Selecting by label makes kubectl answer with a list even for one pod, so paths start at
  // .items[0].
  std::string podField(const std::string& selector, const std::string& path) const {
    return kubectlValue({"get", "pods", "-n", ns_, "-l", selector, "-o", "jsonpath=" + path});
  }
};

TEST_F(Health, WorkloadsWhosePodsAQuotaRefusesAreUnhealthy) {
  ASSERT_EQ(kubectl({"create", "namespace", ns_}).status, 0);
  // The quota comes before the workloads because it is checked when a pod is created; pods that
  // already exist would not be evicted by it.
  ASSERT_EQ(kubectl({"create", "quota", "no-pods", "--hard=pods=0", "-n", ns_}).status, 0);
  create(workload("Deployment", "web", "[{name: web, image: reg.example/web:1}]") + "---\n" +
         workload("StatefulSet", "controller", "[{name: c, image: reg.example/c:1}]"));
  // Waits for both traces of the refusal: the condition on the Deployment and a FailedCreate
  // event. The event filter names no object, so an event of either workload satisfies it.
  ASSERT_TRUE(eventually([&] {
    return kubectlValue({"get", "deployment", "web", "-n", ns_, "-o",
                         R"(jsonpath={.status.conditions[?(@.type=="ReplicaFailure")].status})"}) ==
               "True" &&
           !kubectlNs({"get", "events", "--field-selector", "reason=FailedCreate", "-o", "name"})
                .out.empty();
  }));

  auto doc = statusJSON();
  const auto* web = component(doc, "Deployment", "web");
  const auto* controller = component(doc, "StatefulSet", "controller");
  ASSERT_TRUE(web && controller) << doc.dump(2);
  EXPECT_EQ((*web)["status"], "Unhealthy") << web->dump(2);
  EXPECT_TRUE(contains((*web)["message"].get<std::string>(), "exceeded quota")) << web->dump(2);
  EXPECT_EQ((*controller)["status"], "Unhealthy");
  // Unlike the Deployment's message, which carries the quota error, this one is the plain count:
  // none ready of the one replica that workload() asks for.
  EXPECT_EQ((*controller)["message"], "0/1 replicas ready");
  // Exactly the two workloads count as unhealthy.
  EXPECT_EQ(doc["summary"]["Unhealthy"], 2);

  auto text = run({"status"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(contains(text.out, "  ❌ controller - 0/1 replicas ready\n")) << text.out;
  EXPECT_TRUE(contains(text.out, "🚨 Quillfen has unhealthy components that need attention!"))
      << text.out;
}

TEST_F(Health, AnInitContainerThatCrashLoopsIsShownAsKubectlShowsIt) {
  ASSERT_EQ(kubectl({"create", "namespace", ns_}).status, 0);
  // The crashloop marker is in the init container's image only. Init containers must finish before
  // the others start, so app never runs and the pod stays Pending.
  create(workload("Deployment", "gated", "[{name: app, image: reg.example/app:1}]",
                  "[{name: migrate, image: reg.example/migrate-crashloop:1}]"));
  // The count is compared as text: "" and "0" sort before "1", while "1", "2" and "10" pass. At
  // least one restart means there is an earlier run for lastState to describe.
  ASSERT_TRUE(eventually([&] {
    auto pods = kubectlNs({"get", "pods", "-l", "app=gated", "--no-headers"});
    return contains(pods.out, "Init:CrashLoopBackOff") &&
           podField("app=gated", "{.items[0].status.initContainerStatuses[0].restartCount}") >= "1";
  }));
  EXPECT_EQ(podField("app=gated", "{.items[0].status.phase}"), "Pending");
  EXPECT_EQ(podField("app=gated",
                     "{.items[0].status.initContainerStatuses[0].lastState.terminated.exitCode}"),
            "1");
  auto backoff = kubectlNs({"get", "events", "--field-selector", "reason=BackOff", "-o",
                            "jsonpath={.items[*].message}"});
  EXPECT_TRUE(contains(backoff.out, "Back-off restarting failed container migrate in pod "))
      << backoff.out;

  // The crashing container runs for a moment between its back-offs: ask until it is caught
  // waiting, as an operator would see it most of the time.
  base::Json doc, pod;
  EXPECT_TRUE(eventually(
      [&] {
        doc = statusJSON();
        const auto* gated = component(doc, "Deployment", "gated");
        if (!gated || !gated->contains("pods")) return false;
        // A copy, since the next round replaces doc. The checks after the loop then read the same
        // snapshot that satisfied it, not a newer one in which the container may be running again.
        pod = (*gated)["pods"][0];
        return pod.value("message", "") == "Init:CrashLoopBackOff";
      },
      std::chrono::seconds(30)))
      << doc.dump(2);
  EXPECT_EQ(pod["status"], "Unhealthy") << pod.dump(2);
  // The init container comes first in the list, ahead of app.
  EXPECT_EQ(pod["containers"][0]["name"], "migrate");
  EXPECT_EQ(pod["containers"][0]["message"], "CrashLoopBackOff");
  EXPECT_EQ(pod["containers"][0]["last_state"], "Error");

  // Each command gets its own wait, because the back-off seen by the previous one may be over by
  // the time the next one runs.
  RunResult text, gate;
  EXPECT_TRUE(eventually(
      [&] {
        text = run({"status", "--verbose"});
        return contains(text.out, "        Init:CrashLoopBackOff\n");
      },
      std::chrono::seconds(30)))
      << text.out;
  EXPECT_TRUE(eventually(
      [&] {
        gate = run({"deploy", "status", "--verbose"});
        // The 0/1 counts app alone: the init container is named in the details but is not part of
        // the total.
        return contains(gate.out, ": Init:CrashLoopBackOff (0/1 containers ready)");
      },
      std::chrono::seconds(30)))
      << gate.out;
  EXPECT_EQ(gate.status, 1);
  EXPECT_TRUE(contains(gate.out, "    Container migrate: Waiting - CrashLoopBackOff: back-off "))
      << gate.out;

  std::string dir = cli_.home() + "/report";
  base::Json rows;
  EXPECT_TRUE(eventually(
      [&] {
        if (run({"deploy", "troubleshoot", "--output-dir", dir, "--include-logs=false"}).status !=
            0) {
          return false;
        }
        auto report = base::parseJSON(readText(dir + "/troubleshoot-report.json"));
        if (!report) return false;
        rows = (*report)["deploymentStatus"]["pods"];
        // Checked in every round, not just the last: app cannot start, so no report may call the
        // deployment healthy, whichever moment of the crash loop it catches.
        EXPECT_EQ((*report)["deploymentStatus"]["overall"], false);
        return rows.size() == 1 && rows[0]["status"] == "Init:CrashLoopBackOff";
      },
      std::chrono::seconds(30)))
      << rows.dump(2);
}

// What the simulated kubelet does with the failure markers, as kubectl reads it: the other
// tests rely on these statuses being a kubelet's.
TEST_F(Health, ImagesThatCannotBePulledAndContainersThatCrash) {
  ASSERT_EQ(kubectl({"create", "namespace", ns_}).status, 0);
  // Two pods fail in different ways. The healthy side container keeps crashy in phase Running
  // while app crashes; nopull has no container that ever starts, so it stays Pending.
  create(workload("Deployment", "nopull", "[{name: app, image: reg.example/app-pullfail:1}]") +
         "---\n" +
         workload("Deployment", "crashy",
                  "[{name: app, image: reg.example/app-crashloop:1}, {name: side, image: "
                  "reg.example/side:1}]"));
  ASSERT_TRUE(eventually([&] {
    return podField("app=nopull", "{.items[0].status.containerStatuses[0].state.waiting.reason}") ==
               "ImagePullBackOff" &&
           podField("app=crashy", "{.items[0].status.containerStatuses[0].state.waiting.reason}") ==
               "CrashLoopBackOff" &&
           podField("app=crashy", "{.items[0].status.containerStatuses[0].restartCount}") >= "1";
  }));
  EXPECT_EQ(podField("app=nopull", "{.items[0].status.phase}"), "Pending");
  EXPECT_EQ(podField("app=crashy", "{.items[0].status.phase}"), "Running");
  EXPECT_EQ(
      podField("app=crashy", "{.items[0].status.containerStatuses[0].lastState.terminated.reason}"),
      "Error");
  // Prints one "reason:message" line per event, which lets the checks below tie a message to its
  // reason and, with a closing newline, to the end of the line.
  auto reasons = kubectlNs({"get", "events", "-o",
                            "jsonpath={range .items[*]}{.reason}:{.message}"
                            "{\"\\n\"}{end}"});
  EXPECT_TRUE(contains(reasons.out, "Failed:Error: ErrImagePull\n")) << reasons.out;
  EXPECT_TRUE(
      contains(reasons.out, "BackOff:Back-off pulling image \"reg.example/app-pullfail:1\""))
      << reasons.out;
  EXPECT_TRUE(contains(reasons.out, "BackOff:Back-off restarting failed container app in pod "))
      << reasons.out;

  auto doc = statusJSON();
  const auto* nopull = component(doc, "Deployment", "nopull");
  ASSERT_TRUE(nopull && nopull->contains("pods")) << doc.dump(2);
  const auto& pod = (*nopull)["pods"][0];
  EXPECT_EQ(pod["status"], "Unhealthy") << pod.dump(2);
  // Between pulls it backs off; during one the reason is the pull's error.
  EXPECT_TRUE(pod["message"] == "ImagePullBackOff" || pod["message"] == "ErrImagePull")
      << pod.dump(2);
}

// Ctrl-C is how these commands tell the operator to stop them: the run ends quietly, status 0.
TEST_F(Health, WatchesEndQuietlyOnCtrlC) {
  ASSERT_EQ(kubectl({"create", "namespace", ns_}).status, 0);
  create(workload("Deployment", "web", "[{name: web, image: reg.example/web:1}]"));
  // The logs cases need a container that has started, and the pod's name is generated by the
  // Deployment, so it can only be read once the pod exists.
  ASSERT_TRUE(
      eventually([&] { return podField("app=web", "{.items[0].status.phase}") == "Running"; }));
  std::string pod = podField("app=web", "{.items[0].metadata.name}");
  // The marker is passed to runInterrupting and looked for again in the output afterwards. Each
  // case needs at least two arguments, since the failure messages print args[0] and args[1].
  struct Case {
    std::vector<std::string> args;
    std::string marker;
  } cases[] = {
      {{"status", "--watch"}, "Quillfen Status Summary"},
      {{"events", "--watch"}, "(press Ctrl+C to stop)"},
      {{"monitor", "--interval", "1s"}, "Press Ctrl+C to stop"},
      {{"logs", "-f", pod}, "Controller ready"},
      {{"logs", "-f"}, "(press Ctrl+C to stop)"},
      {{"deploy", "status", "--watch"}, "Press Ctrl+C to stop watching"},
  };
  for (const auto& c : cases) {
    auto r = cli_.runInterrupting(c.args, c.marker, 60);
    EXPECT_EQ(r.status, 0) << c.args[0] << " " << c.args[1] << "\n" << r.out << r.err;
    // A stop the operator asked for must not leave an error message behind, so stderr has to be
    // empty as well as the status 0.
    EXPECT_EQ(r.err, "") << c.args[0] << " " << c.args[1];
    EXPECT_TRUE(contains(r.out, c.marker)) << r.out;
  }
}

}  // namespace
}  // namespace quillfen::testing::cluster
