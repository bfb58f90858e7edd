#pragma once
// The fake API server's insides, shared by its store, its RBAC and its request handlers: the
// object store with the server-side defaults clients observe, resource types, label and field
// selectors, and the Status errors the real server answers with.
#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_k8s.h"

namespace quillfen::testing::fakekube {

using base::Json;

std::optional<std::string> base64Decode(std::string_view in);
std::string str(const Json& j, std::string_view key);
const Json* path(const Json& j, std::initializer_list<std::string_view> keys);
std::string pathStr(const Json& j, std::initializer_list<std::string_view> keys);
bool contains(const std::vector<std::string>& v, const std::string& s);
std::string fmtNano(base::TimePoint t);
base::TimePoint now();
std::string randomHex(size_t bytes);
std::string newUID();
std::string randomSuffix();

// --- resource types ---

struct ResourceType {
  std::string group, version, resource, kind, singular;
  bool namespaced = true;
  std::vector<std::string> verbs;
  std::vector<std::string> shortNames;
  bool statusSubresource = false;
  bool custom = false;
  std::vector<std::string> fieldLabels;  // beyond metadata.name and metadata.namespace

  std::string gv() const { return group.empty() ? version : group + "/" + version; }
  std::string qualified() const { return group.empty() ? resource : resource + "." + group; }
  std::string key() const { return group + "/" + resource; }
  bool hasGeneration() const { return statusSubresource || custom; }
};

extern const std::vector<std::string> kAllVerbs;
std::vector<ResourceType> builtinTypes();

// --- errors ---

struct ApiError {
  int code;
  std::string reason;
  std::string message;
  Json details;
};

std::string defaultReason(int code);
Json statusBody(int code, const std::string& reason, const std::string& message,
                const Json& details = nullptr);
Json details(const ResourceType& t, const std::string& name, const std::string& kind = "");
ApiError notFound(const ResourceType& t, const std::string& name);
ApiError badRequest(const std::string& msg);
ApiError invalid(const ResourceType& t, const std::string& name, const std::string& field,
                 const std::string& reason, const std::string& detail);

// --- selectors ---

struct Requirement {
  enum Op { Eq, NotEq, In, NotIn, Exists, NotExists } op;
  std::string key;
  std::vector<std::string> values;
};
std::vector<std::string> splitTopLevel(std::string_view s);
std::vector<Requirement> parseLabelSelector(std::string_view sel);
bool labelsMatch(const std::vector<Requirement>& reqs, const Json& obj);

struct FieldTerm {
  std::string field;
  bool equal;
  std::string value;
};
std::vector<FieldTerm> parseFieldSelector(std::string_view sel, const ResourceType& t);
std::string fieldValue(const Json& obj, const std::string& field);
bool fieldsMatch(const std::vector<FieldTerm>& terms, const Json& obj);

// --- defaults applied on writes ---
void defaultStatefulSetSpec(Json& spec);
// The fields of a StatefulSet spec that an update may change.
extern const std::vector<std::string> kMutableStatefulSetFields;

// --- authorization ---
struct Attributes {
  bool resourceRequest = true;
  std::string verb, group, resource, subresource, name, ns, path;
};
bool isPublicPath(const std::string& p);
bool isDiscoveryPath(const std::string& p);
bool authorize(const FakeUser* user, const Attributes& a);
std::string forbiddenMessage(const std::string& userName, const Attributes& a);

// Answers one request against the state: the server's threads call it, and FakeKubeAPI::handle
// with a request made in memory. `gone` (in-process clients only) says the client has given up,
// which ends a wait for injected latency early, as a closed connection would end its wait.
void serveRequest(FakeKubeAPI::State& s, const httplib::Request& req, httplib::Response& res,
                  const std::function<bool()>& gone = {});

}  // namespace quillfen::testing::fakekube

namespace quillfen::testing {

using namespace fakekube;

struct FakeKubeAPI::State {
  Options opt;
  TestCA ca;
  PemPair serverCert;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  SSL_CTX* ctx = nullptr;
  std::atomic<long> acceptBase{0};

  mutable std::mutex mu;
  std::condition_variable logCv;
  bool stopping = false;

  std::vector<ResourceType> types = builtinTypes();
  std::map<std::string, std::map<std::string, Json>> store;  // type key -> ns/name -> object
  uint64_t rv = 1000;
  std::map<std::string, FakeUser> users;                             // by name
  std::map<std::string, std::string> tokens;                         // token -> user name
  std::map<std::string, std::pair<std::string, std::string>> basic;  // user -> (password, name)
  std::map<std::string, std::vector<WriteHook>> hooks;               // type key
  struct ContainerLog {
    std::vector<LogLine> current, previous;
    bool ended = false;
    int cuts = 0;  // cutLog calls so far
  };
  std::map<std::string, ContainerLog> logs;  // ns/pod/container
  std::vector<Fault> faults;
  base::Duration latency{0};
  std::vector<RequestRecord> records;
  // Deleted namespaces that still terminate, and when they go.
  std::map<std::string, std::chrono::steady_clock::time_point> terminating;

  // ----- types and objects (lock held) -----

  const ResourceType* findType(const std::string& group, const std::string& version,
                               const std::string& resource) const;

  const ResourceType* findTypeByName(std::string_view name) const;

  const ResourceType* typeForObject(const Json& obj) const;

  static std::string objKey(const std::string& ns, const std::string& name) {
    return ns.empty() ? name : ns + "/" + name;
  }

  Json* findObj(const ResourceType& t, const std::string& ns, const std::string& name);

  std::string nextRV() { return std::to_string(++rv); }

  void registerCRD(const Json& crd);

  void unregisterCRD(const Json& crd, bool dropObjects);

  // Server-side defaults that clients observe.
  void applyDefaults(const ResourceType& t, Json& obj, const Json* old);

  std::string nowText() const { return base::formatRFC3339Seconds(now()); }

  // The stored form of an object put by a test.
  Json seed(Json obj);

  // ----- logs -----
  static std::string logKey(const std::string& ns, const std::string& pod,
                            const std::string& container) {
    return ns + "/" + pod + "/" + container;
  }
};

}  // namespace quillfen::testing
