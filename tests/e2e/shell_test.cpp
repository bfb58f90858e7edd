// The command shell as an operator meets it: help, unknown commands, the settings file message,
// version, error reporting and exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cli_runner.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Shell, GroupsAndHelpFlagsPrintHelpWithoutSettingsMessage) {
  CLI cli;
  // The file has to exist for this test to mean anything: without it, the missing "Using config
  // file:" line below would say nothing about help.
  writeText(cli.home() + "/.quillfen.yaml", "tenant: x\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"deploy"}, {"cluster"}, {"api"}, {"version", "--help"}, {"deploy", "-h"}}) {
    auto r = cli.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Usage:"));
    EXPECT_THAT(r.err, Not(HasSubstr("Using config file:")));
  }
  auto root = cli.run({});
  EXPECT_TRUE(root.out.starts_with(
      "A CLI tool for interacting with Orvaline Quillfen using device authorization flow."));
  EXPECT_THAT(root.out, HasSubstr("      --kubeconfig string"));
}

TEST(Shell, HelpCommandListsCommands) {
  CLI cli;
  auto r = cli.run({"help"});
  EXPECT_EQ(r.status, 0);
  for (const char* c : {"api", "cluster", "config", "deploy", "init", "version"}) {
    // The spaces on both sides tie the match to a row of the command list, so a name inside a
    // longer word or at the start of a line does not count.
    EXPECT_THAT(r.out, HasSubstr(std::string("  ") + c + " ")) << c;
  }
  auto sub = cli.run({"help", "init"});
  EXPECT_THAT(sub.out, HasSubstr("--tenant string"));
}

TEST(Shell, UnknownCommandsAndFlagsAreErrorsReportedTwice) {
  CLI cli;
  auto r = cli.run({"completion"});
  EXPECT_EQ(r.status, 1);
  // The message opens stderr with an "Error: " prefix, the usage follows, and the bare message
  // comes again as the last line. Hence one check at each end.
  EXPECT_TRUE(r.err.starts_with("Error: unknown command \"completion\" for \"quillfen\"\nUsage:"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\nunknown command \"completion\" for \"quillfen\"\n")) << r.err;

  auto f = cli.run({"version", "--bogus"});
  EXPECT_EQ(f.status, 1);
  EXPECT_TRUE(f.err.starts_with("Error: unknown flag: --bogus\n")) << f.err;
}

TEST(Shell, VersionAndSettingsFile) {
  CLI cli;
  // A --config path that does not exist is no error for this command, and it brings no settings
  // message either.
  auto r = cli.run({"--config", "/nonexistent.yaml", "version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("Quillfen CLI\n  Version:    ")) << r.out;
  for (const char* label :
       {"  Commit:     ", "  Built:      ", "  Built by:   ", "  OS/Arch:    linux/"}) {
    EXPECT_THAT(r.out, HasSubstr(label)) << label;
  }

  writeText(cli.home() + "/.quillfen.yaml", "kubeconfig: /from/yaml\n");
  auto withFile = cli.run({"version"});
  EXPECT_EQ(withFile.err, "Using config file: " + cli.home() + "/.quillfen.yaml\n");
  // YAML that does not parse silences the message and is not reported on stderr. The exit status
  // is not checked here.
  writeText(cli.home() + "/.quillfen.yaml", ": : [broken\n");
  EXPECT_EQ(cli.run({"version"}).err, "");
}

}  // namespace
}  // namespace quillfen::testing
