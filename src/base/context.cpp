#include "base/context.h"

#include <thread>

namespace quillfen::base {

bool Context::sleep(Duration d) const {
  // Sleep in short slices so a cancel is noticed promptly.
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  if (deadline_ && *deadline_ < until) until = *deadline_;
  while (Clock::now() < until) {
    if (canceled()) return false;
    auto slice = std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50));
    std::this_thread::sleep_for(slice);
  }
  return !done();
}

}  // namespace quillfen::base
