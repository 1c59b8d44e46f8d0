// The grant socket: the owner's approvals, roots, declines and stops. A request may come with
// the owner's terminal, which the approval ceremony asks at; only a caller outside every engine
// and in this daemon's own namespaces may stop the daemon, decline, remove a root or be asked.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "code/tree.hpp"
#include "daemon/grants.hpp"
#include "daemon/health.hpp"
#include "daemon/state.hpp"
#include "local/line.hpp"
#include "owner/unix.hpp"
#include "process/linux.hpp"
#include "process/pool.hpp"
#include "process/process.hpp"
#include "trust/layer.hpp"
#include "trust/shown.hpp"

namespace corvane::daemon {

namespace protocol = local::protocol;
using namespace asio::experimental::awaitable_operators;
using trust::TrustError;

namespace grants {

// The text names what was asked for and goes out with a grant or with the need for root. A refusal
// carries the error's message instead.
protocol::GrantAnswer outcome(const std::expected<void, TrustError>& result, std::string text) {
  protocol::GrantAnswer answer;
  if (result)
    answer.outcome = protocol::GrantAnswer::Granted{std::move(text)};
  else if (result.error().kind() == TrustError::Kind::NeedsRoot)
    answer.outcome = protocol::GrantAnswer::NeedsRoot{std::move(text), result.error().text()};
  else
    answer.outcome = protocol::GrantAnswer::Refused{result.error().message()};
  return answer;
}

std::expected<Path, TrustError> layer_at(const Path& folder, const places::Places& places,
                                         const Path& runner_home,
                                         const std::optional<Path>& account_home) {
  // Both the project folder and its layer are accepted: /work/app and /work/app/.codex lead to the
  // same /work/app/.codex.
  Path layer = folder.filename() == ".codex" ? folder : folder / ".codex";
  Path parent = layer.parent_path();
  std::error_code ec;
  // Only the parent is resolved, and it has to exist. The last part is put back by name, so a link
  // standing at .codex itself is not followed here and approvable() gets to see it. An empty
  // parent, as from a bare ".codex", is refused without asking the file system.
  Path canonical = parent.empty() ? Path() : std::filesystem::canonical(parent, ec);
  if (parent.empty() || ec)
    return std::unexpected(TrustError(TrustError::Kind::NotFolder, trust::shown_path(folder)));
  Path found = canonical / ".codex";
  if (auto approvable = trust::layer::approvable(found, places, runner_home, account_home);
      !approvable)
    return std::unexpected(TrustError(std::move(approvable.error())));
  return found;
}

std::optional<owner::unix::Identity> namespace_of(std::string_view process, std::string_view kind) {
  struct stat meta {};
  std::string path = fmt::format("/proc/{}/ns/{}", process, kind);
  // stat follows the entry to the namespace behind it, whose device and inode together identify
  // it. Two processes share a namespace exactly when both numbers match.
  if (::stat(path.c_str(), &meta) != 0)
    return std::nullopt;
  return owner::unix::Identity{static_cast<std::uint64_t>(meta.st_dev),
                               static_cast<std::uint64_t>(meta.st_ino)};
}

bool shares_namespaces(std::uint32_t pid) {
  for (std::string_view kind : {"user", "mnt", "pid"}) {
    auto ours = namespace_of("self", kind);
    auto theirs = namespace_of(std::to_string(pid), kind);
    // A namespace that cannot be read counts as a different one, so a caller that is gone or
    // hidden is treated as an outsider.
    if (!ours || !theirs || *ours != *theirs)
      return false;
  }
  return true;
}

} // namespace grants

namespace {

// One request line read a message at a time, each with room for one descriptor: the owner's
// terminal, when the caller sent one. More than one, a cut-off control message or anything but
// a terminal leaves the request without one.
struct Read {
  std::string line;
  owner::Fd terminal;
  // Once set it stays set, so after a bad descriptor a good one in a later message is not taken.
  bool spoiled = false;
};

// Collects the descriptors of one message into the request. It is called for each message
// received, and the rules on one terminal hold across all of them.
void took(Read& read, msghdr& message) {
  for (cmsghdr* control = CMSG_FIRSTHDR(&message); control;
       control = CMSG_NXTHDR(&message, control)) {
    if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_RIGHTS)
      continue;
    // The length counts the header as well. On 64-bit Linux that header takes 16 bytes, so a
    // length of 20 means one descriptor and 24 means two.
    std::size_t count = (control->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(control) + i * sizeof(int), sizeof fd);
      // The kernel has already opened the descriptor in this process, so each goes into an
      // owner::Fd first, also one that is about to be turned down.
      owner::Fd given(fd);
      if (read.terminal || read.spoiled || !::isatty(given.get()))
        read.spoiled = true;
      else
        read.terminal = std::move(given);
    }
  }
  if ((message.msg_flags & MSG_CTRUNC) != 0)
    read.spoiled = true;
  // Drops a terminal accepted earlier too, since with a second descriptor it is no longer clear
  // which one the caller meant.
  if (read.spoiled)
    read.terminal = owner::Fd();
}

asio::awaitable<std::expected<Read, local::LocalError>>
read_request(local::Connection& connection) {
  auto& stream = connection.stream();
  // One deadline for the whole request. The loop reads its expiry again for each wait, so a caller
  // that sends its line in small pieces does not gain time with each piece.
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(
                               std::chrono::nanoseconds(local::request_timeout)));
  timer.async_wait([](boost::system::error_code) {});
  Read read;
  std::array<char, local::line::buffer_size> buffer{};
  for (;;) {
    iovec vector{buffer.data(), buffer.size()};
    // Buffer and header are set up afresh for each message, because recvmsg overwrites the control
    // length and the flags. Because of alignment the room for one descriptor holds two on 64-bit
    // Linux, which is why took() counts them instead of expecting one.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    // MSG_DONTWAIT keeps the executor's thread from blocking when nothing is there, and
    // MSG_CMSG_CLOEXEC keeps a received terminal from being inherited by programs this process
    // executes.
    ssize_t got = ::recvmsg(stream.native_handle(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (timer.expiry() <= asio::steady_timer::clock_type::now())
        co_return std::unexpected(local::LocalError::no_request());
      // Waits for whichever comes first, more data or the shared deadline; index 1 below is the
      // deadline.
      asio::steady_timer slice(co_await asio::this_coro::executor, timer.expiry());
      auto ready = co_await (
          stream.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable)) ||
          slice.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (ready.index() == 1)
        co_return std::unexpected(local::LocalError::no_request());
      continue;
    }
    if (got < 0)
      co_return std::unexpected(local::LocalError::socket_failed(owner::IoError::last()));
    // Must come before the checks that leave the loop, since the terminal may arrive with the very
    // message that completes the line.
    took(read, message);
    // The caller closed its side. What was read so far goes on to the parser, even without a
    // newline.
    if (got == 0)
      break;
    read.line.append(buffer.data(), static_cast<std::size_t>(got));
    if (auto end = read.line.find('\n'); end != std::string::npos) {
      // Keeps the newline and drops whatever follows it: a connection carries one request.
      read.line.resize(end + 1);
      break;
    }
    // Checked while reading, so a line without an end cannot grow the string much beyond the limit
    // plus one buffer.
    if (read.line.size() > local::line::limit)
      co_return std::unexpected(local::LocalError::too_large());
  }
  // A line that ended in its last message left the loop before the check above, so it is measured
  // here. The newline counts: as many characters as the limit allows plus a newline are one too
  // many.
  if (read.line.size() > local::line::limit)
    co_return std::unexpected(local::LocalError::too_large());
  co_return read;
}

// The terminal's device number, as the kernel gives it in a process's tty_nr.
std::optional<std::int32_t> device_of(int terminal) {
  unsigned int device = 0;
  if (::ioctl(terminal, TIOCGDEV, &device) != 0)
    return std::nullopt;
  // The ioctl gives an unsigned number and the process entry a signed one; the cast makes the two
  // comparable.
  return static_cast<std::int32_t>(device);
}

constexpr std::string_view stopped_by_owner =
    "the Corvane runner is stopped from your own terminal, not from inside an engine session";
// Declining or removing asks for no presence, so only the owner's caller check stands before
// an engine that would hide an approval from its owner or revoke a root.
constexpr std::string_view changed_by_owner = "the Corvane runner changes its approvals from your "
                                              "own terminal, not from inside an engine session";

} // namespace

// Decides whether the caller counts as the owner: it must share this daemon's namespaces, and
// neither it nor an ancestor may be an engine. Whatever cannot be read or followed to the end
// gives false.
bool Granting::owner_calls(std::uint32_t pid, const Ancestry&) const {
  if (!grants::shares_namespaces(pid))
    return false;
  // The paths of the engines in use add to the check by name, which alone would miss an engine
  // running under another name.
  std::vector<std::filesystem::path> programs;
  const auto engines = state_.engines();
  for (const auto& engine : *engines)
    programs.push_back(engine.path);
  // The walk is read afresh here and must reach the first process whole: a walk cut short
  // could hide an engine above the cut.
  std::uint32_t at = pid;
  // Looks at no more than ancestor_limit + 1 processes, the caller being the first. A longer chain
  // falls out of the loop and is refused.
  for (std::size_t steps = 0; steps <= process::ancestor_limit; ++steps) {
    auto stat = process::linux::proc_stat(at);
    if (!stat)
      return false;
    if (process::is_engine_name(stat->comm))
      return false;
    if (!programs.empty() && process::runs_one_of(at, stat->parent, programs))
      return false;
    // The next step would be process 1 or none at all, so the chain is complete. For a caller 4000
    // under a shell 3990 under a terminal program 2100 under process 1, the third step returns
    // true.
    if (stat->parent <= 1)
      return true;
    at = stat->parent;
  }
  return false;
}

// Serves one connection: read and parse, work out who calls and from which terminal, run the
// request on the blocking pool, answer, and only then carry out a stop.
asio::awaitable<void> Granting::answer_grant(local::Connection connection, Ancestry ancestry) {
  auto read = co_await read_request(connection);
  // Brings a failed read and a line that does not parse into one result, so both are refused in
  // the same way.
  std::expected<protocol::GrantRequest, local::LocalError> request =
      read ? local::line::parsed<protocol::GrantRequest>(read->line)
           : std::expected<protocol::GrantRequest, local::LocalError>(
                 std::unexpected(std::move(read.error())));
  if (!request) {
    auto refused = co_await connection.refuse(request.error());
    if (!refused)
      state_.home().log(fmt::format("a grant request failed: {}", refused.error().message()));
    co_return;
  }
  bool owner = false;
  // Holds bare descriptor numbers. `read` and `connection` own them and stay in this frame while
  // the job is awaited, which keeps the numbers valid for as long as grant() may ask at the
  // terminal.
  std::optional<trust::presence::Terminal> terminal;
  // Without a process id the caller is simply not the owner and has no terminal. The request still
  // runs, and the operations open to other callers are answered.
  if (auto pid = connection.pid(); pid && *pid > 0) {
    owner = owner_calls(static_cast<std::uint32_t>(*pid), ancestry);
    if (owner && read->terminal) {
      auto stat = process::linux::proc_stat(static_cast<std::uint32_t>(*pid));
      auto device = device_of(read->terminal.get());
      // The terminal is the caller's controlling one, and the caller is its foreground job.
      if (stat && device && *device == stat->terminal && stat->group == stat->foreground)
        terminal =
            trust::presence::Terminal{read->terminal.get(), connection.stream().native_handle()};
    }
  }
  // The job holds the state, which owns this service, for as long as it runs.
  auto job = [self = state_.shared_from_this(), this, request = std::move(*request), terminal,
              owner] { return grant(request, terminal, owner); };
  // grant() reads files and may wait for a person at the terminal, so it must not hold up the
  // executor.
  auto done = co_await process::on_pool(state_.blocking(), std::move(job));
  protocol::GrantAnswer answer;
  if (done)
    answer = std::move(*done);
  else
    answer.outcome = protocol::GrantAnswer::Refused{done.error().message()};
  // Read before the answer is moved into the write.
  const bool stopping = std::holds_alternative<protocol::GrantAnswer::Stopping>(answer.outcome);
  auto written = co_await connection.answer(std::move(answer));
  if (!written)
    state_.home().log(fmt::format("a grant answer failed: {}", written.error().message()));
  // Comes after the write, so that the caller hears about the stop before the daemon goes. A
  // failed write does not prevent it: state_.stop() has already run by then.
  if (stopping)
    state_.signal_stop();
}

// Carries out one request against a single snapshot of the laws. Operations that ask at a terminal
// are handed `terminal`, which is set only for a caller that passed the owner check; those that
// ask nothing test `owner` themselves.
protocol::GrantAnswer Granting::grant(const protocol::GrantRequest& request,
                                      const std::optional<trust::presence::Terminal>& terminal,
                                      bool owner) {
  using Answer = protocol::GrantAnswer;
  using Request = protocol::GrantRequest;
  // The local keeps the snapshot alive, since `held` refers into it. A refresh meanwhile puts a
  // new one in force and leaves this one unchanged.
  auto snapshot = state_.laws();
  const auto& held = *snapshot->grants();
  // What can be approved comes from two places, the harness in force and the rules held. Pending,
  // Approve and Decline work on this same list, so a pin shown by one is found by the others.
  std::vector<trust::Executable> executables = trust::executables(snapshot->harness());
  for (auto& rule : state_.rules().held())
    executables.emplace_back(std::move(rule));
  auto refused = [](const TrustError& error) { return Answer{Answer::Refused{error.message()}}; };
  auto refused_text = [](std::string_view text) {
    return Answer{Answer::Refused{std::string(text)}};
  };
  // A relative folder would be placed in the daemon's own working folder, which the owner never
  // named.
  auto relative = [](const std::filesystem::path& folder) {
    return folder.is_relative()
               ? std::optional(TrustError(TrustError::Kind::NotFolder, trust::shown_path(folder)))
               : std::nullopt;
  };
  Answer answer;
  std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, Request::Pending>) {
          Answer::Pending listed;
          for (const auto& executable : state_.grantor().pending(executables, held))
            listed.items.push_back({executable.pin(), executable.display()});
          answer.outcome = std::move(listed);
        } else if constexpr (std::is_same_v<Op, Request::Approve>) {
          // Looked up before anything is asked: an unknown pin is refused here, and the item found
          // supplies the text for the answer.
          auto chosen = state_.grantor().chosen(executables, held, op.pin);
          if (!chosen) {
            answer = refused(chosen.error());
            return;
          }
          auto admitted = state_.grantor().admit(executables, held, op.pin, terminal);
          // outcome() only wants to know whether it worked, so the admitted value is dropped and
          // an error is passed on.
          answer = grants::outcome(admitted ? std::expected<void, TrustError>()
                                            : std::unexpected(admitted.error()),
                                   chosen->display());
        } else if constexpr (std::is_same_v<Op, Request::Decline>) {
          if (!owner) {
            answer = refused_text(changed_by_owner);
            return;
          }
          auto declined = state_.grantor().decline(executables, held, op.pin);
          if (declined)
            answer.outcome = Answer::Declined{declined->display()};
          else
            answer = refused(declined.error());
        } else if constexpr (std::is_same_v<Op, Request::AddRoot>) {
          if (auto error = relative(op.folder)) {
            answer = refused(*error);
            return;
          }
          // The root that root_of gives, not the folder as it was sent, is what gets added and
          // what the answer shows.
          auto root = trust::grants::root_of(op.folder, state_.places(), state_.home());
          if (!root) {
            answer = refused(root.error());
            return;
          }
          auto added = state_.grantor().add_root(*root, state_.places(), terminal);
          answer = grants::outcome(
              added ? std::expected<void, TrustError>() : std::unexpected(added.error()),
              fmt::format("Let Corvane run sessions under {}", trust::shown_path(*root)));
        } else if constexpr (std::is_same_v<Op, Request::RemoveRoot>) {
          if (!owner) {
            answer = refused_text(changed_by_owner);
            return;
          }
          if (auto error = relative(op.folder)) {
            answer = refused(*error);
            return;
          }
          // Works on the folder as the caller wrote it, without the step through root_of that
          // adding takes.
          auto removed = state_.grantor().remove_root(held, op.folder);
          // outcome() does not fit here, because success is reported as Removed with what was
          // removed.
          if (removed)
            answer.outcome = Answer::Removed{*removed};
          else if (removed.error().kind() == TrustError::Kind::NeedsRoot)
            answer.outcome = Answer::NeedsRoot{
                fmt::format("Stop Corvane running sessions under {}", trust::shown_path(op.folder)),
                removed.error().text()};
          else
            answer = refused(removed.error());
        } else if constexpr (std::is_same_v<Op, Request::Roots>) {
          Answer::Roots roots;
          for (const auto& root : held.roots)
            roots.roots.push_back(root);
          answer.outcome = std::move(roots);
        } else if constexpr (std::is_same_v<Op, Request::Trees>) {
          answer.outcome = Answer::Trees{state_.credentials()->current().machine_id,
                                         code::tree::trees(held)};
        } else if constexpr (std::is_same_v<Op, Request::ApproveLayer>) {
          std::string text = fmt::format("Let driven Codex runs load the project layer {}",
                                         trust::shown_path(op.folder));
          // Used for both steps below, so that an error that needs root keeps the description of
          // the request, whether it came from the path or from the admission.
          auto needs_root = [&](const TrustError& error) {
            if (error.kind() == TrustError::Kind::NeedsRoot)
              return Answer{Answer::NeedsRoot{text, error.text()}};
            return refused(error);
          };
          if (auto error = relative(op.folder)) {
            answer = refused(*error);
            return;
          }
          auto path = grants::layer_at(op.folder, state_.places(), state_.home().path(),
                                       owner::unix::account_home());
          if (!path) {
            answer = needs_root(path.error());
            return;
          }
          auto layer = state_.grantor().admit_layer(*path, terminal);
          if (!layer) {
            answer = needs_root(layer.error());
            return;
          }
          // Shows the layer as it was admitted, not the text prepared from the folder that was
          // sent.
          answer.outcome = Answer::Granted{trust::Executable(*layer).display()};
        } else if constexpr (std::is_same_v<Op, Request::Stop> ||
                             std::is_same_v<Op, Request::StopWhenIdle>) {
          if (!owner) {
            answer = refused_text(stopped_by_owner);
            return;
          }
          // Closed to new turns in the same step that finds none running, so no run order
          // slips in between the look and the stop.
          if constexpr (std::is_same_v<Op, Request::StopWhenIdle>) {
            // The error is the number of running turns, which the caller gets back as Busy. A
            // plain Stop skips this look and stops in spite of running turns.
            if (auto idle = state_.runs().close_if_idle(); !idle) {
              answer.outcome = Answer::Busy{static_cast<std::uint64_t>(idle.error())};
              return;
            }
          }
          // Only begins the stop. The notice that ends the daemon follows in answer_grant(), once
          // the answer has been written.
          state_.stop();
          answer.outcome = Answer::Stopping{};
        } else if constexpr (std::is_same_v<Op, Request::Status>) {
          auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::system_clock::now().time_since_epoch());
          auto facts = health::Facts::of(state_, static_cast<std::uint64_t>(since_epoch.count()));
          protocol::RunnerStatus status;
          status.machine = state_.credentials()->current().machine_id;
          status.version = facts.version;
          status.connected = facts.link_connected;
          status.last_heard_age = facts.last_heard_age;
          status.running = facts.running;
          status.sessions = state_.runs().sessions(listed_sessions);
          // Two kinds of grant are added up here: with three approvals and two admitted entries
          // the status says five.
          status.approvals = held.approvals.size() + held.admitted.size();
          status.roots = held.roots.size();
          status.draining = state_.runs().draining();
          answer.outcome = Answer::Status{std::move(status)};
        } else {
          // Takes each operation without a branch above. Such a type must have a `word`, or this
          // does not compile.
          answer.outcome = Answer::Refused{fmt::format(
              "this Corvane runner does not answer \"{}\" on the grant socket yet", Op::word)};
        }
      },
      request.op);
  // These two outcomes are the ones that changed the store. Refreshing before the return means
  // that a caller who reads "granted" can rely on the new laws being in force already.
  if (std::holds_alternative<Answer::Granted>(answer.outcome) ||
      std::holds_alternative<Answer::Removed>(answer.outcome))
    refresh();
  return answer;
}

// Reads the store again and puts laws with its grants in force. Nothing is edited in place: the
// current laws are copied with new grants, and holders of an older snapshot keep theirs.
void Granting::refresh() {
  // Held from the stamp to the store at the end, so that of two refreshes the slower one cannot
  // put older grants over newer ones.
  std::lock_guard refreshing(state_.in_force().writing());
  const auto& home = state_.home();
  const auto& store = state_.boundary().store();
  // The stamp is taken before the load. A change between the two is then seen as a difference by
  // the next refresh_if_changed(); taken afterwards, the stamp would hide it.
  state_.stamp_store(store->stamp());
  auto loaded = store->load();
  if (const auto& loaded_hook = state_.seams().grants_loaded)
    loaded_hook();
  // Stays empty when the load fails, and is put in force all the same: an unreadable store means
  // no grants, not the old ones.
  trust::grants::Grants grants;
  if (!loaded) {
    home.log(fmt::format("no grant holds, the store is refused: {}", loaded.error().message()));
  } else {
    grants = std::move(*loaded);
    for (const auto& refusal : grants.roots_held_apart(state_.places(), home))
      home.log(fmt::format("a stored root is not in force: {}", refusal.message()));
    trust::grants::refreshed(home, grants, state_.grantor().kept());
  }
  // Read under the writer lock, so the other parts of the laws are carried over from the latest
  // version.
  auto now = state_.laws();
  state_.in_force().store(std::make_shared<const InForce>(
      now->granted(std::make_shared<const trust::grants::Grants>(std::move(grants)))));
}

// A cheap look that loads nothing while the stamp is the one kept by the last refresh. It catches
// changes to the store that did not come through grant().
void Granting::refresh_if_changed() {
  auto now = state_.boundary().store()->stamp();
  if (now == state_.store_stamp())
    return;
  refresh();
}

// Narrows the stored grants to fit the harness in force, and refreshes only when something was
// narrowed.
void Granting::ratchet() {
  auto now = state_.laws();
  bool narrowed = false;
  {
    // The narrowings are written under the packaging write lock, which refuses them once the
    // runner stops; the refresh takes the laws' writer lock, so it runs after this is let go.
    auto held = state_.writes().hold();
    // The flag is set inside the block and used after it, which lets the write lock go before
    // refresh() takes the other one. The two are thus not held together here.
    narrowed = trust::grants::ratchet(state_.home(), *now->grants(), now->harness().stdio_servers(),
                                      state_.grantor().kept(), held.stopping());
  }
  if (narrowed)
    refresh();
}

} // namespace corvane::daemon
