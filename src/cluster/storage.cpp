/*
 * Reviews the cluster's storage classes and collects what it finds as readable text in a
 * StorageValidationResult. One pass over the listed classes counts defaults and provisioners and
 * puts each class through the provisioner check, which hands CSI drivers on to a look at their
 * pods. A class that fails its check adds a line to the result and the review goes on. Only a
 * failed listing of the storage classes makes the whole review an error.
 */
#include <map>

#include "base/text.h"
#include "cluster/permissions.h"
#include "k8s/object.h"
#include "k8s/object_types.h"

namespace quillfen::cluster {

namespace gvr = k8s::gvr;

namespace obj = k8s::obj;
using k8s::Client;
using k8s::GroupVersionResource;
using k8s::ListOptions;

using base::Context;
using base::fail;
using base::Json;
using base::Result;

namespace {

// Annotation values are strings, so this compares with the exact text "true"; "True" or "1" would
// not count as default.
bool isDefaultClass(const Json& sc) {
  return obj::str(sc, {"metadata", "annotations", "storageclass.kubernetes.io/is-default-class"}) ==
         "true";
}

bool contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

}  // namespace

Result<StorageValidationResult> PermissionChecker::validateStorageConfiguration(
    const Context& ctx) const {
  auto list = client_->rest->list(ctx, gvr::kStorageClasses, "");
  if (!list) return fail(list.error(), "failed to list storage classes");
  StorageValidationResult r;
  // A reply without an items array is treated as an empty list and ends in the "no storage
  // classes" finding below.
  Json items =
      list->contains("items") && (*list)["items"].is_array() ? (*list)["items"] : Json::array();
  r.storageClassCount = static_cast<int>(items.size());
  r.hasStorageClasses = r.storageClassCount > 0;
  // Returning here keeps the missing default class from being reported as a second issue when
  // there is no class at all.
  if (!r.hasStorageClasses) {
    r.configurationIssues.push_back("No storage classes found - PVCs cannot be provisioned");
    r.recommendations.push_back(
        "Create at least one storage class for persistent volume provisioning");
    return r;
  }
  std::vector<std::string> defaults;
  // Keyed by provisioner; only the number of distinct keys matters below.
  std::map<std::string, int> provisioners;
  for (const auto& sc : items) {
    provisioners[obj::str(sc, {"provisioner"})]++;
    if (isDefaultClass(sc)) defaults.push_back(obj::str(sc, {"metadata", "name"}));
    // An error here is a finding about this one class, so it is recorded under the class name and
    // the loop continues.
    if (auto problem = validateProvisioner(ctx, sc, r); !problem) {
      r.provisionerIssues.push_back("Storage class '" + obj::str(sc, {"metadata", "name"}) +
                                    "': " + problem.error().text());
    }
  }
  // hasDefaultClass and defaultClassName are set only when exactly one class carries the
  // annotation; two defaults are reported as an issue and neither is named as the default.
  if (defaults.empty()) {
    r.configurationIssues.push_back(
        "No default storage class found - PVCs without storageClassName will fail");
    r.recommendations.push_back(
        "Set one storage class as default with annotation: "
        "storageclass.kubernetes.io/is-default-class=true");
  } else if (defaults.size() == 1) {
    r.hasDefaultClass = true;
    r.defaultClassName = defaults[0];
  } else {
    r.configurationIssues.push_back("Multiple default storage classes found: " +
                                    base::formatList(defaults) + " - only one should be default");
    r.recommendations.push_back("Remove default annotation from all but one storage class");
  }
  // A lone class trivially has one provisioner, hence the second condition. Three classes that all
  // use ebs.csi.aws.com give one key and a count of 3, so the advice is added.
  if (provisioners.size() == 1 && r.storageClassCount >= 2) {
    r.recommendations.push_back(
        "All storage classes use the same provisioner - consider different storage types for "
        "various workload needs");
  }
  return r;
}

// The in-tree names are tested first, and each returns at once with the CSI driver that replaces
// it. What remains is looked up in the pods only if it has the form of a CSI driver name.
Result<void> PermissionChecker::validateProvisioner(const Context& ctx, const Json& storageClass,
                                                    StorageValidationResult&) const {
  std::string p = obj::str(storageClass, {"provisioner"});
  if (contains(p, "kubernetes.io/aws-ebs") && !contains(p, "ebs.csi.aws.com")) {
    return fail("using legacy AWS EBS provisioner '" + p +
                "', should use CSI driver 'ebs.csi.aws.com'");
  }
  if (contains(p, "kubernetes.io/gce-pd") && !contains(p, "pd.csi.storage.gke.io")) {
    return fail("using legacy GCE PD provisioner '" + p +
                "', should use CSI driver 'pd.csi.storage.gke.io'");
  }
  if (contains(p, "kubernetes.io/azure-disk") && !contains(p, "disk.csi.azure.com")) {
    return fail("using legacy Azure disk provisioner '" + p +
                "', should use CSI driver 'disk.csi.azure.com'");
  }
  // "ebs.csi.aws.com" goes on to the pod check; a name such as "rancher.io/local-path" is accepted
  // without one.
  if (contains(p, ".csi.")) return validateCSIProvisioner(ctx, p);
  return {};
}

Result<void> PermissionChecker::validateCSIProvisioner(const Context& ctx,
                                                       const std::string& provisioner) const {
  // The empty namespace asks for pods across the cluster. If that is refused, the skipped check is
  // still returned as an error, so it shows up among the provisioner issues.
  auto pods = client_->rest->list(ctx, gvr::kPods, "");
  if (!pods) {
    return fail("CSI driver validation skipped (requires cluster-wide permissions): " +
                provisioner);
  }
  // "ebs.csi.aws.com" gives the prefix "ebs" and the marker "ebs-csi", which matches pods such as
  // "ebs-csi-controller-0" and "ebs-csi-node-x". The caller has already found ".csi." in the name,
  // so there is a dot to cut at.
  std::string prefix = provisioner.substr(0, provisioner.find('.'));
  std::string marker = prefix + "-csi";
  bool controller = false, node = false;
  std::vector<std::string> notRunning;
  if (auto items = pods->find("items"); items != pods->end() && items->is_array()) {
    for (const auto& pod : *items) {
      std::string name = obj::str(pod, {"metadata", "name"});
      std::string lower = base::toLower(name);
      if (!contains(lower, marker)) continue;
      if (contains(lower, "controller")) {
        controller = true;
      } else if (contains(lower, "node")) {
        node = true;
      }
      // A pod counts as found above whatever its phase, so a driver whose pods exist but do not
      // run gets past the two presence checks and is reported by the last one.
      k8s::PodPhaseText phase = k8s::podPhaseOf(pod);
      if (phase != k8s::PodPhase::Running) {
        notRunning.push_back(obj::str(pod, {"metadata", "namespace"}) + "/" + name + " (" +
                             phase.text + ")");
      }
    }
  }
  // Only the first problem is returned: a missing controller hides a missing node pod, and both
  // hide pods that are not running.
  if (!controller) {
    return fail("no CSI controller pods found for provisioner '" + provisioner +
                "' - storage provisioning will fail");
  }
  if (!node) {
    return fail("no CSI node pods found for provisioner '" + provisioner +
                "' - volume mounting will fail");
  }
  if (!notRunning.empty()) {
    return fail("CSI driver pods not running: " + base::formatList(notRunning));
  }
  return {};
}

}  // namespace quillfen::cluster
