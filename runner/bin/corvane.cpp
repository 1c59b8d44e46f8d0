/*
 * Hands the arguments to `cli::main`, whose result becomes the exit status.
 */
#include "cli/cli.hpp"

int main(int argc, char** argv) {
  return corvane::cli::main(argc, argv);
}
