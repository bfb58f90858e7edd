#pragma once
// One run of the program, built once by Execute after the command line is parsed and handed to
// the command: the environment and settings, the local configuration (loaded once), the root
// context (cancelled on SIGINT and SIGTERM), and the factories of the cluster and service
// clients. Nothing below cli/ reads any of these on its own: commands pass on what is needed.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/factory.h"
#include "auth/token_storage.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/http.h"
#include "base/prompt.h"
#include "base/reporter.h"
#include "cli/settings.h"
#include "config/config.h"
#include "k8s/client.h"
#include "observe/clock.h"

namespace quillfen::cli {

// What a run takes from outside that tests replace: the transport every HTTP client of the
// run speaks through, the ticker of the observing loops (the shipped period in, the ticker to
// use out) and the operator's answers. The program runs with the defaults.
struct Seams {
  base::HttpTransportFactory http = base::networkTransport;
  std::function<observe::Ticker(base::Duration shipped)> ticker;
  // Where the operator's answers come from; standard input when null.
  base::Prompt* in = nullptr;
};

// The root's global flags.
struct GlobalFlags {
  std::string configFile;
  std::string kubeconfig;
  std::string context;  // a kubeconfig context instead of the current one; only from the flag
};

// How a failed run ends (payloads of the error a command returns; exit status 1 unless an
// ExitStatus payload says otherwise).
// The command printed its own report; nothing more is shown.
struct Reported {};
// "Error: <text>" and the command's usage on standard error, then the text on its own line;
// without a usage (a command's own failure, not a misuse of the command line) the usage is left
// out.
struct UsageError {
  std::string usage;
};
// "Error: <text>" on standard error, nothing else (start-up failures).
struct StartupError {};

struct ExitStatus {
  int code = 1;
};

// The error of a command that already printed why it fails, ending the run with `status`.
base::Error reported(int status = 1);

class Run;
// How a watch or follow ends: the operator's interrupt (Ctrl-C, as the command tells them to
// stop it) is its normal end, not a failure, so it ends quietly with status 0.
base::Result<void> endOfWatch(const Run& run, base::Result<void> r);

// The local configuration and the namespace a command works in (Run::target).
struct Target {
  const config::Config* config = nullptr;
  std::string ns;
};

// What a command without a local configuration tells the operator to do.
inline constexpr std::string_view kInitRemedy = "please run 'quillfen init' first";

class Run {
 public:
  Run(base::Environment env, Settings& settings, const GlobalFlags& flags, base::Context ctx,
      base::Reporter& out, Seams seams = {});
  // With QUILLFEN_TRACE_CONNECTIONS set, says on standard error how many requests the run sent
  // to the Kubernetes API and on how many connections (for benchmarks and tests).
  ~Run();

  const base::Context& ctx() const { return ctx_; }
  const base::Environment& env() const { return env_; }
  Settings& settings() { return *settings_; }
  const GlobalFlags& flags() const { return *flags_; }
  const TestSettings& test() const { return test_; }
  // Where everything shown to the operator goes.
  base::Reporter& out() { return *out_; }
  // Where the operator's answers come from.
  base::Prompt& in() { return *in_; }

  // The local configuration as loaded at start-up, or why it could not be.
  const base::Result<config::Config>& config() const { return config_; }
  const config::ConfigManager& configStore() const { return store_; }

  // Where a command that works on the cluster works: the local configuration, which it cannot do
  // without (the error says "failed to load configuration - " and `remedy`), and its namespace:
  // `nsFlag`, else the configuration's, else the default one. The client for the namespace
  // comes from kube(), when the command first needs it.
  base::Result<Target> target(const std::string& nsFlag = {},
                              std::string_view remedy = kInitRemedy) const;
  // The cluster client of this run for a namespace, built on first use; later calls share its
  // connection. Fails as "failed to create Kubernetes client".
  base::Result<const k8s::Client*> kube(const std::string& ns);
  // The service clients, with the registry values as they stand now.
  api::ClientFactory api() const;
  // The operator's token store (keyring or file in the configuration directory).
  // `interactive` (login, logout): a keyring asking to be unlocked gets time for its prompt.
  std::shared_ptr<auth::SecureTokenStorage> tokenStorage(bool interactive = false) const;
  // The transport of every HTTP client the run builds.
  const base::HttpTransportFactory& http() const { return seams_.http; }
  // A polling loop's ticker: every `shipped` unless the seams say otherwise.
  observe::Ticker ticker(base::Duration shipped) const;

 private:
  base::Result<const k8s::Client*> connectKube(const std::string& ns);

  base::Environment env_;
  Settings* settings_;
  const GlobalFlags* flags_;
  base::Context ctx_;
  base::Reporter* out_;
  base::Prompt* in_;
  TestSettings test_;
  Seams seams_;
  config::ConfigManager store_;
  base::Result<config::Config> config_;
  std::map<std::string, k8s::Client> kube_;
};

// The root context of a run: cancelled by the first SIGINT or SIGTERM (a second one ends the
// process as usual).
base::Context interruptibleContext();

}  // namespace quillfen::cli
