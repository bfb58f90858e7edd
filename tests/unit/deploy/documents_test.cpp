/*
 * Checks the helpers that read facts out of parsed Kubernetes documents: which API resource a
 * document belongs to, its kind and name, whether a Secret may be treated as our own, and whether
 * a Secret's data can be sent at all. They work on parsed values alone, so no cluster is involved.
 * Most tests are tables of input and expected answer.
 */
#include "deploy/documents.h"

#include <gtest/gtest.h>

namespace quillfen::deploy {
namespace {

using base::Json;

// The text before the slash in apiVersion is the group; "v1" has no slash and so belongs to the
// core group, whose name is empty. The resource is the lower-case plural of the kind: Policy
// becomes policies, while Mesh and Box take "es".
TEST(Documents, ResourceForKind) {
  struct Case {
    const char* apiVersion;
    const char* kind;
    k8s::GroupVersionResource want;
  } cases[] = {
      {"apps/v1", "StatefulSet", {"apps", "v1", "statefulsets"}},
      {"v1", "Secret", {"", "v1", "secrets"}},
      {"networking.istio.io/v1", "Gateway", {"networking.istio.io", "v1", "gateways"}},
      {"x/v1", "Policy", {"x", "v1", "policies"}},
      {"x/v1", "Mesh", {"x", "v1", "meshes"}},
      {"x/v1", "Proxy", {"x", "v1", "proxies"}},
      {"x/v1", "Box", {"x", "v1", "boxes"}},
      {"x/v1", "Widget", {"x", "v1", "widgets"}},
  };
  for (const auto& c : cases) {
    auto got = getGroupVersionResource(Json{{"apiVersion", c.apiVersion}, {"kind", c.kind}});
    EXPECT_EQ(got.group, c.want.group) << c.kind;
    EXPECT_EQ(got.version, c.want.version) << c.kind;
    EXPECT_EQ(got.resource, c.want.resource) << c.kind;
  }
  // A Namespace lives in no namespace itself, so its request path must not contain one.
  EXPECT_TRUE(isClusterScopedResource("Namespace"));
  EXPECT_FALSE(isClusterScopedResource("Secret"));
}

TEST(Documents, KindsAndNames) {
  // The middle document holds only a comment and yields no object, hence two objects from three
  // sections.
  auto two = *manifests::parseManifest(
      "kind: Service\nmetadata: {name: a}\n---\n# only a comment\n---\nkind: Service\nmetadata: "
      "{name: b}\n");
  EXPECT_EQ(two.size(), 2u);
  // One entry per object with duplicates kept, whereas the kind and name helpers below answer for
  // the first object, here "a".
  EXPECT_EQ(extractResourceTypes(two), (std::vector<std::string>{"Service", "Service"}));
  EXPECT_EQ(extractResourceKind(two), "Service");
  EXPECT_EQ(*extractResourceName(two), "a");
  // A missing name is an error, while a missing kind, checked below, is merely an empty string.
  // Callers have to handle the two differently.
  EXPECT_EQ(
      extractResourceName({Json{{"kind", "Secret"}, {"metadata", Json::object()}}}).error().text(),
      "no resource name found in manifest");
  EXPECT_FALSE(manifests::parseManifest("a: [x\n"));
  EXPECT_EQ(extractResourceKind({Json{{"a", "x"}}}), "");
  // ManifestInfo is given the address of the objects, so x and yObjects have to outlive items.
  const manifests::ManifestObjects x = {Json{{"kind", "A"}, {"metadata", {{"name", "x"}}}}};
  const manifests::ManifestObjects yObjects = {Json{{"kind", "B"}, {"metadata", {{"name", "y"}}}}};
  std::vector<ManifestInfo> items{{"x.yaml", &x}, {"y.yaml", &yObjects}};
  const ManifestInfo* y = findManifestByResourceName(items, "y");
  // The result points into items itself and is not a copy; the removal below relies on that
  // pointer to pick out its entry.
  ASSERT_EQ(y, &items[1]);
  EXPECT_EQ(removeManifestFromList(items, y).size(), 1u);
  EXPECT_EQ(findManifestByResourceName(items, "z"), nullptr);
  EXPECT_TRUE(isCRDFile("my-crds.yaml"));
  EXPECT_FALSE(isCRDFile("MyCRD.yaml"));
}

// The managed-by key decides, as a label or as an annotation, and only with the values
// "controller" or "quillfen-cli". With managed-by=helm a Secret is foreign even if app=controller
// is set too.
TEST(Documents, SecretOwnership) {
  struct Case {
    const char* metadata;
    bool ours;
  } cases[] = {
      // Ours only when we say so: no labels, or app=controller alone, is anyone's.
      {R"({})", false},
      {R"({"labels":{"app":"controller"}})", false},
      {R"({"labels":{"app.kubernetes.io/managed-by":"controller"}})", true},
      {R"({"annotations":{"app.kubernetes.io/managed-by":"controller"}})", true},
      {R"({"labels":{"app.kubernetes.io/managed-by":"helm","app":"controller"}})", false},
      {R"({"labels":{"app.kubernetes.io/managed-by":"quillfen-cli"}})", true},
      {R"({"labels":{"team":"x"}})", false},
      {R"({"labels":{"team":"x"},"annotations":{"app.kubernetes.io/managed-by":"quillfen-cli"}})",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSecretManagedByUs(Json{{"metadata", Json::parse(c.metadata)}}), c.ours)
        << c.metadata;
  }
}

}  // namespace
}  // namespace quillfen::deploy

namespace quillfen::deploy {
namespace {

// What a cluster refuses is never sent: the bundle's pull Secret placeholder, above all.
TEST(Documents, SecretDataMustDecode) {
  // The name is fixed to regcred because the expected error text below contains it.
  auto secret = [](const char* type, Json data) {
    return Json{{"kind", "Secret"},
                {"metadata", {{"name", "regcred"}}},
                {"type", type},
                {"data", std::move(data)}};
  };
  struct Case {
    Json doc;
    const char* problem;  // nullptr: accepted
  } cases[] = {
      {secret("Opaque", {{"k", "dg=="}}), nullptr},
      {secret("kubernetes.io/dockerconfigjson", {{".dockerconfigjson", "eyOrkRGoojF0x448"}}),
       nullptr},
      {Json{{"kind", "ConfigMap"}, {"data", {{"k", "not base64!"}}}}, nullptr},
      {secret("Opaque", {{"k", "not base64!"}}), "the value of \"k\" is not base64"},
      {secret("kubernetes.io/dockerconfigjson",
              {{".dockerconfigjson", "<base64-encoded-docker-config>"}}),
       "the value of \".dockerconfigjson\" is not base64"},
      {secret("kubernetes.io/dockerconfigjson", {{".dockerconfigjson", "bm90IGpzb24="}}),
       "\".dockerconfigjson\" is not a registry configuration document"},
      {secret("kubernetes.io/dockerconfigjson", Json::object()),
       "\".dockerconfigjson\" is not a registry configuration document"},
  };
  // There are two levels of refusal. Any Secret value must be base64, and the dockerconfigjson
  // type must also hold a registry configuration under its key, so an absent key gives the same
  // error as a value that decodes to something else. The ConfigMap with the same bad text passes,
  // as its data is plain text.
  for (const auto& c : cases) {
    auto r = checkSecretData(c.doc);
    if (!c.problem) {
      // The streamed message is evaluated only on failure, so error() is not read from a
      // successful result.
      EXPECT_TRUE(r) << c.doc.dump() << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.doc.dump();
    EXPECT_EQ(r.error().text(), std::string("Secret \"regcred\" has invalid data: ") + c.problem +
                                    " (it is not sent)");
  }
}

}  // namespace
}  // namespace quillfen::deploy
