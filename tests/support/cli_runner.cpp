/*
 * Runs a program as a child process with a prepared environment, feeds its stdin and collects its
 * stdout, stderr, exit status and peak memory. The CLI methods all end in runProgram() and differ
 * only in the input, callback or interrupt marker they pass on. A CLI object owns a temporary
 * directory that serves as the program's home, and its env map can be changed between runs. The
 * remaining helpers read and write files, make timestamps and tokens, and check JSON through a
 * script.
 */
#include "support/cli_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include "support/build_paths.h"

namespace quillfen::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillfen-test-XXXXXX").string();
  // mkdtemp() replaces the X's in the string itself, so tmpl holds the real path only after this
  // call.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form does not throw on a failed removal, which in a destructor would end the
  // process.
  std::filesystem::remove_all(path_, ec);
}

CLI::CLI() {
  std::filesystem::create_directories(home());
  // This map is the child's entire environment, since execve() receives nothing else. A variable
  // of the calling shell reaches the program only if it is copied here or set by a test.
  env["HOME"] = home();
  env["XDG_CONFIG_HOME"] = dir_.path() + "/xdg";
  const char* path = std::getenv("PATH");
  env["PATH"] = path ? path : "/usr/bin:/bin";
  // A sanitizer build's settings (suppressions, the symbolizer) apply to the program too.
  for (const char* name :
       {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  // No keyring or terminal leaks in from the developer's session.
  env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
}

const char* CLI::program() const {
  // Looked up at each run, so a test may set a QUILLFEN_TEST_ variable at any time before it; a
  // single one is enough to switch binaries.
  for (const auto& [name, value] : env) {
    if (name.starts_with("QUILLFEN_TEST_")) return quillfenUnderTestBinary();
  }
  return quillfenBinary();
}

RunResult CLI::run(const std::vector<std::string>& args, const std::string& stdinText,
                   int timeoutSeconds) const {
  return runProgram(program(), args, env, stdinText, timeoutSeconds);
}

RunResult CLI::runWatching(const std::vector<std::string>& args,
                           const std::function<void(const std::string&)>& onStdout,
                           int timeoutSeconds) const {
  return runProgram(program(), args, env, "", timeoutSeconds, onStdout);
}

RunResult CLI::runInterrupting(const std::vector<std::string>& args, const std::string& marker,
                               int timeoutSeconds) const {
  return runProgram(program(), args, env, "", timeoutSeconds, {}, marker);
}

RunResult CLI::runInterruptingWithInput(const std::vector<std::string>& args,
                                        const std::string& stdinText, const std::string& marker,
                                        int timeoutSeconds) const {
  return runProgram(program(), args, env, stdinText, timeoutSeconds, {}, marker);
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& stdinText,
                     int timeoutSeconds, const std::function<void(const std::string&)>& onStdout,
                     const std::string& interruptOn) {
  bool interrupted = false;
  int in[2], out[2], err[2];
  // With O_CLOEXEC the child's spare pipe ends close at execve(), while the dup2() copies stay
  // open. A child that kept in[1] would hold its own stdin open and never see its end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argvS{program};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in argvS, so that vector must be complete by now; growing it
  // later could move them. The same holds for envS below.
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS;
  for (const auto& [k, v] : env) envS.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A process group of its own lets the timeout below kill the program together with the
    // children it started.
    setpgid(0, 0);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve() fails; 127 is also the shell's status for a command that was not
    // found.
    _exit(127);
  }
  close(in[0]);
  // As long as the parent held this write end, reading out[0] would never come to an end.
  close(out[1]);
  close(err[1]);
  // A program may exit without reading its input. With the signal ignored, write() then returns -1
  // and the loop closes the pipe, where SIGPIPE would end the test process.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (stdinText.empty()) {
    close(in[1]);
    in[1] = -1;
  } else {
    // A blocking write of more than the pipe holds could wait for a child that is itself waiting
    // for its output to be read.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool outOpen = true, errOpen = true;
  // The loop ends when both outputs are closed, not when the program exits. A background child
  // that keeps stdout open therefore holds it until the deadline.
  while (outOpen || errOpen) {
    std::vector<pollfd> fds;
    if (outOpen) fds.push_back({out[0], POLLIN, 0});
    if (errOpen) fds.push_back({err[0], POLLIN, 0});
    if (in[1] >= 0) fds.push_back({in[1], POLLOUT, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The negative pid addresses the whole group. The status then comes out as 128 + 9 = 137.
      kill(-pid, SIGKILL);
      r.err += "\n[test runner: timed out]";
      break;
    }
    int n = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0) continue;
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in[1]) {
        ssize_t w = write(in[1], stdinText.data() + written, stdinText.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == stdinText.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      char buf[8192];
      ssize_t got = read(p.fd, buf, sizeof buf);
      if (got <= 0) {
        if (p.fd == out[0]) outOpen = false;
        if (p.fd == err[0]) errOpen = false;
        continue;
      }
      (p.fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(got));
      if (p.fd == out[0] && onStdout) onStdout(r.out);
      // The search covers all output so far, so a marker split over two reads is found. SIGINT is
      // sent once, to the program alone and not its group.
      if (p.fd == out[0] && !interruptOn.empty() && !interrupted &&
          r.out.find(interruptOn) != std::string::npos) {
        kill(pid, SIGINT);
        interrupted = true;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  struct rusage usage {};
  // wait4() reports the resource use of this one child; on Linux ru_maxrss is in kilobytes.
  wait4(pid, &status, 0, &usage);
  r.maxRssKb = usage.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string readText(const std::string& path) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  // Set after writing, so the umask has no influence on the final mode.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool exists(const std::string& path) {
  return std::filesystem::exists(path);
}

// Negative seconds give a time in the past: at 12:00:00, utcIn(-60) returns 11:59:00, always in
// UTC.
std::string utcIn(long seconds) {
  std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string TokenRecord::json() const {
  return nlohmann::json{{"access_token", access},  {"refresh_token", refresh}, {"id_token", ""},
                        {"token_type", tokenType}, {"expires_at", expiresAt},  {"scope", scope}}
      .dump();
}

void storeToken(const CLI& cli, const TokenRecord& token) {
  writeText(cli.tokenFile(), token.json(), 0600);
}

RunResult validateJson(const std::string& schema, const std::string& document) {
  const char* path = std::getenv("PATH");
  // The document goes in through stdin, the schema as an argument. PATH is passed on because env
  // needs it to find python3.
  return runProgram("/usr/bin/env",
                    {"python3", std::string(sourceDir()) + "/scripts/validate-json.py",
                     std::string(sourceDir()) + "/docs/json/" + schema},
                    {{"PATH", path ? path : "/usr/bin:/bin"}}, document, 60);
}

}  // namespace quillfen::testing
