#include "base/logger.h"
#include "base/clock.h"

#include <fmt/format.h>

#include "base/text.h"

namespace quillfen::base {

int severity(const LogLevel& level) {
  if (level == "INFO") return 1;
  if (level == "WARN") return 2;
  if (level == "ERROR") return 3;
  return 0;
}

LoggerOption withCiMode(bool on) {
  return [on](Logger& l) {
    l.ciMode = on;
    if (on) l.useColors = false;
  };
}
LoggerOption withComponent(std::string name) {
  return [name = std::move(name)](Logger& l) { l.component = name; };
}
LoggerOption withLevel(LogLevel level) {
  return [level = std::move(level)](Logger& l) { l.level = level; };
}

Logger Logger::withOptions(std::initializer_list<LoggerOption> options) {
  Logger l;
  for (const auto& o : options) o(l);
  return l;
}

namespace {
std::string valueText(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}
}  // namespace

void Logger::log(const LogLevel& lvl, const std::string& message, const Fields& fields) const {
  if (!output || severity(lvl) < severity(level)) return;
  std::string line;
  if (ciMode) {
    base::Json entry = base::Json::object();
    entry["timestamp"] = base::formatRFC3339(now());
    entry["level"] = lvl;
    entry["message"] = message;
    if (!component.empty()) entry["component"] = component;
    if (!fields.empty()) {
      base::Json f = base::Json::object();
      for (const auto& [k, v] : fields) f[k] = v;
      entry["fields"] = f;
    }
    try {
      line = base::escapeHTML(entry.dump()) + "\n";
    } catch (const std::exception& e) {
      line = fmt::format(
          "{{\"timestamp\":\"{}\",\"level\":\"ERROR\",\"message\":\"Failed to marshal log entry: "
          "{}\"}}\n",
          base::formatRFC3339Seconds(now()), e.what());
    }
  } else {
    std::string tag = "[LOG]", colour;
    if (lvl == "INFO") {
      tag = "[INFO]", colour = "\x1b[32m";
    } else if (lvl == "WARN") {
      tag = "[WARN]", colour = "\x1b[33m";
    } else if (lvl == "DEBUG") {
      tag = "[DEBUG]", colour = "\x1b[36m";
    } else if (lvl == "ERROR") {
      tag = "[ERROR]", colour = "\x1b[31m";
    }
    if (!useColors) colour.clear();
    std::string reset = colour.empty() ? "" : "\x1b[0m";
    line = fmt::format("{}[{}] {}{} {}{}", colour, base::formatClock(now()), tag, component,
                       message, reset);
    for (const auto& [k, v] : fields) line += fmt::format(" {}={}", k, valueText(v));
    line += "\n";
  }
  line.pop_back();
  output->line(line);
  output->flush();
}

}  // namespace quillfen::base
