/*
 * Opens a TCP socket on a loopback port and closes it at most once.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quillfen::testing {

LoopbackSocket::LoopbackSocket(bool listening) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still zero, so the kernel picks a port and getsockname reads it back.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      (listening && ::listen(fd, 16) != 0)) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("loopback socket: cannot bind or listen");
  }
  fd_ = fd;
  port_ = ntohs(addr.sin_port);
}

LoopbackSocket::~LoopbackSocket() {
  close();
}

void LoopbackSocket::close() {
  // The exchange hands the descriptor to one caller; a later close(), such as the destructor's,
  // finds -1 and returns.
  int fd = fd_.exchange(-1);
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace quillfen::testing
