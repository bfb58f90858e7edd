// `quillfen events`: recent Kubernetes events of the deployment's namespace.
#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "cli/commands.h"
#include "cli/connect.h"
#include "observe/clock.h"
#include "observe/events.h"

namespace quillfen::cli {

namespace {

// Lists a namespace's Kubernetes events once or follows them live, printing grouped text, JSON or
// a running list. The flags registered at the end fill one shared options object, which the action
// hands to runEvents. That connects first, checks the time window next and then branches: a watch
// runs under the run's own context until it is stopped, while a single listing runs under a
// 30-second limit. Failures travel back as results; only errors met during a watch are printed on
// the spot.
struct EventsOptions {
  std::string ns;
  bool critical = false;
  std::string since = "1h";
  bool watch = false;
  bool json = false;
};

// The type is tested before the reason, so the two lists never mix: a Warning with reason "Pulled"
// gets the general warning sign, and a non-warning with reason "Failed" falls through to the
// information sign.
const char* getEventIcon(const observe::Event& e) {
  const std::string& r = e.reason;
  if (e.type == k8s::EventType::Warning) {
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

// An event may lack a time. A default-constructed TimePoint then stands in, so the optional is
// never dereferenced empty.
std::string agoOf(const std::optional<base::TimePoint>& t) {
  return observe::since(t.value_or(base::TimePoint{}));
}

// One event as the report lists it: "• [reason] message (age ago)".
void printEventLine(base::Reporter& out, const observe::Event& e) {
  // Passing c_str() makes fmt stop at the first NUL byte, so nothing after one is printed.
  out.line(fmt::format("• [{}] {} ({} ago)", e.reason.c_str(), e.message.c_str(),
                       agoOf(e.lastTime).c_str()));
}

// Expects a non-empty list, since showEvents handles the empty one with its own message. Warnings
// are printed first, and `critical` hides the other group.
void outputEventsHuman(base::Reporter& out, const std::vector<observe::Event>& events,
                       const std::string& ns, base::Duration window, bool critical) {
  out.line(
      fmt::format("Events in namespace '{}' (last {})", ns.c_str(), base::formatDuration(window)));
  // line() ends the line itself, so the added line feed leaves a blank line below the rule.
  out.line(std::string(37, '=') + "\n");
  auto [warnings, others] = observe::groupEvents(events);
  if (!warnings.empty()) {
    out.line(fmt::format("⚠️  WARNING EVENTS ({})", warnings.size()));
    out.line(std::string(19, '='));
    for (const auto* e : warnings) {
      printEventLine(out, *e);
      // Only repeats are worth a line: a count of 5 prints "occurred 5 times", a count of 1 or 0
      // prints nothing.
      if (e->count > 1) {
        out.line(fmt::format("  (occurred {} times, first seen {} ago)", e->count,
                             agoOf(e->firstTime).c_str()));
      }
      if (!e->source.empty()) out.line(fmt::format("  Source: {}", e->source.c_str()));
      out.line();
    }
  }
  if (!others.empty() && !critical) {
    out.line(fmt::format("ℹ️  NORMAL EVENTS ({})", others.size()));
    out.line(std::string(15, '='));
    for (const auto* e : others) {
      printEventLine(out, *e);
      if (e->count > 1) out.line(fmt::format("  (occurred {} times)", e->count));
      out.line();
    }
  }
  // The closing line looks at warnings alone: four normal events and no warning still end with the
  // "No critical events" line.
  if (!warnings.empty()) {
    out.line(fmt::format("🚨 Found {} warning events that may need attention", warnings.size()));
    if (!critical) out.line("   Use --critical flag to show only critical events");
  } else {
    out.line("✅ No critical events found in the specified time period");
  }
}

// A failed read returns before anything is printed, so standard output never holds half a report.
base::Result<void> showEvents(Run& run, const base::Context& ctx, const Connection& c,
                              base::Duration window, const EventsOptions& o) {
  auto events = observe::readEvents(ctx, *c.client, run.out(), c.ns, window, o.critical);
  if (!events) return base::fail(events.error());
  base::Reporter& out = run.out();
  // A script reading JSON gets a document also when there is nothing to show.
  if (o.json) {
    out.line(base::toJsonIndent(observe::eventsDocument(*events, base::now())));
    return {};
  }
  if (!events->empty()) {
    outputEventsHuman(out, *events, c.ns, window, o.critical);
    return {};
  }
  out.line(fmt::format("No events found in namespace '{}' in the last {}", c.ns.c_str(),
                       base::formatDuration(window)));
  if (o.critical) out.line("(filtered for critical events only)");
  return {};
}

base::Result<void> watchEvents(Run& run, const Connection& c, base::Duration window) {
  base::Reporter& out = run.out();
  out.line(
      fmt::format("Watching events in namespace '{}' (press Ctrl+C to stop)...\n", c.ns.c_str()));
  // The next event may be long in coming; without the flush the heading could sit in a buffer
  // until then.
  out.flush();
  auto ticker = run.ticker(std::chrono::seconds(3));
  // The callbacks hold references to locals of this function. That works because followEvents,
  // being an argument, has returned before endOfWatch starts.
  return endOfWatch(
      run,
      observe::followEvents(
          run.ctx(), *c.client, c.ns, window, ticker,
          [&out](const observe::Event& e) {
            out.line(fmt::format("{} [{}] {}: {} (count: {})", observe::clockText(*e.lastTime),
                                 getEventIcon(e), e.reason.c_str(), e.message.c_str(), e.count));
            out.flush();
          },
          [&out, &run](const base::Error& err) {
            if (run.ctx().canceled()) return;  // the interrupt, not a failed read
            out.line(fmt::format("Error getting events: {}", err.text().c_str()));
            out.flush();
          }));
}

base::Result<void> runEvents(Run& run, const EventsOptions& o) {
  auto c = connect(run, o.ns, true);
  if (!c) return base::fail(c.error());
  // Parsed after connecting, so when both fail the user sees the connection error. "30m" gives a
  // window of thirty minutes; zero passes the check below, "-1h" does not.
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
  // Branches off before the timeout is made, or a watch would be cut off after 30 seconds.
  if (o.watch) return watchEvents(run, *c, *window);
  auto ctx = run.ctx().withTimeout(std::chrono::seconds(30));
  return showEvents(run, ctx, *c, *window, o);
}

}  // namespace

std::unique_ptr<Command> eventsCommand() {
  auto cmd = std::make_unique<Command>(
      "events", "View Kubernetes events for Quillfen components",
      "View and filter Kubernetes events related to Quillfen components.\n\nEvents provide "
      "important information about what's happening with your deployment,\nincluding warnings, "
      "errors, and other significant cluster activities.\n\nExamples:\n  quillfen events       "
      "             # All recent events\n  quillfen events --critical         # Only "
      "critical/warning events\n  quillfen events --since 1h         # Events from last hour\n  "
      "quillfen events --watch            # Watch events in real-time");
  // The flags keep plain pointers into this object. The action's copy of the shared pointer keeps
  // it alive after this function returns.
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
