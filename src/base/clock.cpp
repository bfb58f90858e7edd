/*
 * Sends now() through a global pointer to the clock in use; ScopedClock swaps that pointer and
 * restores the previous one, so nested replacements must end in reverse order.
 */
#include "base/clock.h"

#include <chrono>

namespace quillfen::base {

namespace {

class SystemClock : public Clock {
 public:
  TimePoint now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
};

const SystemClock kSystemClock;
const Clock* gClock = &kSystemClock;

}  // namespace

const Clock& systemClock() {
  return kSystemClock;
}

TimePoint now() {
  return gClock->now();
}

ScopedClock::ScopedClock(const Clock& clock) : previous_(gClock) {
  gClock = &clock;
}

ScopedClock::~ScopedClock() {
  gClock = previous_;
}

}  // namespace quillfen::base
