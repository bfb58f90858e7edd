// quillfen-sandbox: the fake Kubernetes API server, authorization server and service API as one
// program on loopback, with a small cluster simulation so every command has something true to
// show. Writes a kubeconfig and an environment file into the directory it is given.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "support/fake_auth_server.h"
#include "support/fake_k8s.h"

using namespace quillfen;
using base::Json;

namespace {

// Set by the signal handler and read by the loops in main. An atomic flag is one of the few things
// a handler may touch, so the handler does nothing else.
std::atomic<bool> gStop{false};
void onSignal(int) {
  gStop = true;
}

// The system clock's own tick differs between platforms, so it is cast to the nanoseconds used for
// the time points here.
base::TimePoint now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Follows the keys down from obj without copying. A missing key, a step into something that isn't
// an object and a final value that isn't a string all give "", so callers can't tell absent from
// empty.
std::string strAt(const Json& obj, std::initializer_list<const char*> path) {
  const Json* cur = &obj;
  for (const char* k : path) {
    if (!cur->is_object()) return "";
    auto it = cur->find(k);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

// The tenant's configuration document the fake service hands out.
std::string configDocument() {
  // Only the starting content: main writes it to a file, and what is served is read from that
  // file.
  Json doc = {
      {"code", 200},
      {"status", "success"},
      {"data",
       {{"poolId", "pool-demo"},
        {"poolName", "Demo pool"},
        {"apiAuth",
         {{"tokenUrl", "https://auth.quillfen.example/oauth2/v1/token"},
          {"clientId", "sandbox-controller"},
          {"clientSecret", "sandbox-controller-secret"},
          {"scopes", Json::array({"mcp-server", "gateway"})}}},
        {"regCreds", Json::array({{{"server", "registry.quillfen.example"},
                                   {"username", "sandbox"},
                                   {"password", "sandbox-registry-password"}}})},
        {"controllerImage",
         {{"repository", "registry.quillfen.example/quillfen/controller"}, {"tag", "1.4.0"}}},
        {"environment", "sandbox"},
        {"ingress", {{"enabled", false}}},
        {"redis", {{"mode", "auto"}}}}},
      {"message", "ok"}};
  return doc.dump();
}

// Plays the controllers and the kubelet of a cluster, no more kindly than real ones: workloads
// get pods that carry their template's labels (and the labels the controllers add), a changed
// template replaces the pods, claims bind only where a provisioner serves their class, pods
// start and become ready, write logs, events are recorded, deletes remove what they owned.
class Simulation {
 public:
  // Keeps a reference, so the API server must outlive the simulation.
  explicit Simulation(testing::FakeKubeAPI& api) : api_(api) {}

  // One step of the cluster. The order matters: workloads first create or advance their pods and
  // record the names they want, then pods nobody wants are removed, and only then are endpoints
  // and logs written, so that they cover just the pods that remain.
  void tick() {
    std::set<std::string> expected;  // ns/name of the pods the workloads want
    for (const char* kind : {"statefulsets", "deployments"}) {
      for (auto w : api_.list(kind)) {
        std::string ns = strAt(w, {"metadata", "namespace"});
        std::string name = strAt(w, {"metadata", "name"});
        // Workloads in kube-system keep the status they were stored with and get no pods.
        if (ns == "kube-system") continue;
        // A missing or non-numeric count means 1, the Kubernetes default. With 0 no pod is
        // expected, so the existing ones are removed below.
        int replicas = w.contains("spec") && w["spec"].contains("replicas") &&
                               w["spec"]["replicas"].is_number()
                           ? w["spec"]["replicas"].get<int>()
                           : 1;
        std::string hash = templateHash(w);
        bool sts = std::string(kind) == "statefulsets";
        int ready = 0;
        for (int i = 0; i < replicas; ++i) {
          // StatefulSet pods have fixed names such as web-0. A Deployment's pod name contains the
          // template hash, so a changed template yields new names and the old pods drop out of the
          // expected set.
          std::string pod =
              sts ? name + "-" + std::to_string(i) : name + "-" + hash + "-" + suffix(i);
          expected.insert(ns + "/" + pod);
          // Adds one for a pod that is ready and nothing otherwise.
          ready += ensurePod(w, ns, pod, sts, hash, i);
        }
        long generation = w["metadata"].value("generation", 1L);
        // Stores the workload only when a figure differs, not on each tick. The -1 defaults can't
        // equal a real count, so a missing field also counts as a change.
        bool changed = !w.contains("status") || !w["status"].is_object() ||
                       w["status"].value("readyReplicas", -1) != ready ||
                       w["status"].value("replicas", -1) != replicas ||
                       w["status"].value("observedGeneration", -1L) != generation;
        if (changed) {
          w["status"] = {{"replicas", replicas},        {"readyReplicas", ready},
                         {"availableReplicas", ready},  {"updatedReplicas", replicas},
                         {"currentReplicas", replicas}, {"observedGeneration", generation}};
          // The same name-hash text that ensurePod puts in the controller-revision-hash label, so
          // a client can compare the two to follow a rollout.
          if (sts) w["status"]["updateRevision"] = name + "-" + hash;
          api_.put(w);
        }
      }
    }
    // Pods of a workload that is gone, or of an older template, go; the workload's controller
    // makes their replacements.
    for (const auto& p : api_.list("pods")) {
      std::string ns = strAt(p, {"metadata", "namespace"});
      std::string name = strAt(p, {"metadata", "name"});
      const Json refs = p["metadata"].value("ownerReferences", Json::array());
      // Pods without an owner, such as the ingress controller's that main stores, belong to no
      // workload and are left alone.
      if (refs.empty() || expected.count(ns + "/" + name)) continue;
      api_.remove("pods", ns, name);
      // Both records must go with the pod. Otherwise a later pod of the same name would count as
      // already scheduled and, with its old start time, as ready at once.
      born_.erase(ns + "/" + name);
      scheduled_.erase(ns + "/" + name);
    }
    writeEndpoints();
    writeLogs();
  }

 private:
  static std::string suffix(int i) {
    // Depends on the index alone, so the same pod is found again on the next tick: 0 gives ax0 and
    // 6 gives bx6. The number keeps the names apart once the letters repeat.
    return std::string("abcde").substr(static_cast<size_t>(i % 5), 1) + "x" + std::to_string(i);
  }

  // Stands in for the hash the controllers give a pod template (pod-template-hash,
  // controller-revision-hash).
  static std::string templateHash(const Json& workload) {
    // Only the template is hashed, so changing the replica count doesn't replace any pods.
    std::string text = workload.contains("spec") && workload["spec"].contains("template")
                           ? workload["spec"]["template"].dump()
                           : "";
    char buf[16];
    // The mask keeps 32 bits, which is at most eight hex digits, and the format pads shorter
    // values with zeros. The text therefore fits the buffer and has a fixed length.
    std::snprintf(buf, sizeof buf, "%08zx", std::hash<std::string>{}(text)&0xffffffffu);
    return std::string(buf).substr(0, 8) + "c9";
  }

  // The provisioner the sandbox plays; claims of classes with another one stay Pending.
  static constexpr const char* kProvisioner = "rancher.io/local-path";

  // True when the pod is ready.
  bool ensurePod(const Json& owner, const std::string& ns, const std::string& name, bool sts,
                 const std::string& hash, int index) {
    // A pod moves at most one stage per tick: it is created as Pending, then scheduled, then
    // Running once its start delay has passed. The first two stages return false. This key names
    // the pod in the maps and sets, in the form tick() uses.
    std::string key = ns + "/" + name;
    auto existing = api_.get("pods", ns, name);
    std::string revision = strAt(owner, {"metadata", "name"}) + "-" + hash;
    // Only StatefulSet pods need this comparison, since their names stay the same when the
    // template changes.
    if (existing && sts &&
        strAt(*existing, {"metadata", "labels", "controller-revision-hash"}) != revision) {
      // The template changed: the StatefulSet controller deletes the pod and makes it anew.
      api_.remove("pods", ns, name);
      born_.erase(key);
      scheduled_.erase(key);
      // Falls through to the creation below, so the replacement exists within the same tick.
      existing.reset();
    }
    // Start delays are measured on the steady clock, which setting the system time doesn't move.
    auto t = std::chrono::steady_clock::now();
    const Json tmpl = owner["spec"].value("template", Json::object());
    if (!existing) {
      // Starts from the template's labels, so the selectors of Services and workloads match the
      // pod; the controllers' labels are added on top.
      Json labels = tmpl.value("metadata", Json::object()).value("labels", Json::object());
      if (sts) {
        labels["controller-revision-hash"] = revision;
        labels["statefulset.kubernetes.io/pod-name"] = name;
        labels["apps.kubernetes.io/pod-index"] = std::to_string(index);
      } else {
        labels["pod-template-hash"] = hash;
      }
      std::string ownerName = strAt(owner, {"metadata", "name"});
      // This reference marks the pod as owned, which makes tick() remove it when it is no longer
      // wanted. For a Deployment it names a ReplicaSet, as on a real cluster, but the simulation
      // stores no such object and the uid is the Deployment's.
      Json ref = {{"apiVersion", "apps/v1"},
                  {"kind", sts ? "StatefulSet" : "ReplicaSet"},
                  {"name", sts ? ownerName : ownerName + "-" + hash},
                  {"uid", strAt(owner, {"metadata", "uid"})},
                  {"controller", true},
                  {"blockOwnerDeletion", true}};
      Json pod = {{"apiVersion", "v1"},
                  {"kind", "Pod"},
                  {"metadata",
                   {{"name", name},
                    {"namespace", ns},
                    {"labels", labels},
                    {"ownerReferences", Json::array({ref})}}},
                  {"spec", tmpl.value("spec", Json::object())},
                  {"status", {{"phase", "Pending"}}}};
      api_.put(pod);
      // The claims are made along with the pod, so the next tick can already find them bound.
      if (sts) makeClaims(owner, ns, name);
      return false;
    }
    if (!scheduled_.count(key)) {
      if (sts && !claimsBound(owner, ns, name)) {
        // Remembers that the event was written. The pod is tried again on each tick, and would
        // otherwise gain a new event each time.
        if (!unschedulable_.count(key)) {
          unschedulable_.insert(key);
          event(ns, name, "Warning", "FailedScheduling",
                "0/1 nodes are available: pod has unbound immediate PersistentVolumeClaims. "
                "preemption: 0/1 nodes are available: 1 Preemption is not helpful for "
                "scheduling.");
        }
        return false;
      }
      scheduled_.insert(key);
      unschedulable_.erase(key);
      // The clock starts at scheduling, not at creation, so time spent waiting for volumes doesn't
      // count towards becoming ready.
      born_[key] = t;
      Json pod = *existing;
      pod["spec"]["nodeName"] = "sandbox-node-1";
      api_.put(pod);
      event(ns, name, "Normal", "Scheduled",
            "Successfully assigned " + ns + "/" + name + " to sandbox-node-1");
      return false;
    }
    // scheduled_ and born_ are filled and erased together, so a time is present here. Ticks are
    // about half a second apart, and the pod becomes ready on the first one more than two seconds
    // after scheduling.
    bool ready = t - born_[key] > std::chrono::seconds(2);
    // Runs once for each pod: the phase stored below is Running, so later ticks skip the block and
    // don't repeat its events and log lines.
    if (ready && strAt(*existing, {"status", "phase"}) != "Running") {
      Json pod = *existing;
      std::string start = base::formatRFC3339Seconds(now());
      Json containers = Json::array();
      for (const auto& c : pod["spec"].value("containers", Json::array())) {
        containers.push_back({{"name", c.value("name", "controller")},
                              {"image", c.value("image", "")},
                              {"ready", true},
                              {"restartCount", 0},
                              {"started", true},
                              {"state", {{"running", {{"startedAt", start}}}}}});
      }
      // Replaces the whole status. The phase, the Ready condition and the container states change
      // in one write, so no client sees them disagree.
      pod["status"] = {
          {"phase", "Running"},
          {"podIP", "10.42.0." + std::to_string(10 + born_.size())},
          {"startTime", start},
          {"conditions",
           Json::array(
               {{{"type", "Ready"}, {"status", "True"}, {"lastTransitionTime", start}},
                {{"type", "ContainersReady"}, {"status", "True"}, {"lastTransitionTime", start}},
                {{"type", "PodScheduled"}, {"status", "True"}, {"lastTransitionTime", start}}})},
          {"containerStatuses", containers}};
      api_.put(pod);
      std::string image = containers.empty() ? "" : containers[0].value("image", "");
      std::string container = containers.empty() ? "controller" : containers[0].value("name", "");
      event(ns, name, "Normal", "Pulled",
            "Container image \"" + image + "\" already present on machine");
      event(ns, name, "Normal", "Started", "Started container " + container);
      api_.appendLog(ns, name, container,
                     {{now(), "INFO Controller starting on port 3000"},
                      {now(), "INFO Connected to Quillfen service"}});
    }
    return ready;
  }

  // The claims of a StatefulSet's pod, as its controller makes them: Pending until a
  // provisioner binds them.
  void makeClaims(const Json& sts, const std::string& ns, const std::string& pod) {
    Json selector =
        sts["spec"].value("selector", Json::object()).value("matchLabels", Json::object());
    for (const auto& t : sts["spec"].value("volumeClaimTemplates", Json::array())) {
      // Template name and pod name joined, as a StatefulSet names its claims: template data and
      // pod web-0 give data-web-0. claimsBound() must build the same name.
      std::string claim = strAt(t, {"metadata", "name"}) + "-" + pod;
      // A claim outlives its pod, since tick() removes pods only. A replaced pod finds its old
      // claim here and keeps its volume.
      if (api_.get("persistentvolumeclaims", ns, claim)) continue;
      Json labels = t.value("metadata", Json::object()).value("labels", Json::object());
      // The selector's labels are laid over those of the claim template, so they win where both
      // set a key.
      for (auto it = selector.begin(); it != selector.end(); ++it) labels[it.key()] = *it;
      Json spec = t.value("spec", Json::object());
      std::string className = strAt(spec, {"storageClassName"});
      // A template that names no class gets the cluster's default. If there is none either, the
      // class stays unset and the claim Pending.
      if (className.empty()) className = defaultClass();
      if (!className.empty()) spec["storageClassName"] = className;
      Json pvc = {{"apiVersion", "v1"},
                  {"kind", "PersistentVolumeClaim"},
                  {"metadata", {{"name", claim}, {"namespace", ns}, {"labels", labels}}},
                  {"spec", spec},
                  {"status", {{"phase", "Pending"}}}};
      auto cls = className.empty() ? std::nullopt : api_.get("storageclasses", "", className);
      // Binding needs both a class that exists and the provisioner played here. It is decided as
      // the claim is made, because existing claims are skipped above.
      if (cls && strAt(*cls, {"provisioner"}) == kProvisioner) {
        pvc["spec"]["volumeName"] = "pvc-" + claim;
        Json size = spec.value("resources", Json::object()).value("requests", Json::object());
        // The capacity reported is exactly what was requested, or empty if no storage was asked
        // for.
        pvc["status"] = {{"phase", "Bound"},
                         {"capacity", size.contains("storage") ? Json{{"storage", size["storage"]}}
                                                               : Json::object()}};
      }
      api_.put(pvc);
    }
  }

  bool claimsBound(const Json& sts, const std::string& ns, const std::string& pod) {
    // A StatefulSet without claim templates skips the loop and counts as bound, so its pods are
    // scheduled straight away.
    for (const auto& t : sts["spec"].value("volumeClaimTemplates", Json::array())) {
      auto claim =
          api_.get("persistentvolumeclaims", ns, strAt(t, {"metadata", "name"}) + "-" + pod);
      if (!claim || strAt(*claim, {"status", "phase"}) != "Bound") return false;
    }
    return true;
  }

  // Returns the first class marked as default, or "" if none is. The annotation's value is the
  // text "true", not a boolean.
  std::string defaultClass() {
    for (const auto& sc : api_.list("storageclasses")) {
      if (strAt(sc, {"metadata", "annotations", "storageclass.kubernetes.io/is-default-class"}) ==
          "true") {
        return strAt(sc, {"metadata", "name"});
      }
    }
    return "";
  }

  void event(const std::string& ns, const std::string& pod, const std::string& type,
             const std::string& reason, const std::string& message) {
    // The running number makes each event's name unique across all pods: the first for web-0 might
    // be web-0.1 and the next event, for another pod, web-1.2.
    std::string stamp = base::formatRFC3339Seconds(now());
    api_.put({{"apiVersion", "v1"},
              {"kind", "Event"},
              {"metadata", {{"name", pod + "." + std::to_string(++events_)}, {"namespace", ns}}},
              {"involvedObject", {{"kind", "Pod"}, {"name", pod}, {"namespace", ns}}},
              {"type", type},
              {"reason", reason},
              {"message", message},
              {"count", 1},
              {"firstTimestamp", stamp},
              {"lastTimestamp", stamp},
              {"source", {{"component", "sandbox"}}}});
  }

  // Services get Endpoints for the ready pods they select, as the endpoints controller does.
  void writeEndpoints() {
    for (const auto& svc : api_.list("services")) {
      std::string ns = strAt(svc, {"metadata", "namespace"});
      std::string name = strAt(svc, {"metadata", "name"});
      if (ns == "kube-system" || ns == "ingress-nginx") continue;
      const Json sel =
          svc.contains("spec") ? svc["spec"].value("selector", Json::object()) : Json::object();
      // A Service without a selector has its endpoints managed by others. An empty selector would
      // also pass the matching loop below for any pod.
      if (!sel.is_object() || sel.empty()) continue;
      Json addresses = Json::array();
      for (const auto& p : api_.list("pods", ns)) {
        const Json labels = p["metadata"].value("labels", Json::object());
        // All pairs of the selector must match. A label the pod lacks is compared as an empty
        // string.
        bool match = true;
        for (auto it = sel.begin(); it != sel.end(); ++it)
          match = match && Json(labels.value(it.key(), "")) == *it;
        // Running stands for ready, because ensurePod sets the phase and the Ready condition
        // together.
        if (!match || strAt(p, {"status", "phase"}) != "Running") continue;
        addresses.push_back(
            {{"ip", strAt(p, {"status", "podIP"})},
             {"targetRef",
              {{"kind", "Pod"}, {"name", strAt(p, {"metadata", "name"})}, {"namespace", ns}}}});
      }
      Json ports = Json::array();
      for (const auto& port : svc["spec"].value("ports", Json::array())) {
        // Endpoints carry the port on the pod, so targetPort is used where given, and the
        // Service's own port otherwise.
        ports.push_back({{"name", port.value("name", "")},
                         {"port", port.value("targetPort", port.value("port", Json(0)))},
                         {"protocol", "TCP"}});
      }
      // With no ready pod the list of subsets is empty, rather than one subset without addresses.
      Json subsets = addresses.empty()
                         ? Json::array()
                         : Json::array({{{"addresses", addresses}, {"ports", ports}}});
      auto existing = api_.get("endpoints", ns, name);
      // Writes only when the addresses or ports changed, so an idle cluster causes no updates
      // here.
      if (existing && existing->value("subsets", Json::array()) == subsets) continue;
      api_.put({{"apiVersion", "v1"},
                {"kind", "Endpoints"},
                {"metadata", {{"name", name}, {"namespace", ns}}},
                {"subsets", subsets}});
    }
  }

  void writeLogs() {
    // Writes on each fourth call, roughly every two seconds at the pace of main's loop.
    if (++ticks_ % 4 != 0) return;
    static const char* const kLines[] = {
        "INFO Synced gateway configuration (3 gateways)",
        "DEBUG Polling configuration from service", "INFO Health check passed",
        "WARN Gateway mcp-demo slow to respond (1200ms)",
        "ERROR Failed to refresh gateway token: upstream timeout (will retry)"};
    for (const auto& p : api_.list("pods")) {
      if (strAt(p, {"status", "phase"}) != "Running") continue;
      // Takes the lines in turn: call 4 gives index 1, call 16 index 4, and call 20 is back at
      // index 0. All pods get the same line in one round.
      std::string line = kLines[ticks_ / 4 % 5];
      const Json containers = p.contains("spec") && p["spec"].is_object()
                                  ? p["spec"].value("containers", Json::array())
                                  : Json::array();
      std::string container =
          containers.empty() ? "controller" : containers[0].value("name", "controller");
      api_.appendLog(strAt(p, {"metadata", "namespace"}), strAt(p, {"metadata", "name"}), container,
                     {{now(), line}});
      if (line.starts_with("WARN") && ticks_ % 20 == 0) {
        event(strAt(p, {"metadata", "namespace"}), strAt(p, {"metadata", "name"}), "Warning",
              "Unhealthy", "Readiness probe failed: HTTP probe failed with statuscode: 503");
      }
    }
  }

  testing::FakeKubeAPI& api_;
  // When each pod was scheduled, keyed by namespace/name. Pods still waiting to be scheduled have
  // no entry.
  std::map<std::string, std::chrono::steady_clock::time_point> born_;
  // A pod is in unschedulable_ from its FailedScheduling event until it is placed, when it moves
  // to scheduled_.
  std::set<std::string> scheduled_, unschedulable_;
  long events_ = 0;
  long ticks_ = 0;
};

// Serves the tenant's document from its file, again whenever the file changes.
class DocumentFile {
 public:
  explicit DocumentFile(std::string path) : path_(std::move(path)) {}

  void serveIfChanged(testing::FakeAuthServer& auth) {
    std::error_code ec;
    auto stamp = std::filesystem::last_write_time(path_, ec);
    // A file that can't be examined, perhaps because an editor is just replacing it, leaves the
    // earlier answer in place. served_ is needed for the first call, when stamp_ holds no real
    // time yet.
    if (ec || (served_ && stamp == stamp_)) return;
    std::ifstream in(path_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Noted before the JSON check, so a broken file is reported once and not on each round; the
    // next save triggers another try.
    stamp_ = stamp;
    served_ = true;
    // Checks the syntax only. The text is then served as written, so an edit can also try out
    // missing or unusual fields.
    if (!Json::accept(text)) {
      std::fprintf(stderr, "sandbox: %s is not JSON; serving the previous document\n",
                   path_.c_str());
      return;
    }
    auth.script("/v1/privatecloud/cli/config", {testing::Answer{200, text, "application/json"}});
  }

 private:
  std::string path_;
  std::filesystem::file_time_type stamp_{};
  bool served_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Asking for help is a success and exits with 0; leaving out the directory prints the same text
  // but exits with 2.
  if (argc < 2 || std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help") {
    std::fprintf(stderr,
                 "usage: quillfen-sandbox DIR\n\nServes a fake cluster, authorization server and "
                 "service API on "
                 "loopback\nand writes DIR/kubeconfig and DIR/env. Runs until interrupted.\n"
                 "The tenant's document is served from DIR/tenant-document.json; edit it to\n"
                 "change what the next command fetches.\n");
    return argc < 2 ? 2 : 0;
  }
  std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  // A client that hangs up in the middle of an answer would otherwise end the whole process; now
  // the write just fails.
  signal(SIGPIPE, SIG_IGN);

  testing::FakeKubeAPI api;
  // The node's name must be the one ensurePod writes into nodeName, or pods would point to a node
  // that doesn't exist.
  api.put(
      {{"apiVersion", "v1"},
       {"kind", "Node"},
       {"metadata",
        {{"name", "sandbox-node-1"}, {"labels", {{"node-role.kubernetes.io/control-plane", ""}}}}},
       {"status",
        {{"conditions", Json::array({{{"type", "Ready"}, {"status", "True"}}})},
         {"capacity", {{"cpu", "4"}, {"memory", "16Gi"}, {"pods", "110"}}},
         {"nodeInfo",
          {{"operatingSystem", "linux"},
           {"osImage", "Sandbox Linux"},
           {"kernelVersion", "6.1.0"},
           {"containerRuntimeVersion", "containerd://1.7.0"},
           {"architecture", "amd64"},
           {"kubeletVersion", "v1.30.2"},
           {"kubeProxyVersion", "v1.30.2"}}}}}});
  // Marked as default and served by the provisioner the simulation plays, so claims bind without
  // any setup. Another provisioner here would leave them Pending.
  api.put({{"apiVersion", "storage.k8s.io/v1"},
           {"kind", "StorageClass"},
           {"metadata",
            {{"name", "standard"},
             {"annotations", {{"storageclass.kubernetes.io/is-default-class", "true"}}}}},
           {"provisioner", "rancher.io/local-path"}});

  // Add-ons a typical cluster runs: an NGINX ingress controller behind a load balancer and a
  // metrics server.
  api.put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "ingress-nginx"}}}});
  // Stored ready and without an owner, so the simulation neither advances nor removes it.
  api.put({{"apiVersion", "v1"},
           {"kind", "Pod"},
           {"metadata",
            {{"name", "ingress-nginx-controller-5d8f7-x1"},
             {"namespace", "ingress-nginx"},
             {"labels", {{"app.kubernetes.io/name", "ingress-nginx"}}}}},
           {"status",
            {{"phase", "Running"},
             {"conditions", Json::array({{{"type", "Ready"}, {"status", "True"}}})}}}});
  api.put({{"apiVersion", "v1"},
           {"kind", "Service"},
           {"metadata", {{"name", "ingress-nginx-controller"}, {"namespace", "ingress-nginx"}}},
           {"spec",
            {{"type", "LoadBalancer"}, {"ports", Json::array({{{"port", 80}}, {{"port", 443}}})}}},
           {"status", {{"loadBalancer", {{"ingress", Json::array({{{"ip", "203.0.113.10"}}})}}}}}});
  // Its status is written here by hand, because tick() passes over kube-system.
  api.put({{"apiVersion", "apps/v1"},
           {"kind", "Deployment"},
           {"metadata", {{"name", "metrics-server"}, {"namespace", "kube-system"}}},
           {"spec", {{"replicas", 1}}},
           {"status", {{"replicas", 1}, {"readyReplicas", 1}}}});

  testing::FakeAuthServer auth;
  std::string jwt = testing::makeJWT({{"sub", "operator@sandbox.example"},
                                      {"email", "operator@sandbox.example"},
                                      {"name", "Sandbox Operator"},
                                      {"exp", std::time(nullptr) + 3600}});
  // Device codes are approved after one poll, as a person would after a moment.
  auth.script(
      testing::FakeAuthServer::kDevicePath,
      {testing::FakeAuthServer::deviceCode(1, 300, auth.url() + "/activate?user_code=SAND-BOX1")});
  auth.script(testing::FakeAuthServer::kTokenPath,
              {testing::FakeAuthServer::oauthError("authorization_pending"),
               testing::FakeAuthServer::token(jwt, "sandbox-refresh-token", 3600)});
  // The document lives in a file so that a demo or a person can change the tenant's settings
  // while the sandbox runs.
  const std::string documentPath = dir + "/tenant-document.json";
  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is read below. Each start writes the default document again, over any edits from an earlier
  // run.
  std::ofstream(documentPath) << Json::parse(configDocument()).dump(2) << "\n";
  DocumentFile document(documentPath);
  // Served once before the instructions are printed, so the first command already finds a
  // document.
  document.serveIfChanged(auth);

  std::string kubeconfig = dir + "/kubeconfig";
  {
    std::ofstream(kubeconfig) << api.kubeconfigForToken("admin-token");
    // The kubeconfig contains a token, so only its owner may read or write it.
    std::filesystem::permissions(
        kubeconfig, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  {
    // The block closes the file before the text below tells the user to source it.
    std::ofstream env(dir + "/env");
    env << "export KUBECONFIG=" << kubeconfig << "\n"
        << "export QUILLFEN_SANDBOX_URL=" << auth.url() << "\n"
        << "export QUILLFEN_OAUTH_DEVICE_URL=" << auth.deviceURL() << "\n"
        << "export QUILLFEN_OAUTH_TOKEN_URL=" << auth.tokenURL() << "\n";
  }
  std::printf("quillfen sandbox running\n  Kubernetes API:  %s\n  auth + service:  %s\n\n",
              api.url().c_str(), auth.url().c_str());
  std::printf(
      "Use it from another shell:\n  source %s/env\n  quillfen init --tenant demo --auth-url %s "
      "--api-url %s\n"
      "  quillfen login\n  quillfen deploy install --wait\n\nPress Ctrl-C to stop.\n",
      dir.c_str(), auth.url().c_str(), auth.url().c_str());
  // Output to a pipe or file is held in a buffer, and the loop prints nothing more until it stops.
  // Without the flush, a script waiting for these lines wouldn't see them.
  std::fflush(stdout);

  Simulation sim(api);
  while (!gStop) {
    sim.tick();
    document.serveIfChanged(auth);
    // Waits half a second between ticks in short slices, so that Ctrl-C takes effect within about
    // a tenth of a second.
    for (int i = 0; i < 5 && !gStop; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("sandbox stopped\n");
  return 0;
}
