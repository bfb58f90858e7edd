/*
 * Checks how a configuration document received as JSON becomes a typed record and how that record
 * is written out again. Each test goes through the decode helper, which parses literal text and
 * hands the tree to decodeInto. The first two compare the toJson output as an exact string, so
 * member order and omissions count as much as values. The last one compares the error texts for
 * documents whose members have the wrong type.
 */
#include "api/cli_config.h"

#include <gtest/gtest.h>

namespace quillfen::api {
namespace {

// A failed decodeInto comes back with its own error, so the tests see its exact text; the partly
// filled record is dropped.
base::Result<CLIConfigResponse> decode(const std::string& text) {
  CLIConfigResponse r;
  auto d = decodeInto(base::Json::parse(text), r);
  if (!d) return base::fail(d.error());
  return r;
}

// The input order is shuffled on purpose: the output follows the typed record, with poolId before
// poolName and message after data. Members outside the view, such as apiUrl, scheduling and extra,
// disappear. The params map comes out sorted, so z, a turns into a, z, and the null in regCreds
// becomes a record of empty strings instead of being skipped.
TEST(CLIConfigView, KeepsTypedMembersInOrderWithOmissions) {
  auto r = decode(R"({"message":"ok","code":200,"status":"success","data":{
    "redis":{"tls":false,"password":"rp","port":6379,"host":"redis","mode":"manual"},
    "poolName":"Pool One","poolId":"pool-1","namespace":"ns","serviceAccount":"sa",
    "apiAuth":{"tokenUrl":"https://t","clientId":"cid","clientSecret":"cs","scopes":["a","b"],
               "params":{"z":"1","a":"2"}},
    "regCreds":[{"server":"r.io","username":"u","password":"p"},null],
    "controllerImage":{"repository":"repo","tag":"v1"},"environment":"prod",
    "auth":{"projectId":"P1","baseUrl":"https://auth"},"apiUrl":"https://api",
    "mcpDeploymentSecrets":{"descopeManagementKey":"k"},
    "ingress":{"enabled":true,"mode":"istio","istioConfig":{"gatewayName":"g"},"host":"h",
               "annotations":{}},
    "scheduling":{"nodeSelector":{"a":"b"}},"extra":1}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(
      toJson(*r).dump(),
      R"({"code":200,"status":"success","data":{"poolId":"pool-1","poolName":"Pool One",)"
      R"("namespace":"ns","serviceAccount":"sa","apiAuth":{"tokenUrl":"https://t",)"
      R"("clientId":"cid","clientSecret":"cs","scopes":["a","b"],"params":{"a":"2","z":"1"}},)"
      R"("regCreds":[{"server":"r.io","username":"u","password":"p"},)"
      R"({"server":"","username":"","password":""}],)"
      R"("controllerImage":{"repository":"repo","tag":"v1"},"environment":"prod",)"
      R"("auth":{"projectId":"P1","baseUrl":"https://auth"},"ingress":{"enabled":true,)"
      R"("host":"h"},"redis":{"mode":"manual","host":"redis","port":6379,"password":"rp"}},)"
      R"("message":"ok"})");
}

// A null apiAuth counts as absent and still prints its empty members. The stray scopes:7 sits
// directly under data, where no typed member has that name, so its wrong type is no error.
TEST(CLIConfigView, AbsentRecordsAreEmptyAndAbsentListsNull) {
  auto r = decode(R"({"data":{"apiAuth":null,"scopes":7}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(toJson(r->data).dump(),
            R"({"poolId":"","poolName":"","namespace":"","serviceAccount":"",)"
            R"("apiAuth":{"tokenUrl":"","clientId":"","clientSecret":"","scopes":null,)"
            R"("params":null},"regCreds":null,"controllerImage":{"repository":"","tag":""},)"
            R"("environment":"","auth":{"projectId":"","baseUrl":""},"ingress":{"enabled":false},)"
            R"("redis":{"mode":""}})");
}

TEST(CLIConfigView, MembersOfAnotherTypeFailWithoutQuotingValues) {
  // Each text gives the JSON kind, the dotted path and the expected type, but not the value. A
  // list element is reported under the list's name without an index, and 6379.5 is refused because
  // it is a number but not an int.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"data":{"apiAuth":{"scopes":"secret-scope"}}})",
       "json: cannot unmarshal string into field data.apiAuth.scopes of type []string"},
      {R"({"data":{"redis":{"port":6379.5}}})",
       "json: cannot unmarshal number into field data.redis.port of type int"},
      {R"({"data":{"regCreds":["secret-cred"]}})",
       "json: cannot unmarshal string into field data.regCreds of type RegCred"},
      {R"({"data":{"apiAuth":{"params":{"k":1}}}})",
       "json: cannot unmarshal number into field data.apiAuth.params of type string"},
      {R"({"data":{"ingress":{"enabled":"yes"}}})",
       "json: cannot unmarshal string into field data.ingress.enabled of type bool"},
      {R"({"code":"200"})", "json: cannot unmarshal string into field code of type int"},
      {R"({"data":[]})", "json: cannot unmarshal array into field data of type CLIConfigData"},
      {R"(["secret-item"])", "json: cannot unmarshal array into value of type CLIConfigResponse"},
  };
  for (const auto& [doc, text] : cases) {
    auto r = decode(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error().text(), text);
  }
}

}  // namespace
}  // namespace quillfen::api
