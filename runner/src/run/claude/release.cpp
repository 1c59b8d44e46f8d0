/*
 * Parses and orders version texts, finds the version a program file reports and decides whether it
 * is admitted. Release::of takes a Stamp of the file first and runs the program only when the
 * shared cache has no version under an equal stamp; read does the same work on the blocking pool.
 * The reported text goes through Version::parse, and admitted compares the result with the lowest
 * version by the precedence operator. One mutex guards the cache, which lives as long as the
 * process.
 */
#include "run/claude/release.hpp"

#include "run/error.hpp"

#include <charconv>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "detect/detect.hpp"

namespace corvane::run::claude {

namespace {

bool digits(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s)
    if (c < '0' || c > '9')
      return false;
  return true;
}

bool identifier(std::string_view s) {
  // An empty part is refused, so "1.2.3-" and "1.2.3-a..b" do not parse.
  if (s.empty())
    return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
      return false;
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  // No leading zero, as the version grammar asks.
  if (!digits(s) || (s.size() > 1 && s[0] == '0'))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A value past 64 bits fails here rather than wrapping.
  if (error != std::errc{} || end != s.data() + s.size())
    return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view s, char at) {
  std::vector<std::string_view> out;
  for (;;) {
    auto cut = s.find(at);
    out.push_back(s.substr(0, cut));
    if (cut == std::string_view::npos)
      return out;
    s.remove_prefix(cut + 1);
  }
}

// Keyed by the path as the caller gave it. The stamp beside each version holds the canonical path,
// so a link pointed at another file misses.
struct Cache {
  std::mutex mutex;
  std::map<Path, std::pair<Stamp, Version>> versions;
};

Cache& cache() {
  static Cache kept;
  return kept;
}

} // namespace

std::optional<Version> Version::parse(std::string_view text) {
  Version out;
  out.text = std::string(text);
  auto rest = text;
  // Build metadata is cut first because it may itself hold a dash: "1.2.3+a-b" has no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto part : split(rest.substr(plus + 1), '.'))
      if (!identifier(part))
        return std::nullopt;
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto part : split(rest.substr(dash + 1), '.')) {
      if (!identifier(part) || (digits(part) && !number(part)))
        return std::nullopt;
      out.pre.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3)
    return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch)
    return std::nullopt;
  out.major = *major;
  out.minor = *minor;
  out.patch = *patch;
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
    return c;
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty())
      return std::strong_ordering::equal;
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    const bool xn = digits(x), yn = digits(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the larger, so "9" orders before "10" with no
      // conversion.
      if (auto c = x.size() <=> y.size(); c != 0)
        return c;
      if (auto c = x <=> y; c != 0)
        return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // Equal as far as the shorter list goes, so the longer one is later: "rc" before "rc.1".
  return a.pre.size() <=> b.pre.size();
}

std::optional<Stamp> Stamp::of(const Path& program) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(program, error);
  if (error)
    return std::nullopt;
  auto size = std::filesystem::file_size(canonical, error);
  if (error)
    return std::nullopt;
  Stamp out{canonical, size, std::nullopt};
  // A time that cannot be read leaves `modified` empty, and the stamp then rests on path and size
  // alone.
  auto time = std::filesystem::last_write_time(canonical, error);
  if (!error)
    out.modified =
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return out;
}

std::string TooOld::message() const {
  return RunError::too_old(found, required).message();
}

Release Release::of(const Path& program) {
  // Taken before the program runs: if the file is replaced meanwhile, the new version is kept
  // under the old stamp and the next call misses.
  const auto stamp = Stamp::of(program);
  if (stamp) {
    std::lock_guard hold(cache().mutex);
    if (auto at = cache().versions.find(program);
        at != cache().versions.end() && at->second.first == *stamp)
      return {at->second.second};
  }
  // The program runs with the cache unlocked: a slow `claude` holds up no other turn.
  Release out;
  if (auto word = detect::version(engine::Engine::ClaudeCode, program))
    out.version = Version::parse(*word);
  if (stamp && out.version) {
    std::lock_guard hold(cache().mutex);
    cache().versions.insert_or_assign(program, std::pair{*stamp, *out.version});
  }
  return out;
}

boost::asio::awaitable<process::Pooled<Release>> Release::read(boost::asio::any_io_executor pool,
                                                               Path program) {
  // The job is named first: GCC 12 destroys a closure made inside a `co_await` twice.
  auto job = [program = std::move(program)] { return of(program); };
  co_return co_await process::on_pool(std::move(pool), std::move(job));
}

std::expected<void, TooOld> Release::admitted(const Release& release) {
  static const auto lowest = *Version::parse(lowest_admitted);
  // A pre-release of the lowest version is refused, as "2.1.227-beta" orders below "2.1.227". An
  // unread version is refused too, with `found` left empty.
  if (release.version && *release.version >= lowest)
    return {};
  return std::unexpected(
      TooOld{release.version ? std::optional(release.version->text) : std::nullopt,
             std::string(lowest_admitted)});
}

} // namespace corvane::run::claude
