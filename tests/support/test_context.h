#pragma once
// The context of one call in a unit test: long enough for a loaded machine, short enough that a
// hang fails the test instead of the suite's time limit.
#include <chrono>

#include "base/context.h"

namespace quillfen::testing {

inline base::Context bg(std::chrono::seconds limit = std::chrono::seconds(20)) {
  return base::Context::background().withTimeout(limit);
}

}  // namespace quillfen::testing
