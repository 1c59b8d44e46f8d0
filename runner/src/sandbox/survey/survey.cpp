/*
 * Puts the findings of a survey into words and fills two of its lists. A refusal is held as data,
 * a path with a reason, and its sentence is built only when `refusal` has picked the one to
 * report, so picking works on the kind alone. `wrote` and `stood_in` append to the survey; the
 * first can fail and then leaves the list as it was. Nothing here takes a lock, so a survey must
 * not be filled from two threads at once.
 */
#include "sandbox/survey/survey.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "owner/unix.hpp"
#include "text/text.hpp"

namespace corvane::sandbox::survey {

// Unlisted, Unspelled, MountInside, NoMountTable, Unopenable and Unjudged fall to the default and
// so win over the rest. A new kind without a case here would win as well, so give it a rank if it
// should yield.
int Why::rank() const noexcept {
  switch (kind) {
  case Kind::LinkOut:
    return 6;
  case Kind::Twins:
    return 4;
  case Kind::WeakDisk:
    return 1;
  case Kind::TooLarge:
    return 2;
  case Kind::GuardedLink:
  case Kind::LinkOnTheWay:
    return 5;
  case Kind::GuardedAgain:
  case Kind::WrittenAgain:
    return 3;
  default:
    return 0;
  }
}

// By kind, one payload field joins `path` in the sentence: `count` for Twins, `detail` for
// WeakDisk, `second` for the kinds that name another path. A reason built without its payload
// still formats, but with a zero or an empty name in the text. The switch has no default, so a
// compiler that warns about unhandled enumerators can point at a kind without a sentence.
std::string Refused::message() const {
  const std::string p = path.string();
  const std::string s = why.second.string();
  switch (why.kind) {
  case Why::Kind::Unlisted:
    return fmt::format("it cannot list {}, a folder a box can close, so it could not name what "
                       "to keep there",
                       p);
  case Why::Kind::Unspelled:
    return fmt::format("it cannot read how the system spells {}, so it could not spell what to "
                       "keep there the way the box reads it",
                       p);
  case Why::Kind::LinkOut:
    return fmt::format("{} is a link in a place no run may change, and a box could write where "
                       "it leads or it leads too far to follow whole, so a later session outside "
                       "the box could load what a run left there",
                       p);
  case Why::Kind::Twins:
    return fmt::format("{} is a file no run may change, and {} other names of it lie in folders "
                       "a run writes, more than the {} a launch keeps a box from writing it "
                       "through",
                       p, why.count, most_twins);
  case Why::Kind::WeakDisk:
    return fmt::format("{} is on {}, where a file's number does not tell one file from another, "
                       "so no run can be kept from what it must not change there",
                       p, why.detail);
  case Why::Kind::TooLarge:
    return fmt::format("{} holds more than {} names, more than a launch surveys, so no run can "
                       "be kept from what it must not change there; open a smaller folder",
                       p, most_names);
  case Why::Kind::GuardedLink:
    return fmt::format("{} is a link no run may change, in a folder a run writes, so a box could "
                       "put a file of its own in its place and a later session outside the box "
                       "would load it; make {} the file or folder it leads to",
                       p, p);
  case Why::Kind::GuardedAgain:
    return fmt::format("{} is a place no run may change, and a run writes it as {}, the same "
                       "folder under a second name, so a box could change it there; unmount it "
                       "from {} or write another folder",
                       p, s, s);
  case Why::Kind::WrittenAgain:
    return fmt::format("{} is a folder a run writes, and it is reached again as {}, the same "
                       "folder under a second name, so a name no run may change in it could be "
                       "changed under the other; unmount it from {} or write another folder",
                       p, s, s);
  // Here `path` is the mount and `second` the written folder around it, so the advice is to
  // unmount `p`. In the two cases above it is the second name that should go.
  case Why::Kind::MountInside:
    return fmt::format("{} is a mount point inside {}, a folder a run writes, so what is mounted "
                       "there is reached under a second name no launch can judge; unmount {} or "
                       "write another folder",
                       p, s, p);
  case Why::Kind::NoMountTable:
    return fmt::format("it cannot read the mount table {}, so it could not tell whether a folder "
                       "a run writes holds a mount point",
                       p);
  case Why::Kind::Unopenable:
    return fmt::format("{} is a place a run writes, and it cannot open it as a folder or a file "
                       "of its own, so it could not judge what a box reaches through it; make {} "
                       "a folder or file you can open, or write another folder",
                       p, p);
  case Why::Kind::Unjudged:
    return fmt::format("{} is a place a run writes that it did not judge, so a box could change "
                       "through it what no run may change; write another folder",
                       p);
  case Why::Kind::LinkOnTheWay:
    return fmt::format("{} is a place no run may change, and the way to it passes a link in {}, "
                       "a folder a run writes, so a box could turn that link to a place of its "
                       "own; make {} reachable without a link in a written folder",
                       p, s, p);
  }
  // Reached only by a kind value that has no case above.
  return p;
}

// The strict comparison keeps the first of equals: with ranks 5, 3, 3 the second entry is chosen
// and the third does not replace it.
std::optional<policy::PolicyError> Survey::refusal() const {
  const Refused* chosen = nullptr;
  for (const auto& one : refused)
    if (!chosen || one.why.rank() < chosen->why.rank())
      chosen = &one;
  if (!chosen)
    return std::nullopt;
  // Each refusal comes back as the same error kind, so a caller tells them apart by the sentence
  // or by reading `refused`.
  return policy::PolicyError(policy::PolicyError::Kind::Unplannable, chosen->message());
}

// The folder is opened first and its spelling is asked of the open folder, not worked out from the
// text of `path`. The pair is appended only after both steps succeed.
std::expected<void, SandboxError> Survey::wrote(const Path& path) {
  const auto failed = [&](const std::string& error) {
    return std::unexpected(
        SandboxError::unprepared(fmt::format("{} has no spelling: {}", path.string(), error)));
  };
  auto fd = owner::unix::opened_at(AT_FDCWD, path.native(), O_RDONLY | O_DIRECTORY);
  if (!fd)
    return failed(fd.error().message());
  owner::unix::Folder folder(std::move(*fd));
  auto spelled = folder.kernel_spelling();
  if (!spelled)
    return failed(spelled.error().message());
  written.push_back({path, std::move(*spelled)});
  return {};
}

// Each path is checked against the growing list, so a duplicate inside `paths` is dropped too:
// `kept` with /a, given /b, /a, /b, ends as /a, /b. The order of first arrival stays.
void Survey::stood_in(std::vector<Path> paths) {
  for (auto& path : paths) {
    const bool there = std::ranges::any_of(
        kept, [&](const Path& k) { return text::compare_paths(k.native(), path.native()) == 0; });
    if (!there)
      kept.push_back(std::move(path));
  }
}

} // namespace corvane::sandbox::survey
