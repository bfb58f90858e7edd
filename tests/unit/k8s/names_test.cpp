// Names that become request paths: what a namespace or an object name may be, and that a name
// which slips past never acts as a dot segment.
#include "k8s/names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "k8s/rest.h"

namespace quillfen::k8s {
namespace {

using ::testing::HasSubstr;

TEST(Names, NamespacesAreLabels) {
  for (const std::string& ok :
       std::vector<std::string>{"quillfen", "team-a", "a", "0ab9", std::string(63, 'x')}) {
    EXPECT_TRUE(validateNamespace(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{
           "", "..", ".", "a/b", "Team", "-a", "a-", "a.b", "a b", "a%2F", std::string(64, 'x')}) {
    auto r = validateNamespace(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text().rfind("invalid namespace " + base::quote(bad) + ": ", 0), 0u)
        << r.error().text();
  }
}

TEST(Names, ObjectNamesAreSubdomains) {
  for (const char* ok : {"controller-0", "a.b.c", "x"}) {
    EXPECT_TRUE(validateObjectName("pod", ok)) << ok;
  }
  for (const char* bad : {"", "..", "a..b", ".a", "a.", "../secrets", "A", "a_b", "a/b"}) {
    auto r = validateObjectName("pod", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().text(), HasSubstr("invalid pod name"));
  }
}

TEST(Names, DotSegmentsAreEscapedInPaths) {
  EXPECT_EQ(RestClient::resourcePath(gvr::kPods, "..", ".."),
            "/api/v1/namespaces/%2E%2E/pods/%2E%2E");
  EXPECT_EQ(RestClient::resourcePath(gvr::kSecrets, "a/b", "x.y"),
            "/api/v1/namespaces/a%2Fb/secrets/x.y");
}

}  // namespace
}  // namespace quillfen::k8s
