/*
 * Builds session events and live text deltas, writes them and their parts as JSON, and draws
 * readable text from engine content. A producer starts with `Event::make`, which stamps the time,
 * attaches parts through the `with_` methods or by setting members, and ends with `to_json`.
 * `CheckpointAct::keeping` shortens a checkpoint's lists to a budget and counts what it dropped.
 * The order of the writer calls is the order of the JSON members.
 */
#include "event/event.hpp"

#include <algorithm>
#include <cstdint>

#include "clock/clock.hpp"

namespace corvane::event {

// The kind is worked out once, here; changing `name` afterwards leaves `kind` as it was.
ToolAct ToolAct::make(Engine engine, std::string_view name, json::Value input,
                      std::optional<std::string> output) {
  return ToolAct{std::string(name), engine::tool_kind(engine, name), std::move(input),
                 std::move(output)};
}

json::Ordered ToolAct::to_json() const {
  return json::Writer{}
      .field("name", name)
      .field("kind", kind)
      .field("input", input)
      .optional("output", output)
      .done();
}

json::Ordered LawAct::to_json() const {
  return json::Writer{}.field("id", id).field("decision", decision).done();
}

json::Ordered HookAct::to_json() const {
  return json::Writer{}
      .field("id", id)
      .field("name", name)
      .field("moment", moment)
      .field("handler", handler)
      .field("decision", decision)
      .field("outcome", outcome)
      .field("ms", ms)
      .optional("subject", subject)
      .done();
}

json::Ordered Usage::to_json() const {
  return json::Writer{}
      .field("input", input)
      .field("output", output)
      .field("cacheRead", cache_read)
      .done();
}

json::Ordered Agent::to_json() const {
  return json::Writer{}.field("id", id).field("name", name).field("label", label).done();
}

// Reads the same two member names that `to_json` below writes, so the two have to change together.
json::Result<Changed> Changed::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct Changed"));
  CORVANE_TRY(path, f.required<std::string>("path"));
  CORVANE_TRY(change, f.required<Change>("change"));
  return Changed{std::move(path), change};
}

json::Ordered Changed::to_json() const {
  return json::Writer{}.field("path", path).field("change", change).done();
}

json::Ordered Restored::to_json() const {
  return json::Writer{}
      .field("written", written)
      .field("removed", removed)
      .field("kept", kept)
      .done();
}

json::Ordered Rewound::to_json() const {
  return json::Writer{}
      .field("restore", restore)
      .optional("files", files)
      .optional("prompt", prompt)
      .done();
}

namespace {

// Keeps the first entries of `list` the budget allows and takes them off the budget.
template <class T> void cut(std::vector<T>& list, std::size_t& budget) {
  // Never more than the list holds, so the resize only drops entries from the end and the
  // subtraction cannot wrap below zero.
  std::size_t keep = std::min(budget, list.size());
  list.resize(keep);
  budget -= keep;
}

} // namespace

// With a budget of 5, three changes, four skipped paths and two kept paths become three, two and
// none. Four entries were cut, so an earlier "omitted" of 1 becomes 5. The original is left
// untouched.
CheckpointAct CheckpointAct::keeping(std::size_t budget) const {
  CheckpointAct out = *this;
  auto entries = [](const CheckpointAct& act) {
    std::uint64_t n = act.changes.size() + act.skipped.size();
    if (act.rewound && act.rewound->files)
      n += act.rewound->files->kept.size();
    return n;
  };
  // Each call lowers the same budget, so the order of these calls decides which list loses entries
  // first.
  cut(out.changes, budget);
  cut(out.skipped, budget);
  if (out.rewound && out.rewound->files)
    cut(out.rewound->files->kept, budget);
  // Cannot wrap, since no list in the copy is longer than in the original.
  std::uint64_t cut_off = entries(*this) - entries(out);
  std::uint64_t before = omitted.value_or(0);
  // Compares before adding, so a sum that would overflow stays at the largest value instead of
  // wrapping to a small one.
  std::uint64_t total = before > UINT64_MAX - cut_off ? UINT64_MAX : before + cut_off;
  // A total of zero is stored as absent, even when the original carried an explicit 0.
  out.omitted = total == 0 ? std::nullopt : std::optional<std::uint64_t>(total);
  return out;
}

json::Ordered CheckpointAct::to_json() const {
  // A named writer, because the two lists are written conditionally and a single chain of calls
  // cannot express that.
  json::Writer w;
  w.field("turn", turn);
  if (!changes.empty())
    w.field("changes", changes);
  if (!skipped.empty())
    w.field("skipped", skipped);
  return w.optional("omitted", omitted)
      .optional("refused", refused)
      .optional("rewound", rewound)
      .done();
}

Event Event::make(Kind kind, Engine engine, Source source) {
  // The values are matched by position: the nine empty braces stand for the optional members from
  // `text` to `hook`. Reordering the members of `Event` means reordering this line.
  return Event{kind, clock::now(), engine, source, {}, {}, {}, {}, {}, {}, {}, {}, {}};
}

Event Event::status_event(Engine engine, Source source, Status value) {
  Event out = make(Kind::Status, engine, source);
  out.status = value;
  return out;
}

// Callable only on a temporary or a moved event, which allows chains such as
// `Event::make(...).with_text(...).with_tool(...)` without copying the event. An event moved into
// such a chain should not be read afterwards; use the returned one.
Event Event::with_text(std::string value) && {
  text = std::move(value);
  return std::move(*this);
}

Event Event::with_tool(ToolAct value) && {
  tool = std::move(value);
  return std::move(*this);
}

Event Event::with_agent(Agent value) && {
  agent = std::move(value);
  return std::move(*this);
}

Event Event::with_checkpoint(CheckpointAct value) && {
  checkpoint = std::move(value);
  return std::move(*this);
}

json::Ordered Event::to_json() const {
  return json::Writer{}
      .field("kind", kind)
      .field("at", at)
      .field("engine", engine)
      .field("source", source)
      .optional("text", text)
      .optional("tool", tool)
      .optional("law", law)
      .optional("usage", usage)
      .optional("status", status)
      .optional("agent", agent)
      .optional("loaded", loaded)
      .optional("checkpoint", checkpoint)
      .optional("hook", hook)
      .done();
}

Delta Delta::make(DeltaKind kind, Engine engine, std::optional<Agent> agent, std::string text) {
  return Delta{kind, clock::now(), engine, std::move(agent), std::move(text)};
}

// Unlike an event's text, a delta's text is not optional and is written even when empty.
json::Ordered Delta::to_json() const {
  return json::Writer{}
      .field("kind", kind)
      .field("at", at)
      .field("engine", engine)
      .optional("agent", agent)
      .field("text", text)
      .done();
}

std::string content_text(const json::Value& start) {
  const json::Value* value = &start;
  // A chain of "content" members is followed down without recursion.
  while (value->is_object() && !value->contains("stdout") && !value->contains("stderr")) {
    auto inner = value->find("content");
    if (inner == value->end())
      break;
    value = &*inner;
  }
  // Without this, null would reach the last line and come out as JSON text instead of nothing.
  if (value->is_null())
    return {};
  if (value->is_string())
    return value->get<std::string>();
  if (value->is_array()) {
    std::string out;
    // A flag rather than a test for empty output, so an empty first part still counts as a line:
    // ["", "b"] gives an empty line and then "b".
    bool first = true;
    for (const auto& item : *value) {
      const json::Value* taken = nullptr;
      // For an item that is no object, `end()` stands for "not found", and the plain string test
      // below gets its turn. Parts with no "text" string, such as images, are skipped.
      if (auto text = item.is_object() ? item.find("text") : item.end();
          text != item.end() && text->is_string())
        taken = &*text;
      else if (item.is_string())
        taken = &item;
      if (!taken)
        continue;
      if (!first)
        out += '\n';
      out += taken->get_ref<const std::string&>();
      first = false;
    }
    return out;
  }
  if (value->is_object() && (value->contains("stdout") || value->contains("stderr"))) {
    // Empty streams count as absent, so the line break appears only between two texts: stderr
    // alone comes out without a leading break.
    auto out = present_text(*value, "stdout").value_or("");
    if (auto err = present_text(*value, "stderr")) {
      if (!out.empty())
        out += '\n';
      out += *err;
    }
    return out;
  }
  // Left for numbers, booleans and objects with none of the known members: 42 gives "42".
  return json::compact(*value);
}

std::optional<std::string> present_text(const json::Value& value, std::string_view key) {
  if (!value.is_object())
    return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

// Missing, wrongly typed and empty members all give the same empty text; `present_text` is for
// callers that need to know whether there was any.
std::string text_of(const json::Value& value, std::string_view key) {
  if (!value.is_object())
    return {};
  auto it = value.find(key);
  if (it == value.end() || !it->is_string())
    return {};
  return it->get<std::string>();
}

} // namespace corvane::event
