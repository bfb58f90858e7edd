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
#include <random>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "support/fake_auth_server.h"
#include "support/fake_k8s.h"

using namespace quillfen;
using base::Json;

namespace {

std::atomic<bool> g_stop{false};
void onSignal(int) {
  g_stop = true;
}

base::TimePoint now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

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

// Plays the controllers of a cluster: workloads get pods that start and become ready, pods
// write logs, events are recorded, claims bind, deletes remove what they owned.
class Simulation {
 public:
  explicit Simulation(testing::FakeKubeAPI& api) : api_(api) {}

  void tick() {
    std::set<std::string> liveOwners;
    for (const char* kind : {"statefulsets", "deployments"}) {
      for (auto w : api_.list(kind)) {
        std::string ns = strAt(w, {"metadata", "namespace"});
        std::string name = strAt(w, {"metadata", "name"});
        if (ns == "kube-system") continue;
        liveOwners.insert(ns + "/" + name);
        int replicas = w.contains("spec") && w["spec"].contains("replicas") &&
                               w["spec"]["replicas"].is_number()
                           ? w["spec"]["replicas"].get<int>()
                           : 1;
        int ready = 0;
        for (int i = 0; i < replicas; ++i) {
          std::string pod = std::string(kind) == "statefulsets" ? name + "-" + std::to_string(i)
                                                                : name + "-7d9c5b-" + suffix(i);
          ready += ensurePod(w, ns, pod, kind);
        }
        bool changed = !w.contains("status") || !w["status"].is_object() ||
                       w["status"].value("readyReplicas", -1) != ready ||
                       w["status"].value("replicas", -1) != replicas;
        if (changed) {
          w["status"] = {{"replicas", replicas},
                         {"readyReplicas", ready},
                         {"availableReplicas", ready},
                         {"updatedReplicas", replicas},
                         {"currentReplicas", replicas},
                         {"observedGeneration", w["metadata"].value("generation", 1)}};
          api_.put(w);
        }
      }
    }
    // Pods whose workload is gone go too.
    for (const auto& p : api_.list("pods")) {
      std::string owner = strAt(p, {"metadata", "annotations", "sandbox/owner"});
      if (!owner.empty() && !liveOwners.count(owner)) {
        api_.remove("pods", strAt(p, {"metadata", "namespace"}), strAt(p, {"metadata", "name"}));
        born_.erase(strAt(p, {"metadata", "namespace"}) + "/" + strAt(p, {"metadata", "name"}));
      }
    }
    writeEndpoints();
    writeLogs();
  }

 private:
  static std::string suffix(int i) {
    return std::string("abcde").substr(static_cast<size_t>(i % 5), 1) + "x" + std::to_string(i);
  }

  // True when the pod is ready.
  bool ensurePod(const Json& owner, const std::string& ns, const std::string& name,
                 const std::string& kind) {
    std::string key = ns + "/" + name;
    auto existing = api_.get("pods", ns, name);
    auto t = std::chrono::steady_clock::now();
    if (!existing) {
      born_[key] = t;
      Json pod = {
          {"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata",
           {{"name", name},
            {"namespace", ns},
            {"labels", {{"app", "controller"}, {"app.kubernetes.io/name", "quillfen"}}},
            {"annotations", {{"sandbox/owner", ns + "/" + strAt(owner, {"metadata", "name"})}}}}},
          {"spec", owner["spec"]["template"].value("spec", Json::object())},
          {"status", {{"phase", "Pending"}}}};
      api_.put(pod);
      event(ns, name, "Normal", "Scheduled",
            "Successfully assigned " + ns + "/" + name + " to sandbox-node-1");
      if (kind == "statefulsets") bindClaims(owner, ns, name);
      return false;
    }
    if (!born_.count(key)) born_[key] = t;
    bool ready = t - born_[key] > std::chrono::seconds(2);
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
      event(ns, name, "Normal", "Pulled",
            "Container image \"" + image + "\" already present on machine");
      event(ns, name, "Normal", "Started", "Started container controller");
      api_.appendLog(ns, name, "controller",
                     {{now(), "INFO Controller starting on port 3000"},
                      {now(), "INFO Connected to Quillfen service"}});
    }
    return ready;
  }

  void bindClaims(const Json& sts, const std::string& ns, const std::string& pod) {
    if (api_.list("storageclasses").empty()) return;
    auto templates = sts["spec"].value("volumeClaimTemplates", Json::array());
    for (const auto& t : templates) {
      std::string claim = strAt(t, {"metadata", "name"}) + "-" + pod;
      api_.put(
          {{"apiVersion", "v1"},
           {"kind", "PersistentVolumeClaim"},
           {"metadata", {{"name", claim}, {"namespace", ns}, {"labels", {{"app", "controller"}}}}},
           {"spec", t.value("spec", Json::object())},
           {"status", {{"phase", "Bound"}}}});
    }
  }

  void event(const std::string& ns, const std::string& pod, const std::string& type,
             const std::string& reason, const std::string& message) {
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
      if (!sel.is_object() || sel.empty()) continue;
      Json addresses = Json::array();
      for (const auto& p : api_.list("pods", ns)) {
        const Json labels = p["metadata"].value("labels", Json::object());
        bool match = true;
        for (auto it = sel.begin(); it != sel.end(); ++it)
          match = match && labels.value(it.key(), "") == *it;
        if (!match || strAt(p, {"status", "phase"}) != "Running") continue;
        addresses.push_back(
            {{"ip", strAt(p, {"status", "podIP"})},
             {"targetRef",
              {{"kind", "Pod"}, {"name", strAt(p, {"metadata", "name"})}, {"namespace", ns}}}});
      }
      Json ports = Json::array();
      for (const auto& port : svc["spec"].value("ports", Json::array())) {
        ports.push_back({{"name", port.value("name", "")},
                         {"port", port.value("targetPort", port.value("port", Json(0)))},
                         {"protocol", "TCP"}});
      }
      Json subsets = addresses.empty()
                         ? Json::array()
                         : Json::array({{{"addresses", addresses}, {"ports", ports}}});
      auto existing = api_.get("endpoints", ns, name);
      if (existing && existing->value("subsets", Json::array()) == subsets) continue;
      api_.put({{"apiVersion", "v1"},
                {"kind", "Endpoints"},
                {"metadata", {{"name", name}, {"namespace", ns}}},
                {"subsets", subsets}});
    }
  }

  void writeLogs() {
    if (++ticks_ % 4 != 0) return;
    static const char* const lines[] = {
        "INFO Synced gateway configuration (3 gateways)",
        "DEBUG Polling configuration from service", "INFO Health check passed",
        "WARN Gateway mcp-demo slow to respond (1200ms)",
        "ERROR Failed to refresh gateway token: upstream timeout (will retry)"};
    for (const auto& p : api_.list("pods")) {
      if (strAt(p, {"status", "phase"}) != "Running") continue;
      std::string line = lines[ticks_ / 4 % 5];
      api_.appendLog(strAt(p, {"metadata", "namespace"}), strAt(p, {"metadata", "name"}),
                     "controller", {{now(), line}});
      if (line.starts_with("WARN") && ticks_ % 20 == 0) {
        event(strAt(p, {"metadata", "namespace"}), strAt(p, {"metadata", "name"}), "Warning",
              "Unhealthy", "Readiness probe failed: HTTP probe failed with statuscode: 503");
      }
    }
  }

  testing::FakeKubeAPI& api_;
  std::map<std::string, std::chrono::steady_clock::time_point> born_;
  long events_ = 0;
  long ticks_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help") {
    std::fprintf(stderr,
                 "usage: quillfen-sandbox DIR\n\nServes a fake cluster, authorization server and "
                 "service API on "
                 "loopback\nand writes DIR/kubeconfig and DIR/env. Runs until interrupted.\n");
    return argc < 2 ? 2 : 0;
  }
  std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  signal(SIGPIPE, SIG_IGN);

  testing::FakeKubeAPI api;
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
  api.put({{"apiVersion", "storage.k8s.io/v1"},
           {"kind", "StorageClass"},
           {"metadata",
            {{"name", "standard"},
             {"annotations", {{"storageclass.kubernetes.io/is-default-class", "true"}}}}},
           {"provisioner", "rancher.io/local-path"}});

  // Add-ons a typical cluster runs: an NGINX ingress controller behind a load balancer and a
  // metrics server.
  api.put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "ingress-nginx"}}}});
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
  auth.script("/v1/privatecloud/cli/config",
              {testing::Answer{200, configDocument(), "application/json"}});

  std::string kubeconfig = dir + "/kubeconfig";
  {
    std::ofstream(kubeconfig) << api.kubeconfigForToken("admin-token");
    std::filesystem::permissions(
        kubeconfig, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  {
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
  std::fflush(stdout);

  Simulation sim(api);
  while (!g_stop) {
    sim.tick();
    for (int i = 0; i < 5 && !g_stop; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("sandbox stopped\n");
  return 0;
}
