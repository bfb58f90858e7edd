// The command shell as an operator meets it: help, unknown commands, the settings file message,
// version, error reporting and exit status.
#include <gtest/gtest.h>

#include "support/cli_runner.h"

namespace quillfen::testing {
namespace {

TEST(Shell, GroupsAndHelpFlagsPrintHelpWithoutSettingsMessage) {
  CLI cli;
  writeText(cli.home() + "/.quillfen.yaml", "tenant: x\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"deploy"}, {"cluster"}, {"api"}, {"version", "--help"}, {"deploy", "-h"}}) {
    auto r = cli.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Using config file:"), std::string::npos);
  }
  auto root = cli.run({});
  EXPECT_TRUE(root.out.starts_with(
      "A CLI tool for interacting with Orvaline Quillfen using device authorization flow."));
  EXPECT_NE(root.out.find("      --kubeconfig string"), std::string::npos);
}

TEST(Shell, HelpCommandListsCommands) {
  CLI cli;
  auto r = cli.run({"help"});
  EXPECT_EQ(r.status, 0);
  for (const char* c : {"api", "cluster", "config", "deploy", "init", "version"}) {
    EXPECT_NE(r.out.find(std::string("  ") + c + " "), std::string::npos) << c;
  }
  auto sub = cli.run({"help", "init"});
  EXPECT_NE(sub.out.find("--tenant string"), std::string::npos);
}

TEST(Shell, UnknownCommandsAndFlagsAreErrorsReportedTwice) {
  CLI cli;
  auto r = cli.run({"completion"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: unknown command \"completion\" for \"quillfen\"\nUsage:"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\nunknown command \"completion\" for \"quillfen\"\n")) << r.err;

  auto f = cli.run({"version", "--bogus"});
  EXPECT_EQ(f.status, 1);
  EXPECT_TRUE(f.err.starts_with("Error: unknown flag: --bogus\n")) << f.err;
}

TEST(Shell, VersionAndSettingsFile) {
  CLI cli;
  auto r = cli.run({"--config", "/nonexistent.yaml", "version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("Quillfen CLI\n  Version:    ")) << r.out;
  for (const char* label :
       {"  Commit:     ", "  Built:      ", "  Built by:   ", "  OS/Arch:    linux/"}) {
    EXPECT_NE(r.out.find(label), std::string::npos) << label;
  }

  writeText(cli.home() + "/.quillfen.yaml", "kubeconfig: /from/yaml\n");
  auto withFile = cli.run({"version"});
  EXPECT_EQ(withFile.err, "Using config file: " + cli.home() + "/.quillfen.yaml\n");
  writeText(cli.home() + "/.quillfen.yaml", ": : [broken\n");
  EXPECT_EQ(cli.run({"version"}).err, "");
}

}  // namespace
}  // namespace quillfen::testing
