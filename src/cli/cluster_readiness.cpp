#include "cli/cluster.h"

namespace quillfen::cli {

std::unique_ptr<Command> newClusterReadinessCommand() {
  return nullptr;
}

}  // namespace quillfen::cli
