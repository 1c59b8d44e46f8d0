#pragma once

// The code action service: one `Code` per order from the cloud. It checks the order, admits its
// folder, puts the one command line it is about to run to the consent keeper, and runs the
// act. Blocking work goes to the blocking pool one step at a time; boxed commands run on the
// order's own task.

#include <chrono>
#include <concepts>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cloud/protocol.hpp"
#include "code/admission.hpp"
#include "code/error.hpp"
#include "code/git.hpp"
#include "code/making.hpp"
#include "code/repository.hpp"
#include "code/terminal.hpp"
#include "home/home.hpp"
#include "ids/ids.hpp"
#include "local/protocol.hpp"
#include "places/places.hpp"
#include "process/pool.hpp"
#include "sandbox/sandbox.hpp"
#include "trust/grants.hpp"

namespace corvane::code {

namespace asio = boost::asio;
using corvane::cloud::protocol::CodeAct;
using corvane::cloud::protocol::CodeOrder;
using corvane::cloud::protocol::CodeOutcome;
using trust::grants::Grants;

// Who says whether a command line may run: yes, or no with a reason.
template <class C>
concept Consent = requires(C& keeper, const std::string& session, const Path& folder,
                           const std::string& line) {
  {
    keeper.allows(session, folder, line)
    } -> std::same_as<asio::awaitable<local::protocol::HookAnswer>>;
};

// The commit act's blocking steps and texts.
namespace commit {
// The message trimmed of white space: one to 4096 bytes, no NUL.
[[nodiscard]] std::expected<std::string, CodeError> admitted(std::string_view message);
// The line put to consent.
[[nodiscard]] std::string line(std::string_view message);
// Before consent: the work tree of the folder's repository, which has changes to commit.
[[nodiscard]] std::expected<Path, CodeError> opened(const Path& folder, const Grants& grants);
// After consent: the commit, made only when the folder still lies in the same work tree.
[[nodiscard]] std::expected<CodeOutcome, CodeError>
landed(const Path& work_tree, const Path& pushes, const std::string& message, const Grants& grants);
} // namespace commit

// The tree act's blocking steps.
namespace session_tree {
struct Opened {
  Path main_tree;
  tree::Opening opening;
};
// Before consent: the session's tree, found or planned, in the folder's repository.
[[nodiscard]] std::expected<Opened, CodeError> opened(const Path& folder, const std::string& name,
                                                      const Grants& grants);
// After consent: the tree registered and planned, when the repository's top is the same.
[[nodiscard]] std::expected<tree::Prepared, CodeError>
prepared(const Opened& shown, const Path& pushes, const std::string& name, const Grants& grants);
} // namespace session_tree

// The request act's blocking steps.
namespace request {
// The remote's name: plain, without "/".
[[nodiscard]] std::expected<void, CodeError> admitted(std::string_view remote);
// What the request is shown as: the work tree and the heads.
struct Shown {
  Path work_tree;
  repository::Heads heads;
};
// Before consent: the heads of the folder's repository.
[[nodiscard]] std::expected<Shown, CodeError> opened(const Path& folder, const std::string& remote,
                                                     const std::optional<std::string>& base,
                                                     const git::Git& git, const Grants& grants);
// The line put to consent.
[[nodiscard]] std::string line(const repository::Heads& heads);
// After consent: the shown commit pushed, when the branch, base and URL are still the shown ones.
[[nodiscard]] std::expected<CodeOutcome, CodeError>
pushed(const Shown& shown, const Path& pushes, const std::string& remote,
       const std::optional<std::string>& base, const git::Git& git, const Grants& grants);
} // namespace request

// The service for one order.
template <Consent C> class Code {
public:
  struct Parts {
    std::shared_ptr<const git::Git> git;
    std::shared_ptr<const Grants> grants;
    C& keeper;
    std::shared_ptr<const sandbox::Sandbox> sandbox;
    const places::Places& places;
    const home::Home& home;
    std::chrono::nanoseconds timeout;
    asio::any_io_executor pool;
  };

  explicit Code(Parts parts) : parts_(std::move(parts)) {}

  // The order's outcome, or the first error.
  [[nodiscard]] asio::awaitable<std::expected<CodeOutcome, CodeError>>
  carried(const CodeOrder& order) {
    if (!ids::is_public("agt", order.session_id))
      co_return std::unexpected(CodeError::bad_session());
    // Named first: GCC 12 destroys a temporary handed into a co_await expression twice.
    auto admit = [path = order.folder](const git::Git&, const Grants& grants) {
      return admitted_folder(path, grants);
    };
    auto folder = co_await off(std::move(admit));
    if (!folder)
      co_return std::unexpected(std::move(folder.error()));
    if (const auto* asked = std::get_if<CodeAct::Commit>(&order.act.act))
      co_return co_await committed(order.session_id, *folder, asked->message);
    if (std::holds_alternative<CodeAct::Tree>(order.act.act))
      co_return co_await made_tree(order.session_id, *folder);
    if (const auto* asked = std::get_if<CodeAct::Request>(&order.act.act))
      co_return co_await requested(order.session_id, *folder, *asked);
    auto command = terminal::admitted(std::get<CodeAct::Terminal>(order.act.act).command);
    if (!command)
      co_return std::unexpected(std::move(command.error()));
    if (auto yes = co_await consented(order.session_id, *folder, *command); !yes)
      co_return std::unexpected(std::move(yes.error()));
    const terminal::Box box{*parts_.sandbox, parts_.places, parts_.home, parts_.timeout};
    co_return co_await terminal::run(box, *folder, order.session_id, *command);
  }

  // Runs one blocking step on the pool with its own copies of the git runner and the grants.
  template <class Step>
  [[nodiscard]] auto off(Step step)
      -> asio::awaitable<std::invoke_result_t<Step&, const git::Git&, const Grants&>> {
    using Result = std::invoke_result_t<Step&, const git::Git&, const Grants&>;
    auto job = [git = *parts_.git, grants = *parts_.grants, step = std::move(step)]() mutable {
      return step(git, grants);
    };
    auto done = co_await process::on_pool(parts_.pool, std::move(job));
    if (!done)
      co_return Result(std::unexpected(CodeError::stopped(done.error().message())));
    co_return std::move(*done);
  }

  // Nothing when the keeper allows the line, else `NotRun` with its reason.
  [[nodiscard]] asio::awaitable<std::expected<void, CodeError>>
  consented(const std::string& session, const Path& folder, const std::string& line) {
    auto answer = co_await parts_.keeper.allows(session, folder, line);
    if (answer.decision == local::protocol::HookDecision::Allow)
      co_return std::expected<void, CodeError>();
    co_return std::unexpected(CodeError::not_run(answer.reason.value_or("")));
  }

private:
  [[nodiscard]] Path pushes() const { return parts_.home.path() / "pushes"; }

  [[nodiscard]] asio::awaitable<std::expected<CodeOutcome, CodeError>>
  committed(const std::string& session, const Path& folder, const std::string& asked) {
    auto message = commit::admitted(asked);
    if (!message)
      co_return std::unexpected(std::move(message.error()));
    auto open = [folder](const git::Git&, const Grants& grants) {
      return commit::opened(folder, grants);
    };
    auto work_tree = co_await off(std::move(open));
    if (!work_tree)
      co_return std::unexpected(std::move(work_tree.error()));
    if (auto yes = co_await consented(session, *work_tree, commit::line(*message)); !yes)
      co_return std::unexpected(std::move(yes.error()));
    auto land = [tree = *work_tree, pushes = pushes(),
                 text = std::move(*message)](const git::Git&, const Grants& grants) {
      return commit::landed(tree, pushes, text, grants);
    };
    co_return co_await off(std::move(land));
  }

  [[nodiscard]] asio::awaitable<std::expected<CodeOutcome, CodeError>>
  made_tree(const std::string& session, const Path& folder) {
    auto open = [folder, session](const git::Git&, const Grants& grants) {
      return session_tree::opened(folder, session, grants);
    };
    auto shown = co_await off(std::move(open));
    if (!shown)
      co_return std::unexpected(std::move(shown.error()));
    const CodeOutcome answer{
        CodeOutcome::Tree{shown->opening.tree.path, shown->opening.tree.branch}};
    if (!shown->opening.call)
      co_return answer;
    if (auto yes = co_await consented(session, shown->main_tree, shown->opening.call->line()); !yes)
      co_return std::unexpected(std::move(yes.error()));
    auto prepare = [shown = *shown, pushes = pushes(), session](const git::Git&,
                                                                const Grants& grants) {
      return session_tree::prepared(shown, pushes, session, grants);
    };
    auto prepared = co_await off(std::move(prepare));
    if (!prepared)
      co_return std::unexpected(std::move(prepared.error()));
    const terminal::Box box{*parts_.sandbox, parts_.places, parts_.home, parts_.timeout};
    auto checked = co_await tree::checked_out(box, *prepared);
    auto land = [tree = std::make_shared<tree::Prepared>(std::move(*prepared)),
                 checked = std::move(checked)](const git::Git&, const Grants&) mutable {
      return tree::landed(std::move(*tree), std::move(checked));
    };
    auto landed = co_await off(std::move(land));
    if (!landed)
      co_return std::unexpected(std::move(landed.error()));
    co_return answer;
  }

  [[nodiscard]] asio::awaitable<std::expected<CodeOutcome, CodeError>>
  requested(const std::string& session, const Path& folder, const CodeAct::Request& asked) {
    if (auto plain = request::admitted(asked.remote); !plain)
      co_return std::unexpected(std::move(plain.error()));
    auto open = [folder, asked](const git::Git& git, const Grants& grants) {
      return request::opened(folder, asked.remote, asked.base, git, grants);
    };
    auto shown = co_await off(std::move(open));
    if (!shown)
      co_return std::unexpected(std::move(shown.error()));
    if (auto yes = co_await consented(session, shown->work_tree, request::line(shown->heads)); !yes)
      co_return std::unexpected(std::move(yes.error()));
    auto push = [shown = std::move(*shown), pushes = pushes(), asked](const git::Git& git,
                                                                      const Grants& grants) {
      return request::pushed(shown, pushes, asked.remote, asked.base, git, grants);
    };
    co_return co_await off(std::move(push));
  }

  Parts parts_;
};

} // namespace corvane::code
