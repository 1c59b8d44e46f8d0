// Hook answering as the daemon core reaches it. The engine hook handling (sessions, the
// harness's hook gates, the tool guard, turn-end judgement) is not carried by this build, so
// no law is checked here: every hook gets the fail-safe its moment gets when no answer comes in
// time, and nothing passes as if the laws had been checked.

#include "daemon/daemon.hpp"

// GCC 12 misreads how Asio allocates coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::daemon {

asio::awaitable<local::protocol::HookAnswer> Daemon::answered(moment::Moment moment, engine::Engine,
                                                              const json::Value&,
                                                              const Ancestry& ancestry,
                                                              std::shared_ptr<const InForce> laws) {
  co_return fail_safe(moment, ancestry, *laws);
}

} // namespace corvane::daemon
