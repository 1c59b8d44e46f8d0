#pragma once

// The file-boundary library as the program carries it: its manifest, the manifest read back
// from an installed native package, and the platform its native packages are named for.

#include <map>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace corvane::files {

struct Manifest {
  std::string name;
  std::string version;
  std::map<std::string, std::string> optional_dependencies;

  [[nodiscard]] static json::Result<Manifest> from_json(const json::Value& value);
  // The manifest built into the program.
  [[nodiscard]] static json::Result<Manifest> carried();
};

// An installed native package's manifest, as far as it is read.
struct Shipped {
  std::string version;

  [[nodiscard]] static json::Result<Shipped> from_json(const json::Value& value);
};

// What to do when the library is missing or not held like the runtime. The library is laid by
// this build's own install step: no registry publishes its name, so an npm install of it
// would fetch whatever package someone else put there.
[[nodiscard]] std::string install_hint(const Manifest& manifest);

// This build's operating system and processor words: "linux-x64".
[[nodiscard]] std::string_view platform();

// The carried manifest's bytes, the boundary runner script's and the host runtime's.
[[nodiscard]] std::string_view manifest_text() noexcept;
[[nodiscard]] std::string_view boundary_script() noexcept;
[[nodiscard]] std::string_view host_script() noexcept;

} // namespace corvane::files
