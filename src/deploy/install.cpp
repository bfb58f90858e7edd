#include "deploy/install.h"

#include <fmt/format.h>

#include <cstdio>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/reporter.h"
#include "deploy/analysis.h"
#include "deploy/apply.h"
#include "deploy/credentials.h"
#include "deploy/documents.h"
#include "deploy/preflight.h"
#include "deploy/redis.h"
#include "deploy/settings.h"
#include "k8s/object.h"

namespace quillfen::deploy {

namespace {

void printRule(base::Reporter& reporter) {
  reporter.line(std::string(61, '='));
}

void showManifests(base::Reporter& reporter, const manifests::ManifestSet& set,
                   const manifests::Config& cfg) {
  std::string pull = cfg.tenant.registry.pullSecretName();
  auto isSecret = [&](const std::string& file) {
    return file.find("api-auth-secret") != std::string::npos ||
           file.find(manifests::kBundledPullSecret) != std::string::npos ||
           file.find(pull) != std::string::npos;
  };
  reporter.line();
  reporter.line("[PROCESSED MANIFESTS WITH API CREDENTIALS]");
  printRule(reporter);
  for (const auto& [file, objects] : set) {
    if (!isSecret(file)) continue;
    reporter.line();
    reporter.line(fmt::format("--- {} ---", file));
    displayProcessedSecret(reporter, file, objects);
    reporter.line();
  }
  reporter.line();
  reporter.line("[OTHER PROCESSED MANIFESTS]");
  printRule(reporter);
  for (const auto& [file, objects] : set) {
    if (isSecret(file)) continue;
    reporter.line();
    reporter.line(fmt::format("--- {} ---", file));
    reporter.line(manifests::manifestText(objects));
  }
}

// Processing and the two filters, shared by install and upgrade.
base::Result<Plan> processedPlan(base::Reporter& reporter, manifests::Config cfg,
                                 ControllerMode controllerMode) {
  auto set = manifests::Processor(cfg, reporter).processAll();
  if (!set) return base::fail(set.error(), "failed to process manifests");
  Plan plan{std::move(cfg), std::move(*set), ""};
  if (!plan.config.tenant.serviceAccount.empty()) {
    plan.serviceAccount = plan.config.tenant.serviceAccount;
    plan.manifests = filterServiceAccountManifests(reporter, plan.manifests, plan.serviceAccount);
  }
  plan.manifests = filterControllerManifests(reporter, plan.manifests, controllerMode);
  return plan;
}

// Without the tenant's document the credential Secrets would be replaced by the bundle's
// placeholders; the ones in the cluster are kept instead.
manifests::ManifestSet keepCredentialSecrets(base::Reporter& reporter,
                                             const manifests::ManifestSet& set) {
  manifests::ManifestSet out;
  for (const auto& [file, objects] : set) {
    if (extractResourceKind(objects) == "Secret") {
      reporter.info(fmt::format("Skipping {}: the Secret in the cluster is kept as it is", file));
      continue;
    }
    out.emplace(file, objects);
  }
  return out;
}

// The pod spec and the controller container of a workload document; null when absent.
base::Json* podSpecOf(base::Json& workload) {
  base::Json* spec =
      workload.is_object() && workload.contains("spec") ? &workload["spec"] : nullptr;
  if (!spec || !spec->is_object() || !spec->contains("template")) return nullptr;
  base::Json& t = (*spec)["template"];
  if (!t.is_object() || !t.contains("spec") || !t["spec"].is_object()) return nullptr;
  return &t["spec"];
}

base::Json* controllerContainer(base::Json& podSpec) {
  auto cs = podSpec.find("containers");
  if (cs == podSpec.end() || !cs->is_array()) return nullptr;
  for (auto& c : *cs) {
    if (c.is_object() && c.value("name", base::Json()) == "controller") return &c;
  }
  return nullptr;
}

// Without the tenant's document the bundle knows neither the controller's image nor the
// settings the document puts into its environment, pull Secret, account and scheduling: the
// installed controller keeps its own.
base::Result<void> keepLiveControllerSettings(const base::Context& ctx, const k8s::Client& client,
                                              base::Reporter& reporter, const std::string& ns,
                                              manifests::ManifestSet& set) {
  std::optional<base::Json> live;
  for (const auto* r : {&k8s::gvr::kStatefulSets, &k8s::gvr::kDeployments}) {
    auto got = client.rest->get(ctx, *r, ns, "controller");
    if (got) {
      live = std::move(*got);
      break;
    }
    if (!k8s::isNotFound(got.error())) {
      return base::fail(got.error(), "failed to read the installed controller");
    }
  }
  if (!live) return {};
  base::Json* livePod = podSpecOf(*live);
  base::Json* liveContainer = livePod ? controllerContainer(*livePod) : nullptr;
  if (!liveContainer) return {};
  for (auto& [file, objects] : set) {
    std::string kind = extractResourceKind(objects);
    auto name = extractResourceName(objects);
    if ((kind != "StatefulSet" && kind != "Deployment") || !name || *name != "controller") continue;
    // The file's first document is the workload (the bundle's workload files hold one).
    base::Json& doc = objects.front();
    base::Json* pod = podSpecOf(doc);
    base::Json* container = pod ? controllerContainer(*pod) : nullptr;
    if (!container) continue;
    for (const char* key : {"image", "env"}) {
      if (liveContainer->contains(key)) {
        (*container)[key] = (*liveContainer)[key];
      } else {
        container->erase(key);
      }
    }
    for (const char* key : {"imagePullSecrets", "serviceAccountName", "nodeSelector", "tolerations",
                            "affinity", "topologySpreadConstraints"}) {
      if (livePod->contains(key)) {
        (*pod)[key] = (*livePod)[key];
      } else {
        pod->erase(key);
      }
    }
    manifests::orderKeys(doc);
  }
  reporter.info(
      fmt::format("Keeping the installed controller's image ({}), environment and pull Secret",
                  liveContainer->value("image", std::string())));
  return {};
}

// A registry pull Secret this tool wrote that the set no longer holds (the tenant's document
// dropped its registry credentials, or names another Secret now): the workloads no longer
// reference it, and credentials nobody uses do not stay behind.
base::Result<void> removeStalePullSecrets(const base::Context& ctx, const k8s::Client& client,
                                          base::Reporter& reporter, const std::string& ns,
                                          const manifests::ManifestSet& set) {
  std::set<std::string> written;
  for (const auto& [file, objects] : set) {
    for (const auto& doc : objects) {
      if (k8s::obj::str(doc, {"kind"}) == "Secret") written.insert(k8s::obj::name(doc));
    }
  }
  auto list =
      client.rest->list(ctx, k8s::gvr::kSecrets, ns,
                        {.labelSelector = std::string(kManagedByLabel) + "=" + kManagedByValue});
  if (!list) {
    if (k8s::isForbidden(list.error())) return {};  // the deployer may not list: left as is
    return base::fail(list.error(), "failed to look for stale pull Secrets");
  }
  for (const auto& secret : k8s::obj::items(*list)) {
    std::string name = k8s::obj::name(secret);
    if (k8s::obj::str(secret, {"type"}) != "kubernetes.io/dockerconfigjson" ||
        written.contains(name) || !isManagedByUs(secret)) {
      continue;
    }
    reporter.info(fmt::format(
        "Removing pull Secret '{}': the tenant's configuration no longer uses it", name));
    if (auto r = client.rest->remove(ctx, k8s::gvr::kSecrets, ns, name);
        !r && !k8s::isNotFound(r.error())) {
      return base::fail(r.error(), "failed to remove stale pull Secret " + name);
    }
  }
  return {};
}

base::Result<void> setupRedis(const base::Context& ctx, const k8s::Client& client,
                              base::Reporter& reporter, const std::string& ns,
                              const manifests::Config& cfg) {
  if (cfg.tenant.redis.mode != manifests::RedisMode::Manual) return {};
  if (auto r = setupRedisConfig(ctx, client, reporter, ns, cfg.tenant.redis); !r) {
    return base::fail(r.error(), "failed to setup Redis configuration");
  }
  return {};
}

// Why claims of `storageClass` (empty: the cluster's default) could never bind, or empty when
// they can or when the storage classes cannot be read.
std::string noUsableStorage(const base::Context& ctx, const k8s::Client& client,
                            const std::string& storageClass) {
  auto list =
      client.rest->list(ctx.withTimeout(std::chrono::seconds(30)), k8s::gvr::kStorageClasses, "");
  if (!list) return "";
  const base::Json& items = k8s::obj::items(*list);
  if (items.empty()) return "there is none in the cluster";
  for (const auto& sc : items) {
    std::string name = k8s::obj::str(sc, {"metadata", "name"});
    bool isDefault = k8s::obj::str(sc, {"metadata", "annotations",
                                        "storageclass.kubernetes.io/is-default-class"}) == "true";
    if (storageClass.empty() ? isDefault : name == storageClass) return "";
  }
  if (storageClass.empty()) return "none is the default and none was chosen";
  return "storage class " + base::quote(storageClass) + " does not exist";
}

}  // namespace

base::Result<Plan> planInstall(const base::Context& ctx, const k8s::Client& client,
                               base::Reporter& reporter, const config::Config& local,
                               const std::string& ns, const InstallRequest& o,
                               const DocumentFetcher& fetch) {
  // Before anything touches the cluster: a values file that cannot be applied stops here.
  auto values = loadValuesFile(o.valuesFile);
  if (!values) return base::fail(values.error(), "failed to load values file");
  reporter.line();
  reporter.info("Analyzing cluster configuration...");
  auto analysis =
      autoConfigureDeployment(ctx, client, reporter, ns, o.dryRun ? DryRun::Yes : DryRun::No);

  reporter.line();
  reporter.line("Fetching configuration from API...");
  reporter.flush();
  auto doc = fetch();
  if (!doc) return base::fail(doc.error(), "failed to fetch CLI configuration");

  int32_t replicas = o.controllerReplicas >= 1 ? o.controllerReplicas
                     : analysis.replicas >= 1  ? analysis.replicas
                                               : 1;
  auto cfg = buildDeployConfig(
      local, {.controllerReplicas = replicas, .storageClass = o.storageClass, .values = *values});
  if (!o.storageClass.empty()) {
    cfg.storageClass = o.storageClass;
    reporter.info(fmt::format("Using user-specified storage class: {}", o.storageClass));
  } else if (!analysis.storageClass.empty()) {
    cfg.storageClass = analysis.storageClass;
    reporter.info(fmt::format("Using auto-detected storage class: {}", analysis.storageClass));
  } else {
    cfg.storageClass.clear();
    reporter.info("Using cluster default storage class");
  }
  if (auto r = applyAPICredentials(reporter, cfg, *doc); !r) {
    return base::fail(r.error(), "failed to apply API credentials");
  }
  auto plan = processedPlan(reporter, std::move(cfg), o.apply.controllerMode);
  if (!plan) return plan;
  plan->createControllerSecrets = analysis.secretsAwaitNamespace;
  if (o.apply.controllerMode == ControllerMode::Auto) {
    if (std::string why = noUsableStorage(ctx, client, plan->config.storageClass); !why.empty()) {
      // A StatefulSet whose claim can never bind has pods that never start: in auto mode the
      // ephemeral Deployment serves instead.
      reporter.info(
          fmt::format("No usable storage class ({}) - deploying the controller as a Deployment "
                      "with ephemeral storage",
                      why));
      for (auto it = plan->manifests.begin(); it != plan->manifests.end(); ++it) {
        auto name = extractResourceName(it->second);
        if (extractResourceKind(it->second) == "StatefulSet" && name && *name == "controller") {
          plan->manifests.erase(it);
          break;
        }
      }
    }
  }
  return plan;
}

base::Result<Plan> planUpgrade(const base::Context& ctx, base::Reporter& reporter,
                               const k8s::Client* client, const config::Config& local,
                               const std::string& ns, const InstallRequest& o,
                               const DocumentFetcher& fetch) {
  auto values = loadValuesFile(o.valuesFile);
  if (!values) return base::fail(values.error(), "failed to load values file");
  reporter.line();
  reporter.line("Fetching configuration from API...");
  reporter.flush();
  // The cluster's first requests also set up its connection: they go out beside the fetch
  // rather than after it. The storage classes, which the pre-flight checks read, the client
  // keeps for the run. The set's objects are read as soon as their names are known.
  std::optional<base::Result<base::Json>> namespaceRead;
  std::optional<LiveObjects> live;
  std::vector<std::jthread> readers;
  const bool reading = client && !o.dryRun;
  auto readCtx = ctx.withTimeout(std::chrono::minutes(10));
  if (reading) {
    readers.emplace_back([&, readCtx] {
      namespaceRead.emplace(client->rest->get(readCtx, k8s::gvr::kNamespaces, "", ns));
    });
    if (!o.apply.skipPermissionChecks) {
      readers.emplace_back(
          [&, readCtx] { (void)client->rest->list(readCtx, k8s::gvr::kStorageClasses, ""); });
    }
  }
  auto fetched = fetch();
  manifests::TenantDocument doc;
  if (!fetched && (ctx.canceled() || fetched.error().is<base::Canceled>())) {
    // Stopped by the operator, not failed: nothing goes on without the document.
    return base::fail(fetched.error(), "interrupted while fetching the CLI configuration");
  }
  if (!fetched) {
    reporter.line(
        fmt::format("Warning: Could not fetch CLI configuration: {}", fetched.error().text()));
    reporter.line("Proceeding with existing configuration...");
  } else {
    doc = std::move(*fetched);
  }
  auto cfg =
      buildDeployConfig(local, {.controllerReplicas = o.controllerReplicas, .values = *values});
  bool applied = false;
  if (!doc.empty) {
    if (auto r = applyAPICredentials(reporter, cfg, doc); !r) {
      reporter.line(fmt::format("Warning: Failed to apply API credentials: {}", r.error().text()));
    } else {
      applied = true;
    }
  }
  auto plan = processedPlan(reporter, std::move(cfg), o.apply.controllerMode);
  if (!plan) return plan;
  if (reading) {
    // Its own copy: the steps below may still change the set (never the objects' names).
    readers.emplace_back([&, readCtx, set = plan->manifests] {
      live.emplace(LiveObjects::read(readCtx, *client, set));
    });
  }
  if (!applied) {
    plan->manifests = keepCredentialSecrets(reporter, plan->manifests);
    if (client) {
      if (auto r = keepLiveControllerSettings(ctx.withTimeout(std::chrono::seconds(30)), *client,
                                              reporter, ns, plan->manifests);
          !r) {
        return base::fail(r.error());
      }
    }
  }
  readers.clear();
  plan->replicasChosen = values->replicas.has_value();
  plan->documentApplied = applied;
  plan->namespaceRead = std::move(namespaceRead);
  plan->liveObjects = std::move(live);
  return plan;
}

void showDryRun(base::Reporter& reporter, const Plan& plan, ApplyMode mode,
                const InstallRequest& request) {
  reporter.line(mode == ApplyMode::Update
                    ? "\n[DRY RUN] The following resources would be updated:"
                    : "\n[DRY RUN] The following resources would be created:");
  for (const auto& [file, objects] : plan.manifests) reporter.line(fmt::format("  - {}", file));
  if (request.showManifests) showManifests(reporter, plan.manifests, plan.config);
}

base::Result<void> applyPlan(
    const base::Context& ctx, const k8s::Client& client, base::Reporter& reporter, const Plan& plan,
    const std::string& ns, ApplyMode mode, const InstallRequest& request,
    const std::function<void(const manifests::ManifestSet&)>& beforeFirstWrite) {
  ApplySteps steps = request.apply;
  steps.replicasChosen = steps.replicasChosen || plan.replicasChosen;
  // What goes out ahead of the apply runs under the apply's own deadline, as in it; declared
  // first, it outlives the futures that use it.
  const auto applyCtx = ctx.withTimeout(kApplyTimeout);
  AheadOfApply ahead{.namespaceRead = plan.namespaceRead, .liveObjects = plan.liveObjects};
  ahead.beforeFirstWrite = beforeFirstWrite;
  if (plan.createControllerSecrets) {
    // The analysis found no namespace: it is made now, with the Secret the controller reads.
    // The access reviews need none, and go out beside the two writes.
    if (!steps.skipPermissionChecks) {
      ahead.reviewed = std::async(std::launch::async, [&] {
        return missingPermissions(applyCtx, client, ns, plan.manifests, plan.serviceAccount);
      });
    }
    auto made = ensureNamespace(ctx, client, reporter, ns, /*seenMissing=*/true, nullptr,
                                steps.namespaceWait);
    if (!made) {
      return base::fail(base::wrap(made.error(), "failed to create namespace"),
                        "failed to apply manifests");
    }
    ahead.namespaceCreated = *made;
    // Nor do the dry runs need the controller's Secret, only the namespace.
    if (*made && steps.validate) {
      ahead.validated = std::async(
          std::launch::async, [&] { return sendDryRuns(applyCtx, client, plan.manifests, ns); });
    }
    if (auto r = ensureRequiredSecrets(ctx, client, reporter, ns, DryRun::No,
                                       *made ? SecretsWrite::CreateFirst : SecretsWrite::ReadFirst);
        !r) {
      reporter.warn(r.error().text());
    }
  }
  if (auto r = applyManifests(ctx, client, reporter, plan.manifests, ns, mode, plan.serviceAccount,
                              steps, std::move(ahead));
      !r) {
    return base::fail(r.error(), "failed to apply manifests");
  }
  if (mode == ApplyMode::Update && plan.documentApplied) {
    if (auto r = removeStalePullSecrets(ctx.withTimeout(kApplyTimeout), client, reporter, ns,
                                        plan.manifests);
        !r) {
      return base::fail(r.error(), "failed to apply manifests");
    }
  }
  return setupRedis(ctx, client, reporter, ns, plan.config);
}

}  // namespace quillfen::deploy
