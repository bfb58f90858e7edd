/*
 * Builds a tree of commands over CLI11, parses the command line against it and runs the action it
 * selects. Each command pairs a CLI11 app, which stores the flag values, with its own flag list,
 * which serves the help text, the lookups and the scan before parsing; the registration methods
 * keep the two in step. execute rearranges the words, lets the parser fill the flag targets,
 * follows the parsed subcommands to the leaf, and then prints help or makes the run and calls the
 * action. Flags, aliases and children must therefore be registered before execute is called on the
 * root.
 */
#include "cli/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "cli/run.h"

namespace quillfen::cli {

Command::Command(std::string use, std::string shortDesc, std::string longDesc)
    : use_(std::move(use)), short_(std::move(shortDesc)), long_(std::move(longDesc)) {
  // The name is the first word of use: "logs [pod-name]" gives "logs". With no space, find returns
  // npos and substr takes the whole string.
  name_ = use_.substr(0, use_.find(' '));
  ownedApp_ = std::make_shared<CLI::App>(short_, name_);
  app_ = ownedApp_.get();
  // Removes CLI11's built-in help flag, which would end parsing with an exception. The plain flag
  // added below only sets help_, and execute decides what to print.
  app_->set_help_flag();
  app_->allow_extras(false);
  // Lets a flag of a parent command be given after the subcommand's name; persistent flags depend
  // on this.
  app_->fallthrough(true);
  app_->add_flag("-h,--help", help_);
  addFlagInfo({"help", "h", "", "", "help for " + name_, false});
}

// Takes ownership of the child and returns a reference that stays valid, because the vector holds
// pointers. Aliases must be set before this call: they reach the parser here, and setting them
// later would change only the lookup and the help.
Command& Command::add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  app_->add_subcommand(child->ownedApp_);
  for (const auto& a : child->aliases_) {
    // An alias that equals an earlier sibling's name can never be reached by lookup; the
    // parser refuses such duplicates, so it is simply not registered there.
    if (find(a) == nullptr) child->app_->alias(a);
  }
  // Added after the alias loop, so find above sees earlier siblings only. Were the child already
  // in the list, each alias would match the child itself and none would be registered.
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::aliases(std::vector<std::string> a) {
  aliases_ = std::move(a);
  return *this;
}
Command& Command::hidden(bool h) {
  hidden_ = h;
  return *this;
}
Command& Command::silenceErrors(bool s) {
  silence_ = s;
  return *this;
}
Command& Command::action(Action fn) {
  action_ = std::move(fn);
  return *this;
}
// The parser writes into args, so the vector must outlive the command. The limit is kept on this
// side and checked by execute after parsing.
Command& Command::positionals(std::vector<std::string>* args, size_t max) {
  args_ = args;
  maxArgs_ = max;
  app_->add_option("args", *args);
  return *this;
}

std::string Command::path() const {
  return parent_ ? parent_->path() + " " + name_ : name_;
}

void Command::addFlagInfo(FlagInfo info) {
  // Adding and sorting move the entries, so pointers obtained from flagInfo or inheritedFlags hold
  // only until the next flag is registered.
  flags_.push_back(std::move(info));
  // Keep help's own entry last but one, the way the listing reads best: sorted by name.
  std::sort(flags_.begin(), flags_.end(),
            [](const FlagInfo& a, const FlagInfo& b) { return a.name < b.name; });
}

namespace {
// Gives the comma-separated form CLI11 expects: "namespace" with "n" becomes "-n,--namespace".
std::string optionNames(const std::string& name, const std::string& shorthand) {
  return shorthand.empty() ? "--" + name : "-" + shorthand + ",--" + name;
}
}  // namespace

void Command::stringFlag(const std::string& name, const std::string& shorthand, std::string* target,
                         const std::string& def, const std::string& usage, bool persistent) {
  *target = def;
  // A repeated flag takes its last value, as other command-line tools do (an alias or a
  // wrapper script may give a default that a later word overrides).
  app_->add_option(optionNames(name, shorthand), *target, usage)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  addFlagInfo({name, shorthand, "string", def.empty() ? "" : base::quote(def), usage, persistent});
}

void Command::boolFlag(const std::string& name, const std::string& shorthand, bool* target,
                       bool def, const std::string& usage, bool persistent) {
  *target = def;
  app_->add_flag(optionNames(name, shorthand), *target, usage)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // The empty type is more than display text: it tells execute that the flag does not consume the
  // next word.
  addFlagInfo({name, shorthand, "", def ? "true" : "", usage, persistent});
}

void Command::intFlag(const std::string& name, const std::string& shorthand, int* target, int def,
                      const std::string& usage, bool persistent) {
  *target = def;
  app_->add_option(optionNames(name, shorthand), *target, usage)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // A default of 0 gets no default text, so the help does not show it.
  addFlagInfo({name, shorthand, "int", def ? std::to_string(def) : "", usage, persistent});
}

void Command::durationFlag(const std::string& name, const std::string& shorthand,
                           base::Duration* target, base::Duration def, const std::string& usage,
                           bool persistent) {
  *target = def;
  // Parsed through a callback because the text has to go through base::parseDuration. The lambda
  // runs long after this call, so it copies the name and the target pointer.
  app_->add_option_function<std::string>(
          optionNames(name, shorthand),
          [target, name](const std::string& v) {
            auto d = base::parseDuration(v);
            if (!d) {
              // Thrown as a CLI11 parse error so that execute catches it with the others and shows
              // the usage beside it.
              throw CLI::ValidationError(fmt::format("invalid argument {} for \"--{}\" flag: {}",
                                                     base::quote(v), name, d.error().text()));
            }
            *target = *d;
          },
          usage)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  addFlagInfo({name, shorthand, "duration", base::formatDuration(def), usage, persistent});
}

void Command::stringsFlag(const std::string& name, const std::string& shorthand,
                          std::vector<std::string>* target, const std::string& usage,
                          bool persistent) {
  app_->add_option_function<std::vector<std::string>>(
      optionNames(name, shorthand),
      [target](const std::vector<std::string>& v) {
        // Accept both repeated flags and comma-separated values.
        target->clear();
        // The parser passes the values of all occurrences together, so "a,b" followed by "c" gives
        // a, b, c. The target is left as it was when the flag is not given.
        for (const auto& item : v) {
          for (auto& part : base::split(item, ',')) target->push_back(part);
        }
      },
      usage);
  addFlagInfo({name, shorthand, "strings", "", usage, persistent});
}

// Searches from this command up to the root and takes the nearest match; above this command only
// persistent flags count. The option is fetched from the app of the command that registered it,
// since that is where the parser counts it.
CLI::Option* Command::findOption(const std::string& name) const {
  for (const Command* c = this; c; c = c->parent_) {
    for (const auto& f : c->flags_) {
      if (f.name == name && (c == this || f.persistent)) {
        return c->app_->get_option_no_throw("--" + name);
      }
    }
  }
  return nullptr;
}

// Tells a flag that was typed with its default value from one that was not typed at all, which the
// target's value cannot show.
bool Command::changed(const std::string& name) const {
  CLI::Option* o = findOption(name);
  return o != nullptr && o->count() > 0;
}

// Compares each child's name and aliases before going on to the next child, so an earlier child's
// alias wins over a later child's name.
Command* Command::find(const std::string& word) const {
  for (const auto& c : children_) {
    if (c->name_ == word) return c.get();
    if (std::find(c->aliases_.begin(), c->aliases_.end(), word) != c->aliases_.end()) {
      return c.get();
    }
  }
  return nullptr;
}

// Matches the long name or the shorthand, without dashes. inherited may be null and is written
// only when a flag is found.
const FlagInfo* Command::flagInfo(const std::string& name, bool* inherited) const {
  for (const Command* c = this; c; c = c->parent_) {
    for (const auto& f : c->flags_) {
      if ((f.name == name || (!f.shorthand.empty() && f.shorthand == name)) &&
          (c == this || f.persistent)) {
        if (inherited) *inherited = c != this;
        return &f;
      }
    }
  }
  return nullptr;
}

std::vector<const FlagInfo*> Command::inheritedFlags() const {
  std::vector<const FlagInfo*> out;
  // Starts at the parent, so a command's own flags are not repeated. Help is registered as not
  // persistent and so stays out of this list.
  for (const Command* c = parent_; c; c = c->parent_) {
    for (const auto& f : c->flags_) {
      if (f.persistent) out.push_back(&f);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const FlagInfo* a, const FlagInfo* b) { return a->name < b->name; });
  return out;
}

namespace {
std::string flagTable(const std::vector<const FlagInfo*>& flags) {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const auto* f : flags) {
    // Six spaces replace a missing shorthand, the width of "  -n, ", so the long names line up.
    std::string left =
        f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    if (!f->type.empty()) left += " " + f->type;
    std::string right = f->usage;
    if (!f->defaultText.empty()) right += " (default " + f->defaultText + ")";
    width = std::max(width, left.size());
    rows.emplace_back(left, right);
  }
  std::string out;
  // Pads to the widest left part plus three. "  -h, --help" has 12 characters and "
  // --verbose" 15, so the first gets 6 spaces, the second 3, and both descriptions start in the
  // same column.
  for (const auto& [l, r] : rows) out += l + std::string(width - l.size() + 3, ' ') + r + "\n";
  return out;
}
}  // namespace

std::string Command::usage() const {
  std::string out = "Usage:\n";
  if (runnable()) out += "  " + (parent_ ? parent_->path() + " " : "") + use_ + " [flags]\n";
  bool hasChildren =
      std::any_of(children_.begin(), children_.end(), [](const auto& c) { return !c->hidden_; });
  if (hasChildren) out += "  " + path() + " [command]\n";
  if (!aliases_.empty()) out += "\nAliases:\n  " + name_ + ", " + base::join(aliases_, ", ") + "\n";
  if (hasChildren) {
    out += "\nAvailable Commands:\n";
    size_t width = 0;
    for (const auto& c : children_) width = std::max(width, c->name_.size());
    // At least 11 columns, so short names still leave an even gap: "logs" is followed by 8 spaces.
    width = std::max<size_t>(width, 11);
    for (const auto& c : children_) {
      if (c->hidden_) continue;
      out += "  " + c->name_ + std::string(width - c->name_.size() + 1, ' ') + c->short_ + "\n";
    }
  }
  std::vector<const FlagInfo*> local;
  for (const auto& f : flags_) local.push_back(&f);
  if (!local.empty()) out += "\nFlags:\n" + flagTable(local);
  auto inherited = inheritedFlags();
  if (!inherited.empty()) out += "\nGlobal Flags:\n" + flagTable(inherited);
  if (hasChildren) {
    out += "\nUse \"" + path() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

std::string Command::help() const {
  const std::string& desc = long_.empty() ? short_ : long_;
  std::string out;
  if (!desc.empty()) out += desc + "\n\n";
  return out + usage();
}

// argv must hold at least the program name, since the arguments are copied from the second entry
// on. Parsing and help come before init, so a mistyped command or a help request never builds a
// run.
base::Result<void> Command::execute(int argc, char** argv, base::Reporter& out,
                                    const std::function<base::Result<Run*>()>& init) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Find the command the words name, as the parser will, so that errors can show its usage
  // and unknown commands get the familiar message. The leaf's positional words are moved
  // behind "--" so the parser never mistakes one for a command name elsewhere in the tree.
  Command* cur = this;
  // The usage is shown beside what the parser refused, never beside a command's own failure:
  // that was no misuse of the command line.
  auto report = [&](const Command* where, base::Error err,
                    bool misuse = true) -> base::Result<void> {
    // Silenced and already reported errors go back unwrapped. Others become the cause of a
    // UsageError, whose usage text is empty when the action itself failed.
    if (where->silence_ || err.is<Reported>()) return base::fail(std::move(err));
    base::Error shown("", UsageError{misuse ? where->usage() : std::string()});
    shown.setCause(std::move(err));
    return base::fail(std::move(shown));
  };
  // words is the command line rebuilt for the parser. If logs takes a positional and has an int
  // flag tail, "logs web --tail 5" becomes "logs --tail 5 -- web".
  std::vector<std::string> words{argv[0]}, positional;
  bool leafReached = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      if (auto eq = a.find('='); eq != std::string::npos) {
        // "--name=" gives the flag an empty value, which the parser would count as missing.
        if (eq + 1 == a.size() && a[1] == '-') {
          words.push_back(a.substr(0, eq));
          words.emplace_back();
        } else {
          words.push_back(a);
        }
        continue;
      }
      words.push_back(a);
      std::string n = a.substr(a[1] == '-' ? 2 : 1);
      if (a[1] != '-' && n.size() > 1) continue;  // -nvalue
      const FlagInfo* f = cur->flagInfo(n, nullptr);
      // A flag with a type takes the next word as its value, even when that word is also a
      // command's name. The lookup knows only the flags of the command reached so far and the
      // persistent ones above it. With no word left, the flag goes in alone and the parser reports
      // the missing value.
      if (f && !f->type.empty() && i + 1 < args.size()) words.push_back(args[++i]);
      continue;
    }
    if (!leafReached && !cur->children_.empty()) {
      if (Command* c = cur->find(a)) {
        cur = c;
        words.push_back(a);
        continue;
      }
      // A word that names no child is an error here unless the command can run and accepts
      // positionals.
      if (!cur->runnable() || cur->maxArgs_ == 0) {
        return report(cur, base::Error("unknown command " + base::quote(a) + " for " +
                                       base::quote(cur->path())));
      }
    }
    // From the first positional on, later words are no longer looked up as commands, though flags
    // among them are still recognised.
    leafReached = true;
    positional.push_back(a);
  }
  if (!positional.empty()) {
    words.emplace_back("--");
    words.insert(words.end(), positional.begin(), positional.end());
  }
  // These pointers refer to the strings in words, which must not change until parsing is done.
  std::vector<char*> parsedArgv;
  for (auto& w : words) parsedArgv.push_back(w.data());

  try {
    app_->parse(static_cast<int>(parsedArgv.size()), parsedArgv.data());
  } catch (const CLI::ExtrasError& e) {
    // Must be caught before ParseError, its base class. The leftover words follow ": " in the
    // message; if they begin with a dash, the first one is named, so "--foo bar" is reported as
    // unknown flag --foo.
    std::string msg = e.what();
    auto p = msg.find(": ");
    std::string extra = p == std::string::npos ? "" : msg.substr(p + 2);
    if (!extra.empty() && extra[0] == '-') {
      msg = "unknown flag: " + extra.substr(0, extra.find(' '));
    } else {
      msg = "unexpected arguments for " + base::quote(cur->path()) + ": " + extra;
    }
    return report(cur, base::Error(msg));
  } catch (const CLI::ParseError& e) {
    return report(cur, base::Error(e.what()));
  }

  // The command the parser selected: follow the chain of parsed subcommands.
  Command* leaf = this;
  bool wantHelp = help_;
  while (true) {
    Command* next = nullptr;
    for (const auto& c : leaf->children_) {
      if (c->app_->parsed()) next = c.get();
    }
    if (!next) break;
    leaf = next;
    // Help requested at any level of the chain applies to the leaf, because fallthrough can leave
    // the flag with a parent.
    wantHelp = wantHelp || leaf->help_;
  }
  if (leaf->args_ && leaf->args_->size() > leaf->maxArgs_) {
    return report(leaf, base::Error("accepts at most " + std::to_string(leaf->maxArgs_) +
                                    " arg(s), received " + std::to_string(leaf->args_->size())));
  }
  if (wantHelp || !leaf->runnable()) {
    out.text(leaf->help());
    return {};
  }
  auto run = init();
  if (!run) return base::fail(run.error());
  // Passing false marks this as the command's own failure, so no usage is shown with it.
  if (auto r = leaf->action_(**run); !r) return report(leaf, r.error(), false);
  return {};
}

}  // namespace quillfen::cli
