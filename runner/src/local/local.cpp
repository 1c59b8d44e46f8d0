#include "local/local.hpp"

#include "owner/unix.hpp"
#include "places/runtime_folder.hpp"

namespace corvane::local {

Path path_of(Endpoint endpoint, const home::Home& home) {
  switch (endpoint) {
  case Endpoint::Runner:
    return runner_socket(home);
  case Endpoint::Grant:
    return home.path() / "grant.sock";
  }
  return {};
}

Path runner_socket(const home::Home& home) {
  return Path(home.runner_lock()).replace_extension("sock");
}

Held::~Held() {
  if (lock_)
    owner::unix::release(path_, std::move(*lock_));
}

std::expected<Path, LocalError> runtime_prepared() {
  Path folder = places::runtime_folder::runtime_folder();
  if (auto made = owner::unix::folder(folder); !made)
    return std::unexpected(LocalError::home_failed(home::HomeError::prepare(folder, made.error())));
  return folder;
}

std::expected<std::optional<Held>, LocalError> hold(const home::Home& home) {
  if (auto folder = runtime_prepared(); !folder)
    return std::unexpected(std::move(folder.error()));
  Path path = home.runner_lock();
  auto taken = owner::unix::exclusive(path);
  if (!taken)
    return std::unexpected(LocalError::cannot_lock(path, std::move(taken.error())));
  if (!*taken)
    return std::optional<Held>();
  return std::optional<Held>(std::in_place, std::move(path), std::move(**taken));
}

std::expected<Held, LocalError> hold_or_running(const home::Home& home) {
  CORVANE_TRY(held, hold(home));
  if (!held)
    return std::unexpected(LocalError::already_running(runner_socket(home)));
  return std::move(*held);
}

} // namespace corvane::local
