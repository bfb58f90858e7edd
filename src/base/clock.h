#pragma once
// The program's one wall clock. Everything that asks what time it is asks here, so a test can
// put a clock of its own in place and drive it.
#include "base/text.h"

namespace quillfen::base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The system's clock, to the nanosecond.
const Clock& systemClock();

// The current time by the clock in use.
TimePoint now();

// Puts `clock` in place of the one in use until the object goes away (tests; one at a time,
// before the threads that read it start).
class ScopedClock {
 public:
  explicit ScopedClock(const Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* previous_;
};

}  // namespace quillfen::base
