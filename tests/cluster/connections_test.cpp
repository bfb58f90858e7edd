// Against the real API server, which speaks HTTP/2, a command's requests are streams of one TLS
// connection however many of them run side by side. A relay in front of the server counts the
// connections the command opens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>

#include "cluster/cluster_env.h"
#include "support/tcp_relay.h"

namespace quillfen::testing::cluster {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Connections : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    std::ifstream in(kube().admin);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(server: https://127\.0\.0\.1:(\d+))")))
        << text;
    relay_ = std::make_unique<TcpRelay>("127.0.0.1", std::stoi(m[1]));
    std::string relayed = cli_.home() + "/relayed.kubeconfig";
    writeRelayedKubeconfig(kube().admin, relay_->port(), relayed);
    cli_.env["KUBECONFIG"] = relayed;
  }
  std::unique_ptr<TcpRelay> relay_;
};

TEST_F(Connections, EachCommandUsesOneTLSConnection) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"cluster", "permissions"},
                                               {"deploy", "install"},
                                               {"deploy", "upgrade"},
                                               {"status"},
                                               {"status", "--json"}}) {
    relay_->resetConnections();
    auto r = run(args);
    // `status` of a controller still starting is not healthy; it must have asked the server.
    if (args[0] != "status") {
      EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.out << r.err;
    }
    // The target line names the namespace, which is named after this test.
    std::string err = std::regex_replace(r.err, std::regex("Target: [^\n]*\n"), "");
    EXPECT_THAT(err, Not(HasSubstr("connection"))) << r.err;
    EXPECT_EQ(relay_->connections(), 1) << args[0] << " " << args[1 % args.size()];
  }
}

// The API server gzips an answer over 128 KiB when the client asks, as kubectl does: a large
// namespace's lists cross the wire at a fraction of their size.
TEST_F(Connections, LargeListsCrossTheWireCompressed) {
  // 300 events with a 1,000-character message each: the list is over 300 KB of JSON.
  const std::string message(1000, 'm');
  std::string items;
  for (int i = 0; i < 300; ++i) {
    if (i) items += ",";
    items += R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"e)" + std::to_string(i) +
             R"("},"involvedObject":{"kind":"Pod","name":"p","namespace":")" + ns_ +
             R"("},"type":"Warning","reason":"Test","message":")" + message + R"("})";
  }
  ASSERT_EQ(kubectl({"create", "namespace", ns_}).status, 0);
  auto made = kubectl({"create", "-n", ns_, "-f", "-"}, "",
                      R"({"apiVersion":"v1","kind":"List","items":[)" + items + "]}");
  ASSERT_EQ(made.status, 0) << made.err;
  auto listed = kubectlNs({"get", "events", "-o", "json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  ASSERT_GT(listed.out.size(), 300'000u);

  relay_->resetBytes();
  auto r = run({"events"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(message));
  EXPECT_LT(relay_->bytesFromServer(), 100'000) << "of " << listed.out.size() << " bytes of JSON";
}

}  // namespace
}  // namespace quillfen::testing::cluster
