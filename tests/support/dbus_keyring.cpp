/*
 * Starts a private D-Bus session as a child process and talks to the secret service on it through
 * command-line tools. Both factories put what the session needs into the object's temporary
 * directory and call start(), which forks dbus-run-session around a small shell script and waits
 * for that script to print the bus address. The script then blocks reading its stdin, so the pipe
 * end kept in stdin_ holds the bus open until the destructor closes it. The client methods run
 * separate programs that find the bus through the address start() captured.
 */
#include "support/dbus_keyring.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace quillfen::testing {

namespace {

// Full path of `tool` on $PATH, or empty.
std::string which(const std::string& tool) {
  const char* env = std::getenv("PATH");
  std::string dirs = env ? env : "/usr/bin:/bin";
  size_t start = 0;
  // With `<=`, a trailing colon still gives one last, empty entry; the check below skips empty
  // entries instead of taking them as the current directory.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    std::string d = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!d.empty() && access((d + "/" + tool).c_str(), X_OK) == 0) return d + "/" + tool;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}
bool onPath(const std::string& tool) {
  return !which(tool).empty();
}

extern "C" char** environ;

// The session's stdout carries the bus address as its one line; the script then holds the
// session open until its stdin closes.
const char* kKeyringScript = R"(set -e
printf '%s' quillfen-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
i=0
until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; do
  i=$((i+1)); [ $i -lt 200 ] || exit 1; sleep 0.05
done
echo "$DBUS_SESSION_BUS_ADDRESS"
cat >/dev/null
)";

// Starts no secret service itself: nothing owns org.freedesktop.secrets until a first call to that
// name makes the bus launch the program from the service file.
const char* kHoldScript = R"(echo "$DBUS_SESSION_BUS_ADDRESS"
cat >/dev/null
)";

}  // namespace

// gdbus counts too: the keyring script polls with it, and lock() and holds() call through it.
bool keyringToolsAvailable() {
  return onPath("dbus-run-session") && onPath("gnome-keyring-daemon") && onPath("gdbus") &&
         onPath("secret-tool");
}

// Null when no address arrives. The script gives up after about 200 waits of 0.05 s, some 10 s of
// sleeping, which fits within the 20 s start() allows. The empty config name leaves
// dbus-run-session on its default configuration.
std::unique_ptr<DBusSession> DBusSession::withKeyring() {
  std::unique_ptr<DBusSession> s(new DBusSession);
  if (!s->start(kKeyringScript, "")) return nullptr;
  return s;
}

std::unique_ptr<DBusSession> DBusSession::withStalledSecretService() {
  std::unique_ptr<DBusSession> s(new DBusSession);
  std::string services = s->dir_.file("services");
  std::filesystem::create_directories(services);
  s->servicePidFile_ = s->dir_.file("stalled.pid");
  std::string program = s->dir_.file("stalled-secrets");
  // `exec` keeps the shell's pid, so the number written by `echo $$` is that of the sleep and the
  // destructor can signal it. The sleep never claims the bus name, which leaves callers waiting.
  writeText(program, "#!/bin/sh\necho $$ > '" + s->servicePidFile_ + "'\nexec sleep 120\n", 0755);
  writeText(services + "/org.freedesktop.secrets.service",
            "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" + program + "\n");
  // The one servicedir is the directory just written, so the service file of an installed keyring
  // cannot be activated on this bus.
  std::string config = s->dir_.file("session.conf");
  writeText(
      config, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)" + services +
                  R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  if (!s->start(kHoldScript, config)) return nullptr;
  return s;
}

// Sets pid_, stdin_ and address_. On a false return the child may already be running; the
// destructor ends it, so the factories just drop the object.
bool DBusSession::start(const std::string& script, const std::string& configFile) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other programs the test starts: a stray copy of in[1]
  // would stop the script from ever seeing end of file. The copies dup2 makes on 0 and 1 do not
  // carry the flag.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return false;
  std::string home = dir_.file("home");
  std::filesystem::create_directories(home);
  std::string scriptFile = dir_.file("session.sh");
  writeText(scriptFile, script, 0755);

  // If the tool is missing this path is empty: execve fails, the child exits with 127, and the
  // read loop below meets end of file without an address.
  std::vector<std::string> args{which("dbus-run-session")};
  if (!configFile.empty()) args.push_back("--config-file=" + configFile);
  args.insert(args.end(), {"--", "/bin/sh", scriptFile});
  // Everything the child needs is prepared before fork: the test process has threads.
  std::vector<std::string> envS;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    // Inherited values are removed so that no name appears twice once the new ones are appended.
    // The bus address gets no replacement, as dbus-run-session sets its own.
    for (const char* drop :
         {"HOME=", "XDG_DATA_HOME=", "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS="}) {
      if (v.starts_with(drop)) v.clear();
    }
    if (!v.empty()) envS.push_back(v);
  }
  envS.push_back("HOME=" + home);
  envS.push_back("XDG_DATA_HOME=" + home + "/.local/share");
  envS.push_back("XDG_RUNTIME_DIR=" + home);
  // These arrays point into the strings of args and envS, so neither vector may change before
  // execve.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) return false;
  // Only async-signal-safe calls belong here: a lock another thread held at the fork would never
  // be released in the child.
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // Without closing this process's copies of the child's ends, read() would not report end of file
  // when the child dies.
  close(in[0]);
  close(out[1]);
  stdin_ = in[1];

  // First line of output: the address.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string line;
  // The address may come in pieces. The time left is worked out anew on each pass, so the 20 s
  // cover the whole wait and not each read.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (auto nl = line.find('\n'); nl != std::string::npos) address_ = line.substr(0, nl);
  return !address_.empty();
}

// Closing stdin ends the script's `cat`, and the session with it. The child gets 5 s to exit
// before SIGKILL, and is reaped either way so no zombie remains.
DBusSession::~DBusSession() {
  if (stdin_ >= 0) close(stdin_);
  if (pid_ > 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The program the bus started for the stalled service outlives the bus: end it.
  if (!servicePidFile_.empty()) {
    std::string pidText = readText(servicePidFile_);
    // Empty or non-numeric text makes atoi return 0, and kill() with 0 would signal the test's own
    // process group; hence the test for p > 1.
    if (pid_t p = static_cast<pid_t>(std::atoi(pidText.c_str())); p > 1) kill(p, SIGTERM);
  }
}

// A missing entry and a failed tool both give nullopt, since only the exit status is looked at.
std::optional<std::string> DBusSession::lookup(const std::string& service,
                                               const std::string& account) const {
  std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", address_},
                                         {"PATH", std::getenv("PATH") ? std::getenv("PATH") : ""}};
  auto r = runProgram("/usr/bin/secret-tool", {"lookup", "service", service, "username", account},
                      env, "", 20);
  if (r.status != 0) return std::nullopt;
  return r.out;
}

// The secret travels on standard input, which keeps it out of the argument list. The attribute
// names must match those in lookup() and holds().
bool DBusSession::store(const std::string& service, const std::string& account,
                        const std::string& secret) const {
  std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", address_},
                                         {"PATH", std::getenv("PATH") ? std::getenv("PATH") : ""}};
  auto r = runProgram("/usr/bin/secret-tool",
                      {"store", "--label=test", "service", service, "username", account}, env,
                      secret, 20);
  return r.status == 0;
}

// True means the D-Bus call succeeded; its reply is not parsed.
bool DBusSession::lock() const {
  std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", address_},
                                         {"PATH", std::getenv("PATH") ? std::getenv("PATH") : ""}};
  auto r =
      runProgram(which("gdbus"),
                 {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                  "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                  "['/org/freedesktop/secrets/collection/login']"},
                 env, "", 20);
  return r.status == 0;
}

// The two names are pasted between single quotes into GVariant text, so they must not contain
// quotes or backslashes.
bool DBusSession::holds(const std::string& service, const std::string& account) const {
  std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", address_},
                                         {"PATH", std::getenv("PATH") ? std::getenv("PATH") : ""}};
  auto r = runProgram(
      which("gdbus"),
      {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
       "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
       "{'service': '" + service + "', 'username': '" + account + "'}"},
      env, "", 20);
  // Unlocked and locked item paths both name their collection.
  return r.status == 0 && r.out.find("/collection/") != std::string::npos;
}

}  // namespace quillfen::testing
