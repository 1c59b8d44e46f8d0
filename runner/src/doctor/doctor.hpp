#pragma once

// The doctor's findings: the facts it gathers about the machine, the fixed catalogue that turns
// them into checks, and the two renderings of the checks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "detect/detect.hpp"
#include "sandbox/sandbox.hpp"
#include "service/service.hpp"
#include "json/json.hpp"

namespace corvane::doctor {

using Path = std::filesystem::path;

enum class Verdict : std::uint8_t { Ok, Warn, Fail };

// "ok", "warn", "fail".
[[nodiscard]] std::string_view json_word(Verdict verdict) noexcept;
// Four characters each: "ok  ", "warn", "FAIL".
[[nodiscard]] std::string_view label(Verdict verdict) noexcept;

struct Check {
  std::string_view name;
  Verdict verdict = Verdict::Ok;
  std::string said;
  std::optional<std::string> fix;
  bool operator==(const Check&) const = default;
};

enum class Owner : std::uint8_t { Other, This, Missing };
enum class Linger : std::uint8_t { No, Yes, Unknown };

struct Host {
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::string> max_user_namespaces;
  std::optional<std::string> unprivileged_userns_clone;
  std::optional<std::string> apparmor_restricts;
  std::optional<std::uint32_t> home_mode;
  std::optional<std::uint32_t> credential_mode;
  bool systemd = false;
  bool apparmor_profile = false;
  Owner home_owner = Owner::Missing;
};

struct Unboxed {
  std::string reason;
  std::string fix;
};

struct Unreached {
  enum class Kind : std::uint8_t { Hidden, WithFix, Other };
  Kind kind = Kind::Other;
  std::string text;
  std::string fix; // WithFix only

  // From the sandbox's error: hidden from the box, an error with a fix of its own, or another.
  [[nodiscard]] static Unreached of(const sandbox::SandboxError& error);
};

// Not checked; resolves / reached; or the error's text.
struct NotChecked {};
struct Resolves {};
struct Reached {};
struct Measured {
  std::optional<std::int64_t> skew; // seconds, positive when the cloud's clock is ahead
};
struct Failed {
  std::string text;
};
// The scheme and port the cloud was asked on.
struct Asked {
  std::string scheme = "https";
  std::uint16_t port = 443;
};

struct Facts {
  Host host;
  std::optional<std::string> user;
  Linger linger = Linger::Unknown;
  std::optional<service::UnitState> unit;
  std::optional<std::string> install_line;
  std::optional<Path> bwrap;
  std::optional<Path> socat;
  std::variant<std::string, Unboxed> runtime = Unboxed{};
  std::variant<Path, Unreached> hooks = Unreached{};
  std::vector<detect::EngineInfo> engines;
  std::variant<Failed, std::optional<std::string>> paired = std::optional<std::string>{};
  std::variant<Failed, std::optional<std::string>> proxy = std::optional<std::string>{};
  std::variant<NotChecked, Resolves, Failed> dns;
  std::variant<NotChecked, Reached, Failed> cloud;
  Asked cloud_at;
  std::variant<NotChecked, Measured, Failed> clock;
};

// The catalogue, in its order: 16 checks without a systemd user manager, 17 with one.
[[nodiscard]] std::vector<Check> checks(const Facts& facts, const Path& home);

// One aligned line per check, hidden code points escaped; no line feed after the last.
[[nodiscard]] std::string rendered(const std::vector<Check>& checks);

// The checks as a JSON array of {"name", "verdict", "said", "fix"}, texts raw.
[[nodiscard]] std::string rendered_json(const std::vector<Check>& checks);

// A path as one shell word in a fix: as it is when it holds only [A-Za-z0-9/._+-], else in
// single quotes, so that a blank or a quote in it cannot turn one command into two.
[[nodiscard]] std::string shell_word(std::string_view path);

// The host patterns of the realtime service, named in the cloud check's fix.
inline constexpr std::string_view cloud_host_patterns =
    "*.appsync-realtime-api.<region>.amazonaws.com, *.appsync-api.<region>.amazonaws.com";

} // namespace corvane::doctor
