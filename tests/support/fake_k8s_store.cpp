// The fake API server's object store: resource types, Status errors, selectors and the defaults
// the real server applies on writes.
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <regex>
#include <set>
#include <stdexcept>

#include "base/yaml.h"
#include "support/fake_k8s_state.h"

namespace quillfen::testing {

// Holds the fake server's objects and the rules for changing and querying them. Resource types
// begin as a built-in table and change as CRDs come and go; a type's key selects its map of
// objects in `store`. seed resolves the type of a test's object, fills in metadata, applies some
// defaults and saves it. Selector text is parsed into terms to match against objects, and a bad
// selector is thrown as an ApiError. The State methods share `types`, `store` and `rv` and take no
// lock themselves, so the caller must hold `mu`.
std::string base64Encode(std::string_view data) {
  if (data.empty()) return "";
  // Four characters per started group of three bytes, so 4 bytes give 8. EVP_EncodeBlock also
  // writes a closing NUL, which lands on the string's own terminator and is not in the count it
  // returns.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

namespace fakekube {

std::optional<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  if (in.empty()) return std::string();
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. "TQ==" returns 3, and the two '=' bring it down
  // to the single byte "M".
  size_t pad = 0;
  if (in.size() >= 1 && in[in.size() - 1] == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string str(const Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Returns a pointer into `j`, valid only while `j` lives unchanged, or nullptr once a key is
// missing or a step is not an object. A present JSON null is returned as a value, not as nullptr.
const Json* path(const Json& j, std::initializer_list<std::string_view> keys) {
  const Json* cur = &j;
  for (auto k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::string pathStr(const Json& j, std::initializer_list<std::string_view> keys) {
  const Json* v = path(j, keys);
  return v && v->is_string() ? v->get<std::string>() : "";
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string fmtNano(base::TimePoint t) {
  // floor, unlike a truncating cast, keeps the remainder at zero or above before 1970 too: a
  // quarter second before the epoch becomes second -1 plus 750000000 ns, printed as
  // 23:59:59.750000000Z.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ns = (t - secs).count();
  std::time_t tt = secs.time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
  return std::string(buf) + frac + "Z";
}

base::TimePoint now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string randomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(bytes));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string newUID() {
  std::string h = randomHex(16);
  // Sixteen random bytes make 32 hex digits; these two lines set the version 4 digit and the
  // variant digit of a UUID. The modulus works on the character code: '6' is 54, 54 % 4 is 2,
  // which picks 'a'.
  h[12] = '4';
  h[16] = "89ab"[h[16] % 4];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::string randomSuffix() {
  static const char* chars = "bcdfghjklmnpqrstvwxz2456789";
  unsigned char b[5];
  RAND_bytes(b, 5);
  std::string s;
  // 27 is the length of `chars` and must change with it; a larger modulus would run off its end.
  for (auto c : b) s += chars[c % 27];
  return s;
}

// --- resource types ---

const std::vector<std::string> kAllVerbs = {"create", "delete", "deletecollection", "get",
                                            "list",   "patch",  "update",           "watch"};

// Builds the table that a new State starts from. Order matters to findTypeByName, which takes the
// first match, and CRD types are appended after these.
std::vector<ResourceType> builtinTypes() {
  auto t = [](std::string g, std::string v, std::string r, std::string k, bool ns,
              std::vector<std::string> shortNames = {}, bool status = false) {
    ResourceType rt;
    rt.group = std::move(g);
    rt.version = std::move(v);
    rt.resource = std::move(r);
    rt.kind = std::move(k);
    rt.singular = base::toLower(rt.kind);
    rt.namespaced = ns;
    rt.verbs = kAllVerbs;
    rt.shortNames = std::move(shortNames);
    rt.statusSubresource = status;
    return rt;
  };
  std::vector<ResourceType> v = {
      t("", "v1", "configmaps", "ConfigMap", true, {"cm"}),
      t("", "v1", "endpoints", "Endpoints", true, {"ep"}),
      t("", "v1", "events", "Event", true, {"ev"}),
      t("", "v1", "limitranges", "LimitRange", true, {"limits"}),
      t("", "v1", "namespaces", "Namespace", false, {"ns"}, true),
      t("", "v1", "nodes", "Node", false, {"no"}, true),
      t("", "v1", "persistentvolumeclaims", "PersistentVolumeClaim", true, {"pvc"}, true),
      t("", "v1", "persistentvolumes", "PersistentVolume", false, {"pv"}, true),
      t("", "v1", "pods", "Pod", true, {"po"}, true),
      t("", "v1", "resourcequotas", "ResourceQuota", true, {"quota"}, true),
      t("", "v1", "secrets", "Secret", true),
      t("", "v1", "serviceaccounts", "ServiceAccount", true, {"sa"}),
      t("", "v1", "services", "Service", true, {"svc"}, true),
      t("apps", "v1", "controllerrevisions", "ControllerRevision", true),
      t("apps", "v1", "daemonsets", "DaemonSet", true, {"ds"}, true),
      t("apps", "v1", "deployments", "Deployment", true, {"deploy"}, true),
      t("apps", "v1", "replicasets", "ReplicaSet", true, {"rs"}, true),
      t("apps", "v1", "statefulsets", "StatefulSet", true, {"sts"}, true),
      t("autoscaling", "v2", "horizontalpodautoscalers", "HorizontalPodAutoscaler", true, {"hpa"},
        true),
      t("batch", "v1", "cronjobs", "CronJob", true, {"cj"}, true),
      t("batch", "v1", "jobs", "Job", true, {}, true),
      t("networking.k8s.io", "v1", "ingressclasses", "IngressClass", false),
      t("networking.k8s.io", "v1", "ingresses", "Ingress", true, {"ing"}, true),
      t("networking.k8s.io", "v1", "networkpolicies", "NetworkPolicy", true, {"netpol"}),
      t("policy", "v1", "poddisruptionbudgets", "PodDisruptionBudget", true, {"pdb"}, true),
      t("rbac.authorization.k8s.io", "v1", "clusterrolebindings", "ClusterRoleBinding", false),
      t("rbac.authorization.k8s.io", "v1", "clusterroles", "ClusterRole", false),
      t("rbac.authorization.k8s.io", "v1", "rolebindings", "RoleBinding", true),
      t("rbac.authorization.k8s.io", "v1", "roles", "Role", true),
      t("storage.k8s.io", "v1", "csidrivers", "CSIDriver", false),
      t("storage.k8s.io", "v1", "csinodes", "CSINode", false),
      t("storage.k8s.io", "v1", "storageclasses", "StorageClass", false, {"sc"}),
      t("storage.k8s.io", "v1", "volumeattachments", "VolumeAttachment", false, {}, true),
      t("apiextensions.k8s.io", "v1", "customresourcedefinitions", "CustomResourceDefinition",
        false, {"crd", "crds"}, true),
      t("coordination.k8s.io", "v1", "leases", "Lease", true),
  };
  // These labels are what parseFieldSelector accepts beyond name and namespace; a type not listed
  // here, such as configmaps, can be selected by those two only.
  for (auto& rt : v) {
    if (rt.resource == "pods") {
      rt.fieldLabels = {"spec.nodeName",           "spec.restartPolicy", "spec.schedulerName",
                        "spec.serviceAccountName", "status.phase",       "status.podIP",
                        "status.nominatedNodeName"};
    } else if (rt.resource == "events") {
      rt.fieldLabels = {"involvedObject.kind",
                        "involvedObject.namespace",
                        "involvedObject.name",
                        "involvedObject.uid",
                        "involvedObject.apiVersion",
                        "involvedObject.resourceVersion",
                        "involvedObject.fieldPath",
                        "reason",
                        "reportingComponent",
                        "source",
                        "type"};
    } else if (rt.resource == "secrets") {
      rt.fieldLabels = {"type"};
    } else if (rt.resource == "namespaces") {
      rt.fieldLabels = {"status.phase"};
    } else if (rt.resource == "nodes") {
      rt.fieldLabels = {"spec.unschedulable"};
    }
  }
  // Set up by hand because the lambda would give it kAllVerbs, while create is the one verb this
  // type lists.
  ResourceType ssar;
  ssar.group = "authorization.k8s.io";
  ssar.version = "v1";
  ssar.resource = "selfsubjectaccessreviews";
  ssar.kind = "SelfSubjectAccessReview";
  ssar.singular = "selfsubjectaccessreview";
  ssar.namespaced = false;
  ssar.verbs = {"create"};
  v.push_back(ssar);
  return v;
}

// --- errors ---

std::string defaultReason(int code) {
  switch (code) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 406:
      return "NotAcceptable";
    case 409:
      return "Conflict";
    case 410:
      return "Expired";
    case 415:
      return "UnsupportedMediaType";
    case 422:
      return "Invalid";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "Timeout";
    default:
      return "";
  }
}

// Optional parts are left out rather than sent empty: an empty reason, and details that are null,
// {} or not an object.
Json statusBody(int code, const std::string& reason, const std::string& message,
                const Json& details) {
  Json s = {{"kind", "Status"},
            {"apiVersion", "v1"},
            {"metadata", Json::object()},
            {"status", "Failure"},
            {"message", message}};
  if (!reason.empty()) s["reason"] = reason;
  if (details.is_object() && !details.empty()) s["details"] = details;
  s["code"] = code;
  return s;
}

// `kind` falls back to the plural resource name, as in "pods"; invalid passes the real kind
// instead, so its details say "Pod".
Json details(const ResourceType& t, const std::string& name, const std::string& kind) {
  Json d = Json::object();
  if (!name.empty()) d["name"] = name;
  if (!t.group.empty()) d["group"] = t.group;
  d["kind"] = kind.empty() ? t.resource : kind;
  return d;
}

ApiError notFound(const ResourceType& t, const std::string& name) {
  return {404, "NotFound", t.qualified() + " \"" + name + "\" not found", details(t, name)};
}
ApiError badRequest(const std::string& msg) {
  return {400, "BadRequest", msg, nullptr};
}
// Names the kind, not the resource, in its message: for a StatefulSet "db" it begins
// `StatefulSet.apps "db" is invalid: `. The same detail goes into the single cause, beside its
// field and reason.
ApiError invalid(const ResourceType& t, const std::string& name, const std::string& field,
                 const std::string& reason, const std::string& detail) {
  std::string kindQ = t.group.empty() ? t.kind : t.kind + "." + t.group;
  Json d = details(t, name, t.kind);
  d["causes"] = Json::array({{{"reason", reason}, {"message", detail}, {"field", field}}});
  return {422, "Invalid", kindQ + " \"" + name + "\" is invalid: " + field + ": " + detail, d};
}

// --- selectors ---

std::vector<std::string> splitTopLevel(std::string_view s) {
  // Only commas outside parentheses split, so "tier in (a,b),app" gives "tier in (a,b)" and "app".
  // The last piece is always pushed, so empty text yields one empty string and a trailing comma an
  // empty last term.
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

std::vector<Requirement> parseLabelSelector(std::string_view sel) {
  std::vector<Requirement> reqs;
  // Blank text means no requirements, which labelsMatch treats as matching everything; without
  // this return the empty term would fail the key check below.
  if (base::trimSpace(sel).empty()) return reqs;
  static const std::regex kSetRe(R"(^\s*([^\s!=(),]+)\s+(in|notin)\s*\(([^)]*)\)\s*$)");
  static const std::regex kEyRe(R"(^[A-Za-z0-9]([-A-Za-z0-9_./]*[A-Za-z0-9])?$)");
  for (const auto& raw : splitTopLevel(sel)) {
    std::string term = base::trimSpace(raw);
    Requirement r;
    std::smatch m;
    // The order of these tests carries the meaning. The set form goes first; "!=" and "==" must
    // come before "=", since a search for '=' alone would split "app!=web" into "app!" and "web".
    if (std::regex_match(term, m, kSetRe)) {
      r.key = m[1];
      r.op = m[2] == "in" ? Requirement::In : Requirement::NotIn;
      for (const auto& v : base::split(m[3].str(), ',')) r.values.push_back(base::trimSpace(v));
    } else if (!term.empty() && term[0] == '!') {
      r.op = Requirement::NotExists;
      r.key = base::trimSpace(term.substr(1));
    } else if (auto p = term.find("!="); p != std::string::npos) {
      r.op = Requirement::NotEq;
      r.key = base::trimSpace(term.substr(0, p));
      r.values = {base::trimSpace(term.substr(p + 2))};
    } else if (auto q = term.find("=="); q != std::string::npos) {
      r.op = Requirement::Eq;
      r.key = base::trimSpace(term.substr(0, q));
      r.values = {base::trimSpace(term.substr(q + 2))};
    } else if (auto e = term.find('='); e != std::string::npos) {
      r.op = Requirement::Eq;
      r.key = base::trimSpace(term.substr(0, e));
      r.values = {base::trimSpace(term.substr(e + 1))};
    } else {
      r.op = Requirement::Exists;
      r.key = term;
    }
    // One check covers the forms above: "app=web," leaves an empty last term and "!a=b" the key
    // "a=b", and both are refused with a 400.
    if (!std::regex_match(r.key, kEyRe)) {
      throw badRequest("unable to parse requirement: invalid label key \"" + r.key + "\"");
    }
    reqs.push_back(std::move(r));
  }
  return reqs;
}

// All requirements must hold. A label that is absent or not a string has no value, and then NotEq
// and NotIn pass: "env!=prod" also selects objects without an env label, while Eq, In and Exists
// fail.
bool labelsMatch(const std::vector<Requirement>& reqs, const Json& obj) {
  const Json* labels = path(obj, {"metadata", "labels"});
  for (const auto& r : reqs) {
    std::optional<std::string> v;
    if (labels && labels->is_object()) {
      auto it = labels->find(r.key);
      if (it != labels->end() && it->is_string()) v = it->get<std::string>();
    }
    switch (r.op) {
      case Requirement::Eq:
      case Requirement::In:
        if (!v || !contains(r.values, *v)) return false;
        break;
      case Requirement::NotEq:
      case Requirement::NotIn:
        if (v && contains(r.values, *v)) return false;
        break;
      case Requirement::Exists:
        if (!v) return false;
        break;
      case Requirement::NotExists:
        if (v) return false;
        break;
    }
  }
  return true;
}

// Turns text such as "status.phase!=Running" into terms, all of which fieldsMatch requires. Only
// the outer spaces of a term are trimmed, so "status.phase = Running" keeps a space in its field
// name and is refused as unsupported.
std::vector<FieldTerm> parseFieldSelector(std::string_view sel, const ResourceType& t) {
  std::vector<FieldTerm> out;
  if (base::trimSpace(sel).empty()) return out;
  for (const auto& raw : base::split(sel, ',')) {
    std::string term = base::trimSpace(raw);
    FieldTerm f;
    size_t p;
    if ((p = term.find("!=")) != std::string::npos) {
      f = {term.substr(0, p), false, term.substr(p + 2)};
    } else if ((p = term.find("==")) != std::string::npos) {
      f = {term.substr(0, p), true, term.substr(p + 2)};
    } else if ((p = term.find('=')) != std::string::npos) {
      f = {term.substr(0, p), true, term.substr(p + 1)};
    } else {
      throw badRequest("invalid selector: '" + std::string(sel) + "'; can't understand '" + term +
                       "'");
    }
    // Fields are checked against the type here because fieldValue reads any path without
    // complaint; a misspelt field would otherwise quietly compare as "".
    if (f.field != "metadata.name" && f.field != "metadata.namespace" &&
        !contains(t.fieldLabels, f.field)) {
      throw badRequest("field label not supported: " + f.field);
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Walks the dotted path and returns text to compare. A missing field and a null both give "", so
// "spec.nodeName=" selects pods not yet assigned a node; numbers and booleans come out as their
// JSON text, such as "true".
std::string fieldValue(const Json& obj, const std::string& field) {
  const Json* cur = &obj;
  for (const auto& part : base::split(field, '.')) {
    if (!cur->is_object()) return "";
    auto it = cur->find(part);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_null()) return "";
  return cur->dump();
}

bool fieldsMatch(const std::vector<FieldTerm>& terms, const Json& obj) {
  for (const auto& f : terms) {
    bool eq = fieldValue(obj, f.field) == f.value;
    if (eq != f.equal) return false;
  }
  return true;
}

// --- defaults applied on writes ---

void defaultStatefulSetSpec(Json& spec) {
  // Fills in absent fields only and leaves present ones as they are, even partial ones: an
  // updateStrategy with just a type gets no rollingUpdate. Running it twice changes nothing more.
  if (!spec.is_object()) return;
  if (!spec.contains("replicas")) spec["replicas"] = 1;
  if (!spec.contains("podManagementPolicy")) spec["podManagementPolicy"] = "OrderedReady";
  if (!spec.contains("revisionHistoryLimit")) spec["revisionHistoryLimit"] = 10;
  if (!spec.contains("updateStrategy")) {
    spec["updateStrategy"] = {{"type", "RollingUpdate"}, {"rollingUpdate", {{"partition", 0}}}};
  }
  if (!spec.contains("persistentVolumeClaimRetentionPolicy")) {
    spec["persistentVolumeClaimRetentionPolicy"] = {{"whenDeleted", "Retain"},
                                                    {"whenScaled", "Retain"}};
  }
  if (auto it = spec.find("volumeClaimTemplates"); it != spec.end() && it->is_array()) {
    for (auto& t : *it) {
      if (!t.is_object()) continue;
      if (!t.contains("apiVersion")) t["apiVersion"] = "v1";
      if (!t.contains("kind")) t["kind"] = "PersistentVolumeClaim";
      if (t.contains("spec") && t["spec"].is_object() && !t["spec"].contains("volumeMode")) {
        t["spec"]["volumeMode"] = "Filesystem";
      }
      if (!t.contains("status")) t["status"] = {{"phase", "Pending"}};
    }
  }
}

// The fields of a StatefulSet spec that an update may change.
const std::vector<std::string> kMutableStatefulSetFields = {"replicas",
                                                            "ordinals",
                                                            "template",
                                                            "updateStrategy",
                                                            "persistentVolumeClaimRetentionPolicy",
                                                            "minReadySeconds"};

}  // namespace fakekube

// Needs all three to match exactly and gives nullptr otherwise. The pointer aims into `types`, so
// it holds only until a CRD is registered or removed.
const ResourceType* FakeKubeAPI::State::findType(const std::string& group,
                                                 const std::string& version,
                                                 const std::string& resource) const {
  for (const auto& t : types) {
    if (t.group == group && t.version == version && t.resource == resource) return &t;
  }
  return nullptr;
}

// Accepts "Deployment", "deployments" or "deployments.apps". The first match wins, so a built-in
// type comes before a CRD that shares its kind. An unknown name throws, so the result is never
// null.
const ResourceType* FakeKubeAPI::State::findTypeByName(std::string_view name) const {
  for (const auto& t : types) {
    if (t.kind == name || t.resource == name || t.qualified() == name) return &t;
  }
  throw std::invalid_argument("fake API server: unknown type " + std::string(name));
}

const ResourceType* FakeKubeAPI::State::typeForObject(const Json& obj) const {
  std::string apiVersion = str(obj, "apiVersion"), kind = str(obj, "kind");
  std::string group, version = apiVersion;
  if (auto p = apiVersion.find('/'); p != std::string::npos) {
    group = apiVersion.substr(0, p);
    version = apiVersion.substr(p + 1);
  }
  // A type of the right group and kind but another version is kept as a fallback, so an object
  // written in a version that is not served can still find its type. The last such type wins;
  // nullptr means group and kind are unknown.
  const ResourceType* any = nullptr;
  for (const auto& t : types) {
    if (t.group == group && t.kind == kind) {
      if (t.version == version) return &t;
      any = &t;
    }
  }
  return any;
}

// The store is keyed by group and resource without version, so all versions of a CRD share their
// objects. For a cluster-scoped type `ns` is ignored, as the stored key is the bare name. The
// pointer allows changes in place and lasts until the entry is erased.
Json* FakeKubeAPI::State::findObj(const ResourceType& t, const std::string& ns,
                                  const std::string& name) {
  auto it = store.find(t.key());
  if (it == store.end()) return nullptr;
  auto o = it->second.find(objKey(t.namespaced ? ns : "", name));
  return o == it->second.end() ? nullptr : &o->second;
}

// Adds one ResourceType per served version of the CRD, replacing those an earlier form of it
// added. A CRD lacking spec, names or group changes nothing, whereas one without a versions array
// still loses its old types, because the removal comes first.
void FakeKubeAPI::State::registerCRD(const Json& crd) {
  const Json* spec = path(crd, {"spec"});
  if (!spec) return;
  std::string group = str(*spec, "group");
  const Json* names = path(*spec, {"names"});
  if (!names || group.empty()) return;
  // Passing false keeps the stored objects, so registering a changed CRD does not lose its custom
  // resources.
  unregisterCRD(crd, false);
  const Json* versions = path(*spec, {"versions"});
  if (!versions || !versions->is_array()) return;
  for (const auto& v : *versions) {
    // Only an explicit false leaves a version out; an absent or non-boolean `served` counts as
    // served.
    if (v.contains("served") && v["served"].is_boolean() && !v["served"].get<bool>()) continue;
    ResourceType t;
    t.group = group;
    t.version = str(v, "name");
    t.resource = str(*names, "plural");
    t.kind = str(*names, "kind");
    t.singular = str(*names, "singular");
    if (t.singular.empty()) t.singular = base::toLower(t.kind);
    t.namespaced = str(*spec, "scope") != "Cluster";
    t.verbs = kAllVerbs;
    if (auto sn = names->find("shortNames"); sn != names->end() && sn->is_array()) {
      for (const auto& s : *sn) {
        if (s.is_string()) t.shortNames.push_back(s.get<std::string>());
      }
    }
    // Presence is enough: the usual `status: {}` is empty but still turns the subresource on.
    t.statusSubresource = path(v, {"subresources", "status"}) != nullptr;
    t.custom = true;
    types.push_back(std::move(t));
  }
}

// Matches by group and plural, over every version, and only among custom types, so a CRD that
// names a built-in resource cannot remove it from `types`.
void FakeKubeAPI::State::unregisterCRD(const Json& crd, bool dropObjects) {
  std::string group = pathStr(crd, {"spec", "group"});
  std::string plural = pathStr(crd, {"spec", "names", "plural"});
  std::erase_if(types, [&](const ResourceType& t) {
    return t.custom && t.group == group && t.resource == plural;
  });
  // This must build the same text as ResourceType::key(), under which the objects are stored.
  if (dropObjects) store.erase(group + "/" + plural);
}

// A null `old` stands for a create. Some defaults are set only then, so that an update sent
// without a status does not put a pod back to Pending.
void FakeKubeAPI::State::applyDefaults(const ResourceType& t, Json& obj, const Json* old) {
  Json& meta = obj["metadata"];
  if (t.resource == "namespaces") {
    if (!meta.contains("labels") || !meta["labels"].is_object()) meta["labels"] = Json::object();
    meta["labels"]["kubernetes.io/metadata.name"] = str(meta, "name");
    if (!obj.contains("spec")) obj["spec"] = {{"finalizers", {"kubernetes"}}};
    if (!old) obj["status"] = {{"phase", "Active"}};
  } else if (t.resource == "secrets") {
    if (!obj.contains("type")) obj["type"] = "Opaque";
    if (auto sd = obj.find("stringData"); sd != obj.end()) {
      // Taken out first: adding "data" to the object may move its members.
      Json stringData = std::move(*sd);
      obj.erase("stringData");
      if (stringData.is_object()) {
        if (!obj.contains("data") || !obj["data"].is_object()) obj["data"] = Json::object();
        // Each string value is encoded and overrides a `data` entry of the same key; other values
        // are dropped. stringData itself is gone from the result even when it was not an object.
        for (auto& [k, v] : stringData.items()) {
          if (v.is_string()) obj["data"][k] = base64Encode(v.get<std::string>());
        }
      }
    }
  } else if (t.resource == "statefulsets") {
    if (obj.contains("spec")) defaultStatefulSetSpec(obj["spec"]);
  } else if (t.resource == "deployments" || t.resource == "replicasets") {
    if (obj.contains("spec") && obj["spec"].is_object() && !obj["spec"].contains("replicas")) {
      obj["spec"]["replicas"] = 1;
    }
  } else if (t.resource == "services") {
    if (!obj.contains("spec") || !obj["spec"].is_object()) obj["spec"] = Json::object();
    Json& spec = obj["spec"];
    if (!spec.contains("type")) spec["type"] = "ClusterIP";
    if (!spec.contains("clusterIP") || str(spec, "clusterIP").empty()) {
      std::string ip = old ? pathStr(*old, {"spec", "clusterIP"}) : "";
      if (ip.empty() && str(spec, "type") != "ExternalName") {
        ip = "10.96." + std::to_string((rv / 250) % 250) + "." + std::to_string(rv % 250 + 2);
      }
      if (!ip.empty()) spec["clusterIP"] = ip;
    }
    if (spec.contains("ports") && spec["ports"].is_array()) {
      for (auto& p : spec["ports"]) {
        if (!p.is_object()) continue;
        if (!p.contains("protocol")) p["protocol"] = "TCP";
        if (!p.contains("targetPort") && p.contains("port")) p["targetPort"] = p["port"];
      }
    }
  } else if (t.resource == "pods" && !old) {
    if (!obj.contains("status")) obj["status"] = {{"phase", "Pending"}};
  } else if (t.resource == "persistentvolumeclaims" && !old) {
    if (!obj.contains("status")) obj["status"] = {{"phase", "Pending"}};
  } else if (t.resource == "customresourcedefinitions") {
    // This status replaces whatever the object carried, on updates as well, so a CRD reports
    // itself established at once with the names it asked for.
    Json names = path(obj, {"spec", "names"}) ? obj["spec"]["names"] : Json::object();
    obj["status"] = {
        {"conditions",
         Json::array(
             {{{"type", "NamesAccepted"}, {"status", "True"}, {"reason", "NoConflicts"}},
              {{"type", "Established"}, {"status", "True"}, {"reason", "InitialNamesAccepted"}}})},
        {"acceptedNames", names},
        {"storedVersions", Json::array()}};
  }
}

// Adds or replaces an object directly and returns it as stored. An unknown type or a missing name
// throws invalid_argument, not an ApiError, since it is a mistake in the test and not an answer to
// a client.
Json FakeKubeAPI::State::seed(Json obj) {
  const ResourceType* t = typeForObject(obj);
  if (!t) {
    throw std::invalid_argument("fake API server: no type serves " + str(obj, "apiVersion") + " " +
                                str(obj, "kind"));
  }
  Json& meta = obj["metadata"];
  std::string name = str(meta, "name");
  if (name.empty()) throw std::invalid_argument("fake API server: object without a name");
  std::string ns = t->namespaced ? str(meta, "namespace") : "";
  // The default is written to the object as well as to `ns`, so its metadata agrees with its store
  // key.
  if (t->namespaced && ns.empty()) {
    ns = "default";
    meta["namespace"] = ns;
  }
  if (!t->namespaced) meta.erase("namespace");
  Json* old = findObj(*t, ns, name);
  // Seeding over an existing object keeps its uid unless the test gives one; resourceVersion is
  // always replaced by a fresh one.
  if (!meta.contains("uid")) meta["uid"] = old ? (*old)["metadata"]["uid"] : Json(newUID());
  if (!meta.contains("creationTimestamp")) meta["creationTimestamp"] = nowText();
  meta["resourceVersion"] = nextRV();
  if (t->hasGeneration() && !meta.contains("generation")) meta["generation"] = 1;
  // Copied before applyDefaults, which overwrites the status of namespaces and CRDs; the copy lets
  // a namespace seeded as Terminating keep that phase.
  Json saved = obj;
  // Only these four types get defaults here. Others are stored without them, so a seeded Service
  // that gives no clusterIP still has none.
  if (t->resource == "namespaces" || t->resource == "secrets" || t->resource == "statefulsets" ||
      t->resource == "customresourcedefinitions") {
    applyDefaults(*t, obj, nullptr);
    // A test's own status stays as given.
    if (saved.contains("status")) obj["status"] = saved["status"];
  }
  if (t->resource == "customresourcedefinitions") registerCRD(obj);
  store[t->key()][objKey(ns, name)] = obj;
  return obj;
}

}  // namespace quillfen::testing
