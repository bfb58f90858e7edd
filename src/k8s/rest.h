#pragma once
// A thin REST client for the Kubernetes API: objects are JSON trees, refusals come back as
// StatusError built from the server's Status body. One RestClient is one connection: requests
// from any thread are multiplexed on one TLS connection where the server speaks HTTP/2. Built
// over a Transport instead, its requests (credentials, paths and the mapping of refusals
// included) go to an API server in the same process, as the domain tests' fake cluster does.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "k8s/exec_credential.h"
#include "k8s/kinds.h"
#include "k8s/kubeconfig.h"

namespace quillfen::k8s {

// The API server refused a request. The error's text is `message`, as kubectl shows it.
struct StatusError {
  int code = 0;
  std::string reason;  // "NotFound", "Forbidden", "AlreadyExists", "Conflict", "Invalid", ...
  std::string message;
  base::Json details;  // the Status object's details, or null
};

// The error for a refused request (non-2xx `resp` to `method` on `path`).
base::Error statusError(const base::HttpResponse& resp, const std::string& method,
                        const std::string& path);
const StatusError* statusOf(const base::Error& err);
bool isNotFound(const base::Error& err);
bool isForbidden(const base::Error& err);
bool isAlreadyExists(const base::Error& err);
bool isConflict(const base::Error& err);
bool isInvalid(const base::Error& err);
bool isUnauthorized(const base::Error& err);

// Objects per page of a paged list: kubectl's own chunk size.
inline constexpr long kListPageSize = 500;

struct ListOptions {
  std::string labelSelector;
  std::string fieldSelector;
  long limit = 0;  // 0: everything in one answer
  std::string continueToken;
};

struct WatchOptions {
  std::string labelSelector;
  std::string fieldSelector;
  std::string resourceVersion;  // empty: every object there now first, as ADDED
};

struct WriteOptions {
  bool dryRun = false;  // the server validates and answers, and stores nothing
  std::string fieldManager;
};

struct DeleteOptions {
  bool dryRun = false;
  std::string propagationPolicy;  // "Foreground", "Background", "Orphan"; empty: the default
  std::optional<long> gracePeriodSeconds;
};

struct PodLogOptions {
  std::string container;
  bool timestamps = false;
  bool previous = false;
  bool follow = false;
  std::optional<base::TimePoint> sinceTime;  // sent with whole seconds
  std::optional<long> sinceSeconds;
  std::optional<long> tailLines;
  std::optional<long> limitBytes;
};

// Where a RestClient's requests go instead of the network. It gets each request as the network
// would (the URL under the configuration's host, Authorization and Accept set) and answers with
// any status: refusals become StatusErrors above it, as answers from the network do. A failure
// below HTTP is an error carrying base::NetworkError. Called from any thread.
using Transport = base::HttpTransport;

class RestClient {
 public:
  // Reads the files the configuration names (CA, client certificate and key) so that a missing
  // or broken one is reported here rather than at the first request. Makes no request. With a
  // `transport`, requests go through it instead of the network.
  static base::Result<std::shared_ptr<RestClient>> fromConfig(
      RestConfig config, std::shared_ptr<Transport> transport = nullptr);
  ~RestClient();

  const RestConfig& config() const { return config_; }

  // Objects. `ns` is empty for cluster-scoped resources and for lists across namespaces.
  base::Result<base::Json> get(const base::Context& ctx, const GroupVersionResource& r,
                               const std::string& ns, const std::string& name);
  base::Result<base::Json> list(const base::Context& ctx, const GroupVersionResource& r,
                                const std::string& ns, const ListOptions& opts = {});
  // A whole list read in pages of `opts.limit` objects (kListPageSize when 0), following the
  // server's continue token, so no single answer grows with the namespace. `onPage` sees each
  // page's list object once, in the server's order, and may take its items.
  base::Result<void> listPages(const base::Context& ctx, const GroupVersionResource& r,
                               const std::string& ns, ListOptions opts,
                               const std::function<void(base::Json& page)>& onPage);
  // The same, gathered into one list object ("items" holds every page's objects in order).
  base::Result<base::Json> listAll(const base::Context& ctx, const GroupVersionResource& r,
                                   const std::string& ns, const ListOptions& opts = {});
  base::Result<base::Json> create(const base::Context& ctx, const GroupVersionResource& r,
                                  const std::string& ns, const base::Json& obj,
                                  const WriteOptions& opts = {});
  // PUT of the whole object; the server refuses it with a conflict when the object carries a
  // resourceVersion that is no longer current.
  base::Result<base::Json> update(const base::Context& ctx, const GroupVersionResource& r,
                                  const std::string& ns, const base::Json& obj,
                                  const WriteOptions& opts = {});
  base::Result<base::Json> updateStatus(const base::Context& ctx, const GroupVersionResource& r,
                                        const std::string& ns, const base::Json& obj);
  base::Result<base::Json> remove(const base::Context& ctx, const GroupVersionResource& r,
                                  const std::string& ns, const std::string& name,
                                  const DeleteOptions& opts = {});

  // Discovery.
  base::Result<base::Json> serverVersion(const base::Context& ctx);
  base::Result<base::Json> serverGroups(const base::Context& ctx);  // APIGroupList, core first
  base::Result<base::Json> serverResources(const base::Context& ctx,
                                           const std::string& groupVersion);

  // Authorization: creates a SelfSubjectAccessReview and returns the server's answer.
  base::Result<base::Json> createSelfSubjectAccessReview(const base::Context& ctx,
                                                         const base::Json& review);

  // A container's log, whole or as it arrives. `onData` may return false to stop reading.
  base::Result<std::string> podLogs(const base::Context& ctx, const std::string& ns,
                                    const std::string& pod, const PodLogOptions& opts);
  base::Result<void> streamPodLogs(const base::Context& ctx, const std::string& ns,
                                   const std::string& pod, const PodLogOptions& opts,
                                   const std::function<bool(std::string_view)>& onData);

  // The changes to a collection as the server sends them: `onEvent` gets each watch event
  // ({"type": "ADDED"|"MODIFIED"|"DELETED"|"BOOKMARK"|"ERROR", "object": ...}) and may return
  // false to stop. Returns when the server ends the stream, `ctx` ends, or `onEvent` stops it.
  base::Result<void> watch(const base::Context& ctx, const GroupVersionResource& r,
                           const std::string& ns, const WatchOptions& opts,
                           const std::function<bool(const base::Json&)>& onEvent);

  // A raw request below the API root ("/api/v1/..."): JSON body in, JSON or text out. A
  // non-2xx answer is returned as a StatusError.
  base::Result<base::HttpResponse> send(const base::Context& ctx, const std::string& method,
                                        const std::string& path, const std::string& body = "",
                                        const std::string& contentType = "");

  // The URL path of a resource: /api/v1/namespaces/NS/pods/NAME or /apis/G/V/....
  static std::string resourcePath(const GroupVersionResource& r, const std::string& ns,
                                  const std::string& name = "", const std::string& sub = "");

  // TCP connections opened so far by this client: one against an HTTP/2 server, more only
  // when requests overlapped against an HTTP/1.1 one.
  long connectionsOpened() const;
  // Requests sent so far (each page of a list, each retry counts).
  long requestsSent() const;
  // How many independent requests to keep in flight at once: many streams once the server has
  // answered over HTTP/2 (and always through a Transport), a few (each its own connection)
  // against an HTTP/1.1 one.
  size_t parallelRequests() const;

 private:
  explicit RestClient(RestConfig config);
  struct Auth {
    std::string header;  // Authorization value, or empty
    std::string certData, keyData;
  };
  base::Result<Auth> credentials(const base::Context& ctx);
  void invalidateExecCredential();
  base::Result<base::HttpResponse> perform(const base::Context& ctx, base::HttpRequest req,
                                           const std::function<bool(std::string_view)>* onData);
  base::HttpClientOptions httpOptions(const Auth& auth) const;

  RestConfig config_;
  std::shared_ptr<Transport> transport_;  // null: the network
  base::TLSConfig resolvedTLS_;           // with the PEM files read into memory
  std::mutex credMu_;
  std::optional<ExecCredential> execCred_;
  std::string fileToken_;
  std::chrono::steady_clock::time_point fileTokenRead_{};

  // One transport for the run: its requests are streams of one HTTP/2 connection, or a small
  // pool of kept-alive connections against an HTTP/1.1 server.
  mutable std::mutex poolMu_;
  std::shared_ptr<base::HttpClient> http_;
  std::string poolCert_;  // the client certificate the transport was made with
  long retiredConnections_ = 0;
  std::atomic<long> requests_{0};
  std::mutex keptMu_;
  std::map<std::string, base::Json> kept_;  // cluster-wide lists read once per run, by path
};

// Builds the query string of a list request ("?labelSelector=...&limit=...").
std::string listQuery(const ListOptions& opts);

}  // namespace quillfen::k8s
