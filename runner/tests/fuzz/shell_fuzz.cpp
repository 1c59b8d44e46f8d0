// libFuzzer target over the shell line reader: any bytes must read or not read, never crash,
// leak or take unbounded time. Built by run-shell-fuzz, not by the CMake test build.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "guard/shell/programs.hpp"
#include "guard/shell/shell.hpp"

namespace shell = corvane::guard::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto script = shell::parse(line);
  if (!script)
    return 0;
  auto words = script->words();
  for (const auto& simple : script->simples) {
    (void)simple.shape();
    if (!simple.fits(simple))
      __builtin_trap(); // a command always fits itself
  }
  // The same words given as an argument list read without a shell.
  shell::Script listed;
  (void)shell::simple_into(shell::of_words(words), {}, std::vector<std::string>{}, 0, listed);
  return 0;
}
