/*
 * Feeds tenant documents, written as JSON text, through readTenantDocument and
 * applyAPICredentials, then checks what arrived in the manifest config: the custom values by key,
 * the typed fields and the printed confirmations. The local apply() starts from a default config
 * on each call, so no state passes from one document to the next. The last test follows the config
 * further, through the manifest Processor into displayProcessedSecret, and checks that sensitive
 * values do not show up in the output.
 */
#include "deploy/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "build_info.h"

namespace quillfen::deploy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using base::Json;

// The config is returned even when the document is refused, so a test can check that the refusal
// changed nothing in it.
struct Applied {
  base::Result<void> result;
  manifests::Config config;
  std::string printed;
};

Applied apply(const std::string& documentJSON) {
  Applied a{{}, manifests::defaultConfig(), ""};
  base::RecordingReporter reporter;
  a.result = applyAPICredentials(reporter, a.config,
                                 manifests::readTenantDocument(Json::parse(documentJSON)));
  a.printed = reporter.out();
  return a;
}

// The "<unset>" marker separates a key that was never written from one written as an empty string.
// In MemberRules an empty poolId gives "", while an empty serviceAccount gives "<unset>".
std::string cv(const Applied& a, const std::string& key) {
  auto values = a.config.tenant.customValues();
  auto it = values.find(key);
  return it == values.end() ? "<unset>" : it->second;
}

// A data member that is an array or a string is treated like an absent one. An empty object does
// count as data and is accepted.
TEST(ApplyAPICredentials, MissingDataIsRefusedAndEmptyDataSetsOnlyThePullSecretName) {
  for (const char* doc : {R"({})", R"({"data":[]})", R"({"data":"x"})"}) {
    auto a = apply(doc);
    ASSERT_FALSE(a.result);
    EXPECT_EQ(a.result.error().text(), "invalid CLI config format: missing 'data' field");
    // Not even the default pull secret name is set, so the check on data comes before the first
    // write to the custom values.
    EXPECT_TRUE(a.config.tenant.customValues().empty());
  }
  auto a = apply(R"({"data":{}})");
  ASSERT_TRUE(a.result);
  // The default name is filled in silently; a confirmation is printed when the name comes from the
  // document, as the registry test below shows.
  EXPECT_EQ(a.printed, "");
  EXPECT_EQ(a.config.tenant.customValues(),
            (std::map<std::string, std::string>{{"REGCREDS_SECRET_NAME", "regcred"}}));
}

// An upgrade applies any document with a member, and only a document without one is no
// document at all.
TEST(ReadTenantDocument, EmptinessAndTheDataObject) {
  // The two flags are independent: {"data":null} has a member, so it is not empty, yet it holds no
  // data object.
  struct Case {
    const char* doc;
    bool empty;
    bool data;
  } cases[] = {
      {R"({})", true, false},
      {R"({"code":0})", false, false},
      {R"({"data":null})", false, false},
      {R"({"data":{}})", false, true},
  };
  for (const auto& c : cases) {
    auto doc = manifests::readTenantDocument(Json::parse(c.doc));
    EXPECT_EQ(doc.empty, c.empty) << c.doc;
    EXPECT_EQ(doc.data.has_value(), c.data) << c.doc;
  }
}

// Members of the wrong type are dropped without an error, also inside lists and maps: scopes
// [1,"b"] gives "b", a nodeSelector {"a":"1","b":2} keeps only a, and a port given as the text
// "6379" stays unset.
TEST(ApplyAPICredentials, MemberRules) {
  // Each row looks at one key after applying one document. Whether an empty or false value is
  // stored depends on the member: redis tls false becomes "false", but ingress tls false stays
  // unset, as does a port of 0.
  struct Case {
    const char* data;
    const char* key;
    const char* want;
  } cases[] = {
      {R"({"apiAuth":{"scopes":["a","b"]}})", "AUTH_SCOPE", "a b"},
      {R"({"apiAuth":{"scopes":[1,"b"]}})", "AUTH_SCOPE", "b"},
      {R"({"apiAuth":{"scopes":[]}})", "AUTH_SCOPE", ""},
      {R"({"apiAuth":{"scopes":"x y"}})", "AUTH_SCOPE", "x y"},
      {R"({"apiAuth":{"clientId":5}})", "AUTH_CLIENT_ID", "<unset>"},
      {R"({"apiAuth":{"params":{"b":"<&>","a":1}}})", "AUTH_PARAMS",
       R"({"a":1,"b":"\u003c\u0026\u003e"})"},
      {R"({"redis":{"mode":"manual","port":6379}})", "REDIS_PORT", "6379"},
      {R"({"redis":{"mode":"manual","port":"6379"}})", "REDIS_PORT", "<unset>"},
      {R"({"redis":{"mode":"manual","tls":false}})", "REDIS_TLS", "false"},
      {R"({"redis":{"mode":"other","host":"h"}})", "REDIS_HOST", "<unset>"},
      {R"({"redis":{"mode":"auto","host":"h"}})", "REDIS_MODE", "auto"},
      {R"({"redis":{"mode":"auto","host":"h"}})", "REDIS_HOST", "<unset>"},
      {R"({"redis":{"mode":"manual","database":2.5}})", "REDIS_DATABASE", "2"},
      {R"({"controllerImage":{"repository":"r/c"}})", "CONTROLLER_IMAGE", "r/c:latest"},
      {R"({"controllerImage":{"tag":"v2"}})", "CONTROLLER_IMAGE", "<unset>"},
      {R"({"controllerImage":{"tag":"v2"}})", "CONTROLLER_IMAGE_TAG", "v2"},
      {R"({"ingress":{"tls":false}})", "INGRESS_TLS_ENABLED", "<unset>"},
      {R"({"ingress":{"tls":true}})", "INGRESS_TLS_ENABLED", "true"},
      {R"({"ingress":{"enabled":false}})", "INGRESS_ENABLED", "false"},
      {R"({"ingress":{"istioConfig":{"httpPort":8080.4,"httpsPort":0}}})", "ISTIO_HTTP_PORT",
       "8080"},
      {R"({"ingress":{"istioConfig":{"httpsPort":0}}})", "ISTIO_HTTPS_PORT", "<unset>"},
      {R"({"poolId":""})", "POOL_ID", ""},
      {R"({"apiUrl":"https://x"})", "API_URL", "https://x"},
      {R"({"serviceAccount":""})", "SERVICE_ACCOUNT_NAME", "<unset>"},
      {R"({"scheduling":{"nodeSelector":{"a":"1","b":2}}})", "SCHEDULING_NODE_SELECTOR",
       R"({"a":"1"})"},
      {R"({"scheduling":{"tolerations":[{"key":"k"},3]}})", "SCHEDULING_TOLERATIONS",
       R"([{"key":"k"}])"},
      {R"({"mcpDeploymentSecrets":{"environment":"","descopeManagementKey":"mk"}})",
       "MCP_ENVIRONMENT", "<unset>"},
      {R"({"mcpDeploymentSecrets":{"descopeManagementKey":"mk"}})", "MCP_DESCOPE_MANAGEMENT_KEY",
       "mk"},
  };
  for (const auto& c : cases) {
    // Wraps the row in the outer document, so {"poolId":""} is applied as {"data":{"poolId":""}}.
    auto a = apply(std::string(R"({"data":)") + c.data + "}");
    // This holds for the rows that expect "<unset>" too: an ignored member does not fail the
    // document.
    ASSERT_TRUE(a.result) << c.data;
    EXPECT_EQ(cv(a, c.key), c.want) << c.data;
  }
}

// Only the first of the two entries may leave a trace; the server and user of the second must not
// appear in the result.
TEST(ApplyAPICredentials, RegistryCredentialsUseTheFirstEntry) {
  auto a = apply(R"({"data":{"regCreds":[
      {"server":"reg.example.com","username":"u","password":"","secretName":"pull"},
      {"server":"other.example.com","username":"x","password":"y"}]}})");
  ASSERT_TRUE(a.result);
  EXPECT_EQ(a.config.imageRegistry, "reg.example.com");
  EXPECT_EQ(cv(a, "REGCREDS_SECRET_NAME"), "pull");
  // The custom value holds the Docker config as base64, the form a Secret's data needs, so it is
  // decoded before the comparison.
  auto doc = base::base64Decode(cv(a, "DOCKER_CONFIG_JSON"));
  ASSERT_TRUE(doc);
  // The auth field is the base64 of user, colon and password. With the empty password that is
  // "u:", and the empty password is still written out as its own member. The keys are in sorted
  // order.
  EXPECT_EQ(*doc, R"({"auths":{"reg.example.com":{"auth":")" + base::base64Encode("u:") +
                      R"(","password":"","username":"u"}}})");
  EXPECT_EQ(
      a.printed,
      "✓ Using registry credentials secret name: pull\n✓ Applied Docker registry credentials\n");
}

// These members also fill typed fields of the config, apart from the custom values checked in
// MemberRules.
TEST(ApplyAPICredentials, SchedulingAndIngressFillTypedFields) {
  auto a = apply(R"({"data":{"scheduling":{"affinity":{"x":{}},"topologySpreadConstraints":[]},
      "ingress":{"host":"gw.example.com","tlsSecretName":"tls"}}})");
  ASSERT_TRUE(a.result);
  // Must hold before the -> accesses below, since scheduling is optional.
  ASSERT_TRUE(a.config.scheduling);
  EXPECT_EQ(a.config.scheduling->affinity, Json::parse(R"({"x":{}})"));
  EXPECT_TRUE(a.config.scheduling->topologySpreadConstraints.empty());
  EXPECT_EQ(a.config.ingressHost, "gw.example.com");
  EXPECT_EQ(a.config.tlsSecret, "tls");
  EXPECT_THAT(a.printed, HasSubstr("✓ Applied scheduling constraints\n"));
  // An empty nodeSelector is no constraint, so the optional stays unset instead of holding an
  // empty value.
  auto none = apply(R"({"data":{"scheduling":{"nodeSelector":{}}}})");
  EXPECT_FALSE(none.config.scheduling);
}

// Every sensitive input starts with "SECRET-", so a single substring check covers all of them,
// whichever display call might print one.
TEST(DisplayProcessedSecret, NeverPrintsSecretValues) {
  auto cfg = manifests::defaultConfig();
  base::RecordingReporter reporter;
  ASSERT_TRUE(
      applyAPICredentials(reporter, cfg, manifests::readTenantDocument(Json::parse(R"({"data":{
      "apiAuth":{"clientSecret":"SECRET-client-123"},
      "regCreds":[{"server":"r.example","username":"SECRET-user","password":"SECRET-pass"}],
      "mcpDeploymentSecrets":{"descopeManagementKey":"SECRET-mgmt"}}})"))));
  cfg.secretData = {{"token", "SECRET-data"}};
  // Takes the values through real processing, so the display calls receive Secrets in the form an
  // install would produce.
  auto set = manifests::Processor(cfg, reporter).processAll();
  ASSERT_TRUE(set);
  displayProcessedSecret(reporter, "api-auth-secret.yaml", set->at("api-auth-secret.yaml"));
  displayProcessedSecret(reporter, "regcred.yaml", set->at("regcred.yaml"));
  // A Secret under another file name, with both data and stringData filled, checks that masking
  // does not depend on the two known files.
  displayProcessedSecret(reporter, "other.yaml",
                         *manifests::parseManifest("kind: Secret\ntype: Opaque\ndata:\n  token: "
                                                   "SECRET-data\nstringData:\n  k: SECRET-sd\n"));
  std::string out = reporter.out();
  EXPECT_THAT(out, Not(HasSubstr("SECRET-")));
  EXPECT_THAT(out, HasSubstr("  clientSecret: ****** (set from API)\n"));
  // The registry host is shown in clear; only the credentials are masked.
  EXPECT_THAT(out, HasSubstr("  Registry: r.example\n  Credentials: ****** (set from API)\n"));
  EXPECT_THAT(out, HasSubstr("  token: ****** (configured)\n"));

  // A new reporter, so the exact comparison below sees the output of the next call alone.
  reporter = base::RecordingReporter();
  displayProcessedSecret(reporter, "regcred.yaml",
                         *manifests::parseManifest(*manifests::readManifest("regcred.yaml")));
  // The unprocessed template still holds its placeholder, which must be reported as not set
  // instead of as a masked credential.
  EXPECT_EQ(reporter.out(), "Docker Registry Credentials:\n  .dockerconfigjson: <not set>\n");
}

}  // namespace
}  // namespace quillfen::deploy
