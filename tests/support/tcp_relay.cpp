/*
 * Relays TCP connections with a delay, and rewrites a kubeconfig to go through such a relay. One
 * thread accepts clients and opens an upstream connection for each; two pump threads then carry
 * the bytes, one per direction. The socket and thread lists grow until destruction, which has to
 * wake and join the threads before it closes any descriptor.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace quillfen::testing {

using Clock = std::chrono::steady_clock;

// An rtt of 50 ms holds bytes for 25 ms on the way out and 25 ms on the way back.
TcpRelay::TcpRelay(std::string host, int port, std::chrono::milliseconds rtt)
    : host_(std::move(host)), upstreamPort_(port), delay_(rtt / 2) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the system picks a free one and getsockname() reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("relay: cannot listen on loopback");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters. Joining the acceptor first means the lists no longer change; shutting the
// sockets down wakes pumps that wait in poll; closing comes after the joins, so no pump can touch
// a descriptor number that was already reused.
TcpRelay::~TcpRelay() {
  stop_ = true;
  [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    for (int s : sockets_) ::shutdown(s, SHUT_RDWR);
  }
  for (auto& t : pumps_) t.join();
  for (int s : sockets_) ::close(s);
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TcpRelay::acceptLoop() {
  while (!stop_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The wake byte is not read: it just ends the endless poll so that the loop tests stop_ again.
    if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) continue;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(upstreamPort_));
    ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(server);
      ::close(client);
      continue;
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Counted once the upstream connection stands, so a client that could not be relayed is not
    // included.
    ++accepted_;
    std::lock_guard lk(mu_);
    sockets_.push_back(client);
    sockets_.push_back(server);
    pumps_.emplace_back([this, client, server] { pump(client, server, nullptr); });
    pumps_.emplace_back([this, client, server] { pump(server, client, &fromServer_); });
  }
}

// Bytes read from `from` are written to `to` once they are `delay_` old; the end of the stream
// travels the same way. `counted`, when given, adds up the bytes passed.
void TcpRelay::pump(int from, int to, std::atomic<long>* counted) {
  // Chunks wait in reading order with the time they are due, and the delay is constant, so the
  // front is due first. An empty string marks the end of the stream. With a delay of 25 ms, a
  // chunk read at 100 ms is sent at 125 ms.
  std::deque<std::pair<Clock::time_point, std::string>> held;
  bool eof = false;
  char buf[64 * 1024];
  while (true) {
    // With nothing held the poll waits for input without limit; otherwise it waits until the front
    // chunk is due.
    int timeout = -1;
    if (!held.empty()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(held.front().first - Clock::now());
      timeout = static_cast<int>(std::max<long>(0, left.count()));
    } else if (eof) {
      break;
    }
    // After the end of the stream only the held bytes are waited for: a socket that is hung up
    // reports it at every poll, and reading it again would queue ends without end.
    pollfd p{from, POLLIN, 0};
    int ready = eof ? ::poll(nullptr, 0, timeout) : ::poll(&p, 1, timeout);
    if (!eof && ready > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) {
        eof = true;
        held.emplace_back(Clock::now() + delay_, std::string());
      } else {
        if (counted) *counted += n;
        held.emplace_back(Clock::now() + delay_, std::string(buf, static_cast<size_t>(n)));
      }
    }
    while (!held.empty() && held.front().first <= Clock::now()) {
      const std::string& chunk = held.front().second;
      // Closes only the writing side, so the opposite direction can still finish.
      if (chunk.empty()) {
        ::shutdown(to, SHUT_WR);
      } else {
        for (size_t off = 0; off < chunk.size();) {
          // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
          // end the process.
          ssize_t w = ::send(to, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
          if (w <= 0) return;
          off += static_cast<size_t>(w);
        }
      }
      held.pop_front();
    }
  }
}

void writeRelayedKubeconfig(const std::string& kubeconfig, int port, const std::string& out) {
  std::ifstream in(kubeconfig);
  std::ostringstream result;
  // The groups are the indent, the host, the port and the rest of the line.
  static const std::regex kServer(R"(^(\s*)server: https://(\[[^\]]+\]|[^:/]+)(:\d+)?(.*)$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kServer)) {
      result << line << '\n';
      continue;
    }
    std::string host = m[2];
    result << m[1] << "server: https://127.0.0.1:" << port << m[4] << '\n';
    if (host != "127.0.0.1") result << m[1] << "tls-server-name: " << host << '\n';
  }
  std::ofstream(out) << result.str();
}

}  // namespace quillfen::testing
