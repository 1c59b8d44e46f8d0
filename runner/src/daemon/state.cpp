/*
 * Builds the daemon's shared state from what it was started with and holds the operations the
 * header leaves undefined. The constructor fills the empty seams, puts a harness in force with no
 * grants yet and teaches the mirror the settings of the harness's servers. Afterwards the grant
 * store's stamp is read and written under its own lock. Ending is in two parts: `signal_stop`
 * wakes whoever waits on the notice, and `stop` tells the running work to end.
 */
#include "daemon/state.hpp"

#include <fmt/format.h>

#include "guard/laws/evaluator/thread.hpp"
#include "moment/waits.hpp"
#include "text/text.hpp"

namespace corvane::daemon {

namespace {

// How long after a declined approval no new one starts.
constexpr std::chrono::seconds grant_cool_down{10};

// The seams with prompt gates that post through the cloud client when none was given.
Seams prompted(Seams seams,
               const std::shared_ptr<corvane::cloud::machine::Credentials>& credentials,
               asio::thread_pool& blocking, corvane::cloud::link::Link& link,
               const boundary::Boundary& boundary) {
  // Each seam is filled only when it is empty, so one the caller put in stays.
  if (!seams.cloud)
    seams.cloud = std::make_shared<cloud::Linked>(link);
  if (!seams.box)
    seams.box = boundary.box();
  if (!seams.prompts)
    seams.prompts =
        std::make_shared<hooks::commands::PromptCloud>(credentials, blocking.get_executor());
  return seams;
}

} // namespace

std::chrono::nanoseconds hook_deadline(moment::Moment moment) noexcept {
  return moment::waits_of(moment).daemon;
}

// The row is looked up by moment, engine and event name, where the other overload knows only the
// moment. A payload that names no event passes an empty name.
std::chrono::nanoseconds hook_deadline(const local::protocol::HookRequest& request) noexcept {
  auto event = local::protocol::event_name(request.payload);
  return moment::waits_of(request.moment, text::to_word(request.engine),
                          event ? std::string_view(*event) : std::string_view())
      .daemon;
}

// Members are built in the order the header declares them, whatever this list says. The mirror's
// default initialiser reads `link_`, `stop_notice_`, `blocking_` and `seams_`, so those must stay
// declared above it.
Daemon::Daemon(home::Home home, places::Places places, home::Credential credential,
               std::vector<detect::EngineInfo> engines, boundary::Boundary boundary,
               harness::Harness harness, asio::any_io_executor executor,
               asio::thread_pool& blocking, Seams seams)
    : home_(std::move(home)), places_(std::move(places)),
      credentials_(std::make_shared<corvane::cloud::machine::Credentials>(std::move(credential))),
      engines_(std::make_shared<const std::vector<detect::EngineInfo>>(std::move(engines))),
      boundary_(std::move(boundary)), link_(home_, executor),
      forgetting_(executor, 1), harness_sync_(executor),
      // The grants come in with the first refresh, once the services are wired.
      // The workspace bindings are placed for the user's home once, here.
      in_force_(std::make_shared<const InForce>(
          InForce::made(std::move(harness), std::make_shared<const trust::grants::Grants>(),
                        guard::laws::evaluator::shared, places_.home))),
      grantor_(
          std::make_unique<trust::grantor::Grantor>(boundary_.store(), home_, grant_cool_down)),
      seams_(prompted(std::move(seams), credentials_, blocking, link_, boundary_)),
      stop_notice_(executor, 1), blocking_(blocking), rules_(executor), reporting_(executor),
      profiles_(executor) {
  // The `harness` parameter was moved into `in_force_` and is empty by now, so it is read back
  // from there.
  mirror_->learn(servers_settings(in_force_.load()->harness()));
}

std::vector<std::pair<std::string, std::string>>
servers_settings(const harness::Harness& harness) {
  // The list is flat and keeps repeats: two servers that both set one name give two pairs.
  std::vector<std::pair<std::string, std::string>> settings;
  for (const auto& server : harness.stdio_servers())
    for (const auto& [name, value] : server.env)
      settings.emplace_back(name, value);
  return settings;
}

std::optional<trust::store::Stamp> Daemon::store_stamp() const {
  std::lock_guard hold(store_stamp_lock_);
  return store_stamp_;
}

void Daemon::stamp_store(std::optional<trust::store::Stamp> stamp) {
  std::lock_guard hold(store_stamp_lock_);
  store_stamp_ = std::move(stamp);
}

// The strings are taken by value, so the coroutine's frame owns them until it is resumed.
asio::awaitable<corvane::memory::Delivered>
Daemon::recall(std::string session, engine::Engine engine, std::string query) {
  co_return co_await recall_->recall(std::move(session), engine, std::move(query));
}

// The channel holds one message, and `try_send` on a full one returns false without waiting.
void Daemon::signal_stop() {
  (void)stop_notice_.try_send(boost::system::error_code());
}

void Daemon::stop() {
  home_.log("stopping: asked by this machine's owner");
  // A detection given this flag kills the command it is waiting on and returns no answer for it.
  detection_off_->store(true);
  writes_.stop();
  // The count is of turns told, not of turns ended; nothing here waits for them.
  const std::size_t told = runs_.stop_all();
  home_.log(fmt::format("stopping: {} running turns told to stop", told));
}

} // namespace corvane::daemon
