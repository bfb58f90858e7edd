/*
 * Gives the cluster tests their access to a running control plane and a namespace for each test.
 * The harness's ready file is parsed into one Kube value for the whole process, and a problem is
 * kept there as error text that SetUp turns into a test failure. SetUp then picks the namespace
 * name, points the CLI at the admin kubeconfig and the fake servers, and runs init before storing
 * a token. The kubectl helpers act as a second client beside the CLI, so tests can check its
 * effects independently.
 */
#include "cluster/cluster_env.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

namespace quillfen::testing::cluster {

namespace {

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

std::string findKubectl() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    std::string candidate = d + "/kubectl";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

Kube load() {
  Kube k;
  const char* dir = std::getenv("QUILLFEN_KUBE_DIR");
  if (!dir || !*dir) {
    k.error =
        "QUILLFEN_KUBE_DIR is not set (run the suite through ctest, or start "
        "scripts/kube-up.sh and point QUILLFEN_KUBE_DIR at its state directory)";
    return k;
  }
  k.dir = dir;
  std::string ready = readText(k.dir + "/ready");
  // Empty text counts as no control plane, so the parsing below runs only on a file with content.
  if (ready.empty()) {
    k.error = "no control plane is running in " + k.dir + " (scripts/kube-up.sh " + k.dir + ")";
    return k;
  }
  std::stringstream lines(ready);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first equals sign, so a value may contain more of them; lines without one and
    // unknown keys are ignored.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "admin") k.admin = value;
    if (key == "deployer") k.deployer = value;
    if (key == "harness") k.harness = value;
    if (key == "goaway") k.goaway = value;
  }
  return k;
}

}  // namespace

const Kube& kube() {
  // Initialised on the first call and kept, a failed load included: changing the environment
  // variable later in the process has no effect.
  static const Kube k_ = load();
  return k_;
}

RunResult kubectl(const std::vector<std::string>& args, const std::string& kubeconfig,
                  const std::string& stdinText) {
  static const std::string kProgram = findKubectl();
  if (kProgram.empty()) {
    RunResult r;
    // 127 is the status a shell gives for a command it cannot find.
    r.status = 127;
    r.err = "kubectl not found on PATH";
    return r;
  }
  std::map<std::string, std::string> env = {
      {"KUBECONFIG", kubeconfig.empty() ? kube().admin : kubeconfig},
      {"HOME", kube().dir},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  return runProgram(kProgram, args, env, stdinText, 120);
}

std::string kubectlValue(const std::vector<std::string>& args) {
  auto r = kubectl(args);
  return r.status == 0 ? trim(r.out) : "";
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Tested before the deadline, so the condition runs at least once even with a zero limit. A
    // slow call can overrun the limit, since time is only checked between calls.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

void ClusterTest::SetUp() {
  // This returns from this SetUp only, so a derived SetUp goes on unless it checks
  // HasFatalFailure. The namespace name is still empty then, which makes TearDown skip its delete.
  if (!kube().error.empty()) GTEST_FAIL() << kube().error;
  // A namespace of its own per test, named after it, unique across runs on one cluster.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name;
  for (char c : std::string(info->name())) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  std::random_device rd;
  // Kubernetes allows 63 characters of lower-case letters, digits and hyphens here. The longest
  // result is 3 + 40 + 1 + 5 = 49.
  ns_ = "qf-" + name.substr(0, 40) + "-" + std::to_string(rd() % 100000);

  cli_.env["KUBECONFIG"] = kube().admin;
  cli_.env["QUILLFEN_OAUTH_TOKEN_URL"] = auth_.tokenURL();
  cli_.env["QUILLFEN_API_RETRY_WAIT"] = "10ms";
  cli_.env["QUILLFEN_WAIT_INTERVAL"] = "500ms";
  service_.setDocument(document());
  auto init =
      cli_.run({"init", "--tenant", "acme", "--namespace", ns_, "--api-url", service_.url()});
  ASSERT_EQ(init.status, 0) << init.err;
  storeToken(cli_);
}

void ClusterTest::TearDown() {
  // The namespace goes in the background; the next test has its own.
  if (!ns_.empty() && kube().error.empty()) {
    // A test may never have created its namespace, hence --ignore-not-found.
    kubectl({"delete", "namespace", ns_, "--wait=false", "--ignore-not-found"});
  }
}

std::string ClusterTest::document(const std::string& tag, bool registryCredentials) {
  auto data = tenantData();
  data["controllerImage"]["tag"] = tag;
  if (!registryCredentials) data.erase("regCreds");
  return tenantDocument(data);
}

RunResult ClusterTest::run(const std::vector<std::string>& args, const std::string& stdinText,
                           int timeoutSeconds) const {
  return cli_.run(args, stdinText, timeoutSeconds);
}

RunResult ClusterTest::kubectlNs(std::vector<std::string> args) const {
  // Appended last, so arguments containing a bare "--" would hand the namespace option to the
  // command after it.
  args.insert(args.end(), {"-n", ns_});
  return kubectl(args);
}

std::string ClusterTest::controllerPods() const {
  auto r = kubectlNs({"get", "pods", "-l", "app=controller", "-o",
                      "jsonpath={range .items[*]}{.metadata.name}={.status.phase}/"
                      "{.status.containerStatuses[0].ready}{.metadata.deletionTimestamp}"
                      "{\" \"}{end}"});
  return trim(r.out);
}

// Compares the whole listing, so an extra, missing or unready pod makes it false. For 2 replicas
// it wants "controller-0=Running/true controller-1=Running/true". A terminating pod has its
// deletion time right after "true" and does not match.
bool ClusterTest::controllerRunning(int replicas) const {
  std::string want;
  for (int i = 0; i < replicas; ++i) {
    if (i) want += " ";
    want += "controller-" + std::to_string(i) + "=Running/true";
  }
  return controllerPods() == want;
}

}  // namespace quillfen::testing::cluster
