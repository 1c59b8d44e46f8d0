/*
 * Builds what a file host is started with: the box command and its environment, a scratch folder
 * that lives as long as its owner, and the list of search folders. Paths go through `spelled`
 * before they become JSON or arguments, because both carry UTF-8 text here. Failures of the file
 * system come back as the hosts' own `Prepare` error with the path in front.
 */
#include "files/files.hpp"

#include <cstdlib>
#include <system_error>

#include "ids/ids.hpp"
#include "owner/unix.hpp"
#include "owner/unix/tree.hpp"
#include "places/places.hpp"
#include "sandbox/srt.hpp"
#include "text/text.hpp"

namespace corvane::files {

std::expected<FileBox, FilesError> FileBox::corvane(const Path& program, const Path& home,
                                                    const places::Places& places,
                                                    const sandbox::Srt& srt) {
  // Checked but not used further: `to_json` later writes the program's native bytes as they are,
  // so they must be UTF-8 by now.
  auto own = spelled(program);
  if (!own)
    return std::unexpected(own.error());
  auto home_text = spelled(home);
  if (!home_text)
    return std::unexpected(home_text.error());
  auto runtime = spelled(srt.runtime().value_or(Path()));
  if (!runtime)
    return std::unexpected(runtime.error());
  auto user_home = spelled(places.home);
  if (!user_home)
    return std::unexpected(user_home.error());
  FileBox out;
  out.program = program;
  out.args = {"--home", *home_text, "box", "--sandbox", *runtime, "--sealed"};
  // Here a PATH that is not UTF-8 is replaced whole by an empty one, while `search_path` drops
  // just the offending entries.
  const char* path = std::getenv("PATH");
  out.environment["HOME"] = *user_home;
  out.environment["PATH"] = path && text::is_utf8(path) ? path : "";
  return out;
}

json::Ordered FileBox::to_json() const {
  json::Ordered environment = json::Ordered::object();
  for (const auto& [name, value] : this->environment)
    environment[name] = value;
  json::Ordered out = json::Ordered::object();
  out["program"] = program.native();
  out["args"] = args;
  out["environment"] = std::move(environment);
  return out;
}

std::expected<Scratch, FilesError> Scratch::made() {
  const Path made = sandbox::system_temp() / ("corvane-files-" + ids::uuid_text());
  if (auto laid = folder(made); !laid)
    return std::unexpected(laid.error());
  std::error_code error;
  // A temporary folder reached through a link is named by its real spelling.
  Path real = std::filesystem::canonical(made, error);
  // The folder exists by now but no `Scratch` owns it yet, so it has to be removed by hand.
  if (error) {
    (void)owner::unix::removed(made);
    return std::unexpected(FilesError::prepare(made.string(), error.message()));
  }
  return Scratch(std::move(real));
}

// A moved-from scratch holds an empty path, so the folder is removed once, by its last owner.
Scratch::~Scratch() {
  if (!path_.empty())
    (void)owner::unix::removed(path_);
}

std::vector<std::string> search_path() {
  std::vector<std::string> out;
  const char* path = std::getenv("PATH");
  if (!path)
    return out;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    auto entry = rest.substr(0, colon);
    if (!entry.empty() && text::is_utf8(entry))
      out.emplace_back(entry);
    // No colon left means this was the last entry. `/bin::/usr` gives `/bin` and `/usr`.
    if (colon == std::string_view::npos)
      break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::expected<std::string, FilesError> spelled(const Path& path) {
  if (!text::is_utf8(path.native()))
    return std::unexpected(
        FilesError::prepare(text::lossy_utf8(path.native()), "the path is no UTF-8"));
  return path.native();
}

std::expected<void, FilesError> folder(const Path& path) {
  if (auto made = owner::unix::folder(path); !made)
    return std::unexpected(FilesError::prepare(path.string(), made.error().message()));
  return {};
}

Path joined(const Path& base, std::initializer_list<std::string_view> parts) {
  Path out = base;
  for (auto part : parts)
    out /= part;
  return out;
}

} // namespace corvane::files
