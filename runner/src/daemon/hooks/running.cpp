/*
 * Runs a gate's handler under a time limit and turns whatever happens into one record. The path
 * goes from `ran`, which holds the clock and the outer guard, through `caught` and `reached` to
 * one of four runners: a sandboxed shell command, an HTTP post, code on the blocking pool, or a
 * prompt judged in the cloud. Each yields the list of things said or a failure, and failures pass
 * through `failed`, where a gate's blocking rule takes effect. Gates marked async take the same
 * path in detached coroutines, and their records go to the mirror.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "clock/clock.hpp"
#include "daemon/hooks/commands.hpp"
#include "daemon/hooks/narrowing.hpp"
#include "guard/laws/evaluator/code.hpp"
#include "ids/ids.hpp"
#include "process/pool.hpp"
#include "sandbox/policy.hpp"
#include "text/text.hpp"

namespace corvane::daemon::hooks::commands {

using namespace asio::experimental::awaitable_operators;
using event::HookOutcome;

namespace {

constexpr std::string_view timer_text = "the time-out ran out";

std::string duration_of(std::chrono::milliseconds span) {
  return text::duration(std::chrono::duration_cast<std::chrono::nanoseconds>(span));
}

// A child that is ended, with its process group, when the run lets go of it. The exit is
// collected and the folder removed on the blocking pool: a killed child that sits in the
// kernel, on a stalled mount say, must not hold up the runtime's thread.
class Ending {
public:
  // The group id is noted now because the child's id may be gone once its exit is collected, while
  // the destructor must still reach the group. It equals the child's id because `started` has the
  // child call setpgid(0, 0) before exec.
  Ending(Started& started, asio::any_io_executor blocking)
      : started_(started), group_(started.child.id()), blocking_(std::move(blocking)) {}
  Ending(const Ending&) = delete;
  Ending& operator=(const Ending&) = delete;
  ~Ending() {
    // The group is killed even after a normal exit, so jobs the command left running in its group
    // end with the run. The negative id addresses the whole group.
    if (group_)
      ::kill(-*group_, SIGKILL);
    auto& child = started_.child;
    // A child without an id has no exit left to collect, so the folder can go at once and no pool
    // job is needed.
    if (!child.id()) {
      remove_scratch(started_.scratch);
      return;
    }
    (void)child.kill(SIGKILL);
    // A job the pool drops unrun leaves the child to be collected when it goes.
    asio::post(blocking_, [child = std::move(child.child()), scratch = started_.scratch]() mutable {
      (void)child.wait();
      // Removal follows the wait so that the child is no longer at work in the folder while it is
      // being deleted.
      remove_scratch(scratch);
    });
  }

private:
  Started& started_;
  std::optional<pid_t> group_;
  asio::any_io_executor blocking_;
};

asio::awaitable<std::expected<void, HookError>>
fed(std::optional<process::AsyncChild::Stream>& pipe, std::string_view payload) {
  if (!pipe)
    co_return std::expected<void, HookError>{};
  auto [error, written] =
      co_await asio::async_write(*pipe, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  // Closing the pipe gives the child its end of input; a command that reads to the end, such as
  // cat, would otherwise wait until the time-out.
  pipe->close(ignored);
  pipe.reset();
  // A broken pipe means that the child closed its input early. A hook may ignore its payload, so
  // its output and exit code still decide.
  if (error && error != asio::error::broken_pipe)
    co_return std::unexpected(HookError::io(error.message()));
  co_return std::expected<void, HookError>{};
}

asio::awaitable<std::expected<std::optional<std::int32_t>, HookError>>
exited(process::AsyncChild& child) {
  auto status = co_await child.wait();
  if (!status)
    co_return std::unexpected(HookError::io(status.error().message()));
  co_return status->code();
}

asio::awaitable<std::expected<SaidList, Failure>> commanded(std::chrono::milliseconds limit,
                                                            const harness::HookGate& gate,
                                                            const Call& call, const Boxed& boxed) {
  auto start = co_await started(boxed, gate.handler.text, call);
  if (!start)
    co_return std::unexpected(
        Failure{fmt::format("it did not start: {}", start.error().message())});
  // Declared after the start result it refers to, so it is destroyed first. From here on each way
  // out, time-out and throw included, kills the group and removes the folder.
  Ending ending(*start, boxed.blocking);
  // The limit starts once the child is running; the time spent on starting it falls under the
  // guard in `ran`.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first side to finish cancels the other. The timer reports its cancellation as a value
  // through as_tuple instead of throwing, and index 1 below means that the timer won.
  auto outcome = co_await (heard(*start, call.payload) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1)
    co_return std::unexpected(Failure{
        fmt::format("it ran past {}: {}", duration_of(limit), timer_text), HookOutcome::TimedOut});
  auto& was = std::get<0>(outcome);
  if (!was)
    co_return std::unexpected(Failure{was.error().message()});
  auto said = said_of(call.moment, *was);
  if (!said)
    co_return std::unexpected(Failure{said.error().message()});
  co_return *said;
}

// No timer is raced here, as the limit goes to the HTTP call itself. The reply must read as JSON,
// unlike a command's output, which is judged together with its exit code.
asio::awaitable<std::expected<SaidList, Failure>> posted_hook(std::chrono::milliseconds limit,
                                                              const harness::HookGate& gate,
                                                              const Call& call,
                                                              const Boxed& boxed) {
  auto body = co_await http::posted(gate.handler.text, call.payload, limit, boxed.net);
  if (!body)
    co_return std::unexpected(Failure{body.error().message()});
  auto said = said_in_json(call.moment, *body);
  if (!said)
    co_return std::unexpected(Failure{said.error().message()});
  co_return *said;
}

// What a code hook's exit report says.
std::expected<SaidList, Failure> read_report(Moment moment, std::chrono::milliseconds limit,
                                             const json::Value& exit) {
  std::string kind;
  if (auto it = exit.find("exit"); exit.is_object() && it != exit.end() && it->is_string())
    kind = it->get<std::string>();
  // A kind that is not empty proves that the report is an object, so the member lookups in this
  // branch need no further check. A missing or null result is a valid answer that says nothing;
  // any other value that is not an object is a failure.
  if (kind == "returned") {
    auto it = exit.find("returned");
    if (it == exit.end() || it->is_null())
      return SaidList{};
    if (!it->is_object())
      return std::unexpected(Failure{"its code returned no hook output object"});
    return said_in_output(moment, *it);
  }
  if (kind == "timed_out")
    return std::unexpected(
        Failure{fmt::format("its code ran past {}", duration_of(limit)), HookOutcome::TimedOut});
  // Every remaining kind counts as a throw, a missing one included; without a text reason the
  // message simply ends after the colon.
  std::string reason;
  if (auto it = exit.find("reason"); exit.is_object() && it != exit.end() && it->is_string())
    reason = it->get<std::string>();
  return std::unexpected(Failure{fmt::format("its code threw: {}", reason)});
}

// The moment's payload as JSON, which code and prompt gates are handed.
std::expected<json::Value, Failure> moment_of(const Call& call) {
  auto input = json::parse(call.payload);
  if (!input)
    return std::unexpected(
        Failure{fmt::format("its moment is not JSON: {}", input.error().message())});
  return std::move(*input);
}

asio::awaitable<std::expected<SaidList, Failure>> coded(std::chrono::milliseconds limit,
                                                        const harness::HookGate& gate,
                                                        const Call& call, const Boxed& boxed) {
  auto input = moment_of(call);
  if (!input)
    co_return std::unexpected(std::move(input.error()));
  // The evaluation blocks, so it runs on the pool with its own copies of source and input. It is
  // handed the limit in microseconds, 1500 ms becoming 1500000, and reports overrunning it as
  // timed_out; the coroutine adds no timer of its own.
  auto code = [source = gate.handler.text, value = std::move(*input),
               micros = std::chrono::duration_cast<std::chrono::microseconds>(limit)]() mutable {
    return guard::laws::evaluator::code_exit(std::move(source), std::move(value), micros);
  };
  auto report = co_await process::on_pool(boxed.blocking, std::move(code));
  if (!report)
    co_return std::unexpected(Failure{report.error().message()});
  co_return read_report(call.moment, limit, *report);
}

asio::awaitable<std::expected<SaidList, Failure>> prompted(std::chrono::milliseconds limit,
                                                           const harness::HookGate& gate,
                                                           const Call& call, const Boxed& boxed) {
  auto input = moment_of(call);
  if (!input)
    co_return std::unexpected(std::move(input.error()));
  json::Value body = json::Value::object();
  body["resourceId"] = gate.id;
  body["prompt"] = gate.handler.text;
  body["moment"] = std::string(moment::to_word(call.moment));
  // A call without a session sends an explicit null, so the member is present either way.
  body["sessionId"] = call.session ? json::Value(*call.session) : json::Value(nullptr);
  body["input"] = std::move(*input);
  // The cap is measured on the whole compact body, so the gate's prompt counts towards it along
  // with the payload. The test comes before the body is moved into the request.
  if (json::compact(body).size() > output_cap)
    co_return std::unexpected(Failure{fmt::format("its moment is past {} bytes", output_cap)});
  if (!boxed.cloud)
    co_return std::unexpected(
        Failure{"the Corvane cloud did not answer: this runner holds no cloud client yet"});
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Building the client and making the call both happen inside the raced post, so the limit covers
  // them together.
  auto answer = co_await (boxed.cloud->post("/machine/hooks/prompt", std::move(body)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (answer.index() == 1)
    co_return std::unexpected(Failure{fmt::format(
        "the Corvane cloud did not judge it within {}: {}", duration_of(limit), timer_text)});
  auto& judged = std::get<0>(answer);
  if (!judged)
    co_return std::unexpected(
        Failure{fmt::format("the Corvane cloud did not answer: {}", judged.error().message())});
  // Anything outside 200 to 299 is a failure. The body's message is quoted if it is text and left
  // empty otherwise, so an odd error body cannot break the report.
  if (judged->status < 200 || judged->status > 299) {
    std::string message;
    if (judged->body.is_object())
      if (auto it = judged->body.find("message"); it != judged->body.end() && it->is_string())
        message = it->get<std::string>();
    co_return std::unexpected(
        Failure{fmt::format("the Corvane cloud answered {}: {}", judged->status, message)});
  }
  if (!judged->body.is_object() || !judged->body.contains("output") ||
      !judged->body["output"].is_object())
    co_return std::unexpected(Failure{"the Corvane cloud answered without a hook output"});
  co_return said_in_output(call.moment, judged->body["output"]);
}

} // namespace

asio::awaitable<std::expected<corvane::cloud::Reply, HookError>>
PromptCloud::post(std::string path, json::Value body) const {
  // Credentials are read and a client is built for every post, so a changed credential takes
  // effect with the next one. Cloud and credential come from the same record and therefore belong
  // together.
  auto record = credentials_->current();
  auto client = co_await corvane::cloud::built(blocking_, record.cloud);
  if (!client)
    co_return std::unexpected(HookError::cloud(client.error().message()));
  std::optional<std::string> bearer = std::move(record.credential);
  std::optional<json::Value> sent = std::move(body);
  auto reply = co_await client->call(corvane::cloud::Method::Post, std::move(path),
                                     std::move(bearer), std::move(sent));
  if (!reply)
    co_return std::unexpected(HookError::cloud(reply.error().message()));
  co_return std::move(*reply);
}

void remove_scratch(const std::filesystem::path& scratch) noexcept {
  // `remove_all` removes a link inside the folder, never what it points at.
  std::error_code ignored;
  // Errors are dropped because the callers are destructors and a pool job, which have nobody to
  // report them to.
  std::filesystem::remove_all(scratch, ignored);
}

// The order matters: the folder must exist before the policy is made for it, and the policy before
// the sandbox can wrap the command. On success the caller owns both child and folder and must end
// them, which `commanded` does through `Ending`.
asio::awaitable<std::expected<Started, HookError>>
started(const Boxed& boxed, std::string_view line, const Call& call) {
  std::error_code error;
  auto base = std::filesystem::temp_directory_path(error);
  if (error)
    co_return std::unexpected(HookError::io(error.message()));
  auto scratch = base / fmt::format("corvane-hook-{}", ids::uuid_text());
  // A plain mkdir fails when the name is already taken, so a folder somebody else made is not
  // adopted. Mode 0700 keeps other users out.
  if (::mkdir(scratch.c_str(), 0700) != 0)
    co_return std::unexpected(
        HookError::io(std::error_code(errno, std::generic_category()).message()));
  // The folder goes with every way out but a started child, a throw from the box included.
  struct Unkept {
    const std::filesystem::path& folder;
    bool kept = false;
    ~Unkept() {
      if (!kept)
        remove_scratch(folder);
    }
  } unkept{scratch};
  auto policy = sandbox::Policy::for_command(scratch, boxed.places, boxed.home);
  if (!policy)
    co_return std::unexpected(HookError::box(policy.error().message()));
  // Session and folder are handed over as empty text when the call has none, so a hook script
  // finds the same names each time.
  sandbox::Handoff handoff = {
      {"CORVANE_ENGINE", std::string(engine::to_word(call.engine))},
      {"CORVANE_MOMENT", std::string(moment::to_word(call.moment))},
      {"CORVANE_SESSION", call.session.value_or("")},
      {"CORVANE_TOOL", call.tool},
      {"CORVANE_FOLDER", call.folder.value_or("")},
  };
  // Without a sandbox the command is refused; there is no path here that runs it unconfined.
  if (!boxed.sandbox)
    co_return std::unexpected(HookError::no_box());
  auto command =
      boxed.sandbox->command(*policy, "/bin/sh", {"-c", std::string(line)}, std::move(handoff));
  if (!command)
    co_return std::unexpected(HookError::box(command.error().message()));
  // The command works in the policy's first writable path, so that list must not be empty. The
  // setpgid step runs in the child before exec and makes it the leader of a new group, which
  // `Ending` relies on; had it stayed in the runner's group, a group kill could not single it out.
  // A failure comes back as errno.
  command->command()
      .current_dir(policy->writes.front())
      .stdin_from(process::Stdio::piped())
      .stdout_to(process::Stdio::piped())
      .stderr_to(process::Stdio::piped())
      .before_exec([] { return ::setpgid(0, 0) == 0 ? 0 : errno; });
  auto child = command->spawn(co_await asio::this_coro::executor);
  if (!child)
    co_return std::unexpected(HookError::io(child.error().message()));
  // The path is copied, not moved, because `unkept` still refers to it. The flag is set once the
  // result exists, so a throw while building it still removes the folder.
  Started out{std::move(*child), scratch};
  unkept.kept = true;
  co_return out;
}

// Keeps at most output_cap bytes of a stream but reads it to its end. A missing pipe reads as
// empty text, and a read error discards what was gathered.
asio::awaitable<std::expected<std::string, HookError>>
bounded(std::optional<process::AsyncChild::Stream>& pipe) {
  if (!pipe)
    co_return std::string();
  std::string kept(output_cap, '\0');
  std::size_t filled = 0;
  while (filled < kept.size()) {
    auto [error, n] =
        co_await pipe->async_read_some(asio::buffer(kept.data() + filled, kept.size() - filled),
                                       asio::as_tuple(asio::use_awaitable));
    // The count is added before the error is looked at, so bytes delivered along with an end or
    // error are not lost from the tally.
    filled += n;
    if (error == asio::error::eof)
      break;
    if (error)
      co_return std::unexpected(HookError::io(error.message()));
  }
  kept.resize(filled);
  // With the cap reached, the rest is read and thrown away; otherwise a child with more to say
  // would block on a full pipe and not exit. Output of exactly the cap also comes here and finds
  // the end at the first read.
  if (filled == output_cap) {
    std::array<char, drain_buffer> waste;
    for (;;) {
      auto [error, n] =
          co_await pipe->async_read_some(asio::buffer(waste), asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::eof)
        break;
      if (error)
        co_return std::unexpected(HookError::io(error.message()));
    }
  }
  // The cut at the cap can fall inside a multi-byte character, so the bytes are made into valid
  // text only afterwards.
  co_return text::lossy_utf8(kept);
}

asio::awaitable<std::expected<Heard, HookError>> heard(Started& running, std::string_view payload) {
  auto& child = running.child;
  // All four must run at once. Were the payload written first, a child that fills its output pipe
  // before reading its input would block while the runner blocks on writing. Errors come back as
  // values, so one of them does not cut the others short. The wait also lasts as long as any
  // process holds an output pipe open, even after the child itself has exited; the caller's timer
  // bounds that.
  auto [input, out, err, code] =
      co_await (fed(child.stdin_pipe(), payload) && bounded(child.stdout_pipe()) &&
                bounded(child.stderr_pipe()) && exited(child));
  if (!input)
    co_return std::unexpected(input.error());
  if (!code)
    co_return std::unexpected(code.error());
  if (!out)
    co_return std::unexpected(out.error());
  if (!err)
    co_return std::unexpected(err.error());
  co_return Heard{std::move(*out), std::move(*err), *code};
}

asio::awaitable<std::expected<SaidList, Failure>> reached(std::chrono::milliseconds limit,
                                                          const harness::HookGate& gate,
                                                          const Call& call, const Boxed& boxed) {
  // An unreadable matcher lets its gate through in `matches_matcher`, so this is where it is
  // stopped: the gate fails with the reason before its handler starts.
  if (auto why = narrowing::unreadable(gate))
    co_return std::unexpected(Failure{std::move(*why)});
  switch (gate.handler.kind) {
  case harness::HookHandler::Kind::Command:
    co_return co_await commanded(limit, gate, call, boxed);
  case harness::HookHandler::Kind::Http:
    co_return co_await posted_hook(limit, gate, call, boxed);
  case harness::HookHandler::Kind::Code:
    co_return co_await coded(limit, gate, call, boxed);
  case harness::HookHandler::Kind::Prompt:
    co_return co_await prompted(limit, gate, call, boxed);
  }
  // Reached for a kind value outside the four cases; a coroutine that ran off its end here would
  // return no result.
  co_return std::unexpected(Failure{"its handler is of no known kind"});
}

namespace {

// The start time and subject are fixed before the handler runs, so a failed run still tells when
// it began and what it was about.
Ran begun(const harness::HookGate& gate, const Call& call) {
  Ran record;
  record.id = gate.id;
  record.name = gate.name;
  record.at = clock::now();
  record.handler = std::string(kind_name(gate.handler.kind));
  record.subject = subject_of(call.payload);
  return record;
}

} // namespace

Ran failed(const harness::HookGate& gate, const Call& call, const Boxed& boxed, Ran record,
           Failure failure) {
  // Logged before the text is moved into the record, since the move leaves the failure's text
  // unspecified.
  boxed.home.log(fmt::format("the Corvane {} hook {} could not answer at {}: {}", record.handler,
                             gate.id, moment::to_word(call.moment), failure.text));
  record.failure = std::move(failure.text);
  record.outcome = failure.outcome;
  // The blocking rule counts at these four moments alone. A gate set to block that times out
  // before a tool call adds a block to what was said; the same failure at session start leaves
  // just the log line and the recorded failure.
  if (gate.on_failure == harness::HookFailure::Block &&
      (call.moment == Moment::Prompt || call.moment == Moment::BeforeTool ||
       call.moment == Moment::Permission || call.moment == Moment::TurnEnd))
    record.said.push_back(
        {Said::Kind::Block,
         fmt::format("The hook {}: could not answer, and its rule is to block when it fails.",
                     gate.name.empty() ? std::string("Corvane hook") : gate.name)});
  return record;
}

// Serves a caller that caught a throw and has no record in hand: it begins a fresh one, so the
// time noted is that of the failure, not of the run's start.
Ran threw(const harness::HookGate& gate, const Call& call, const Boxed& boxed,
          std::string_view what) {
  return failed(gate, call, boxed, begun(gate, call),
                Failure{fmt::format("its run failed: {}", what)});
}

namespace {

// `reached`, with a throw taken as the run's failure: raced against the guard, a throw would
// otherwise count for nothing until the guard ran out.
asio::awaitable<std::expected<SaidList, Failure>> caught(std::chrono::milliseconds limit,
                                                         const harness::HookGate& gate,
                                                         const Call& call, const Boxed& boxed) {
  std::string what;
  try {
    co_return co_await reached(limit, gate, call, boxed);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "an exception of no standard type";
  }
  // Built after the handlers, so both kinds of throw end in the same failure and go through the
  // gate's failure rule like any other.
  co_return std::unexpected(Failure{fmt::format("its run failed: {}", what)});
}

} // namespace

asio::awaitable<Ran> ran(const harness::HookGate& gate, const Call& call, const Boxed& boxed) {
  Ran record = begun(gate, call);
  // The duration comes from the steady clock, which a change of the system time does not disturb;
  // the record's own time is taken separately in `begun`.
  auto began = std::chrono::steady_clock::now();
  auto limit = effective_timeout(gate, call.moment);
  // This outer guard covers what the runners leave untimed, such as starting the command or
  // waiting for a free pool thread. Its span is derived from the limit and the moment, while the
  // message below names the gate's limit.
  asio::steady_timer guard(co_await asio::this_coro::executor, guard_of(limit, call.moment));
  // If the guard wins, the run is cancelled and its frame unwinds, which for a command also
  // destroys `Ending` and so kills the process group.
  auto result = co_await (caught(limit, gate, call, boxed) ||
                          guard.async_wait(asio::as_tuple(asio::use_awaitable)));
  std::expected<SaidList, Failure> said =
      result.index() == 0
          ? std::move(std::get<0>(result))
          : std::unexpected(
                Failure{fmt::format("it ran past {}", duration_of(limit)), HookOutcome::TimedOut});
  auto spent = std::chrono::steady_clock::now() - began;
  // Part milliseconds are cut off, so 1999.6 ms is recorded as 1999. The floor of 0 keeps a
  // negative count from turning into a huge unsigned one.
  record.ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()));
  if (said) {
    record.said = std::move(*said);
    record.outcome = HookOutcome::Answered;
    co_return record;
  }
  // Time spent is set before this point, so failed and timed-out runs carry their duration too.
  co_return failed(gate, call, boxed, std::move(record), std::move(said.error()));
}

namespace {

// One background gate's run; the copies live in the frame.
asio::awaitable<void> background(harness::HookGate gate, Call call, Boxed boxed,
                                 std::shared_ptr<Mirror> mirror) {
  // A background gate's answer comes too late to steer the call, so its record goes to the mirror
  // and nowhere else. Without a session or a mirror the record is dropped, though a failure has
  // still been logged.
  auto record = co_await ran(gate, call, boxed);
  if (call.session && mirror)
    mirror->act(*call.session, event_of(record, call.moment, call.engine));
}

} // namespace

// Starts the async gates and returns without waiting for any of them; the others are skipped here.
// Each coroutine takes gate, call and box by value, so the caller may let go of its own, but
// whatever the box merely refers to must outlive the runs.
void run(const std::vector<harness::HookGate>& gates, const Call& call, const Boxed& boxed,
         std::shared_ptr<Mirror> mirror, const asio::any_io_executor& executor) {
  for (const auto& gate : gates) {
    if (!gate.async)
      continue;
    asio::co_spawn(executor, background(gate, call, boxed, mirror), asio::detached);
  }
}

} // namespace corvane::daemon::hooks::commands
