// `deploy install` into an empty cluster and `deploy upgrade` of that installation: wall time of
// the whole command, and the requests and connections the fake API server saw.
#include <benchmark/benchmark.h>

#include <ctime>

#include "base/json.h"
#include "support/fake_auth_server.h"
#include "support/fake_k8s_client.h"
#include "support/fake_service_api.h"

namespace quillfen::testing {
namespace {

using base::Json;

// Adds the offset to the current time and formats it as UTC to whole seconds: at 10:00:00 UTC,
// 3600 gives a string ending in T11:00:00Z. A negative offset gives a past time.
std::string utcIn(long seconds) {
  std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A fresh cluster, servers and CLI configuration for one iteration. The fakes are declared before
// the CLI that is pointed at them, so they are destroyed after it.
struct Setup {
  FakeCluster fc;
  FakeAuthServer auth;
  FakeServiceAPI service;
  CLI cli;
  Setup() {
    Json data = {{"poolId", "pool-1"},
                 {"apiAuth", {{"clientId", "c"}, {"clientSecret", "s"}}},
                 {"regCreds",
                  Json::array({{{"server", "reg.example"}, {"username", "u"}, {"password", "p"}}})},
                 {"controllerImage", {{"repository", "reg.example/controller"}, {"tag", "1"}}}};
    service.setDocument(Json{{"code", 200}, {"data", data}}.dump());
    fc.api.put({{"apiVersion", "storage.k8s.io/v1"},
                {"kind", "StorageClass"},
                {"metadata", {{"name", "standard"}}},
                {"provisioner", "rancher.io/local-path"}});
    // Both variables are set before the first command, so init already runs against the fakes.
    cli.env["KUBECONFIG"] = fc.kubeconfigFor("admin-token");
    cli.env["QUILLFEN_OAUTH_TOKEN_URL"] = auth.tokenURL();
    cli.run({"init", "--tenant", "acme", "--namespace", "qf", "--api-url", service.url()});
    // Writes the token file directly in place of a login, with an expiry one hour ahead so it
    // stays valid during the run.
    writeText(cli.configDir() + "/auth_token.json",
              R"({"access_token":"a","refresh_token":"r","id_token":"","token_type":"Bearer",)"
              R"("expires_at":")" +
                  utcIn(3600) + R"(","scope":"openid"})",
              0600);
  }
};

// Both counters hold the last completed iteration's values, not a sum or an average.
void run(benchmark::State& state, bool upgrade) {
  long requests = 0, connections = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Setup s;
    // An upgrade needs an existing installation, so one is made while the clock is paused.
    if (upgrade && s.cli.run({"deploy", "install"}).status != 0) {
      state.SkipWithError("install failed");
      break;
    }
    // Drops the requests made by the preparatory install, which would otherwise be counted with
    // the measured command.
    s.fc.api.resetCounters();
    state.ResumeTiming();
    auto r = s.cli.run({"deploy", upgrade ? "upgrade" : "install"});
    state.PauseTiming();
    if (r.status != 0) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError(r.err.c_str());
      break;
    }
    requests = s.fc.api.requestCount();
    connections = s.fc.api.connectionCount();
    state.ResumeTiming();
  }
  state.counters["k8s_requests"] = static_cast<double>(requests);
  state.counters["k8s_connections"] = static_cast<double>(connections);
}

void BM_FirstInstall(benchmark::State& state) {
  run(state, false);
}
void BM_Upgrade(benchmark::State& state) {
  run(state, true);
}
// Real time includes waiting on the servers, which the main thread's CPU time would miss.
BENCHMARK(BM_FirstInstall)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Upgrade)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace quillfen::testing
