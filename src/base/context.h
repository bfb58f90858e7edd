#pragma once
// A deadline and a cancel flag carried by every network call. A default context has neither.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace quillfen::base {

struct DeadlineExceeded {};
struct Canceled {};

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  Context() : cancels_{std::make_shared<std::atomic<bool>>(false)} {}
  static Context background() { return Context(); }
  // A root context ended by setting `flag` (a signal handler's way to cancel).
  static Context withCancelFlag(std::shared_ptr<std::atomic<bool>> flag) {
    Context c;
    c.cancels_ = {std::move(flag)};
    return c;
  }

  // A child with a deadline no later than this one's; shares the cancel flag.
  Context withTimeout(Duration d) const {
    Context c = *this;
    auto dl = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
    if (!c.deadline_ || dl < *c.deadline_) c.deadline_ = dl;
    return c;
  }
  // The same without its deadline: still ended by a cancel (requests that must not be cut
  // short by the caller's time limit, but must stop when the operator interrupts).
  Context withoutDeadline() const {
    Context c = *this;
    c.deadline_.reset();
    return c;
  }
  // A child with a cancel of its own: cancelling it leaves this one running, cancelling this
  // one ends the child too. Keeps the deadline.
  Context withCancel() const {
    Context c = *this;
    c.cancels_.push_back(std::make_shared<std::atomic<bool>>(false));
    return c;
  }
  // Ends this context and every context derived from it.
  void cancel() const { cancels_.back()->store(true); }
  bool canceled() const {
    for (const auto& c : cancels_) {
      if (c->load()) return true;
    }
    return false;
  }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  // Time left; nullopt when there is no deadline.
  std::optional<Duration> remaining() const {
    if (!deadline_) return std::nullopt;
    auto left = *deadline_ - Clock::now();
    return std::chrono::duration_cast<Duration>(
        left < Clock::duration::zero() ? Clock::duration::zero() : left);
  }
  bool done() const { return canceled() || (deadline_ && Clock::now() >= *deadline_); }
  // The reason the context ended: "context deadline exceeded" or "context canceled".
  Error err() const {
    if (canceled()) return Error("context canceled", Canceled{});
    return Error("context deadline exceeded", DeadlineExceeded{});
  }
  // Sleeps for d or until the context ends; false when it ended.
  bool sleep(Duration d) const;

 private:
  std::optional<Clock::time_point> deadline_;
  // Its own flag last, after those of the contexts it derives from.
  std::vector<std::shared_ptr<std::atomic<bool>>> cancels_;
};

}  // namespace quillfen::base
