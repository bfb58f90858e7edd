#pragma once
// A forward HTTP proxy on loopback that records what reaches it: each request's first line and
// headers. Plain requests (absolute-form) get the answer the test sets; CONNECT (an https
// tunnel) is refused with 403 after it is recorded.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace quillfen::testing {

class RecordingProxy {
 public:
  RecordingProxy();
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  std::string url() const { return socket_.url(); }
  // The answer to plain requests: status and JSON body.
  void answer(int status, std::string body);
  // Each request's head (request line and headers), in arrival order.
  std::vector<std::string> requests() const;

 private:
  void serve(int conn);

  LoopbackSocket socket_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  int status_ = 200;
  std::string body_ = "{}";
  std::thread thread_;
};

}  // namespace quillfen::testing
