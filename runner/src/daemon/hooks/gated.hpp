#pragma once

// The hook-gate step of a hook answer: the moment's admitted gates that fire for the call are
// run, the background ones detached and the others awaited together, and what they said is
// folded for the answer.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/hooks/commands.hpp"
#include "daemon/in_force.hpp"
#include "engine/hook.hpp"
#include "harness/within.hpp"

namespace corvane::daemon::hooks {

// One hook call at the gate step.
struct Hooked {
  engine::hook::Call call;
  std::optional<std::string> session; // the session's public id, once known
  std::optional<std::string> folder;  // the session's working folder
};

struct Gated {
  commands::Settled settled;
  std::vector<commands::Ran> runs; // the awaited gates', in gate order
};

// Runs the gates of `laws` for the call at `site`. Every awaited run's event goes to `mirror`
// when the session is known. When `settled.answer.decision` is deny, the hook answers with it
// (ending a driven turn first when `settled.ends`) and skips the moment's own step, but at
// turn-end, whose step takes the result; otherwise at before-tool and permission
// `settled.ruling` goes to the tool guard.
[[nodiscard]] boost::asio::awaitable<Gated> gated(const in_force::InForce& laws,
                                                  const harness::Site& site, const Hooked& call,
                                                  const commands::Boxed& boxed,
                                                  std::shared_ptr<commands::Mirror> mirror);

// The moment's own step: given the gates' result (their ruling goes to the tool guard at
// before-tool and permission), it answers the engine.
using Step = std::function<boost::asio::awaitable<local::protocol::HookAnswer>(const Gated&)>;

// The hook's answer after its gates: their deny stands and the step is skipped, `ends_turn`
// called first when a gate ended the turn; at turn-end the step always runs and takes the
// result. Otherwise the step answers, with the gates' context after its own.
[[nodiscard]] boost::asio::awaitable<local::protocol::HookAnswer>
answered_after(const Gated& gated, moment::Moment moment, const Step& step,
               const std::function<void()>& ends_turn);

} // namespace corvane::daemon::hooks
