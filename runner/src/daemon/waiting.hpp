#pragma once

// What the daemon core takes of the subsystems beside it, each behind the narrowest face the
// core needs: the runs, the packaging write lock and the sandbox boundary.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home/home.hpp"
#include "moment/moment.hpp"
#include "package/writes.hpp"
#include "trust/store.hpp"

#include "run/runs.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/srt.hpp"

namespace corvane::daemon {

using Runs = run::Runs;

// The packaging write lock: once stopping, no packaging, remembered-rules, trust-ratchet or
// memory-index write runs.
using Writes = package::Writes;

namespace boundary {

// The sandbox boundary the daemon starts with: the grant store of this process, and the box,
// the runtime its starter chose, vetted, or one that refuses every command.
class Boundary {
public:
  // `runtime` is the one the command line chose; `vet` checks a runtime found after the start.
  [[nodiscard]] static Boundary for_this_machine(const home::Home& home,
                                                 std::optional<std::filesystem::path> runtime,
                                                 sandbox::Vet vet = {});
  // The desktop app's: only a runtime installed for every user, else the box that refuses every
  // command. Its approvals are sealed as the daemon command's are, at the owner's terminal: this
  // build reaches no presence the app could prove itself.
  [[nodiscard]] static Boundary for_the_app(const home::Home& home);

  // The path of the box's runtime; none for a box that refuses every command.
  [[nodiscard]] std::optional<std::filesystem::path> runtime() const { return box_->runtime(); }
  [[nodiscard]] const std::optional<std::filesystem::path>& chosen() const { return chosen_; }
  // The grant store of this process: sealed under the presence of a code typed at the owner's
  // terminal.
  [[nodiscard]] const std::shared_ptr<trust::store::Store>& store() const { return store_; }
  // The daemon's box: the vetted runtime, or the box that refuses every command and says why.
  [[nodiscard]] const std::shared_ptr<const sandbox::Sandbox>& box() const { return box_; }

private:
  std::optional<std::filesystem::path> chosen_;
  std::shared_ptr<trust::store::Store> store_;
  std::shared_ptr<const sandbox::Sandbox> box_;
};

} // namespace boundary

} // namespace corvane::daemon
