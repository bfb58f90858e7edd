// The run's seams reach every client: one transport for the service and its sign-in, and the
// clock that decides when a stored token is due for renewal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "api/client.h"
#include "auth/token_storage.h"
#include "base/clock.h"
#include "support/cli_runner.h"

namespace quillfen::api {
namespace {

using namespace std::chrono_literals;

// Answers the token endpoint with a new token and everything else with an empty document, and
// keeps what was asked.
class ScriptedTransport : public base::HttpTransport {
 public:
  base::Result<base::HttpResponse> send(const base::Context&,
                                        const base::HttpRequest& req) override {
    std::lock_guard lk(mu_);
    requests_.push_back(req.method + " " + req.url);
    base::HttpResponse r{.status = 200};
    r.headers.set("Content-Type", "application/json");
    r.body = req.url.ends_with("/token")
                 ? R"({"access_token":"fresh","token_type":"Bearer","expires_in":3600})"
                 : "{}";
    return r;
  }
  base::Result<base::HttpResponse> stream(
      const base::Context& ctx, const base::HttpRequest& req,
      const std::function<bool(std::string_view)>& onData) override {
    auto r = send(ctx, req);
    if (r) onData(r->body);
    return r;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

class FixedClock : public base::Clock {
 public:
  explicit FixedClock(base::TimePoint t) : t_(t) {}
  base::TimePoint now() const override { return t_; }
  void advance(base::Duration d) { t_ += d; }

 private:
  base::TimePoint t_;
};

class Seams : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::shared_ptr<auth::SecureTokenStorage> storage_ =
      std::make_shared<auth::SecureTokenStorage>(dir_.path() + "/cfg", nullptr);
};

TEST_F(Seams, TheServiceAndItsSignInSpeakThroughTheRunsTransport) {
  // Stored an hour ago with a lifetime of one minute: due for renewal before the request.
  FixedClock clock(base::now() - 1h);
  {
    base::ScopedClock then(clock);
    ASSERT_TRUE(storage_->saveToken(auth::StoredToken::fromResponse(
        auth::TokenResponse{"old", "Bearer", "refresh-1", "", 60, ""})));
  }
  auto transport = std::make_shared<ScriptedTransport>();
  std::vector<base::HttpClientOptions> made;
  base::HttpTransportFactory http = [&](const base::HttpClientOptions& o) {
    made.push_back(o);
    return transport;
  };
  auth::Config oauth{.authURL = "https://auth.invalid",
                     .clientID = "cli",
                     .tokenApi = "https://auth.invalid/oauth2/v1/token",
                     .tenant = "acme"};
  Client client("https://api.invalid", "acme", auth::AuthenticatedClient(oauth, storage_, http),
                http, {.sleep = [](base::Duration) {}});
  auto r = client.send(base::Context::background(), {.path = "/v1/thing"});
  ASSERT_TRUE(r) << r.error->text();
  EXPECT_THAT(transport->requests(),
              ::testing::ElementsAre("POST https://auth.invalid/oauth2/v1/token",
                                     "GET https://api.invalid/v1/thing"));
  // Each client asked with its own limits: answers read whole are bounded.
  ASSERT_FALSE(made.empty());
  for (const auto& o : made) EXPECT_EQ(o.maxBodyBytes, base::kMaxAnswerBytes);
}

TEST_F(Seams, ATokenFallsDueByTheClockInUse) {
  FixedClock clock(base::now());
  base::ScopedClock in(clock);
  auto token =
      auth::StoredToken::fromResponse(auth::TokenResponse{"a", "Bearer", "r", "", 3600, ""});
  EXPECT_FALSE(auth::isExpired(token));
  // Within five minutes of its end it is renewed ahead of time.
  clock.advance(54min);
  EXPECT_FALSE(auth::isExpired(token));
  clock.advance(2min);
  EXPECT_TRUE(auth::isExpired(token));
}

}  // namespace
}  // namespace quillfen::api
