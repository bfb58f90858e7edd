#pragma once
// An in-process Kubernetes API server for tests and the sandbox. It speaks HTTPS on a loopback
// port with a CA made at start-up, authenticates bearer tokens and client certificates, and
// behaves like the real server wherever a client can tell: the URL layout of core and named
// groups, Status bodies with the real reasons and messages, resource versions and conflicts,
// dry run, RBAC answered by self-subject access reviews and enforced as 403, discovery that
// kubectl can read, and pod logs. Tests seed objects directly, inject faults and read counters.
//
//   FakeKubeAPI api;                                   // or FakeCluster (fake_k8s_client.h)
//   api.addTokenUser("t", {"dev", {}, {allow({"get", "list"}, {""}, {"pods"}, {"team-a"})}});
//   api.putYAML(manifests);                            // any kind, CRDs included
//   api.addFault({.path = "/api/v1/namespaces/team-a/secrets", .status = 503, .times = 1});
//   writeText(path, api.kubeconfigForToken("t"));      // then k8s::Client::fromKubeconfig(path,
//   "team-a")
//   ... api.requestCount("POST", "/apis/authorization.k8s.io"), api.connectionCount()
//
// Objects are stored in the real list order (namespace, then name). Writes through the API get
// the server's defaults (Secret stringData folded into data, Service cluster IPs, StatefulSet
// spec defaults, Namespace phase); put() stores an object as given, status included.
// As on a real cluster: a namespace made through the API gets its "default" ServiceAccount; a
// deleted namespace stays Terminating for a while (Options::namespaceTermination) and refuses new
// content; Secret data must be base64 (and a dockerconfigjson Secret valid JSON) and a Secret's
// type cannot change; a Role or ClusterRole may only grant what its creator holds (RBAC's
// escalation check). Not served: watch (405), protobuf, server-side apply.
//
// handle() answers a request in this process with the same logic, without TLS or a socket: the
// domain tests' MemoryCluster (memory_cluster.h) sends through it. With Options::listen off the
// server opens no port and serves only that way.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "support/tls_certs.h"

namespace quillfen::testing {

// One RBAC-style grant. "*" matches any verb, group or resource; a resource may name a
// subresource ("pods/log"). Empty `namespaces` grants everywhere, cluster scope included (a
// ClusterRoleBinding); otherwise only inside the listed namespaces (RoleBindings).
struct PolicyRule {
  std::vector<std::string> verbs;
  std::vector<std::string> apiGroups;
  std::vector<std::string> resources;
  std::vector<std::string> resourceNames;  // empty: any name
  std::vector<std::string> namespaces;
  // Test convenience: a matching deny rule wins over every grant. Real RBAC has none, but
  // "everything but X" is easier to say this way and answers the same.
  bool deny = false;
};

PolicyRule allowAll();
PolicyRule allow(std::vector<std::string> verbs, std::vector<std::string> apiGroups,
                 std::vector<std::string> resources, std::vector<std::string> namespaces = {});
PolicyRule deny(std::vector<std::string> verbs, std::vector<std::string> apiGroups,
                std::vector<std::string> resources, std::vector<std::string> namespaces = {});

struct FakeUser {
  std::string name;
  std::vector<std::string> groups;
  std::vector<PolicyRule> rules;
  // Every authenticated user may create self-subject access reviews on a real cluster
  // (system:basic-user). False refuses that API even where a rule would grant it.
  bool accessReviews = true;
};

struct LogLine {
  base::TimePoint time;
  std::string text;
};

// A fault for requests whose path starts with `path` (and whose method is `method`, when
// given). It answers with `status` and a Status body, or closes the connection without an
// answer (`drop`), after waiting `delay`. A fault with status 0 and no drop only delays.
struct Fault {
  std::string method;
  std::string path;
  int status = 0;
  std::string reason;   // defaults to the usual reason for the status
  std::string message;  // defaults to a generic text
  bool drop = false;
  base::Duration delay{0};
  int times = -1;  // how many matching requests it hits; -1 for all
  // Only requests whose body or query holds these texts (one review, or one container's log,
  // among many read side by side).
  std::string bodyContains;
  std::string queryContains;
  // Answers with this text as the body instead of a Status (with `status`, or 200 when 0):
  // a truncated object, a proxy's HTML page...
  std::string body;
};

struct RequestRecord {
  std::string method;
  std::string path;
  std::string query;
  std::string user;
  int status = 0;
};

class FakeKubeAPI {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::string gitVersion = "v1.30.2";
    bool defaultNamespaces = true;  // default, kube-system, kube-public, kube-node-lease
    // A token for a user "admin" with every right; empty for none.
    std::string adminToken = "admin-token";
    // How long a deleted namespace stays Terminating (refusing new content) before it and its
    // contents go, as the namespace controller takes a while on a real cluster.
    base::Duration namespaceTermination = std::chrono::milliseconds(500);
    // Off: no HTTPS server (no port, no threads), requests come only through handle().
    bool listen = true;
  };

  FakeKubeAPI();
  explicit FakeKubeAPI(Options options);
  ~FakeKubeAPI();
  FakeKubeAPI(const FakeKubeAPI&) = delete;
  FakeKubeAPI& operator=(const FakeKubeAPI&) = delete;

  std::string url() const;  // https://127.0.0.1:PORT; a host nothing answers at when not listening
  int port() const;
  const TestCA& ca() const;
  const std::string& caPEM() const;
  void stop();

  // --- users ---
  void addTokenUser(const std::string& token, FakeUser user);
  // HTTP basic authentication (long gone from real clusters, still in kubeconfig files).
  void addBasicUser(const std::string& username, const std::string& password, FakeUser user);
  // Issues a client certificate (CN = name, O = groups) and registers the user.
  PemPair addCertUser(FakeUser user);
  void setRules(const std::string& userName, std::vector<PolicyRule> rules);
  void setAccessReviews(const std::string& userName, bool allowed);
  // The answer a self-subject access review would give the user.
  bool can(const std::string& userName, const std::string& verb, const std::string& group,
           const std::string& resource, const std::string& ns, const std::string& name = "") const;

  // kubeconfig texts (CA embedded) for a token user, a certificate user, or with `extraUser`
  // holding the YAML of the `user:` entry verbatim (exec plugins, token files...).
  std::string kubeconfigForToken(const std::string& token, const std::string& ns = "") const;
  std::string kubeconfigForCert(const PemPair& cert) const;
  std::string kubeconfigWithUser(const std::string& userYAML) const;

  // --- objects ---
  // Stores an object as given (any kind the server serves, CRD-defined kinds too), filling
  // uid, resourceVersion and creationTimestamp when absent; replaces one of the same name. A
  // CRD starts serving its kind. Returns the stored object. No authorization or validation.
  base::Json put(base::Json object);
  // Several objects at once: a request sees all of them or none.
  void putAll(std::vector<base::Json> objects);
  // Every document of a YAML stream, at once.
  void putYAML(const std::string& yaml);
  // `type` is a kind ("Secret"), a resource ("secrets") or a qualified resource
  // ("deployments.apps"). Empty namespace for cluster-scoped objects.
  std::optional<base::Json> get(std::string_view type, const std::string& ns,
                                const std::string& name) const;
  std::vector<base::Json> list(std::string_view type, const std::string& ns = "") const;
  bool remove(std::string_view type, const std::string& ns, const std::string& name);
  // Runs on every object the API writes (create, update; not dry run, not put()) just before it
  // is stored, to play a controller: set a status, a cluster IP...
  using WriteHook = std::function<void(base::Json& object)>;
  void onWrite(std::string_view type, WriteHook hook);

  // --- pod logs ---
  // Appends lines to a container's log (the previous instance's with `previous`). Followers
  // of the log see new lines as they arrive.
  void appendLog(const std::string& ns, const std::string& pod, const std::string& container,
                 const std::vector<LogLine>& lines, bool previous = false);
  // Ends the container's log: followers get the end of the stream.
  void endLog(const std::string& ns, const std::string& pod, const std::string& container);
  // Drops the connections of the log's current followers after the lines they were sent, as a
  // broken link would: no end of the stream is sent. Later followers are not affected.
  void cutLog(const std::string& ns, const std::string& pod, const std::string& container);

  // --- faults ---
  void addFault(Fault fault);
  void setLatency(base::Duration perRequest);
  void clearFaults();

  // --- in-process requests ---
  enum class Ending {
    Complete,   // the whole answer (or as much as the client read before it stopped)
    Dropped,    // a fault closed the connection: no answer at all
    Cut,        // the body broke off without its end (cutLog)
    Abandoned,  // the client gave up (`gone`) before the body ended
  };
  struct LocalAnswer {
    base::HttpResponse response;
    Ending ending = Ending::Complete;
  };
  // Answers one request as the HTTPS server would, from the same store, RBAC, faults, latency
  // and counters, on the calling thread. `req.url` is the request target (path and query) or a
  // whole URL whose scheme and host are ignored; only bearer and basic credentials apply.
  // `gone` says the client has given up. A 2xx body goes to `onData` as it is produced (a
  // followed log until it ends; false stops it) when given, else into the answer.
  LocalAnswer handle(const base::HttpRequest& req, const std::function<bool()>& gone = {},
                     const std::function<bool(std::string_view)>& onData = {});

  // --- counters ---
  long requestCount() const;
  // Requests whose path starts with `pathPrefix` (and whose method is `method`, when given).
  long requestCount(std::string_view method, std::string_view pathPrefix) const;
  // TLS connections accepted (none through handle()).
  long connectionCount() const;
  std::vector<RequestRecord> requests() const;
  void resetCounters();

  struct State;

 private:
  void listen();
  std::unique_ptr<State> s_;
};

// Base64 of text, as kubeconfig and Secret data carry it.
std::string base64Encode(std::string_view data);

}  // namespace quillfen::testing
