#pragma once
// A fake cluster without the network, for tests of the code that works on a cluster: its
// connections are k8s::Clients whose requests go straight into a FakeKubeAPI in the same
// process (FakeKubeAPI::handle), so the REST layer's paths, credentials, decoding and error
// mapping and the fake's store, RBAC, faults and counters are all in play; only TLS, sockets
// and libcurl are not. Tests of the transport, kubeconfig files, exec credentials, proxies or
// connection counts, and tests of the built binary, use FakeCluster (fake_k8s_client.h).
//
//   MemoryCluster fc;
//   fc.api.addTokenUser("t", {"dev", {}, {allow({"get"}, {""}, {"pods"}, {"team-a"})}});
//   auto client = fc.client("t", "team-a");
#include <memory>
#include <string>

#include "k8s/client.h"
#include "support/fake_k8s.h"

namespace quillfen::testing {

// Hands each request to the fake on the calling thread. Failures below HTTP read as the network
// transport words them: a dropped request or a log cut short is an "EOF", a client whose
// context ended a "timeout" carrying the context's error.
class InProcessTransport : public k8s::Transport {
 public:
  explicit InProcessTransport(FakeKubeAPI& api) : api_(api) {}
  base::Result<base::HttpResponse> send(const base::Context& ctx,
                                        const base::HttpRequest& req) override;
  base::Result<base::HttpResponse> stream(
      const base::Context& ctx, const base::HttpRequest& req,
      const std::function<bool(std::string_view)>& onData) override;

 private:
  base::Result<base::HttpResponse> exchange(const base::Context& ctx, const base::HttpRequest& req,
                                            const std::function<bool(std::string_view)>* onData);
  FakeKubeAPI& api_;
};

class MemoryCluster {
 public:
  MemoryCluster() : MemoryCluster(FakeKubeAPI::Options{}) {}
  explicit MemoryCluster(FakeKubeAPI::Options options);

  FakeKubeAPI api;  // not listening

  // A connection as the token's user (a bearer token, as a kubeconfig would give it); fails the
  // calling test when it cannot be built.
  k8s::Client client(const std::string& token = "admin-token", const std::string& ns = "default");

 private:
  std::shared_ptr<InProcessTransport> transport_;
};

}  // namespace quillfen::testing
