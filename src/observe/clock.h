#pragma once
// Time for the observing loops: the periodic ticker of the watch and follow modes, and the
// clock texts their lines carry.
#include <string>

#include "base/context.h"
#include "base/text.h"

namespace quillfen::observe {

// A periodic ticker: ticks missed during slow work are dropped. With a budget of `maxTicks`
// (tests), the context it waits on is cancelled after that many ticks, as the operator's
// interrupt would.
class Ticker {
 public:
  explicit Ticker(base::Duration period, long maxTicks = 0);
  // Waits for the next tick; false when the context ended first.
  bool wait(const base::Context& ctx);

 private:
  base::Duration period_;
  base::Context::Clock::time_point next_;
  long ticks_ = 0;
  long maxTicks_ = 0;
};

// 15:04:05 in local time, or in UTC.
std::string clockText(base::TimePoint t, bool utc = false);
// 2006-01-02 15:04:05 in local time, or in UTC.
std::string dateTimeText(base::TimePoint t, bool utc = false);
// The time since `t`, truncated to whole seconds, in hour-minute-second notation.
std::string since(base::TimePoint t);

}  // namespace quillfen::observe
