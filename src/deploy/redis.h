#pragma once
// Manual Redis mode: the password goes into the Secret "redis-config" where the controller
// finds it, and a short advisory exchange checks that the server answers.
#include <chrono>
#include <string>

#include "base/error.h"
#include "base/reporter.h"
#include "base/text.h"
#include "k8s/client.h"
#include "manifests/tenant_values.h"

namespace quillfen::deploy {

inline constexpr const char* kRedisSecretName = "redis-config";

// Writes the Secret and tests the server, within 30 seconds of `ctx`.
base::Result<void> setupRedisConfig(const base::Context& ctx, const k8s::Client& client,
                                    base::Reporter& reporter, const std::string& ns,
                                    const manifests::RedisValues& redis);

// Connects, and with a password authenticates (AUTH, with the user name when one is given)
// and sends PING. `timeout` bounds the connect and each read.
base::Result<void> testRedisConnection(const std::string& host, int port,
                                       const std::string& password,
                                       const std::string& username = "",
                                       base::Duration timeout = std::chrono::seconds(5));

// "host:port", or "[host]:port" for an IPv6 address.
std::string redisAddress(const std::string& host, int port);

}  // namespace quillfen::deploy
