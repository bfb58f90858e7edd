#pragma once
// A levelled logger: coloured, time-stamped lines at a terminal, one JSON object per line in CI,
// written through a Reporter like the rest of the program's output.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/reporter.h"

namespace quillfen::base {

// Severities 0 to 3 in this order. Other is any name the logger does not know: it ranks with
// Debug and prints with the plain "[LOG]" tag.
enum class LogLevel { Debug, Info, Warn, Error, Other };
// "DEBUG", "INFO", "WARN" or "ERROR", exactly so; any other name is Other.
LogLevel parseLogLevel(std::string_view name);
// The name of a known level; Other has none ("").
std::string_view logLevelName(LogLevel level);
int severity(LogLevel level);

using Fields = std::map<std::string, Json>;

class Logger;
using LoggerOption = std::function<void(Logger&)>;

class Logger {
 public:
  void log(LogLevel level, const std::string& message, const Fields& fields = {}) const;
  // A level given by name; a JSON line shows the name as given, an unknown one too.
  void log(std::string_view level, const std::string& message, const Fields& fields = {}) const;
  void debug(const std::string& m, const Fields& f = {}) const { log(LogLevel::Debug, m, f); }
  void info(const std::string& m, const Fields& f = {}) const { log(LogLevel::Info, m, f); }
  void warn(const std::string& m, const Fields& f = {}) const { log(LogLevel::Warn, m, f); }
  void error(const std::string& m, const Fields& f = {}) const { log(LogLevel::Error, m, f); }

  Reporter* output = nullptr;  // nothing is written without one
  bool ciMode = false;
  LogLevel level = LogLevel::Info;
  std::string component;
  bool useColors = true;

  // A logger with the defaults above, then each option applied in order.
  static Logger withOptions(std::initializer_list<LoggerOption> options = {});

 private:
  void write(LogLevel level, std::string_view name, const std::string& message,
             const Fields& fields) const;
};

LoggerOption withCiMode(bool on);
LoggerOption withComponent(std::string name);
LoggerOption withLevel(LogLevel level);
// The threshold by name, as parseLogLevel reads it.
LoggerOption withLevel(std::string_view name);

}  // namespace quillfen::base
