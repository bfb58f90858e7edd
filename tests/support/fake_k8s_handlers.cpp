// The fake API server's request handling: routing, authentication, RBAC, faults and the verbs.
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <stdexcept>

#include "base/yaml.h"
#include "support/fake_k8s_state.h"

namespace quillfen::testing {

namespace {

// The API parts of a request path. `group` stays empty for the core group, and `ns` for
// cluster-scoped and all-namespace requests. /api/v1/namespaces/q/pods/web/log gives version v1,
// ns q, resourceName pods, name web and subresource log.
struct Route {
  bool resource = false;  // else a non-resource path
  std::string group, version;
  std::string ns, resourceName, name, subresource;
  bool collection() const { return name.empty(); }
};

// Splits a request path into its API parts; nullopt for paths outside /api and /apis/G/V.
std::optional<Route> parseRoute(const std::string& p) {
  // Empty segments are dropped, so doubled or trailing slashes do not change the route.
  std::vector<std::string> seg;
  for (auto& s : base::split(p, '/')) {
    if (!s.empty()) seg.push_back(s);
  }
  Route r;
  size_t i = 0;
  // At least one segment must follow the version: /api/v1 and /apis/apps/v1 on their own give
  // nullopt, which sends them to the discovery answers in nonResource().
  if (seg.size() >= 3 && seg[0] == "api") {
    r.version = seg[1];
    i = 2;
  } else if (seg.size() >= 4 && seg[0] == "apis") {
    r.group = seg[1];
    r.version = seg[2];
    i = 3;
  } else {
    return std::nullopt;
  }
  std::vector<std::string> rest(seg.begin() + static_cast<long>(i), seg.end());
  // namespaces/NAME is a scope prefix only when something other than a subresource of the
  // Namespace follows. namespaces/q/pods becomes pods in ns q, while namespaces/q and
  // namespaces/q/status stay requests for the Namespace object q, with `ns` empty.
  if (rest.size() >= 3 && rest[0] == "namespaces" && rest[2] != "status" && rest[2] != "finalize") {
    r.ns = rest[1];
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  if (rest.empty() || rest.size() > 3) return std::nullopt;
  r.resource = true;
  r.resourceName = rest[0];
  if (rest.size() >= 2) r.name = rest[1];
  if (rest.size() == 3) r.subresource = rest[2];
  return r;
}

// RBAC judges a request by this verb and not by its HTTP method, so the same GET is "list" on a
// collection and "get" on a name. The watch flag counts only for collections; with a name the verb
// stays "get".
std::string verbFor(const std::string& method, const Route& r, bool watch) {
  if (method == "GET" || method == "HEAD") {
    if (r.collection()) return watch ? "watch" : "list";
    return "get";
  }
  if (method == "POST") return "create";
  if (method == "PUT") return "update";
  if (method == "PATCH") return "patch";
  if (method == "DELETE") return r.collection() ? "deletecollection" : "delete";
  return base::toLower(method);
}

}  // namespace

namespace {

// Serves one request. run() takes it through faults, authentication and dispatch(); a step that
// refuses the request throws, and run() turns that into the answer. The object verbs, from
// getObj() to deleteCollection(), expect s_.mu to be held by dispatch() and use pointers into the
// store that are good only while it is. user_ and dry_ belong to the one request, so a Handler is
// not reused.
class Handler {
 public:
  Handler(FakeKubeAPI::State& s, const httplib::Request& req, httplib::Response& res,
          const std::function<bool()>& gone)
      : s_(s), req_(req), res_(res), gone_(gone) {}

  void run() {
    RequestRecord rec;
    rec.method = req_.method;
    rec.path = req_.path;
    auto q = req_.target.find('?');
    if (q != std::string::npos) rec.query = req_.target.substr(q + 1);
    // Faults come first, so an injected failure strikes before the credentials are looked at and
    // is recorded without a user. A throw also unwinds the lock held by the failing step, which
    // matters because record() locks the same non-recursive mutex.
    try {
      applyFaults();
      authenticate();
      rec.user = user_ ? user_->name : "";
      dispatch();
    } catch (const ApiError& e) {
      reply(e.code, statusBody(e.code, e.reason, e.message, e.details));
    } catch (const Dropped&) {
      // The response is left unfilled, and status 0 in the record marks a request that got no
      // answer.
      rec.status = 0;
      record(std::move(rec));
      return;
    } catch (const RawAnswer& a) {
      res_.status = a.status;
      res_.set_content(a.body, "application/json");
    } catch (const std::exception& e) {
      // Standard exceptions from a verb or a write hook end here as a 500 carrying their text,
      // instead of escaping into the HTTP server.
      reply(500, statusBody(500, "InternalError", std::string("fake API server: ") + e.what()));
    }
    if (rec.user.empty() && user_) rec.user = user_->name;
    rec.status = res_.status;
    record(std::move(rec));
  }

 private:
  // Thrown by applyFaults() to skip authentication and dispatch: Dropped for a closed connection,
  // RawAnswer for a body sent as it stands.
  struct Dropped {};
  struct RawAnswer {
    int status;
    std::string body;
  };

  void record(RequestRecord rec) {
    std::lock_guard lk(s_.mu);
    s_.records.push_back(std::move(rec));
  }

  void reply(int code, const Json& body) {
    res_.status = code;
    res_.set_content(body.dump(), "application/json");
  }

  // Picks the first stored fault whose filters all match and lets it delay, drop or answer the
  // request. The fault is copied out of the locked block because sleepFor() locks s_.mu itself,
  // and because other requests may change the list during the wait.
  void applyFaults() {
    base::Duration delay{0};
    std::optional<Fault> hit;
    {
      std::lock_guard lk(s_.mu);
      delay = s_.latency;
      for (auto& f : s_.faults) {
        if (f.times == 0) continue;
        if (!f.method.empty() && f.method != req_.method) continue;
        if (!req_.path.starts_with(f.path)) continue;
        if (!f.bodyContains.empty() && req_.body.find(f.bodyContains) == std::string::npos) {
          continue;
        }
        // The search starts at the path's length within the raw target, so that it looks at the
        // query and not at the path.
        if (!f.queryContains.empty() &&
            req_.target.find(f.queryContains, req_.path.size()) == std::string::npos) {
          continue;
        }
        // The count drops only for a request that passed every filter. With times = 1 the first
        // match leaves 0 and later requests skip the fault; -1 is left as it is and goes on
        // matching.
        if (f.times > 0) --f.times;
        hit = f;
        break;
      }
    }
    // The general latency and the fault's own delay add up: 20 ms and 100 ms make the request wait
    // 120 ms.
    if (hit) delay += hit->delay;
    if (delay.count() > 0) sleepFor(delay);
    if (!hit) return;
    if (hit->drop) {
      // Shutting the socket down beneath TLS ends the connection without a response, while the
      // descriptor stays open for the server that owns it. A request through handle() has no TLS
      // session, so there the exception alone carries the drop.
      if (req_.ssl) ::shutdown(SSL_get_fd(req_.ssl), SHUT_RDWR);
      throw Dropped{};
    }
    if (!hit->body.empty()) throw RawAnswer{hit->status ? hit->status : 200, hit->body};
    if (hit->status != 0) {
      std::string reason = hit->reason.empty() ? defaultReason(hit->status) : hit->reason;
      std::string msg = hit->message.empty() ? "injected failure" : hit->message;
      throw ApiError{hit->status, reason, msg, nullptr};
    }
  }

  // Waits on logCv instead of sleeping, so a notification with `stopping` set ends the delay
  // early. Wake-ups meant for log followers find the predicate false and go back to waiting.
  void sleepFor(base::Duration d) {
    std::unique_lock lk(s_.mu);
    if (!gone_) {
      s_.logCv.wait_for(lk, d, [&] { return s_.stopping; });
      return;
    }
    // An in-process client that gives up is noticed within a slice; the request is then served
    // at once, as the server would serve it after the wait.
    auto end = std::chrono::steady_clock::now() + d;
    // Nothing signals a change of gone_(), so it is polled. A 25 ms delay is waited in slices of
    // 10, 10 and 5 ms, the min() keeping the last one from overshooting. gone_() runs with s_.mu
    // held and must not lock it.
    while (!s_.stopping && !gone_()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= end) return;
      s_.logCv.wait_until(lk, std::min(end, now + std::chrono::milliseconds(10)));
    }
  }

  // A verified client certificate is tried first, then the Authorization header. Without a header
  // user_ stays null and the request goes on as anonymous, to be judged by authorize(); a header
  // that matches no user is refused with 401. The user is copied because user_ is read long after
  // this lock is released.
  void authenticate() {
    std::lock_guard lk(s_.mu);
    if (req_.ssl) {
      // The get0 call lends the certificate without adding a reference, so nothing is freed here.
      // A certificate that did not verify is passed over, and the Authorization header decides.
      if (X509* cert = SSL_get0_peer_certificate(req_.ssl)) {
        if (SSL_get_verify_result(req_.ssl) == X509_V_OK) {
          X509_NAME* subj = X509_get_subject_name(cert);
          char cn[256] = {0};
          X509_NAME_get_text_by_NID(subj, NID_commonName, cn, sizeof cn);
          auto it = s_.users.find(cn);
          if (it != s_.users.end()) {
            userCopy_ = it->second;
          } else {
            // A verified certificate with an unregistered CN is still a known identity. It becomes
            // a user without rules, so a refusal is a 403 that names it and not a 401.
            userCopy_ = FakeUser{cn, {}, {}, true};
          }
          user_ = &*userCopy_;
          return;
        }
      }
    }
    std::string auth = req_.get_header_value("Authorization");
    if (auth.empty()) return;  // anonymous
    if (auth.starts_with("Bearer ")) {
      std::string token = base::trimSpace(auth.substr(7));
      auto it = s_.tokens.find(token);
      if (it != s_.tokens.end()) {
        // Tokens map to a user name and not to the user itself, so the token carries whatever
        // rules that user has at this moment.
        userCopy_ = s_.users.at(it->second);
        user_ = &*userCopy_;
        return;
      }
    } else if (auth.starts_with("Basic ")) {
      auto dec = base64Decode(base::trimSpace(auth.substr(6)));
      if (dec) {
        // Only the first colon separates the parts, since a password may contain more: "dev:a:b"
        // is user dev with password a:b.
        auto colon = dec->find(':');
        if (colon != std::string::npos) {
          auto it = s_.basic.find(dec->substr(0, colon));
          if (it != s_.basic.end() && it->second.first == dec->substr(colon + 1)) {
            userCopy_ = s_.users.at(it->second.second);
            user_ = &*userCopy_;
            return;
          }
        }
      }
    }
    throw ApiError{401, "Unauthorized", "Unauthorized", nullptr};
  }

  std::string userName() const { return user_ ? user_->name : "system:anonymous"; }

  // Throws 403 when authorize() says no. The details name the object for a resource request, with
  // the plural resource as `kind`, and stay null for a plain path.
  void check(const Attributes& a) {
    if (!authorize(user_, a)) {
      Json d = nullptr;
      if (a.resourceRequest) {
        d = Json::object();
        if (!a.name.empty()) d["name"] = a.name;
        if (!a.group.empty()) d["group"] = a.group;
        d["kind"] = a.resource;
      }
      throw ApiError{403, "Forbidden", forbiddenMessage(userName(), a), d};
    }
  }

  std::string param(const std::string& k) const {
    return req_.has_param(k) ? req_.get_param_value(k) : "";
  }

  // Authorization comes before any lookup, so a user without rights gets 403 even for a type or
  // object that does not exist, and learns nothing about which ones do. From the lock below up to
  // the answer a request has the store to itself, which makes check-then-write sequences atomic;
  // accessReview() and a followed log let go of it earlier.
  void dispatch() {
    auto route = parseRoute(req_.path);
    if (!route) {
      Attributes a;
      a.resourceRequest = false;
      a.verb = base::toLower(req_.method);
      a.path = req_.path;
      check(a);
      nonResource();
      return;
    }
    Route& r = *route;
    Attributes a;
    a.verb = verbFor(req_.method, r, param("watch") == "true" || param("watch") == "1");
    a.group = r.group;
    a.resource = r.resourceName;
    a.subresource = r.subresource;
    a.name = r.name;
    a.ns = r.ns;
    // A Namespace object counts as lying inside itself, so a grant limited to namespace q can
    // cover GET /api/v1/namespaces/q.
    if (r.resourceName == "namespaces" && !r.name.empty()) a.ns = r.name;
    check(a);

    std::unique_lock lk(s_.mu);
    // Has to run before the lookups below, or a namespace whose termination time is over would
    // still be found.
    purgeTerminated();
    const ResourceType* t = s_.findType(r.group, r.version, r.resourceName);
    // A namespaced type needs a namespace in the path, except for a GET of the collection, which
    // lists across namespaces; a cluster-scoped type must not have one. GET /api/v1/pods is
    // served, while POST /api/v1/pods answers 404.
    bool scopeOK = t && (t->namespaced ? !r.ns.empty() || (req_.method == "GET" && r.collection())
                                       : r.ns.empty());
    if (!scopeOK) {
      throw ApiError{404, "NotFound", "the server could not find the requested resource",
                     Json::object()};
    }
    const std::string dryRun = param("dryRun");
    if (!dryRun.empty() && dryRun != "All") {
      throw badRequest("Invalid dry run value: unsupported dry run value \"" + dryRun + "\"");
    }
    // Read by the writing verbs: a dry run passes the same checks and gets an answer, but the
    // store keeps its old content.
    dry_ = dryRun == "All";
    if (t->resource == "selfsubjectaccessreviews") {
      if (req_.method != "POST" || !r.collection()) methodNotAllowed();
      lk.unlock();
      accessReview(*t);
      return;
    }
    if (a.verb == "watch") {
      throw ApiError{405, "MethodNotAllowed", "watch is not supported by this test server",
                     nullptr};
    }
    // Subresources must be settled before the verbs below, which look at the name alone. Without
    // this block a DELETE on pods/web/eviction would delete the pod web.
    if (!r.subresource.empty()) {
      if (t->resource == "pods" && r.subresource == "log" && req_.method == "GET") {
        podLog(lk, *t, r);
        return;
      }
      if (r.subresource == "status" && t->statusSubresource) {
        if (req_.method == "GET") {
          getObj(*t, r);
          return;
        }
        if (req_.method == "PUT") {
          updateStatus(*t, r);
          return;
        }
      }
      throw ApiError{404, "NotFound", "the server could not find the requested resource",
                     Json::object()};
    }
    if (req_.method == "GET" && r.collection()) return listObjs(*t, r);
    if (req_.method == "GET") return getObj(*t, r);
    if (req_.method == "POST" && r.collection()) return create(*t, r);
    if (req_.method == "PUT" && !r.collection()) return update(*t, r, parseBody());
    if (req_.method == "PATCH" && !r.collection()) return patch(*t, r);
    if (req_.method == "DELETE" && !r.collection()) return deleteObj(*t, r);
    if (req_.method == "DELETE") return deleteCollection(*t, r);
    methodNotAllowed();
  }

  [[noreturn]] void methodNotAllowed() {
    throw ApiError{405, "MethodNotAllowed",
                   "the server does not allow this method on the requested resource", nullptr};
  }

  // ----- discovery -----

  void nonResource() {
    const std::string& p = req_.path;
    // dispatch() calls this before taking its own lock, so it is taken here. The discovery helpers
    // read s_.types and s_.rv under it and must not lock again.
    std::lock_guard lk(s_.mu);
    if (p == "/version") {
      std::string gv = s_.opt.gitVersion;
      std::string major = "1", minor = "30";
      static const std::regex kVerRe(R"(^v(\d+)\.(\d+))");
      std::smatch m;
      // A gitVersion of v1.30.2 gives major 1 and minor 30. A text that does not start that way
      // keeps the two defaults above.
      if (std::regex_search(gv, m, kVerRe)) {
        major = m[1];
        minor = m[2];
      }
      reply(200, Json{{"major", major},
                      {"minor", minor},
                      {"gitVersion", gv},
                      {"gitCommit", "0000000000000000000000000000000000000000"},
                      {"gitTreeState", "clean"},
                      {"buildDate", "2024-06-01T00:00:00Z"},
                      {"goVersion", "go1.22.4"},
                      {"compiler", "gc"},
                      {"platform", "linux/amd64"}});
      return;
    }
    if (p == "/healthz" || p == "/livez" || p == "/readyz") {
      res_.status = 200;
      res_.set_content("ok", "text/plain");
      return;
    }
    if (p == "/api") {
      reply(200,
            Json{{"kind", "APIVersions"},
                 {"versions", {"v1"}},
                 {"serverAddressByClientCIDRs",
                  Json::array({{{"clientCIDR", "0.0.0.0/0"},
                                {"serverAddress", "127.0.0.1:" + std::to_string(s_.port)}}})}});
      return;
    }
    if (p == "/apis") {
      Json groups = Json::array();
      std::vector<std::string> seen;
      for (const auto& t : s_.types) {
        // The core group has an empty name and lives under /api, so it is left out here. `seen`
        // reduces a group with many types to one entry, placed where its first type stands.
        if (t.group.empty() || contains(seen, t.group)) continue;
        seen.push_back(t.group);
        groups.push_back(groupJson(t.group));
      }
      reply(200, Json{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}});
      return;
    }
    std::vector<std::string> seg;
    for (auto& s : base::split(p, '/')) {
      if (!s.empty()) seg.push_back(s);
    }
    if (seg.size() >= 2 && seg[0] == "openapi" && seg[1] == "v3") return openAPIv3(seg);
    if (seg.size() == 2 && seg[0] == "api") return resourceList("", seg[1]);
    if (seg.size() == 2 && seg[0] == "apis") {
      // A group that no type belongs to leaves the loop without an answer and ends in the 404
      // below.
      for (const auto& t : s_.types) {
        if (t.group == seg[1]) {
          Json g = groupJson(seg[1]);
          g["kind"] = "APIGroup";
          g["apiVersion"] = "v1";
          reply(200, g);
          return;
        }
      }
    }
    if (seg.size() == 3 && seg[0] == "apis") return resourceList(seg[1], seg[2]);
    throw ApiError{404, "NotFound", "the server could not find the requested resource",
                   Json::object()};
  }

  // Just enough OpenAPI v3 for kubectl to learn that the server validates fields itself (the
  // fieldValidation parameter on each kind's PATCH), so it skips client-side schema checks.
  void openAPIv3(const std::vector<std::string>& seg) {
    if (seg.size() == 2) {
      Json paths = Json::object();
      for (const auto& t : s_.types) {
        // Types that share a group and version write the same key, so the index holds one entry
        // per pair, such as api/v1 or apis/apps/v1. The hash is the store's current resource
        // version, so the URL changes after writes and a client that caches by URL fetches the
        // document again.
        std::string p = t.group.empty() ? "api/" + t.version : "apis/" + t.gv();
        paths[p] = {{"serverRelativeURL", "/openapi/v3/" + p + "?hash=" + std::to_string(s_.rv)}};
      }
      reply(200, Json{{"paths", paths}});
      return;
    }
    std::string group, version;
    if (seg.size() == 4 && seg[2] == "api") {
      version = seg[3];
    } else if (seg.size() == 5 && seg[2] == "apis") {
      group = seg[3];
      version = seg[4];
    } else {
      throw ApiError{404, "NotFound", "the server could not find the requested resource",
                     Json::object()};
    }
    Json paths = Json::object();
    bool any = false;
    for (const auto& t : s_.types) {
      if (t.group != group || t.version != version) continue;
      any = true;
      std::string base = group.empty() ? "/api/" + version : "/apis/" + group + "/" + version;
      // The braces are literal path templates of OpenAPI. For deployments the result is
      // /apis/apps/v1/namespaces/{namespace}/deployments/{name}; a cluster-scoped type has no
      // namespace part.
      std::string item =
          base + (t.namespaced ? "/namespaces/{namespace}/" : "/") + t.resource + "/{name}";
      Json gvk = {{"group", t.group}, {"version", t.version}, {"kind", t.kind}};
      Json params = Json::array(
          {{{"name", "dryRun"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
           {{"name", "fieldValidation"}, {"in", "query"}, {"schema", {{"type", "string"}}}}});
      Json op = {{"x-kubernetes-group-version-kind", gvk},
                 {"parameters", params},
                 {"responses", {{"200", {{"description", "OK"}}}}}};
      paths[item] = {{"put", op}, {"patch", op}};
    }
    if (!any) {
      throw ApiError{404, "NotFound", "the server could not find the requested resource",
                     Json::object()};
    }
    reply(200, Json{{"openapi", "3.0.0"},
                    {"info", {{"title", "Kubernetes"}, {"version", s_.opt.gitVersion}}},
                    {"paths", paths},
                    {"components", Json::object()}});
  }

  Json groupJson(const std::string& group) {
    Json versions = Json::array();
    std::vector<std::string> seen;
    for (const auto& t : s_.types) {
      if (t.group != group || contains(seen, t.version)) continue;
      seen.push_back(t.version);
      versions.push_back({{"groupVersion", t.gv()}, {"version", t.version}});
    }
    // The version of the group's first type is the preferred one. versions[0] needs the group to
    // have at least one type, which holds for both callers because they take the name from
    // s_.types or have just found it there.
    return Json{{"name", group}, {"versions", versions}, {"preferredVersion", versions[0]}};
  }

  void resourceList(const std::string& group, const std::string& version) {
    Json resources = Json::array();
    bool any = false;
    for (const auto& t : s_.types) {
      if (t.group != group || t.version != version) continue;
      any = true;
      Json r = {{"name", t.resource},
                {"singularName", t.singular},
                {"namespaced", t.namespaced},
                {"kind", t.kind},
                {"verbs", t.verbs}};
      if (!t.shortNames.empty()) r["shortNames"] = t.shortNames;
      resources.push_back(r);
      // A subresource is listed as an entry of its own, named after its parent with a slash, and
      // shares the parent's kind.
      if (t.statusSubresource) {
        resources.push_back({{"name", t.resource + "/status"},
                             {"singularName", ""},
                             {"namespaced", t.namespaced},
                             {"kind", t.kind},
                             {"verbs", {"get", "patch", "update"}}});
      }
      if (t.resource == "pods") {
        resources.push_back({{"name", "pods/log"},
                             {"singularName", ""},
                             {"namespaced", true},
                             {"kind", "Pod"},
                             {"verbs", {"get"}}});
      }
    }
    if (!any) {
      throw ApiError{404, "NotFound", "the server could not find the requested resource",
                     Json::object()};
    }
    // The core group is written as the bare version, "v1", and a named one as "apps/v1".
    reply(200, Json{{"kind", "APIResourceList"},
                    {"apiVersion", "v1"},
                    {"groupVersion", group.empty() ? version : group + "/" + version},
                    {"resources", resources}});
  }

  // ----- access reviews -----

  void accessReview(const ResourceType& t) {
    Json body = parseBody();
    Attributes a;
    // Fields missing from the body are read as empty strings and handed to authorize() that way. A
    // review with neither kind of attributes has no question to answer and is refused.
    if (const Json* ra = path(body, {"spec", "resourceAttributes"}); ra && ra->is_object()) {
      a.verb = str(*ra, "verb");
      a.group = str(*ra, "group");
      a.resource = str(*ra, "resource");
      a.subresource = str(*ra, "subresource");
      a.name = str(*ra, "name");
      a.ns = str(*ra, "namespace");
    } else if (const Json* nr = path(body, {"spec", "nonResourceAttributes"});
               nr && nr->is_object()) {
      a.resourceRequest = false;
      a.verb = str(*nr, "verb");
      a.path = str(*nr, "path");
    } else {
      throw invalid(t, "", "spec.resourceAttributes", "FieldValueRequired",
                    "Required value: exactly one of nonResourceAttributes or resourceAttributes "
                    "must be specified");
    }
    // The same function that check() enforces gives the answer, so a review and the request it
    // asks about agree as long as the rules stay the same.
    bool allowed = authorize(user_, a);
    // The spec is echoed and only the status is computed. Nothing is stored, so the answer has no
    // name, uid or resource version, and a dry run gives the same result.
    Json out = {{"kind", "SelfSubjectAccessReview"},
                {"apiVersion", "authorization.k8s.io/v1"},
                {"metadata", {{"creationTimestamp", nullptr}}},
                {"spec", body.contains("spec") ? body["spec"] : Json::object()},
                {"status", {{"allowed", allowed}}}};
    reply(201, out);
  }

  // ----- reads -----

  void getObj(const ResourceType& t, const Route& r) {
    Json* o = s_.findObj(t, r.ns, r.name);
    if (!o) throw notFound(t, r.name);
    reply(200, withTypeMeta(t, *o));
  }

  Json withTypeMeta(const ResourceType& t, const Json& o) {
    // Kind and apiVersion come from the type that was asked for, so the answer is consistent even
    // if the stored object lacks them or carries others.
    Json out = {{"kind", t.kind}, {"apiVersion", t.gv()}};
    for (auto& [k, v] : o.items()) {
      if (k != "kind" && k != "apiVersion") out[k] = v;
    }
    return out;
  }

  void listObjs(const ResourceType& t, const Route& r) {
    // Paging keeps no state on the server: the continue token is the base64 of the last key
    // returned, and the next page takes the keys after it in the store's sorted order. Objects
    // added or removed between pages therefore do not shift the position. With 5 matches and limit
    // 2 the pages hold 2, 2 and 1 items, with remainingItemCount 3, then 1, then no token.
    auto labels = parseLabelSelector(param("labelSelector"));
    auto fields = parseFieldSelector(param("fieldSelector"), t);
    long limit = 0;
    if (!param("limit").empty()) {
      try {
        limit = std::stol(param("limit"));
      } catch (...) {
        throw badRequest("invalid limit");
      }
    }
    std::string after;
    if (!param("continue").empty()) {
      auto dec = base64Decode(param("continue"));
      if (!dec) {
        throw ApiError{400, "BadRequest", "continue key is not valid: illegal base64 data",
                       nullptr};
      }
      after = *dec;
    }
    Json items = Json::array();
    std::string lastKey;
    long remaining = 0;
    auto it = s_.store.find(t.key());
    if (it != s_.store.end()) {
      for (const auto& [key, obj] : it->second) {
        if (!after.empty() && key <= after) continue;
        if (!r.ns.empty() && str(obj["metadata"], "namespace") != r.ns) continue;
        if (!labelsMatch(labels, obj) || !fieldsMatch(fields, obj)) continue;
        // Once the page is full the loop goes on just to count further matches, since that count
        // decides whether a continue token is sent. A limit of 0 or none puts everything on one
        // page.
        if (limit > 0 && static_cast<long>(items.size()) >= limit) {
          ++remaining;
          continue;
        }
        Json item = obj;
        // The real server leaves kind and apiVersion out of the items of built-in lists and keeps
        // them on custom resources; clients have to cope with both.
        if (!t.custom) {
          item.erase("kind");
          item.erase("apiVersion");
        } else {
          item = withTypeMeta(t, obj);
        }
        items.push_back(std::move(item));
        lastKey = key;
      }
    }
    Json meta = {{"resourceVersion", std::to_string(s_.rv)}};
    if (remaining > 0) {
      meta["continue"] = base64Encode(lastKey);
      meta["remainingItemCount"] = remaining;
    }
    reply(200, Json{{"kind", t.kind + "List"},
                    {"apiVersion", t.gv()},
                    {"metadata", meta},
                    {"items", items}});
  }

  // ----- writes -----

  Json parseBody() {
    std::string ct = req_.get_header_value("Content-Type");
    // A request without a Content-Type is read as JSON. The search is for a part of the text, so
    // "application/json; charset=utf-8" passes too.
    if (!ct.empty() && ct.find("json") == std::string::npos) {
      throw ApiError{415, "UnsupportedMediaType",
                     "the body of the request was in an unknown format - accepted media types "
                     "include: application/json, application/yaml",
                     nullptr};
    }
    try {
      Json j = Json::parse(req_.body);
      if (!j.is_object()) throw badRequest("Object 'Kind' is missing in '" + req_.body + "'");
      return j;
    } catch (const Json::exception& e) {
      throw badRequest(std::string("couldn't get version/kind; json parse error: ") + e.what());
    }
  }

  void checkKind(const ResourceType& t, const Json& body) {
    std::string kind = str(body, "kind");
    // A missing kind is accepted, as create() and update() fill it in from the type; only a
    // contradicting one is refused.
    if (!kind.empty() && kind != t.kind) {
      throw badRequest("the server rejected our request due to an error in our request: kind " +
                       kind + " does not match the expected kind " + t.kind);
    }
  }

  void checkName(const ResourceType& t, const std::string& name) {
    static const std::regex kSubdomain(
        R"([a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*)");
    static const std::regex kLabel(R"([a-z0-9]([-a-z0-9]*[a-z0-9])?)");
    bool isNs = t.resource == "namespaces";
    // A namespace name must be a single label of at most 63 characters, other names may be dotted
    // and reach 253: "team.a" suits a Secret but not a Namespace. regex_match covers the whole
    // name, so no anchors are needed.
    bool ok = isNs ? (name.size() <= 63 && std::regex_match(name, kLabel))
                   : (name.size() <= 253 && std::regex_match(name, kSubdomain));
    // Overrides the result above: custom resources and CRDs need only a name that is not empty.
    if (t.custom || t.resource == "customresourcedefinitions") ok = !name.empty();
    if (!ok) {
      std::string what =
          isNs ? "a lowercase RFC 1123 label must consist of lower case alphanumeric "
                 "characters or '-', and must start and end with an alphanumeric character"
               : "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric "
                 "characters, '-' or '.', and must start and end with an alphanumeric character";
      throw invalid(t, name, "metadata.name", "FieldValueInvalid",
                    "Invalid value: \"" + name + "\": " + what);
    }
  }

  // Hooks run in the order they were registered, each seeing the changes of the one before. s_.mu
  // is held meanwhile, so a hook that tried to lock it would deadlock. Their result is stored
  // without another validation.
  void runHooks(const ResourceType& t, Json& obj) {
    auto it = s_.hooks.find(t.key());
    if (it == s_.hooks.end()) return;
    for (auto& h : it->second) h(obj);
  }

  void create(const ResourceType& t, const Route& r) {
    // The order of the checks decides which error a client sees: body, name, namespace, then
    // duplicates. After them come the server's own fields, the defaults and the validation. The
    // object enters the store only when all of this has passed, so a refused create adds nothing.
    Json body = parseBody();
    checkKind(t, body);
    if (!body.contains("metadata") || !body["metadata"].is_object()) {
      body["metadata"] = Json::object();
    }
    if (t.namespaced) {
      std::string bodyNs = str(body["metadata"], "namespace");
      // The URL decides the namespace. The body may repeat it or leave it out, but not contradict
      // it.
      if (!bodyNs.empty() && bodyNs != r.ns) {
        throw badRequest(
            "the namespace of the provided object does not match the namespace sent on the "
            "request");
      }
      body["metadata"]["namespace"] = r.ns;
    } else {
      body["metadata"].erase("namespace");
    }
    std::string name = str(body["metadata"], "name");
    // generateName counts only when there is no name: "job-" becomes "job-" plus a random suffix.
    // The name is made before the checks below, so a clash is reported as AlreadyExists and not
    // retried.
    if (name.empty() && !str(body["metadata"], "generateName").empty()) {
      name = str(body["metadata"], "generateName") + randomSuffix();
      body["metadata"]["name"] = name;
    }
    if (name.empty()) {
      throw invalid(t, "", "metadata.name", "FieldValueRequired",
                    "Required value: name or generateName is required");
    }
    checkName(t, name);
    if (t.namespaced) {
      const ResourceType* nsType = s_.findType("", "v1", "namespaces");
      // A terminating namespace still has its object, so finding it is not enough: a missing
      // namespace answers 404, a terminating one 403.
      if (!s_.findObj(*nsType, "", r.ns)) throw notFound(*nsType, r.ns);
      if (s_.terminating.count(r.ns)) {
        throw ApiError{403, "Forbidden",
                       t.qualified() + " \"" + name +
                           "\" is forbidden: unable to create new content in namespace " + r.ns +
                           " because it is being terminated",
                       details(t, name)};
      }
    }
    // Must come before the general duplicate check. The namespace object still exists, so that
    // check would match as well and hide that it is being deleted.
    if (t.resource == "namespaces" && s_.terminating.count(name)) {
      throw ApiError{409, "AlreadyExists",
                     "object is being deleted: namespaces \"" + name + "\" already exists",
                     details(t, name)};
    }
    if (s_.findObj(t, r.ns, name)) {
      throw ApiError{409, "AlreadyExists", t.qualified() + " \"" + name + "\" already exists",
                     details(t, name)};
    }
    body["kind"] = t.kind;
    body["apiVersion"] = t.gv();
    // Fields the server owns replace or drop what the client sent, so an object read from a server
    // can be created again without its old identity clinging to it.
    body["metadata"]["uid"] = newUID();
    body["metadata"]["creationTimestamp"] = s_.nowText();
    body["metadata"].erase("resourceVersion");
    body["metadata"].erase("deletionTimestamp");
    if (t.hasGeneration()) body["metadata"]["generation"] = 1;
    // A client cannot set the status while creating an object of a type with a status subresource;
    // CRDs are exempt here. The defaults follow this line, so a status they fill in survives.
    if (t.statusSubresource && t.resource != "customresourcedefinitions") body.erase("status");
    // Defaults go first so that validate() sees the final object, including Secret stringData
    // already folded into data.
    s_.applyDefaults(t, body, nullptr);
    validate(t, name, body, nullptr, r.ns);
    // A dry run skips everything in this block, hooks included. Its answer has a uid and a
    // creation time but no resourceVersion, since none was taken.
    if (!dry_) {
      body["metadata"]["resourceVersion"] = s_.nextRV();
      runHooks(t, body);
      if (t.resource == "customresourcedefinitions") s_.registerCRD(body);
      s_.store[t.key()][FakeKubeAPI::State::objKey(t.namespaced ? r.ns : "", name)] = body;
      if (t.resource == "namespaces") addDefaultServiceAccount(name);
    }
    reply(201, withTypeMeta(t, body));
  }

  // Serves PUT directly and PATCH through patch(). The body replaces the stored object after the
  // parts a client may not change are put back: uid, creation time and, for types with a status
  // subresource, the status.
  void update(const ResourceType& t, const Route& r, Json body) {
    checkKind(t, body);
    Json* old = s_.findObj(t, r.ns, r.name);
    if (!old) throw notFound(t, r.name);
    if (!body.contains("metadata") || !body["metadata"].is_object()) {
      body["metadata"] = Json::object();
    }
    std::string name = str(body["metadata"], "name");
    if (name.empty()) name = r.name;
    if (name != r.name) {
      throw badRequest("the name of the object (" + name +
                       ") does not match the name on the URL (" + r.name + ")");
    }
    body["metadata"]["name"] = name;
    if (t.namespaced) {
      std::string bodyNs = str(body["metadata"], "namespace");
      if (!bodyNs.empty() && bodyNs != r.ns) {
        throw badRequest(
            "the namespace of the provided object does not match the namespace sent on the "
            "request");
      }
      body["metadata"]["namespace"] = r.ns;
    }
    std::string rv = str(body["metadata"], "resourceVersion");
    std::string oldRV = pathStr(*old, {"metadata", "resourceVersion"});
    // Optimistic locking: a body read at version 7 is refused once the stored object has moved to
    // 8, so the other writer's change is not lost. A body without a version overwrites
    // unconditionally.
    if (!rv.empty() && rv != oldRV) {
      throw ApiError{409, "Conflict",
                     "Operation cannot be fulfilled on " + t.qualified() + " \"" + name +
                         "\": the object has been modified; please apply your changes to the "
                         "latest version and try again",
                     details(t, name)};
    }
    body["kind"] = t.kind;
    body["apiVersion"] = t.gv();
    body["metadata"]["uid"] = (*old)["metadata"]["uid"];
    body["metadata"]["creationTimestamp"] = (*old)["metadata"]["creationTimestamp"];
    // The stored status wins, and its absence too, so a status sent here has no effect for these
    // types; updateStatus() is the way to change it.
    if (t.statusSubresource) {
      if (old->contains("status")) {
        body["status"] = (*old)["status"];
      } else {
        body.erase("status");
      }
    }
    s_.applyDefaults(t, body, old);
    validate(t, name, body, old, r.ns);
    if (t.resource == "statefulsets") {
      // Compares copies of both specs with the changeable fields taken out, so any difference left
      // is a forbidden one: replicas going from 1 to 3 passes, a new serviceName does not. It runs
      // after applyDefaults(), or a defaulted field that the client left out would look like a
      // change.
      Json a = body.contains("spec") ? body["spec"] : Json::object();
      Json b = old->contains("spec") ? (*old)["spec"] : Json::object();
      for (const auto& f : kMutableStatefulSetFields) {
        a.erase(f);
        b.erase(f);
      }
      if (a != b) {
        throw invalid(t, name, "spec", "FieldValueForbidden",
                      "Forbidden: updates to statefulset spec for fields other than 'replicas', "
                      "'ordinals', 'template', 'updateStrategy', "
                      "'persistentVolumeClaimRetentionPolicy' and 'minReadySeconds' are "
                      "forbidden");
      }
    }
    if (t.hasGeneration()) {
      // Only a change of the spec raises the generation: an object at 4 goes to 5 for a new spec
      // and stays at 4 for a new label. An object stored without a number is treated as being at
      // 1.
      long gen = 1;
      if (const Json* g = path(*old, {"metadata", "generation"}); g && g->is_number()) {
        gen = g->get<long>();
      }
      bool specChanged = body.value("spec", Json()) != old->value("spec", Json());
      body["metadata"]["generation"] = specChanged ? gen + 1 : gen;
    }
    if (!dry_) {
      body["metadata"]["resourceVersion"] = s_.nextRV();
      runHooks(t, body);
      if (t.resource == "customresourcedefinitions") s_.registerCRD(body);
      *old = body;
    } else {
      // A dry run answers with the version that is still current, whatever the body carried.
      body["metadata"]["resourceVersion"] = oldRV;
    }
    reply(200, withTypeMeta(t, body));
  }

  void updateStatus(const ResourceType& t, const Route& r) {
    Json body = parseBody();
    Json* old = s_.findObj(t, r.ns, r.name);
    if (!old) throw notFound(t, r.name);
    std::string rv = pathStr(body, {"metadata", "resourceVersion"});
    if (!rv.empty() && rv != pathStr(*old, {"metadata", "resourceVersion"})) {
      throw ApiError{409, "Conflict",
                     "Operation cannot be fulfilled on " + t.qualified() + " \"" + r.name +
                         "\": the object has been modified; please apply your changes to the "
                         "latest version and try again",
                     details(t, r.name)};
    }
    // Only the status is taken from the body; changes to spec or metadata sent along are ignored.
    // Neither defaults nor hooks run here, and the generation stays as it is.
    Json updated = *old;
    if (body.contains("status")) updated["status"] = body["status"];
    if (!dry_) {
      updated["metadata"]["resourceVersion"] = s_.nextRV();
      *old = updated;
    }
    reply(200, withTypeMeta(t, updated));
  }

  void patch(const ResourceType& t, const Route& r) {
    Json* old = s_.findObj(t, r.ns, r.name);
    if (!old) throw notFound(t, r.name);
    std::string ct = req_.get_header_value("Content-Type");
    Json patchDoc;
    try {
      patchDoc = Json::parse(req_.body);
    } catch (const Json::exception& e) {
      throw badRequest(std::string("error decoding patch: ") + e.what());
    }
    // The patch works on a copy, so one that fails halfway leaves the stored object untouched.
    Json next = *old;
    try {
      // JSON Patch is a list of operations, and a failing one, such as a "test" that does not
      // hold, throws and answers 422. In a merge patch null removes a key and an array replaces
      // the old one whole. The second search also matches strategic-merge-patch+json, which is
      // applied by those same merge rules.
      if (ct.find("json-patch+json") != std::string::npos) {
        next = old->patch(patchDoc);
      } else if (ct.find("merge-patch+json") != std::string::npos) {
        next.merge_patch(patchDoc);
      } else {
        throw ApiError{415, "UnsupportedMediaType",
                       "the body of the request was in an unknown format - accepted media types "
                       "include: application/json-patch+json, application/merge-patch+json, "
                       "application/strategic-merge-patch+json",
                       nullptr};
      }
    } catch (const Json::exception& e) {
      throw ApiError{422, "Invalid", std::string("the patch could not be applied: ") + e.what(),
                     nullptr};
    }
    // The copy still has the stored resourceVersion, so the conflict check passes unless the patch
    // sets a version of its own, which then acts as a lock. The patched object meets the same
    // checks, defaults and hooks as a PUT.
    update(t, r, std::move(next));
  }

  void removeObject(const ResourceType& t, const std::string& ns, const std::string& name) {
    // The object must exist, as operator[] would otherwise insert a null one; callers have looked
    // it up first. It is copied before the erase because unregisterCRD() needs its content
    // afterwards.
    auto& m = s_.store[t.key()];
    Json obj = m[FakeKubeAPI::State::objKey(t.namespaced ? ns : "", name)];
    m.erase(FakeKubeAPI::State::objKey(t.namespaced ? ns : "", name));
    if (t.resource == "namespaces") {
      // Everything inside the namespace goes with it, whatever its type. Cluster-scoped objects
      // have no metadata.namespace, so they do not match.
      for (auto& [key, objs] : s_.store) {
        std::erase_if(
            objs, [&](const auto& kv) { return str(kv.second["metadata"], "namespace") == name; });
      }
    } else if (t.resource == "customresourcedefinitions") {
      s_.unregisterCRD(obj, true);
    } else if (t.resource == "pods") {
      // The slash after the name keeps the pod web from taking the logs of web-1 along. Followers
      // are woken because a vanished log entry is their sign to end the stream.
      std::erase_if(s_.logs,
                    [&](const auto& kv) { return kv.first.starts_with(ns + "/" + name + "/"); });
      s_.logCv.notify_all();
    }
  }

  void deleteObj(const ResourceType& t, const Route& r) {
    Json* o = s_.findObj(t, r.ns, r.name);
    if (!o) throw notFound(t, r.name);
    if (t.resource == "namespaces") {
      if (s_.terminating.count(r.name)) {
        throw ApiError{409, "Conflict",
                       "Operation cannot be fulfilled on namespaces \"" + r.name +
                           "\": The system is ensuring all content is removed from this "
                           "namespace.  Upon completion, this namespace will automatically be "
                           "purged by the system.",
                       details(t, r.name)};
      }
      // Deleting a namespace only marks it and sets a deadline; purgeTerminated() removes it
      // later. Until then reads show it as Terminating, create() refuses new content, and a second
      // delete gets the conflict above.
      Json terminating = *o;
      terminating["metadata"]["deletionTimestamp"] = s_.nowText();
      terminating["status"] = {{"phase", "Terminating"}};
      if (!dry_) {
        terminating["metadata"]["resourceVersion"] = s_.nextRV();
        *o = terminating;
        s_.terminating[r.name] = std::chrono::steady_clock::now() + s_.opt.namespaceTermination;
      }
      reply(200, withTypeMeta(t, terminating));
      return;
    }
    // Copied before the removal, since `o` points into the store and dangles afterwards.
    Json out = withTypeMeta(t, *o);
    if (!dry_) removeObject(t, r.ns, r.name);
    reply(200, out);
  }

  // Namespaces whose termination is over go, with everything in them (lock held).
  void purgeTerminated() {
    // Runs at the start of resource requests and not on a timer, so an expired namespace goes with
    // the next such request. With a termination time of 500 ms, a request 300 ms after the delete
    // still finds it and one after 600 ms does not.
    auto now = std::chrono::steady_clock::now();
    const ResourceType* nsType = s_.findType("", "v1", "namespaces");
    for (auto it = s_.terminating.begin(); it != s_.terminating.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      // The object may already be gone by another way, so it is looked up first. removeObject()
      // leaves s_.terminating alone, which keeps the iterator valid for the erase below.
      if (s_.findObj(*nsType, "", it->first)) removeObject(*nsType, "", it->first);
      it = s_.terminating.erase(it);
    }
  }

  // The service-account controller's part: every new namespace has a "default" ServiceAccount.
  void addDefaultServiceAccount(const std::string& ns) {
    const ResourceType* saType = s_.findType("", "v1", "serviceaccounts");
    if (s_.findObj(*saType, ns, "default")) return;
    // Stored directly, without defaults, validation or hooks, so a hook registered for
    // ServiceAccounts does not see this one. It takes its own resource version, after the
    // namespace's.
    s_.store[saType->key()][FakeKubeAPI::State::objKey(ns, "default")] =
        Json{{"apiVersion", "v1"},
             {"kind", "ServiceAccount"},
             {"metadata",
              {{"name", "default"},
               {"namespace", ns},
               {"uid", newUID()},
               {"resourceVersion", s_.nextRV()},
               {"creationTimestamp", s_.nowText()}}}};
  }

  // What the real server refuses before storing: Secret data that is not base64 (a decoding
  // error, 400) or not the JSON its type needs, a Secret's type changed, a role that grants
  // more than its author holds.
  void validate(const ResourceType& t, const std::string& name, const Json& body, const Json* old,
                const std::string& ns) {
    if (t.resource == "secrets") {
      validateSecret(t, name, body, old);
    } else if (t.group == "rbac.authorization.k8s.io" &&
               (t.resource == "roles" || t.resource == "clusterroles")) {
      // A Role is measured against what its author holds in that namespace. A ClusterRole passes
      // an empty namespace, as it can grant anywhere.
      checkEscalation(t, name, body, t.resource == "roles" ? ns : "");
    } else if (t.group == "rbac.authorization.k8s.io" &&
               (t.resource == "rolebindings" || t.resource == "clusterrolebindings")) {
      checkBinding(t, name, body, t.resource == "rolebindings" ? ns : "");
    }
  }

  // Binding a role needs the `bind` verb on it, or holding everything it grants.
  void checkBinding(const ResourceType& t, const std::string& name, const Json& body,
                    const std::string& ns) {
    std::string kind = pathStr(body, {"roleRef", "kind"});
    std::string roleName = pathStr(body, {"roleRef", "name"});
    std::string resource = kind == "ClusterRole" ? "clusterroles" : "roles";
    Attributes bind{true, "bind", "rbac.authorization.k8s.io", resource, "", roleName, ns, ""};
    if (authorize(user_, bind)) return;
    const ResourceType* roleType = s_.findType("rbac.authorization.k8s.io", "v1", resource);
    // A RoleBinding may refer to a ClusterRole, which is looked up without a namespace. What it
    // grants is still judged in the binding's namespace below, because that is as far as the
    // binding reaches.
    const Json* role =
        roleType ? s_.findObj(*roleType, kind == "ClusterRole" ? "" : ns, roleName) : nullptr;
    // Without `bind` the server must look at the role; one that is not there (a dry run before
    // it was created) is refused, worded as the real server does: the binding's resource with
    // the role's name.
    if (!role) throw notFound(t, roleName);
    checkEscalation(t, name, *role, ns);
  }

  void validateSecret(const ResourceType& t, const std::string& name, const Json& body,
                      const Json* old) {
    const Json* data = path(body, {"data"});
    if (data && data->is_object()) {
      for (const auto& [key, value] : data->items()) {
        // A value that is not a string is treated as empty here and so raises no base64 error.
        std::string text = value.is_string() ? value.get<std::string>() : "";
        if (auto at = base64Error(text)) {
          throw badRequest(
              "Secret in version \"v1\" cannot be handled as a Secret: illegal "
              "base64 data at input byte " +
              std::to_string(*at));
        }
      }
    }
    std::string type = str(body, "type");
    // Checked only on update, where `old` is set. The new type has been through applyDefaults() by
    // now, and leaving the field empty when the stored one is not counts as a change too.
    if (old && type != str(*old, "type")) {
      throw invalid(t, name, "type", "FieldValueInvalid",
                    "Invalid value: \"" + type + "\": field is immutable");
    }
    if (type == "kubernetes.io/dockerconfigjson") {
      const Json* cfg = data && data->is_object() && data->contains(".dockerconfigjson")
                            ? &(*data)[".dockerconfigjson"]
                            : nullptr;
      if (!cfg) {
        throw invalid(t, name, "data[.dockerconfigjson]", "FieldValueRequired", "Required value");
      }
      // The content is checked in two steps, base64 and then JSON, and a failure in either is
      // reported against the same field. Decoded text "abc" gives "invalid character 'a' looking
      // for beginning of value".
      auto decoded = base64Decode(cfg->is_string() ? cfg->get<std::string>() : "");
      if (!decoded || !Json::accept(*decoded)) {
        // Go's JSON decoder words the common case so; other errors are only approximated.
        std::string text = decoded ? *decoded : "";
        size_t at = text.find_first_not_of(" \t\r\n");
        std::string why = at == std::string::npos
                              ? "unexpected end of JSON input"
                              : "invalid character '" + std::string(1, text[at]) +
                                    "' looking for beginning of value";
        throw invalid(t, name, "data[.dockerconfigjson]", "FieldValueInvalid",
                      "Invalid value: \"<secret contents redacted>\": " + why);
      }
    }
  }

  // Where standard base64 decoding fails, at the byte Go's decoder names; nullopt when it
  // does not.
  static std::optional<size_t> base64Error(const std::string& in) {
    // The standard alphabet only: '-' and '_' of the URL variant are errors, so "YW-j" fails at
    // byte 2.
    auto valid = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    };
    auto skipNewlines = [&](size_t& si) {
      while (si < in.size() && (in[si] == '\n' || in[si] == '\r')) ++si;
    };
    size_t si = 0;
    while (true) {
      // Each round reads one group of four characters. Line breaks are skipped without counting,
      // so wrapped base64 passes.
      for (int j = 0; j < 4;) {
        if (si == in.size()) {
          // Ending between groups is a clean end. Ending inside one is reported at the start of
          // the incomplete group: "YWJ" stops with si = 3 and j = 3, which gives 0.
          if (j == 0) return std::nullopt;
          return si - static_cast<size_t>(j);
        }
        char c = in[si++];
        if (c == '\n' || c == '\r') continue;
        if (valid(c)) {
          ++j;
          continue;
        }
        // Padding may stand only in the third or fourth place. "Y=" has one character before it
        // and fails at byte 1.
        if (c != '=' || j < 2) return si - 1;
        // Two characters need two padding signs, possibly with line breaks between them. "YW="
        // ends too early and gives 3, the length; "YW=x" gives 2, the place of the lone sign.
        if (j == 2) {
          skipNewlines(si);
          if (si == in.size()) return in.size();
          if (in[si] != '=') return si - 1;
          ++si;
        }
        skipNewlines(si);
        // Padding closes the data, so anything but line breaks after it is an error: "YW==x" gives
        // 4.
        if (si < in.size()) return si;
        return std::nullopt;
      }
    }
  }

  void checkEscalation(const ResourceType& t, const std::string& name, const Json& body,
                       const std::string& ns) {
    // checkBinding() comes here too, with the role's rules but the binding's type. The `escalate`
    // verb excuses the author of a role only, as a binding has had its chance with `bind`.
    bool binding = t.resource == "rolebindings" || t.resource == "clusterrolebindings";
    Attributes escalate{true, "escalate", t.group, t.resource, "", name, ns, ""};
    if (!binding && authorize(user_, escalate)) return;
    std::string missing;
    const Json* rules = path(body, {"rules"});
    if (!rules || !rules->is_array()) return;
    auto strings = [](const Json& rule, const char* key) {
      std::vector<std::string> out;
      if (rule.contains(key) && rule[key].is_array()) {
        for (const auto& v : rule[key]) {
          if (v.is_string()) out.push_back(v.get<std::string>());
        }
      }
      return out;
    };
    for (const auto& rule : *rules) {
      auto names = strings(rule, "resourceNames");
      // An empty name stands for a rule without resourceNames, so the author must hold the right
      // without a limit to certain names.
      if (names.empty()) names.push_back("");
      for (const auto& group : strings(rule, "apiGroups")) {
        for (const auto& resource : strings(rule, "resources")) {
          std::vector<std::string> denied;
          for (const auto& verb : strings(rule, "verbs")) {
            // Every name must be covered. The first one that is not puts the verb on the list, and
            // the break keeps it from being listed again for the others.
            for (const auto& n : names) {
              Attributes a{true, verb, group, resource, "", n, ns, ""};
              // A subresource is written into the rule's resource but asked for separately:
              // "pods/log" becomes resource pods and subresource log.
              if (auto slash = resource.find('/'); slash != std::string::npos) {
                a.resource = resource.substr(0, slash);
                a.subresource = resource.substr(slash + 1);
              }
              if (!authorize(user_, a)) {
                denied.push_back("\"" + verb + "\"");
                break;
              }
            }
          }
          if (!denied.empty()) {
            // One line per group and resource, holding just the verbs that are lacking. An author
            // with only `get` on pods who grants get and delete sees {APIGroups:[""],
            // Resources:["pods"], Verbs:["delete"]}.
            missing += "\n{APIGroups:[\"" + group + "\"], Resources:[\"" + resource +
                       "\"], Verbs:[" + base::join(denied, " ") + "]}";
          }
        }
      }
    }
    if (!missing.empty()) {
      throw ApiError{403, "Forbidden",
                     t.qualified() + " \"" + name + "\" is forbidden: user \"" + userName() +
                         "\" (groups=[\"system:authenticated\"]) is attempting to grant RBAC "
                         "permissions not currently held:" +
                         missing,
                     details(t, name)};
    }
  }

  void deleteCollection(const ResourceType& t, const Route& r) {
    auto labels = parseLabelSelector(param("labelSelector"));
    auto fields = parseFieldSelector(param("fieldSelector"), t);
    Json items = Json::array();
    // The victims are gathered first, because removeObject() erases from the map this loop walks
    // through.
    std::vector<std::pair<std::string, std::string>> victims;
    for (const auto& [key, obj] : s_.store[t.key()]) {
      std::string ns = str(obj["metadata"], "namespace");
      if (!r.ns.empty() && ns != r.ns) continue;
      if (!labelsMatch(labels, obj) || !fieldsMatch(fields, obj)) continue;
      items.push_back(obj);
      victims.emplace_back(ns, str(obj["metadata"], "name"));
    }
    if (!dry_) {
      for (const auto& [ns, name] : victims) removeObject(t, ns, name);
    }
    reply(200, Json{{"kind", t.kind + "List"},
                    {"apiVersion", t.gv()},
                    {"metadata", {{"resourceVersion", std::to_string(s_.rv)}}},
                    {"items", items}});
  }

  // ----- pod logs -----

  static const Json& pathOr(const Json& j, const char* key) {
    // Returns a reference into `j` or to a static empty object, so callers can chain lookups
    // without null checks but must not keep the result longer than `j`.
    static const Json kEmpty = Json::object();
    return j.is_object() && j.contains(key) && j[key].is_object() ? j[key] : kEmpty;
  }

  // The kubelet's refusal for a container that has no log to show, judged by its status as the
  // kubelet judges it; nullopt when it has one.
  static std::optional<std::string> kubeletRefusal(const Json& pod, const std::string& podName,
                                                   const std::string& container, bool previous) {
    const Json* found = nullptr;
    for (const char* field : {"containerStatuses", "initContainerStatuses"}) {
      if (const Json* list = path(pod, {"status", field}); list && list->is_array()) {
        for (const auto& st : *list) {
          if (str(st, "name") == container) found = &st;
        }
      }
    }
    std::string who = "container \"" + container + "\" in pod \"" + podName + "\"";
    // The container is in the spec, as podLog() has checked, but no status reports it yet.
    if (!found) return who + " is not available";
    const Json& state = pathOr(*found, "state");
    const Json& last = pathOr(*found, "lastState");
    // The previous instance's log exists only if lastState records a terminated one; the current
    // state does not matter for it.
    if (previous) {
      if (!last.contains("terminated")) return "previous terminated " + who + " not found";
      return std::nullopt;
    }
    // A container waiting to restart after a crash still has the log of its last run, so
    // lastState.terminated is enough here.
    if (state.contains("running") || state.contains("terminated") || last.contains("terminated")) {
      return std::nullopt;
    }
    if (state.contains("waiting")) {
      std::string reason = str(pathOr(state, "waiting"), "reason");
      if (reason == "ErrImagePull") return who + " is waiting to start: image can't be pulled";
      if (reason == "ImagePullBackOff") {
        return who + " is waiting to start: trying and failing to pull image";
      }
      return who + " is waiting to start: " + reason;
    }
    return who + " is waiting to start - no logs yet";
  }

  // Checks pod, container, parameters and container state in turn, then answers with the stored
  // lines at once or, for a followed current log, with a stream. The caller's lock is passed in
  // because the stream has to release it before the handler returns.
  void podLog(std::unique_lock<std::mutex>& lk, const ResourceType& t, const Route& r) {
    Json* pod = s_.findObj(t, r.ns, r.name);
    if (!pod) throw notFound(t, r.name);
    std::vector<std::string> containers;
    for (const char* field : {"containers", "initContainers"}) {
      if (const Json* cs = path(*pod, {"spec", field}); cs && cs->is_array()) {
        for (const auto& c : *cs) containers.push_back(str(c, "name"));
      }
    }
    std::string container = param("container");
    if (container.empty()) {
      const Json* cs = path(*pod, {"spec", "containers"});
      // The container may be left out only when the pod has exactly one regular container. Init
      // containers do not count for this, though they are offered as choices and can be asked for
      // by name.
      if (cs && cs->is_array() && cs->size() == 1) {
        container = str((*cs)[0], "name");
      } else {
        throw badRequest("a container name must be specified for pod " + r.name +
                         ", choose one of: " + base::formatList(containers));
      }
    }
    if (!contains(containers, container)) {
      throw badRequest("container " + container + " is not valid for pod " + r.name);
    }
    bool previous = param("previous") == "true";
    bool timestamps = param("timestamps") == "true";
    bool follow = param("follow") == "true";
    std::optional<base::TimePoint> since;
    if (!param("sinceTime").empty()) {
      auto t2 = base::parseRFC3339(param("sinceTime"));
      if (!t2) throw badRequest("invalid sinceTime: " + t2.error().text());
      since = *t2;
    } else if (!param("sinceSeconds").empty()) {
      since = now() - std::chrono::seconds(std::stol(param("sinceSeconds")));
    }
    long tail = param("tailLines").empty() ? -1 : std::stol(param("tailLines"));
    long limitBytes = param("limitBytes").empty() ? -1 : std::stol(param("limitBytes"));
    std::string key = FakeKubeAPI::State::logKey(r.ns, r.name, container);
    // Creates an empty entry for a container that has not written yet. A follower needs it: the
    // provider below takes a missing entry to mean that the pod is gone and ends the stream.
    auto& log = s_.logs[key];
    if (str(pathOr(*pod, "spec"), "nodeName").empty()) {
      // Not scheduled: the API server has no kubelet to ask and answers with nothing.
      res_.status = 200;
      res_.set_content("", "text/plain");
      return;
    }
    if (auto refusal = kubeletRefusal(*pod, r.name, container, previous)) {
      throw badRequest(*refusal);
    }
    if (previous && log.previous.empty()) {
      throw badRequest("previous terminated container \"" + container + "\" in pod \"" + r.name +
                       "\" not found");
    }
    const auto& lines = previous ? log.previous : log.current;
    size_t start = 0;
    // With 10 lines and tailLines=3 the output starts at index 7. The tail is counted over all
    // lines and the time filter applied afterwards, so the two together may show fewer than three.
    if (tail >= 0 && static_cast<size_t>(tail) < lines.size()) start = lines.size() - tail;
    auto render = [timestamps](const LogLine& l) {
      return (timestamps ? fmtNano(l.time) + " " : std::string()) + l.text + "\n";
    };
    std::string body;
    for (size_t i = start; i < lines.size(); ++i) {
      if (since && lines[i].time < *since) continue;
      body += render(lines[i]);
    }
    // The limit counts bytes of the rendered text, timestamps included, and may cut a line in the
    // middle.
    if (limitBytes >= 0 && body.size() > static_cast<size_t>(limitBytes)) body.resize(limitBytes);
    if (!follow || previous) {
      res_.status = 200;
      res_.set_content(body, "text/plain");
      return;
    }
    // Remembered while the lock is still held, so that a cutLog() from here on shows up as a
    // different count, while earlier cuts do not affect this follower.
    int cuts = log.cuts;
    lk.unlock();
    // Follow: what is there now, then every line appended until the log ends, the pod goes,
    // the server stops or the client leaves.
    auto* st = &s_;
    auto sent = std::make_shared<size_t>(lines.size());
    auto first = std::make_shared<std::string>(std::move(body));
    std::string ns = r.ns, podName = r.name;
    res_.status = 200;
    // The provider is called again and again after this Handler is gone, so it captures the State
    // pointer and copies instead of `this`. The shared pointers carry its progress from one call
    // to the next, also when the function object is copied.
    res_.set_chunked_content_provider(
        "text/plain", [st, key, sent, first, render, since, cuts](size_t, httplib::DataSink& sink) {
          // The first call sends what was already there; returning true asks for another call,
          // which waits for news.
          if (!first->empty()) {
            std::string b = std::move(*first);
            first->clear();
            if (!sink.write(b.data(), b.size())) return false;
            return true;
          }
          std::unique_lock lk2(st->mu);
          // The wait is limited to 200 ms so that a quiet log still reaches the is_writable()
          // check below, where a client that has left is noticed.
          st->logCv.wait_for(lk2, std::chrono::milliseconds(200), [&] {
            auto it = st->logs.find(key);
            return st->stopping || it == st->logs.end() || it->second.ended ||
                   it->second.cuts != cuts || it->second.current.size() > *sent;
          });
          auto it = st->logs.find(key);
          if (st->stopping || it == st->logs.end()) {
            sink.done();
            return true;
          }
          std::string out;
          const auto& cur = it->second.current;
          // Lines older than `since` are counted as sent too, or the wait above would return at
          // once for them on every call.
          for (; *sent < cur.size(); ++*sent) {
            if (since && cur[*sent].time < *since) continue;
            out += render(cur[*sent]);
          }
          bool ended = it->second.ended;
          bool cut = it->second.cuts != cuts;
          // Released before writing, as a slow client would otherwise block every other request.
          // `ended` and `cut` were read together with the lines, so the last lines go out before
          // the stream finishes or breaks.
          lk2.unlock();
          if (!out.empty() && !sink.write(out.data(), out.size())) return false;
          // Refusing to go on makes the server close the connection without the last chunk.
          if (cut) return false;
          if (ended) {
            sink.done();
            return true;
          }
          return sink.is_writable();
        });
  }

  // The references belong to the caller and must outlive the request. gone_ may be an empty
  // function, which sleepFor() tests before calling it.
  FakeKubeAPI::State& s_;
  const httplib::Request& req_;
  httplib::Response& res_;
  const std::function<bool()>& gone_;
  std::optional<FakeUser> userCopy_;
  // Null for an anonymous request, otherwise it points into userCopy_.
  const FakeUser* user_ = nullptr;
  bool dry_ = false;
};

}  // namespace

namespace fakekube {

void serveRequest(FakeKubeAPI::State& s, const httplib::Request& req, httplib::Response& res,
                  const std::function<bool()>& gone) {
  // A temporary Handler per request: it is gone when this returns, although a followed log may go
  // on being streamed from `res`.
  Handler(s, req, res, gone).run();
}

}  // namespace fakekube

}  // namespace quillfen::testing
