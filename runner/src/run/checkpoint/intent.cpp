/*
 * Converts the record of a planned restore to and from JSON. An Intent holds Steps and each Step
 * holds two States, and reading stops at the first field that is missing or malformed and returns
 * that error. What a writer here leaves out, the matching reader fills with the same default, so
 * the two directions must be changed together.
 */
#include "run/checkpoint/intent.hpp"

#include <fmt/format.h>

#include "text/try.hpp"

namespace corvane::run::checkpoint::intent {

json::Result<State> State::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct State"));
  State s;
  CORVANE_TRY(is, fields.required<Is>("kind"));
  s.is = is;
  // Only the fields of the kind just read are filled. The rest keep their defaults, which matters
  // because State's equality compares every member, including those its kind does not use.
  switch (is) {
  case Is::File: {
    CORVANE_TRY(text, fields.required<std::string>("digest"));
    auto digest = objects::parsed(text);
    // The digest must be 64 lower-case hex digits; anything else is refused here, before it can be
    // used to look up a copy.
    if (!digest)
      return std::unexpected(
          json::JsonError::invalid(fmt::format("{} is not a stored copy's digest", text)));
    s.digest = *digest;
    CORVANE_TRY(mode, fields.required<std::uint32_t>("mode"));
    CORVANE_TRY(size, fields.or_default<std::uint64_t>("size", 0));
    CORVANE_TRY(modified, fields.optional<std::uint64_t>("modified"));
    s.mode = mode;
    s.size = size;
    s.modified = modified;
    break;
  }
  case Is::Link: {
    CORVANE_TRY(target, fields.required<std::string>("target"));
    s.target = std::move(target);
    break;
  }
  case Is::Folder: {
    // A folder's mode may be missing and then reads as 0, which stands for any mode; to_json()
    // accordingly leaves a 0 out. A file's mode is always written and is required.
    CORVANE_TRY(mode, fields.or_default<std::uint32_t>("mode", 0));
    s.mode = mode;
    break;
  }
  case Is::Absent:
    break;
  }
  return s;
}

json::Ordered State::to_json() const {
  json::Writer w;
  w.field("kind", is);
  if (is == Is::File)
    w.field("digest", objects::hex(digest))
        .field("mode", mode)
        .field("size", size)
        .optional("modified", modified);
  else if (is == Is::Link)
    w.field("target", target);
  else if (is == Is::Folder && mode != 0)
    w.field("mode", mode);
  return w.done();
}

json::Result<Step> Step::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Step"));
  CORVANE_TRY(path, fields.required<std::string>("path"));
  // Both sides are required even where nothing stands at the path; that is spelled as a state of
  // kind "absent", not by leaving the field out.
  CORVANE_TRY(before, fields.required<State>("before"));
  CORVANE_TRY(after, fields.required<State>("after"));
  CORVANE_TRY(temp, fields.or_default<std::string>("temp", {}));
  return Step{std::move(path), std::move(before), std::move(after), std::move(temp)};
}

json::Ordered Step::to_json() const {
  json::Writer w;
  w.field("path", path).field("before", before).field("after", after);
  // An empty temp is left out and comes back as empty through the default in from_json().
  if (!temp.empty())
    w.field("temp", temp);
  return w.done();
}

json::Result<Intent> Intent::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Intent"));
  CORVANE_TRY(turn, fields.required<std::uint64_t>("turn"));
  CORVANE_TRY(folder, fields.required<std::string>("folder"));
  // Missing packs or steps read as empty lists, while to_json() writes both even when empty.
  CORVANE_TRY(packs, fields.or_default<std::vector<std::string>>("packs", {}));
  CORVANE_TRY(steps, fields.or_default<std::vector<Step>>("steps", {}));
  return Intent{turn, std::move(folder), std::move(packs), std::move(steps)};
}

json::Ordered Intent::to_json() const {
  return json::Writer()
      .field("turn", turn)
      .field("folder", folder)
      .field("packs", packs)
      .field("steps", steps)
      .done();
}

// Text that is not JSON and JSON that is no Intent both come back as an error, so the caller never
// sees a half-filled Intent.
json::Result<Intent> intent_of(std::string_view text) {
  CORVANE_TRY(value, json::parse(text));
  return Intent::from_json(value);
}

} // namespace corvane::run::checkpoint::intent
