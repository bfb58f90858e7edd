// `quillfen events`: recent Kubernetes events of the deployment's namespace.
#include <cstdio>

#include "base/clock.h"
#include "base/json.h"
#include "cli/commands.h"
#include "cli/connect.h"
#include "observe/clock.h"
#include "observe/events.h"
#include "observe/logs.h"

namespace quillfen::cli {

namespace {

struct EventsOptions {
  std::string ns;
  bool critical = false;
  std::string since = "1h";
  bool watch = false;
  bool json = false;
};

const char* getEventIcon(const observe::Event& e) {
  const std::string& r = e.reason;
  if (e.type == "Warning") {
    if (r == "Failed" || r == "FailedMount" || r == "FailedScheduling") return "❌";
    if (r == "BackOff" || r == "CrashLoopBackOff") return "🔄";
    if (r == "Unhealthy") return "🏥";
    if (r == "ErrImagePull" || r == "ImagePullBackOff") return "📦";
    return "⚠️";
  }
  if (r == "Pulled") return "✅";
  if (r == "Pulling") return "⬇️";
  if (r == "Started") return "▶️";
  if (r == "Created") return "🔨";
  if (r == "Killing") return "⏹️";
  if (r == "Scheduled") return "📅";
  return "ℹ️";
}

std::string agoOf(const std::optional<base::TimePoint>& t) {
  return observe::since(t.value_or(base::TimePoint{}));
}

base::Result<void> outputEventsJSON(const std::vector<observe::Event>& events) {
  base::Json list = base::Json::array();
  for (const auto& e : events) list.push_back(observe::toJson(e));
  base::Json doc = {
      {"timestamp", base::formatRFC3339(base::now())}, {"count", events.size()}, {"events", list}};
  std::printf("%s\n", base::toJsonIndent(doc).c_str());
  return {};
}

void outputEventsHuman(const std::vector<observe::Event>& events, const std::string& ns,
                       base::Duration window, bool critical) {
  std::printf("Events in namespace '%s' (last %s)\n%s\n\n", ns.c_str(),
              base::formatDuration(window).c_str(), std::string(37, '=').c_str());
  std::vector<const observe::Event*> warnings, others;
  for (const auto& e : events) (e.type == "Warning" ? warnings : others).push_back(&e);
  if (!warnings.empty()) {
    std::printf("⚠️  WARNING EVENTS (%zu)\n%s\n", warnings.size(),
                std::string(19, '=').c_str());
    for (const auto* e : warnings) {
      std::printf("• [%s] %s (%s ago)\n", e->reason.c_str(), e->message.c_str(),
                  agoOf(e->lastTime).c_str());
      if (e->count > 1) {
        std::printf("  (occurred %d times, first seen %s ago)\n", e->count,
                    agoOf(e->firstTime).c_str());
      }
      if (!e->source.empty()) std::printf("  Source: %s\n", e->source.c_str());
      std::printf("\n");
    }
  }
  if (!others.empty() && !critical) {
    std::printf("ℹ️  NORMAL EVENTS (%zu)\n%s\n", others.size(), std::string(15, '=').c_str());
    for (const auto* e : others) {
      std::printf("• [%s] %s (%s ago)\n", e->reason.c_str(), e->message.c_str(),
                  agoOf(e->lastTime).c_str());
      if (e->count > 1) std::printf("  (occurred %d times)\n", e->count);
      std::printf("\n");
    }
  }
  if (!warnings.empty()) {
    std::printf("🚨 Found %zu warning events that may need attention\n", warnings.size());
    if (!critical) std::printf("   Use --critical flag to show only critical events\n");
  } else {
    std::printf("✅ No critical events found in the specified time period\n");
  }
}

base::Result<void> showEvents(Run& run, const base::Context& ctx, const Connection& c,
                              base::Duration window, const EventsOptions& o) {
  base::Result<std::vector<observe::Event>> events;
  if (o.critical) {
    events = observe::LogCollector(*c.client, run.out()).getCriticalEvents(ctx, c.ns, window);
    if (!events) return base::fail(events.error(), "failed to get critical events");
  } else {
    events = observe::getAllEvents(ctx, *c.client, c.ns, window);
    if (!events) return base::fail(events.error(), "failed to get events");
  }
  // A script reading JSON gets a document also when there is nothing to show.
  if (o.json) return outputEventsJSON(*events);
  if (!events->empty()) {
    outputEventsHuman(*events, c.ns, window, o.critical);
    return {};
  }
  std::printf("No events found in namespace '%s' in the last %s\n", c.ns.c_str(),
              base::formatDuration(window).c_str());
  if (o.critical) std::printf("(filtered for critical events only)\n");
  return {};
}

base::Result<void> watchEvents(Run& run, const Connection& c, base::Duration window) {
  std::printf("Watching events in namespace '%s' (press Ctrl+C to stop)...\n\n", c.ns.c_str());
  std::fflush(stdout);
  auto ticker = run.ticker(std::chrono::seconds(3));
  return observe::followEvents(
      run.ctx(), *c.client, c.ns, window, ticker,
      [](const observe::Event& e) {
        std::printf("%s [%s] %s: %s (count: %d)\n", observe::clockText(*e.lastTime).c_str(),
                    getEventIcon(e), e.reason.c_str(), e.message.c_str(), e.count);
        std::fflush(stdout);
      },
      [](const base::Error& err) {
        std::printf("Error getting events: %s\n", err.text().c_str());
        std::fflush(stdout);
      });
}

base::Result<void> runEvents(Run& run, const EventsOptions& o) {
  auto c = connect(run, o.ns, true);
  if (!c) return base::fail(c.error());
  auto window = base::parseDuration(o.since);
  if (!window) {
    return base::fail("invalid --since format: " + o.since +
                      " (use duration like '1h', '30m', '10s')");
  }
  // A negative window would reach into the future: never an event.
  if (*window < base::Duration::zero()) {
    return base::fail("invalid --since: " + o.since +
                      " is negative (use duration like '1h', '30m', '10s')");
  }
  if (o.watch) return watchEvents(run, *c, *window);
  auto ctx = run.ctx().withTimeout(std::chrono::seconds(30));
  return showEvents(run, ctx, *c, *window, o);
}

}  // namespace

std::unique_ptr<Command> newEventsCommand() {
  auto cmd = std::make_unique<Command>(
      "events", "View Kubernetes events for Quillfen components",
      "View and filter Kubernetes events related to Quillfen components.\n\nEvents provide "
      "important information about what's happening with your deployment,\nincluding warnings, "
      "errors, and other significant cluster activities.\n\nExamples:\n  quillfen events       "
      "             # All recent events\n  quillfen events --critical         # Only "
      "critical/warning events\n  quillfen events --since 1h         # Events from last hour\n  "
      "quillfen events --watch            # Watch events in real-time");
  auto o = std::make_shared<EventsOptions>();
  cmd->stringFlag("namespace", "", &o->ns, "",
                  "Namespace to get events from (uses config default if not set)");
  cmd->boolFlag("critical", "", &o->critical, false,
                "Show only critical events (warnings and errors)");
  cmd->stringFlag("since", "", &o->since, "1h", "Show events since duration (e.g., 1h, 30m, 10s)");
  cmd->boolFlag("watch", "w", &o->watch, false, "Watch events in real-time");
  cmd->boolFlag("json", "", &o->json, false, "Output events in JSON format");
  cmd->action([o](Run& run) { return runEvents(run, *o); });
  return cmd;
}

}  // namespace quillfen::cli
