/*
 * Carries the cloud's file orders from their arrival to the single "files.done" that answers each.
 * take_files() takes a slot in Filing, gets the shared file hosts, has the order's folder admitted
 * under the grants in force, lets the hosts answer and gives the slot back before it sends.
 * abort_files() reaches a carried order through the same slots and fires its abort. The hosts are
 * made once by the first order that claims the making, while other orders poll until it is
 * settled. One mutex in Filing guards both the slots and the hosts.
 */
#include "daemon/filing.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "command/command.hpp"
#include "daemon/state.hpp"
#include "run/admission.hpp"
#include "sandbox/srt.hpp"

namespace corvane::daemon {

namespace asio = boost::asio;
namespace wire = corvane::cloud::protocol;
using corvane::files::FileHosts;
using corvane::files::FilesError;

namespace files {

std::expected<std::shared_ptr<corvane::files::Abort>, FilesError>
Filing::held(const std::string& session, const std::string& file_id) {
  std::lock_guard lock(mutex_);
  auto key = std::pair{session, file_id};
  // The repeat is tested before the limit, so a second order under a carried pair is told it is
  // repeated even when all slots are taken. Test and insertion share one lock, so two orders
  // cannot both take the last slot.
  if (held_.contains(key))
    return std::unexpected(FilesError::repeated());
  if (held_.size() >= corvane::files::hosts_limit)
    return std::unexpected(FilesError::crowded());
  auto abort = std::make_shared<corvane::files::Abort>();
  held_.emplace(std::move(key), abort);
  return abort;
}

void Filing::released(const std::string& session, const std::string& file_id) {
  std::lock_guard lock(mutex_);
  // Erasing a pair that is not there does nothing, which is the normal case after aborted() took
  // the entry out first.
  held_.erase(std::pair{session, file_id});
}

bool Filing::aborted(const std::string& session, const std::string& file_id) {
  std::shared_ptr<corvane::files::Abort> abort;
  {
    std::lock_guard lock(mutex_);
    auto found = held_.find(std::pair{session, file_id});
    if (found == held_.end())
      return false;
    // The entry is taken out under the lock and fired after it is let go, so nothing that fire()
    // sets off runs while mutex_ is held. A second abort for the same pair finds no entry and
    // returns false.
    abort = std::move(found->second);
    held_.erase(found);
  }
  abort->fire();
  return true;
}

std::shared_ptr<FileHosts> Filing::made() const {
  std::lock_guard lock(mutex_);
  return hosts_;
}

// A caller that gets true must call settled() on each path out, failures included: until then
// making_ turns the others away and they keep polling.
bool Filing::claimed() {
  std::lock_guard lock(mutex_);
  if (hosts_ || making_)
    return false;
  making_ = true;
  return true;
}

void Filing::settled(std::shared_ptr<FileHosts> hosts) {
  std::lock_guard lock(mutex_);
  hosts_ = std::move(hosts);
  making_ = false;
}

bool scrubbed(const redact::Redactor& redactor, json::Value& answer) {
  if (!answer.is_object() || answer.value("kind", json::Value()) != "read")
    return false;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_string())
    return false;
  // The redactor works on a copy, and a difference from the original is the sign that it found
  // something. The data itself is not sent on in part: the whole answer becomes the refusal.
  json::Value kept = *data;
  redactor.value(kept);
  if (kept == *data)
    return false;
  answer = json::Value{{"kind", "refused"}, {"refusal", "secret"}};
  return true;
}

wire::Outgoing fitted(std::string file_id, std::string session_id, wire::FileOutcome outcome) {
  return wire::Outgoing::files_done(std::move(file_id), std::move(session_id), std::move(outcome));
}

} // namespace files

namespace {

using Made = std::expected<std::shared_ptr<FileHosts>, FilesError>;

// The pieces the hosts are made of: the runtime opened at its path, this runner's own program
// and the box built from them.
Made made_hosts(const Daemon& daemon, const std::filesystem::path& runtime,
                const asio::any_io_executor& executor) {
  // The steps build on one another, and the first that fails ends the making with its own kind of
  // FilesError.
  auto srt = sandbox::Srt::at(runtime, daemon.home());
  if (!srt)
    return std::unexpected(FilesError::sandbox(srt.error()));
  auto program = command::runner_target(daemon.places());
  if (!program)
    return std::unexpected(FilesError::prepare(program.error().message()));
  auto box =
      corvane::files::FileBox::corvane(*program, daemon.home().path(), daemon.places(), **srt);
  if (!box)
    return std::unexpected(box.error());
  return FileHosts::made(executor, daemon.home().path(), daemon.places(), *srt, std::move(*box));
}

} // namespace

asio::awaitable<Made> file_hosts(std::shared_ptr<Daemon> daemon) {
  auto& filing = daemon->filing();
  for (;;) {
    if (auto hosts = filing.made())
      co_return hosts;
    if (filing.claimed())
      break;
    // Another order makes them: wait for it, then use what it made or try again.
    asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto runtime = daemon->boundary().runtime();
  if (!runtime) {
    // The claim is given back before the error is worked out, so a waiting order can try for
    // itself.
    filing.settled(nullptr);
    // The box is asked for its own reason; the general message serves only when it reports itself
    // ready although no runtime was found.
    auto ready = daemon->boundary().box()->ready();
    co_return std::unexpected(FilesError::sandbox(
        ready ? sandbox::SandboxError::outside_box("no sandbox runtime was found")
              : ready.error()));
  }
  // A few stats and reads of small files: done in place, as the start of a host is.
  Made out = made_hosts(*daemon, *runtime, daemon->stop_notice().get_executor());
  filing.settled(out ? *out : nullptr);
  co_return out;
}

namespace {

asio::awaitable<std::expected<json::Value, FilesError>>
file_answer(std::shared_ptr<Daemon> daemon, const wire::FileRequest& request,
            std::shared_ptr<corvane::files::Abort> abort) {
  auto hosts = co_await file_hosts(daemon);
  if (!hosts)
    co_return std::unexpected(hosts.error());
  // The laws are read after the hosts are there, so grants that changed during that wait already
  // count. The local keeps the snapshot alive while its grants are used.
  auto laws = daemon->laws();
  auto folder = run::admission::admit_files(request.order, *laws->grants());
  if (!folder)
    co_return std::unexpected(FilesError::admission(folder.error().message()));
  co_return co_await (*hosts)->answer(request.order, *folder, std::move(abort));
}

} // namespace

asio::awaitable<void> take_files(std::shared_ptr<Daemon> daemon, std::string file_id,
                                 std::string session_id, wire::FileRequest request) {
  // A starting value only, since both branches below replace it.
  std::expected<json::Value, FilesError> answer = std::unexpected(FilesError::ended());
  auto held = daemon->filing().held(session_id, file_id);
  if (!held) {
    // A refused order does not reach released(), so a repeated one leaves the slot of the order it
    // repeats alone.
    answer = std::unexpected(held.error());
  } else {
    answer = co_await file_answer(daemon, request, *held);
    daemon->filing().released(session_id, file_id);
  }
  // Only the answer to a read can carry file data to scrub. The result is not needed, because the
  // answer is changed in place.
  if (answer && request.order.call.op == wire::FileOp::Read)
    (void)files::scrubbed(corvane::cloud::link::redactor_for(*daemon->credentials()), *answer);
  if (!answer)
    daemon->home().log(fmt::format("files {}: refused: {}", file_id, answer.error().message()));
  // Refusals become outcomes too, so each path ends in the one send below.
  auto outcome = answer ? wire::FileOutcome{wire::FileOutcome::Answered{std::move(*answer)}}
                        : answer.error().outcome();
  daemon->link().send(files::fitted(std::move(file_id), std::move(session_id), std::move(outcome)));
}

void abort_files(Daemon& daemon, const std::string& file_id, const std::string& session_id) {
  const bool sent = daemon.filing().aborted(session_id, file_id);
  daemon.home().log(
      fmt::format("files {}: abort {}", file_id, sent ? "sent" : "found nothing running"));
}

} // namespace corvane::daemon
