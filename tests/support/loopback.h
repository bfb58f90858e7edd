#pragma once
// A TCP socket on 127.0.0.1 bound to a port the kernel chose, for the test servers that speak
// raw TCP. Bound but not listening, it refuses every connection while it lives, and no other
// test can take its port meanwhile.
#include <atomic>
#include <string>

namespace quillfen::testing {

class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening = true);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_.load(); }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Wakes an accept() blocked on the socket (it then fails) and closes it.
  void close();

 private:
  std::atomic<int> fd_{-1};  // a server thread may read it while close() runs
  int port_ = 0;
};

// A loopback port that refuses connections for as long as this object lives.
class RefusingPort {
 public:
  std::string url() const { return socket_.url(); }
  int port() const { return socket_.port(); }

 private:
  LoopbackSocket socket_{false};
};

}  // namespace quillfen::testing
