#include "daemon/waiting.hpp"

#include <algorithm>

#include "sandbox/srt.hpp"
#include "trust/presence/typed.hpp"
#include "trust/store/sealed.hpp"

namespace corvane::daemon {

namespace boundary {

Boundary Boundary::for_this_machine(const home::Home& home,
                                    std::optional<std::filesystem::path> runtime,
                                    sandbox::Vet vet) {
  Boundary made;
  made.box_ = sandbox::for_this_machine(home, runtime, std::move(vet));
  made.chosen_ = std::move(runtime);
  using trust::presence::typed::Typed;
  made.store_ = std::make_shared<trust::store::sealed::Sealed<Typed>>(home, Typed(home.path()));
  return made;
}

} // namespace boundary

} // namespace corvane::daemon
