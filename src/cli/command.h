#pragma once
// A small command tree over CLI11 with the behaviour operators know from kubectl and gh:
// cobra-style help, persistent flags, aliases, hidden commands, "flag was given" tests, and
// first-match lookup in registration order.
#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/reporter.h"
#include "base/text.h"

namespace quillfen::cli {

class Run;

struct FlagInfo {
  std::string name;         // long name without dashes
  std::string shorthand;    // one letter or empty
  std::string type;         // "string", "int", "duration", "strings", "" for bool
  std::string defaultText;  // shown as (default ...) when non-empty
  std::string usage;
  bool persistent = false;
};

class Command {
 public:
  Command(std::string use, std::string shortDesc, std::string longDesc = "");

  // Registration. Children are looked up in the order they are added.
  Command& add(std::unique_ptr<Command> child);
  Command& aliases(std::vector<std::string> a);
  Command& hidden(bool h = true);
  Command& silenceErrors(bool s = true);
  // The action; a command without one prints its help.
  using Action = std::function<base::Result<void>(Run&)>;
  Command& action(Action fn);
  // Optional positional arguments collected into `args` (for "logs [pod-name]").
  Command& positionals(std::vector<std::string>* args, size_t max);
  // Keeps `storage` (flag targets nothing else holds) alive as long as the command.
  void keepAlive(std::shared_ptr<void> storage) { owned_.push_back(std::move(storage)); }

  // Flags. `persistent` makes a flag visible on every command below this one.
  void stringFlag(const std::string& name, const std::string& shorthand, std::string* target,
                  const std::string& def, const std::string& usage, bool persistent = false);
  void boolFlag(const std::string& name, const std::string& shorthand, bool* target, bool def,
                const std::string& usage, bool persistent = false);
  void intFlag(const std::string& name, const std::string& shorthand, int* target, int def,
               const std::string& usage, bool persistent = false);
  void durationFlag(const std::string& name, const std::string& shorthand, base::Duration* target,
                    base::Duration def, const std::string& usage, bool persistent = false);
  void stringsFlag(const std::string& name, const std::string& shorthand,
                   std::vector<std::string>* target, const std::string& usage,
                   bool persistent = false);

  // True when the flag (own or inherited) appeared on the command line.
  bool changed(const std::string& name) const;

  const std::string& name() const { return name_; }
  const std::string& use() const { return use_; }
  const std::string& shortDesc() const { return short_; }
  const std::vector<std::string>& aliasList() const { return aliases_; }
  bool isHidden() const { return hidden_; }
  bool silencesErrors() const { return silence_; }
  bool runnable() const { return static_cast<bool>(action_); }
  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  std::string path() const;  // "quillfen deploy install"
  CLI::App* app() { return app_; }

  std::string help() const;   // long description + usage
  std::string usage() const;  // usage block alone

  // Runs the tree rooted here on argv. `init` runs after parsing and just before an action and
  // makes the run it gets. Prints nothing but help (on `out`): a failure comes back as an error,
  // with a UsageError payload when the command's usage belongs beside it.
  base::Result<void> execute(int argc, char** argv, base::Reporter& out,
                             const std::function<base::Result<Run*>()>& init);

 private:
  Command* find(const std::string& word) const;
  const FlagInfo* flagInfo(const std::string& name, bool* inherited) const;
  std::vector<const FlagInfo*> inheritedFlags() const;
  void addFlagInfo(FlagInfo info);
  CLI::Option* findOption(const std::string& name) const;

  std::string name_, use_, short_, long_;
  std::vector<std::string> aliases_;
  bool hidden_ = false;
  bool silence_ = false;
  Action action_;
  std::vector<std::string>* args_ = nullptr;
  size_t maxArgs_ = 0;
  std::vector<FlagInfo> flags_;
  bool help_ = false;
  Command* parent_ = nullptr;
  std::shared_ptr<CLI::App> ownedApp_;
  CLI::App* app_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::shared_ptr<void>> owned_;
};

}  // namespace quillfen::cli
