/*
 * Makes the sandbox boundary in two ways, for the daemon command and for the desktop app, which
 * differ in the box but share one kind of grant store.
 */
#include "daemon/waiting.hpp"

#include <algorithm>

#include "sandbox/srt.hpp"
#include "trust/presence/typed.hpp"
#include "trust/store/sealed.hpp"

namespace corvane::daemon {

namespace boundary {

namespace {

std::shared_ptr<trust::store::Store> sealed_at_the_terminal(const home::Home& home) {
  using trust::presence::typed::Typed;
  return std::make_shared<trust::store::sealed::Sealed<Typed>>(home, Typed(home.path()));
}

} // namespace

Boundary Boundary::for_this_machine(const home::Home& home,
                                    std::optional<std::filesystem::path> runtime,
                                    sandbox::Vet vet) {
  Boundary made;
  // The box gets a copy of `runtime`, so this must come before the move into `chosen_`.
  made.box_ = sandbox::for_this_machine(home, runtime, std::move(vet));
  made.chosen_ = std::move(runtime);
  made.store_ = sealed_at_the_terminal(home);
  return made;
}

// `chosen_` stays empty, as the app passes no runtime.
Boundary Boundary::for_the_app(const home::Home& home) {
  Boundary made;
  made.box_ = sandbox::for_the_app(home);
  made.store_ = sealed_at_the_terminal(home);
  return made;
}

} // namespace boundary

} // namespace corvane::daemon
