/*
 * Derives install settings from what the cluster reports. The nodes give the cloud provider, the
 * replica count and the service type; the provider together with the table of storage classes
 * gives the class to use. autoConfigureDeployment runs these steps in turn, reports each one, and
 * turns their errors into warnings, so its caller gets a DeploymentConfig in every case. The other
 * functions can be called by themselves and do their own reads. The only object written here is
 * the Secret "controller-secrets", and one that already exists is left as it is.
 */
#include "deploy/analysis.h"

#include <fmt/format.h>

#include <cstdio>
#include <vector>

#include "base/parallel.h"
#include "base/reporter.h"
#include "base/text.h"
#include "deploy/documents.h"
#include "k8s/object.h"

namespace quillfen::deploy {

using base::Json;

namespace {

// The analysis has no deadline of its own; a generous bound on each step keeps a hung server
// from stalling an install forever.
base::Context analysisContext(const base::Context& ctx) {
  return ctx.withTimeout(std::chrono::seconds(60));
}

// Only the presence of the key counts; the label's value is not looked at.
bool hasLabel(const Json& obj, const char* key) {
  const Json& labels = k8s::obj::at(obj, {"metadata", "labels"});
  return labels.is_object() && labels.contains(key);
}

base::Result<Json> listNodes(const base::Context& ctx, const k8s::Client& c) {
  return c.rest->list(analysisContext(ctx), k8s::gvr::kNodes, "");
}

std::string lower(const std::string& s) {
  return base::toLower(s);
}

// Picks a class name in two passes, or returns an empty string when neither finds one. Words are
// expected in lower case, since only the class name is lowered before the comparison.
std::string selectByWords(const StorageClassTable& classes, const std::vector<std::string>& words,
                          const std::string& driver, const std::vector<std::string>& fallbacks) {
  // The words form the outer loop so that their order is the preference. With classes "gp2" and
  // "gp3" on the EBS CSI driver, "gp3" is tried before "gp2" and wins although "gp2" sorts first.
  // Several matches for one word are settled by name order, as the table is a sorted map.
  for (const auto& w : words) {
    for (const auto& [name, info] : classes) {
      if (lower(name).find(w) != std::string::npos &&
          (driver.empty() || info.provisioner.find(driver) != std::string::npos)) {
        return name;
      }
    }
  }
  // The second pass ignores names and goes by provisioner alone. A "gp2" class on
  // "kubernetes.io/aws-ebs" fails the driver test above but is found here through "ebs".
  for (const auto& [name, info] : classes) {
    for (const auto& f : fallbacks) {
      if (info.provisioner.find(f) != std::string::npos) return name;
    }
  }
  return "";
}

}  // namespace

std::string selectOptimalStorageClass(const std::string& provider,
                                      const StorageClassTable& classes) {
  if (provider == "aws") {
    return selectByWords(classes, {"ebs-gp3", "gp3", "ebs-csi", "gp2", "ebs"}, "ebs.csi.aws.com",
                         {"ebs"});
  }
  if (provider == "gcp") {
    return selectByWords(classes,
                         {"ssd", "pd-ssd", "balanced", "pd-balanced", "standard", "pd-standard"},
                         "pd.csi.storage.gke.io", {"gce", "pd.csi"});
  }
  // The driver keeps file shares out of the first pass: "azurefile-premium" on file.csi.azure.com
  // contains "premium" but is passed over, and "managed-premium" on disk.csi.azure.com is chosen.
  if (provider == "azure") {
    return selectByWords(
        classes,
        {"premium", "managed-premium", "standardssd", "managed-csi", "standard", "managed"},
        "disk.csi.azure.com", {"azure"});
  }
  // For an unknown provider the name alone decides, with no driver required and no fallback, so an
  // empty result is possible and the caller must handle it.
  return selectByWords(classes, {"ssd", "fast", "premium", "standard"}, "", {});
}

// The first node that gives a hint decides for the whole cluster; later nodes are not consulted. A
// failed node listing also yields "unknown", so callers cannot tell it from a cluster without
// hints.
std::string detectCloudProvider(const base::Context& ctx, const k8s::Client& client) {
  auto nodes = listNodes(ctx, client);
  if (!nodes) return "unknown";
  for (const auto& n : k8s::obj::items(*nodes)) {
    std::string pid = k8s::obj::str(n, {"spec", "providerID"});
    if (pid.find("aws") != std::string::npos) return "aws";
    if (pid.find("gce") != std::string::npos) return "gcp";
    if (pid.find("azure") != std::string::npos) return "azure";
    // The labels are a second source for nodes whose provider ID is empty or unrecognised; for
    // each node the ID is tried first.
    if (hasLabel(n, "eks.amazonaws.com/nodegroup")) return "aws";
    if (hasLabel(n, "cloud.google.com/gke-nodepool")) return "gcp";
    if (hasLabel(n, "kubernetes.azure.com/cluster")) return "azure";
  }
  return "unknown";
}

// Falls through three choices: the class suited to the provider, then the cluster's default class,
// then the first name in the table. An empty listing is an error, which also guarantees that the
// table has a first entry.
base::Result<std::string> detectBestStorageClass(const base::Context& ctx,
                                                 const k8s::Client& client) {
  auto list = client.rest->list(analysisContext(ctx), k8s::gvr::kStorageClasses, "");
  if (!list) return base::fail(list.error(), "failed to list storage classes");
  const Json& items = k8s::obj::items(*list);
  if (items.empty()) return base::fail("no storage classes available - PVCs will not provision");
  std::string provider = detectCloudProvider(ctx, client);
  StorageClassTable table;
  std::string defaultClass;
  for (const auto& sc : items) {
    StorageClassInfo info;
    info.name = k8s::obj::str(sc, {"metadata", "name"});
    info.provisioner = k8s::obj::str(sc, {"provisioner"});
    if (sc.contains("parameters") && sc["parameters"].is_object()) {
      for (auto it = sc["parameters"].begin(); it != sc["parameters"].end(); ++it) {
        // Parameters that are not strings are dropped, as the map holds strings only.
        if (it->is_string()) info.parameters[it.key()] = it->get<std::string>();
      }
    }
    info.isDefault = k8s::obj::str(sc, {"metadata", "annotations",
                                        "storageclass.kubernetes.io/is-default-class"}) == "true";
    // If several classes are marked as default, the last one in the server's list is remembered.
    if (info.isDefault) defaultClass = info.name;
    table[info.name] = info;
  }
  // A provider match takes precedence over the default class: on AWS, "gp3" on the EBS CSI driver
  // is chosen even if "gp2" is marked default.
  if (std::string best = selectOptimalStorageClass(provider, table); !best.empty()) return best;
  if (!defaultClass.empty()) return defaultClass;
  return table.begin()->first;
}

// Fewer than three nodes give 1, three to five give 2, and six or more give 3. Every listed node
// counts, whether or not it is ready, and an empty list gives 1.
base::Result<int32_t> recommendReplicas(const base::Context& ctx, const k8s::Client& client) {
  auto nodes = listNodes(ctx, client);
  if (!nodes) return base::fail(nodes.error(), "failed to list nodes");
  size_t n = k8s::obj::items(*nodes).size();
  if (n > 5) return 3;
  if (n < 3) return 1;
  return 2;
}

// Goes by the provider ID alone; unlike detectCloudProvider it does not consult labels. One
// matching node is enough.
base::Result<bool> supportsLoadBalancer(const base::Context& ctx, const k8s::Client& client) {
  auto nodes = listNodes(ctx, client);
  if (!nodes) return base::fail(nodes.error());
  for (const auto& n : k8s::obj::items(*nodes)) {
    std::string pid = k8s::obj::str(n, {"spec", "providerID"});
    for (const char* p : {"aws", "gce", "azure"}) {
      if (pid.find(p) != std::string::npos) return true;
    }
  }
  return false;
}

base::Result<void> ensureRequiredSecrets(const base::Context& parent, const k8s::Client& client,
                                         base::Reporter& reporter, const std::string& ns,
                                         DryRun mode, SecretsWrite write) {
  const bool dryRun = mode == DryRun::Yes;
  const bool createFirst = write == SecretsWrite::CreateFirst;
  // Taken once, so the one-minute limit is shared by all the requests this function makes.
  auto ctx = analysisContext(parent);
  // The data is empty: this makes the Secret exist but puts no keys in it.
  Json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata",
                  {{"name", "controller-secrets"},
                   {"namespace", ns},
                   {"labels",
                    {{"app", "controller"},
                     {"component", "configuration"},
                     {kManagedByLabel, kManagedByValue}}}}},
                 {"type", "Opaque"},
                 {"data", Json::object()}};
  // In a namespace just made it cannot be there yet; should it be, the read below decides.
  if (createFirst && !dryRun && client.rest->create(ctx, k8s::gvr::kSecrets, ns, secret)) {
    reporter.info("Created controller-secrets", 2);
    return {};
  }
  auto existing = client.rest->get(ctx, k8s::gvr::kSecrets, ns, "controller-secrets");
  if (existing) {
    // Ownership changes only the message; in both cases the existing Secret is not written.
    if (isSecretManagedByUs(*existing)) {
      reporter.info("Secret 'controller-secrets' already exists and is managed by us", 2);
    } else {
      reporter.info("Secret 'controller-secrets' exists and is externally managed - skipping", 2);
    }
    return {};
  }
  if (!k8s::isNotFound(existing.error())) return {};
  // A dry run still sends the request, so the server can refuse it, but nothing is stored.
  if (auto r = client.rest->create(ctx, k8s::gvr::kSecrets, ns, secret, {.dryRun = dryRun}); !r) {
    return base::fail(r.error(), "failed to create controller-secrets");
  }
  reporter.info(dryRun ? "Would create controller-secrets (dry run)" : "Created controller-secrets",
                2);
  return {};
}

// A step that fails leaves its field at the initial value: an empty storage class or service type,
// or zero replicas. Callers must read those as "not determined".
DeploymentConfig autoConfigureDeployment(const base::Context& ctx, const k8s::Client& client,
                                         base::Reporter& reporter, const std::string& ns,
                                         DryRun dryRun) {
  DeploymentConfig result;
  // The steps below read the storage classes and the nodes (the client keeps both for the
  // run) and the namespace: asked for side by side here, they cost one round trip.
  base::Result<Json> namespaceRead;
  // The two lists are requested only to fill the client's store, and their results are dropped; a
  // failure shows up when the step below asks again. Only the third task writes namespaceRead, and
  // it is read after all three have finished, so it needs no lock.
  base::parallelMap<int>(3, [&](size_t i) {
    if (i == 0) client.rest->list(analysisContext(ctx), k8s::gvr::kStorageClasses, "");
    if (i == 1) listNodes(ctx, client);
    if (i == 2)
      namespaceRead = client.rest->get(analysisContext(ctx), k8s::gvr::kNamespaces, "", ns);
    return 0;
  });
  reporter.info("Detecting optimal storage configuration...", 2);
  if (auto sc = detectBestStorageClass(ctx, client); !sc) {
    reporter.warn(sc.error().text(), 5);
  } else if (!sc->empty()) {
    reporter.success(fmt::format("Selected storage class: {}", *sc), 5);
    result.storageClass = *sc;
  } else {
    reporter.success("Using default storage class", 5);
  }
  reporter.info("Analyzing cluster capacity...", 2);
  if (auto r = recommendReplicas(ctx, client); !r) {
    reporter.warn(r.error().text(), 5);
  } else {
    reporter.success(fmt::format("Recommended replicas: {}", *r), 5);
    result.replicas = *r;
  }
  reporter.info("Checking service capabilities...", 2);
  if (auto lb = supportsLoadBalancer(ctx, client); !lb) {
    reporter.warn(lb.error().text(), 5);
  } else if (*lb) {
    reporter.success("LoadBalancer support detected", 5);
    result.serviceType = "LoadBalancer";
  } else {
    reporter.success("Using ClusterIP services", 5);
    result.serviceType = "ClusterIP";
  }
  reporter.info("Ensuring required secrets exist...", 2);
  const auto& nsObj = namespaceRead;
  // A terminating namespace refuses new objects just as a missing one does, so both postpone the
  // Secret and set the flag for the caller. A namespace that could not be read for another reason,
  // such as missing permission, goes on to the attempt below.
  if ((!nsObj && k8s::isNotFound(nsObj.error())) ||
      (nsObj && k8s::obj::str(*nsObj, {"status", "phase"}) == "Terminating")) {
    // A first install: nothing can be created in a namespace before it exists.
    reporter.success(fmt::format("controller-secrets will be created with namespace {}", ns), 5);
    result.secretsAwaitNamespace = true;
  } else if (auto r = ensureRequiredSecrets(ctx, client, reporter, ns, dryRun); !r) {
    reporter.warn(r.error().text(), 5);
  } else {
    reporter.success("All required secrets configured", 5);
  }
  reporter.flush();
  return result;
}

}  // namespace quillfen::deploy
