// `deploy export` and `deploy describe` with the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "base/yaml.h"
#include "support/cli_runner.h"
#include "support/fake_k8s_client.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Drops the file type from st_mode. The result is an int, so it compares with a plain octal
// literal such as 0644 without mixing signed and unsigned values.
int permissionBits(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Exports three times into one directory: with the defaults, with a values file and with a values
// file that does not exist. The directory already holds files before the first run, which shows
// what export replaces and what it leaves alone.
TEST(DeployExport, WritesTheProcessedFiles) {
  CLI cli;
  ASSERT_EQ(cli.run({"init", "--tenant", "acme"}).status, 0);
  std::string dir = cli.home() + "/out/manifests";
  // keep.txt is not one of the exported names and must survive, while service.yaml is one and must
  // be replaced.
  writeText(cli.home() + "/out/manifests/keep.txt", "mine");
  writeText(cli.home() + "/out/manifests/service.yaml", "old");
  auto r = cli.run({"deploy", "export", "--output-dir", dir});
  ASSERT_EQ(r.status, 0) << r.err;
  // init was given no namespace, so "quillfen" here is the default.
  EXPECT_TRUE(r.out.starts_with("Exporting manifests to: " + dir +
                                "\nNamespace: quillfen\nTenant ID: acme\n"));
  // No registry credentials without the tenant's document: no pull Secret, none named.
  EXPECT_THAT(r.out, HasSubstr("\n✓ Exported 8 manifests to " + dir +
                               "\nYou can apply them with: kubectl apply -f " + dir + "\n"));
  // Counts the files on disk instead of relying on the number the command printed. keep.txt lies
  // in the same directory but is passed over because of its extension.
  size_t yamlFiles = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".yaml") {
      ++yamlFiles;
      EXPECT_EQ(permissionBits(e.path()), 0644) << e.path();
    }
  }
  EXPECT_EQ(yamlFiles, 8u);
  EXPECT_FALSE(exists(dir + "/regcred.yaml"));
  EXPECT_EQ(permissionBits(cli.home() + "/out"), 0755);
  EXPECT_EQ(readText(dir + "/keep.txt"), "mine");
  auto services = base::parseYAMLDocuments(readText(dir + "/service.yaml"));
  ASSERT_TRUE(services);
  // One file can hold several YAML documents, so the number of files is not the number of objects.
  // Two documents also prove that the "old" text written above is gone.
  EXPECT_EQ(services->size(), 2u);
  auto sts = base::parseYAML(readText(dir + "/statefulset.yaml"));
  EXPECT_EQ((*sts)["spec"]["replicas"], 1);
  EXPECT_EQ((*sts)["metadata"]["namespace"], "quillfen");
  EXPECT_FALSE((*sts)["spec"]["template"]["spec"].contains("imagePullSecrets"));
  EXPECT_THAT(readText(dir + "/api-auth-secret.yaml"), HasSubstr("dxkq-hdahxm-mo-vdho"));

  writeText(cli.home() + "/values.yaml", "replicas: 4\n");
  ASSERT_EQ(
      cli.run({"deploy", "export", "-o", dir, "--values", cli.home() + "/values.yaml"}).status, 0);
  // The values file raises the replica count to 4, and since the target directory is the same,
  // this export also has to overwrite the deployment.yaml from the first one.
  EXPECT_EQ((*base::parseYAML(readText(dir + "/deployment.yaml")))["spec"]["replicas"], 4);
  auto missing = cli.run({"deploy", "export", "-o", dir, "--values", cli.home() + "/none.yaml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("failed to load values file: open " + cli.home() +
                                     "/none.yaml: No such file or directory\n"));
}

// Exporting does not contact a cluster, but it does need a tenant, and without init there is none.
// The error has to name both the missing setting and the command that provides it.
TEST(DeployExport, NeedsConfiguration) {
  CLI cli;
  auto r = cli.run({"deploy", "export"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("failed to load configuration - please run 'quillfen init' first: "
                               "tenant not configured"));
}

// Runs without init, unlike export, because the listing covers the bundled manifests and needs no
// tenant. It counts 9 files where the export above wrote 8: regcred is listed with a note and
// exported only when there are registry credentials.
TEST(DeployDescribe, GroupsAndVerboseDetails) {
  CLI cli;
  auto r = cli.run({"deploy", "describe"});
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Kubernetes Resources Bundled in Quillfen CLI\n" +
                                std::string(46, '=') + "\n\nTotal manifest files: 9\n"));
  EXPECT_THAT(r.out,
              HasSubstr("[SECRET] Secret (2):\n  - api-auth\n  - regcred (only with registry "
                        "credentials)\n"));
  EXPECT_THAT(r.out,
              HasSubstr("[SVC] Service (3):\n  - controller-proxy-service\n  - controller\n  - "
                        "controller-headless\n"));
  EXPECT_TRUE(r.out.ends_with("\nTip: Use --verbose flag for detailed resource information\n"));

  // "deploy list" gives the same listing as "deploy describe", here with the details that -v adds.
  // The closing tip has to disappear, since it recommends the flag already in use.
  auto v = cli.run({"deploy", "list", "-v"});
  ASSERT_EQ(v.status, 0);
  EXPECT_THAT(v.out,
              HasSubstr("  - api-auth\n  - regcred (only with registry credentials)\n    Keys: "
                        "1\n      - .dockerconfigjson\n"));
  EXPECT_THAT(v.out, HasSubstr("  - controller\n    Type: ClusterIP\n    Ports: 80:3000\n"));
  EXPECT_THAT(v.out, HasSubstr("    Replicas: 1\n    Containers: 1\n      - controller (image: "));
  EXPECT_THAT(v.out, Not(HasSubstr("Tip:")));
}

}  // namespace
}  // namespace quillfen::testing

namespace quillfen::testing {
namespace {

// Passes the exported files to a real kubectl, so that they are checked by something other than
// the project's own YAML parser. The test is skipped on machines without it.
TEST(DeployExport, KubectlAcceptsTheExportedFiles) {
  const char* path = std::getenv("PATH");
  std::string kubectl;
  for (const auto& dir : base::split(path ? path : "/usr/bin:/bin", ':')) {
    // An empty PATH entry is passed over, because joining it with the program name would point at
    // "/kubectl" in the root directory.
    if (!dir.empty() && ::access((dir + "/kubectl").c_str(), X_OK) == 0) kubectl = dir + "/kubectl";
  }
  if (kubectl.empty()) GTEST_SKIP() << "kubectl is not on the PATH";
  // A client-side dry run creates nothing, but kubectl still asks the server which resource kinds
  // it knows, so it needs a cluster that answers.
  FakeCluster fc;
  CLI cli;
  ASSERT_EQ(cli.run({"init", "--tenant", "acme"}).status, 0);
  std::string dir = cli.home() + "/manifests";
  ASSERT_EQ(cli.run({"deploy", "export", "-o", dir}).status, 0);
  // HOME and KUBECONFIG both lead to the fake cluster's files, so the developer's own cluster
  // settings are not picked up.
  auto r = runProgram(kubectl, {"create", "--dry-run=client", "-f", dir, "-o", "name"},
                      {{"HOME", fc.dir.path()},
                       {"KUBECONFIG", fc.kubeconfigFor("admin-token")},
                       {"PATH", "/usr/bin:/bin"}},
                      "", 60);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* obj :
       {"secret/api-auth", "deployment.apps/controller", "service/controller-proxy-service",
        "role.rbac.authorization.k8s.io/controller-deployment-manager",
        "service/controller-headless", "serviceaccount/controller-service-account",
        "statefulset.apps/controller"}) {
    // kubectl prints one name per line, with the API group after the kind where there is one. The
    // newline in the search text stops a longer name from matching, as
    // "statefulset.apps/controller" would otherwise match any name that begins with it.
    EXPECT_THAT(r.out, HasSubstr(std::string(obj) + "\n")) << obj << "\n" << r.out;
  }
}

}  // namespace
}  // namespace quillfen::testing
