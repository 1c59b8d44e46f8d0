#pragma once

// The pinned sandbox runtime laid again with this build's native file package beside it, as
// the set-up command lays them beside the installed one. It goes into the project folder: a box
// hides the home and /tmp, where a checkout of the tests may lie.

#include <filesystem>
#include <fstream>
#include <string>

namespace corvane::files::testing {

namespace fs = std::filesystem;

inline const std::string native_package = "corvane-file-boundary-linux-x64-gnu";

// The pinned runtime's package folder, under the checkout's third-party modules.
inline fs::path pinned_modules(const fs::path& tests_data) {
  return fs::canonical(tests_data / "../../../third_party/node_modules");
}

// Lays `<to>/lib/node_modules` with a copy of the runtime's package (its own dependencies
// reached through links) and the native package built at `native`; the runtime's script.
inline fs::path laid_runtime(const fs::path& to, const fs::path& tests_data,
                             const fs::path& native) {
  const fs::path pinned = pinned_modules(tests_data);
  const fs::path modules = to / "lib" / "node_modules";
  fs::create_directories(modules / "@anthropic-ai");
  fs::copy(pinned / "@anthropic-ai" / "sandbox-runtime",
           modules / "@anthropic-ai" / "sandbox-runtime",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const char* dependency : {"@pondwader", "commander", "node-forge", "zod"})
    fs::create_directory_symlink(pinned / dependency, modules / dependency);
  const fs::path laid = modules / native_package;
  fs::create_directories(laid);
  for (const char* name : {"file_boundary.node", "package.json"}) {
    fs::copy_file(native.parent_path() / name, laid / name);
    fs::permissions(laid / name, static_cast<fs::perms>(0644));
  }
  return modules / "@anthropic-ai" / "sandbox-runtime" / "dist" / "cli.js";
}

} // namespace corvane::files::testing
