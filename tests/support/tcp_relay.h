#pragma once
// A TCP relay on loopback in front of another server: it counts the connections clients open
// through it and can hold each direction's bytes back for half a round trip, to give a local
// server the latency of a distant one. TLS passes through untouched.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillfen::testing {

class TcpRelay {
 public:
  // Forwards to `host`:`port` (an address, e.g. "127.0.0.1"), with `rtt` added to every
  // round trip.
  TcpRelay(std::string host, int port,
           std::chrono::milliseconds rtt = std::chrono::milliseconds(0));
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  long connections() const { return accepted_.load(); }
  void resetConnections() { accepted_ = 0; }
  // Bytes passed from the server to its clients (TLS records included).
  long bytesFromServer() const { return fromServer_.load(); }
  void resetBytes() { fromServer_ = 0; }

 private:
  void acceptLoop();
  void pump(int from, int to, std::atomic<long>* counted);

  std::string host_;
  int upstreamPort_;
  std::chrono::milliseconds delay_;  // each direction: half the round trip
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> accepted_{0};
  std::atomic<long> fromServer_{0};
  std::mutex mu_;
  std::vector<std::thread> pumps_;
  std::vector<int> sockets_;
  std::thread acceptor_;
};

// A copy of `kubeconfig` (every cluster's server) pointing at 127.0.0.1:`port` instead, written
// to `out`; the certificate is still verified against the original address.
void writeRelayedKubeconfig(const std::string& kubeconfig, int port, const std::string& out);

}  // namespace quillfen::testing
