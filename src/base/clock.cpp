#include "base/clock.h"

#include <chrono>

namespace quillfen::base {

TimePoint now() {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

}  // namespace quillfen::base
