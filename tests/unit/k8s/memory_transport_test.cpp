// The in-process transport of MemoryCluster against the HTTPS fake: the same requests give the
// same outcomes (objects, refusals, faults, broken and followed logs, deadlines), so that tests
// moved into memory keep meaning what they meant over TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "k8s/client.h"
#include "support/fake_k8s_client.h"
#include "support/memory_cluster.h"
#include "support/test_context.h"

namespace quillfen::testing {
namespace {

using base::Json;
namespace gvr = k8s::gvr;
using namespace std::chrono_literals;

// What a caller can tell from a failure, the server's address left out.
std::string failure(const base::Error& err) {
  // Network failures are reduced to their kind, plus a mark when the deadline caused them. A
  // dropped connection can show up as either "EOF" or "connection reset", so both become "broken"
  // and compare equal.
  if (const auto* n = err.as<base::NetworkError>()) {
    bool broken = n->kind == "EOF" || n->kind == "connection reset";
    return "network " + (broken ? std::string("broken") : n->kind) +
           (err.is<base::DeadlineExceeded>() ? " deadline" : "");
  }
  // The status is null when the error did not come from an API answer, and then just the text
  // follows "error". With one it reads, for example, "error 503 ServiceUnavailable etcd is sad".
  const auto* s = k8s::statusOf(err);
  return "error " + (s ? std::to_string(s->code) + " " + s->reason + " " : "") + err.text();
}

// The names stay in the order of the list, so two servers that sort or page differently give
// different strings. An empty list gives a bare "ok".
std::string names(const base::Result<Json>& list) {
  if (!list) return failure(list.error());
  std::string out = "ok";
  for (const auto& i : (*list)["items"]) out += " " + i["metadata"]["name"].get<std::string>();
  return out;
}

std::string name(const base::Result<Json>& obj) {
  return obj ? "ok " + (*obj)["metadata"]["name"].get<std::string>() : failure(obj.error());
}

// The data is given already in base64, and the default label is the one the listing case selects
// with "app in (a)".
Json appSecret(const std::string& name, Json data, const std::string& app = "a") {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"name", name}, {"namespace", "default"}, {"labels", {{"app", app}}}}},
          {"data", std::move(data)}};
}

// With a single container the log can be asked for without naming it, as followed() does.
Json memoryPod() {
  Json container = {{"name", "app"}, {"image", "busybox"}};
  Json status = {{"name", "app"}, {"state", {{"running", Json::object()}}}};
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", "web"}, {"namespace", "default"}}},
          {"spec", {{"containers", Json::array({container})}, {"nodeName", "node-1"}}},
          {"status", {{"phase", "Running"}, {"containerStatuses", Json::array({status})}}}};
}

// Follows web/app's log while another thread adds a line and then ends or cuts the log.
std::string followed(FakeKubeAPI& api, k8s::Client& c, bool cut) {
  api.put(memoryPod());
  auto t0 = base::parseRFC3339("2024-05-01T10:00:00Z").value();
  // This line is in the log before the follow begins, so the reader gets something at once and the
  // writer has a length to wait for.
  api.appendLog("default", "web", "app", {{t0, "one"}});
  std::mutex mu;
  std::string got;
  // The byte count is the signal between the two threads: the reader publishes it after each piece
  // and the writer polls it.
  std::atomic<size_t> size{0};
  // Gives up after 2000 rounds of 2 ms, about four seconds, so a stalled stream ends in a
  // different result instead of a hung test.
  auto wait = [&](size_t n) {
    for (int i = 0; i < 2000 && size < n; ++i) std::this_thread::sleep_for(2ms);
  };
  std::thread writer([&] {
    // "one" and its newline are 4 bytes, and "two" with its newline brings the total to 8. Waiting
    // for these counts makes sure a line has arrived before the next step, so a cut cannot
    // overtake text still on its way.
    wait(4);
    api.appendLog("default", "web", "app", {{t0 + 1s, "two"}});
    wait(8);
    if (cut) {
      api.cutLog("default", "web", "app");
    } else {
      api.endLog("default", "web", "app");
    }
  });
  auto r = c.rest->streamPodLogs(bg(), "default", "web", {.follow = true}, [&](std::string_view d) {
    std::lock_guard lk(mu);
    got += d;
    size = got.size();
    return true;
  });
  // The writer holds references to the locals here, so it must be finished before they go out of
  // scope.
  writer.join();
  // The text received is kept even after a failure, so the comparison covers both the outcome and
  // how much of the log got through.
  return (r ? std::string("ok") : failure(r.error())) + " " + got;
}

struct TransportCase {
  std::string what;
  // The case gets the server and a function that makes a client for a token, so one body runs
  // unchanged against either cluster. Its returned string is what gets compared.
  std::function<std::string(FakeKubeAPI&, const std::function<k8s::Client(std::string)>&)> run;
  // Whether both servers record the same requests when the client has its answer: not so over
  // TLS when the client gave up first, nor where libcurl sends a request again on a new
  // connection after a kept-alive one was closed under it.
  bool sameRecords = true;
};

TEST(MemoryTransport, AnswersAsTheHttpsServerDoes) {
  auto admin = [](const auto& client) { return client("admin-token"); };
  std::vector<TransportCase> cases = {
      {"objects, dry run and listing pages",
       [&](FakeKubeAPI&, const auto& client) {
         auto c = admin(client);
         std::string out;
         // The third secret is a dry run, chosen by the digit in its name: "s3" is answered but
         // not stored, which the later get and listing make visible.
         for (const char* n : {"s1", "s2", "s3"}) {
           out += name(c.rest->create(bg(), gvr::kSecrets, "default", appSecret(n, {{"k", "dg=="}}),
                                      {.dryRun = n[1] == '3'})) +
                  "; ";
         }
         out += name(c.rest->create(bg(), gvr::kSecrets, "default", appSecret("s1", {}))) + "; ";
         out += name(c.rest->get(bg(), gvr::kSecrets, "default", "s3")) + "; ";
         // A limit of 1 with s1 and s2 stored forces the client to follow continue tokens.
         out += names(c.rest->listAll(bg(), gvr::kSecrets, "default",
                                      {.labelSelector = "app in (a)", .limit = 1}));
         return out;
       }},
      {"validation",
       [&](FakeKubeAPI&, const auto& client) {
         // An asterisk is not valid base64, so the server has to judge the content of the secret.
         return name(admin(client).rest->create(bg(), gvr::kSecrets, "default",
                                                appSecret("b", {{"k", "*"}})));
       }},
      {"credentials and rules",
       [&](FakeKubeAPI& api, const auto& client) {
         // The rule grants get but not list, so this known user is refused for lack of rights,
         // while the token "nobody" belongs to no user at all.
         api.addTokenUser("dev-token", {"dev", {}, {allow({"get"}, {""}, {"secrets"}, {"x"})}});
         return names(client("dev-token").rest->list(bg(), gvr::kSecrets, "default")) + "; " +
                names(client("nobody").rest->list(bg(), gvr::kSecrets, "default"));
       }},
      {"injected status and body",
       [&](FakeKubeAPI& api, const auto& client) {
         auto c = admin(client);
         // The first fault replaces the status and message, the second just the body, with
         // something that is not JSON.
         api.addFault({.path = "/api/v1/namespaces/a", .status = 503, .message = "etcd is sad"});
         api.addFault({.path = "/api/v1/namespaces/b", .body = "<html>proxy</html>"});
         return name(c.rest->get(bg(), gvr::kNamespaces, "", "a")) + "; " +
                name(c.rest->get(bg(), gvr::kNamespaces, "", "b"));
       }},
      {"dropped request",
       [&](FakeKubeAPI& api, const auto& client) {
         api.addFault({.path = "/api/v1/namespaces/c", .drop = true});
         return name(admin(client).rest->get(bg(), gvr::kNamespaces, "", "c"));
       },
       false},
      {"deadline during latency",
       [&](FakeKubeAPI& api, const auto& client) {
         // The latency is eight times the deadline, so the client gives up long before an answer
         // is due.
         api.setLatency(400ms);
         auto ctx = base::Context::background().withTimeout(50ms);
         return name(admin(client).rest->get(ctx, gvr::kNamespaces, "", "default"));
       },
       false},
      {"followed log that ends",
       [&](FakeKubeAPI& api, const auto& client) {
         auto c = admin(client);
         return followed(api, c, false);
       }},
      {"followed log cut short",
       [&](FakeKubeAPI& api, const auto& client) {
         auto c = admin(client);
         return followed(api, c, true);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Both clusters are new for each case, so faults, latency, users and objects do not leak into
    // the next one.
    FakeCluster tls;
    MemoryCluster memory;
    auto overTls = tc.run(tls.api, [&](const std::string& t) { return tls.client(t); });
    auto inMemory = tc.run(memory.api, [&](const std::string& t) { return memory.client(t); });
    // The expected value is whatever the TLS server produced, so the cases spell out no results of
    // their own.
    EXPECT_EQ(inMemory, overTls);
    if (tc.sameRecords) {
      EXPECT_EQ(memory.api.requests().size(), tls.api.requests().size());
    }
  }
}

TEST(MemoryTransport, AGivenUpRequestEndsAtItsDeadline) {
  MemoryCluster memory;
  memory.api.addFault({.path = "/api/v1/namespaces/default", .delay = 10s});
  auto start = std::chrono::steady_clock::now();
  auto ctx = base::Context::background().withTimeout(50ms);
  auto r = memory.client().rest->get(ctx, gvr::kNamespaces, "", "default");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<base::DeadlineExceeded>()) << r.error().text();
  // The bound lies far above the 50 ms deadline, to allow for a slow machine, and well below the
  // 10 s delay, so a call that sat the delay out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace quillfen::testing
