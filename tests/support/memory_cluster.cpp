/*
 * Connects k8s clients to a FakeKubeAPI by function call instead of a socket. A request enters
 * InProcessTransport through send or stream, and both lead to exchange, which calls the fake and
 * turns an ending other than Complete into a network error. MemoryCluster owns the fake and the
 * one transport its clients share.
 */
#include "support/memory_cluster.h"

#include <gtest/gtest.h>

#include <cctype>

namespace quillfen::testing {

namespace {

FakeKubeAPI::Options unlistening(FakeKubeAPI::Options o) {
  o.listen = false;
  return o;
}

// The error the network transport gives for a request that got no (whole) answer.
base::Error networkError(const base::Context& ctx, const base::HttpRequest& req,
                         const std::string& kind, const std::string& detail) {
  // An empty method counts as GET. Only the first letter stays upper case, so "DELETE" starts the
  // message as "Delete".
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string word = base::toLower(method);
  word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  base::Error e(word + " " + base::quote(req.url) + ": " + detail,
                base::NetworkError{kind, method, req.url, detail});
  // The cause lets callers tell a cancelled context from an expired deadline.
  if (kind == "timeout" && ctx.done()) {
    if (ctx.err().is<base::Canceled>()) {
      e.setCause(base::Error("", base::Canceled{}));
    } else {
      e.setCause(base::Error("", base::DeadlineExceeded{}));
    }
  }
  return e;
}

}  // namespace

base::Result<base::HttpResponse> InProcessTransport::send(const base::Context& ctx,
                                                          const base::HttpRequest& req) {
  // The null pointer marks a request whose body is not streamed.
  return exchange(ctx, req, nullptr);
}

base::Result<base::HttpResponse> InProcessTransport::stream(
    const base::Context& ctx, const base::HttpRequest& req,
    const std::function<bool(std::string_view)>& onData) {
  return exchange(ctx, req, &onData);
}

base::Result<base::HttpResponse> InProcessTransport::exchange(
    const base::Context& ctx, const base::HttpRequest& req,
    const std::function<bool(std::string_view)>* onData) {
  // A context that has already ended fails here, so the fake never sees the request.
  if (ctx.done()) return base::fail(networkError(ctx, req, "timeout", ctx.err().text()));
  // The first callback lets the fake ask whether the client has given up while it is still
  // answering.
  auto answer = api_.handle(
      req, [&ctx] { return ctx.done(); },
      onData ? *onData : std::function<bool(std::string_view)>{});
  switch (answer.ending) {
    case FakeKubeAPI::Ending::Dropped:
      return base::fail(networkError(ctx, req, "EOF", "EOF"));
    case FakeKubeAPI::Ending::Cut:
      return base::fail(networkError(ctx, req, "EOF", "unexpected EOF"));
    case FakeKubeAPI::Ending::Abandoned:
      return base::fail(networkError(ctx, req, "timeout", ctx.err().text()));
    case FakeKubeAPI::Ending::Complete:
      break;
  }
  // A client whose context ended while the server took its time had given up by then.
  if (ctx.done()) return base::fail(networkError(ctx, req, "timeout", ctx.err().text()));
  return std::move(answer.response);
}

// The transport keeps a reference to api, which is declared first and so exists by now. Clients
// share ownership of the transport but not of api, so they must not send requests after the
// MemoryCluster is gone.
MemoryCluster::MemoryCluster(FakeKubeAPI::Options options)
    : api(unlistening(std::move(options))), transport_(std::make_shared<InProcessTransport>(api)) {}

k8s::Client MemoryCluster::client(const std::string& token, const std::string& ns) {
  k8s::RestConfig cfg;
  cfg.host = api.url();
  cfg.bearerToken = token;
  cfg.contextName = "fake";  // as the kubeconfig files of FakeCluster name it
  auto c = k8s::Client::fromConfig(std::move(cfg), ns, transport_);
  // EXPECT_TRUE records the failure without leaving the function, so a default client is returned
  // below.
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  if (!c) return k8s::Client{};
  return std::move(*c);
}

}  // namespace quillfen::testing
