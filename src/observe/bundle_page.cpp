/*
 * Builds a single HTML document by appending to a string, with styles inline and no outside
 * resources. renderBundlePage writes the frame and the summary, then splices in fragments from the
 * table and log helpers, each of which returns a finished piece of markup. The helpers share no
 * state and read nothing but the BundlePage, in the order its vectors hold. Text taken from the
 * page passes through htmlEscape at the point of insertion, so a new field has to be wrapped the
 * same way; numbers go in bare.
 */
#include "observe/bundle_page.h"

#include <fmt/format.h>

#include <string>

namespace quillfen::observe {

// Works in one pass over the input, so the ampersand that starts an entity written here isn't
// escaped again. Applying it twice to the same text would show the entity itself to the reader, so
// callers escape once, when they insert. Both quote characters are covered, which lets the result
// stand in an attribute quoted either way.
std::string htmlEscape(std::string_view text) {
  std::string out;
  // A lower bound: text without special characters fits, and escapes may still grow the string.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// The page shows cluster data: it may load nothing and run nothing.
constexpr const char* kPageHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<meta name="viewport" content="width=device-width, initial-scale=1">
)";

// The row classes used here are written by the helpers below: ok and failing from flags, Warning
// and Restart straight from a timeline entry's kind. Renaming a kind or a class on one side
// silently drops the colour.
constexpr const char* kPageStyle = R"(<style>
body { font-family: system-ui, sans-serif; margin: 1.5em; color: #1d2330; }
h1 { font-size: 1.5em; margin-bottom: 0.2em; }
h2 { font-size: 1.2em; margin-top: 1.6em; border-bottom: 1px solid #ccd; }
table { border-collapse: collapse; margin: 0.5em 0; }
th, td { text-align: left; padding: 0.25em 0.8em; border-bottom: 1px solid #e3e5ea; vertical-align: top; }
th { background: #f2f3f6; }
tr.failing td, span.failing { background: #fde8e8; color: #8a1414; }
tr.ok td.status, span.ok { color: #17692b; }
tr.Warning td, tr.Restart td { color: #8a1414; }
#incomplete { border: 2px solid #b42318; background: #fff4f2; padding: 0.5em 1em; }
pre { background: #f6f7f9; padding: 0.6em; overflow-x: auto; font-size: 0.85em; white-space: pre-wrap; }
.muted { color: #667; }
td.time { white-space: nowrap; }
</style>
)";

// With no workloads, a paragraph takes the table's id, so a lookup by that id finds an element in
// either case. The pod, timeline and log helpers do likewise.
std::string workloadsTable(const BundlePage& page) {
  if (page.workloads.empty()) return "<p id=\"workloads\" class=\"muted\">No workloads.</p>\n";
  std::string s = "<table id=\"workloads\">\n<tr><th>Kind</th><th>Name</th><th>Ready</th></tr>\n";
  for (const auto& w : page.workloads) {
    // The arguments are positional and the name goes in twice, for the attribute and the cell. The
    // class follows the healthy flag, not a comparison of the two counts shown as, say, 2/3.
    s += fmt::format(
        "<tr class=\"{}\" data-workload=\"{}\"><td>{}</td><td>{}</td><td class=\"status\">{}/{}"
        "</td></tr>\n",
        w.healthy ? "ok" : "failing", htmlEscape(w.name), htmlEscape(w.type), htmlEscape(w.name),
        w.ready, w.desired);
  }
  return s + "</table>\n";
}

std::string podsTable(const BundlePage& page) {
  if (page.pods.empty()) return "<p id=\"pods\" class=\"muted\">No pods.</p>\n";
  std::string s = "<table id=\"pods\">\n<tr><th>Pod</th><th>Status</th><th>Restarts</th></tr>\n";
  for (const auto& p : page.pods) {
    // The flag has the opposite sense to a workload's: true here means failing.
    s += fmt::format(
        "<tr class=\"{}\" data-pod=\"{}\"><td class=\"name\">{}</td><td class=\"status\">{}</td>"
        "<td class=\"restarts\">{}</td></tr>\n",
        p.failing ? "failing" : "ok", htmlEscape(p.name), htmlEscape(p.name), htmlEscape(p.status),
        p.restarts);
  }
  return s + "</table>\n";
}

std::string timelineTable(const BundlePage& page) {
  if (page.timeline.empty()) return "<p id=\"timeline\" class=\"muted\">Nothing happened.</p>\n";
  std::string s =
      "<table id=\"timeline\">\n<tr><th>Time</th><th>Type</th><th>Object</th><th>Reason</th>"
      "<th>Message</th></tr>\n";
  // Entries appear as they come; the newest-first order promised by the heading is the caller's to
  // provide.
  for (const auto& t : page.timeline) {
    // Whole seconds to read, the exact time for tools.
    std::string at = t.at ? base::formatRFC3339(t.at) : "";
    // An entry without a time still gets its row, with "unknown" to read and an empty datetime
    // attribute.
    std::string shown = t.at ? base::formatRFC3339Seconds(*t.at) : "unknown";
    // The kind serves as both row class and visible cell. "Normal" has no style rule and stays
    // plain.
    s += fmt::format(
        "<tr class=\"{}\"><td class=\"time\"><time datetime=\"{}\">{}</time></td><td>{}</td>"
        "<td>{}</td><td>{}</td><td>{}</td></tr>\n",
        htmlEscape(t.kind), htmlEscape(at), htmlEscape(shown), htmlEscape(t.kind),
        htmlEscape(t.object), htmlEscape(t.reason), htmlEscape(t.message));
  }
  return s + "</table>\n";
}

std::string logSections(const BundlePage& page) {
  // Tested before the list, so that logs nobody gathered aren't reported as containers having
  // none. When the flag is false, entries in page.logs are ignored.
  if (!page.logsCollected) {
    return "<p id=\"logs\" class=\"muted\">Container logs were not collected.</p>\n";
  }
  if (page.logs.empty()) return "<p id=\"logs\" class=\"muted\">No container logs.</p>\n";
  std::string s = "<div id=\"logs\">\n";
  for (const auto& l : page.logs) {
    s += fmt::format("<section class=\"log\" data-container=\"{}\"><h3>{}</h3><pre>{}</pre>",
                     htmlEscape(l.container), htmlEscape(l.container), htmlEscape(l.lines));
    s += "</section>\n";
  }
  return s + "</div>\n";
}

// Has no message for an empty list: without steps, the header row stands alone.
std::string collectorsTable(const BundlePage& page) {
  std::string s =
      "<table id=\"collectors\">\n<tr><th>Step</th><th>Result</th><th>Error</th></tr>\n";
  for (const auto& c : page.collectors) {
    s += fmt::format(
        "<tr class=\"{}\" data-collector=\"{}\"><td>{}</td><td class=\"status\">{}</td>"
        "<td>{}</td></tr>\n",
        c.ok ? "ok" : "failing", htmlEscape(c.name), htmlEscape(c.name), c.ok ? "OK" : "Failed",
        htmlEscape(c.error));
  }
  return s + "</table>\n";
}

}  // namespace

std::string renderBundlePage(const BundlePage& page) {
  // kPageHead leaves the head element open, so the title and the style can follow before it is
  // closed.
  std::string s = kPageHead;
  s += "<title>Quillfen troubleshooting report: " + htmlEscape(page.ns) + "</title>\n";
  s += kPageStyle;
  s += "</head>\n<body>\n<h1>Quillfen troubleshooting report</h1>\n";
  s += fmt::format("<p>Namespace <b id=\"namespace\">{}</b>, collected {}", htmlEscape(page.ns),
                   htmlEscape(page.collectedAt));
  if (page.since) {
    s += fmt::format(" (events, restarts and logs of the last {})",
                     htmlEscape(base::formatDuration(*page.since)));
  }
  s += ".</p>\n";

  // Counted ahead of the list because the sentence above it needs the number, as in "2 of 7
  // collection steps failed".
  size_t failed = 0;
  for (const auto& c : page.collectors) failed += c.ok ? 0 : 1;
  // A part that could not be collected is not a healthy part: say so before anything else.
  if (failed > 0) {
    s += fmt::format(
        "<section id=\"incomplete\"><h2>Incomplete report</h2><p>{} of {} collection steps "
        "failed; what they would have shown is missing below.</p>\n<ul>\n",
        failed, page.collectors.size());
    for (const auto& c : page.collectors) {
      if (c.ok) continue;
      s += fmt::format("<li>{}: {}</li>\n", htmlEscape(c.name), htmlEscape(c.error));
    }
    s += "</ul></section>\n";
  }

  s += "<section id=\"health\"><h2>Health at a glance</h2>\n";
  // The verdict is page.overall as given. It isn't derived from the rows or from failed steps, so
  // "Healthy" can stand below the notice of an incomplete report.
  s += fmt::format("<p>Overall: <span id=\"overall\" class=\"{}\">{}</span></p>\n",
                   page.overall ? "ok" : "failing", page.overall ? "Healthy" : "Unhealthy");
  s += "<h3>Workloads</h3>\n" + workloadsTable(page);
  s += "<h3>Pods</h3>\n" + podsTable(page);
  s += "</section>\n";
  s += "<section><h2>Timeline, newest first</h2>\n" + timelineTable(page) + "</section>\n";
  s += "<section><h2>Last log lines</h2>\n" + logSections(page) + "</section>\n";
  s += "<section><h2>Collection steps</h2>\n" + collectorsTable(page) + "</section>\n";
  s += "</body>\n</html>\n";
  return s;
}

}  // namespace quillfen::observe
