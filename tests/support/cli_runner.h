#pragma once
// Runs the built quillfen binary as an operator would: its own HOME and XDG_CONFIG_HOME, a
// controlled environment and standard input; captures both streams and the exit status.
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quillfen::testing {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  long maxRssKb = 0;  // the program's peak resident set
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

class CLI {
 public:
  CLI();  // fresh HOME under a temporary directory
  // Environment for every run; HOME, XDG_CONFIG_HOME and PATH are set already.
  std::map<std::string, std::string> env;
  std::string home() const { return dir_.path() + "/home"; }
  std::string configDir() const { return dir_.path() + "/xdg/orvaline-quillfen"; }
  std::string configFile() const { return configDir() + "/config.json"; }
  std::string tokenFile() const { return configDir() + "/auth_token.json"; }

  RunResult run(const std::vector<std::string>& args, const std::string& stdinText = "",
                int timeoutSeconds = 60) const;
  // As run(), calling `onStdout` with the whole output so far each time more arrives, while the
  // program keeps running (to act on what an interactive command shows).
  RunResult runWatching(const std::vector<std::string>& args,
                        const std::function<void(const std::string&)>& onStdout,
                        int timeoutSeconds = 60) const;
  // As run(), sending SIGINT once the output contains `marker` (the operator's Ctrl-C).
  RunResult runInterrupting(const std::vector<std::string>& args, const std::string& marker,
                            int timeoutSeconds = 60) const;
  // As runInterrupting(), with `stdinText` as standard input (a command that asks first).
  RunResult runInterruptingWithInput(const std::vector<std::string>& args,
                                     const std::string& stdinText, const std::string& marker,
                                     int timeoutSeconds = 60) const;

 private:
  // The shipped program, or its tests' build when `env` sets one of its seams.
  const char* program() const;

  TempDir dir_;
};

// Runs any program with the given environment and input; `onStdout` as in CLI::runWatching.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& stdinText,
                     int timeoutSeconds,
                     const std::function<void(const std::string&)>& onStdout = {},
                     const std::string& interruptOn = "");

// A --json output checked against its published schema (docs/json/<schema>) by
// scripts/validate-json.py: status 0 when it matches, the violations on standard error when not.
RunResult validateJson(const std::string& schema, const std::string& document);

std::string readText(const std::string& path);

// The UTC time `seconds` from now in RFC 3339 (whole seconds), for expiry fields of fixtures.
std::string utcIn(long seconds);
void writeText(const std::string& path, const std::string& text, int mode = 0644);
bool exists(const std::string& path);

// A stored sign-in: the members the program writes to auth_token.json.
struct TokenRecord {
  std::string access = "stored-access";
  std::string refresh = "stored-refresh";
  std::string tokenType = "Bearer";
  std::string scope = "openid";
  std::string expiresAt = utcIn(3600);  // RFC 3339 UTC
  std::string json() const;
};
// Writes the record where `cli`'s runs keep their token (mode 0600).
void storeToken(const CLI& cli, const TokenRecord& token = {});

}  // namespace quillfen::testing
