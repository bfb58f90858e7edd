/*
 * Checks the embedded Kubernetes manifests as they ship, then what Processor makes of them under
 * different settings. Each Processor test starts from defaultConfig(), changes the fields it cares
 * about, and passes the config and a recording reporter to the Processor. Results come back either
 * as parsed objects keyed by file name from processAll(), or as YAML text from processManifest(),
 * which docsOf() parses again before the checks. Several tests change the config after the
 * Processor is built, so both objects must stay alive as long as it does.
 */
#include "manifests/processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/yaml.h"
#include "build_info.h"

namespace quillfen::manifests {
namespace {

using ::testing::HasSubstr;

using base::Json;

std::vector<Json> docsOf(const std::string& text) {
  // EXPECT is used because gtest's ASSERT macros can't appear in a function that returns a value.
  // A parse failure marks the test failed and yields an empty list.
  auto d = base::parseYAMLDocuments(text);
  EXPECT_TRUE(d) << text;
  return d ? *d : std::vector<Json>{};
}

Json& controllerOf(Json& workload) {
  // The reference points into the caller's object, so that object must outlive it. Only the first
  // container is looked at.
  return workload["spec"]["template"]["spec"]["containers"][0];
}

TEST(Bundle, NineFilesInOrder) {
  auto names = getManifestFiles();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"api-auth-secret.yaml", "deployment.yaml",
                                              "proxy-service.yaml", "regcred.yaml", "role.yaml",
                                              "rolebinding.yaml", "service.yaml",
                                              "serviceaccount.yaml", "statefulset.yaml"}));
  auto missing = readManifest("nope.yaml");
  ASSERT_FALSE(missing);
  // Only the prefix is compared, leaving the underlying cause free to vary.
  EXPECT_TRUE(missing.error().text().starts_with("failed to read manifest nope.yaml: "));
  auto role = docsOf(*readManifest("role.yaml"));
  ASSERT_EQ(role.size(), 1u);
  EXPECT_EQ(role[0]["rules"].size(), 13u);
  auto sts = docsOf(*readManifest("statefulset.yaml"));
  // This count is the baseline for later tests: 14 variables before any tenant setting adds one.
  EXPECT_EQ(controllerOf(sts[0])["env"].size(), 14u);
  // The bundled image carries no tag; processing adds it, as the next test checks.
  EXPECT_EQ(controllerOf(sts[0])["image"], build::kImage);
}

TEST(Processor, DefaultConfigProcessesTheBundle) {
  base::RecordingReporter quiet;
  auto cfg = defaultConfig();
  auto set = Processor(cfg, quiet).processAll();
  ASSERT_TRUE(set) << set.error().text();
  // Without registry credentials the pull Secret is left out, and no workload names it.
  ASSERT_EQ(set->size(), 8u);
  EXPECT_FALSE(set->contains("regcred.yaml"));
  for (const auto& [name, objects] : *set) {
    for (const auto& d : objects) EXPECT_EQ(d["metadata"]["namespace"], "quillfen") << name;
    // Each object as its written form reads back, so export and apply see the same thing.
    EXPECT_EQ(objects, docsOf(manifestText(objects))) << name;
  }
  auto services = set->at("service.yaml");
  EXPECT_THAT(manifestText(services), HasSubstr("\n---\n"));
  ASSERT_EQ(services.size(), 2u);
  for (auto& s : services) EXPECT_EQ(s["spec"]["type"], "ClusterIP");
  for (const char* file : {"deployment.yaml", "statefulset.yaml"}) {
    // The copy gives a mutable object, which controllerOf() needs, and leaves the set unchanged.
    auto w = set->at(file);
    Json& c = controllerOf(w[0]);
    EXPECT_EQ(c["image"], std::string(build::kImage) + ":latest");
    EXPECT_EQ(c["resources"]["limits"], Json::parse(R"({"cpu":"1000m","memory":"1Gi"})"));
    EXPECT_EQ(c["resources"]["requests"], Json::parse(R"({"cpu":"100m","memory":"128Mi"})"));
    EXPECT_EQ(c["env"].size(), 14u);
    EXPECT_EQ(w[0]["spec"]["replicas"], 3);
    EXPECT_FALSE(w[0]["spec"]["template"]["spec"].contains("imagePullSecrets")) << file;
  }
  auto sts = set->at("statefulset.yaml");
  // With no storage class configured the key must be absent, which lets the cluster pick its
  // default class; an empty string would mean something else to Kubernetes.
  EXPECT_FALSE(sts[0]["spec"]["volumeClaimTemplates"][0]["spec"].contains("storageClassName"));
  auto auth = set->at("api-auth-secret.yaml");
  EXPECT_EQ(auth[0]["stringData"]["clientId"], "dxkq-hdahxm-mo-vdho");
  EXPECT_EQ(auth[0]["stringData"]["authProjectId"], build::kClientID);
}

TEST(Processor, RegistryCredentialsRenameThePullSecret) {
  base::RecordingReporter quiet;
  auto cfg = defaultConfig();
  cfg.storageClass = "fast";
  cfg.tenant.registry = {.dockerConfigJSON = "eyOrkRGoojF0x448", .secretName = "my-pull"};
  auto set = Processor(cfg, quiet).processAll();
  ASSERT_TRUE(set);
  auto reg = set->at("regcred.yaml");
  EXPECT_EQ(reg[0]["metadata"]["name"], "my-pull");
  // The configured string lands under data unchanged, so it must already be in the encoded form
  // that field requires.
  EXPECT_EQ(reg[0]["data"][".dockerconfigjson"], "eyOrkRGoojF0x448");
  for (const char* file : {"deployment.yaml", "statefulset.yaml"}) {
    auto w = set->at(file);
    EXPECT_EQ(w[0]["spec"]["template"]["spec"]["imagePullSecrets"],
              Json::parse(R"([{"name":"my-pull"}])"));
  }
  auto sts = set->at("statefulset.yaml");
  EXPECT_EQ(sts[0]["spec"]["volumeClaimTemplates"][0]["spec"]["storageClassName"], "fast");
}

TEST(Processor, EnvVarsAppendThenUpdateInPlace) {
  base::RecordingReporter quiet;
  auto cfg = defaultConfig();
  cfg.tenant.ingress.host = "gw.example.com";
  cfg.tenant.apiURL = "";
  auto p = Processor(cfg, quiet);
  auto once = p.processManifest(*readManifest("deployment.yaml"));
  ASSERT_TRUE(once);
  auto w = docsOf(*once);
  Json& env = controllerOf(w[0])["env"];
  // The 14 bundled variables plus INGRESS_HOST make 15. The new one goes last, at index 14, and
  // DATA_DIR keeps index 13.
  ASSERT_EQ(env.size(), 15u);
  EXPECT_EQ(env[13]["name"], "DATA_DIR");
  EXPECT_EQ(env[14], Json::parse(R"({"name":"INGRESS_HOST","value":"gw.example.com"})"));
  // p was built earlier yet must see this new host, so Processor has to read the caller's config
  // and not a snapshot of it.
  cfg.tenant.ingress.host = "other.example.com";
  // Feeding the output back in must replace the existing value: the count stays 15 and index 14
  // changes.
  auto twice = p.processManifest(*once);
  auto w2 = docsOf(*twice);
  ASSERT_EQ(controllerOf(w2[0])["env"].size(), 15u);
  EXPECT_EQ(controllerOf(w2[0])["env"][14]["value"], "other.example.com");

  auto auth = docsOf(*p.processManifest(*readManifest("api-auth-secret.yaml")));
  // An empty apiURL falls back to the built-in address.
  EXPECT_EQ(auth[0]["stringData"]["apiUrl"], build::kAPIURL);
}

TEST(Processor, SchedulingAppliedAndRemoved) {
  base::RecordingReporter quiet;
  auto cfg = defaultConfig();
  cfg.scheduling = SchedulingConfig{};
  cfg.scheduling->nodeSelector = {{"zone", "a"}, {"disk", "ssd"}};
  cfg.scheduling->tolerations = Json::parse(R"([{"key":"k","operator":"Exists"}])");
  auto p = Processor(cfg, quiet);
  auto out = p.processManifest(*readManifest("statefulset.yaml"));
  std::string printed = quiet.out();
  // The selector was filled as zone then disk but prints as disk then zone, so the message has a
  // stable, sorted order.
  EXPECT_EQ(printed, "✓ Applied nodeSelector: map[disk:ssd zone:a]\n✓ Applied 1 toleration(s)\n");
  auto w = docsOf(*out);
  Json& pod = w[0]["spec"]["template"]["spec"];
  EXPECT_EQ(pod["nodeSelector"], Json::parse(R"({"disk":"ssd","zone":"a"})"));
  EXPECT_EQ(pod["tolerations"].size(), 1u);

  // A scheduling config that is present but empty clears settings left in the input manifest, and
  // does so without a message.
  cfg.scheduling = SchedulingConfig{};
  // Assigning over the same reporter empties its record while p goes on using it.
  quiet = base::RecordingReporter();
  auto cleared = docsOf(*p.processManifest(*out));
  EXPECT_EQ(quiet.out(), "");
  EXPECT_FALSE(cleared[0]["spec"]["template"]["spec"].contains("nodeSelector"));
  EXPECT_FALSE(cleared[0]["spec"]["template"]["spec"].contains("tolerations"));
}

TEST(Processor, TextLayerSubstitutionConditionalsAndPassThrough) {
  base::RecordingReporter quiet;
  auto cfg = defaultConfig();
  auto p = Processor(cfg, quiet);
  EXPECT_EQ(p.substituteVariables("tag: ${IMAGE_TAG} ${UNKNOWN}\n"), "tag: latest ${UNKNOWN}\n");
  cfg.imageTag = "";
  // An empty value counts as unset, so the placeholder stays visible.
  EXPECT_EQ(p.substituteVariables("tag: ${IMAGE_TAG}\n"), "tag: ${IMAGE_TAG}\n");
  // When the condition is false, the marked line goes together with its newline.
  EXPECT_EQ(p.substituteVariables("a\nb #IF_TLS_ENABLED#\nc"), "a\nc");
  // Without a trailing newline the marked line is left untouched, marker included.
  EXPECT_EQ(p.substituteVariables("a\nc #IF_TLS_ENABLED#"), "a\nc #IF_TLS_ENABLED#");
  cfg.tlsSecret = "tls";
  // When the condition holds, only the marker is cut, so the space before it remains.
  EXPECT_EQ(p.substituteVariables("a\nb #IF_TLS_ENABLED#\nc"), "a\nb \nc");
  cfg.serviceType = "NodePort";
  cfg.nodePort = 30080;
  EXPECT_EQ(p.substituteVariables("p: ${NODE_PORT} #IF_NODEPORT#\n"), "p: 30080 \n");

  const std::string broken = "key: [unclosed\n  - ${NAMESPACE}\n";
  // Text that doesn't parse as YAML still succeeds and gets variable substitution, but no
  // object-level edits.
  EXPECT_EQ(*p.processManifest(broken), "key: [unclosed\n  - quillfen\n");
}

TEST(Processor, ServicesKeepControllerTypesAndOthersGetNodePort) {
  base::RecordingReporter quiet;
  auto cfg = defaultConfig();
  cfg.serviceType = "NodePort";
  cfg.nodePort = 30001;
  auto p = Processor(cfg, quiet);
  auto out = docsOf(*p.processManifest(
      "apiVersion: v1\nkind: Service\nmetadata: {name: other}\nspec:\n  ports:\n  - port: 80\n"
      "  - port: 81\n---\napiVersion: v1\nkind: Service\nmetadata: {name: controller}\nspec: "
      "{type: "
      "LoadBalancer}\n"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["spec"]["type"], "NodePort");
  EXPECT_EQ(out[0]["spec"]["ports"][0]["nodePort"], 30001);
  // Only the first port takes the number, since two ports of one Service can't share a node port
  // on the same protocol.
  EXPECT_FALSE(out[0]["spec"]["ports"][1].contains("nodePort"));
  // The Service named controller ends as ClusterIP, overriding both its own LoadBalancer and the
  // configured NodePort.
  EXPECT_EQ(out[1]["spec"]["type"], "ClusterIP");
}

}  // namespace
}  // namespace quillfen::manifests
