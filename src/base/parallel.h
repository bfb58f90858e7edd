#pragma once
// Independent calls made side by side, a bounded number at once, results kept in input order.
// Batches of access reviews are round trips that need not wait on each other: sent one after
// another they cost the number of reviews times the round-trip time.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

namespace quillfen::base {

// Enough to hide most of the latency while keeping the API server's connection count modest.
inline constexpr size_t kMaxInFlight = 8;
// Requests side by side on one HTTP/2 connection: libcurl's own limit of streams on one
// connection (beyond it, it would open a second), well inside what a server allows (Go's
// default is 250).
inline constexpr size_t kMaxStreams = 100;

// fn(i) for every i in [0, n); fn must not throw.
template <class R, class F>
std::vector<R> parallelMap(size_t n, F&& fn, size_t maxInFlight = kMaxInFlight) {
  std::vector<std::optional<R>> slots(n);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) slots[i].emplace(fn(i));
  };
  {
    std::vector<std::jthread> pool;
    for (size_t w = 1; w < std::min(n, maxInFlight); ++w) pool.emplace_back(work);
    work();
  }
  std::vector<R> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace quillfen::base
