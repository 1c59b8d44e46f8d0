#include "home/shared.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "owner/unix.hpp"

namespace corvane::home {
namespace {

Path settled(const Path& path) {
  std::error_code error;
  auto out = std::filesystem::weakly_canonical(path, error);
  return error ? path.lexically_normal() : out;
}

// True when `inner` is `outer` or lies beneath it, by components.
bool at_or_beneath(const Path& inner, const Path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty())
      continue; // the trailing "" of a path spelled with a final separator
    if (i == inner.end() || *i != *o)
      return false;
  }
  return true;
}

} // namespace

bool shared_with_user(const Home& home, const Path& user_home) {
  const Path folder = settled(home.path());
  if (folder == folder.root_path())
    return true;
  std::vector<Path> users;
  if (!user_home.empty())
    users.push_back(user_home);
  if (auto account = owner::unix::account_home())
    users.push_back(*account);
  return std::any_of(users.begin(), users.end(),
                     [&](const Path& user) { return at_or_beneath(settled(user), folder); });
}

std::string not_kept_to_itself(const Path& folder) {
  return fmt::format("{} is not a folder Corvane keeps to itself, so nothing in it is removed",
                     folder.string());
}

} // namespace corvane::home
