#pragma once

// The vetted sandbox runtime: srt run by node, found where only root can change it, with its
// admission probes (cached), the launch of a box and the printing of a placed box's settings.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "home/home.hpp"
#include "process/async.hpp"
#include "sandbox/leave.hpp"
#include "sandbox/plan.hpp"
#include "sandbox/sandbox.hpp"
#include "json/json.hpp"

namespace corvane::sandbox {

// A cached probe outcome: success (none) or a reason, and when it was taken.
class Probe {
public:
  using Clock = std::chrono::steady_clock;
  // The outcome: a success stays, a failure is taken again once 30 s old. `run` runs under the
  // probe's lock.
  [[nodiscard]] std::optional<std::string>
  through(const std::function<std::optional<std::string>()>& run, Clock::time_point now);

private:
  std::mutex mutex_;
  std::optional<std::pair<std::optional<std::string>, Clock::time_point>> last_;
};

// Folders a program is taken from, each with the only user allowed to change it.
using Trusted = std::vector<std::pair<Path, uid_t>>;

[[nodiscard]] Trusted trusted_folders();
// The program's real path, or why each copy found was refused (empty when none exists).
[[nodiscard]] std::expected<Path, std::vector<std::string>> installed(std::string_view name,
                                                                      const Trusted& folders);
[[nodiscard]] std::expected<Path, std::string> installed_runtime(const Trusted& folders);
[[nodiscard]] std::optional<Path> installed_for_every_user();

[[nodiscard]] std::string not_configured();
[[nodiscard]] std::string install();
// The installer line of a packaged install: none until the channel's installer can be checked.
[[nodiscard]] std::optional<std::string> install_script();
[[nodiscard]] std::optional<std::string> installer_of(std::string_view address);
[[nodiscard]] std::string nesting_refusal(std::string_view output);
// "corvane-box-" and the digest of `<home>/boxes`, then "-".
[[nodiscard]] std::string temps_of(const Path& home);

// The system's temporary folder ($TMPDIR, else /tmp).
[[nodiscard]] Path system_temp();

// What a placement gives: the widened plan, its survey and the box's handle.
struct Placed {
  Plan plan;
  Survey survey;
  Leave leave;
};

// A launch: the command to spawn and the box's handle.
struct Launch {
  process::AsyncCommand command;
  Leave leave;
};

class Srt final : public Sandbox {
public:
  [[nodiscard]] static std::expected<std::shared_ptr<Srt>, SandboxError> at(const Path& runtime,
                                                                            const home::Home& home);
  [[nodiscard]] static std::expected<std::shared_ptr<Srt>, SandboxError>
  held_by(const Path& runtime, const home::Home& home, const Trusted& folders);

  [[nodiscard]] std::expected<process::AsyncCommand, SandboxError>
  command(const Policy& policy, std::string program, std::vector<std::string> args,
          Variables variables) const override;
  [[nodiscard]] std::optional<Path> runtime() const override { return runtime_; }
  [[nodiscard]] std::expected<void, SandboxError> ready() const override { return {}; }

  // The same launches, from a plan.
  [[nodiscard]] std::expected<process::AsyncCommand, SandboxError>
  wrapped(const Plan& plan, std::string program, std::vector<std::string> args,
          const Variables& variables) const;
  [[nodiscard]] std::expected<Launch, SandboxError> boxed(const Plan& plan, std::string program,
                                                          std::vector<std::string> args,
                                                          const Variables& variables) const;
  [[nodiscard]] std::expected<Launch, SandboxError> boxed_at(const Plan& plan, std::string program,
                                                             std::vector<std::string> args,
                                                             const Variables& variables) const;

  [[nodiscard]] std::expected<void, SandboxError> admitted(const Plan& plan) const;
  [[nodiscard]] std::expected<void, SandboxError> filtered() const;
  [[nodiscard]] std::optional<std::string> probed(Plan plan,
                                                  const std::vector<std::string>& args) const;
  [[nodiscard]] std::expected<Placed, SandboxError> placed(const Plan& plan) const;
  [[nodiscard]] std::expected<Path, SandboxError> settings_for(const json::Value& settings) const;
  void started(process::Command& command, const Path& settings) const;
  [[nodiscard]] json::Ordered print_of(const json::Value& settings) const;
  // Places a box, prints its settings and runs `step` while the record holds the box.
  [[nodiscard]] std::expected<std::expected<void, std::string>, SandboxError>
  printed_holding(const Plan& plan,
                  const std::function<std::expected<void, std::string>()>& step) const;

  [[nodiscard]] std::expected<std::string, SandboxError> version() const;
  [[nodiscard]] std::optional<Path> modules() const;
  // The file's real path when it is a regular file that only the owner of the runtime's script
  // (or root) can change, in folders no one else can replace it in: a package laid beside the
  // runtime is trusted as far as the runtime is.
  [[nodiscard]] std::expected<Path, owner::IoError> held_alike(const Path& file) const;

  [[nodiscard]] const Path& node() const noexcept { return node_; }
  [[nodiscard]] const Path& bash() const noexcept { return bash_; }
  [[nodiscard]] const std::vector<Path>& which() const noexcept { return which_; }
  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] const Path& boxes() const noexcept { return boxes_; }
  [[nodiscard]] const home::Home& home() const noexcept { return home_; }

  // The nested-box probe's command after "--".
  [[nodiscard]] static std::vector<std::string> nested_probe();

  Srt(Path runtime, Path node, Path bash, Path which, std::string path, home::Home home);

private:
  Path runtime_, node_, bash_;
  std::vector<Path> which_;
  std::string path_;
  Path boxes_;
  home::Home home_;
  mutable Probe nesting_, filtering_;
};

// Checks a runtime found after the start before it boxes anything: the start checks the one
// found then itself.
using Vet = std::function<std::expected<void, SandboxError>(const Srt&)>;

// A box whose runtime may appear while the runner runs: until one serves, every command is
// refused with the reason the last look gave, and the next command looks again once a second
// has passed. Its first look is made at once.
class Sought final : public Sandbox {
public:
  // `named`: the runtime the runner was started with; none: the one installed for every user
  // in `folders`, with `absent` the refusal while there is none.
  Sought(home::Home home, std::optional<Path> named, Trusted folders, std::string absent, Vet vet);

  [[nodiscard]] std::expected<process::AsyncCommand, SandboxError>
  command(const Policy& policy, std::string program, std::vector<std::string> args,
          Variables variables) const override;
  [[nodiscard]] std::optional<Path> runtime() const override;
  [[nodiscard]] std::expected<void, SandboxError> ready() const override;

private:
  // The runtime now serving, else why none does.
  [[nodiscard]] std::expected<std::shared_ptr<Srt>, SandboxError> found() const;
  [[nodiscard]] std::expected<std::shared_ptr<Srt>, SandboxError> looked() const;

  home::Home home_;
  std::optional<Path> named_;
  Trusted folders_;
  std::string absent_;
  Vet vet_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<Srt> srt_;
  mutable std::optional<SandboxError> refusal_;
  mutable std::chrono::steady_clock::time_point last_;
};

// The daemon's box: the vetted runtime at `runtime`, else the one installed for every user,
// looked for again while none serves; `vet` checks one found after the start.
[[nodiscard]] std::shared_ptr<const Sandbox>
for_this_machine(const home::Home& home, const std::optional<Path>& runtime, Vet vet = {});
[[nodiscard]] std::shared_ptr<const Sandbox> for_the_app(const home::Home& home);

} // namespace corvane::sandbox
