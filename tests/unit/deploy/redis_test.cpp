/*
 * Checks the Redis connection test, the formatting of addresses, and the Secret written for a
 * manually configured Redis. Real redis-server processes answer the successful and rejected
 * logins, while bare loopback sockets stand for a closed port and for a server that never replies,
 * so redis-server has to be on the PATH. Setup writes the Secret first and tests the connection
 * afterwards, which is why a failed test leaves the Secret in place and yields only a warning.
 */
#include "deploy/redis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/base64.h"
#include "support/loopback.h"
#include "support/memory_cluster.h"
#include "unit/deploy/deploy_fixture.h"

namespace quillfen::deploy {
namespace {

using base::Json;
using quillfen::testing::LoopbackSocket;
using test::recorded;

// A real redis-server on a free loopback port, for the life of the object.
class RedisServer {
 public:
  explicit RedisServer(std::vector<std::string> extra = {}) {
    int port;
    {
      // The probe only finds a free port number; the inner scope destroys it before redis-server
      // starts on that port.
      LoopbackSocket probe(false);
      port = probe.port();
    }
    port_ = port;
    // Saving and the append-only file are off so that no data is left on disk. With daemonize off
    // the server stays the direct child, so pid_ remains the process to signal and wait for.
    std::vector<std::string> args = {
        "redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
        "--appendonly", "no",     "--daemonize",        "no"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      // Runs in the child only and keeps the server's log out of the test output.
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      // execvp wants mutable pointers ended by a null. They point into the strings of args, which
      // therefore must not change or go away before the call. If it fails, _exit ends the child
      // without running the exit handlers copied from the test process.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
    // Ready once it accepts connections.
    for (int i = 0; i < 500; ++i) {
      // Without a password the check merely connects, so it also works for servers that demand a
      // login. 500 rounds with 10 ms pauses give the server roughly five seconds.
      if (testRedisConnection("127.0.0.1", port_, "")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // gtest's ASSERT macros cannot be used in a constructor, so the failure is recorded and the
    // test goes on.
    ADD_FAILURE() << "redis-server did not start on port " << port_;
  }
  // The check on pid_ matters: kill with -1, the value left by a failed fork, would signal every
  // process it may reach. Waiting afterwards reaps the child, so no zombie remains.
  ~RedisServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(Redis, ConnectionTestAuthenticatesBeforePing) {
  RedisServer open;
  // Sets up two logins: requirepass covers the default user, while alice is an ACL user with her
  // own password.
  RedisServer locked(
      {"--requirepass", "s3cret", "--user", "alice", "on", ">alicepw", "~*", "&*", "+@all"});
  // Holds a port without listening on it, so connections are refused and no other program can take
  // the port meanwhile.
  LoopbackSocket closed(false);
  struct Case {
    const char* name;
    int port;
    const char* password;
    const char* username;
    std::string error;  // empty: success
  };
  // A password is what triggers AUTH; without one the locked server passes too, as the port is
  // reachable. A rejected login keeps the server's reply word for word, including its leading
  // minus sign.
  const Case cases[] = {
      {"open, no password", open.port(), "", "", ""},
      {"locked, no password: connect only", locked.port(), "", "", ""},
      {"locked, password", locked.port(), "s3cret", "", ""},
      {"locked, ACL user", locked.port(), "alicepw", "alice", ""},
      {"locked, wrong password", locked.port(), "nope", "",
       "Redis authentication failed: -WRONGPASS invalid username-password pair or user is "
       "disabled."},
      {"closed port", closed.port(), "s3cret", "",
       "failed to connect to Redis at 127.0.0.1:" + std::to_string(closed.port()) +
           ": dial tcp 127.0.0.1:" + std::to_string(closed.port()) +
           ": connect: connection refused"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = testRedisConnection("127.0.0.1", tc.port, tc.password, tc.username);
    if (tc.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), tc.error);
    }
  }
}

// AUTH is the first thing sent, so the 100 ms deadline expires while waiting for its answer and
// the error names that step.
TEST(Redis, SilentServerHitsTheReadDeadline) {
  LoopbackSocket silent(true);  // completes the handshake, never answers
  auto r =
      testRedisConnection("127.0.0.1", silent.port(), "pw", "", std::chrono::milliseconds(100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to read AUTH response: read: i/o timeout");
  // An IPv6 address needs brackets, or its last colon could not be told from the one before the
  // port.
  EXPECT_EQ(redisAddress("::1", 6379), "[::1]:6379");
  EXPECT_EQ(redisAddress("redis.internal", 6380), "redis.internal:6380");
}

// Runs setup on one cluster three times: the Secret is created, then updated with a password the
// server rejects, and finally left alone because someone else manages it.
TEST(Redis, SetupWritesTheSecretAndTestsTheServer) {
  base::RecordingReporter reporter;
  RedisServer locked({"--requirepass", "s3cret"});
  testing::MemoryCluster fc;
  fc.api.put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "qf"}}}});
  auto c = fc.client();
  manifests::RedisValues values{.mode = manifests::RedisMode::Manual,
                                .host = "127.0.0.1",
                                .port = locked.port(),
                                .password = "s3cret"};
  base::Result<void> r;
  auto out = recorded(
      [&](base::Reporter& rec) { r = setupRedisConfig(base::Context(), c, rec, "qf", values); });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(out,
            "✓ Created Redis secret: redis-config\nTesting Redis connection...\n✓ Redis "
            "connection test successful\n");
  auto secret = fc.api.get("Secret", "qf", "redis-config");
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)["data"]["password"], base::base64Encode("s3cret"));
  // The managed-by label has to be written here, since a later run goes by it to decide whether it
  // may update the Secret.
  EXPECT_EQ((*secret)["metadata"]["labels"],
            (Json{{"app", "controller"},
                  {"component", "redis"},
                  {"app.kubernetes.io/managed-by", "quillfen-cli"}}));

  // The server still expects the old password, so the update succeeds and the login fails; r must
  // be a success regardless.
  values.password = "rotated";
  out = recorded(
      [&](base::Reporter& rec) { r = setupRedisConfig(base::Context(), c, rec, "qf", values); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(
      out.starts_with("✓ Updated Redis secret: redis-config\nTesting Redis "
                      "connection...\n[WARNING] Redis connection test failed: Redis "
                      "authentication failed: -WRONGPASS"))
      << out;
  EXPECT_TRUE(
      out.ends_with("[INFO] This is expected for cluster-internal Redis services. The "
                    "controller will validate connectivity when it starts.\n"));
  // The new password is stored despite the failed connection test.
  EXPECT_EQ((*fc.api.get("Secret", "qf", "redis-config"))["data"]["password"],
            base::base64Encode("rotated"));

  (*secret)["metadata"]["labels"] = {{"app.kubernetes.io/managed-by", "helm"}};
  // secret was read before the rotation, so this puts the first password back, now under another
  // manager's label.
  fc.api.put(*secret);
  out = recorded(
      [&](base::Reporter& rec) { r = setupRedisConfig(base::Context(), c, rec, "qf", values); });
  ASSERT_TRUE(r);
  // The run ends after these lines: neither an update nor a connection test follows.
  EXPECT_EQ(out,
            "[INFO] Redis secret 'redis-config' exists and is externally managed - skipping "
            "update\n[INFO] The existing secret will be used for Redis authentication\n");
  // values still holds "rotated", so finding the first password proves that nothing was
  // overwritten.
  EXPECT_EQ((*fc.api.get("Secret", "qf", "redis-config"))["data"]["password"],
            base::base64Encode("s3cret"));

  // The port remains valid; a missing host alone is enough for the error.
  values.host.clear();
  EXPECT_EQ(setupRedisConfig(base::Context(), c, reporter, "qf", values).error().text(),
            "Redis host and port are required for manual mode");
}

}  // namespace
}  // namespace quillfen::deploy
