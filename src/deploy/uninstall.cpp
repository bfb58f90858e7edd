#include "deploy/uninstall.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>

#include "base/reporter.h"
#include "deploy/documents.h"
#include "k8s/kinds.h"
#include "k8s/object.h"
#include "manifests/tenant_values.h"

namespace quillfen::deploy {

using base::Json;

namespace {

constexpr const char* kClaimKind = "PersistentVolumeClaim";

// What a step says of the objects it removes, from the name it gives them ("PVC", "MCP
// deployment"); `what` empty: no lines; `plural` empty: no warning about a failed list.
struct Lines {
  std::string what;
  std::string plural;
  std::string indent;
  std::string deleting(const std::string& name) const {
    return indent + "Deleting " + what + ": " + name;
  }
  std::string failed(const std::string& name, const std::string& why) const {
    return indent + "Warning: failed to delete " + what + " " + name + ": " + why;
  }
  std::string listFailed(const std::string& why) const {
    return indent + "Warning: failed to list " + plural + ": " + why;
  }
};

// One removal run: deletes (or, in a dry run, notes) what is ours, keeps what is not, and
// remembers what it could not delete or check.
class Remover {
 public:
  Remover(const base::Context& ctx, const k8s::Client& client, base::Reporter& reporter,
          std::string ns, const UninstallOptions& options)
      : ctx_(ctx),
        rc_(*client.rest),
        out_(reporter),
        ns_(std::move(ns)),
        dryRun_(options.dryRun),
        keepData_(options.keepData) {}

  // A step's line; a dry run shows only its listing at the end, an interrupted run nothing more.
  void say(const std::string& line) {
    if (dryRun_ || stopped()) return;
    out_.line(line);
    out_.flush();  // the operator sees how far it got, and when to interrupt
  }

  // Whether the operator interrupted the run: from then on nothing is sent, and what was still
  // to come is only noted as left.
  bool stopped() {
    if (!outcome_.interrupted && ctx_.canceled()) outcome_.interrupted = true;
    return outcome_.interrupted;
  }
  void leftUnchecked(const std::string& what) {
    if (unchecked_.insert(what).second) outcome_.left.push_back(what);
  }

  void left(const std::string& what, const base::Error& why) {
    outcome_.left.push_back(what + ": " + why.text());
  }

  // Deletes `name` when it exists and, with `checkOwner`, belongs to this tool. The error of a
  // failed read or delete (not found is no failure); it is also noted as left behind.
  base::Result<void> remove(const k8s::GroupVersionResource& r, const std::string& kind,
                            const std::string& ns, const std::string& name, const Lines& lines,
                            bool checkOwner, const Json* listed = nullptr,
                            const std::function<bool(const Json&)>& alsoOurs = nullptr) {
    std::optional<Json> live;
    if (stopped()) {
      leftUnchecked(kind + " " + name);
      return base::fail(ctx_.err());
    }
    if (!listed) {
      auto got = rc_.get(ctx_, r, ns, name);
      if (!got && stopped()) {
        leftUnchecked(kind + " " + name);
        return base::fail(got.error());
      }
      if (!got) {
        if (k8s::isNotFound(got.error())) return {};
        left(kind + " " + name, got.error());
        return base::fail(got.error());
      }
      live = std::move(*got);
      listed = &*live;
    }
    if (checkOwner && !isManagedByUs(*listed) && !(alsoOurs && alsoOurs(*listed))) {
      // Not ours (another tool's label): an uninstall leaves it, as an install did.
      if (kept_.insert(kind + " " + name).second) {
        out_.line(fmt::format("Keeping {} '{}' (externally managed)", kind, name));
        outcome_.kept.push_back(kind + " " + name);
      }
      return {};
    }
    if (keepData_ && kind == kClaimKind) {
      // Found by the claim-template step and again by the sweep: said once.
      if (keptData_.insert(name).second) {
        out_.line(fmt::format("Keeping PVC {} (--keep-data)", name));
        outcome_.keptData.push_back(name);
      }
      return {};
    }
    if (dryRun_) {
      if (planned_.insert(kind + " " + name).second) outcome_.planned.push_back(kind + " " + name);
      return {};
    }
    if (!lines.what.empty()) out_.line(lines.deleting(name));
    auto d = rc_.remove(ctx_, r, ns, name);
    if (!d && stopped()) {
      leftUnchecked(kind + " " + name);
      return base::fail(d.error());
    }
    if (!d && !k8s::isNotFound(d.error())) {
      if (!lines.what.empty()) out_.line(lines.failed(name, d.error().text()));
      left(kind + " " + name, d.error());
      return base::fail(d.error());
    }
    return {};
  }

  // Lists the kind by selector and removes every object found, except those `skip` names.
  void removeSelected(const k8s::KindInfo& k, const std::string& selector, const Lines& lines,
                      bool checkOwner, const std::function<bool(const Json&)>& skip = nullptr) {
    const k8s::GroupVersionResource r = k.gvr();
    const std::string kind(k.kind);
    const std::string unchecked = kind + " objects labelled " + selector;
    if (stopped()) return leftUnchecked(unchecked);
    auto list = rc_.list(ctx_, r, ns_, {.labelSelector = selector});
    if (!list && stopped()) return leftUnchecked(unchecked);
    if (!list) {
      // A kind the server does not serve holds nothing; anything else may hide what is left.
      if (k8s::isNotFound(list.error())) return;
      if (!lines.plural.empty()) say(lines.listFailed(list.error().text()));
      left(kind + " objects (" + selector + ")", list.error());
      return;
    }
    for (const auto& obj : k8s::obj::items(*list)) {
      if (skip && skip(obj)) continue;
      (void)remove(r, kind, ns_, k8s::obj::name(obj), lines, checkOwner, &obj);
    }
  }

  const std::string& ns() const { return ns_; }
  k8s::RestClient& rest() { return rc_; }
  const base::Context& ctx() const { return ctx_; }
  UninstallOutcome take() { return std::move(outcome_); }

 private:
  const base::Context& ctx_;
  k8s::RestClient& rc_;
  base::Reporter& out_;
  std::string ns_;
  bool dryRun_;
  bool keepData_;
  UninstallOutcome outcome_;
  std::set<std::string> planned_, kept_, keptData_, unchecked_;
};

// The bundle's objects of one file, by name; the first failure stops the file.
base::Result<void> removeManifest(Remover& rm, const manifests::ManifestObjects& objects) {
  for (const auto& doc : objects) {
    std::string kind = k8s::obj::str(doc, {"kind"});
    if (kind.empty()) continue;
    std::string docNs = k8s::obj::str(doc, {"metadata", "namespace"});
    std::string target;
    if (!(docNs.empty() && isClusterScopedResource(kind))) target = docNs.empty() ? rm.ns() : docNs;
    // The file's own line reports the failure.
    static const Lines kQuiet{};
    auto r =
        rm.remove(getGroupVersionResource(doc), kind, target, k8s::obj::name(doc), kQuiet, true);
    if (!r) return r;
  }
  return {};
}

void cleanup(Remover& rm) {
  const k8s::KindInfo& claims = k8s::kindInfo(kClaimKind);
  const k8s::KindInfo& secrets = k8s::kindInfo("Secret");
  const k8s::KindInfo& services = k8s::kindInfo("Service");
  const k8s::KindInfo& statefulSets = k8s::kindInfo("StatefulSet");
  const k8s::KindInfo& ingresses = k8s::kindInfo("Ingress");
  rm.say("Cleaning up StatefulSet PVCs...");
  rm.removeSelected(claims, "app=controller", {"PVC"}, true);

  rm.say("Cleaning up Quillfen secrets...");
  const Lines secretLines{"secret"};
  const std::vector<std::string> named = {"api-auth", "controller-secrets",
                                          std::string(manifests::kBundledPullSecret)};
  for (const auto& name : named) {
    (void)rm.remove(secrets.gvr(), std::string(secrets.kind), rm.ns(), name, secretLines, true);
  }
  // Secrets this tool wrote under other names (the pull Secret named by the tenant's
  // configuration, "redis-config") hold credentials too: nothing of ours may stay behind.
  rm.removeSelected(secrets, std::string(kManagedByLabel) + "=" + kManagedByValue, secretLines,
                    true, [&](const Json& obj) {
                      return std::find(named.begin(), named.end(), k8s::obj::name(obj)) !=
                             named.end();
                    });

  rm.say("Cleaning up service accounts...");
  rm.removeSelected(k8s::kindInfo("ServiceAccount"), "app=controller", {"service account"}, true,
                    [](const Json& obj) { return k8s::obj::name(obj) == "default"; });

  rm.say("Cleaning up RBAC resources...");
  rm.removeSelected(k8s::kindInfo("Role"), "app=controller", {"role"}, true);
  rm.removeSelected(k8s::kindInfo("RoleBinding"), "app=controller", {"rolebinding"}, true);

  // What the controller made for MCP deployments carries its labels, not ours.
  rm.say("Cleaning up controller-managed ingress...");
  const Lines ingressLines{"unified ingress"};
  // The controller marks the ingress it made with its own annotation.
  const std::string annotation = std::string("mcp.") + kControllerLabelDomain + "/managed-by";
  auto controllerMade = [&](const Json& obj) {
    return k8s::obj::str(obj, {"metadata", "annotations", annotation.c_str()}) == "controller";
  };
  (void)rm.remove(ingresses.gvr(), std::string(ingresses.kind), rm.ns(), "mcp-deployments-ingress",
                  ingressLines, true, nullptr, controllerMade);
  rm.removeSelected(
      ingresses, "managed-by in (controller,quillfen)", ingressLines, false, [&](const Json& obj) {
        return k8s::obj::name(obj) == "mcp-deployments-ingress" || !controllerMade(obj);
      });

  rm.say("Cleaning up controller-managed MCP resources...");
  const std::string mcp = "component=mcp-api-gateway,managed-by in (controller,quillfen)";
  rm.removeSelected(k8s::kindInfo("HorizontalPodAutoscaler"), mcp, {"MCP HPA", "MCP HPAs"}, false);
  rm.removeSelected(k8s::kindInfo("Deployment"), mcp, {"MCP deployment", "MCP deployments"}, false);
  rm.removeSelected(services, mcp, {"MCP service", "MCP services"}, false);
  rm.removeSelected(secrets, mcp, {"MCP secret", "MCP secrets"}, false);

  rm.say("Cleaning up all quillfen-managed resources...");
  for (const k8s::KindInfo* k : k8s::rankedKinds(&k8s::KindInfo::sweepRank)) {
    rm.removeSelected(*k, "managed-by in (controller,quillfen)",
                      {std::string(k->named()), "", "  "}, false);
  }

  rm.say("Cleaning up controller resources...");
  rm.removeSelected(statefulSets, "app=controller",
                    {"controller StatefulSet", "controller StatefulSets"}, true);
  rm.removeSelected(services, "app=controller", {"controller service", "controller services"},
                    true);
}

}  // namespace

base::Result<UninstallOutcome> deleteManifests(const base::Context& parent,
                                               const k8s::Client& client, base::Reporter& reporter,
                                               const manifests::ManifestSet& set,
                                               const std::string& ns,
                                               const UninstallOptions& options) {
  auto ctx = parent.withTimeout(options.timeout);
  Remover rm(ctx, client, reporter, ns, options);
  for (bool crds : {false, true}) {
    for (const auto& [file, objects] : set) {
      if (isCRDFile(file) != crds) continue;
      rm.say(fmt::format(fmt::runtime(crds ? "Deleting CRD: {}" : "Deleting: {}"), file));
      if (auto r = removeManifest(rm, objects); !r) {
        rm.say(fmt::format(fmt::runtime(crds ? "Warning: failed to delete CRD {}: {}"
                                             : "Warning: failed to delete {}: {}"),
                           file, r.error().text()));
      }
    }
  }
  cleanup(rm);
  return rm.take();
}

}  // namespace quillfen::deploy
