#pragma once
// What the observing commands (status, logs, events, monitor, deploy status) share: the
// connection start-up, the namespace rule, polling tickers and time texts.
#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "config/config.h"
#include "k8s/client.h"

namespace quillfen::cli::observe {

struct Connection {
  config::Config cfg;
  std::string ns;
  k8s::Client client;
};

// The flag's namespace, else the configuration's, else "quillfen".
std::string resolveNamespace(const std::string& flag, const config::Config& cfg);

// Loads the configuration, resolves the namespace and builds the connection; with `test` the
// connection is tried under a 30-second deadline.
base::Result<Connection> connect(const std::string& nsFlag, bool test);

// The period of a polling loop. QUILLFEN_TEST_TICK (a duration) replaces the shipped value so
// tests run loops in milliseconds.
base::Duration tickPeriod(base::Duration shipped);

// A periodic ticker: ticks missed during slow work are dropped. In tests QUILLFEN_TEST_MAX_TICKS
// ends the loop's context after that many ticks, standing in for the operator's interrupt.
class Ticker {
 public:
  explicit Ticker(base::Duration period);
  // Waits for the next tick; false when the context ended first.
  bool wait(const base::Context& ctx);

 private:
  base::Duration period_;
  base::Context::Clock::time_point next_;
  long ticks_ = 0;
  long maxTicks_ = 0;
};

base::TimePoint now();
// 15:04:05 in local time, or in UTC.
std::string clockText(base::TimePoint t, bool utc = false);
// 2006-01-02 15:04:05 in local time, or in UTC.
std::string dateTimeText(base::TimePoint t, bool utc = false);
// The time since `t`, truncated to whole seconds, in hour-minute-second notation.
std::string since(base::TimePoint t);
// Clear screen, cursor home.
void clearScreen();

}  // namespace quillfen::cli::observe
