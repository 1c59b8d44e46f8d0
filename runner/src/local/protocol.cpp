/*
 * Turns the records of the runner and grant sockets into JSON and back. The general path reads a
 * json::Value through json::Fields, where a missing or wrong required member ends the read with an
 * error, and writes through json::Writer. Hook requests and hook answers also have a quick path,
 * read_line and line_written, which works on the line itself and gives up without an error on what
 * it does not cover; Connection then takes the general path. Grant answers have a third form,
 * debug, which renders them as text for messages.
 */
#include "local/protocol.hpp"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "harness/label_rule.hpp"
#include "local/quick.hpp"
#include "text/text.hpp"

namespace corvane::local::protocol {

namespace {

// Required text members read as paths; the reader already holds them as valid UTF-8.
json::Result<Folder> folder_field(const json::Fields& f, std::string_view name) {
  // CORVANE_TRY leaves the function with the error, or names the value for the lines after it.
  CORVANE_TRY(text, f.required<std::string>(name));
  return Folder(std::move(text));
}

std::vector<std::string> folder_texts(const std::vector<Folder>& folders) {
  std::vector<std::string> out;
  out.reserve(folders.size());
  for (const auto& folder : folders)
    out.push_back(folder.native());
  return out;
}

// --- the diagnostic form -------------------------------------------------------------------

// Texts as a debug rendering shows them: quotes, backslashes, NUL, line feeds, carriage
// returns and tabs by letter; control characters and the code points the label rule hides as
// \u{hex}, so no answer can hide or reorder text on the owner's terminal; bytes that are not
// UTF-8 (a folder's) as \xHH.
std::string escaped(std::string_view text) {
  // The two tables go together by position: the line feed is third in by_letter and n is third in
  // letters. A change to one needs the same change in the other.
  static constexpr char by_letter[] = "\"\\\n\r\t";
  static constexpr char letters[] = "\"\\nrt";
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      const auto one = corvane::text::decode_at(text, at);
      if (!one.valid) {
        // Only this one byte is passed over, so decoding starts afresh at the next; a lone 0xFF
        // comes out as \xFF.
        out += fmt::format("\\x{:02X}", c);
        ++at;
        continue;
      }
      if (harness::is_hidden(one.point))
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(one.point));
      else
        out.append(text.substr(at, one.length));
      at += one.length;
      continue;
    }
    ++at;
    // strchr also finds the table's ending NUL when c is 0, hence the test of c; without it a NUL
    // would be taken for a known letter and miss its own branch below.
    if (const char* known = std::strchr(by_letter, c); known && c) {
      out += '\\';
      out += letters[known - by_letter];
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string rendered(const std::string& text) {
  return escaped(text);
}
std::string rendered(const Folder& folder) {
  return escaped(folder.native());
}
std::string rendered(bool value) {
  return value ? "true" : "false";
}
// Integers of another type match the record template below exactly and then fail to compile for
// want of debug(), so counts have to be std::uint64_t.
std::string rendered(std::uint64_t value) {
  return std::to_string(value);
}
// Takes the types without an overload of their own and relies on their debug(), which is how
// records nest.
template <class T> std::string rendered(const T& record) {
  return record.debug();
}

// A branch main is shown as Some("main") and a missing one as None, so absent and empty texts look
// different.
template <class T> std::string rendered(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", rendered(*value)) : "None";
}

template <class T> std::string rendered(const std::vector<T>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i)
      out += ", ";
    out += rendered(list[i]);
  }
  return out + "]";
}

// `Name { a: 1, b: "x" }`
class Debug {
public:
  explicit Debug(std::string_view name) : text_(name) {}
  template <class T> Debug& member(std::string_view name, const T& value) {
    // The first member opens the brace and later ones add a comma: a Shown with pin 7 and text ls
    // gives Shown { pin: "7", text: "ls" }.
    text_ += first_ ? " { " : ", ";
    first_ = false;
    text_ += fmt::format("{}: {}", name, rendered(value));
    return *this;
  }
  // Moves the text out, so it is the last call on a Debug. With no member added, the name stands
  // alone without braces.
  [[nodiscard]] std::string done() { return first_ ? std::move(text_) : std::move(text_) + " }"; }

private:
  std::string text_;
  bool first_ = true;
};

} // namespace

// --- runner socket ---------------------------------------------------------------------------

std::optional<std::string> event_name(const json::Value& payload) {
  // The payload may be JSON of another kind than an object, so its shape is tested step by step; a
  // missing name or one that is not a string gives none.
  if (!payload.is_object())
    return std::nullopt;
  auto it = payload.find("hook_event_name");
  if (it == payload.end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}

json::Result<HookRequest> HookRequest::from_fields(const json::Fields& f) {
  CORVANE_TRY(moment, f.required<moment::Moment>("moment"));
  CORVANE_TRY(engine, f.required<engine::Engine>("engine"));
  const json::Value* payload = f.get("payload");
  // A missing payload becomes a default json::Value here, whereas read_line<Request> turns such a
  // line down and so leaves it to this reader.
  return HookRequest{moment, engine, payload ? *payload : json::Value()};
}

void HookRequest::fields(json::Writer& w) const {
  w.field("moment", moment).field("engine", engine).field("payload", payload);
}

json::Result<ToolCallRequest> ToolCallRequest::from_fields(const json::Fields& f) {
  CORVANE_TRY(name, f.required<std::string>("name"));
  CORVANE_TRY(input, f.required<json::Value>("input"));
  return ToolCallRequest{std::move(name), std::move(input)};
}

void ToolCallRequest::fields(json::Writer& w) const {
  w.field("name", name).field("input", input);
}

json::Result<ServeRequest> ServeRequest::from_fields(const json::Fields& f) {
  CORVANE_TRY(server, f.required<std::string>("server"));
  return ServeRequest{std::move(server)};
}

void ServeRequest::fields(json::Writer& w) const {
  w.field("server", server);
}

json::Result<Request> Request::from_json(const json::Value& v) {
  CORVANE_TRY(
      op, detail::read_tagged<decltype(Request::op)>(v, "op", "internally tagged enum Request"));
  CORVANE_TRY(f, json::Fields::of(v, "internally tagged enum Request"));
  // The nonce lies beside the operation's own members in one object, and stays empty for a caller
  // that asks for no proof.
  CORVANE_TRY(nonce, f.optional<std::string>("nonce"));
  return Request{std::move(op), std::move(nonce)};
}

json::Ordered Request::to_json() const {
  json::Ordered out = detail::write_tagged(op, "op");
  if (nonce)
    out["nonce"] = *nonce;
  return out;
}

// The reason is set even when the text is empty, which is not the same as no reason.
HookAnswer HookAnswer::allow(std::string_view reason) {
  return HookAnswer{HookDecision::Allow, std::string(reason), std::nullopt};
}

json::Result<HookAnswer> HookAnswer::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct HookAnswer"));
  const json::Value* decision = f.get("decision");
  if (!decision)
    return std::unexpected(json::JsonError::missing("decision"));
  CORVANE_TRY(d, json::read<HookDecision>(*decision));
  CORVANE_TRY(reason, f.optional<std::string>("reason"));
  CORVANE_TRY(context, f.optional<std::string>("context"));
  return HookAnswer{d, std::move(reason), std::move(context)};
}

json::Ordered HookAnswer::to_json() const {
  return json::Writer()
      .field("decision", decision)
      .optional("reason", reason)
      .optional("context", context)
      .done();
}

json::Result<ToolAnswer> ToolAnswer::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct ToolAnswer"));
  CORVANE_TRY(result, f.required<json::Value>("result"));
  return ToolAnswer{std::move(result)};
}

json::Ordered ToolAnswer::to_json() const {
  return json::Writer().field("result", result).done();
}

json::Result<ServersAnswer> ServersAnswer::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct ServersAnswer"));
  CORVANE_TRY(servers, f.required<std::vector<Served>>("servers"));
  CORVANE_TRY(runtime, f.optional<std::string>("runtime"));
  CORVANE_TRY(boxed, f.required<bool>("boxed"));
  return ServersAnswer{std::move(servers), std::move(runtime), boxed};
}

json::Ordered ServersAnswer::to_json() const {
  return json::Writer()
      .field("servers", servers)
      .field("runtime", runtime)
      .field("boxed", boxed)
      .done();
}

json::Result<ServedAnswer> ServedAnswer::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct ServedAnswer"));
  CORVANE_TRY(served, f.required<std::string>("served"));
  return ServedAnswer{std::move(served)};
}

json::Ordered ServedAnswer::to_json() const {
  return json::Writer().field("served", served).done();
}

json::Result<RefusedAnswer> RefusedAnswer::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct RefusedAnswer"));
  CORVANE_TRY(error, f.required<std::string>("error"));
  return RefusedAnswer{std::move(error)};
}

json::Ordered RefusedAnswer::to_json() const {
  return json::Writer().field("error", error).done();
}

// Gives a failure the shape of an MCP tool result: a content list with one text item, and isError
// set to true beside it.
json::Value tool_error(std::string_view message) {
  json::Value text = json::Value::object();
  text["text"] = std::string(message);
  text["type"] = "text";
  json::Value out = json::Value::object();
  out["content"] = json::Value::array({std::move(text)});
  out["isError"] = true;
  return out;
}

// --- the hook records' lines ------------------------------------------------------------------

namespace {

// A member's value read as one word of the enumeration's table.
template <text::Worded E> std::optional<E> word_value(quick::Reader& in, std::string& scratch) {
  // None covers both a value that is no string and a word outside the table. scratch is
  // overwritten, so no caller may count on its old text.
  if (!in.string_value(scratch))
    return std::nullopt;
  return text::from_word<E>(scratch);
}

// A member's value read as an optional text: a string, or null for none.
bool optional_text(quick::Reader& in, std::optional<std::string>& out) {
  // Null leaves out as it was, which is empty in both readers below.
  if (in.null_value())
    return true;
  std::string text;
  if (!in.string_value(text))
    return false;
  out = std::move(text);
  return true;
}

// Marks a member as read; false when it was read before, a line the strict reader refuses.
bool first_time(bool& seen) {
  return !std::exchange(seen, true);
}

// Appends the member's opening (`,"name":`) and its text as a JSON string.
bool member_written(std::string_view opening, std::string_view text, std::string& out) {
  // The opening is appended before the text is tried, so out holds half a member after a false.
  // Connection::answer copes by starting again from its own copy of before.
  out += opening;
  return quick::string_written(text, out);
}

} // namespace

// Reads hook requests alone. None means that this reader will not decide, not that the line is
// bad: Connection::request then parses the line in full, and an error from there is the one
// reported. Members may come in any order, so the required ones are checked after the loop.
template <> std::optional<Request> read_line<Request>(std::string_view line) {
  quick::Reader in(line);
  if (!in.opened())
    return std::nullopt;
  std::string name;
  std::string scratch;
  bool op = false;
  bool payload_seen = false;
  bool nonce_seen = false;
  std::optional<std::string> nonce;
  std::optional<moment::Moment> moment;
  std::optional<engine::Engine> engine;
  json::Value payload;
  while (in.member(name)) {
    if (name == "op") {
      if (!first_time(op) || !in.string_value(scratch) || scratch != HookRequest::word)
        return std::nullopt;
    } else if (name == "moment") {
      // moment is its own mark of having been read, because a successful read leaves it set;
      // engine works alike. payload has no unset state and a nonce may be null, so those two need
      // separate flags.
      if (moment || !(moment = word_value<moment::Moment>(in, scratch)))
        return std::nullopt;
    } else if (name == "engine") {
      if (engine || !(engine = word_value<engine::Engine>(in, scratch)))
        return std::nullopt;
    } else if (name == "payload") {
      if (!first_time(payload_seen) || !in.any_value(payload))
        return std::nullopt;
    } else if (name == "nonce") {
      if (!first_time(nonce_seen) || !optional_text(in, nonce))
        return std::nullopt;
    } else {
      return std::nullopt; // members the record does not have are the general reader's
    }
  }
  // The nonce is not asked for here: a request without one is complete and just gets no proof.
  if (!in.finished() || !op || !moment || !engine || !payload_seen)
    return std::nullopt;
  return Request{HookRequest{*moment, *engine, std::move(payload)}, std::move(nonce)};
}

template <> std::optional<HookAnswer> read_line<HookAnswer>(std::string_view line) {
  quick::Reader in(line);
  if (!in.opened())
    return std::nullopt;
  std::string name;
  std::string scratch;
  bool reason_seen = false;
  bool context_seen = false;
  // Kept as an optional apart from answer, so that a line without a decision can be told from one
  // that carries it.
  std::optional<HookDecision> decision;
  HookAnswer answer;
  while (in.member(name)) {
    if (name == "decision") {
      if (decision || !(decision = word_value<HookDecision>(in, scratch)))
        return std::nullopt;
    } else if (name == "reason") {
      // A null reason counts as seen, so a second reason after it still ends the read.
      if (!first_time(reason_seen) || !optional_text(in, answer.reason))
        return std::nullopt;
    } else if (name == "context") {
      if (!first_time(context_seen) || !optional_text(in, answer.context))
        return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!in.finished() || !decision)
    return std::nullopt;
  answer.decision = *decision;
  return answer;
}

template <> bool line_written<Request>(const Request& request, std::string& out) {
  // Operations other than a hook are turned down before anything is appended, but a false further
  // down leaves out with part of a line.
  const auto* hook = std::get_if<HookRequest>(&request.op);
  if (!hook)
    return false;
  if (!member_written(R"({"op":)", HookRequest::word, out) ||
      !member_written(R"(,"moment":)", text::to_word(hook->moment), out) ||
      !member_written(R"(,"engine":)", text::to_word(hook->engine), out))
    return false;
  out += R"(,"payload":)";
  if (!quick::written(hook->payload, out))
    return false;
  // Written last, where proof::asked puts it too. Without a nonce the member is left out, not
  // written as null.
  if (request.nonce && !member_written(R"(,"nonce":)", *request.nonce, out))
    return false;
  out += "}\n";
  return true;
}

template <> bool line_written<HookAnswer>(const HookAnswer& answer, std::string& out) {
  if (!member_written(R"({"decision":)", text::to_word(answer.decision), out))
    return false;
  if (answer.reason && !member_written(R"(,"reason":)", *answer.reason, out))
    return false;
  if (answer.context && !member_written(R"(,"context":)", *answer.context, out))
    return false;
  // proof::sealed looks for this closing brace and cuts it off to append its own members, so
  // nothing but white space may follow it.
  out += "}\n";
  return true;
}

// --- grant socket ----------------------------------------------------------------------------

json::Result<GrantRequest::Approve> GrantRequest::Approve::from_fields(const json::Fields& f) {
  // The pin stays text, so a pin such as 0042 keeps its zeros.
  CORVANE_TRY(pin, f.required<std::string>("pin"));
  return Approve{std::move(pin)};
}
void GrantRequest::Approve::fields(json::Writer& w) const {
  w.field("pin", pin);
}

// Reads the same single member as Approve; the op word alone tells the two requests apart.
json::Result<GrantRequest::Decline> GrantRequest::Decline::from_fields(const json::Fields& f) {
  CORVANE_TRY(pin, f.required<std::string>("pin"));
  return Decline{std::move(pin)};
}
void GrantRequest::Decline::fields(json::Writer& w) const {
  w.field("pin", pin);
}

json::Result<GrantRequest::AddRoot> GrantRequest::AddRoot::from_fields(const json::Fields& f) {
  CORVANE_TRY(folder, folder_field(f, "folder"));
  return AddRoot{std::move(folder)};
}
void GrantRequest::AddRoot::fields(json::Writer& w) const {
  w.field("folder", folder.native());
}

json::Result<GrantRequest::RemoveRoot>
GrantRequest::RemoveRoot::from_fields(const json::Fields& f) {
  CORVANE_TRY(folder, folder_field(f, "folder"));
  return RemoveRoot{std::move(folder)};
}
void GrantRequest::RemoveRoot::fields(json::Writer& w) const {
  w.field("folder", folder.native());
}

json::Result<GrantRequest::ApproveLayer>
GrantRequest::ApproveLayer::from_fields(const json::Fields& f) {
  CORVANE_TRY(folder, folder_field(f, "folder"));
  return ApproveLayer{std::move(folder)};
}
void GrantRequest::ApproveLayer::fields(json::Writer& w) const {
  w.field("folder", folder.native());
}

json::Result<GrantRequest> GrantRequest::from_json(const json::Value& v) {
  // op picks which alternative of the variant is built, and that alternative's members lie beside
  // op in the same object.
  CORVANE_TRY(op, detail::read_tagged<decltype(GrantRequest::op)>(
                      v, "op", "internally tagged enum GrantRequest"));
  return GrantRequest{std::move(op)};
}

json::Ordered GrantRequest::to_json() const {
  return detail::write_tagged(op, "op");
}

json::Result<RunnerStatus> RunnerStatus::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct RunnerStatus"));
  CORVANE_TRY(machine, f.required<std::string>("machine"));
  CORVANE_TRY(version, f.required<std::string>("version"));
  CORVANE_TRY(connected, f.required<bool>("connected"));
  // On the wire the name is lastHeardAge, while debug shows last_heard_age. It may be missing, and
  // then the status has no age.
  CORVANE_TRY(age, f.optional<std::uint64_t>("lastHeardAge"));
  CORVANE_TRY(running, f.required<std::uint64_t>("running"));
  CORVANE_TRY(sessions, f.required<std::vector<std::string>>("sessions"));
  CORVANE_TRY(approvals, f.required<std::uint64_t>("approvals"));
  CORVANE_TRY(roots, f.required<std::uint64_t>("roots"));
  CORVANE_TRY(draining, f.required<bool>("draining"));
  // The values are placed by position, so this order must be that of the struct's fields. running,
  // approvals and roots are all std::uint64_t, and connected and draining are both bool, so a swap
  // within either group would compile and mix up the status.
  return RunnerStatus{std::move(machine),  std::move(version), connected, age,     running,
                      std::move(sessions), approvals,          roots,     draining};
}

json::Ordered RunnerStatus::to_json() const {
  return json::Writer()
      .field("machine", machine)
      .field("version", version)
      .field("connected", connected)
      .field("lastHeardAge", last_heard_age)
      .field("running", running)
      .field("sessions", sessions)
      .field("approvals", approvals)
      .field("roots", roots)
      .field("draining", draining)
      .done();
}

std::string RunnerStatus::debug() const {
  return Debug("RunnerStatus")
      .member("machine", machine)
      .member("version", version)
      .member("connected", connected)
      .member("last_heard_age", last_heard_age)
      .member("running", running)
      .member("sessions", sessions)
      .member("approvals", approvals)
      .member("roots", roots)
      .member("draining", draining)
      .done();
}

json::Result<Tree> Tree::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct Tree"));
  CORVANE_TRY(path, folder_field(f, "path"));
  CORVANE_TRY(name, f.required<std::string>("name"));
  CORVANE_TRY(branch, f.optional<std::string>("branch"));
  CORVANE_TRY(main, f.required<bool>("main"));
  CORVANE_TRY(made, f.required<bool>("made"));
  // main and made are both bool and placed by position; swapped, they would still compile.
  return Tree{std::move(path), std::move(name), std::move(branch), main, made};
}

json::Ordered Tree::to_json() const {
  return json::Writer()
      .field("path", path.native())
      .field("name", name)
      .field("branch", branch)
      .field("main", main)
      .field("made", made)
      .done();
}

std::string Tree::debug() const {
  // path goes through the Folder overload of rendered, so bytes in it that are not UTF-8 appear as
  // \xHH.
  return Debug("Tree")
      .member("path", path)
      .member("name", name)
      .member("branch", branch)
      .member("main", main)
      .member("made", made)
      .done();
}

json::Result<Shown> Shown::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct Shown"));
  CORVANE_TRY(pin, f.required<std::string>("pin"));
  CORVANE_TRY(text, f.required<std::string>("text"));
  return Shown{std::move(pin), std::move(text)};
}

json::Ordered Shown::to_json() const {
  return json::Writer().field("pin", pin).field("text", text).done();
}

std::string Shown::debug() const {
  return Debug("Shown").member("pin", pin).member("text", text).done();
}

json::Result<GrantAnswer::Pending> GrantAnswer::Pending::from_fields(const json::Fields& f) {
  CORVANE_TRY(items, f.required<std::vector<Shown>>("items"));
  return Pending{std::move(items)};
}
void GrantAnswer::Pending::fields(json::Writer& w) const {
  w.field("items", items);
}
// The items are rendered by Shown::debug, so one item gives Pending { items: [Shown { pin: "7",
// text: "ls" }] }.
std::string GrantAnswer::Pending::debug() const {
  return Debug("Pending").member("items", items).done();
}

json::Result<GrantAnswer::Granted> GrantAnswer::Granted::from_fields(const json::Fields& f) {
  CORVANE_TRY(text, f.required<std::string>("text"));
  return Granted{std::move(text)};
}
void GrantAnswer::Granted::fields(json::Writer& w) const {
  w.field("text", text);
}
std::string GrantAnswer::Granted::debug() const {
  return Debug("Granted").member("text", text).done();
}

// Declined has the same single member as Granted, so only the outcome word separates them on the
// wire.
json::Result<GrantAnswer::Declined> GrantAnswer::Declined::from_fields(const json::Fields& f) {
  CORVANE_TRY(text, f.required<std::string>("text"));
  return Declined{std::move(text)};
}
void GrantAnswer::Declined::fields(json::Writer& w) const {
  w.field("text", text);
}
std::string GrantAnswer::Declined::debug() const {
  return Debug("Declined").member("text", text).done();
}

json::Result<GrantAnswer::Removed> GrantAnswer::Removed::from_fields(const json::Fields& f) {
  // false is an ordinary answer here and no read error, but a missing member is one.
  CORVANE_TRY(removed, f.required<bool>("removed"));
  return Removed{removed};
}
void GrantAnswer::Removed::fields(json::Writer& w) const {
  w.field("removed", removed);
}
std::string GrantAnswer::Removed::debug() const {
  return Debug("Removed").member("removed", removed).done();
}

json::Result<GrantAnswer::Roots> GrantAnswer::Roots::from_fields(const json::Fields& f) {
  // Read as texts first, then turned into folders one by one; fields goes the other way through
  // folder_texts, in the same order.
  CORVANE_TRY(texts, f.required<std::vector<std::string>>("roots"));
  return Roots{std::vector<Folder>(texts.begin(), texts.end())};
}
void GrantAnswer::Roots::fields(json::Writer& w) const {
  w.field("roots", folder_texts(roots));
}
std::string GrantAnswer::Roots::debug() const {
  return Debug("Roots").member("roots", roots).done();
}

json::Result<GrantAnswer::Trees> GrantAnswer::Trees::from_fields(const json::Fields& f) {
  CORVANE_TRY(machine, f.required<std::string>("machine"));
  CORVANE_TRY(trees, f.required<std::vector<Tree>>("trees"));
  return Trees{std::move(machine), std::move(trees)};
}
void GrantAnswer::Trees::fields(json::Writer& w) const {
  w.field("machine", machine).field("trees", trees);
}
std::string GrantAnswer::Trees::debug() const {
  return Debug("Trees").member("machine", machine).member("trees", trees).done();
}

json::Result<GrantAnswer::NeedsRoot> GrantAnswer::NeedsRoot::from_fields(const json::Fields& f) {
  CORVANE_TRY(text, f.required<std::string>("text"));
  CORVANE_TRY(command, f.required<std::string>("command"));
  // Both members are strings placed by position, so text must come first.
  return NeedsRoot{std::move(text), std::move(command)};
}
void GrantAnswer::NeedsRoot::fields(json::Writer& w) const {
  w.field("text", text).field("command", command);
}
std::string GrantAnswer::NeedsRoot::debug() const {
  return Debug("NeedsRoot").member("text", text).member("command", command).done();
}

json::Result<GrantAnswer::Refused> GrantAnswer::Refused::from_fields(const json::Fields& f) {
  CORVANE_TRY(reason, f.required<std::string>("reason"));
  return Refused{std::move(reason)};
}
void GrantAnswer::Refused::fields(json::Writer& w) const {
  w.field("reason", reason);
}
std::string GrantAnswer::Refused::debug() const {
  // The reason is escaped, so line feeds in it do not break up the message that quotes it.
  return Debug("Refused").member("reason", reason).done();
}

json::Result<GrantAnswer::Busy> GrantAnswer::Busy::from_fields(const json::Fields& f) {
  // alone_after passes this count on in its Busy error.
  CORVANE_TRY(running, f.required<std::uint64_t>("running"));
  return Busy{running};
}
void GrantAnswer::Busy::fields(json::Writer& w) const {
  w.field("running", running);
}
std::string GrantAnswer::Busy::debug() const {
  return Debug("Busy").member("running", running).done();
}

json::Result<GrantAnswer::Status> GrantAnswer::Status::from_fields(const json::Fields& f) {
  CORVANE_TRY(status, f.required<RunnerStatus>("status"));
  return Status{std::move(status)};
}
void GrantAnswer::Status::fields(json::Writer& w) const {
  w.field("status", status);
}
std::string GrantAnswer::Status::debug() const {
  // The inner record renders itself, so the text begins Status { status: RunnerStatus { machine:
  // and closes both braces at the end.
  return Debug("Status").member("status", status).done();
}

json::Result<GrantAnswer> GrantAnswer::from_json(const json::Value& v) {
  CORVANE_TRY(outcome, detail::read_tagged<decltype(GrantAnswer::outcome)>(
                           v, "outcome", "internally tagged enum GrantAnswer"));
  return GrantAnswer{std::move(outcome)};
}

json::Ordered GrantAnswer::to_json() const {
  return detail::write_tagged(outcome, "outcome");
}

std::string GrantAnswer::debug() const {
  // The lambda is compiled for each alternative of the variant, so a new outcome needs its own
  // debug() before this builds.
  return std::visit([](const auto& alternative) { return alternative.debug(); }, outcome);
}

std::string pending_text(const std::vector<Shown>& items) {
  // The closing note speaks of a command line shown above, so an empty list returns before it is
  // added.
  if (items.empty())
    return "Nothing waits for approval on this machine.";
  std::string out;
  // An item with pin 41 and text ls gives 41, two spaces, ls and a line feed. The note follows the
  // last feed directly and ends without one.
  for (const auto& item : items)
    out += fmt::format("{}  {}\n", item.pin, item.text);
  out += "The pin covers the command line shown above only: the files and programs it loads are "
         "not pinned and can change after you approve.";
  return out;
}

} // namespace corvane::local::protocol
