#pragma once

// Comparable forms of one path text: the lexical form, the on-disk form after symbolic links
// (with every disk answer cached for one reading), the Windows drive form of shell and device
// spellings, and the tails a link made elsewhere could put under any folder.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "guard/paths/spot.hpp"

namespace corvane::guard::paths {

class Trail;

// Every caller follows at most this many links per spelling.
constexpr int hop_budget = 40;

// The four questions path reasoning may ask the disk. The machine's own answers come from
// `machine_disk()`; a test puts its own in between to count them.
class Disk {
public:
  virtual ~Disk() = default;
  // Reading the place's status without following links fails because it does not exist or
  // access is denied.
  [[nodiscard]] virtual bool missing(const std::filesystem::path& place) = 0;
  // The link's target as stored; none when the place cannot be read as a link.
  [[nodiscard]] virtual std::optional<std::filesystem::path>
  target(const std::filesystem::path& place) = 0;
  // The canonical form (every link resolved); none when the platform cannot give one.
  [[nodiscard]] virtual std::optional<std::filesystem::path>
  canonical(const std::filesystem::path& place) = 0;
  // The place is a regular file (links followed).
  [[nodiscard]] virtual bool regular_file(const std::filesystem::path& place) = 0;

  // The names in a folder (links followed), none when it cannot be listed or holds more than
  // `most_entries` names. A glob that may meet a guarded name is matched against them.
  [[nodiscard]] virtual std::optional<std::vector<std::string>>
  entries(const std::filesystem::path& folder);
  static constexpr std::size_t most_entries = 4096;

  // What the place is, links not followed: one question where a walk needs both answers. The
  // place comes as text, since a walk asks about many places and uses no path of them.
  enum class Status : std::uint8_t { Missing, Link, Other };
  [[nodiscard]] virtual Status status(const std::string& place) {
    const std::filesystem::path path(place);
    if (missing(path))
      return Status::Missing;
    return target(path) ? Status::Link : Status::Other;
  }
};

// The machine's file system. Stateless, so one instance serves every thread.
[[nodiscard]] Disk& machine_disk() noexcept;

// The disk answers of one reading: each question about a path reaches the disk once, failures
// included. Belongs to one reading on one thread; never cleared, dropped with its reading.
class Resolutions {
public:
  Resolutions() noexcept;
  explicit Resolutions(Disk& disk) noexcept;
  Resolutions(const Resolutions&) = delete;
  Resolutions& operator=(const Resolutions&) = delete;
  Resolutions(Resolutions&&) noexcept = default;
  Resolutions& operator=(Resolutions&&) noexcept = default;

  // The canonical form of `place`.
  [[nodiscard]] std::optional<std::filesystem::path> real(const std::filesystem::path& place) const;
  // The target of `place` when it is a readable link.
  [[nodiscard]] std::optional<std::filesystem::path>
  target(const std::filesystem::path& place) const;
  // Whether `place` does not exist or cannot be reached.
  [[nodiscard]] bool missing(const std::filesystem::path& place) const;
  // `place` itself when it is a regular file (the program search asks this), else none.
  [[nodiscard]] std::optional<std::filesystem::path> file(const std::filesystem::path& place) const;
  // The names in the folder `place`, none when it cannot be listed.
  [[nodiscard]] std::optional<std::vector<std::string>>
  entries(const std::filesystem::path& place) const;

private:
  // The same questions by a path's text: the path is made only when the disk is asked.
  friend std::optional<std::string> real_text(std::string_view text, std::span<const Spot> fences,
                                              int hops, bool drives,
                                              const Resolutions& resolutions);
  friend bool found_elsewhere(std::string_view text, std::span<const Spot> fences, int hops,
                              bool drives, const Resolutions& resolutions);
  friend class Trail;
  // The walk of `real_text` for a placed text that is not found as it stands at first sight.
  [[nodiscard]] std::optional<std::string> walked(std::string_view s, std::span<const Spot> fences,
                                                  int hops, bool drives) const;
  [[nodiscard]] std::optional<std::filesystem::path> real_of(std::string_view place) const;
  [[nodiscard]] std::optional<std::filesystem::path> target_of(std::string_view place) const;
  [[nodiscard]] bool missing_of(std::string_view place) const;
  [[nodiscard]] Disk::Status status_of(std::string_view place) const;

  // Keys are held by components, as the platform's paths compare: `/a//b` and `/a/b/` are
  // `/a/b`.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };
  template <class V> using Cache = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  Disk* disk_;
  mutable Cache<std::optional<std::filesystem::path>> canonical_;
  mutable Cache<std::optional<std::filesystem::path>> targets_;
  mutable Cache<Disk::Status> status_;
  mutable Cache<std::optional<std::filesystem::path>> files_;
  mutable Cache<std::optional<std::vector<std::string>>> entries_;
  // The last place a walk found missing with every place above it there and no link: a clean
  // text below it, with no fence on the way, is found as it is spelled.
  mutable std::string missing_below_;
  // The last folder a walk found there, with every place above it there and no link.
  mutable std::string found_there_;
};

// Components of `text`, lower-cased, with `.` and `..` folded; no disk access. With `drives`,
// `x:/…` is absolute with `x:` as its first part. None for a relative text with no parts.
[[nodiscard]] std::optional<Spot> lexical(std::string_view text, bool drives);

// The on-disk spelling of an absolute `text`: the canonical form of its deepest existing
// folder, with what does not exist yet appended by name and dangling links followed. Places at
// or below a fence are kept as spelled. None when the text cannot be placed (relative, a
// pattern, a UNC form under drive forms) or the links run past `hops`.
[[nodiscard]] std::optional<Spot> real_in(std::string_view text, std::span<const Spot> fences,
                                          int hops, bool drives, const Resolutions& resolutions);
// The same place as text, before it is lower-cased and split: the spelling `real_in` reads.
[[nodiscard]] std::optional<std::string> real_text(std::string_view text,
                                                   std::span<const Spot> fences, int hops,
                                                   bool drives, const Resolutions& resolutions);

// Whether `real_text` of `text` gives a spelling other than `text` itself.
[[nodiscard]] bool found_elsewhere(std::string_view text, std::span<const Spot> fences, int hops,
                                   bool drives, const Resolutions& resolutions);

// `found_elsewhere` for one text after another of one reading, as the words of a brace group
// come: what the walk learned of a text's leading names serves the next text that begins with
// the same names. Belongs to one reading on one thread, like its `Resolutions`.
class Trail {
public:
  // A plain text: its names lower-cased, and whether `found_elsewhere` holds of it.
  struct Read {
    std::span<const std::string_view> names;
    bool elsewhere = false;
  };
  // For a rooted ASCII text without `\`, pattern marks or variables, whose names are neither
  // empty, `.` nor `..` and number at most 64; none for any other text. Drive forms off.
  [[nodiscard]] std::optional<Read> read(std::string_view text, std::span<const Spot> fences,
                                         int hops, const Resolutions& resolutions);

  static constexpr std::size_t most_names = 64;

private:
  // What the walk from the root knows once the names before a depth are read: nothing yet,
  // that the text is spelled as it is found (a place on the way is missing), or that only the
  // full walk can tell (a link or a fence on the way).
  enum class Walk : std::uint8_t { Open, Found, Full };

  const Resolutions* reading_ = nullptr;
  const Spot* fences_ = nullptr;
  std::size_t fence_count_ = 0;
  std::string text_;
  // `text_` lower-cased, up to the end of its last name.
  std::string lower_;
  std::size_t count_ = 0;
  std::array<std::size_t, most_names> ends_{};
  // By depth (names read): the walk, and whether a fence of at most that depth holds them.
  std::array<Walk, most_names + 1> walk_{};
  std::array<bool, most_names + 1> fenced_{};
  std::array<std::string_view, most_names> names_{};
};

// The tails of `spot` from its second part on, leading `..` dropped, as floating spots: what a
// link made elsewhere could put under any folder.
[[nodiscard]] std::vector<Spot> beyond_links(const Spot& spot);

// The `X:/…` spelling of Windows-style shell and device paths (`/c/…`, `/cygdrive/c/…`,
// `\\?\C:\…`, `\\srv\c$\…`), names read as the Windows file system reads them.
[[nodiscard]] std::string on_drive(std::string_view text);

// Device-namespace and administrative-share forms of a `/`-separated text, turned into the
// drive form they name; `/**` for a device that may be anywhere.
[[nodiscard]] std::string local_device(std::string_view text);

struct Folded {
  std::vector<std::string> names;
  // A `..` found nothing left to remove.
  bool climbed = false;

  friend bool operator==(const Folded&, const Folded&) = default;
};

// The names of a `/`-separated text read by `on_disk`, with `.` and `..` folded.
[[nodiscard]] Folded folded(std::string_view text);

// One name as the Windows file system reads it: no stream suffix, no trailing dots or spaces.
[[nodiscard]] std::string on_disk(std::string_view name);

// The drive form of a mount spelling (`c/…`, `cygdrive/c/…`, `proc/cygdrive/c/…`), given the
// names after the root; none when the names are not a mount spelling.
[[nodiscard]] std::optional<std::string> mounted(std::span<const std::string> names);

} // namespace corvane::guard::paths
