#include "guard/paths/folders.hpp"

#include <algorithm>
#include <unordered_set>

#include "guard/paths/candidates.hpp"
#include "guard/paths/links.hpp"
#include "guard/paths/text_parts.hpp"
#include "text/text.hpp"

namespace corvane::guard::paths {

namespace {

// More frames than this and the walk stops with one lost frame.
constexpr std::size_t frame_bound = 32;

// `cd -`, `pushd +1`, `popd -0`: a folder of the shell's stack, which static reading cannot see.
bool stack_form(std::string_view target) noexcept {
  if (!target.starts_with('-') && !target.starts_with('+'))
    return false;
  return std::all_of(target.begin() + 1, target.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool other_home(std::string_view target) noexcept {
  return target.starts_with('~') && target.size() > 1 && !target.starts_with("~/");
}

// Whether a `cd` to `text` is followed while `CDPATH` may turn a relative target into a search.
bool followed_under_search(std::string_view text, const Frame& start) {
  const std::string t = with_slashes(text);
  const Frame probe{start.home, std::nullopt, true, false, start.drives};
  const std::string j = joined(t, probe);
  bool absolute = j.starts_with('/');
  if (!absolute && start.drives) {
    const std::string d = on_drive(j);
    absolute = d.starts_with('/') || drive_rooted(d, true);
  }
  const std::string_view first = std::string_view(t).substr(0, t.find('/'));
  return absolute || first == "." || first == "..";
}

} // namespace

bool mentions_search_path(std::string_view text) noexcept {
  constexpr std::string_view name = "CDPATH";
  for (std::size_t at = 0; at + name.size() <= text.size(); ++at) {
    if (ascii_equal(text.substr(at, name.size()), name))
      return true;
  }
  return false;
}

namespace {

// A move the walk can never follow, whatever the frame.
bool unfollowed(std::string_view target) noexcept {
  return stack_form(target) || other_home(target);
}

// The folder `frame` moves to, for a target that is not `unfollowed`; none: the lost frame.
std::optional<std::string> moved_folder(const Frame& frame, std::string_view target) {
  std::string j = joined(target, frame);
  if (frame.drives)
    j = on_drive(j);
  // A name of the joined text is a pattern exactly when the text holds a pattern mark, since
  // `/` is none.
  if (is_pattern(j))
    return std::nullopt;
  // From a folder that cannot be known only an absolute move is followed.
  if (frame.lost && !(j.starts_with('/') || (frame.drives && drive_rooted(j, true))))
    return std::nullopt;
  return j;
}

} // namespace

Frame Frame::moved_to(std::string_view target) const {
  if (unfollowed(target))
    return lost_frame();
  auto folder_text = moved_folder(*this, target);
  if (!folder_text)
    return lost_frame();
  return Frame{home, std::filesystem::path(std::move(*folder_text)), false, false, drives};
}

Frame Frame::started(const Frame& base, const json::Value& input) {
  std::vector<const json::Value*> kept;
  if (input.is_object()) {
    if (auto at = input.find("workdir"); at != input.end() && !at->is_null())
      kept.push_back(&*at);
    if (auto action = input.find("action"); action != input.end() && action->is_object()) {
      auto at = action->find("working_directory");
      if (at != action->end() && !at->is_null())
        kept.push_back(&*at);
    }
  }
  if (kept.empty())
    return base;
  if (kept.size() != 1 || !kept.front()->is_string())
    return base.lost_frame();
  Frame moved = base.moved_to(kept.front()->get_ref<const std::string&>());
  if (moved.lost)
    return moved;
  if (moved.folder && placed_absolute(plain(*moved.folder), moved.drives))
    return moved;
  return base.lost_frame();
}

namespace {

// The folder's names as the sameness of frames compares them: a leading `/`, then each name
// but the empty ones and `.` (a leading `.` of a relative folder kept), each ended by `/`.
void add_components(std::string_view text, std::string& key) {
  if (!text.empty() && text.front() == '/')
    key += '/';
  bool first = true;
  std::size_t from = 0;
  for (;;) {
    const std::size_t cut = std::min(text.find('/', from), text.size());
    const std::string_view name = text.substr(from, cut - from);
    const bool leading_dot = first && name == "." && text.front() != '/';
    if (!name.empty() || leading_dot)
      first = false;
    if (!name.empty() && (name != "." || leading_dot)) {
      key += name;
      key += '/';
    }
    if (cut == text.size())
      break;
    from = cut + 1;
  }
}

// A text that two frames of one walk share exactly when they are the same frame. Every frame
// of a walk has the start's home and drives, so the flags and the folder tell them apart.
void sameness_key(bool lost, bool linked, const std::string* folder, std::string& key) {
  key.clear();
  key += lost ? 'l' : '-';
  key += linked ? 'k' : '-';
  if (folder) {
    key += 'f';
    add_components(*folder, key);
  } else {
    key += 'n';
  }
}

} // namespace

std::vector<Frame> Frame::walked(const Frame& start, const Walk* walk) {
  std::vector<Frame> frames{start};
  if (walk == nullptr)
    return frames;
  frames.reserve(frame_bound + 2);
  if (walk->links)
    frames.push_back(Frame{start.home, std::nullopt, true, true, start.drives});
  std::unordered_set<std::string> known;
  known.reserve(frame_bound + 2);
  std::string key;
  for (const Frame& frame : frames) {
    sameness_key(frame.lost, frame.linked, frame.folder ? &frame.folder->native() : nullptr, key);
    known.insert(key);
  }
  // Every move applies to every frame known so far: a `cd` in a subshell or in one branch of
  // `||` also yields frames for the commands outside it.
  for (const std::string_view text : walk->folders) {
    const bool follow = !unfollowed(text) && (!walk->search || followed_under_search(text, start));
    // Each frame known before this move is moved in turn; a moved frame depends on its own
    // frame alone, so the frames appended meanwhile change none of them. Past the bound the
    // rest would be cut, so they are not made, and a frame is made only when it is new.
    const std::size_t before = frames.size();
    for (std::size_t at = 0; at < before && frames.size() <= frame_bound; ++at) {
      std::optional<std::string> to;
      if (follow)
        to = moved_folder(frames[at], text);
      sameness_key(!to, to ? false : frames[at].linked, to ? &*to : nullptr, key);
      if (!known.insert(key).second)
        continue;
      Frame moved = to ? Frame{frames[at].home, std::filesystem::path(std::move(*to)), false, false,
                               frames[at].drives}
                       : frames[at].lost_frame();
      frames.push_back(std::move(moved));
    }
    if (frames.size() > frame_bound) {
      frames.resize(frame_bound);
      frames.push_back(start.lost_frame());
      return frames;
    }
  }
  // Past a command the reading cannot follow, the moves seen so far still count, and the
  // folder may be anywhere besides.
  if (walk->opaque) {
    Frame lost = start.lost_frame();
    if (std::none_of(frames.begin(), frames.end(), [&](const Frame& f) { return f.same(lost); })) {
      lost.adrift = true;
      frames.push_back(std::move(lost));
    }
  }
  return frames;
}

} // namespace corvane::guard::paths
