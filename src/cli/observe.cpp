/*
 * Turns a namespace flag and the local configuration into a cluster connection, paces polling
 * loops and renders times as text. A loop calls Ticker::wait before each round and stops when it
 * returns false. Two environment variables can shorten such loops: tickPeriod reads one on each
 * call, and a Ticker reads the other once, when it is built.
 */
#include "cli/observe.h"

#include <chrono>
#include <ctime>

#include "base/env.h"
#include "cli/settings.h"

namespace quillfen::cli::observe {

using base::fail;
using base::Result;

std::string resolveNamespace(const std::string& flag, const config::Config& cfg) {
  if (!flag.empty()) return flag;
  if (!cfg.Namespace.empty()) return cfg.Namespace;
  return "quillfen";
}

// The namespace must be resolved before the client is built, since the client is created for it.
// With `test`, the 30 seconds start only at the connection attempt, so loading the configuration
// does not use them up.
Result<Connection> connect(const std::string& nsFlag, bool test) {
  auto cfg = config::NewConfigManager().LoadConfig();
  if (!cfg) {
    return fail(cfg.error(), "failed to load configuration - please run 'quillfen init' first");
  }
  Connection c;
  c.cfg = *cfg;
  c.ns = resolveNamespace(nsFlag, c.cfg);
  auto client = k8s::NewClient(settings().getString("kubeconfig"), c.ns);
  if (!client) return fail(client.error(), "failed to create Kubernetes client");
  c.client = std::move(*client);
  if (test) {
    auto ctx = base::Context::background().withTimeout(std::chrono::seconds(30));
    if (auto r = c.client.TestConnection(ctx); !r) {
      return fail(r.error(), "failed to connect to Kubernetes cluster");
    }
  }
  return c;
}

// A malformed, zero or negative override falls back to `shipped`, which is itself returned
// unchecked.
base::Duration tickPeriod(base::Duration shipped) {
  std::string v = base::getenv("QUILLFEN_TEST_TICK");
  if (v.empty()) return shipped;
  auto d = base::parseDuration(v);
  return d && d->count() > 0 ? *d : shipped;
}

Ticker::Ticker(base::Duration period)
    : period_(period),
      next_(base::Context::Clock::now() +
            std::chrono::duration_cast<base::Context::Clock::duration>(period)) {
  std::string v = base::getenv("QUILLFEN_TEST_MAX_TICKS");
  if (!v.empty()) maxTicks_ = std::atol(v.c_str());
}

// Due times stay on a fixed grid instead of drifting with the work. With a 5 s period from time 0,
// the first wait returns at 5 and sets next_ to 10. If the work then lasts until 17, the second
// wait returns at once, and next_ moves to 15 and on to 20, so the tick due at 15 is dropped. The
// period must be positive, or the catch-up loop would not end.
bool Ticker::wait(const base::Context& ctx) {
  if (maxTicks_ > 0 && ticks_ >= maxTicks_) ctx.cancel();
  auto left = next_ - base::Context::Clock::now();
  if (left > base::Context::Clock::duration::zero()) {
    if (!ctx.sleep(std::chrono::duration_cast<base::Duration>(left))) return false;
  }
  // An overdue tick skips the sleep, so this is the check that notices a cancelled context then,
  // including the cancel made above.
  if (ctx.done()) return false;
  ++ticks_;
  auto step = std::chrono::duration_cast<base::Context::Clock::duration>(period_);
  next_ += step;
  // Ticks that fell due during slow work are dropped.
  auto t = base::Context::Clock::now();
  while (next_ <= t) next_ += step;
  return true;
}

base::TimePoint now() {
  return std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
}

namespace {
// Flooring first makes the second exact whichever way to_time_t rounds. The longer of the two
// formats in use needs 19 characters plus the NUL for a four-digit year, which fits the buffer;
// strftime leaves the contents unspecified when it does not.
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
  return base::formatDuration(std::chrono::floor<std::chrono::seconds>(now() - t));
}

void clearScreen() {
  std::fputs("\033[2J\033[H", stdout);
}

}  // namespace quillfen::cli::observe
