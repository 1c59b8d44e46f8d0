#include "guard/paths/links.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "guard/paths/text_parts.hpp"
#include "text/text.hpp"

namespace corvane::guard::paths {

namespace fs = std::filesystem;

namespace {

class MachineDisk final : public Disk {
public:
  bool missing(const fs::path& place) override {
    struct stat info {};
    if (::lstat(place.c_str(), &info) == 0)
      return false;
    return errno == ENOENT || errno == EACCES || errno == EPERM;
  }
  std::optional<fs::path> target(const fs::path& place) override {
    std::error_code error;
    fs::path target = fs::read_symlink(place, error);
    if (error)
      return std::nullopt;
    return target;
  }
  std::optional<fs::path> canonical(const fs::path& place) override {
    std::error_code error;
    fs::path real = fs::canonical(place, error);
    if (error)
      return std::nullopt;
    return real;
  }
  bool regular_file(const fs::path& place) override {
    std::error_code error;
    return fs::is_regular_file(place, error);
  }
  Status status(const std::string& place) override {
    struct stat info {};
    if (::lstat(place.c_str(), &info) == 0)
      return S_ISLNK(info.st_mode) ? Status::Link : Status::Other;
    return errno == ENOENT || errno == EACCES || errno == EPERM ? Status::Missing : Status::Other;
  }
};

// A path as the platform splits it: a root or not, then its names (`.` and empty ones
// dropped, `..` kept). The root and the empty relative path have no parent.
struct Place {
  bool rooted = false;
  std::vector<std::string> names;

  static Place of(std::string_view text) {
    Place place{!text.empty() && text.front() == '/', {}};
    place.names.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')) + 1);
    for (std::string_view piece : split(text, '/')) {
      if (!piece.empty() && piece != ".")
        place.names.emplace_back(piece);
    }
    return place;
  }

  [[nodiscard]] std::string text() const {
    std::string out = rooted ? "/" : "";
    out += joined_by(names, '/');
    return out;
  }
  [[nodiscard]] bool has_parent() const noexcept { return !names.empty(); }
  [[nodiscard]] Place parent() const {
    Place up = *this;
    up.names.pop_back();
    return up;
  }
  [[nodiscard]] const std::string* name() const noexcept {
    return names.empty() || names.back() == ".." ? nullptr : &names.back();
  }
};

// `base` and `more` as one path, the way a path push does: an absolute `more` replaces `base`.
std::string pushed(std::string base, std::string_view more) {
  if (!more.empty() && more.front() == '/')
    return std::string(more);
  if (!base.empty() && base.back() != '/')
    base += '/';
  base += more;
  return base;
}

bool starts_with_parts(const std::vector<std::string>& parts,
                       const std::vector<std::string>& head) {
  if (head.size() > parts.size())
    return false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (parts[i] != head[i])
      return false;
  }
  return true;
}

// A text whose lexical parts are its names lower-cased: ASCII, no `\`, no `..`.
bool plain_names(std::string_view text) noexcept {
  if (!is_ascii(text) || text.find('\\') != std::string_view::npos)
    return false;
  for (std::size_t from = 0, to = 0; from <= text.size(); from = to + 1) {
    to = std::min(text.find('/', from), text.size());
    if (text.substr(from, to - from) == "..")
      return false;
  }
  return true;
}

// A name of a plain text, its ASCII capitals lowered, equals `part`.
bool name_is(std::string_view name, const std::string& part) noexcept {
  if (name.size() != part.size())
    return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c =
        name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != part[i])
      return false;
  }
  return true;
}

// Whether the lexical parts of a `plain_names` text begin with `head` (lower-cased parts).
bool names_begin_with(std::string_view text, const std::vector<std::string>& head) noexcept {
  std::size_t matched = 0;
  for (std::size_t from = 0, to = 0; from <= text.size() && matched < head.size(); from = to + 1) {
    to = std::min(text.find('/', from), text.size());
    const std::string_view name = text.substr(from, to - from);
    if (name.empty() || name == ".")
      continue;
    if (!name_is(name, head[matched]))
      return false;
    ++matched;
  }
  return matched == head.size();
}

} // namespace

Disk& machine_disk() noexcept {
  static MachineDisk disk;
  return disk;
}

Resolutions::Resolutions() noexcept : disk_(&machine_disk()) {}
Resolutions::Resolutions(Disk& disk) noexcept : disk_(&disk) {}

namespace {

// The key of a place: its root and its names, without empty or `.` names (a leading `.` of a
// relative path kept), joined by single `/`. Most places are keys already.
std::string_view key_of(std::string_view place, std::string& made) {
  const auto clean = [&] {
    if (place.size() > 1 && place.back() == '/')
      return false;
    for (std::size_t i = 0; i + 1 < place.size(); ++i) {
      if (place[i] != '/')
        continue;
      if (place[i + 1] == '/')
        return false;
      if (place[i + 1] == '.' && (i + 2 == place.size() || place[i + 2] == '/'))
        return false;
    }
    return true;
  };
  if (clean())
    return place;
  made.clear();
  const bool rooted = !place.empty() && place.front() == '/';
  if (rooted)
    made += '/';
  bool first = true;
  for (std::size_t from = 0; from <= place.size();) {
    std::size_t to = place.find('/', from);
    if (to == std::string_view::npos)
      to = place.size();
    const std::string_view name = place.substr(from, to - from);
    const bool leading_dot = first && !rooted && name == ".";
    if (!name.empty() && (name != "." || leading_dot)) {
      if (!made.empty() && made.back() != '/')
        made += '/';
      made += name;
    }
    if (!name.empty() || from == 0)
      first = false;
    from = to + 1;
  }
  return made;
}

// The cached answer for `place`, asking the disk only the first time.
template <class Map, class Ask>
typename Map::mapped_type asked(Map& cache, std::string_view place, Ask&& ask) {
  std::string made;
  const std::string_view key = key_of(place, made);
  if (auto found = cache.find(key); found != cache.end())
    return found->second;
  auto answer = ask();
  cache.emplace(std::string(key), answer);
  return answer;
}

} // namespace

std::optional<fs::path> Resolutions::real(const fs::path& place) const {
  return asked(canonical_, place.native(), [&] { return disk_->canonical(place); });
}

std::optional<fs::path> Resolutions::target(const fs::path& place) const {
  return asked(targets_, place.native(), [&] { return disk_->target(place); });
}

bool Resolutions::missing(const fs::path& place) const {
  return status_of(place.native()) == Disk::Status::Missing;
}

std::optional<fs::path> Resolutions::real_of(std::string_view place) const {
  return asked(canonical_, place, [&] { return disk_->canonical(fs::path(place)); });
}

std::optional<fs::path> Resolutions::target_of(std::string_view place) const {
  return asked(targets_, place, [&] { return disk_->target(fs::path(place)); });
}

bool Resolutions::missing_of(std::string_view place) const {
  return status_of(place) == Disk::Status::Missing;
}

Disk::Status Resolutions::status_of(std::string_view place) const {
  return asked(status_, place, [&] { return disk_->status(std::string(place)); });
}

std::optional<std::vector<std::string>> Resolutions::entries(const fs::path& place) const {
  return asked(entries_, place.native(), [&] { return disk_->entries(place); });
}

std::optional<std::vector<std::string>> Disk::entries(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error)
    return std::nullopt;
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error || names.size() >= most_entries)
      return std::nullopt;
    names.push_back(it->path().filename().string());
  }
  if (error)
    return std::nullopt;
  return names;
}

std::optional<fs::path> Resolutions::file(const fs::path& place) const {
  return asked(files_, place.native(), [&]() -> std::optional<fs::path> {
    if (disk_->regular_file(place))
      return place;
    return std::nullopt;
  });
}

namespace {

// The walk of `real_text` for a clean rooted text, without taking the text apart: when no link
// and no fence lies on its way, the place is spelled as it is found. None when the full walk
// must decide; the answers asked here are the ones it asks first, so it finds them cached.
template <class Status>
bool plainly_found(std::string_view s, std::span<const Spot> fences, Status&& status_of,
                   std::string& missing_below, std::string& found_there) {
  if (s.empty() || s.front() != '/')
    return false;
  // Below the missing place a walk ended at, the walk would end there again.
  const std::string_view known = missing_below;
  const bool below_known = known.size() > 1 && s.size() > known.size() + 1 &&
                           s.starts_with(known) && s[known.size()] == '/';
  // Where each name ends, in one pass: the text must be rooted, with no empty, `.` or `..`
  // name and no trailing `/`, so that its names are its pieces.
  constexpr std::size_t most = 64;
  std::array<std::size_t, most> ends{};
  std::size_t names = 0;
  bool plain = true;
  if (s.size() > 1) {
    std::size_t from = 1;
    for (std::size_t i = 1; i <= s.size(); ++i) {
      if (i < s.size() && s[i] != '/') {
        const auto c = static_cast<unsigned char>(s[i]);
        plain = plain && c < 0x80 && c != '\\';
        continue;
      }
      const std::string_view name = s.substr(from, i - from);
      if (name.empty() || name == "." || name == ".." || names == most)
        return false;
      ends[names++] = i;
      from = i + 1;
    }
  }
  if (!fences.empty() && !plain)
    return false;
  const auto name_at = [&](std::size_t k) {
    const std::size_t start = k == 0 ? 1 : ends[k - 1] + 1;
    return s.substr(start, ends[k] - start);
  };
  std::size_t fence_depth = names + 1;
  for (const Spot& fence : fences) {
    const std::size_t depth = fence.parts.size();
    if (depth >= fence_depth || depth > names)
      continue;
    bool begins = true;
    for (std::size_t k = 0; begins && k < depth; ++k)
      begins = name_is(name_at(k), fence.parts[k]);
    if (begins)
      fence_depth = depth;
  }
  if (below_known) {
    const auto known_names = static_cast<std::size_t>(std::count(known.begin(), known.end(), '/'));
    if (known_names < fence_depth)
      return true;
  }
  const auto place_at = [&](std::size_t depth) {
    return s.substr(0, depth == 0 ? 1 : ends[depth - 1]);
  };
  // The places this text shares with the folder an earlier walk found there, with every place
  // above it there and no link, are there again: the walk takes up below them. Fenced places
  // stay unasked, as before.
  std::size_t first = 0;
  if (const std::string_view there = found_there; !there.empty()) {
    const std::size_t common = static_cast<std::size_t>(
        std::mismatch(s.begin(), s.end(), there.begin(), there.end()).first - s.begin());
    first = 1;
    while (first < names && ends[first - 1] <= common &&
           (ends[first - 1] == there.size() || there[ends[first - 1]] == '/'))
      ++first;
    first = std::min({first, names, fence_depth});
  }
  const auto remember = [&](std::size_t depth) { found_there.assign(place_at(depth)); };
  // Each proper prefix, the root first.
  for (std::size_t depth = first; depth < names; ++depth) {
    if (depth >= fence_depth)
      return false;
    const std::string_view place = place_at(depth);
    const Disk::Status status = status_of(place);
    if (status == Disk::Status::Missing) {
      missing_below.assign(place);
      if (depth > 0)
        remember(depth - 1);
      return true;
    }
    if (status == Disk::Status::Link)
      return false;
  }
  if (names > 0)
    remember(names - 1);
  if (names == 0)
    return true;
  if (names >= fence_depth || status_of(s) == Disk::Status::Link)
    return false;
  return true;
}

} // namespace

std::optional<Spot> lexical(std::string_view text, bool drives) {
  std::string t;
  std::string_view all = text;
  // Most texts are ASCII, lower-case and `/`-separated already, and are read as they stand.
  const bool as_is = std::none_of(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0x80U) != 0 || c == '\\' || (c >= 'A' && c <= 'Z');
  });
  if (as_is) {
    // `all` is the text itself.
  } else if (is_ascii(text)) {
    // One pass for the common case: `\` as `/` and ASCII lower-casing.
    t.resize(text.size());
    std::transform(text.begin(), text.end(), t.begin(), [](char c) {
      return c == '\\' ? '/' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    all = t;
  } else {
    t = lowered(with_slashes(text));
    all = t;
  }
  const bool drive = drives && drive_rooted(all, false);
  const bool absolute = (!all.empty() && all.front() == '/') || drive;
  std::vector<std::string> parts;
  parts.reserve(static_cast<std::size_t>(std::count(all.begin(), all.end(), '/')) + 1);
  for (std::size_t from = 0, to = 0; from <= all.size(); from = to + 1) {
    to = std::min(all.find('/', from), all.size());
    const std::string_view piece = all.substr(from, to - from);
    if (piece.empty() || piece == ".")
      continue;
    if (piece != "..") {
      parts.emplace_back(piece);
      continue;
    }
    // A variable may stand for several folders, so `$x/..` is not folded away.
    const bool variable_first = parts.size() == 1 && !absolute &&
                                (parts.front().starts_with('$') || parts.front().starts_with('`'));
    const bool removable = !parts.empty() && parts.back() != ".." && !(drive && parts.size() == 1);
    if (variable_first) {
      parts.emplace_back("..");
    } else if (removable) {
      parts.pop_back();
    } else if (!absolute) {
      parts.emplace_back("..");
    }
  }
  if (!absolute && parts.empty())
    return std::nullopt;
  return Spot{std::move(parts), absolute, false, false};
}

std::optional<Spot> real_in(std::string_view text, std::span<const Spot> fences, int hops,
                            bool drives, const Resolutions& resolutions) {
  auto spelled = real_text(text, fences, hops, drives, resolutions);
  if (!spelled)
    return std::nullopt;
  return is_ascii(*spelled) ? lexical(*spelled, drives)
                            : lexical(text::lossy_utf8(*spelled), drives);
}

std::optional<std::string> real_text(std::string_view text, std::span<const Spot> fences, int hops,
                                     bool drives, const Resolutions& resolutions) {
  std::string device;
  std::string_view s = text;
  if (drives) {
    device = local_device(with_slashes(text));
    s = device;
  }
  if (s.empty())
    return std::nullopt;
  if (!placed_absolute(s, drives))
    return std::nullopt;
  // `/` is no pattern mark, so a piece holds one exactly when the text does.
  if (is_pattern(s))
    return std::nullopt;
  if (drives && is_unc(s))
    return std::nullopt;

  if (plainly_found(
          s, fences, [&](std::string_view place) { return resolutions.status_of(place); },
          resolutions.missing_below_, resolutions.found_there_))
    return std::string(s);
  return resolutions.walked(s, fences, hops, drives);
}

bool found_elsewhere(std::string_view text, std::span<const Spot> fences, int hops, bool drives,
                     const Resolutions& resolutions) {
  // The test of `real_text` for a text that may be spelled as it is found, without making it.
  if (!drives && !text.empty() && placed_absolute(text, false) && !is_pattern(text)) {
    if (plainly_found(
            text, fences, [&](std::string_view place) { return resolutions.status_of(place); },
            resolutions.missing_below_, resolutions.found_there_))
      return false;
    const auto found = resolutions.walked(text, fences, hops, drives);
    return found && *found != text;
  }
  const auto found = real_text(text, fences, hops, drives, resolutions);
  return found && *found != text;
}

std::optional<Trail::Read> Trail::read(std::string_view text, std::span<const Spot> fences,
                                       int hops, const Resolutions& resolutions) {
  if (text.empty() || text.front() != '/')
    return std::nullopt;
  if (reading_ != &resolutions || fences_ != fences.data() || fence_count_ != fences.size()) {
    reading_ = &resolutions;
    fences_ = fences.data();
    fence_count_ = fences.size();
    text_.clear();
    count_ = 0;
  }
  // Bytes that end the plain reading: non-ASCII, `\`, pattern marks and variables.
  static constexpr std::array<bool, 256> stops = [] {
    std::array<bool, 256> table{};
    for (std::size_t c = 0x80; c < 256; ++c)
      table[c] = true;
    for (const unsigned char c : std::string_view("\\$`*?["))
      table[c] = true;
    return table;
  }();
  // The names this text shares with the last one, whole names only.
  const std::size_t common = common_prefix(text, text_);
  std::size_t kept = 0;
  if (!text_.empty()) {
    // The ends rise name by name: every name ending before the common bytes is shared, and the
    // one ending at them only if the new text's name ends there too.
    kept = static_cast<std::size_t>(
        std::lower_bound(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(count_),
                         common) -
        ends_.begin());
    if (kept < count_ && ends_[kept] == common && (common == text.size() || text[common] == '/'))
      ++kept;
  }
  // The new names, each checked and lowered, before any disk question.
  const std::size_t begin = kept == 0 ? 1 : ends_[kept - 1];
  for (std::size_t i = begin; i < text.size(); ++i) {
    if (stops[static_cast<unsigned char>(text[i])]) {
      text_.clear();
      return std::nullopt;
    }
  }
  // The names kept from the last text still view `lower_` unless it moved.
  const char* const lowered = lower_.data();
  lower_.resize(begin);
  lower_[0] = '/';
  std::size_t count = kept;
  if (text.size() > 1) {
    for (std::size_t from = begin == 1 ? 1 : begin + 1; from <= text.size();) {
      const std::size_t to = std::min(text.find('/', from), text.size());
      const std::string_view name = text.substr(from, to - from);
      if (name.empty() || name == "." || name == ".." || count == most_names) {
        text_.clear();
        return std::nullopt;
      }
      ends_[count++] = to;
      from = to + 1;
    }
    lower_.resize(text.size());
    std::transform(text.begin() + static_cast<std::ptrdiff_t>(begin), text.end(),
                   lower_.begin() + static_cast<std::ptrdiff_t>(begin), [](char c) {
                     return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                   });
  }
  text_.assign(text);
  count_ = count;
  for (std::size_t k = lower_.data() == lowered ? kept : 0; k < count; ++k) {
    const std::size_t start = k == 0 ? 1 : ends_[k - 1] + 1;
    names_[k] = std::string_view(lower_).substr(start, ends_[k] - start);
  }
  if (kept == 0) {
    walk_[0] = Walk::Open;
    fenced_[0] = std::any_of(fences.begin(), fences.end(),
                             [](const Spot& fence) { return fence.parts.empty(); });
  }
  // The walk down from the root, as `found_elsewhere` walks: each proper prefix of the text is
  // asked until one is missing (found as spelled) or a link or fence lies on the way.
  for (std::size_t k = kept; k < count; ++k) {
    fenced_[k + 1] =
        fenced_[k] || std::any_of(fences.begin(), fences.end(), [&](const Spot& fence) {
          return fence.parts.size() == k + 1 &&
                 std::equal(fence.parts.begin(), fence.parts.end(), names_.begin());
        });
    Walk walk = walk_[k];
    if (walk == Walk::Open) {
      if (fenced_[k]) {
        walk = Walk::Full;
      } else {
        const Disk::Status status =
            resolutions.status_of(text.substr(0, k == 0 ? 1 : ends_[k - 1]));
        walk = status == Disk::Status::Missing ? Walk::Found
               : status == Disk::Status::Link  ? Walk::Full
                                               : Walk::Open;
      }
    }
    walk_[k + 1] = walk;
  }
  const Walk walk = walk_[count];
  const bool as_spelled =
      walk == Walk::Found ||
      (walk == Walk::Open &&
       (count == 0 || (!fenced_[count] && resolutions.status_of(text) != Disk::Status::Link)));
  Read out{std::span<const std::string_view>(names_.data(), count), false};
  if (!as_spelled) {
    const auto found = resolutions.walked(text, fences, hops, false);
    out.elsewhere = found && *found != text;
  }
  return out;
}

std::optional<std::string> Resolutions::walked(std::string_view s, std::span<const Spot> fences,
                                               int hops, bool drives) const {
  const Resolutions& resolutions = *this;

  const auto fenced = [&](std::string_view place) {
    if (fences.empty())
      return false;
    if (plain_names(place)) {
      return std::any_of(fences.begin(), fences.end(),
                         [&](const Spot& fence) { return names_begin_with(place, fence.parts); });
    }
    const auto spot = lexical(text::lossy_utf8(place), drives);
    for (const Spot& fence : fences) {
      if (fence.parts.empty() || (spot && starts_with_parts(spot->parts, fence.parts)))
        return true;
    }
    return false;
  };

  Place path = Place::of(s);
  bool climbs = false;
  for (const auto& name : path.names)
    climbs = climbs || name == "..";
  // A `..` below folders that exist and are no links leads to their parent, as spelled.
  if (climbs && path.rooted) {
    Place folded_path{true, {}};
    bool plain = true;
    for (auto& name : path.names) {
      if (name != "..") {
        folded_path.names.push_back(std::move(name));
        continue;
      }
      std::string prefix = "/";
      for (const auto& kept : folded_path.names) {
        prefix = pushed(std::move(prefix), kept);
        if (fenced(prefix) || resolutions.status_of(prefix) != Disk::Status::Other) {
          plain = false;
          break;
        }
      }
      if (!plain)
        break;
      if (!folded_path.names.empty())
        folded_path.names.pop_back();
    }
    if (plain) {
      path = std::move(folded_path);
      climbs = false;
    } else {
      path = Place::of(s);
    }
  }
  std::size_t start = path.names.size(); // names of the start place
  // The walk down from the root stops at the first place that is missing; fenced places are
  // never asked about. Each ancestor's text is a prefix of the path's. What the walk learns
  // spares the canonical form: with no link and no fence on the way, a place is its own.
  bool plain_way = !climbs;
  bool found_missing = false;
  const std::string whole = path.text();
  // The places of the walk are prefixes of one path: those at or below the shallowest fence
  // it begins with are fenced, and the fences are compared once.
  const bool plain_text = !fences.empty() && plain_names(whole);
  std::size_t fence_depth = path.names.size() + 1;
  if (plain_text) {
    for (const Spot& fence : fences) {
      if (fence.parts.size() < fence_depth && names_begin_with(whole, fence.parts))
        fence_depth = fence.parts.size();
    }
  }
  const auto fenced_at = [&](std::size_t depth, std::string_view above) {
    if (fences.empty())
      return false;
    return plain_text ? depth >= fence_depth : fenced(above);
  };
  if (!climbs && !path.names.empty()) {
    std::size_t end = path.rooted ? 1 : 0;
    for (std::size_t depth = 0; depth < path.names.size(); ++depth) {
      if (depth > 0)
        end += path.names[depth - 1].size() + (depth > 1 ? 1 : 0);
      const std::string_view above = std::string_view(whole).substr(0, end);
      if (fenced_at(depth, above)) {
        plain_way = false;
        continue;
      }
      const Disk::Status status = resolutions.status_of(above);
      if (status == Disk::Status::Missing) {
        start = depth;
        found_missing = true;
        break;
      }
      if (status == Disk::Status::Link)
        plain_way = false;
    }
  }
  // With no link and no fence on the way, the place is spelled as it is found. The whole path,
  // when the walk did not reach a missing place, needs one more status, not a canonical form.
  if (plain_way && path.rooted) {
    if (found_missing || path.names.empty())
      return whole;
    if (!fenced_at(path.names.size(), whole) && resolutions.status_of(whole) != Disk::Status::Link)
      return whole;
  }
  const auto split_at = path.names.begin() + static_cast<std::ptrdiff_t>(start);
  Place at{path.rooted, {path.names.begin(), split_at}};
  std::vector<std::string> tail(split_at, path.names.end());
  for (const auto& name : tail) {
    if (name == "..")
      return std::nullopt;
  }
  const auto spelled_from = [&](std::string spelled) -> std::optional<std::string> {
    for (const auto& name : tail)
      spelled = pushed(std::move(spelled), name);
    return spelled;
  };
  // The missing place itself has neither a canonical form nor a link target.
  if (found_missing && at.name() != nullptr && at.has_parent()) {
    tail.insert(tail.begin(), std::move(at.names.back()));
    at.names.pop_back();
  }

  for (;;) {
    const std::string place = at.text();
    if (!fenced(place)) {
      if (auto real = resolutions.real_of(place))
        return spelled_from(plain(*real));
      if (auto target = resolutions.target_of(place)) {
        // A write through a dangling link creates its target, so the target is what counts.
        if (!at.has_parent() || hops <= 0)
          return std::nullopt;
        std::string next = pushed(at.parent().text(), target->native());
        for (const auto& name : tail)
          next = pushed(std::move(next), name);
        return real_text(plain(fs::path(next)), fences, hops - 1, drives, resolutions);
      }
    }
    if (at.name() == nullptr || !at.has_parent())
      return std::nullopt;
    tail.insert(tail.begin(), std::move(at.names.back()));
    at.names.pop_back();
  }
}

std::vector<Spot> beyond_links(const Spot& spot) {
  std::vector<Spot> tails;
  for (std::size_t i = 1; i + 1 <= spot.parts.size() && spot.parts.size() >= 2; ++i) {
    auto from = spot.parts.begin() + static_cast<std::ptrdiff_t>(i);
    while (from != spot.parts.end() && *from == "..")
      ++from;
    if (from == spot.parts.end())
      continue;
    tails.push_back(Spot{{from, spot.parts.end()}, false, spot.pattern, true});
  }
  return tails;
}

std::string on_disk(std::string_view name) {
  if (name == "." || name == "..")
    return std::string(name);
  const std::string_view stream_cut = name.substr(0, name.find(':'));
  std::string_view kept = stream_cut;
  while (!kept.empty() && (kept.back() == '.' || kept.back() == ' '))
    kept.remove_suffix(1);
  if (!kept.empty())
    return std::string(kept);
  std::size_t dots = 0;
  for (char c : stream_cut)
    dots += c == '.' ? 1 : 0;
  return dots >= 2 ? ".." : dots == 1 ? "." : "";
}

Folded folded(std::string_view text) {
  Folded out;
  for (std::string_view piece : split(text, '/')) {
    std::string name = on_disk(piece);
    if (name == "..") {
      if (out.names.empty()) {
        out.climbed = true;
      } else {
        out.names.pop_back();
      }
    } else if (!name.empty() && name != ".") {
      out.names.push_back(std::move(name));
    }
  }
  return out;
}

namespace {

// The names read from the root. Built in place: `"/" + joined_by(...)` draws a false -Wrestrict
// from GCC 12 at -O3.
std::string from_root(std::span<const std::string> names) {
  std::string out = "/";
  out += joined_by(names, '/');
  return out;
}

} // namespace

std::optional<std::string> mounted(std::span<const std::string> names) {
  std::size_t prefix = 0;
  if (!names.empty() && ascii_equal(names[0], "cygdrive")) {
    prefix = 1;
  } else if (names.size() >= 2 && ascii_equal(names[0], "proc") &&
             ascii_equal(names[1], "cygdrive")) {
    prefix = 2;
  }
  if (names.size() <= prefix) {
    if (prefix == 0)
      return std::nullopt;
    return std::string("/");
  }
  const std::string& c = names[prefix];
  const std::string rest = joined_by(names.subspan(prefix + 1), '/');
  if (c == "**") {
    if (prefix == 0)
      return std::nullopt;
    return from_root(names.subspan(prefix));
  }
  if (c.size() == 1 && is_letter(c[0]))
    return std::string(1, upper(c[0])) + ":/" + rest;
  if (is_pattern(c))
    return "/" + c + ":/" + rest;
  return std::nullopt;
}

std::string local_device(std::string_view text) {
  std::string s(text);
  if (s.size() > 3 && (s.starts_with("//?/") || s.starts_with("//./") || s.starts_with("/?\?/"))) {
    const std::string_view rest = std::string_view(s).substr(4);
    if (rest.size() >= 4 && ascii_equal(rest.substr(0, 4), "unc/")) {
      s = "//" + std::string(rest.substr(4));
    } else if (rest.size() >= 2 && is_letter(rest[0]) && rest[1] == ':' &&
               (rest.size() == 2 || rest[2] == '/')) {
      return std::string(rest);
    } else {
      return "/**";
    }
  }
  // Administrative shares: `//server/c$/x` is drive C of that server, which may be this one.
  if (is_unc(s)) {
    const std::size_t server_end = s.find('/', 2);
    if (server_end != std::string::npos) {
      const std::size_t share_end = s.find('/', server_end + 1);
      const std::string_view share = std::string_view(s).substr(
          server_end + 1,
          share_end == std::string::npos ? std::string::npos : share_end - server_end - 1);
      if (share.size() == 2 && is_letter(share[0]) && share[1] == '$') {
        const std::string after = share_end == std::string::npos ? "" : s.substr(share_end + 1);
        return std::string(1, upper(share[0])) + ":/" + after;
      }
    }
  }
  return s;
}

std::string on_drive(std::string_view text) {
  const std::string s = local_device(with_slashes(text));
  if (is_unc(s))
    return s;
  if (!s.empty() && s.front() == '/') {
    const Folded names = folded(std::string_view(s).substr(1));
    if (auto drive = mounted(names.names))
      return *std::move(drive);
    return from_root(names.names);
  }
  if (s.size() >= 2 && is_letter(s[0]) && s[1] == ':' && (s.size() == 2 || s[2] == '/')) {
    const std::string letter(1, upper(s[0]));
    const Folded names = folded(std::string_view(s).substr(2));
    if (names.climbed && names.names.empty())
      return "/";
    // A path that climbed out of its drive is read on from the root.
    if (names.climbed) {
      if (auto drive = mounted(names.names))
        return *std::move(drive);
    }
    return letter + ":/" + joined_by(names.names, '/');
  }
  if (s.size() >= 2 && is_letter(s[0]) && s[1] == ':')
    return s; // drive-relative `C:name`
  std::string out;
  bool first = true;
  for (std::string_view piece : split(s, '/')) {
    if (!first)
      out += '/';
    first = false;
    out += on_disk(piece);
  }
  return out;
}

} // namespace corvane::guard::paths
