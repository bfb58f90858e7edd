/*
 * Turns component health into a summary and prints it as text or JSON, once or repeatedly.
 * showHealth reads the components through Monitor, summarizeHealth counts and groups them, and
 * then either toJson or reportHealth renders the result. The text report runs from the counts
 * through the groups to the verdict, with pods and their events nested below a component in
 * verbose mode. watchHealth calls showHealth once before its first tick and again after each one,
 * so every round works on a fresh read and a new summary.
 */
#include "observe/health_report.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "observe/clock.h"

namespace quillfen::observe {

namespace {

const char* healthIcon(HealthStatus s) {
  switch (s) {
    case HealthStatus::Healthy:
      return "✅";
    case HealthStatus::Warning:
      return "⚠️";
    case HealthStatus::Unhealthy:
      return "❌";
    case HealthStatus::Pending:
      return "⏳";
    // Leaves the switch for the question mark below, which also serves a value outside the
    // enumerators.
    case HealthStatus::Unknown:
      break;
  }
  return "❓";
}

void reportPodHealth(base::Reporter& out, const PodHealth& p) {
  out.line(fmt::format("      {} {} ({}) - Ready: {}, Restarts: {}, Age: {}", healthIcon(p.status),
                       p.name, p.phase.text, p.ready, p.restarts, p.age));
  if (!p.message.empty()) out.line("        " + p.message);
  if (!p.containers.empty()) {
    out.line("        Containers:");
    for (const auto& ct : p.containers) {
      out.line(fmt::format("          {} {} (Ready: {}, Restarts: {})", healthIcon(ct.status),
                           ct.name, ct.ready ? "true" : "false", ct.restartCount));
      if (!ct.message.empty()) out.line("            " + ct.message);
    }
  }
  if (!p.events.empty()) {
    out.line("        Recent Events:");
    // Stops after three events, taken in the order the pod holds them, to keep a busy pod's entry
    // short.
    for (size_t i = 0; i < p.events.size() && i < 3; ++i) {
      const auto& e = p.events[i];
      out.line(fmt::format("          {} [{}] {} ({} ago)",
                           e.type == k8s::EventType::Warning ? "⚠️" : "ℹ️", e.reason,
                           e.message, since(e.lastTime.value_or(base::TimePoint{}))));
    }
  }
}

// A component's line; verbose, its details and pods below it, then a blank line.
void reportComponent(base::Reporter& out, const ComponentHealth& c, bool verbose) {
  // The head is built first but written by whichever block below comes first, so it appears
  // exactly once; `ended` records that.
  std::string head = fmt::format("  {} {}", healthIcon(c.status), c.name);
  if (!c.message.empty()) head += " - " + c.message;
  bool ended = false;  // the head's line is written
  if (verbose && !c.details.empty()) {
    out.line(head);
    ended = true;
    for (const auto& [dk, dv] : c.details) out.line("    " + dk + ": " + dv);
  }
  if (verbose && !c.pods.empty()) {
    // After details this is a blank separator line. Without details the head is still unwritten
    // and goes out here.
    out.line(ended ? "" : head);
    ended = true;
    out.line("    Pods:");
    for (const auto& p : c.pods) reportPodHealth(out, p);
  }
  // Closes a verbose block with a blank line, or writes the head when nothing was put below it, so
  // components without a block stay on consecutive lines.
  out.line(ended ? "" : head);
}

void reportCounts(base::Reporter& out, const HealthSummary& s) {
  out.line("Quillfen Status Summary");
  out.line(std::string(24, '='));
  out.line(fmt::format("Total Components: {}", s.components.size()));
  const std::pair<HealthStatus, const char*> lines[] = {
      {HealthStatus::Healthy, "✅ Healthy: {}"},
      {HealthStatus::Warning, "⚠️  Warning: {}"},
      {HealthStatus::Unhealthy, "❌ Unhealthy: {}"},
      {HealthStatus::Pending, "⏳ Pending: {}"},
      {HealthStatus::Unknown, "❓ Unknown: {}"}};
  for (const auto& [status, text] : lines) {
    // fmt::runtime is needed because the format text comes from the table in a loop variable,
    // which fmt's compile-time check cannot take. A status with no components gets no line.
    if (s.count(status) > 0) out.line(fmt::format(fmt::runtime(text), s.count(status)));
  }
  out.line();
}

void reportVerdict(base::Reporter& out, HealthVerdict verdict) {
  switch (verdict) {
    case HealthVerdict::Unhealthy:
      out.line("🚨 Quillfen has unhealthy components that need attention!");
      out.line("   Run 'quillfen logs --errors' to see recent error logs");
      out.line("   Run 'quillfen events --critical' to see critical events");
      break;
    case HealthVerdict::Warnings:
      out.line("⚠️  Quillfen has warnings that should be investigated");
      out.line("   Run 'quillfen status --verbose' for detailed information");
      break;
    case HealthVerdict::Healthy:
      out.line("✅ Quillfen is healthy and all components are running normally");
      break;
    case HealthVerdict::InProgress:
      out.line("⏳ Quillfen deployment is still in progress");
      out.line("   Run 'quillfen status --watch' to monitor progress");
      break;
  }
}

}  // namespace

int HealthSummary::count(HealthStatus s) const {
  // Uses find because the method is const and operator[] would insert; a status that never
  // occurred has no entry and reads 0.
  auto it = counts.find(s);
  return it == counts.end() ? 0 : it->second;
}

HealthVerdict HealthSummary::verdict() const {
  // The order of the tests is the precedence: five healthy components, one pending and one with a
  // warning give Warnings, not InProgress.
  if (count(HealthStatus::Unhealthy) > 0) return HealthVerdict::Unhealthy;
  if (count(HealthStatus::Warning) > 0) return HealthVerdict::Warnings;
  if (count(HealthStatus::Pending) > 0) return HealthVerdict::InProgress;
  return HealthVerdict::Healthy;
}

HealthSummary summarizeHealth(std::vector<ComponentHealth> components) {
  HealthSummary s;
  // The parameter is moved from here, so everything below must read s.components. Its order must
  // not change afterwards, as the groups hold indexes into it.
  s.components = std::move(components);
  for (const auto& c : s.components) ++s.counts[c.status];
  for (const k8s::KindInfo* kind : k8s::rankedKinds(&k8s::KindInfo::statusRank)) {
    HealthGroup g{kind, {}};
    for (size_t i = 0; i < s.components.size(); ++i) {
      // Kinds are walked in rank order and members in component order. A component whose kind is
      // not among the ranked ones is counted but lands in no group.
      if (s.components[i].kind == kind->kind) g.members.push_back(i);
    }
    if (!g.members.empty()) s.groups.push_back(std::move(g));
  }
  return s;
}

base::Json toJson(const HealthSummary& s, base::TimePoint at) {
  base::Json components = nullptr;
  if (!s.components.empty()) {
    components = base::Json::array();
    for (const auto& c : s.components) components.push_back(toJson(c));
  }
  // Counted again by text rather than taken from s.counts, so statuses that share a text would add
  // up under one key; statuses without components are left out.
  std::map<std::string, int> byText;
  for (const auto& c : s.components) ++byText[healthText(c.status)];
  base::Json summary = base::Json::object();
  for (const auto& [k, v] : byText) summary[k] = v;
  return {{"timestamp", base::formatRFC3339(at)}, {"components", components}, {"summary", summary}};
}

void reportHealth(base::Reporter& out, const HealthSummary& s, bool verbose) {
  // Returns before the verdict, which for an empty summary would come out as Healthy.
  if (s.components.empty()) {
    out.line("❌ No Quillfen components found");
    out.line("   Run 'quillfen deploy install' to deploy Quillfen");
    return;
  }
  reportCounts(out, s);
  for (const auto& g : s.groups) {
    out.line(fmt::format("{} ({})", g.kind->kind, g.members.size()));
    // The underline's length follows the kind's name alone: "Pod" gets 3 + 10 = 13 dashes whatever
    // the member count.
    out.line(std::string(g.kind->kind.size() + 10, '-'));
    for (size_t i : g.members) reportComponent(out, s.components[i], verbose);
    out.line();
  }
  reportVerdict(out, s.verdict());
}

base::Result<void> showHealth(const base::Context& ctx, const k8s::Client& client,
                              base::Reporter& out, const std::string& ns, HealthView view) {
  auto comps = Monitor(client).getQuillfenHealth(ctx, ns);
  // Nothing has been printed yet at this point, so a failed read leaves the output to the caller.
  if (!comps) return base::fail(comps.error(), "failed to get Quillfen health");
  auto summary = summarizeHealth(std::move(*comps));
  if (view.json) {
    out.line(base::toJsonIndent(toJson(summary, base::now())));
  } else {
    reportHealth(out, summary, view.verbose);
  }
  return {};
}

base::Result<void> watchHealth(const base::Context& ctx, const k8s::Client& client,
                               base::Reporter& out, const std::string& ns, HealthView view,
                               Ticker& ticker) {
  out.line(fmt::format("Watching Quillfen status in namespace '{}' (press Ctrl+C to stop)...", ns));
  out.line();
  // A failure on the first read ends the watch at once; only the reads inside the loop are
  // forgiven.
  if (auto r = showHealth(ctx, client, out, ns, view); !r) return r;
  out.flush();
  while (ticker.wait(ctx)) {
    // ANSI codes that clear the screen and move the cursor to the top left, so each round replaces
    // the last.
    out.progress("\033[2J\033[H");
    // The 5s is fixed text; the real pace is set by the ticker the caller passes in.
    out.line(fmt::format("Quillfen Status - {} (watching every 5s)", clockText(base::now())));
    out.line("Namespace: " + ns);
    out.line();
    if (auto r = showHealth(ctx, client, out, ns, view); !r) {
      if (ctx.canceled()) break;  // interrupted mid-read: nothing went wrong
      out.line("Error getting status: " + r.error().text());
    }
    out.flush();
  }
  return base::fail(ctx.err());
}

}  // namespace quillfen::observe
