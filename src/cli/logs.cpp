// `quillfen logs [pod-name]`: container logs of the deployment, filtered, once or followed.
#include <cstdio>
#include <thread>

#include "base/json.h"
#include "cli/commands.h"
#include "cli/observe.h"
#include "k8s/logs.h"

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
  std::vector<std::string> keywords;
  std::vector<std::string> args;
};

const char* getLevelIcon(const std::string& level) {
  if (level == "ERROR") return "❌";
  if (level == "WARN") return "⚠️";
  if (level == "INFO") return "ℹ️";
  if (level == "DEBUG") return "🐛";
  return "📝";
}

base::Result<void> outputLogsJSON(const std::vector<k8s::LogEntry>& entries) {
  base::Json logs = base::Json::array();
  for (const auto& e : entries) logs.push_back(k8s::toJSON(e));
  base::Json doc = {{"timestamp", base::formatRFC3339(observe::now())},
                    {"count", entries.size()},
                    {"logs", logs}};
  std::printf("%s\n", base::toJSONIndent(doc).c_str());
  return {};
}

void outputLogsHuman(const std::vector<k8s::LogEntry>& entries) {
  std::printf("Showing %zu log entries:\n\n", entries.size());
  for (const auto& e : entries) {
    std::printf("%s [%s/%s] %s %s\n", observe::dateTimeText(e.Timestamp, !e.ReadTime).c_str(),
                e.Pod.c_str(), e.Container.c_str(), getLevelIcon(e.Level), e.Message.c_str());
  }
}

// One entry as a followed line.
void printFollowed(const k8s::LogEntry& e, bool json) {
  if (json) {
    std::printf("%s\n", base::toJSONCompact(k8s::toJSON(e)).c_str());
  } else {
    std::printf("%s [%s/%s] %s %s\n", observe::clockText(e.Timestamp, !e.ReadTime).c_str(),
                e.Pod.c_str(), e.Container.c_str(), getLevelIcon(e.Level), e.Message.c_str());
  }
}

base::Result<void> printEntries(const std::vector<k8s::LogEntry>& entries, bool json) {
  if (json) return outputLogsJSON(entries);
  outputLogsHuman(entries);
  return {};
}

base::Result<void> showAllLogs(const base::Context& ctx, const observe::Connection& c,
                               const k8s::LogFilter& f, bool json) {
  auto entries = k8s::NewLogCollector(c.client).GetQuillfenLogs(ctx, c.ns, f);
  if (!entries) return base::fail(entries.error(), "failed to get logs");
  if (!entries->empty()) return printEntries(*entries, json);
  std::printf("No logs found for Quillfen components in namespace '%s'\n", c.ns.c_str());
  if (!f.Level.empty()) std::printf("(filtered by level: %s)\n", f.Level.c_str());
  return {};
}

base::Result<void> showPodLogs(const base::Context& ctx, const observe::Connection& c,
                               const std::string& pod, const k8s::LogFilter& f, bool json) {
  auto entries = k8s::NewLogCollector(c.client).GetPodLogs(ctx, pod, c.ns, f);
  if (!entries) return base::fail(entries.error(), "failed to get logs for pod " + pod);
  if (!entries->empty()) return printEntries(*entries, json);
  std::printf("No logs found for pod '%s' in namespace '%s'\n", pod.c_str(), c.ns.c_str());
  return {};
}

base::Result<void> streamPodLogs(const observe::Connection& c, const std::string& pod,
                                 const std::string& container, const k8s::LogFilter& f, bool json) {
  std::printf("Following logs for pod '%s' in namespace '%s' (press Ctrl+C to stop)...\n\n",
              pod.c_str(), c.ns.c_str());
  std::fflush(stdout);
  base::Context ctx;
  // Without --container the server follows the pod's only container; naming it keeps the
  // container visible in every printed line.
  std::string name = container;
  if (name.empty()) {
    auto p = c.client.Clientset->Get(ctx.withTimeout(std::chrono::seconds(30)), k8s::gvr::Pods,
                                     c.ns, pod);
    if (p) {
      const auto& cs = k8s::obj::at(*p, {"spec", "containers"});
      if (cs.is_array() && cs.size() == 1) name = k8s::obj::str(cs[0], {"name"});
    }
  }
  k8s::LogQueue queue(100);
  auto collector = k8s::NewLogCollector(c.client);
  base::Result<void> streamed;
  std::thread producer([&] { streamed = collector.StreamPodLogs(ctx, pod, name, c.ns, f, queue); });
  // The producer is joined on every path: it ends with the stream or once the context ends.
  // Its error is printed after the join, so after every line it queued before failing.
  struct Joiner {
    std::thread& t;
    const base::Context& ctx;
    const base::Result<void>& streamed;
    ~Joiner() {
      ctx.cancel();
      t.join();
      if (!streamed) {
        std::printf("Error streaming logs: %s\n", streamed.error().text().c_str());
        std::fflush(stdout);
      }
    }
  } joiner{producer, ctx, streamed};
  k8s::LogEntry e;
  for (;;) {
    switch (queue.pop(ctx, e)) {
      case k8s::LogQueue::Pop::Entry:
        printFollowed(e, json);
        std::fflush(stdout);
        break;
      case k8s::LogQueue::Pop::Closed:
        return {};
      case k8s::LogQueue::Pop::Done:
        return base::fail(ctx.err());
    }
  }
}

base::Result<void> streamAllLogs(const observe::Connection& c, k8s::LogFilter f, bool json) {
  std::printf(
      "Following logs for all Quillfen components in namespace '%s' (press Ctrl+C to "
      "stop)...\n\n",
      c.ns.c_str());
  std::fflush(stdout);
  base::Context ctx;
  auto mark = observe::now();
  observe::Ticker ticker(observe::tickPeriod(std::chrono::seconds(2)));
  auto collector = k8s::NewLogCollector(c.client);
  while (ticker.wait(ctx)) {
    f.Since = mark;
    f.MaxLines = 100;
    auto entries = collector.GetQuillfenLogs(ctx, c.ns, f);
    if (!entries) {
      std::printf("Error getting logs: %s\n", entries.error().text().c_str());
      std::fflush(stdout);
      continue;
    }
    auto newest = mark;
    for (const auto& e : *entries) {
      if (e.Timestamp <= mark) continue;
      printFollowed(e, json);
      if (e.Timestamp > newest) newest = e.Timestamp;
    }
    mark = newest;
    std::fflush(stdout);
  }
  return base::fail(ctx.err());
}

base::Result<void> runLogs(LogsOptions& o) {
  auto c = observe::connect(o.ns, true);
  if (!c) return base::fail(c.error());

  k8s::LogFilter f;
  if (!o.since.empty()) {
    if (auto d = base::parseDuration(o.since)) {
      f.Since = observe::now() - *d;
    } else if (auto t = base::parseRFC3339(o.since)) {
      f.Since = *t;
    } else {
      return base::fail("invalid --since format: " + o.since +
                        " (use duration like '1h' or RFC3339 timestamp)");
    }
  }
  f.Level = o.errors ? "ERROR" : o.warnings ? "WARN" : "";
  f.MaxLines = o.lines;
  f.Follow = o.follow;
  f.Previous = o.previous;
  if (!o.container.empty()) f.Containers = {o.container};
  f.Keywords = o.keywords;

  auto ctx = base::Context::background().withTimeout(std::chrono::seconds(30));
  if (!o.args.empty()) {
    const std::string& pod = o.args[0];
    if (o.follow) return streamPodLogs(*c, pod, o.container, f, o.json);
    return showPodLogs(ctx, *c, pod, f, o.json);
  }
  if (o.follow) return streamAllLogs(*c, f, o.json);
  return showAllLogs(ctx, *c, f, o.json);
}

}  // namespace

std::unique_ptr<Command> newLogsCommand() {
  auto cmd = std::make_unique<Command>(
      "logs [pod-name]", "View logs from Quillfen components",
      "View and filter logs from Quillfen components.\n\nWithout specifying a pod name, this "
      "command shows logs from all Quillfen components.\nWith a pod name, it shows logs from that "
      "specific pod.\n\nExamples:\n  quillfen logs                           # All Quillfen "
      "logs\n  quillfen logs quillfen-api-0          # Logs from specific pod\n  quillfen logs "
      "--errors                 # Only error logs\n  quillfen logs --follow                 # "
      "Follow logs in real-time\n  quillfen logs --since 1h               # Logs from last "
      "hour\n  quillfen logs --container gateway      # Logs from specific container");
  static LogsOptions o;
  cmd->stringFlag("namespace", "", &o.ns, "",
                  "Namespace to get logs from (uses config default if not set)");
  cmd->stringFlag("container", "c", &o.container, "", "Container name to get logs from");
  cmd->boolFlag("follow", "f", &o.follow, false, "Follow logs in real-time");
  cmd->boolFlag("previous", "p", &o.previous, false, "Show logs from previous container instance");
  cmd->boolFlag("errors", "", &o.errors, false, "Show only error logs");
  cmd->boolFlag("warnings", "", &o.warnings, false, "Show warning and error logs");
  cmd->stringFlag("since", "", &o.since, "",
                  "Show logs since duration (e.g., 1h, 30m, 10s) or timestamp");
  cmd->intFlag("lines", "", &o.lines, 100, "Number of lines to show");
  cmd->boolFlag("json", "", &o.json, false, "Output logs in JSON format");
  cmd->stringsFlag("keywords", "", &o.keywords, "Filter logs by keywords");
  cmd->positionals(&o.args, 64);
  cmd->action([] { return runLogs(o); });
  return cmd;
}

}  // namespace quillfen::cli
