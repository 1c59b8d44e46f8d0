#pragma once

// Session trees: a linked worktree of the repository at `<top>/.corvane/worktrees/<name>` on
// the branch `corvane/<name>`, made as git makes one without running `git worktree add`. The
// runner registers it through git's own lock files, plans its checkout in a pad, writes the
// entries a box may not write itself, lets `git checkout-index` write the rest in a box, and
// then lands the administrative files; a failed making clears what it made.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "code/error.hpp"
#include "code/git.hpp"
#include "code/pad.hpp"
#include "code/repository.hpp"
#include "code/terminal.hpp"
#include "code/unix.hpp"
#include "local/protocol.hpp"

namespace corvane::code::tree {

using Path = std::filesystem::path;

// The tree a session has, or the git call that would make it.
struct Opening {
  local::protocol::Tree tree;
  std::optional<git::Call> call; // none: the tree exists
};

// Finds the session's tree among the repository's work trees, or plans it.
[[nodiscard]] std::expected<Opening, CodeError> opening(const Path& top, std::string_view name);

// The runner's claim on one tree while it makes it: a second making of the same tree in this
// process is refused while the first runs, so it can never take the first for one a killed
// runner left unfinished.
class Making {
public:
  [[nodiscard]] static std::optional<Making> of(Path admin);
  Making(Making&& other) noexcept : admin_(std::exchange(other.admin_, Path())) {}
  Making& operator=(Making&&) = delete;
  ~Making();

private:
  explicit Making(Path admin) : admin_(std::move(admin)) {}
  Path admin_;
};

// A registered tree with its checkout plan. Dropping it removes the checkout folder.
struct Prepared {
  repository::Admitted admitted;
  std::string name;
  Path folder;
  pad::Checkout checkout;
  pad::Pad checkout_folder;
  unix::Folder trees_root;
  unix::Folder tree_folder;
  Making making;
};

[[nodiscard]] std::expected<Prepared, CodeError> prepared(const Path& place,
                                                          repository::Admitted admitted,
                                                          const std::string& name,
                                                          const Path& folder);

// The entry paths the box must not write: protected names, and what links among them lead to.
[[nodiscard]] std::set<std::string, std::less<>> unboxed(const std::vector<pad::Entry>& entries);

// Steps shared by the making and the landing.
[[nodiscard]] std::expected<unix::Folder, CodeError>
held(const unix::Folder& folder, std::string_view name, const std::string& shown);
[[nodiscard]] std::expected<void, CodeError> written(const unix::Folder& folder,
                                                     std::string_view name, std::string_view bytes);
[[nodiscard]] std::vector<std::string> emptied(const unix::Folder& folder, std::string_view name,
                                               const std::string& shown);
[[nodiscard]] CodeError left_with(CodeError error, const std::vector<std::string>& left);
[[nodiscard]] CodeError not_made(std::string message);

// Writes the entries the box may not write, and the tree's ".git" file.
[[nodiscard]] std::expected<void, CodeError> placed(const Prepared& tree);
// The checkout's environment: exactly these twelve pairs reach git in the box.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> checkout_env(const Prepared& tree);
// Places the tree's own entries and runs `git checkout-index --all` in a box.
[[nodiscard]] boost::asio::awaitable<std::expected<void, CodeError>>
checked_out(const terminal::Box& box, const Prepared& tree);
// Completes the registration after a checkout that succeeded; otherwise, or when a step of it
// fails, clears what the making left and names what it could not remove.
[[nodiscard]] std::expected<void, CodeError> landed(Prepared tree,
                                                    std::expected<void, CodeError> outcome);

} // namespace corvane::code::tree
