#include <cstdlib>

#include "cli/cli.hpp"

namespace {

// The hook relay starts at every tool call of every engine session, so it is answered here,
// before the static initialisers of the program and of the libraries it links run (CLI11's
// validators, the C++ runtime's own, each later module's): they cost the relay a twentieth
// of its time and grow with the program. The relay's path therefore relies on no object with
// dynamic initialisation at namespace scope (see `cli::relayed`).
//
// 101 is the first priority open to programs; glibc passes the program's arguments here.
[[gnu::constructor(101)]] void relay_first(int argc, char** argv, char**) {
  if (auto status = corvane::cli::relayed(argc, argv)) {
#ifdef __SANITIZE_ADDRESS__
    std::exit(*status); // runs the leak check
#else
    std::_Exit(*status); // the relay holds nothing to release
#endif
  }
}

} // namespace

int main(int argc, char** argv) {
  return corvane::cli::main(argc, argv);
}
