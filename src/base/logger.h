#pragma once
// A levelled logger: coloured, time-stamped lines at a terminal, one JSON object per line in CI,
// written through a Reporter like the rest of the program's output.
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "base/json.h"
#include "base/reporter.h"

namespace quillfen::base {

using LogLevel = std::string;
int severity(const LogLevel& level);

using Fields = std::map<std::string, Json>;

class Logger;
using LoggerOption = std::function<void(Logger&)>;

class Logger {
 public:
  void log(const LogLevel& level, const std::string& message, const Fields& fields = {}) const;
  void debug(const std::string& m, const Fields& f = {}) const { log("DEBUG", m, f); }
  void info(const std::string& m, const Fields& f = {}) const { log("INFO", m, f); }
  void warn(const std::string& m, const Fields& f = {}) const { log("WARN", m, f); }
  void error(const std::string& m, const Fields& f = {}) const { log("ERROR", m, f); }

  Reporter* output = nullptr;  // nothing is written without one
  bool ciMode = false;
  LogLevel level = "INFO";
  std::string component;
  bool useColors = true;

  // A logger with the defaults above, then each option applied in order.
  static Logger withOptions(std::initializer_list<LoggerOption> options = {});
};

LoggerOption withCiMode(bool on);
LoggerOption withComponent(std::string name);
LoggerOption withLevel(LogLevel level);

}  // namespace quillfen::base
