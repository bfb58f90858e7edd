// Whole-command figures for `make bench`, printed as rows of one Markdown table on standard
// output (progress goes to standard error):
//   startup  `quillfen version` and `quillfen config` beside `kubectl version --client`, timed
//            by hyperfine in a throw-away HOME;
//   cluster  `cluster permissions`, `deploy install`, `deploy upgrade` and, as the operator's
//            alternative, `kubectl create -f` of the exported manifests, against the in-process
//            fake API server with 0 and 10 ms of latency added to every request;
//   memory   peak resident memory of `status --json` and `logs` beside kubectl's equivalents;
//   logs     the log-processing rate measured by logs_bench, turned into rows.
// The fakes run in this process so their counters are exact, and each command is a child
// process timed from spawn to exit. Peak memory comes from GNU time, not from this process's
// wait4(): a child's maximum resident size includes that of the address space it was spawned
// from, here the driver with the fake's seeded logs. No figure fails the run: a case that cannot
// run prints a row saying why.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/parallel.h"
#include "base/text.h"
#include "base/yaml.h"
#include "k8s/client.h"
#include "support/build_paths.h"
#include "support/cli_runner.h"
#include "support/fake_auth_server.h"
#include "support/fake_k8s_client.h"
#include "support/fake_service_api.h"
#include "support/observe_fixtures.h"
#include "support/tcp_relay.h"

namespace quillfen::testing {
namespace {

using base::Json;
using Env = std::map<std::string, std::string>;
using namespace std::chrono_literals;

struct Options {
  std::string quillfen = quillfenBinary();
  std::string logsBench;
  int runs = 5;          // per command case against the fake
  int memoryRuns = 3;    // per memory case
  int startupRuns = 30;  // hyperfine --runs
  int logLines = 100'000;
  std::string kubeconfig;  // the real control plane's admin kubeconfig, when one runs
  std::string kubeWhy;     // why none runs
};

// ---------------------------------------------------------------------------------------------
// Output

std::string cell(std::string s) {
  // A bar would end the cell early.
  for (auto& c : s) {
    if (c == '|' || c == '\n') c = c == '|' ? '/' : ' ';
  }
  return s;
}

void row(const std::string& benchmark, const std::string& commandLine, const std::string& figure) {
  std::printf("| %s | %s | %s |\n", cell(benchmark).c_str(),
              commandLine.empty() ? "" : ("`" + cell(commandLine) + "`").c_str(),
              cell(figure).c_str());
  std::fflush(stdout);
}

void progress(const std::string& text) {
  std::fprintf(stderr, "bench: %s\n", text.c_str());
}

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

std::string ms(double seconds) {
  double m = seconds * 1000;
  return fmt(m < 10 ? "%.2f ms" : m < 100 ? "%.1f ms" : "%.0f ms", m);
}

std::string mib(long kib) {
  return fmt("%.1f MiB", static_cast<double>(kib) / 1024);
}

std::string quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" '\"$*?|&;<>()\\`") == std::string::npos) return arg;
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string s = program;
  for (const auto& a : args) s += " " + quoted(a);
  return s;
}

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "87" when every run agreed, else "85-89".
std::string spread(std::vector<long> v) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  if (*lo == *hi) return std::to_string(*lo);
  return std::to_string(*lo) + "-" + std::to_string(*hi);
}

std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  auto nl = t.rfind('\n');
  std::string last = nl == std::string::npos ? t : t.substr(nl + 1);
  return last.size() > 160 ? last.substr(0, 160) + "..." : last;
}

// ---------------------------------------------------------------------------------------------
// Child processes

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const auto& dir : base::split(path ? path : "/usr/bin:/bin", ':')) {
    std::string p = dir + "/" + name;
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

struct Measured {
  int status = -1;
  double seconds = 0;
  std::string out, err;
};

// Runs a program with standard output and error in files and no input. posix_spawn rather than
// fork so the parent's size (the fake holds large logs) costs the child no time; the clock runs
// from the spawn to the child's end.
Measured measure(const std::string& program, const std::vector<std::string>& args, const Env& env,
                 const std::string& scratch, int timeoutSeconds = 300) {
  std::string outPath = scratch + "/stdout", errPath = scratch + "/stderr";
  std::vector<std::string> argvS{program};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS;
  for (const auto& [k, v] : env) envS.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, to end a hung child with whatever it started; default SIGPIPE,
  // which the test runner's helpers set to ignored in this process.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  Measured m;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    m.err = "cannot start " + program + ": " + std::strerror(rc);
    return m;
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool timedOut = false;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, timeoutSeconds * 1000);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      ::kill(-pid, SIGKILL);
      timedOut = true;
    }
    ::close(pidfd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  m.out = readText(outPath);
  m.err = readText(errPath);
  if (timedOut) m.err += "\n[timed out after " + std::to_string(timeoutSeconds) + " s]";
  return m;
}

std::string failure(const Measured& m) {
  std::string why = lastLine(m.err);
  if (why.empty()) why = lastLine(m.out);
  return "not measured: exit status " + std::to_string(m.status) + (why.empty() ? "" : ": " + why);
}

// ---------------------------------------------------------------------------------------------
// Start-up

void startup(const Options& o) {
  std::string hyperfine = findOnPath("hyperfine");
  std::string kubectl = findOnPath("kubectl");
  std::string opts = "-N --warmup 3 --runs " + std::to_string(o.startupRuns);
  struct Case {
    std::string name, command;
    bool available;
  };
  std::vector<Case> cases = {
      {"quillfen version", o.quillfen + " version", true},
      {"quillfen config", o.quillfen + " config", true},
      {"kubectl version --client", "kubectl version --client", !kubectl.empty()}};
  if (hyperfine.empty()) {
    for (const auto& c : cases) {
      row("start-up: " + c.name, "hyperfine " + opts + " " + quoted(c.command),
          "not run: hyperfine is not installed (scripts/install-deps.sh installs it)");
    }
    return;
  }
  // A throw-away HOME with a small configuration file, so `config` has something to show and
  // nothing of the developer's own set-up is read.
  CLI cli;
  auto init = cli.run({"init", "--tenant", "acme", "--namespace", "qf"});
  if (init.status != 0) progress("init failed: " + init.err);
  Env env = cli.env;
  TempDir scratch;
  std::map<std::string, double> medians;
  for (const auto& c : cases) {
    std::string shown = "hyperfine " + opts + " " + quoted(c.command);
    if (!c.available) {
      row("start-up: " + c.name, shown, "not run: kubectl is not on the PATH");
      continue;
    }
    progress("start-up: " + c.name);
    std::string json = scratch.file("hyperfine.json");
    std::vector<std::string> args = {
        "-N",    "--warmup",      "3",  "--runs", std::to_string(o.startupRuns), "--style",
        "basic", "--export-json", json, c.command};
    auto m = measure(hyperfine, args, env, scratch.path(), 600);
    auto doc = base::parseJSON(readText(json));
    if (m.status != 0 || !doc || !(*doc)["results"].is_array() || (*doc)["results"].empty()) {
      row("start-up: " + c.name, shown, failure(m));
      continue;
    }
    const Json& r = (*doc)["results"][0];
    double med = r.value("median", 0.0);
    medians[c.name] = med;
    row("start-up: " + c.name, shown,
        "median " + ms(med) + " (min " + ms(r.value("min", 0.0)) + ", max " +
            ms(r.value("max", 0.0)) + ", " + std::to_string(o.startupRuns) + " runs)");
  }
  for (const char* q : {"quillfen version", "quillfen config"}) {
    if (!medians.count(q) || !medians.count("kubectl version --client")) continue;
    row(std::string("start-up ratio: ") + q + " / kubectl version --client", "",
        fmt("%.2f", medians[q] / medians["kubectl version --client"]) + "x");
  }
  if (!kubectl.empty()) {
    auto v = measure(kubectl, {"version", "--client"}, env, scratch.path(), 60);
    row("kubectl used for the comparisons", "kubectl version --client",
        kubectl + ": " + v.out.substr(0, v.out.find('\n')));
  }
}

// ---------------------------------------------------------------------------------------------
// Commands against the fake API server

// A cluster with the fakes an install needs: the API server (admin user with every right, a
// storage class), the authorization server and the service API with the tenant's document,
// and a signed-in operator whose configuration names namespace "qf".
struct Setup {
  FakeCluster fc;
  FakeAuthServer auth;
  FakeServiceAPI service;
  CLI cli;
  TempDir scratch;
  Setup() {
    service.setDocument(tenantDocument());
    fc.api.put({{"apiVersion", "storage.k8s.io/v1"},
                {"kind", "StorageClass"},
                {"metadata",
                 {{"name", "standard"},
                  {"annotations", {{"storageclass.kubernetes.io/is-default-class", "true"}}}}},
                {"provisioner", "rancher.io/local-path"}});
    cli.env["KUBECONFIG"] = fc.kubeconfigFor("admin-token");
    cli.env["QUILLFEN_OAUTH_TOKEN_URL"] = auth.tokenURL();
    auto r = cli.run({"init", "--tenant", "acme", "--namespace", "qf", "--api-url", service.url()});
    if (r.status != 0) throw std::runtime_error("init failed: " + r.err);
    storeToken(cli, {.access = "a", .refresh = "r"});
  }
  void putNamespace() {
    fc.api.put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "qf"}}}});
  }
  Measured run(const std::string& program, const std::vector<std::string>& args, const Env& env) {
    return measure(program, args, env, scratch.path());
  }
};

struct Sample {
  double seconds;
  long requests, connections;
  std::string kinds;  // what the requests were, e.g. "40 access reviews, 12 writes"
};

// Sorts the requests of one run into what they did, to show where the round trips go.
std::string requestKinds(const std::vector<RequestRecord>& records) {
  static const char* order[] = {"discovery", "access reviews", "reads", "dry runs", "writes"};
  std::map<std::string, long> n;
  for (const auto& r : records) {
    auto seg = base::split(r.path.substr(r.path.empty() ? 0 : 1), '/');
    if (seg.empty()) seg.push_back("");
    bool discovery = r.path == "/version" || r.path.starts_with("/openapi") ||
                     (seg[0] == "api" && seg.size() <= 2) || (seg[0] == "apis" && seg.size() <= 3);
    if (discovery) {
      ++n["discovery"];
    } else if (r.path.ends_with("/selfsubjectaccessreviews")) {
      ++n["access reviews"];
    } else if (r.method == "GET") {
      ++n["reads"];
    } else if (r.query.find("dryRun=") != std::string::npos) {
      ++n["dry runs"];
    } else {
      ++n["writes"];
    }
  }
  std::string out;
  for (const char* k : order) {
    if (!n.count(k)) continue;
    out += (out.empty() ? "" : ", ") + std::to_string(n[k]) + " " + k;
  }
  return out;
}

void commandRow(const std::string& name, base::Duration latency, const std::string& shown,
                const std::vector<Sample>& samples, const std::string& failed) {
  std::string bench = name + ", " + std::to_string(latency / 1ms) + " ms/request";
  if (!failed.empty()) {
    row(bench, shown, failed);
    return;
  }
  std::vector<double> secs;
  std::vector<long> reqs, conns;
  for (const auto& s : samples) {
    secs.push_back(s.seconds);
    reqs.push_back(s.requests);
    conns.push_back(s.connections);
  }
  double floor = std::chrono::duration<double>(latency).count() * static_cast<double>(median(reqs));
  std::string c = spread(conns);
  row(bench, shown,
      "median " + ms(median(secs)) + " of " + std::to_string(samples.size()) + " runs; " +
          spread(reqs) + " requests (" + samples.back().kinds + "), " + c +
          (c == "1" ? " connection" : " connections") + "; floor " +
          (floor > 0 ? ms(floor) : "0 ms"));
}

// Runs `once` `runs` times; it returns the sample or throws with the reason.
void commandCase(const std::string& name, base::Duration latency, const std::string& shown,
                 int runs, const std::function<Sample()>& once) {
  progress(name + " at " + std::to_string(latency / 1ms) + " ms");
  std::vector<Sample> samples;
  try {
    for (int i = 0; i < runs; ++i) samples.push_back(once());
    commandRow(name, latency, shown, samples, "");
  } catch (const std::exception& e) {
    commandRow(name, latency, shown, samples, e.what());
  }
}

Sample sampleOf(const Measured& m, const FakeKubeAPI& api) {
  if (m.status != 0) throw std::runtime_error(failure(m));
  return {m.seconds, api.requestCount(), api.connectionCount(), requestKinds(api.requests())};
}

// The objects of a YAML directory as (kind, namespace, name), to remove them between runs.
std::vector<std::array<std::string, 3>> objectsIn(const std::string& dir) {
  std::vector<std::array<std::string, 3>> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto docs = base::parseYAMLDocuments(readText(e.path().string()));
    if (!docs) continue;
    for (const auto& d : *docs) {
      if (!d.is_object() || !d.contains("kind")) continue;
      out.push_back({d["kind"].get<std::string>(), d["metadata"].value("namespace", ""),
                     d["metadata"].value("name", "")});
    }
  }
  return out;
}

void cluster(const Options& o) {
  const std::string& q = o.quillfen;
  std::string kubectl = findOnPath("kubectl");
  for (base::Duration latency : {base::Duration(0ms), base::Duration(10ms)}) {
    {
      Setup s;
      s.putNamespace();
      s.fc.api.setLatency(latency);
      commandCase("cluster permissions", latency, q + " cluster permissions", o.runs, [&] {
        s.fc.api.resetCounters();
        return sampleOf(s.run(q, {"cluster", "permissions"}, s.cli.env), s.fc.api);
      });
    }
    // A fresh, empty cluster for every first install; setting up the fakes is not timed.
    commandCase("deploy install (first, empty cluster)", latency, q + " deploy install", o.runs,
                [&] {
                  Setup s;
                  s.fc.api.setLatency(latency);
                  s.fc.api.resetCounters();
                  return sampleOf(s.run(q, {"deploy", "install"}, s.cli.env), s.fc.api);
                });
    {
      Setup s;
      auto first = s.cli.run({"deploy", "install"});
      s.fc.api.setLatency(latency);
      commandCase("deploy upgrade (installed cluster)", latency, q + " deploy upgrade", o.runs,
                  [&] {
                    if (first.status != 0) throw std::runtime_error("install failed: " + first.err);
                    s.fc.api.resetCounters();
                    return sampleOf(s.run(q, {"deploy", "upgrade"}, s.cli.env), s.fc.api);
                  });
    }
    // The operator's alternative: the same manifests, exported, then created with kubectl.
    std::string shown = "kubectl create -f <dir of quillfen deploy export>";
    if (kubectl.empty()) {
      for (const char* cache : {"cold", "warm"}) {
        row(std::string("kubectl create -f (") + cache + " discovery cache), " +
                std::to_string(latency / 1ms) + " ms/request",
            shown, "not run: kubectl is not on the PATH");
      }
      continue;
    }
    Setup s;
    s.putNamespace();
    std::string dir = s.scratch.path() + "/manifests";
    auto ex = s.cli.run({"deploy", "export", "--output-dir", dir});
    auto objects = objectsIn(dir);
    std::string kubeHome = s.scratch.path() + "/kubectl-home";
    std::filesystem::create_directories(kubeHome);
    Env env = {{"HOME", kubeHome},
               {"KUBECONFIG", s.cli.env.at("KUBECONFIG")},
               {"PATH", s.cli.env.at("PATH")}};
    std::vector<std::string> args = {"create", "-f", dir};
    auto createOnce = [&](bool warm) {
      if (ex.status != 0) throw std::runtime_error("deploy export failed: " + ex.err);
      for (const auto& [kind, ns, name] : objects) s.fc.api.remove(kind, ns, name);
      std::error_code ec;
      if (!warm) std::filesystem::remove_all(kubeHome + "/.kube/cache", ec);
      s.fc.api.resetCounters();
      return sampleOf(s.run(kubectl, args, env), s.fc.api);
    };
    s.fc.api.setLatency(latency);
    commandCase("kubectl create -f (cold discovery cache)", latency, shown, o.runs,
                [&] { return createOnce(false); });
    // One unmeasured run fills the cache, as an operator's earlier kubectl use would have.
    try {
      createOnce(true);
    } catch (const std::exception&) {
    }
    commandCase("kubectl create -f (warm discovery cache)", latency, shown, o.runs,
                [&] { return createOnce(true); });
  }
}

// ---------------------------------------------------------------------------------------------
// Peak memory

void memory(const Options& o) {
  const std::string& q = o.quillfen;
  std::string kubectl = findOnPath("kubectl");
  Setup s;
  s.putNamespace();
  // A running deployment: a StatefulSet of three pods with three containers each, its services,
  // claims and events; the first pod's containers carry long logs.
  using namespace obs;
  const std::vector<ContainerSpec> containers = {{"controller"}, {"proxy"}, {"metrics"}};
  s.fc.api.put(statefulset("qf", "controller", 3, 3, 3));
  for (int i = 0; i < 3; ++i) {
    std::string name = "controller-" + std::to_string(i);
    s.fc.api.put(pod("qf", name, "controller", "Running", containers));
    s.fc.api.put(pvc("qf", "data-" + name, "Bound"));
    s.fc.api.put(event("qf", "ev-" + name, name, "Normal", "Started", "Started container",
                       nowTP() - 1h, nowTP() - 1h));
  }
  s.fc.api.put(service("qf", "controller", "ClusterIP"));
  s.fc.api.put(endpoints("qf", "controller", 3, 0));
  static const char* messages[] = {
      "level=info msg=\"request served\" path=/v1/tools status=200 duration=3ms",
      "level=debug msg=\"cache miss\" key=session:1234",
      "level=warn msg=\"slow upstream\" upstream=gateway-7 duration=1.2s",
      "level=error msg=\"upstream connection refused\" upstream=gateway-3",
  };
  base::TimePoint t0 = nowTP() - 24h;
  long bytes = 0;
  for (size_t c = 0; c < containers.size(); ++c) {
    for (int p = 0; p < 3; ++p) {
      int n = p == 0 ? o.logLines : 1000;
      std::vector<LogLine> lines;
      lines.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        // The containers interleave in time, so the merge has work to do.
        lines.push_back({t0 + std::chrono::milliseconds(3 * i + static_cast<int>(c)),
                         messages[(static_cast<size_t>(i) + c) % 4]});
        bytes += static_cast<long>(lines.back().text.size()) + 31;
      }
      s.fc.api.appendLog("qf", "controller-" + std::to_string(p), containers[c].name, lines);
    }
  }
  progress("memory: " + std::to_string(bytes / (1024 * 1024)) + " MiB of logs seeded");
  std::string lines = std::to_string(o.logLines);
  std::string selector = "app.kubernetes.io/name=quillfen";
  Env kenv = {{"HOME", s.scratch.path()},
              {"KUBECONFIG", s.cli.env.at("KUBECONFIG")},
              {"PATH", s.cli.env.at("PATH")}};
  struct Case {
    std::string name;
    bool kubectl;
    std::vector<std::string> args;
  };
  std::vector<Case> cases = {
      {"status --json (3 pods x 3 containers)", false, {"status", "--json"}},
      {"kubectl get pods -o json (same pods)", true, {"get", "pods", "-n", "qf", "-o", "json"}},
      {"logs, default newest 100 (3 pods x 3 containers)", false, {"logs"}},
      {"kubectl logs --tail=100, same pods and containers",
       true,
       {"logs", "-n", "qf", "-l", selector, "--all-containers", "--timestamps", "--prefix",
        "--tail=100"}},
      {"logs --lines 0, every line (3 x " + lines + " + 6 x 1000 lines)",
       false,
       {"logs", "--lines", "0"}},
      {"kubectl logs, every line of the same containers",
       true,
       {"logs", "-n", "qf", "-l", selector, "--all-containers", "--timestamps", "--prefix",
        "--tail=-1"}},
  };
  const std::string gnuTime = "/usr/bin/time";
  bool haveTime = ::access(gnuTime.c_str(), X_OK) == 0;
  std::string rssFile = s.scratch.file("maxrss");
  for (const auto& c : cases) {
    std::string program = c.kubectl ? kubectl : q;
    std::string shown = gnuTime + " -f %M " + commandLine(c.kubectl ? "kubectl" : q, c.args);
    std::string bench = "peak memory: " + c.name;
    if (!haveTime) {
      row(bench, shown, "not run: /usr/bin/time is not installed (Debian package time)");
      continue;
    }
    if (program.empty()) {
      row(bench, shown, "not run: kubectl is not on the PATH");
      continue;
    }
    progress(bench);
    std::vector<std::string> args = {"-f", "%M", "-o", rssFile, program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<long> rss;
    std::vector<double> secs;
    std::string failed;
    for (int i = 0; i < o.memoryRuns && failed.empty(); ++i) {
      auto m = s.run(gnuTime, args, c.kubectl ? kenv : s.cli.env);
      if (m.status != 0) failed = failure(m);
      std::string text = readText(rssFile);
      char* end = nullptr;
      long kib = std::strtol(text.c_str(), &end, 10);
      if (failed.empty() && (end == text.c_str() || kib <= 0)) {
        failed = "not measured: GNU time wrote no figure: " + lastLine(text);
      }
      rss.push_back(kib);
      secs.push_back(m.seconds);
    }
    if (!failed.empty()) {
      row(bench, shown, failed);
      continue;
    }
    row(bench, shown,
        "max RSS " + mib(median(rss)) + " (median of " + std::to_string(rss.size()) +
            " runs; wall " + ms(median(secs)) + ")");
  }
}

// ---------------------------------------------------------------------------------------------
// Commands against the real control plane (tests/kube) through a relay that adds latency

// Round trip added by the relay in front of the real API server.
constexpr auto kRealRTT = 10ms;

std::optional<int> serverPort(const std::string& kubeconfig) {
  std::smatch m;
  std::string text = readText(kubeconfig);
  if (!std::regex_search(text, m, std::regex(R"(server: https://127\.0\.0\.1:(\d+))"))) {
    return std::nullopt;
  }
  return std::stoi(m[1]);
}

// A signed-in operator of namespace `ns` on the relayed connection.
struct Operator {
  CLI cli;
  Operator(const std::string& kubeconfig, const FakeAuthServer& auth, const FakeServiceAPI& service,
           const std::string& ns) {
    cli.env["KUBECONFIG"] = kubeconfig;
    cli.env["QUILLFEN_OAUTH_TOKEN_URL"] = auth.tokenURL();
    cli.env["QUILLFEN_TRACE_CONNECTIONS"] = "1";
    auto r = cli.run({"init", "--tenant", "acme", "--namespace", ns, "--api-url", service.url()});
    if (r.status != 0) throw std::runtime_error("init failed: " + r.err);
    storeToken(cli, {.access = "a", .refresh = "r"});
  }
};

struct RealSample {
  double seconds = 0;
  long requests = 0, connections = 0;
};

// Requests as the program or kubectl (-v=6) reported them on standard error.
long requestsReported(const std::string& err) {
  std::smatch m;
  if (std::regex_search(err, m, std::regex(R"(kubernetes: (\d+) requests)"))) {
    return std::stol(m[1]);
  }
  static const std::regex kLine(R"((GET|POST|PUT|PATCH|DELETE) https://\S+ \d{3} )");
  return std::distance(std::sregex_iterator(err.begin(), err.end(), kLine), std::sregex_iterator());
}

struct RealCase {
  std::string name, shown;
  std::vector<RealSample> samples;
  std::string failed;
  double median() const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.seconds);
    return v.empty() ? 0 : testing::median(v);
  }
  long requests() const {
    std::vector<long> v;
    for (const auto& s : samples) v.push_back(s.requests);
    return v.empty() ? 0 : testing::median(v);
  }
};

void realRow(const RealCase& c, bool withFloor) {
  std::string bench = "real API server, " + std::to_string(kRealRTT / 1ms) + " ms RTT: " + c.name;
  if (!c.failed.empty()) {
    row(bench, c.shown, c.failed);
    return;
  }
  std::vector<long> reqs, conns;
  for (const auto& s : c.samples) {
    reqs.push_back(s.requests);
    conns.push_back(s.connections);
  }
  std::string figure = "median " + ms(c.median()) + " of " + std::to_string(c.samples.size()) +
                       " runs; " + spread(reqs) + " requests, " + spread(conns) + " TLS " +
                       (spread(conns) == "1" ? "connection" : "connections");
  if (withFloor) {
    double floor =
        std::chrono::duration<double>(kRealRTT).count() * static_cast<double>(c.requests());
    figure += "; sequential floor " + ms(floor) + " (" + fmt("%.2f", c.median() / floor) + "x)";
  }
  row(bench, c.shown, figure);
}

void ratioRow(const std::string& what, const RealCase& a, const RealCase& b, double limit) {
  if (!a.failed.empty() || !b.failed.empty() || b.median() <= 0) return;
  double r = a.median() / b.median();
  row("real API server ratio: " + what, "",
      fmt("%.2f", r) + "x (goal " + fmt("%.1f", limit) + "x: " + (r <= limit ? "met" : "not met") +
          ")");
}

// What the real-cluster rows below share.
struct RealTools {
  const std::string& quillfen;
  const std::string& kubectl;
  const Env& kubectlEnv;
  std::string scratch;
  int runs;
};

// Runs a command whose exit status 1 also means success (a diff that found differences).
RealSample timedDiff(const std::string& program, const std::vector<std::string>& args,
                     const Env& env, const std::string& scratch, TcpRelay& relay) {
  relay.resetConnections();
  auto m = measure(program, args, env, scratch, 600);
  if (m.status != 0 && m.status != 1) throw std::runtime_error(failure(m));
  return RealSample{m.seconds, requestsReported(m.err), relay.connections()};
}

// The install chose the cluster's default storage class for the controller's claims; the export,
// which reads no cluster, names none. A StatefulSet's claim templates cannot change, so kubectl
// would refuse the whole diff: the exported file names the class the install chose.
std::string claimsOnClassOf(const std::string& path, const std::string& storageClass) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = base::parseYAML(text);
  if (!doc) return path + ": " + doc.error().text();
  if (!doc->contains("spec") || !(*doc)["spec"].contains("volumeClaimTemplates")) return "";
  for (auto& t : (*doc)["spec"]["volumeClaimTemplates"]) {
    t["spec"]["storageClassName"] = storageClass;
  }
  std::ofstream(path) << base::toYAML(*doc);
  return "";
}

// `deploy diff` beside `kubectl diff -f` of the same objects exported, and `deploy rollback`
// beside the upgrades, on the namespace just installed and upgraded.
void previewAndRollBack(Operator& op, const std::string& ns, const RealCase& upgrade,
                        const RealTools& t, TcpRelay& relay) {
  std::string dir = t.scratch + "/export-" + ns;
  auto ex = op.cli.run({"deploy", "export", "--output-dir", dir});
  RealCase diff{"deploy diff (installed namespace)", t.quillfen + " deploy diff"};
  RealCase kdiff{"kubectl diff -f of the exported manifests (same namespace)",
                 "kubectl diff -f <dir of quillfen deploy export>"};
  std::string why = ex.status != 0 ? "deploy export failed: " + lastLine(ex.err)
                                   : claimsOnClassOf(dir + "/statefulset.yaml", "standard");
  if (!why.empty()) {
    diff.failed = kdiff.failed = "not run: " + why;
  } else {
    for (int i = 0; i < t.runs; ++i) {
      progress("real API server: " + diff.name);
      try {
        diff.samples.push_back(
            timedDiff(t.quillfen, {"deploy", "diff"}, op.cli.env, t.scratch, relay));
      } catch (const std::exception& e) {
        diff.failed = e.what();
      }
      progress("real API server: " + kdiff.name);
      try {
        kdiff.samples.push_back(
            timedDiff(t.kubectl, {"diff", "-f", dir, "-v=6"}, t.kubectlEnv, t.scratch, relay));
      } catch (const std::exception& e) {
        kdiff.failed = e.what();
      }
    }
  }
  realRow(diff, true);
  realRow(kdiff, false);
  ratioRow("deploy diff / kubectl diff -f", diff, kdiff, 0.5);

  // Revision 1 is the install; each run goes back to it, as an operator would after an upgrade.
  RealCase rollback{"deploy rollback 1 (the namespace just upgraded)",
                    t.quillfen + " deploy rollback 1"};
  for (int i = 0; i < t.runs && rollback.failed.empty(); ++i) {
    progress("real API server: " + rollback.name);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    relay.resetConnections();
    auto m = measure(t.quillfen, {"deploy", "rollback", "1"}, op.cli.env, t.scratch, 600);
    if (m.status != 0) {
      rollback.failed = failure(m);
      break;
    }
    rollback.samples.push_back({m.seconds, requestsReported(m.err), relay.connections()});
  }
  realRow(rollback, true);
  ratioRow("deploy rollback / deploy upgrade", rollback, upgrade, 1.0);
}

// The time from a container's first back-off to the end of `deploy install --wait`: the wait
// watches the pods, so it should end within moments, far from its 5 minute timeout. The pods are
// read directly (no added latency) every 50 ms beside the command.
void backOffToExit(const Options& o, const std::string& relayed, const FakeAuthServer& auth,
                   const std::string& ns, const std::string& quillfen, const std::string& scratch) {
  const std::string bench = "real API server, " + std::to_string(kRealRTT / 1ms) +
                            " ms RTT: first back-off to the exit of deploy install --wait";
  const std::string shown = quillfen + " deploy install --wait --timeout 5m (image crashloops)";
  progress("real API server: crash-looping install in " + ns);
  FakeServiceAPI crashing;
  Json data = tenantData();
  data["controllerImage"]["tag"] = "crashloop";
  crashing.setDocument(tenantDocument(data));
  Operator op(relayed, auth, crashing, ns);
  auto client = k8s::Client::fromKubeconfig(o.kubeconfig, ns, {});
  if (!client) {
    row(bench, shown, "not run: " + client.error().text());
    return;
  }
  std::atomic<bool> done{false};
  std::optional<std::chrono::steady_clock::time_point> firstBackOff;
  std::thread watcher([&] {
    auto ctx = base::Context().withTimeout(10min);
    while (!done && !firstBackOff) {
      if (auto pods = client->rest->list(ctx, k8s::gvr::kPods, ns)) {
        for (const auto& pod : pods->value("items", Json::array())) {
          for (const auto& st :
               pod.value("status", Json::object()).value("containerStatuses", Json::array())) {
            const Json waiting = st.value("state", Json::object()).value("waiting", Json::object());
            if (waiting.value("reason", "") == "CrashLoopBackOff" && !firstBackOff) {
              firstBackOff = std::chrono::steady_clock::now();
            }
          }
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  auto m = measure(quillfen, {"deploy", "install", "--wait", "--timeout", "5m"}, op.cli.env,
                   scratch, 600);
  auto exited = std::chrono::steady_clock::now();
  done = true;
  watcher.join();
  if (m.status != 1 || !firstBackOff) {
    row(bench, shown,
        "not measured: exit status " + std::to_string(m.status) +
            (firstBackOff ? "" : ", no back-off seen") + ": " + lastLine(m.out + m.err));
    return;
  }
  double gap = std::chrono::duration<double>(exited - *firstBackOff).count();
  row(bench, shown,
      fmt("%.2f", gap) + " s (whole run " + fmt("%.1f", m.seconds) +
          " s; goal 5 s: " + (gap <= 5.0 ? "met" : "not met") + ")");
}

void realCluster(const Options& o) {
  const std::string title = "real API server";
  if (o.kubeconfig.empty()) {
    row(title, "scripts/kube-up.sh",
        "not run: " + (o.kubeWhy.empty() ? "no control plane" : o.kubeWhy));
    return;
  }
  auto port = serverPort(o.kubeconfig);
  if (!port) {
    row(title, "", "not run: no loopback server in " + o.kubeconfig);
    return;
  }
  std::string kubectl = findOnPath("kubectl");
  TcpRelay relay("127.0.0.1", *port, kRealRTT);
  TempDir scratch;
  std::string relayed = scratch.file("relayed.kubeconfig");
  writeRelayedKubeconfig(o.kubeconfig, relay.port(), relayed);
  FakeAuthServer auth;
  FakeServiceAPI service;
  service.setDocument(tenantDocument());
  std::string kubeHome = scratch.path() + "/kubectl-home";
  std::filesystem::create_directories(kubeHome);
  Env kenv = {
      {"HOME", kubeHome}, {"KUBECONFIG", relayed}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  Env direct = {{"HOME", kubeHome}, {"KUBECONFIG", o.kubeconfig}, {"PATH", kenv["PATH"]}};
  long stamp = static_cast<long>(std::time(nullptr)) % 100000;
  int seq = 0;
  auto freshNs = [&](const std::string& what) {
    return "bench-" + what + "-" + std::to_string(stamp) + "-" + std::to_string(seq++);
  };
  auto kube = [&](const std::vector<std::string>& args, const Env& env) {
    return measure(kubectl, args, env, scratch.path(), 600);
  };
  auto once = [&](const std::string& program, const std::vector<std::string>& args,
                  const Env& env) {
    relay.resetConnections();
    auto m = measure(program, args, env, scratch.path(), 600);
    if (m.status != 0) throw std::runtime_error(failure(m));
    return RealSample{m.seconds, requestsReported(m.err), relay.connections()};
  };
  auto runCase = [&](RealCase& c, int runs, const std::function<RealSample()>& fn) {
    progress("real API server: " + c.name);
    try {
      for (int i = 0; i < runs; ++i) c.samples.push_back(fn());
    } catch (const std::exception& e) {
      c.failed = e.what();
    }
  };
  const std::string& q = o.quillfen;
  if (kubectl.empty()) {
    row(title, "", "not run: kubectl is not on the PATH (it prepares the namespaces)");
    return;
  }

  // Each timed run starts on a settled cluster: for a moment the controllers and nodes are
  // still busy with a control plane just started or with the objects the previous run made,
  // and the run would be timed against that work rather than against the server alone.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::seconds(2)); };

  // Permissions, beside the same questions asked with kubectl auth can-i one by one.
  std::string permNs = freshNs("perm");
  kube({"create", "namespace", permNs}, direct);
  Operator perm(relayed, auth, service, permNs);
  RealCase permissions{"cluster permissions", q + " cluster permissions"};
  runCase(permissions, o.runs, [&] {
    settle();
    return once(q, {"cluster", "permissions"}, perm.cli.env);
  });
  realRow(permissions, true);
  auto asked = perm.cli.run({"cluster", "permissions", "--json"});
  std::vector<std::vector<std::string>> canI;
  if (auto doc = base::parseJSON(asked.out); doc && doc->is_object()) {
    for (const auto& r : doc->value("permissions", Json::array())) {
      const Json& res = r.value("resource", Json::object());
      std::string resource = res.value("resource", "");
      std::string group = res.value("group", "");
      for (const auto& verb : res.value("verbs", Json::array())) {
        std::vector<std::string> a = {"auth", "can-i", verb.get<std::string>(),
                                      group.empty() ? resource : resource + "." + group};
        if (!res.value("namespace", std::string()).empty()) {
          a.insert(a.end(), {"-n", res.value("namespace", std::string())});
        }
        canI.push_back(std::move(a));
      }
    }
  }
  RealCase canICase{"kubectl auth can-i, each check of cluster permissions (" +
                        std::to_string(canI.size()) + " calls)",
                    "kubectl auth can-i VERB RESOURCE -n NS, one per check"};
  if (canI.empty()) {
    canICase.failed =
        "not run: cluster permissions --json listed no checks: " + lastLine(asked.err);
  } else {
    runCase(canICase, 1, [&] {
      RealSample total;
      relay.resetConnections();
      for (auto a : canI) {
        a.push_back("-v=6");
        auto m = measure(kubectl, a, kenv, scratch.path(), 120);
        total.seconds += m.seconds;
        total.requests += requestsReported(m.err);
      }
      total.connections = relay.connections();
      return total;
    });
  }
  realRow(canICase, false);
  ratioRow("cluster permissions / its sequential floor", permissions,
           RealCase{"",
                    "",
                    {{std::chrono::duration<double>(kRealRTT).count() *
                          static_cast<double>(permissions.requests()),
                      0, 0}}},
           0.2);

  // A first install in a fresh namespace each run, beside kubectl create -f of the same
  // manifests (exported for a namespace of its own). Each install is followed by an upgrade of
  // what it installed, so the two rows compared are timed on a cluster in the same state
  // (rather than the upgrades after kubectl's installs, whose objects the controllers are
  // still handling).
  RealCase install{"deploy install (first, fresh namespace)", q + " deploy install"};
  RealCase upgrade{"deploy upgrade (the namespace just installed)", q + " deploy upgrade"};
  std::string lastNs;
  runCase(install, o.runs, [&] {
    settle();
    lastNs = freshNs("install");
    Operator op(relayed, auth, service, lastNs);
    auto first = once(q, {"deploy", "install"}, op.cli.env);
    if (upgrade.failed.empty()) {
      settle();
      try {
        upgrade.samples.push_back(once(q, {"deploy", "upgrade"}, op.cli.env));
      } catch (const std::exception& e) {
        upgrade.failed = e.what();
      }
    }
    return first;
  });
  if (!install.failed.empty() && upgrade.failed.empty())
    upgrade.failed = "not run: " + install.failed;
  realRow(install, true);
  RealCase create{"kubectl create -f of the exported manifests (fresh namespace)",
                  "kubectl create -f <dir of quillfen deploy export>"};
  runCase(create, o.runs, [&] {
    std::string ns = freshNs("kubectl");
    Operator op(relayed, auth, service, ns);
    std::string dir = scratch.path() + "/" + ns;
    auto ex = op.cli.run({"deploy", "export", "--output-dir", dir});
    if (ex.status != 0) throw std::runtime_error("deploy export failed: " + lastLine(ex.err));
    // The export's namespace object comes first in kubectl's order only by name; made here.
    kube({"create", "namespace", ns}, direct);
    settle();
    return once(kubectl, {"create", "-f", dir, "-v=6"}, kenv);
  });
  realRow(create, false);
  ratioRow("deploy install / kubectl create -f", install, create, 0.5);

  // The upgrades in place: at most the time of the first install.
  realRow(upgrade, true);
  ratioRow("deploy upgrade / first deploy install", upgrade, install, 1.0);

  if (!lastNs.empty()) {
    Operator op(relayed, auth, service, lastNs);
    previewAndRollBack(op, lastNs, upgrade, RealTools{q, kubectl, kenv, scratch.path(), o.runs},
                       relay);
  }
  backOffToExit(o, relayed, auth, freshNs("backoff"), q, scratch.path());

  // The installed namespace, read back.
  if (!lastNs.empty()) {
    Operator op(relayed, auth, service, lastNs);
    RealCase status{"status --json (installed namespace)", q + " status --json"};
    runCase(status, o.runs, [&] {
      relay.resetConnections();
      auto m = measure(q, {"status", "--json"}, op.cli.env, scratch.path(), 600);
      if (m.out.empty()) throw std::runtime_error(failure(m));
      return RealSample{m.seconds, requestsReported(m.err), relay.connections()};
    });
    realRow(status, true);
    std::string kinds =
        "deployments,statefulsets,services,endpoints,configmaps,secrets,"
        "persistentvolumeclaims,pods,events";
    RealCase get{"kubectl get of the same kinds", "kubectl get " + kinds + " -n NS -o json"};
    runCase(get, o.runs, [&] {
      return once(kubectl, {"get", kinds, "-n", lastNs, "-o", "json", "-v=6"}, kenv);
    });
    realRow(get, false);
    ratioRow("status --json / kubectl get", status, get, 0.5);
    RealCase logs{"logs (installed namespace)", q + " logs"};
    runCase(logs, o.runs, [&] { return once(q, {"logs"}, op.cli.env); });
    realRow(logs, true);
    RealCase klogs{"kubectl logs of the same pods",
                   "kubectl logs -n NS -l app.kubernetes.io/name=quillfen --all-containers "
                   "--timestamps --prefix --tail=100"};
    runCase(klogs, o.runs, [&] {
      return once(kubectl,
                  {"logs", "-n", lastNs, "-l", "app.kubernetes.io/name=quillfen",
                   "--all-containers", "--timestamps", "--prefix", "--tail=100", "-v=6"},
                  kenv);
    });
    realRow(klogs, false);
  }

  // A busy namespace: 1,000 pods on the simulated nodes and 5,000 events, made directly.
  std::string bigNs = freshNs("big");
  progress("real API server: seeding " + bigNs);
  auto client = k8s::Client::fromKubeconfig(o.kubeconfig, bigNs, {});
  std::string seeded;
  if (!client) {
    seeded = client.error().text();
  } else {
    auto ctx = base::Context().withTimeout(10min);
    auto rc = client->rest;
    if (auto r = rc->create(
            ctx, k8s::gvr::kNamespaces, "",
            {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", bigNs}}}});
        !r) {
      seeded = r.error().text();
    }
    auto made = base::parallelMap<std::string>(
        6000,
        [&](size_t i) -> std::string {
          std::string pod = "worker-" + std::to_string(i % 1000);
          Json obj;
          if (i < 1000) {
            obj = {
                {"apiVersion", "v1"},
                {"kind", "Pod"},
                {"metadata", {{"name", pod}, {"labels", {{"app.kubernetes.io/name", "quillfen"}}}}},
                {"spec",
                 {{"nodeName", "quillfen-node-" + std::to_string(1 + i % 2)},
                  {"containers", Json::array({{{"name", "app"}, {"image", "busybox"}}})}}}};
            auto r = rc->create(ctx, k8s::gvr::kPods, bigNs, obj);
            return r ? "" : r.error().text();
          }
          obj = {{"apiVersion", "v1"},
                 {"kind", "Event"},
                 {"metadata", {{"name", "ev-" + std::to_string(i)}}},
                 {"involvedObject", {{"kind", "Pod"}, {"name", pod}, {"namespace", bigNs}}},
                 {"reason", "Pulled"},
                 {"message", "Container image pulled"},
                 {"type", i % 7 == 0 ? "Warning" : "Normal"},
                 {"firstTimestamp", utcIn(-60)},
                 {"lastTimestamp", utcIn(-30)},
                 {"count", 1}};
          auto r = rc->create(ctx, k8s::gvr::kEvents, bigNs, obj);
          return r ? "" : r.error().text();
        },
        32);
    for (const auto& e : made) {
      if (!e.empty() && seeded.empty()) seeded = e;
    }
  }
  if (!seeded.empty()) {
    row("real API server: 1,000 pods and 5,000 events", "", "not run: seeding failed: " + seeded);
    return;
  }
  Operator big(relayed, auth, service, bigNs);
  RealCase kget{"kubectl get pods,events -o json (1,000 pods, 5,000 events)",
                "kubectl get pods,events -n NS -o json"};
  runCase(kget, o.runs, [&] {
    return once(kubectl, {"get", "pods,events", "-n", bigNs, "-o", "json", "-v=6"}, kenv);
  });
  realRow(kget, false);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "--json"},
                                               {"deploy", "status"},
                                               {"deploy", "troubleshoot"},
                                               {"monitor"}}) {
    std::string name = base::join(args, " ");
    Env env = big.cli.env;
    // The first check and one tick right after it, then the loop ends: two checks, so the
    // goal of twice kubectl's time per check is four times for the row.
    bool monitor = args[0] == "monitor";
    if (monitor) {
      env["QUILLFEN_TEST_TICK"] = "1ms";
      env["QUILLFEN_TEST_MAX_TICKS"] = "1";
      name += ", two checks";
    }
    // The loop's seams are set only by the tests' build of the program.
    const std::string program = monitor ? std::string(quillfenUnderTestBinary()) : q;
    RealCase c{name + " (1,000 pods, 5,000 events)",
               (monitor ? "QUILLFEN_TEST_TICK=1ms QUILLFEN_TEST_MAX_TICKS=1 " : "") +
                   commandLine(program, args)};
    runCase(c, o.runs, [&] {
      relay.resetConnections();
      auto m = measure(program, args, env, scratch.path(), 600);
      if (m.out.empty()) throw std::runtime_error(failure(m));
      return RealSample{m.seconds, requestsReported(m.err), relay.connections()};
    });
    realRow(c, true);
    ratioRow(name + " / kubectl get pods,events (1,000 pods)", c, kget, monitor ? 4.0 : 2.0);
  }
}

// ---------------------------------------------------------------------------------------------
// Log processing (logs_bench, Google Benchmark)

void logs(const Options& o) {
  TempDir scratch;
  std::string shown = o.logsBench + " --benchmark_format=json";
  progress("log processing");
  auto m = measure(o.logsBench, {"--benchmark_format=json"}, {{"PATH", "/usr/bin:/bin"}},
                   scratch.path(), 600);
  auto doc = base::parseJSON(m.out);
  if (m.status != 0 || !doc || !(*doc)["benchmarks"].is_array()) {
    row("log processing", shown, failure(m));
    return;
  }
  for (const auto& b : (*doc)["benchmarks"]) {
    std::string name = b.value("name", "");
    if (b.contains("error_message")) {
      row("log processing: " + name, shown, "failed: " + b.value("error_message", ""));
      continue;
    }
    std::string label = b.value("label", "");
    double rate = b.value("items_per_second", 0.0);
    double perIter = b.value("real_time", 0.0);
    std::string unit = b.value("time_unit", "ns");
    row("log processing: " + (label.empty() ? name : label),
        o.logsBench + " --benchmark_filter=" + name.substr(0, name.find('/')),
        fmt("%.2f", rate / 1e6) + " M lines/s (" + fmt("%.0f", perIter) + " " + unit +
            " per pass)");
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: commands_bench [startup|cluster|memory|logs|kube]... [--quillfen PATH] "
               "[--logs-bench PATH] [--runs N] [--log-lines N] [--kubeconfig PATH] "
               "[--kube-why TEXT]\n");
  return 2;
}

}  // namespace
}  // namespace quillfen::testing

int main(int argc, char** argv) {
  using namespace quillfen::testing;
  Options o;
  o.logsBench = (std::filesystem::path(argv[0]).parent_path() / "logs_bench").string();
  std::vector<std::string> sections;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(usage());
      return argv[++i];
    };
    if (a == "--quillfen") {
      o.quillfen = value();
    } else if (a == "--logs-bench") {
      o.logsBench = value();
    } else if (a == "--runs") {
      o.runs = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--log-lines") {
      o.logLines = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--kubeconfig") {
      o.kubeconfig = value();
    } else if (a == "--kube-why") {
      o.kubeWhy = value();
    } else if (a == "startup" || a == "cluster" || a == "memory" || a == "logs" || a == "kube") {
      sections.push_back(a);
    } else {
      return usage();
    }
  }
  if (sections.empty()) sections = {"startup", "cluster", "memory", "logs"};
  // Figures only on standard output: the helpers' own messages would break the table.
  for (const auto& s : sections) {
    try {
      if (s == "startup") startup(o);
      if (s == "cluster") cluster(o);
      if (s == "memory") memory(o);
      if (s == "logs") logs(o);
      if (s == "kube") realCluster(o);
    } catch (const std::exception& e) {
      row(s, "", std::string("not measured: ") + e.what());
    }
  }
  return 0;
}
