// The program as the end-to-end tests run it when they need to reach inside: the shipped entry
// point, with the run's seams set from the environment. The shipped program reads none of these.
//   QUILLFEN_TEST_TICK        the period of the observing loops, in place of the shipped one
//   QUILLFEN_TEST_MAX_TICKS   a loop ends after that many ticks, as on Ctrl-C
//   QUILLFEN_TEST_FAIL_WRITE  the atomic write of a file of that name fails as if interrupted
#include <cstdlib>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/text.h"
#include "cli/root.h"
#include "sanitizer_defaults.h"

namespace {

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillfen;
  cli::Seams seams;
  std::optional<base::Duration> tick;
  if (auto d = base::parseDuration(variable("QUILLFEN_TEST_TICK")); d && d->count() > 0) tick = *d;
  long maxTicks = std::atol(variable("QUILLFEN_TEST_MAX_TICKS").c_str());
  if (tick || maxTicks > 0) {
    seams.ticker = [tick, maxTicks](base::Duration shipped) {
      return observe::Ticker(tick.value_or(shipped), maxTicks);
    };
  }
  if (std::string name = variable("QUILLFEN_TEST_FAIL_WRITE"); !name.empty()) {
    base::setAtomicWriteFailpoint(name);
  }
  return cli::execute(argc, argv, std::move(seams));
}
