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

std::string trimmed_copy(std::string_view text) {
  return std::string(text::trimmed_white_space(text));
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

std::optional<Definition> definition_of(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF"))
    text.remove_prefix(3);
  std::string_view rest;
  if (text.starts_with("---\n"))
    rest = text.substr(4);
  else if (text.starts_with("---\r\n"))
    rest = text.substr(5);
  else
    return std::nullopt;
  std::string_view front;
  std::string_view body;
  if (auto at = rest.find("\n---\n"); at != std::string_view::npos) {
    front = rest.substr(0, at);
    body = rest.substr(at + 5);
  } else if (auto at_crlf = rest.find("\n---\r\n"); at_crlf != std::string_view::npos) {
    front = rest.substr(0, at_crlf);
    body = rest.substr(at_crlf + 6);
  } else if (rest.ends_with("\n---")) {
    front = rest.substr(0, rest.size() - 4);
  } else {
    return std::nullopt;
  }
  auto keys = yaml::top_mapping(front);
  if (!keys)
    return std::nullopt;
  return Definition{trimmed_copy(body), std::move(*keys)};
}

std::optional<std::string> Definition::line(std::string_view key) const {
  auto found = keys.find(std::string(key));
  if (found == keys.end())
    return std::nullopt;
  const yaml::Value& value = found->second;
  switch (value.kind) {
  case yaml::Kind::Real:
    return value.text;
  case yaml::Kind::Integer:
    return std::to_string(value.integer);
  case yaml::Kind::String: {
    auto kept = trimmed_copy(value.text);
    if (kept.empty())
      return std::nullopt;
    return kept;
  }
  default:
    return std::nullopt;
  }
}

std::string Definition::named(std::string_view fallback) const {
  if (auto name = line("name")) {
    auto said = spoken(*name);
    if (!said.empty())
      return said;
  }
  return std::string(fallback);
}

std::optional<std::vector<std::string>> Definition::list(std::string_view key) const {
  auto found = keys.find(std::string(key));
  if (found == keys.end())
    return std::nullopt;
  const yaml::Value& value = found->second;
  std::vector<std::string> listed;
  if (value.kind == yaml::Kind::String) {
    std::string_view rest = value.text;
    for (;;) {
      auto comma = rest.find(',');
      auto piece = trimmed_copy(rest.substr(0, comma));
      if (!piece.empty())
        listed.push_back(std::move(piece));
      if (comma == std::string_view::npos)
        break;
      rest.remove_prefix(comma + 1);
    }
  } else if (value.kind == yaml::Kind::Sequence) {
    for (const auto& item : value.items)
      if (item.kind == yaml::Kind::String)
        if (auto piece = trimmed_copy(item.text); !piece.empty())
          listed.push_back(std::move(piece));
  } else {
    return std::nullopt;
  }
  if (listed.empty())
    return std::nullopt;
  return listed;
}

std::string spoken(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto scalar = text::decode_at(text, at);
    if (!scalar.valid || !text::is_unspeakable(scalar.point))
      kept.append(text.substr(at, scalar.length));
    at += scalar.length;
  }
  return kept;
}

std::string shown(std::string_view text) {
  return std::string(text::utf16_prefix(spoken(text), shown_limit));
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
