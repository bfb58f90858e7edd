#include "observe/deploy_status.h"

#include <cstdio>

#include "k8s/object.h"
#include "observe/clock.h"

namespace quillfen::observe {

namespace obj = k8s::obj;

// Age rounded to the nearest whole unit, halves to even (printf's rounding).
std::string formatStatusDuration(base::Duration d) {
  double s = std::chrono::duration<double>(d).count();
  char buf[64];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%.0fs", s);
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%.0fm", s / 60);
  } else if (s < 86400) {
    std::snprintf(buf, sizeof buf, "%.0fh", s / 3600);
  } else {
    std::snprintf(buf, sizeof buf, "%.0fd", s / 3600 / 24);
  }
  return buf;
}

namespace {

const char* getStatusEventIcon(const std::string& type) {
  if (type == "Error") return "[ERROR]";
  if (type == "Warning") return "[WARNING]";
  return "[INFO]";
}

int64_t readyAddresses(const k8s::Client& c, const base::Context& ctx, const std::string& ns,
                       const std::string& name) {
  auto ep = c.Clientset->Get(ctx, k8s::gvr::Endpoints, ns, name);
  if (!ep) return 0;
  int64_t n = 0;
  const auto& subsets = obj::at(*ep, {"subsets"});
  if (subsets.is_array()) {
    for (const auto& s : subsets) {
      const auto& a = obj::at(s, {"addresses"});
      if (a.is_array()) n += static_cast<int64_t>(a.size());
    }
  }
  return n;
}

}  // namespace

base::Result<bool> displayDeploymentStatus(const base::Context& ctx, const k8s::Client& c,
                                           const std::string& ns, bool verbose) {
  bool healthy = true;
  std::printf("Quillfen Deployment Status\n%s\nNamespace: %s\n\n", std::string(28, '=').c_str(),
              ns.c_str());
  if (auto r = c.Clientset->Get(ctx, k8s::gvr::Namespaces, "", ns); !r) {
    if (k8s::isNotFound(r.error())) {
      std::printf("[ERROR] Namespace '%s' not found - Quillfen is not deployed\n", ns.c_str());
      std::printf("\nTip: Run 'quillfen deploy install' to deploy Quillfen\n");
      // Nothing deployed is no healthy deployment: a script gating on the status must stop.
      return false;
    }
    return base::fail(r.error(), "failed to check namespace");
  }

  std::printf("Workloads:\n");
  auto workloads = [&](const k8s::GroupVersionResource& r, const char* kind, const char* plural,
                       bool emptyIsError) {
    auto l = c.Clientset->List(ctx, r, ns);
    if (!l) {
      std::printf("  [WARNING] Failed to get %s: %s\n", plural, l.error().text().c_str());
      healthy = false;
      return;
    }
    const auto& items = obj::items(*l);
    if (items.empty()) {
      if (emptyIsError) {
        std::printf("  [ERROR] No %s found\n", plural);
        healthy = false;
      }
      return;
    }
    for (const auto& w : items) {
      int64_t ready = obj::num(w, {"status", "readyReplicas"});
      int64_t desired = obj::num(w, {"spec", "replicas"});
      bool ok = ready == desired && ready > 0;
      if (!ok) healthy = false;
      std::printf("  %s %s %s: %lld/%lld ready\n", ok ? "[SUCCESS]" : "[ERROR]", kind,
                  obj::str(w, {"metadata", "name"}).c_str(), static_cast<long long>(ready),
                  static_cast<long long>(desired));
    }
  };
  workloads(k8s::gvr::StatefulSets, "StatefulSet", "StatefulSets", true);
  workloads(k8s::gvr::Deployments, "Deployment", "Deployments", false);

  std::printf("\nPods:\n");
  if (auto pods = c.Clientset->List(ctx, k8s::gvr::Pods, ns); !pods) {
    std::printf("  [WARNING] Failed to get pods: %s\n", pods.error().text().c_str());
    healthy = false;
  } else if (obj::items(*pods).empty()) {
    std::printf("  [ERROR] No pods found\n");
    healthy = false;
  } else {
    for (const auto& p : obj::items(*pods)) {
      int ready = 0, total = 0;
      int64_t restarts = 0;
      const auto& statuses = obj::at(p, {"status", "containerStatuses"});
      if (statuses.is_array()) {
        for (const auto& cs : statuses) {
          ++total;
          if (obj::flag(cs, {"ready"})) ++ready;
          restarts += obj::num(cs, {"restartCount"});
        }
      }
      std::string phase = obj::str(p, {"status", "phase"});
      bool ok = phase == "Running" && ready == total;
      if (!ok) healthy = false;
      std::printf("  %s %s: %s (%d/%d containers ready)", ok ? "[SUCCESS]" : "[ERROR]",
                  obj::str(p, {"metadata", "name"}).c_str(), phase.c_str(), ready, total);
      if (restarts > 0) std::printf(" - %lld restarts", static_cast<long long>(restarts));
      std::printf("\n");
      if (verbose && phase != "Running" && statuses.is_array()) {
        for (const auto& cs : statuses) {
          std::string name = obj::str(cs, {"name"});
          if (obj::at(cs, {"state", "waiting"}).is_object()) {
            std::printf("    Container %s: Waiting - %s: %s\n", name.c_str(),
                        obj::str(cs, {"state", "waiting", "reason"}).c_str(),
                        obj::str(cs, {"state", "waiting", "message"}).c_str());
          } else if (obj::at(cs, {"state", "terminated"}).is_object()) {
            std::printf("    Container %s: Terminated - %s: %s\n", name.c_str(),
                        obj::str(cs, {"state", "terminated", "reason"}).c_str(),
                        obj::str(cs, {"state", "terminated", "message"}).c_str());
          }
        }
      }
    }
  }

  std::printf("\nServices:\n");
  if (auto svcs = c.Clientset->List(ctx, k8s::gvr::Services, ns); !svcs) {
    std::printf("  [WARNING] Failed to get services: %s\n", svcs.error().text().c_str());
    healthy = false;
  } else if (obj::items(*svcs).empty()) {
    std::printf("  [ERROR] No services found\n");
    healthy = false;
  } else {
    for (const auto& s : obj::items(*svcs)) {
      std::string name = obj::str(s, {"metadata", "name"});
      std::string type = obj::str(s, {"spec", "type"});
      int64_t n = readyAddresses(c, ctx, ns, name);
      if (n > 0) {
        std::printf("  [SUCCESS] %s: %s (%lld endpoints)\n", name.c_str(), type.c_str(),
                    static_cast<long long>(n));
      } else {
        std::printf("  [WARNING] %s: %s (no endpoints available)\n", name.c_str(), type.c_str());
        if (type != "LoadBalancer") healthy = false;
      }
      if (verbose) {
        const auto& ports = obj::at(s, {"spec", "ports"});
        if (ports.is_array()) {
          for (const auto& p : ports) {
            const auto& target = obj::at(p, {"targetPort"});
            long long tp = target.is_number_integer() ? target.get<long long>() : 0;
            std::printf("    Port: %s:%lld -> %lld\n", obj::str(p, {"name"}).c_str(),
                        static_cast<long long>(obj::num(p, {"port"})), tp);
          }
        }
      }
    }
  }

  std::printf("\nStorage:\n");
  if (auto pvcs = c.Clientset->List(ctx, k8s::gvr::PersistentVolumeClaims, ns); !pvcs) {
    std::printf("  [WARNING] Failed to get PVCs: %s\n", pvcs.error().text().c_str());
  } else if (obj::items(*pvcs).empty()) {
    std::printf("  [INFO] No persistent volumes\n");
  } else {
    for (const auto& p : obj::items(*pvcs)) {
      std::string name = obj::str(p, {"metadata", "name"});
      std::string phase = obj::str(p, {"status", "phase"});
      if (phase == "Bound") {
        const auto& size = obj::at(p, {"spec", "resources", "requests", "storage"});
        std::printf("  [SUCCESS] %s: %s (%s)\n", name.c_str(), phase.c_str(),
                    size.is_null() ? "unknown" : obj::quantity(size).c_str());
      } else {
        std::printf("  [ERROR] %s: %s\n", name.c_str(), phase.c_str());
        healthy = false;
      }
    }
  }

  if (!healthy || verbose) {
    std::printf("\nRecent Events:\n");
    auto events = c.Clientset->List(ctx, k8s::gvr::Events, ns,
                                    {.FieldSelector = "type!=Normal", .Limit = 10});
    if (!events) {
      std::printf("  [WARNING] Failed to get events: %s\n", events.error().text().c_str());
    } else if (obj::items(*events).empty()) {
      std::printf("  [SUCCESS] No warning or error events\n");
    } else {
      auto at = now();
      for (const auto& e : obj::items(*events)) {
        auto created = obj::time(e, {"metadata", "creationTimestamp"}).value_or(base::TimePoint{});
        std::printf("  %s %s: %s (%s ago)\n", getStatusEventIcon(obj::str(e, {"type"})),
                    obj::str(e, {"reason"}).c_str(), obj::str(e, {"message"}).c_str(),
                    formatStatusDuration(at - created).c_str());
      }
    }
  }

  std::printf("\nOverall Status: ");
  if (healthy) {
    std::printf("[SUCCESS] Healthy\n\nTip: Quillfen is running successfully!\n");
    return true;
  }
  std::printf("[ERROR] Issues Detected\n");
  std::printf("\nTip: Run with --verbose for more details or check recent events above\n");
  std::printf("\n[ERROR] Deployment has health issues\n");
  return false;
}

base::Result<void> runStatusWatch(const base::Context& ctx, const k8s::Client& c,
                                  const std::string& ns, Ticker& ticker) {
  std::printf("Watching Quillfen deployment status in namespace '%s'...\n", ns.c_str());
  std::printf("Press Ctrl+C to stop watching\n\n");
  std::fflush(stdout);
  while (ticker.wait(ctx)) {
    std::fputs("\033[2J\033[H", stdout);
    if (auto r = displayDeploymentStatus(ctx, c, ns, false); !r) {
      std::printf("\nError: %s\n", r.error().text().c_str());
    }
    std::printf("\nLast updated: %s\n", clockText(now()).c_str());
    std::fflush(stdout);
  }
  return {};
}

}  // namespace quillfen::observe
