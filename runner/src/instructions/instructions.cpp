/*
 * Collects instruction files into text for the engine. at_start() loads the folders from the
 * repository's root down to the start folder, and on_touch() later loads those between that folder
 * and a touched file. Both run folder_files() and take(), which follow imports and append to a
 * Loaded, whose fitted() cuts the result to a limit. `seen` and `taken` live as long as the
 * Instructions, so a file is loaded at most once across calls, while the budget starts anew with
 * each Loaded.
 */
#include "instructions/instructions.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "instructions/imports.hpp"
#include "owner/owner.hpp"
#include "owner/unix.hpp"
#include "text/text.hpp"

namespace corvane::instructions {

namespace {

static_assert(preamble.size() == 227);

// The path as the engine is shown it: bytes that are not UTF-8 as the replacement character.
std::string display(const Path& path) {
  return text::lossy_utf8(path.native());
}

std::string cut_note(std::string_view words, const Path& file) {
  return fmt::format(fmt::runtime(cut_note_format), words, display(file));
}

// The longest prefix of at most `size` bytes that ends on a character boundary.
std::size_t boundary(std::string_view text, std::size_t size) {
  size = std::min(size, text.size());
  // A byte of the form 10xxxxxx continues a character. Cutting a two-byte "é" at 1 lands on such a
  // byte and moves back to 0.
  while (size > 0 && size < text.size() &&
         (static_cast<unsigned char>(text[size]) & 0xC0U) == 0x80U)
    --size;
  return size;
}

// The text without white space at its end; empty when it holds nothing else.
std::string_view without_trailing_space(std::string_view text) {
  const std::string_view inner = text::trimmed_white_space(text);
  if (inner.empty())
    return {};
  // The trimmed view points into `text`, so its offset keeps the leading space: "  a  " gives
  // offset 2 plus size 1, the first three bytes.
  return text.substr(0, static_cast<std::size_t>(inner.data() - text.data()) + inner.size());
}

// The bytes as UTF-8 text: an incomplete character at the very end (the read cap's cut) is
// dropped; any other fault gives nothing.
std::optional<std::string> as_text(std::string bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const text::Scalar s = text::decode_at(bytes, at);
    if (s.valid) {
      at += s.length;
      continue;
    }
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (at + s.length == bytes.size() && lead >= 0xC2 && lead <= 0xF4) {
      bytes.resize(at);
      return bytes;
    }
    return std::nullopt;
  }
  return bytes;
}

std::optional<Path> canonical_of(const Path& path) {
  std::error_code failed;
  Path made = std::filesystem::canonical(path, failed);
  if (failed)
    return std::nullopt;
  return made;
}

} // namespace

std::optional<std::string> bytes_of(const Path& path, std::size_t bound,
                                    const std::optional<Path>& root) {
  // Without O_NONBLOCK, opening a pipe nobody writes to would hang before the regular-file test
  // could refuse it.
  const int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0)
    return std::nullopt;
  const owner::Fd fd(raw);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
    return std::nullopt;
  // Judged on the descriptor: the names that led to it may have changed since they were read.
  if (root) {
    auto spelled = owner::unix::kernel_spelling(fd.get());
    if (!spelled || !within(*spelled, *root))
      return std::nullopt;
  }
  auto bytes = owner::read_whole(fd.get(), bound, static_cast<std::size_t>(status.st_size));
  if (!bytes)
    return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> text_of(const Path& path, const std::optional<Path>& root) {
  auto bytes = bytes_of(path, read_cap - 1, root);
  if (!bytes)
    return std::nullopt;
  return as_text(std::move(*bytes));
}

std::optional<Path> agents_file(const Path& folder) {
  for (const std::string_view name : agents_file_names) {
    Path file = folder / name;
    // A blank file does not count, so the next name gets its turn. No root is given here; take()
    // checks the place before it loads the file.
    if (auto text = text_of(file); text && !without_trailing_space(*text).empty())
      return file;
  }
  return std::nullopt;
}

void Loaded::push(const Path& path, std::string_view shown, std::string_view text) {
  const std::string heading = fmt::format(fmt::runtime(heading_format), shown);
  const std::size_t used = body.size();
  const std::size_t room = used <= budget ? budget - used : 0;
  // With a budget of 100, 80 used and a heading of 15, the room is 20 and 5 bytes of text stay. If
  // the heading alone fills the room nothing is added, yet `cut` still stops take().
  if (heading.size() + text.size() > room) {
    cut = path;
    if (heading.size() >= room)
      return;
    text = text.substr(0, boundary(text, room - heading.size()));
  }
  body += heading;
  body += text;
  // Grows in step with `files`: fitted() uses one index for both.
  sections.push_back(Section{used, used + heading.size()});
  files.push_back(path);
}

std::optional<Fitted> Loaded::fitted(std::size_t limit, std::string_view words) const {
  if (files.empty())
    return std::nullopt;
  std::string full(preamble);
  full += body;
  if (cut)
    full += cut_note(fmt::format(fmt::runtime(budget_words_format), budget / 1024), *cut);
  if (full.size() <= limit)
    return Fitted{std::move(full), files, cut};

  // Which file the cut lands in is not known yet, so room is kept for the longest note any of them
  // would need.
  std::size_t longest = 0;
  for (const auto& file : files)
    longest = std::max(longest, cut_note(words, file).size());
  const std::size_t need = preamble.size() + longest;
  if (limit < need)
    return std::nullopt;
  const std::size_t room = limit - need;
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < sections.size(); ++i)
    if (sections[i].start < room)
      last = i;
  if (!last)
    return std::nullopt;
  const std::size_t k = *last;
  // A heading never stands without its text.
  std::size_t point = room > sections[k].end ? room : sections[k].start;
  // The body can be shorter than the room when the budget's own note is what overran the limit.
  point = boundary(body, std::min(point, body.size()));
  std::string text(preamble);
  text += std::string_view(body).substr(0, point);
  text += cut_note(words, files[k]);
  return Fitted{
      std::move(text),
      std::vector<Path>(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(k + 1)),
      files[k]};
}

void Instructions::take(const Path& path, int depth, Loaded& loaded) {
  // Once the budget cut a file, the rest of the call is neither read nor marked.
  if (loaded.cut)
    return;
  const auto file = canonical_of(path);
  std::error_code failed;
  if (!file || !within(*file, root) || !std::filesystem::is_regular_file(*file, failed))
    return;
  // Marked before its imports are followed, so two files that import each other end here.
  if (!taken.insert(*file).second)
    return;
  const auto text = text_of(*file, root);
  if (!text)
    return;
  const std::string_view kept = without_trailing_space(*text);
  if (!kept.empty())
    loaded.push(*file, display(file->lexically_relative(root)), kept);
  // Folder files have depth 0; one at deepest_importer still has its imports loaded, and those
  // follow none of their own.
  if (depth > deepest_importer)
    return;
  for (const auto& named : imports::of(*text)) {
    if (named.starts_with('~'))
      continue;
    const Path import(named);
    // Relative names start from the importing file's resolved folder. Going deeper at once puts an
    // imported file right after its importer.
    take(import.is_absolute() ? import : file->parent_path() / import, depth + 1, loaded);
  }
}

void Instructions::folder_files(const Path& at, Loaded& loaded) {
  if (!seen.insert(at).second)
    return;
  const auto agents = agents_file(at);
  for (const std::string_view name : folder_file_names)
    take(at / name, 0, loaded);
  if (agents)
    take(*agents, 0, loaded);
}

std::optional<std::pair<Instructions, Loaded>>
Instructions::at_start(const Path& folder, const Path& bound, bool engine_reads_agents) {
  const auto start = canonical_of(folder);
  if (!start)
    return std::nullopt;
  auto limit = canonical_of(bound);
  // A bound that does not hold the start folder leaves that folder alone to be searched.
  if (!limit || !within(*start, *limit))
    limit = start;
  Path root = *start;
  for (Path at = *start; within(at, *limit); at = at.parent_path()) {
    std::error_code failed;
    if (std::filesystem::exists(at / repository_marker, failed)) {
      root = at;
      break;
    }
    if (at == at.parent_path())
      break;
  }
  std::vector<Path> chain;
  for (Path at = *start;; at = at.parent_path()) {
    chain.push_back(at);
    if (at == root || at == at.parent_path())
      break;
  }

  Instructions made{root, *start, {}, {}};
  // Marked as taken before anything loads, so files the engine reads itself are not repeated, not
  // even through an import.
  if (engine_reads_agents)
    for (const auto& at : chain)
      if (auto agents = agents_file(at))
        if (auto file = canonical_of(*agents))
          made.taken.insert(*file);
  Loaded loaded;
  // The chain was built upwards; reversed, the root's files come before those nearer the start.
  for (auto at = chain.rbegin(); at != chain.rend(); ++at)
    made.folder_files(*at, loaded);
  return std::pair{std::move(made), std::move(loaded)};
}

Loaded Instructions::on_touch(const Path& touched) {
  Loaded loaded;
  std::optional<Path> near;
  // The touched file's folder may not exist yet, so this climbs to the nearest one that does: for
  // "a/new/x.c" without "new" that is "a".
  for (Path at = touched.parent_path(); !at.empty(); at = at.parent_path()) {
    near = canonical_of(at);
    if (near || at == at.parent_path())
      break;
  }
  if (!near || *near == folder || !within(*near, folder))
    return loaded;
  std::vector<Path> chain;
  // Stops short of `folder`, which at_start() has already gone through.
  for (Path at = *near; at != folder && at != at.parent_path(); at = at.parent_path())
    chain.push_back(at);
  for (auto at = chain.rbegin(); at != chain.rend(); ++at)
    folder_files(*at, loaded);
  return loaded;
}

} // namespace corvane::instructions
