/*
 * Drops messages below the threshold, formats the rest as a text line or a JSON object, and hands
 * them to the Reporter in output. Both log() overloads end in write(), one starting from a level,
 * the other from a name. The option functions return closures that withOptions() runs on a fresh
 * Logger; none of them sets output, so the caller must assign it before anything is printed.
 */
#include "base/logger.h"
#include "base/clock.h"

#include <fmt/format.h>

#include "base/text.h"

namespace quillfen::base {

LogLevel parseLogLevel(std::string_view name) {
  if (name == "DEBUG") return LogLevel::Debug;
  if (name == "INFO") return LogLevel::Info;
  if (name == "WARN") return LogLevel::Warn;
  if (name == "ERROR") return LogLevel::Error;
  return LogLevel::Other;
}

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Other:
      break;
  }
  return "";
}

// Thresholds compare these ranks, not the enumerators: Other is declared last and would otherwise
// rank above Error.
int severity(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return 1;
    case LogLevel::Warn:
      return 2;
    case LogLevel::Error:
      return 3;
    case LogLevel::Debug:
    case LogLevel::Other:
      break;
  }
  return 0;
}

// Passing true also turns colours off; passing false leaves useColors as it was.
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
  return [level](Logger& l) { l.level = level; };
}
LoggerOption withLevel(std::string_view name) {
  return withLevel(parseLogLevel(name));
}

Logger Logger::withOptions(std::initializer_list<LoggerOption> options) {
  Logger l;
  for (const auto& o : options) o(l);
  return l;
}

namespace {
// A string loses its JSON quotes, so a field prints as name=web; other values print as JSON.
std::string valueText(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// The tag and colour of a human line.
struct LevelLook {
  const char* tag;
  const char* colour;
};

LevelLook levelLook(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return {"[INFO]", "\x1b[32m"};
    case LogLevel::Warn:
      return {"[WARN]", "\x1b[33m"};
    case LogLevel::Debug:
      return {"[DEBUG]", "\x1b[36m"};
    case LogLevel::Error:
      return {"[ERROR]", "\x1b[31m"};
    case LogLevel::Other:
      break;
  }
  return {"[LOG]", ""};
}

}  // namespace

void Logger::log(LogLevel lvl, const std::string& message, const Fields& fields) const {
  write(lvl, logLevelName(lvl), message, fields);
}

void Logger::log(std::string_view lvl, const std::string& message, const Fields& fields) const {
  write(parseLogLevel(lvl), lvl, message, fields);
}

void Logger::write(LogLevel lvl, std::string_view name, const std::string& message,
                   const Fields& fields) const {
  // At the default Info threshold (1), Warn (2) passes, while Debug and unknown names (0) are
  // dropped.
  if (!output || severity(lvl) < severity(level)) return;
  std::string line;
  if (ciMode) {
    base::Json entry = base::Json::object();
    entry["timestamp"] = base::formatRFC3339(now());
    entry["level"] = std::string(name);
    entry["message"] = message;
    if (!component.empty()) entry["component"] = component;
    if (!fields.empty()) {
      base::Json f = base::Json::object();
      for (const auto& [k, v] : fields) f[k] = v;
      entry["fields"] = f;
    }
    // dump() throws on invalid UTF-8; an ERROR entry then takes the place of the whole message.
    try {
      line = base::escapeHTML(entry.dump()) + "\n";
    } catch (const std::exception& e) {
      line = fmt::format(
          "{{\"timestamp\":\"{}\",\"level\":\"ERROR\",\"message\":\"Failed to marshal log entry: "
          "{}\"}}\n",
          base::formatRFC3339Seconds(now()), e.what());
    }
  } else {
    auto [tag, colourCode] = levelLook(lvl);
    std::string colour = useColors ? colourCode : "";
    std::string reset = colour.empty() ? "" : "\x1b[0m";
    line = fmt::format("{}[{}] {}{} {}{}", colour, base::formatClock(now()), tag, component,
                       message, reset);
    // Fields follow the reset code, so they stay uncoloured, in ascending key order.
    for (const auto& [k, v] : fields) line += fmt::format(" {}={}", k, valueText(v));
    line += "\n";
  }
  // Both branches end in a newline and Reporter::line() adds its own, so one must go or a blank
  // line would follow.
  line.pop_back();
  output->line(line);
  output->flush();
}

}  // namespace quillfen::base
