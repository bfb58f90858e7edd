#pragma once
#include <memory>

#include "cli/command.h"

namespace quillfen::cli {

// Global flags of the root, readable by any handler.
struct GlobalFlags {
  std::string configFile;
  std::string kubeconfig;
};
GlobalFlags& globals();

std::unique_ptr<Command> newRootCommand();
// Runs one command and returns the exit status.
int Execute(int argc, char** argv);
int main(int argc, char** argv);

void initConfig();
void loadConfiguration();

}  // namespace quillfen::cli
