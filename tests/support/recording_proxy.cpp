/*
 * Accepts connections on a background thread and handles them one after another, a single request
 * on each. serve() stores the request head and writes a reply, while answer() and requests() are
 * called from the test's thread and share the status, body and recorded heads with it under mu_.
 */
#include "support/recording_proxy.h"

#include <sys/socket.h>
#include <unistd.h>

namespace quillfen::testing {

RecordingProxy::RecordingProxy() {
  thread_ = std::thread([this] {
    while (!stop_) {
      int conn = accept(socket_.fd(), nullptr, nullptr);
      if (conn < 0) return;
      if (stop_) {
        close(conn);
        return;
      }
      serve(conn);
      close(conn);
    }
  });
}

RecordingProxy::~RecordingProxy() {
  // Set before the socket closes, so a connection accepted during shutdown is dropped unserved.
  stop_ = true;
  socket_.close();
  thread_.join();
}

void RecordingProxy::answer(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

std::vector<std::string> RecordingProxy::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heads_;
}

void RecordingProxy::serve(int conn) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(conn, buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // Cuts off the blank line and any body bytes that came in the same read.
  head.resize(head.find("\r\n\r\n"));
  std::string reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    heads_.push_back(head);
    if (head.starts_with("CONNECT ")) {
      reply = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      reply = "HTTP/1.1 " + std::to_string(status_) +
              " Proxied\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    }
  }
  // A write may take only part of the reply, so it goes on from where the last one stopped.
  for (size_t off = 0; off < reply.size();) {
    ssize_t n = write(conn, reply.data() + off, reply.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace quillfen::testing
