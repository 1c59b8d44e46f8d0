#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "engine/engine.hpp"
#include "guard/paths/spot.hpp"
#include "import/import.hpp"
#include "owner/owner.hpp"
#include "owner/unix.hpp"
#include "text/text.hpp"

namespace corvane::import {

namespace {

bool absolute_text(std::string_view text) {
  if (!text.empty() && text.front() == '/')
    return true;
  return text.size() >= 3 &&
         ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) &&
         text[1] == ':' && text[2] == '\\';
}

} // namespace

std::variant<std::string, Failed> Reader::read(const Path& path, const Path& within,
                                               std::size_t cap) const {
  std::error_code failed;
  const Path canonical = std::filesystem::canonical(path, failed);
  // A path that cannot be written into the laws' JSON input cannot be asked about.
  if (failed || !text::is_utf8(canonical.native()))
    return Failed::Unreadable;
  json::Value input = json::Value::object();
  input["file_path"] = canonical.native();
  if (builtin.rule(engine::ToolKind::Read, "Read", input, nullptr))
    return Failed::Unreadable;
  if (canonical == within || !owner::unix::within(canonical, within))
    return Failed::Unreadable;
  // Opened anew beneath the root, one component at a time and no link followed, so a link
  // swapped in after the checks above, a pipe or a second name of a guarded file is refused.
  auto opened = owner::unix::opened_beneath(within, canonical.lexically_relative(within));
  if (!opened)
    return Failed::Unreadable;
  auto bytes = owner::read_whole(opened->get(), cap);
  if (!bytes)
    return Failed::Unreadable;
  if (bytes->size() > cap)
    return Failed::TooLarge;
  if (!text::is_utf8(*bytes))
    return Failed::Unreadable;
  return std::move(*bytes);
}

std::vector<Path> Reader::entries(const Path& folder) {
  std::vector<Path> kept;
  std::error_code failed;
  std::filesystem::directory_iterator listing(folder, failed);
  if (failed)
    return kept;
  std::size_t looked = 0;
  for (auto end = std::filesystem::directory_iterator(); listing != end && looked < entries_limit;
       listing.increment(failed)) {
    ++looked;
    if (failed)
      break;
    const Path& entry = listing->path();
    const std::string name = entry.filename().native();
    if (!text::is_utf8(name) || name.starts_with('.') || !place_of(entry))
      continue;
    kept.push_back(entry);
  }
  std::sort(kept.begin(), kept.end(), [](const Path& a, const Path& b) {
    return text::compare_paths(a.native(), b.native()) < 0;
  });
  return kept;
}

std::optional<std::string> place_of(const Path& path) {
  if (!text::is_utf8(path.native()))
    return std::nullopt;
  std::string plain = guard::paths::plain(path);
  if (!absolute_text(plain) || text::utf16_length(plain) > place_limit ||
      text::holds_unspeakable(plain))
    return std::nullopt;
  return plain;
}

} // namespace corvane::import
