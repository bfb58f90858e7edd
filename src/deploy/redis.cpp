/*
 * Stores the Redis password as a Secret and probes the server over a plain TCP socket. The Secret
 * is written first and its failures end the call, while a failed probe is only a warning, since
 * the machine running this may not reach an address that works inside the cluster. The probe
 * dials, then sends AUTH and PING one at a time, reading each reply before the next command. One
 * Socket owns the connection throughout, so every early return closes it.
 */
#include "deploy/redis.h"

#include <fmt/format.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/base64.h"
#include "base/context.h"
#include "base/reporter.h"
#include "deploy/documents.h"

namespace quillfen::deploy {

using base::Json;

namespace {

// Error texts in the words operators know from other tools: "connection refused", "i/o
// timeout", "EOF".
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Owns at most one descriptor, with -1 for none, and closes it on reset and on destruction. It is
// handed on by reference, since a copy would close the same descriptor again.
class Socket {
 public:
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Converts to the whole milliseconds that poll expects; the cast drops any fraction.
int millis(base::Duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Connects to the first address that answers within the timeout.
base::Result<void> dial(Socket& sock, const std::string& host, int port, const std::string& addr,
                        base::Duration timeout) {
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses are asked for and tried in the order the resolver gives them.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
    return base::fail("dial tcp: lookup " + host + ": " + why);
  }
  // Holds the reason of the latest failed attempt, so when all addresses fail the error names the
  // last one's.
  std::string lastErr = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errnoText(errno);
      continue;
    }
    // The socket takes the descriptor over before anything can fail. Moving on to the next address
    // therefore needs no close here: the next reset does it.
    sock.reset(fd);
    // A blocking connect would wait as long as the system likes, so the descriptor is non-blocking
    // while connecting and poll sets the limit. The saved flags are put back on success, because
    // sendAll counts on a blocking socket.
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // The timeout applies to each address: with 5 seconds and two silent addresses, dialling can
      // take 10.
      int n = ::poll(&p, 1, millis(timeout));
      if (n == 0) {
        lastErr = "i/o timeout";
        continue;
      }
      // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded. Its
      // value is put into errno so that the check below treats a late failure like an immediate
      // one.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      rc = soErr == 0 ? 0 : -1;
      errno = soErr;
    }
    if (rc != 0) {
      lastErr = "connect: " + errnoText(errno);
      continue;
    }
    ::fcntl(fd, F_SETFL, flags);
    ::freeaddrinfo(res);
    return {};
  }
  ::freeaddrinfo(res);
  // Closes the descriptor of the last failed attempt, so the caller gets back an empty Socket.
  sock.reset(-1);
  return base::fail("dial tcp " + addr + ": " + lastErr);
}

// send may take only part of the data, so the loop goes on from the offset reached, and starts
// again after a signal. MSG_NOSIGNAL turns a connection closed by the peer into an error return;
// without it SIGPIPE could end the process.
base::Result<void> sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail("write: " + errnoText(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// One read of at most 1024 bytes, within the timeout.
base::Result<std::string> readOnce(int fd, base::Duration timeout) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    // A signal restarts the wait with the full timeout.
    n = ::poll(&p, 1, millis(timeout));
  } while (n < 0 && errno == EINTR);
  if (n == 0) return base::fail("read: i/o timeout");
  if (n < 0) return base::fail("read: " + errnoText(errno));
  char buf[1024];
  ssize_t got = ::recv(fd, buf, sizeof buf, 0);
  if (got < 0) return base::fail("read: " + errnoText(errno));
  // Zero bytes mean that the peer closed the connection in order, which is told apart from a
  // timeout.
  if (got == 0) return base::fail("EOF");
  return std::string(buf, static_cast<size_t>(got));
}

// Encodes a command as a Redis array of length-prefixed strings: PING becomes "*1", "$4" and
// "PING", each ended by CRLF. As lengths are counted in bytes, a password may hold spaces or line
// breaks without any quoting.
std::string resp(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

std::string firstLine(const std::string& s) {
  auto end = s.find("\r\n");
  return end == std::string::npos ? s : s.substr(0, end);
}

}  // namespace

std::string redisAddress(const std::string& host, int port) {
  // A colon in the host marks an IPv6 address, which needs brackets to keep the port apart: "::1"
  // with 6379 gives "[::1]:6379".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

base::Result<void> testRedisConnection(const std::string& host, int port,
                                       const std::string& password, const std::string& username,
                                       base::Duration timeout) {
  std::string addr = redisAddress(host, port);
  Socket sock;
  if (auto r = dial(sock, host, port, addr, timeout); !r) {
    return base::fail(r.error(), "failed to connect to Redis at " + addr);
  }
  // Without a password, a connection that opens is the whole test: no PING is sent and the
  // username is not used.
  if (password.empty()) return {};
  // A server with requirepass answers every command with NOAUTH until the client has
  // authenticated, so the password is sent before PING.
  std::vector<std::string> auth = {"AUTH"};
  // With a username AUTH takes two arguments, name before password; with the password alone Redis
  // authenticates its default user.
  if (!username.empty()) auth.push_back(username);
  auth.push_back(password);
  if (auto r = sendAll(sock.fd(), resp(auth)); !r) {
    return base::fail(r.error(), "failed to send AUTH command");
  }
  auto authReply = readOnce(sock.fd(), timeout);
  if (!authReply) return base::fail(authReply.error(), "failed to read AUTH response");
  if (!authReply->starts_with("+OK")) {
    return base::fail("Redis authentication failed: " + firstLine(*authReply));
  }
  if (auto r = sendAll(sock.fd(), resp({"PING"})); !r) {
    return base::fail(r.error(), "failed to send PING command");
  }
  auto reply = readOnce(sock.fd(), timeout);
  if (!reply) return base::fail(reply.error(), "failed to read PING response");
  if (reply->find("PONG") == std::string::npos) {
    return base::fail("unexpected Redis response: " + *reply);
  }
  return {};
}

base::Result<void> setupRedisConfig(const base::Context& parent, const k8s::Client& client,
                                    base::Reporter& reporter, const std::string& ns,
                                    const manifests::RedisValues& redis) {
  // The 30 seconds bound the calls for the Secret. The connection test takes no context and keeps
  // to its own timeout.
  auto ctx = parent.withTimeout(std::chrono::seconds(30));
  const std::string& host = redis.host;
  const std::string& password = redis.password;
  if (host.empty() || !redis.port) {
    return base::fail("Redis host and port are required for manual mode");
  }
  // A port no int holds falls back to Redis's own.
  int port = 6379;
  if (*redis.port >= INT_MIN && *redis.port <= INT_MAX) port = static_cast<int>(*redis.port);

  // With an empty password no Secret is read or written, and one that exists stays as it is.
  if (!password.empty()) {
    Json secret = {
        {"apiVersion", "v1"},
        {"kind", "Secret"},
        {"metadata",
         {{"name", kRedisSecretName},
          {"namespace", ns},
          {"labels",
           {{"app", "controller"}, {"component", "redis"}, {kManagedByLabel, kManagedByValue}}}}},
        {"type", "Opaque"},
        {"data", {{"password", base::base64Encode(password)}}}};
    auto existing = client.rest->get(ctx, k8s::gvr::kSecrets, ns, kRedisSecretName);
    if (!existing) {
      if (!k8s::isNotFound(existing.error())) {
        return base::fail(existing.error(), "failed to check Redis secret");
      }
      if (auto r = client.rest->create(ctx, k8s::gvr::kSecrets, ns, secret); !r) {
        return base::fail(r.error(), "failed to create Redis secret");
      }
      reporter.line(fmt::format("✓ Created Redis secret: {}", kRedisSecretName));
    } else if (!isSecretManagedByUs(*existing)) {
      reporter.info(
          fmt::format("Redis secret '{}' exists and is externally managed - skipping update",
                      kRedisSecretName));
      reporter.info("The existing secret will be used for Redis authentication");
      // Returns before the connection test: the password given here need not be the one in that
      // Secret, so a test with it would say little.
      return {};
    } else {
      // Sending the version just read makes the server refuse the update if the Secret has changed
      // since, instead of replacing that change.
      if (const Json* meta = &(*existing)["metadata"];
          meta->is_object() && meta->contains("resourceVersion")) {
        secret["metadata"]["resourceVersion"] = (*meta)["resourceVersion"];
      }
      if (auto r = client.rest->update(ctx, k8s::gvr::kSecrets, ns, secret); !r) {
        return base::fail(r.error(), "failed to update Redis secret");
      }
      reporter.line(fmt::format("✓ Updated Redis secret: {}", kRedisSecretName));
    }
  }
  reporter.line("Testing Redis connection...");
  if (auto r = testRedisConnection(host, port, password, redis.username); !r) {
    reporter.warn(fmt::format("Redis connection test failed: {}", r.error().text()));
    reporter.info(
        "This is expected for cluster-internal Redis services. The controller will validate "
        "connectivity when it starts.");
  } else {
    reporter.line("✓ Redis connection test successful");
  }
  return {};
}

}  // namespace quillfen::deploy
