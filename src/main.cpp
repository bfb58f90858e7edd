#include "cli/root.h"

int main(int argc, char** argv) {
  return quillfen::cli::main(argc, argv);
}
