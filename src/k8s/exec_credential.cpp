/*
 * Obtains a cluster credential by running an external program and parsing the JSON it prints.
 * Control runs in one line: the environment is put together, the process is spawned with a pipe on
 * its standard output, the pipe is read, the process is reaped, and only then is the text decoded.
 * Once the spawn has succeeded, the pipe must be closed and the process waited for, whatever the
 * reading gave. Each stage hands on a result or an error text that names the cause.
 */
#include "k8s/exec_credential.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"

namespace quillfen::k8s {

using base::fail;
using base::Json;
using base::Result;

namespace {

// Plugins print a small JSON document; anything much larger is not a credential.
constexpr size_t kMaxOutput = 4 << 20;

// The request always says whether the plugin may prompt; the cluster block is added only when the
// kubeconfig asks for it, with unset optional values left out rather than sent empty.
std::string execInfo(const ExecConfig& exec, const RestConfig& cluster, bool interactive) {
  Json spec = {{"interactive", interactive}};
  if (exec.provideClusterInfo) {
    Json c = {{"server", cluster.host}};
    if (!cluster.tls.serverName.empty()) c["tls-server-name"] = cluster.tls.serverName;
    if (cluster.tls.insecureSkipVerify) c["insecure-skip-tls-verify"] = true;
    std::string ca = cluster.tls.caData;
    // Inline CA data wins over a CA file. A file that cannot be read leaves the field out and does
    // not stop the run.
    if (ca.empty() && !cluster.tls.caFile.empty()) {
      if (auto f = base::readFile(cluster.tls.caFile)) ca = *f;
    }
    if (!ca.empty()) c["certificate-authority-data"] = base::base64Encode(ca);
    if (!cluster.proxyURL.empty()) c["proxy-url"] = cluster.proxyURL;
    spec["cluster"] = c;
  }
  return Json{{"kind", "ExecCredential"}, {"apiVersion", exec.apiVersion}, {"spec", spec}}.dump();
}

// A missing key and a value that is not a string both give "", so callers test for empty only.
std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The plugin's environment: ours, the kubeconfig's additions, and the request it answers.
std::vector<std::string> pluginEnvironment(const ExecConfig& exec, const RestConfig& cluster,
                                           bool interactive) {
  std::map<std::string, std::string> envMap = cluster.env.vars();
  // Later writes win: the kubeconfig's entries replace inherited ones of the same name, and
  // KUBERNETES_EXEC_INFO, set last, replaces both.
  for (const auto& [k, v] : exec.env) envMap[k] = v;
  envMap["KUBERNETES_EXEC_INFO"] = execInfo(exec, cluster, interactive);
  std::vector<std::string> env;
  for (const auto& [k, v] : envMap) env.push_back(k + "=" + v);
  return env;
}

// A null-terminated array over the texts, as exec wants it; the texts must outlive it.
std::vector<char*> nullTerminated(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& s : texts) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Whoever receives this owns both parts: the descriptor has to be closed and the process reaped.
struct SpawnedPlugin {
  pid_t pid = 0;
  int stdoutFd = -1;  // the read end of its standard output
};

// Starts the plugin with its standard output on a pipe; without a terminal its standard input
// is /dev/null, so a prompt cannot hang the run.
Result<SpawnedPlugin> spawnPlugin(const ExecConfig& exec, std::vector<std::string> env,
                                  bool interactive) {
  std::vector<std::string> args{exec.command};
  args.insert(args.end(), exec.args.begin(), exec.args.end());
  // Both arrays point into args and env, which therefore stay unchanged until the spawn has
  // returned.
  std::vector<char*> argv = nullTerminated(args), envp = nullTerminated(env);
  int out[2];
  // Close-on-exec keeps both pipe ends out of the plugin; the copy that dup2 puts on its standard
  // output does not inherit the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::string("exec: pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!interactive) posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  // A command with a slash is run as a path; a bare name is searched for in PATH.
  int rc = exec.command.find('/') != std::string::npos
               ? posix_spawn(&pid, exec.command.c_str(), &fa, nullptr, argv.data(), envp.data())
               : posix_spawnp(&pid, exec.command.c_str(), &fa, nullptr, argv.data(), envp.data());
  // The parent's write end is closed next, on success too: while it stayed open, the reader would
  // never see the end of the output.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc == 0) return SpawnedPlugin{pid, out[0]};
  ::close(out[0]);
  // The spawn functions return the error number themselves, so rc is tested and not errno.
  if (rc == ENOENT) {
    std::string msg = "exec: executable " + exec.command + " not found";
    if (!exec.installHint.empty()) msg += "\n\n" + exec.installHint;
    return fail(msg);
  }
  return fail("exec: fork/exec " + exec.command + ": " + std::strerror(rc));
}

struct PluginOutput {
  std::string text;
  bool tooLarge = false, timedOut = false;
};

// Reads the plugin's standard output to its end, until the context ends or too much arrives.
PluginOutput readPluginOutput(const base::Context& ctx, int fd) {
  PluginOutput out;
  char buf[8192];
  while (true) {
    // poll does not see a cancel of the context, so it wakes at least every 100 ms to check: with
    // 250 ms left it waits 100, with 40 left it waits 40.
    int waitMs = 100;
    if (auto left = ctx.remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
      waitMs = static_cast<int>(std::min<long long>(ms, 100));
    }
    if (ctx.done()) {
      out.timedOut = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, waitMs);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;
    // A hangup wakes poll as well; the read then returns 0, which ends the loop normally.
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.text.append(buf, static_cast<size_t>(r));
    // Checked after the append, so the text can pass 4 MiB by at most one buffer of 8192 bytes.
    if (out.text.size() > kMaxOutput) {
      out.tooLarge = true;
      break;
    }
  }
  return out;
}

// Reaps the plugin (killed first when it is cut short) and says why its output is no answer.
Result<void> finishPlugin(const base::Context& ctx, const ExecConfig& exec, pid_t pid,
                          const PluginOutput& out) {
  // The kill comes first, since waitpid would otherwise block on a plugin that is still running.
  if (out.timedOut || out.tooLarge) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The two flags are tested before the status: a plugin killed above would otherwise be reported
  // as killed by signal 9.
  if (out.timedOut) return fail(ctx.err(), "exec: executable " + exec.command);
  if (out.tooLarge) return fail("exec: executable " + exec.command + " printed too much output");
  if (WIFSIGNALED(status)) {
    return fail("exec: executable " + exec.command + " was killed by signal " +
                std::to_string(WTERMSIG(status)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return fail("exec: executable " + exec.command + " failed with exit code " +
                std::to_string(WEXITSTATUS(status)));
  }
  return {};
}

// The ExecCredential document the plugin printed, in the API version the kubeconfig names.
Result<ExecCredential> decodeExecCredential(const ExecConfig& exec, const std::string& output) {
  auto doc = base::parseJSON(output);
  if (!doc) return fail(doc.error(), "decoding stdout");
  if (!doc->is_object() || str(*doc, "kind") != "ExecCredential") {
    return fail("decoding stdout: the output is not an ExecCredential");
  }
  std::string gotVersion = str(*doc, "apiVersion");
  // The versions must match exactly; an answer without an apiVersion is refused too, unless the
  // configured one is empty.
  if (gotVersion != exec.apiVersion) {
    return fail("exec plugin is configured to use API version " + exec.apiVersion +
                ", plugin returned version " + gotVersion);
  }
  auto st = doc->find("status");
  if (st == doc->end() || !st->is_object()) return fail("exec plugin didn't return a status field");
  ExecCredential cred;
  cred.token = str(*st, "token");
  cred.clientCertificateData = str(*st, "clientCertificateData");
  cred.clientKeyData = str(*st, "clientKeyData");
  // A certificate and its key come as a pair or not at all; a token may stand alone or beside
  // them.
  if (cred.clientCertificateData.empty() != cred.clientKeyData.empty()) {
    return fail("exec plugin returned only certificate or key, not both");
  }
  if (cred.token.empty() && cred.clientCertificateData.empty()) {
    return fail("exec plugin didn't return a token or cert/key pair");
  }
  // Without a timestamp the expiration stays unset, and expired() is then false at any time.
  std::string exp = str(*st, "expirationTimestamp");
  if (!exp.empty()) {
    auto t = base::parseRFC3339(exp);
    if (!t) return fail(t.error(), "exec plugin returned an invalid expirationTimestamp");
    cred.expiration = *t;
  }
  return cred;
}

}  // namespace

Result<ExecCredential> runExecPlugin(const base::Context& ctx, const ExecConfig& exec,
                                     const RestConfig& cluster) {
  bool stdinTTY = ::isatty(STDIN_FILENO) == 1;
  if (exec.interactiveMode == "Always" && !stdinTTY) {
    return fail("exec plugin cannot support interactive mode: standard input is not a terminal");
  }
  // "Never" turns prompting off even at a terminal; any other mode follows the terminal, "Always"
  // having failed above without one.
  bool interactive = exec.interactiveMode != "Never" && stdinTTY;
  auto plugin = spawnPlugin(exec, pluginEnvironment(exec, cluster, interactive), interactive);
  if (!plugin) return fail(plugin.error());
  PluginOutput out = readPluginOutput(ctx, plugin->stdoutFd);
  ::close(plugin->stdoutFd);
  // The exit status decides before the text is parsed: a complete document from a plugin that
  // exits with 1 is dropped.
  if (auto done = finishPlugin(ctx, exec, plugin->pid, out); !done) return fail(done.error());
  return decodeExecCredential(exec, out.text);
}

}  // namespace quillfen::k8s
