#include "cli/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/root.h"
#include "support/cli_runner.h"

namespace quillfen::cli {
namespace {

TEST(Settings, KubeconfigPrecedenceFlagThenEnvironmentThenFile) {
  testing::TempDir d;
  testing::writeText(d.file("s.yaml"), "kubeconfig: /from/yaml\nTENANT: yaml-tenant\n");
  bool given = false;
  std::string flagValue;
  Settings s;
  s.bindFlag(
      "kubeconfig", [&] { return given; }, [&] { return flagValue; });
  s.enableEnv();
  ASSERT_TRUE(s.readFile(d.file("s.yaml")));

  unsetenv("KUBECONFIG");
  EXPECT_EQ(s.getString("kubeconfig"), "/from/yaml");
  setenv("KUBECONFIG", "/a", 1);
  EXPECT_EQ(s.getString("kubeconfig"), "/a");
  given = true;
  flagValue = "/b";
  EXPECT_EQ(s.getString("kubeconfig"), "/b");
  unsetenv("KUBECONFIG");
  EXPECT_EQ(s.getString("tenant"), "yaml-tenant");
  EXPECT_FALSE(s.readFile(d.file("missing.yaml")));
  EXPECT_EQ(s.getString("tenant"), "");
}

TEST(Settings, LocalConfigurationTenantBeatsTENANTVariable) {
  testing::TempDir d;
  setenv("XDG_CONFIG_HOME", d.path().c_str(), 1);
  unsetenv("QUILLFEN_TENANT");
  setenv("TENANT", "t2", 1);
  settings().reset();
  settings().enableEnv();
  loadConfiguration();
  EXPECT_EQ(settings().getString("tenant"), "t2");

  testing::writeText(d.file("orvaline-quillfen/config.json"), R"({"tenant":"t1"})");
  settings().reset();
  settings().enableEnv();
  loadConfiguration();
  EXPECT_EQ(settings().getString("tenant"), "t1");
  unsetenv("TENANT");
  unsetenv("XDG_CONFIG_HOME");
  settings().reset();
}

}  // namespace
}  // namespace quillfen::cli
