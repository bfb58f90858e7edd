// `quillfen logs [pod-name]`: container logs of the deployment, filtered, once or followed.
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/connect.h"
#include "cli/output.h"
#include "observe/clock.h"
#include "observe/logs.h"

namespace quillfen::cli {

namespace {

struct LogsOptions {
  std::string ns;
  std::string container;
  bool follow = false;
  bool previous = false;
  bool errors = false;
  bool warnings = false;
  std::string since;
  int lines = 100;
  bool json = false;
  bool raw = false;
  std::vector<std::string> keywords;
  std::vector<std::string> args;
};

const char* getLevelIcon(std::string_view level) {
  if (level == "ERROR") return "❌";
  if (level == "WARN") return "⚠️";
  if (level == "INFO") return "ℹ️";
  if (level == "DEBUG") return "🐛";
  return "📝";
}

// Standard output through one large buffer: a line per entry costs a few copies, not a write
// per field.
class Out {
 public:
  explicit Out(base::Reporter& to, size_t size = 256 * 1024) : to_(&to), size_(size) {
    buf_.reserve(size);
  }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { flush(); }
  Out& operator<<(std::string_view s) {
    if (buf_.size() + s.size() > size_) flush();
    if (s.size() > size_) {
      to_->text(s);
    } else {
      buf_.append(s);
    }
    return *this;
  }
  void flush() {
    if (!buf_.empty()) to_->text(buf_);
    buf_.clear();
  }

 private:
  base::Reporter* to_;
  size_t size_;
  std::string buf_;
};

// The document of all entries, written an entry at a time in the form the whole document
// would be dumped in (two-space indent), so that no line is held twice.
base::Result<void> outputLogsJSON(base::Reporter& to, const observe::LogLines& entries) {
  Out out(to);
  base::Json head = {{"timestamp", base::formatRFC3339(base::now())}, {"count", entries.size()}};
  std::string text = base::toJsonIndent(head);
  // Without its closing "\n}": the logs follow.
  text.resize(text.size() - 2);
  out << text << ",\n  \"logs\": ";
  if (entries.empty()) {
    out << "[]";
  } else {
    out << "[\n";
    bool first = true;
    for (const observe::LogEntry e : entries) {
      if (!first) out << ",\n";
      first = false;
      // Two levels deeper than on its own; no dumped string holds a raw line feed.
      std::string entry = base::toJsonIndent(observe::toJson(e));
      size_t from = 0;
      out << "    ";
      for (size_t nl; (nl = entry.find('\n', from)) != std::string::npos; from = nl + 1) {
        out << std::string_view(entry).substr(from, nl + 1 - from) << "    ";
      }
      out << std::string_view(entry).substr(from);
    }
    out << "\n  ]";
  }
  out << "\n}\n";
  return {};
}

// One entry as "<time> [pod/container] <icon> <message>". On a terminal (`visible`) the
// container's control characters are shown, not obeyed: a log line must not retitle or repaint
// the operator's terminal.
void printEntry(Out& out, std::string_view time, const observe::LogEntry& e, bool visible) {
  std::string_view message = upToNul(e.message);
  out << time << " [" << upToNul(e.pod) << "/" << upToNul(e.container) << "] "
      << getLevelIcon(e.level) << " "
      << (visible ? std::string_view(base::visibleText(message)) : message) << "\n";
}

void outputLogsHuman(base::Reporter& to, const observe::LogLines& entries, bool visible) {
  Out out(to);
  out << "Showing " << std::to_string(entries.size()) << " log entries:\n\n";
  // Neighbouring lines mostly share their second: each second's text is made once.
  auto second = [](const observe::LogEntry& e) {
    return std::chrono::floor<std::chrono::seconds>(e.timestamp);
  };
  std::optional<std::pair<decltype(second({})), bool>> shownAt;
  std::string text;
  for (const observe::LogEntry e : entries) {
    std::pair key{second(e), e.readTime};
    if (shownAt != key) {
      text = observe::dateTimeText(e.timestamp, !e.readTime);
      shownAt = key;
    }
    printEntry(out, text, e, visible);
  }
}

// One entry as a followed line.
void printFollowed(base::Reporter& to, const observe::LogEntry& e, bool json, bool visible) {
  if (json) {
    to.line(base::toJsonCompact(observe::toJson(e)));
  } else {
    Out out(to, 512);
    printEntry(out, observe::clockText(e.timestamp, !e.readTime), e, visible);
  }
}

base::Result<void> printEntries(base::Reporter& to, const observe::LogLines& entries, bool json,
                                bool visible) {
  if (json) return outputLogsJSON(to, entries);
  outputLogsHuman(to, entries, visible);
  return {};
}

// Whether lines are shown for a person: on a terminal, unless --raw asks for the bytes.
bool visibleLines(Run& run, const LogsOptions& o) {
  return run.out().terminal() && !o.raw;
}

base::Result<void> showAllLogs(Run& run, const base::Context& ctx, const Connection& c,
                               const observe::LogFilter& f, const LogsOptions& o) {
  const bool json = o.json;
  auto entries = observe::LogCollector(*c.client, run.out()).getQuillfenLogs(ctx, c.ns, f);
  if (!entries) return base::fail(entries.error(), "failed to get logs");
  // A script reading JSON gets a document also when there is nothing to show.
  if (json || !entries->empty()) {
    return printEntries(run.out(), *entries, json, visibleLines(run, o));
  }
  run.out().line(
      fmt::format("No logs found for Quillfen components in namespace '{}'", c.ns.c_str()));
  if (!f.level.empty()) run.out().line(fmt::format("(filtered by level: {})", f.level.c_str()));
  return {};
}

base::Result<void> showPodLogs(Run& run, const base::Context& ctx, const Connection& c,
                               const std::string& pod, const observe::LogFilter& f,
                               const LogsOptions& o) {
  const bool json = o.json;
  auto entries = observe::LogCollector(*c.client, run.out()).getPodLogs(ctx, pod, c.ns, f);
  if (!entries) return base::fail(entries.error(), "failed to get logs for pod " + pod);
  if (json || !entries->empty()) {
    return printEntries(run.out(), *entries, json, visibleLines(run, o));
  }
  run.out().line(
      fmt::format("No logs found for pod '{}' in namespace '{}'", pod.c_str(), c.ns.c_str()));
  return {};
}

// A line about the follow itself: with --json standard output carries only the entries.
void say(Run& run, bool json, const std::string& text) {
  if (json) {
    run.out().notice(text);
  } else {
    run.out().line(upToNul(text));
    run.out().flush();
  }
}

base::Result<void> streamPodLogs(Run& run, const Connection& c, const std::string& pod,
                                 const std::string& container, const observe::LogFilter& f,
                                 const LogsOptions& o) {
  const bool json = o.json;
  const bool visible = visibleLines(run, o);
  say(run, json,
      "Following logs for pod '" + pod + "' in namespace '" + c.ns +
          "' (press Ctrl+C to stop)...\n");
  bool broke = false;
  auto r = observe::followPodLogs(
      run.ctx(), *c.client, run.out(), c.ns, pod, container, f,
      [&](const observe::LogEntry& e) {
        printFollowed(run.out(), e, json, visible);
        run.out().flush();
      },
      [&](const base::Error& err) {
        say(run, json, "Error streaming logs: " + err.text());
        broke = true;
      });
  // A stream that could not be opened or broke off is a failure a script must see; the line
  // above already said why.
  if (broke) return base::fail(reported());
  return endOfWatch(run, std::move(r));
}

base::Result<void> streamAllLogs(Run& run, const Connection& c, const observe::LogFilter& f,
                                 const LogsOptions& o) {
  const bool json = o.json;
  const bool visible = visibleLines(run, o);
  say(run, json,
      "Following logs for all Quillfen components in namespace '" + c.ns +
          "' (press Ctrl+C to stop)...\n");
  auto ticker = run.ticker(std::chrono::seconds(2));
  return endOfWatch(run, observe::followAllLogs(
                             run.ctx(), *c.client, run.out(), c.ns, f, ticker,
                             [&](const observe::LogEntry& e) {
                               printFollowed(run.out(), e, json, visible);
                               run.out().flush();
                             },
                             [&](const base::Error& err) {
                               if (run.ctx().canceled()) return;  // the interrupt
                               say(run, json, "Error getting logs: " + err.text());
                             }));
}

base::Result<void> runLogs(Run& run, const LogsOptions& o) {
  auto c = connect(run, o.ns, true);
  if (!c) return base::fail(c.error());

  observe::LogFilter f;
  if (!o.since.empty()) {
    if (auto d = base::parseDuration(o.since)) {
      // A negative one would ask for lines from the future: always none.
      if (*d < base::Duration::zero()) {
        return base::fail("invalid --since: " + o.since +
                          " is negative (use duration like '1h' or RFC3339 timestamp)");
      }
      f.since = base::now() - *d;
    } else if (auto t = base::parseRFC3339(o.since)) {
      f.since = *t;
    } else {
      return base::fail("invalid --since format: " + o.since +
                        " (use duration like '1h' or RFC3339 timestamp)");
    }
  }
  f.level = o.errors ? "ERROR" : o.warnings ? "WARN" : "";
  f.maxLines = o.lines;
  f.follow = o.follow;
  f.previous = o.previous;
  if (!o.container.empty()) f.containers = {o.container};
  f.keywords = o.keywords;

  auto ctx = run.ctx().withTimeout(std::chrono::seconds(30));
  if (!o.args.empty()) {
    const std::string& pod = o.args[0];
    if (o.follow) return streamPodLogs(run, *c, pod, o.container, f, o);
    return showPodLogs(run, ctx, *c, pod, f, o);
  }
  if (o.follow) return streamAllLogs(run, *c, f, o);
  return showAllLogs(run, ctx, *c, f, o);
}

}  // namespace

std::unique_ptr<Command> logsCommand() {
  auto cmd = std::make_unique<Command>(
      "logs [pod-name]", "View logs from Quillfen components",
      "View and filter logs from Quillfen components.\n\nWithout specifying a pod name, this "
      "command shows logs from all Quillfen components.\nWith a pod name, it shows logs from that "
      "specific pod.\n\nExamples:\n  quillfen logs                           # All Quillfen "
      "logs\n  quillfen logs quillfen-api-0          # Logs from specific pod\n  quillfen logs "
      "--errors                 # Only error logs\n  quillfen logs --follow                 # "
      "Follow logs in real-time\n  quillfen logs --since 1h               # Logs from last "
      "hour\n  quillfen logs --container gateway      # Logs from specific container");
  auto o = std::make_shared<LogsOptions>();
  cmd->stringFlag("namespace", "", &o->ns, "",
                  "Namespace to get logs from (uses config default if not set)");
  cmd->stringFlag("container", "c", &o->container, "", "Container name to get logs from");
  cmd->boolFlag("follow", "f", &o->follow, false, "Follow logs in real-time");
  cmd->boolFlag("previous", "p", &o->previous, false, "Show logs from previous container instance");
  cmd->boolFlag("errors", "", &o->errors, false, "Show only error logs");
  cmd->boolFlag("warnings", "", &o->warnings, false, "Show warning and error logs");
  cmd->stringFlag("since", "", &o->since, "",
                  "Show logs since duration (e.g., 1h, 30m, 10s) or timestamp");
  cmd->intFlag("lines", "", &o->lines, 100, "Number of lines to show");
  cmd->boolFlag("json", "", &o->json, false, "Output logs in JSON format");
  cmd->boolFlag("raw", "", &o->raw, false,
                "Show log lines as written, control characters included (on a terminal they are "
                "shown as \\xNN otherwise)");
  cmd->stringsFlag("keywords", "", &o->keywords, "Filter logs by keywords");
  cmd->positionals(&o->args, 64);
  cmd->action([o](Run& run) { return runLogs(run, *o); });
  return cmd;
}

}  // namespace quillfen::cli
