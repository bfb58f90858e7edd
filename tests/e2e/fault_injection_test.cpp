// Faults end to end, through the built binary: servers slower than a command's deadline, a log
// stream cut in the middle, answers whose bodies are cut short or are not JSON, a server error
// halfway through an install, and configuration or token writes interrupted after the
// temporary file was written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "base/text.h"
#include "support/cli_runner.h"
#include "support/fake_auth_server.h"
#include "support/fake_k8s_client.h"
#include "support/fake_service_api.h"
#include "support/observe_fixtures.h"

namespace quillfen::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;
using base::Json;
using V = std::vector<std::string>;

const std::string kDocument = tenantDocument();

// A configured operator: tenant, namespace, the service's and the sign-in server's addresses,
// a stored login and a kubeconfig for the fake cluster, which has a storage class.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_.env["KUBECONFIG"] = fc_.kubeconfigFor("admin-token");
    cli_.env["QUILLFEN_OAUTH_TOKEN_URL"] = auth_.tokenURL();
    cli_.env["QUILLFEN_API_RETRY_WAIT"] = "1ms";
    cli_.env["QUILLFEN_WAIT_INTERVAL"] = "5ms";
    ASSERT_EQ(cli_.run({"init", "--tenant", "acme", "--namespace", "qf", "--api-url",
                        service_.url(), "--auth-url", auth_.url()})
                  .status,
              0);
    storeToken(cli_);
    service_.setDocument(kDocument);
    fc_.api.put({{"apiVersion", "storage.k8s.io/v1"},
                 {"kind", "StorageClass"},
                 {"metadata", {{"name", "local-path"}}},
                 {"provisioner", "rancher.io/local-path"}});
  }
  std::string tokenFile() const { return cli_.tokenFile(); }

  CLI cli_;
  FakeCluster fc_;
  FakeAuthServer auth_;
  FakeServiceAPI service_;
};

TEST_F(Faults, SlowServerEndsTheCommandAtItsDeadline) {
  // Only the calls each command makes under its deadline are slow; the connection test's
  // version request carries no deadline and stays fast.
  fc_.api.addFault({.method = "POST", .path = "/apis/authorization.k8s.io", .delay = 300s});
  fc_.api.addFault(
      {.method = "GET", .path = "/apis/apps/v1/namespaces/qf/deployments", .delay = 300s});
  struct Case {
    V args;
    std::chrono::seconds deadline;
    std::string error;  // where the deadline error must show
  };
  const Case cases[] = {
      {{"cluster", "readiness", "--timeout", "2s"},
       2s,
       "   ⚠️  Namespace access could not be checked\n     Error: failed to check permission "
       "for "
       "create "
       "/namespaces: "},
      {{"status"}, 30s, "failed to get Quillfen health: failed to get deployment health: "},
  };
  struct Outcome {
    RunResult r;
    std::chrono::steady_clock::duration took;
  };
  // Side by side: the whole test lasts as long as the longest deadline.
  std::vector<std::future<Outcome>> runs;
  for (const auto& tc : cases) {
    runs.push_back(std::async(std::launch::async, [&] {
      auto start = std::chrono::steady_clock::now();
      auto r = cli_.run(tc.args, "", static_cast<int>(tc.deadline.count()) * 3 + 30);
      return Outcome{r, std::chrono::steady_clock::now() - start};
    }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& tc = cases[i];
    auto [r, took] = runs[i].get();
    SCOPED_TRACE(base::join(tc.args, " ") + "\n" + r.out + r.err);
    EXPECT_EQ(r.status, 1);
    std::string all = r.out + r.err;
    EXPECT_THAT(all, HasSubstr(tc.error));
    EXPECT_THAT(all, HasSubstr("context deadline exceeded"));
    // A sanity bound, not a measurement: it gave up at its deadline, not at the server's pace.
    EXPECT_GE(took, tc.deadline - 500ms);
    EXPECT_LT(took, tc.deadline * 3);
  }
}

TEST_F(Faults, CutLogStreamEndsTheFollowWithTheErrorLine) {
  fc_.api.put(obs::pod("qf", "worker-0", "worker", "Running", {{"main"}}));
  fc_.api.appendLog("qf", "worker-0", "main",
                    {{base::parseRFC3339("2024-05-01T10:00:00Z").value(), "first line"}});
  std::thread server([&] {
    const std::string path = "/api/v1/namespaces/qf/pods/worker-0/log";
    for (int i = 0; i < 1000 && fc_.api.requestCount("GET", path) < 1; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    fc_.api.appendLog("qf", "worker-0", "main",
                      {{base::parseRFC3339("2024-05-01T10:00:01Z").value(), "ERROR last line"}});
    fc_.api.cutLog("qf", "worker-0", "main");
  });
  auto r = cli_.run({"logs", "worker-0", "-f"});
  server.join();
  // A stream that broke off is no end of the log: the command fails after what it received.
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string lines =
      "Following logs for pod 'worker-0' in namespace 'qf' (press Ctrl+C to stop)...\n\n"
      "10:00:00 [worker-0/main] ℹ️ first line\n"
      "10:00:01 [worker-0/main] ❌ ERROR last line\n"
      "Error streaming logs: error reading log stream: ";
  EXPECT_TRUE(r.out.starts_with(lines)) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
  EXPECT_EQ(base::split(r.out.substr(lines.size()), '\n').size(), 2u) << r.out;
}

TEST_F(Faults, BodiesCutShortOrNotJSONAreClearErrors) {
  // Each body carries a marker that must not be echoed back.
  const std::string marker = "BODY-MARKER-5150";
  const std::string truncatedList =
      R"({"kind":"DeploymentList","apiVersion":"apps/v1","items":[{"metadata":{"name":")" + marker;
  const std::string html = "<html><body>502 Bad Gateway " + marker + "</body></html>";
  const std::string truncatedDocument =
      R"({"code":200,"data":{"apiAuth":{"clientSecret":")" + marker;
  const std::string truncatedToken = R"({"access_token":")" + marker;
  struct Case {
    std::string what;
    std::function<void()> arrange;
    V args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"cluster list cut short",
       [&] {
         fc_.api.addFault({.method = "GET",
                           .path = "/apis/apps/v1/namespaces/qf/deployments",
                           .body = truncatedList});
       },
       {"status"},
       1,
       "failed to get Quillfen health: failed to get deployment health: "},
      {"cluster list as HTML",
       [&] {
         fc_.api.addFault({.method = "GET", .path = "/api/v1/namespaces/qf/events", .body = html});
       },
       {"events"},
       1,
       "failed to get events: "},
      {"document cut short for install",
       [&] {
         service_.script({{200, truncatedDocument}});
       },
       {"deploy", "install"},
       1,
       "failed to fetch CLI configuration: failed to parse CLI configuration: "},
      {"document as HTML for install",
       [&] {
         service_.script({{200, html, "text/html"}});
       },
       {"deploy", "install"},
       1,
       "failed to fetch CLI configuration: failed to parse CLI configuration: "},
      // No document, no success: what arrived is shown, secret values hidden even there.
      {"document cut short for api config",
       [&] {
         service_.script({{200, truncatedDocument}});
       },
       {"api", "config"},
       1,
       "failed to get CLI configuration: the answer is not a JSON document (200 OK, "
       "application/json): {\"code\":200,\"data\":{\"apiAuth\":{\"clientSecret\":"
       "\"[REDACTED]\"\n"},
      {"token answer cut short for refresh",
       [&] {
         auth_.script(FakeAuthServer::kTokenPath, {{200, truncatedToken}});
       },
       {"refresh"},
       1,
       "failed to refresh token: failed to parse token response: "},
      {"token answer as HTML for the automatic refresh",
       [&] {
         storeToken(cli_, {.expiresAt = utcIn(-60)});
         auth_.script(FakeAuthServer::kTokenPath, {{200, html, "text/html"}});
       },
       {"api", "config"},
       1,
       "failed to refresh token: failed to parse token response: "},
      {"device answer cut short for login",
       [&] {
         storeToken(cli_, {.expiresAt = utcIn(-60)});
         auth_.script(FakeAuthServer::kDevicePath, {{200, R"({"device_code":")" + marker}});
       },
       {"login"},
       1,
       "failed to start device flow: failed to parse response: "},
      {"token answer cut short for login",
       [&] {
         storeToken(cli_, {.expiresAt = utcIn(-60)});
         auth_.script(FakeAuthServer::kDevicePath, {FakeAuthServer::deviceCode(1, 30)});
         auth_.script(FakeAuthServer::kTokenPath, {{200, truncatedToken}});
       },
       {"login"},
       1,
       "failed to parse token response: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    fc_.api.clearFaults();
    storeToken(cli_);
    tc.arrange();
    std::string tokenBefore = readText(tokenFile());
    auto r = cli_.run(tc.args);
    EXPECT_EQ(r.status, tc.status) << r.out << r.err;
    EXPECT_THAT((r.out + r.err), HasSubstr(tc.message)) << r.out << r.err;
    EXPECT_THAT((r.out + r.err), Not(HasSubstr(marker))) << r.out << r.err;
    EXPECT_EQ(readText(tokenFile()), tokenBefore);
  }
  // Nothing was written by the installs that had no document.
  for (const auto& req : fc_.api.requests()) {
    bool write = req.method != "GET" && req.status < 300 &&
                 req.path.find("accessreviews") == std::string::npos &&
                 req.query.find("dryRun=All") == std::string::npos;
    EXPECT_FALSE(write) << req.method << " " << req.path;
  }
}

TEST_F(Faults, ServerErrorHalfwayStopsAtTheFailingFile) {
  const Fault rolebindingCreate = {
      .method = "POST",
      .path = "/apis/rbac.authorization.k8s.io/v1/namespaces/qf/rolebindings",
      .status = 500,
      .message = "etcd unavailable"};
  struct Case {
    V args;
    bool installedBefore;
    Fault fault;
    std::string out, err;  // where the failing file or object is named
    // A write the command makes before the failing step, which may still reach the server after
    // the failure: the controller's Secret, made beside a first install's dry runs.
    std::string writtenBeside = {};
  };
  const Case cases[] = {
      // Caught by the dry run before the first real write of a manifest.
      {{"deploy", "install"},
       false,
       rolebindingCreate,
       "  Validating rolebinding.yaml... [ERROR]\n",
       "dry-run validation failed for controller-deployment-manager-binding (RoleBinding): etcd "
       "unavailable",
       "/api/v1/namespaces/qf/secrets"},
      {{"deploy", "install", "--validate=false"},
       false,
       rolebindingCreate,
       "Creating: rolebinding.yaml (RoleBinding)\n",
       "failed to apply rolebinding.yaml: etcd unavailable"},
      {{"deploy", "upgrade", "--validate=false"},
       true,
       {.method = "PUT",
        .path = "/apis/rbac.authorization.k8s.io/v1/namespaces/qf/roles/",
        .status = 500,
        .message = "etcd unavailable"},
       "Updating: role.yaml (Role)\n",
       "failed to apply role.yaml: etcd unavailable"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(base::join(tc.args, " "));
    fc_.api.clearFaults();
    if (tc.installedBefore) {
      ASSERT_EQ(cli_.run({"deploy", "install"}).status, 0);
    }
    fc_.api.resetCounters();
    fc_.api.addFault(tc.fault);
    auto r = cli_.run(tc.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with(tc.out)) << r.out;
    EXPECT_THAT(r.err, HasSubstr(tc.err));
    auto reqs = fc_.api.requests();
    auto failed =
        std::find_if(reqs.begin(), reqs.end(), [](const auto& q) { return q.status == 500; });
    ASSERT_NE(failed, reqs.end());
    // Nothing is written after the failure; the dry runs and access reviews, which go out
    // side by side and store nothing, may still arrive after it.
    for (auto it = failed + 1; it != reqs.end(); ++it) {
      bool dryRun = it->query.find("dryRun=All") != std::string::npos;
      bool review = it->path == "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews";
      bool beside =
          it->method == "POST" && !tc.writtenBeside.empty() && it->path == tc.writtenBeside;
      // The revision the run records is marked failed.
      bool history = it->query.find("fieldManager=quillfen-history") != std::string::npos;
      EXPECT_TRUE(it->method == "GET" || dryRun || review || beside || history)
          << "sent after the failure: " << it->method << " " << it->path << "?" << it->query;
    }
    if (!tc.writtenBeside.empty()) {
      // That write is the controller's Secret, and no object of the manifests was made.
      std::vector<std::string> secrets;
      for (const auto& s : fc_.api.list("Secret", "qf")) secrets.push_back(s["metadata"]["name"]);
      EXPECT_THAT(secrets, ElementsAre("controller-secrets"));
      EXPECT_FALSE(fc_.api.get("ServiceAccount", "qf", "controller-service-account"));
    }
  }
}

TEST_F(Faults, InterruptedWriteKeepsThePreviousFile) {
  struct Case {
    std::string file;
    std::function<void()> arrange;
    V args;
    std::string error;
  };
  const Case cases[] = {
      {"config.json",
       [] {},
       {"init", "--namespace", "elsewhere"},
       "failed to save configuration: "},
      {"auth_token.json", [] {}, {"refresh"}, "failed to save refreshed token: "},
      {"auth_token.json",
       [&] { storeToken(cli_, {.expiresAt = utcIn(-60)}); },
       {"api", "config"},
       "failed to save refreshed token: "},
      {"auth_token.json",
       [&] {
         storeToken(cli_, {.expiresAt = utcIn(-60)});
         auth_.script(FakeAuthServer::kDevicePath, {FakeAuthServer::deviceCode(1, 30)});
       },
       {"login"},
       "failed to save token: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(base::join(tc.args, " "));
    storeToken(cli_);
    tc.arrange();
    const std::string path = cli_.configDir() + "/" + tc.file;
    const std::string before = readText(path);
    ASSERT_FALSE(before.empty());
    cli_.env["QUILLFEN_TEST_FAIL_WRITE"] = tc.file;
    auto r = cli_.run(tc.args);
    cli_.env.erase("QUILLFEN_TEST_FAIL_WRITE");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(tc.error));
    EXPECT_THAT(r.err, HasSubstr(": interrupted"));
    // The server has rotated the refresh token: the stored one is spent.
    if (tc.error.starts_with("failed to save refreshed token")) {
      EXPECT_THAT(r.err, HasSubstr("; the sign-in is lost (the server has replaced the refresh "
                                   "token that is still stored), run 'quillfen login' to sign in "
                                   "again"));
    }
    EXPECT_EQ(readText(path), before);
    // No temporary file is left behind. The locks stay by design: removing one would let a run
    // waiting on the old file and a run on a new one both hold "the" lock.
    for (const auto& entry : std::filesystem::directory_iterator(cli_.configDir())) {
      std::string name = entry.path().filename().string();
      if (name == ".auth_token.lock" || name == ".config.lock") continue;
      EXPECT_FALSE(name.starts_with(".")) << entry.path();
    }
  }
}

}  // namespace
}  // namespace quillfen::testing
