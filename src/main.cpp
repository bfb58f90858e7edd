/*
 * Passes the arguments on and makes the result the exit status.
 */
#include "cli/root.h"
#include "sanitizer_defaults.h"

int main(int argc, char** argv) {
  return quillfen::cli::main(argc, argv);
}
