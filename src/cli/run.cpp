/*
 * Builds the state one command works with and hands out clients from it. The constructor loads the
 * local configuration but keeps a failure as a value, so commands that need none can still run.
 * Cluster clients are made on demand and kept per namespace, while service clients come from api()
 * with the registry values of that moment. Signals reach the run through an atomic flag that
 * interruptibleContext shares with the root context.
 */
#include "cli/run.h"

#include <signal.h>

#include <fmt/format.h>

#include <atomic>

namespace quillfen::cli {

namespace {

// The root context's cancel flag, for the signal handler (a lock-free store is all it does).
std::atomic<bool>* gInterrupt = nullptr;

extern "C" void onInterrupt(int) {
  if (gInterrupt) gInterrupt->store(true);
}

base::Prompt& stdinPrompt() {
  static base::StdinPrompt prompt;
  return prompt;
}

}  // namespace

base::Error reported(int status) {
  base::Error e("", Reported{});
  if (status == 1) return e;
  base::Error outer("", ExitStatus{status});
  outer.setCause(std::move(e));
  return outer;
}

// An error is dropped only if the context was cancelled, whatever that error says; without a
// cancellation it passes through unchanged.
base::Result<void> endOfWatch(const Run& run, base::Result<void> r) {
  if (!r && run.ctx().canceled()) return {};
  return r;
}

base::Context interruptibleContext() {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The handler's pointer is set before the handlers are installed, so an early signal already
  // finds the flag. It owns nothing: the shared_ptr goes to the returned context.
  gInterrupt = flag.get();
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  // SA_RESETHAND restores the default action for the signal that arrived, so repeating it ends the
  // process. SA_RESTART is left out, so a blocking read can return early with EINTR.
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return base::Context::withCancelFlag(std::move(flag));
}

// Members are initialised in the order of their declaration, and several depend on it: `seams.in`
// is read before `seams` is moved from, and env_ is filled before the test settings and the
// configuration store read it.
Run::Run(base::Environment env, Settings& settings, const GlobalFlags& flags, base::Context ctx,
         base::Reporter& out, Seams seams)
    : env_(std::move(env)),
      settings_(&settings),
      flags_(&flags),
      ctx_(std::move(ctx)),
      out_(&out),
      in_(seams.in ? seams.in : &stdinPrompt()),
      test_(testSettings(env_)),
      seams_(std::move(seams)),
      store_(config::ConfigManager::fromEnvironment(env_)),
      config_(store_.loadConfig()) {}

// The first client's counters stand for the whole run because connectKube copies that client for
// further namespaces. The empty check guards begin() when no cluster client was built.
Run::~Run() {
  if (env_.get("QUILLFEN_TRACE_CONNECTIONS").empty() || kube_.empty()) return;
  const auto& rest = *kube_.begin()->second.rest;
  out_->errorText(fmt::format("kubernetes: {} requests, {} connections\n", rest.requestsSent(),
                              rest.connectionsOpened()));
}

base::Result<Target> Run::target(const std::string& nsFlag, std::string_view remedy) const {
  if (!config_) {
    return base::fail(config_.error(), "failed to load configuration - " + std::string(remedy));
  }
  Target t{.config = &*config_, .ns = nsFlag};
  if (t.ns.empty()) t.ns = config_->ns.empty() ? config::kDefaultNamespace : config_->ns;
  return t;
}

base::Result<const k8s::Client*> Run::kube(const std::string& ns) {
  auto client = connectKube(ns);
  if (!client) return base::fail(client.error(), "failed to create Kubernetes client");
  return client;
}

// The first call reads the kubeconfig; a later call for another namespace copies that client and
// changes only its namespace. Returned pointers stay valid as more namespaces are added, since a
// std::map does not move its elements.
base::Result<const k8s::Client*> Run::connectKube(const std::string& ns) {
  if (auto it = kube_.find(ns); it != kube_.end()) return &it->second;
  if (!kube_.empty()) {
    // Another namespace on the same connection.
    k8s::Client c = kube_.begin()->second;
    c.ns = ns.empty() ? "default" : ns;
    return &kube_.emplace(ns, std::move(c)).first->second;
  }
  // --kubeconfig names one file; $KUBECONFIG may list several.
  auto c = k8s::Client::fromKubeconfig(settings_->getString("kubeconfig"), ns,
                                       {.env = env_,
                                        .pathIsList = settings_->fromEnvironment("kubeconfig"),
                                        .context = flags_->context});
  if (!c) return base::fail(c.error());
  return &kube_.emplace(ns, std::move(*c)).first->second;
}

api::ClientFactory Run::api() const {
  api::RegistryValues v{
      .apiURL = settings_->getString("api-url"),
      .tenant = settings_->getString("tenant"),
      .debug = settings_->getBool("debug"),
      .retryWait = test_.retryWait,
  };
  // The token callback captures this Run, so the factory must not call it after the Run is gone.
  return api::ClientFactory(
      config_, env_, std::move(v),
      {.reporter = out_, .http = seams_.http, .tokenStorage = [this] { return tokenStorage(); }});
}

std::shared_ptr<auth::SecureTokenStorage> Run::tokenStorage(bool interactive) const {
  return auth::SecureTokenStorage::create(config::configDir(env_), interactive);
}

observe::Ticker Run::ticker(base::Duration shipped) const {
  return seams_.ticker ? seams_.ticker(shipped) : observe::Ticker(shipped);
}

}  // namespace quillfen::cli
