/*
 * Checks which source wins when a setting is given more than once, and how test timings are read
 * from the environment. Each lookup builds a new `Settings` from its own `Environment` and
 * temporary files, so no value carries over from an earlier lookup.
 */
#include "cli/settings.h"

#include <gtest/gtest.h>

#include "cli/root.h"
#include "support/cli_runner.h"

namespace quillfen::cli {
namespace {

TEST(Settings, KubeconfigPrecedenceFlagThenEnvironmentThenFile) {
  testing::TempDir d;
  testing::writeText(d.file("s.yaml"), "kubeconfig: /from/yaml\nTENANT: yaml-tenant\n");
  bool given = false;
  std::string flagValue;
  // The flag is bound through callbacks that read `given` and `flagValue` by reference, so
  // changing those variables later affects the next lookup.
  auto lookup = [&](const base::Environment& env, const std::string& key) {
    Settings s(env);
    s.bindFlag(
        "kubeconfig", [&] { return given; }, [&] { return flagValue; });
    s.enableEnv();
    EXPECT_TRUE(s.readFile(d.file("s.yaml")));
    return s.getString(key);
  };
  base::Environment none;
  base::Environment set(std::map<std::string, std::string>{{"KUBECONFIG", "/a"}});
  EXPECT_EQ(lookup(none, "kubeconfig"), "/from/yaml");
  EXPECT_EQ(lookup(set, "kubeconfig"), "/a");
  given = true;
  flagValue = "/b";
  EXPECT_EQ(lookup(set, "kubeconfig"), "/b");
  // The file spells the key TENANT; the lookup in lower case must still find it.
  EXPECT_EQ(lookup(none, "tenant"), "yaml-tenant");

  Settings s(none);
  ASSERT_TRUE(s.readFile(d.file("s.yaml")));
  // A failed read also drops what the earlier file had set: the tenant is empty afterwards.
  EXPECT_FALSE(s.readFile(d.file("missing.yaml")));
  EXPECT_EQ(s.getString("tenant"), "");
}

TEST(Settings, LocalConfigurationTenantBeatsTENANTVariable) {
  testing::TempDir d;
  base::Environment env(std::map<std::string, std::string>{
      {"XDG_CONFIG_HOME", d.path()}, {"HOME", d.path()}, {"TENANT", "t2"}});
  auto tenant = [&] {
    Settings s(env);
    GlobalFlags flags;
    base::RecordingReporter out;
    cli::Run run(env, s, flags, base::Context(), out);
    EXPECT_TRUE(initConfig(run));
    return s.getString("tenant");
  };
  // Asked before the configuration file exists, so the variable supplies the value.
  EXPECT_EQ(tenant(), "t2");
  testing::writeText(d.file("orvaline-quillfen/config.json"), R"({"tenant":"t1"})");
  EXPECT_EQ(tenant(), "t1");
}

TEST(Settings, TestSettingsFromTheEnvironment) {
  auto t = testSettings(base::Environment(std::map<std::string, std::string>{
      {"QUILLFEN_API_RETRY_WAIT", "0s"}, {"QUILLFEN_WAIT_INTERVAL", "0s"}}));
  // Zero is accepted as a retry wait, meaning no pause.
  EXPECT_EQ(t.retryWait, base::Duration::zero());
  EXPECT_FALSE(t.waitInterval);  // a poll interval must be positive
}

}  // namespace
}  // namespace quillfen::cli
