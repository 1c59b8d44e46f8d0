#pragma once

// Gathering the doctor's facts: the machine's own settings, the engines, the pairing, the
// sandbox layer's answers and one look at the cloud. Reads and asks; changes nothing.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "doctor/doctor.hpp"

namespace corvane::home {
class Home;
}
namespace corvane::places {
struct Places;
}

namespace corvane::doctor {

// What the sandbox layer answers for the doctor: the install line of the sandbox runtime, the
// vetted runtime, and the program the engine hooks call as a box reaches it.
struct SandboxFacts {
  std::function<std::optional<std::string>()> install_line;
  std::function<std::variant<std::string, Unboxed>(const home::Home&)> runtime;
  std::function<std::variant<Path, Unreached>(const places::Places&, const home::Home&)> hooks;
};

// The sandbox layer's own answers: its install line, the runtime installed for every user as
// it vets it, and the hook program as a run's box reaches it.
[[nodiscard]] SandboxFacts vetted();

// The runtime check: the runtime installed for every user, vetted for this home.
[[nodiscard]] std::variant<std::string, Unboxed> runtime(const home::Home& home);

// The cloud address the doctor looks at: the stored credential's, else CORVANE_CLOUD when set
// and valid UTF-8, else the build's own (empty in a build that names none).
[[nodiscard]] std::optional<std::string>
cloud_address(const std::optional<std::string>& stored,
              const std::function<std::optional<std::string>(std::string_view)>& environment);

// The first regular file named `program` on PATH's absolute folders, then in ~/.local/bin.
[[nodiscard]] std::optional<Path> on_path(std::string_view program, const places::Places& places);

// The proxy the environment applies to the cloud's address (or to a placeholder that never
// resolves when there is none): its shown name, none, or the proxy error's text.
[[nodiscard]] std::variant<Failed, std::optional<std::string>>
proxy_for(const std::optional<std::string>& cloud);

// The host's settings as this machine shows them.
[[nodiscard]] Host host_facts(const Path& home);

// Everything the catalogue reads. `blocking` runs detection and the name lookup; `home` and
// `places` must outlive the gathering, which keeps its own copy of `sandbox`.
[[nodiscard]] boost::asio::awaitable<Facts> gather(const home::Home& home,
                                                   const places::Places& places,
                                                   SandboxFacts sandbox,
                                                   boost::asio::any_io_executor blocking);

} // namespace corvane::doctor
