#include "observe/deploy_status.h"
#include "base/clock.h"
#include "base/parallel.h"

#include <fmt/format.h>

#include <map>

#include <cstdio>

#include "k8s/object.h"
#include "observe/clock.h"

namespace quillfen::observe {

namespace obj = k8s::obj;

// Age rounded to the nearest whole unit, halves to even (printf's rounding).
namespace {

const char* getStatusEventIcon(const std::string& type) {
  if (type == "Error") return "[ERROR]";
  if (type == "Warning") return "[WARNING]";
  return "[INFO]";
}

int64_t readyAddresses(const base::Json& endpoints) {
  int64_t n = 0;
  const auto& subsets = obj::at(endpoints, {"subsets"});
  if (subsets.is_array()) {
    for (const auto& s : subsets) {
      const auto& a = obj::at(s, {"addresses"});
      if (a.is_array()) n += static_cast<int64_t>(a.size());
    }
  }
  return n;
}

// Ready addresses by service name from one list of the namespace's endpoints; a failed list
// leaves every service without endpoints, as a failed read of each did.
std::map<std::string, int64_t> readyAddressesByService(const base::Result<base::Json>& eps) {
  std::map<std::string, int64_t> out;
  if (!eps) return out;
  for (const auto& ep : obj::items(*eps))
    out[obj::str(ep, {"metadata", "name"})] = readyAddresses(ep);
  return out;
}

}  // namespace

base::Result<bool> displayDeploymentStatus(const base::Context& ctx, const k8s::Client& c,
                                           base::Reporter& reporter, const std::string& ns,
                                           bool verbose) {
  bool healthy = true;
  reporter.line("Quillfen Deployment Status");
  reporter.line(std::string(28, '='));
  reporter.line("Namespace: " + ns);
  reporter.line();
  if (auto r = c.rest->get(ctx, k8s::gvr::kNamespaces, "", ns); !r) {
    if (k8s::isNotFound(r.error())) {
      reporter.error(fmt::format("Namespace '{}' not found - Quillfen is not deployed", ns));
      reporter.line();
      reporter.line("Tip: Run 'quillfen deploy install' to deploy Quillfen");
      // Nothing deployed is no healthy deployment: a script gating on the status must stop.
      return false;
    }
    return base::fail(r.error(), "failed to check namespace");
  }

  // The lists do not depend on each other: they go out together and are reported in order.
  const k8s::GroupVersionResource* kinds[] = {
      &k8s::gvr::kStatefulSets, &k8s::gvr::kDeployments, &k8s::gvr::kPods,
      &k8s::gvr::kServices,     &k8s::gvr::kEndpoints,   &k8s::gvr::kPersistentVolumeClaims};
  auto lists = base::parallelMap<base::Result<base::Json>>(
      std::size(kinds), [&](size_t i) { return c.rest->listAll(ctx, *kinds[i], ns); });

  reporter.line("Workloads:");
  auto workloads = [&](const base::Result<base::Json>& l, const char* kind, const char* plural,
                       bool emptyIsError) {
    if (!l) {
      reporter.warn(fmt::format("Failed to get {}: {}", plural, l.error().text()), 2);
      healthy = false;
      return;
    }
    const auto& items = obj::items(*l);
    if (items.empty()) {
      if (emptyIsError) {
        reporter.error(fmt::format("No {} found", plural), 2);
        healthy = false;
      }
      return;
    }
    for (const auto& w : items) {
      int64_t ready = obj::num(w, {"status", "readyReplicas"});
      int64_t desired = obj::num(w, {"spec", "replicas"});
      bool ok = ready == desired && ready > 0;
      if (!ok) healthy = false;
      reporter.line(fmt::format("  {} {} {}: {}/{} ready", ok ? "[SUCCESS]" : "[ERROR]", kind,
                                obj::str(w, {"metadata", "name"}), static_cast<long long>(ready),
                                static_cast<long long>(desired)));
    }
  };
  workloads(lists[0], "StatefulSet", "StatefulSets", true);
  workloads(lists[1], "Deployment", "Deployments", false);

  reporter.line();
  reporter.line("Pods:");
  if (const auto& pods = lists[2]; !pods) {
    reporter.warn(fmt::format("Failed to get pods: {}", pods.error().text()), 2);
    healthy = false;
  } else if (obj::items(*pods).empty()) {
    reporter.error("No pods found", 2);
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
      reporter.progress(fmt::format("  {} {}: {} ({}/{} containers ready)",
                                    ok ? "[SUCCESS]" : "[ERROR]", obj::str(p, {"metadata", "name"}),
                                    phase, ready, total));
      if (restarts > 0)
        reporter.progress(fmt::format(" - {} restarts", static_cast<long long>(restarts)));
      reporter.line();
      if (verbose && phase != "Running" && statuses.is_array()) {
        for (const auto& cs : statuses) {
          std::string name = obj::str(cs, {"name"});
          if (obj::at(cs, {"state", "waiting"}).is_object()) {
            reporter.line(fmt::format("    Container {}: Waiting - {}: {}", name,
                                      obj::str(cs, {"state", "waiting", "reason"}),
                                      obj::str(cs, {"state", "waiting", "message"})));
          } else if (obj::at(cs, {"state", "terminated"}).is_object()) {
            reporter.line(fmt::format("    Container {}: Terminated - {}: {}", name,
                                      obj::str(cs, {"state", "terminated", "reason"}),
                                      obj::str(cs, {"state", "terminated", "message"})));
          }
        }
      }
    }
  }

  reporter.line();
  reporter.line("Services:");
  if (const auto& svcs = lists[3]; !svcs) {
    reporter.warn(fmt::format("Failed to get services: {}", svcs.error().text()), 2);
    healthy = false;
  } else if (obj::items(*svcs).empty()) {
    reporter.error("No services found", 2);
    healthy = false;
  } else {
    auto ready = readyAddressesByService(lists[4]);
    for (const auto& s : obj::items(*svcs)) {
      std::string name = obj::str(s, {"metadata", "name"});
      std::string type = obj::str(s, {"spec", "type"});
      auto found = ready.find(name);
      int64_t n = found == ready.end() ? 0 : found->second;
      if (n > 0) {
        reporter.success(
            fmt::format("{}: {} ({} endpoints)", name, type, static_cast<long long>(n)), 2);
      } else {
        reporter.warn(fmt::format("{}: {} (no endpoints available)", name, type), 2);
        if (type != "LoadBalancer") healthy = false;
      }
      if (verbose) {
        const auto& ports = obj::at(s, {"spec", "ports"});
        if (ports.is_array()) {
          for (const auto& p : ports) {
            const auto& target = obj::at(p, {"targetPort"});
            long long tp = target.is_number_integer() ? target.get<long long>() : 0;
            reporter.line(fmt::format("    Port: {}:{} -> {}", obj::str(p, {"name"}),
                                      static_cast<long long>(obj::num(p, {"port"})), tp));
          }
        }
      }
    }
  }

  reporter.line();
  reporter.line("Storage:");
  if (const auto& pvcs = lists[5]; !pvcs) {
    reporter.warn(fmt::format("Failed to get PVCs: {}", pvcs.error().text()), 2);
  } else if (obj::items(*pvcs).empty()) {
    reporter.info("No persistent volumes", 2);
  } else {
    for (const auto& p : obj::items(*pvcs)) {
      std::string name = obj::str(p, {"metadata", "name"});
      std::string phase = obj::str(p, {"status", "phase"});
      if (phase == "Bound") {
        const auto& size = obj::at(p, {"spec", "resources", "requests", "storage"});
        reporter.success(fmt::format("{}: {} ({})", name, phase,
                                     size.is_null() ? "unknown" : obj::quantity(size)),
                         2);
      } else {
        reporter.error(fmt::format("{}: {}", name, phase), 2);
        healthy = false;
      }
    }
  }

  if (!healthy || verbose) {
    reporter.line();
    reporter.line("Recent Events:");
    auto events =
        c.rest->list(ctx, k8s::gvr::kEvents, ns, {.fieldSelector = "type!=Normal", .limit = 10});
    if (!events) {
      reporter.warn(fmt::format("Failed to get events: {}", events.error().text()), 2);
    } else if (obj::items(*events).empty()) {
      reporter.success("No warning or error events", 2);
    } else {
      auto at = base::now();
      for (const auto& e : obj::items(*events)) {
        auto created = obj::time(e, {"metadata", "creationTimestamp"}).value_or(base::TimePoint{});
        reporter.line(fmt::format("  {} {}: {} ({} ago)", getStatusEventIcon(obj::str(e, {"type"})),
                                  obj::str(e, {"reason"}), obj::str(e, {"message"}),
                                  base::formatAge(at - created, base::AgeRounding::Nearest)));
      }
    }
  }

  reporter.line();
  reporter.progress("Overall Status: ");
  if (healthy) {
    reporter.success("Healthy");
    reporter.line();
    reporter.line("Tip: Quillfen is running successfully!");
    return true;
  }
  reporter.error("Issues Detected");
  reporter.line();
  reporter.line("Tip: Run with --verbose for more details or check recent events above");
  reporter.line();
  reporter.error("Deployment has health issues");
  return false;
}

base::Result<void> runStatusWatch(const base::Context& ctx, const k8s::Client& c,
                                  base::Reporter& reporter, const std::string& ns, Ticker& ticker) {
  reporter.line(fmt::format("Watching Quillfen deployment status in namespace '{}'...", ns));
  reporter.line("Press Ctrl+C to stop watching");
  reporter.line();
  reporter.flush();
  while (ticker.wait(ctx)) {
    reporter.progress("\033[2J\033[H");
    if (auto r = displayDeploymentStatus(ctx, c, reporter, ns, false); !r) {
      reporter.line();
      reporter.line(fmt::format("Error: {}", r.error().text()));
    }
    reporter.line();
    reporter.line(fmt::format("Last updated: {}", clockText(base::now())));
    reporter.flush();
  }
  return {};
}

}  // namespace quillfen::observe
