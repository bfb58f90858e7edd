/*
 * Paces polling loops against a fixed schedule that ends with the context, and turns time points
 * into clock, date and elapsed-time text.
 */
#include "observe/clock.h"

#include "base/clock.h"

#include <chrono>
#include <ctime>

namespace quillfen::observe {

Ticker::Ticker(base::Duration period, long maxTicks)
    : period_(period),
      next_(base::Context::Clock::now() +
            std::chrono::duration_cast<base::Context::Clock::duration>(period)),
      maxTicks_(maxTicks) {}

// With maxTicks 3, three calls return true and the fourth cancels the context and returns false.
bool Ticker::wait(const base::Context& ctx) {
  if (maxTicks_ > 0 && ticks_ >= maxTicks_) ctx.cancel();
  auto left = next_ - base::Context::Clock::now();
  if (left > base::Context::Clock::duration::zero()) {
    if (!ctx.sleep(std::chrono::duration_cast<base::Duration>(left))) return false;
  }
  // Catches a context that ended during the caller's work when the tick was already due and no
  // sleep took place.
  if (ctx.done()) return false;
  ++ticks_;
  auto step = std::chrono::duration_cast<base::Context::Clock::duration>(period_);
  // Steps from the due time, not from now: with a 5 s period, a tick due at 10 but served at 17
  // moves next_ to 15, then 20.
  next_ += step;
  // Ticks that fell due during slow work are dropped.
  auto t = base::Context::Clock::now();
  while (next_ <= t) next_ += step;
  return true;
}

namespace {
std::string format(base::TimePoint t, bool utc, const char* fmt) {
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::floor<std::chrono::seconds>(t)));
  std::tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  char buf[32];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}
}  // namespace

std::string clockText(base::TimePoint t, bool utc) {
  return format(t, utc, "%H:%M:%S");
}

std::string dateTimeText(base::TimePoint t, bool utc) {
  return format(t, utc, "%Y-%m-%d %H:%M:%S");
}

std::string since(base::TimePoint t) {
  return base::formatDuration(std::chrono::floor<std::chrono::seconds>(base::now() - t));
}

}  // namespace quillfen::observe
