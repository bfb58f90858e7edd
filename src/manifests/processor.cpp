/*
 * Turns manifest text into deployable objects for one Config, in two stages. On the text,
 * placeholders are filled in and then marked lines are kept or dropped, both before parsing. On
 * the objects, leftOut removes documents, modifyResource edits the rest by kind, and orderKeys
 * runs last because the edits can add keys out of order. processAll and processManifest share
 * these steps but differ on text that does not parse. The processor keeps pointers to its Config
 * and reporter, so both must outlive it.
 */
#include "manifests/processor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "base/text.h"
#include "build_info.h"
#include "k8s/kinds.h"

namespace quillfen::manifests {

using base::Json;

// Fields not set here keep their member initialisers. The resource limits among them are not
// empty, so even this configuration overwrites the limits and requests of workload containers.
Config defaultConfig() {
  Config c;
  c.ns = "quillfen";
  c.imageRegistry = build::kRegistry;
  c.imageTag = "latest";
  c.replicas = 3;
  c.serviceType = "ClusterIP";
  return c;
}

namespace {

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Skipping the inserted text keeps a value that contains its own pattern from being expanded
    // without end: replacing "a" by "aa" in "ab" gives "aab" and resumes at "b".
    pos += to.size();
  }
}

// Removes every line holding `marker`, up to and including its line feed; a marked last line
// without a line feed stays.
std::string dropMarkedLines(const std::string& text, const std::string& marker) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.append(text, start, std::string::npos);
      break;
    }
    std::string_view line(text.data() + start, nl - start);
    if (line.find(marker) == std::string_view::npos) out.append(text, start, nl - start + 1);
    start = nl + 1;
  }
  return out;
}

// Null covers three cases alike: the parent is no object, the key is missing, or the value has
// another type. Callers can chain lookups and skip an edit when a manifest lacks the expected
// shape, without creating the key.
Json* child(Json& parent, const char* key, Json::value_t shape) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  if (it == parent.end() || it->type() != shape) return nullptr;
  return &*it;
}
Json* mapAt(Json& parent, const char* key) {
  return child(parent, key, Json::value_t::object);
}
Json* listAt(Json& parent, const char* key) {
  return child(parent, key, Json::value_t::array);
}
// The mapping under `key`, replacing a missing or other-shaped value by an empty one.
Json& ensureMap(Json& parent, const char* key) {
  Json& v = parent[key];
  if (!v.is_object()) v = Json::object();
  return v;
}
std::string stringAt(const Json& parent, const char* key) {
  if (!parent.is_object()) return "";
  auto it = parent.find(key);
  return it != parent.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string Processor::substituteVariables(std::string_view content) const {
  const Config& c = *config_;
  std::map<std::string, std::string> table = {
      {"NAMESPACE", c.ns},
      {"IMAGE_REGISTRY", c.imageRegistry},
      {"IMAGE_TAG", c.imageTag},
      {"REPLICAS", std::to_string(c.replicas)},
      {"STORAGE_CLASS", c.storageClass},
      {"INGRESS_HOST", c.ingressHost},
      {"TLS_SECRET", c.tlsSecret},
      {"SERVICE_TYPE", c.serviceType},
      {"NODE_PORT", std::to_string(c.nodePort)},
      {"CPU_REQUEST", c.resourceLimits.cpuRequest},
      {"CPU_LIMIT", c.resourceLimits.cpuLimit},
      {"MEMORY_REQUEST", c.resourceLimits.memoryRequest},
      {"MEMORY_LIMIT", c.resourceLimits.memoryLimit},
      {"TENANT_ID", c.tenantID},
  };
  // Tenant values go in last and win over a Config field of the same name: INGRESS_HOST from the
  // tenant's ingress section replaces Config's ingressHost here, while modifyIngress still uses
  // the Config field.
  for (auto& [k, v] : c.tenant.customValues()) table[k] = std::move(v);
  std::string text(content);
  for (const auto& [k, v] : table) {
    // An empty value leaves its placeholder in the text. The table is walked in key order, so a
    // value containing a placeholder with a later name can be expanded in its turn, but one with
    // an earlier name is not.
    if (!v.empty()) replaceAll(text, "${" + k + "}", v);
  }
  return processConditionals(std::move(text));
}

std::string Processor::processConditionals(std::string text) const {
  const Config& c = *config_;
  const std::string tls = "#IF_TLS_ENABLED#", nodePort = "#IF_NODEPORT#";
  // With a TLS secret just the marker is removed and the rest of the line stays. A line carrying
  // both markers survives only when both conditions hold.
  if (!c.tlsSecret.empty()) {
    replaceAll(text, tls, "");
  } else {
    text = dropMarkedLines(text, tls);
  }
  // A NodePort type with port 0 counts as off, in step with modifyService, which writes a node
  // port under the same test.
  if (c.serviceType == "NodePort" && c.nodePort > 0) {
    replaceAll(text, nodePort, "");
  } else {
    text = dropMarkedLines(text, nodePort);
  }
  return text;
}

namespace {

// Whether processing understands the documents: every one a mapping. Otherwise the file is
// passed on as it reads.
bool allMappings(const ManifestObjects& docs) {
  return std::all_of(docs.begin(), docs.end(), [](const Json& d) { return d.is_object(); });
}

}  // namespace

void Processor::processObjects(ManifestObjects& docs) const {
  std::erase_if(docs, [&](const Json& d) { return leftOut(d); });
  for (auto& d : docs) {
    modifyResource(d);
    orderKeys(d);
  }
}

base::Result<std::string> Processor::processManifest(std::string_view content) const {
  std::string text = substituteVariables(content);
  auto docs = parseManifest(text);
  // A parse failure is not an error here, unlike in processAll. Text with no documents passes the
  // mapping test and comes back as an empty string.
  if (!docs || !allMappings(*docs)) return text;
  processObjects(*docs);
  return manifestText(*docs);
}

base::Result<ManifestSet> Processor::processAll() const {
  auto raw = readAllManifests();
  if (!raw) return base::fail(raw.error());
  ManifestSet out;
  for (const auto& [name, text] : *raw) {
    // Placeholders and conditional lines are text; everything after works on the objects.
    auto docs = parseManifest(substituteVariables(text));
    if (!docs) return base::fail(docs.error(), "failed to process " + name);
    // A file with a document that is no mapping still joins the set as decoded, without removal,
    // edits or key ordering.
    if (allMappings(*docs)) processObjects(*docs);
    if (docs->empty()) continue;
    out.emplace(name, std::move(*docs));
  }
  return out;
}

bool Processor::leftOut(const Json& doc) const {
  // Indexing a const object with a missing key is undefined behaviour, so contains is tested
  // first.
  const Json* meta = doc.is_object() && doc.contains("metadata") ? &doc["metadata"] : nullptr;
  return stringAt(doc, "kind") == "Secret" && meta &&
         stringAt(*meta, "name") == kBundledPullSecret &&
         config_->tenant.registry.dockerConfigJSON.empty();
}

void Processor::modifyResource(Json& doc) const {
  Json* meta = mapAt(doc, "metadata");
  if (!meta) return;
  // This comes before the kind lookup, so an object of unknown kind gets the namespace too.
  if (!config_->ns.empty()) (*meta)["namespace"] = config_->ns;
  auto kindIt = doc.find("kind");
  if (kindIt == doc.end() || !kindIt->is_string()) return;
  const k8s::KindInfo* known = k8s::findKind(kindIt->get<std::string>());
  if (!known) return;
  switch (known->shape) {
    case k8s::Shape::Secret:
      modifySecret(doc);
      break;
    case k8s::Shape::Ingress:
      modifyIngress(doc);
      break;
    case k8s::Shape::Service:
      modifyService(doc);
      break;
    case k8s::Shape::ConfigMap:
      modifyConfigMap(doc);
      break;
    case k8s::Shape::Workload:
    case k8s::Shape::ClaimingWorkload:
    case k8s::Shape::NodeWorkload:
      modifyWorkload(doc, known->shape);
      break;
    case k8s::Shape::Claim:
      modifyPVC(doc);
      break;
    case k8s::Shape::Plain:
      break;
  }
}

void Processor::modifyConfigMap(Json& doc) const {
  Json& data = ensureMap(doc, "data");
  if (!config_->tenantID.empty()) data["tenant-id"] = config_->tenantID;
}

void Processor::modifyPVC(Json& doc) const {
  Json* spec = mapAt(doc, "spec");
  if (spec && !config_->storageClass.empty()) (*spec)["storageClassName"] = config_->storageClass;
}

void Processor::modifyWorkload(Json& doc, k8s::Shape shape) const {
  Json* spec = mapAt(doc, "spec");
  if (!spec) return;
  const Config& c = *config_;
  // Zero means not configured, so the manifest's count stays; this setting cannot scale a workload
  // to zero.
  if (k8s::hasReplicas(shape) && c.replicas > 0) (*spec)["replicas"] = c.replicas;
  if (k8s::makesClaims(shape)) {
    if (Json* templates = listAt(*spec, "volumeClaimTemplates")) {
      for (auto& t : *templates) {
        Json* claimSpec = mapAt(t, "spec");
        if (!claimSpec) continue;
        if (!c.storageClass.empty()) {
          (*claimSpec)["storageClassName"] = c.storageClass;
        } else {
          // Without the key the cluster picks its default storage class. An empty string would
          // instead ask for no class at all, so the key is erased rather than blanked.
          claimSpec->erase("storageClassName");
        }
      }
    }
  }
  Json* tmpl = mapAt(*spec, "template");
  Json* podSpec = tmpl ? mapAt(*tmpl, "spec") : nullptr;
  // Returning here, or below when there is no container list, also leaves the pull secrets and
  // scheduling as the manifest has them.
  if (!podSpec) return;
  Json* containers = listAt(*podSpec, "containers");
  if (!containers) return;
  for (auto& container : *containers) {
    if (!container.is_object()) continue;
    bool isController = stringAt(container, "name") == "controller";
    if (auto img = container.find("image"); img != container.end() && img->is_string()) {
      std::string controllerImage = c.tenant.controllerImage.reference();
      // For the controller, a configured repository replaces the whole image, tag included.
      // Otherwise the tag is added only where the image has no colon: with imageTag "1.4", "app"
      // becomes "app:1.4" and "app:2.0" stays.
      if (isController && !controllerImage.empty()) {
        *img = controllerImage;
      } else if (img->get<std::string>().find(':') == std::string::npos && !c.imageTag.empty()) {
        *img = img->get<std::string>() + ":" + c.imageTag;
      }
    }
    const ResourceConfig& r = c.resourceLimits;
    // Either limit opens this block, and requests are written only inside it. Each value is set on
    // its own, so a cpu limit alone leaves an existing memory limit as it was.
    if (!r.cpuLimit.empty() || !r.memoryLimit.empty()) {
      Json& resources = ensureMap(container, "resources");
      Json& limits = ensureMap(resources, "limits");
      if (!r.cpuLimit.empty()) limits["cpu"] = r.cpuLimit;
      if (!r.memoryLimit.empty()) limits["memory"] = r.memoryLimit;
      Json& requests = ensureMap(resources, "requests");
      if (!r.cpuRequest.empty()) requests["cpu"] = r.cpuRequest;
      if (!r.memoryRequest.empty()) requests["memory"] = r.memoryRequest;
    }
    if (isController) addControllerEnvVars(container);
  }
  if (!c.tenant.registry.dockerConfigJSON.empty()) {
    std::string pullSecret = c.tenant.registry.pullSecretName();
    // Pods find the pull Secret by name. In an existing list only the bundled name is exchanged;
    // other entries stay, and a list without the bundled name gains nothing.
    if (Json* secrets = listAt(*podSpec, "imagePullSecrets")) {
      for (auto& s : *secrets) {
        if (s.is_object() && stringAt(s, "name") == kBundledPullSecret) s["name"] = pullSecret;
      }
    } else {
      (*podSpec)["imagePullSecrets"] = Json::array({Json::object({{"name", pullSecret}})});
    }
  } else if (Json* secrets = listAt(*podSpec, "imagePullSecrets")) {
    // No pull Secret is made, so none is named: the image is public or pulled with the node's
    // own credentials.
    Json kept = Json::array();
    for (auto& s : *secrets) {
      if (!(s.is_object() && stringAt(s, "name") == kBundledPullSecret))
        kept.push_back(std::move(s));
    }
    if (kept.empty()) {
      podSpec->erase("imagePullSecrets");
    } else {
      *secrets = std::move(kept);
    }
  }
  // With no scheduling configured, the manifest's own placement rules stay. Once it is configured,
  // applyScheduling erases each of the four rules that is not given.
  if (c.scheduling) applyScheduling(*podSpec);
}

void Processor::addControllerEnvVars(Json& container) const {
  Json env =
      container.contains("env") && container["env"].is_array() ? container["env"] : Json::array();
  // A name already listed gets no second entry, and new ones are appended in controllerEnv's
  // order. The work is done on a copy that replaces the list at the end.
  for (const auto& [key, value] : config_->tenant.controllerEnv()) {
    bool found = false;
    for (auto& e : env) {
      if (e.is_object() && stringAt(e, "name") == key) {
        e["value"] = value;
        found = true;
        break;
      }
    }
    if (!found) env.push_back(Json::object({{"name", key}, {"value", value}}));
  }
  container["env"] = std::move(env);
}

// The caller must have checked that scheduling is set. This runs per workload, so its notes are
// repeated for each one.
void Processor::applyScheduling(Json& podSpec) const {
  const SchedulingConfig& s = *config_->scheduling;
  if (!s.nodeSelector.empty()) {
    Json sel = Json::object();
    for (const auto& [k, v] : s.nodeSelector) sel[k] = v;
    podSpec["nodeSelector"] = sel;
    reporter_->line(fmt::format("✓ Applied nodeSelector: {}", base::formatMap(s.nodeSelector)));
  } else {
    podSpec.erase("nodeSelector");
  }
  if (s.tolerations.is_array() && !s.tolerations.empty()) {
    podSpec["tolerations"] = s.tolerations;
    reporter_->line(fmt::format("✓ Applied {} toleration(s)", s.tolerations.size()));
  } else {
    podSpec.erase("tolerations");
  }
  if (s.affinity.is_object() && !s.affinity.empty()) {
    podSpec["affinity"] = s.affinity;
    reporter_->line("✓ Applied affinity rules");
  } else {
    podSpec.erase("affinity");
  }
  if (s.topologySpreadConstraints.is_array() && !s.topologySpreadConstraints.empty()) {
    podSpec["topologySpreadConstraints"] = s.topologySpreadConstraints;
    reporter_->line(fmt::format("✓ Applied {} topology spread constraint(s)",
                                s.topologySpreadConstraints.size()));
  } else {
    podSpec.erase("topologySpreadConstraints");
  }
}

void Processor::modifyService(Json& doc) const {
  Json* spec = mapAt(doc, "spec");
  Json* meta = mapAt(doc, "metadata");
  if (!spec || !meta) return;
  std::string name = stringAt(*meta, "name");
  const Config& c = *config_;
  // These services stay internal whatever serviceType says, and the early return keeps the
  // configured node port from them.
  if (name == "controller" || name == "controller-proxy-service" || name == "controller-headless") {
    (*spec)["type"] = "ClusterIP";
    return;
  }
  if (c.serviceType.empty()) return;
  (*spec)["type"] = c.serviceType;
  if (c.serviceType == "NodePort" && c.nodePort > 0) {
    Json* ports = listAt(*spec, "ports");
    // Just the first port takes the number, since the same node port on several could clash.
    if (ports && !ports->empty() && (*ports)[0].is_object()) (*ports)[0]["nodePort"] = c.nodePort;
  }
}

void Processor::modifyIngress(Json& doc) const {
  Json* spec = mapAt(doc, "spec");
  if (!spec) return;
  const Config& c = *config_;
  if (!c.ingressHost.empty()) {
    Json* rules = listAt(*spec, "rules");
    if (rules && !rules->empty() && (*rules)[0].is_object()) (*rules)[0]["host"] = c.ingressHost;
  }
  if (!c.tlsSecret.empty()) {
    (*spec)["tls"] = Json::array(
        {Json::object({{"hosts", Json::array({c.ingressHost})}, {"secretName", c.tlsSecret}})});
  }
}

void Processor::modifySecret(Json& doc) const {
  Json& meta = doc["metadata"];
  std::string name = stringAt(meta, "name");
  const Config& c = *config_;
  if (name == "regcred") {
    const RegistryValues& registry = c.tenant.registry;
    if (!registry.dockerConfigJSON.empty()) {
      ensureMap(doc, "data")[".dockerconfigjson"] = registry.dockerConfigJSON;
    }
    if (const std::string& rename = registry.secretName; !rename.empty() && rename != "regcred") {
      meta["name"] = rename;
    }
    return;
  }
  if (name == "api-auth") {
    Json* sd = mapAt(doc, "stringData");
    if (!sd) return;
    // Skipping empty values leaves what the manifest has under that key. stringData takes plain
    // text, which the API server encodes, so nothing is encoded here.
    auto setIf = [&](const char* key, const std::string& value) {
      if (!value.empty()) (*sd)[key] = value;
    };
    const TenantValues& t = c.tenant;
    const ApiAuthValues& a = t.apiAuth;
    setIf("tokenUrl", a.tokenURL.value_or(""));
    setIf("clientId", a.clientID.value_or(""));
    setIf("clientSecret", a.clientSecret.value_or(""));
    // A scope given as empty is written and so clears the manifest's; only an absent one leaves it
    // alone.
    if (a.scope) (*sd)["scope"] = *a.scope;
    setIf("tenantId", c.tenantID);
    setIf("poolId", t.poolID.value_or(""));
    // The API URL and project ID are written in every case: a missing or empty tenant value falls
    // back to the constant built into the executable, so the manifest's own value does not
    // survive.
    std::string apiURL = t.apiURL.value_or("");
    (*sd)["apiUrl"] = apiURL.empty() ? std::string(build::kAPIURL) : apiURL;
    (*sd)["authProjectId"] = a.projectID.empty() ? std::string(build::kClientID) : a.projectID;
    setIf("environment", t.mcp.environment);
    setIf("googleCloudProject", t.mcp.googleCloudProject);
    setIf("googleCloudProjectId", t.mcp.googleCloudProjectID);
    setIf("descopeOutboundAppId", t.mcp.descopeOutboundAppID);
    setIf("descopeProjectId", t.mcp.descopeProjectID);
    setIf("descopeInboundFlowId", t.mcp.descopeInboundFlowID);
    setIf("descopeManagementKey", t.mcp.descopeManagementKey);
    return;
  }
  // Reached by Secrets other than the two handled above. Entries are copied as they are, and
  // Kubernetes expects base64 under data, so secretData has to be encoded beforehand.
  if (!c.secretData.empty()) {
    Json& data = ensureMap(doc, "data");
    for (const auto& [k, v] : c.secretData) data[k] = v;
  }
}

}  // namespace quillfen::manifests
