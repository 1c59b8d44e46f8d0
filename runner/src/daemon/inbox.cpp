/*
 * Turns one tool call into an Inbox ask and the reply into an `InboxAnswer`. `asked` drives it: it
 * refuses calls that can't be shown or are too large, sends the rest under a fresh ask id and the
 * call's digest, and waits. `InboxAnswer::of` approves only an "allow" that repeats both of these;
 * every other outcome denies, with its text from `reason`. The text helpers clean and shorten what
 * passes between law, person and engine.
 */
#include "daemon/inbox.hpp"

#include <fmt/format.h>

#include "digest/digest.hpp"
#include "harness/label_rule.hpp"
#include "ids/ids.hpp"
#include "text/text.hpp"
#include "trust/shown.hpp"

namespace corvane::daemon::inbox {

namespace {

// Names, keys and lines are limited in UTF-16 units, arrays and objects in entries.
constexpr std::size_t name_max = 200;
constexpr std::size_t line_max = 500;
constexpr std::size_t array_max = 256;
constexpr std::size_t object_max = 128;
constexpr std::size_t key_max = 128;
constexpr int depth_max = 8;
constexpr std::string_view no_reason = "A Corvane law asks before this tool.";

// Each code point of well-formed UTF-8 with its byte span; false at the first bad byte.
template <class Each> bool each_code_point(std::string_view text, Each each) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Stray continuation bytes also fall into the four-byte case; the UTF-8 check below then
    // rejects them.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : 4;
    if (i + length > text.size() || !text::is_utf8(text.substr(i, length)))
      return false;
    // The mask keeps the lead byte's payload bits, and each further byte adds six. For E2 82 AC
    // the length is 3 and the mask 0x0F, so `c` goes from 0x2 to 0x82 to 0x20AC.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    each(c, i, length);
    i += length;
  }
  return true;
}

std::string kind_hint(engine::ToolKind kind) {
  using engine::ToolKind;
  switch (kind) {
  case ToolKind::Write:
    return "For a change this large, run the session in Accept edits.";
  case ToolKind::Run:
    return "Have the agent split it into smaller commands.";
  case ToolKind::Mcp:
    return "Have the agent send it in smaller calls, or add a Corvane law that allows this tool, "
           "so it runs without asking.";
  default:
    return "Have the agent send it in smaller calls.";
  }
}

// A missing key or a value that isn't a string counts as unequal. The type test must come before
// `get_ref`, which throws on another type.
bool equal_text(const json::Value& answer, const char* key, std::string_view want) {
  auto at = answer.find(key);
  return at != answer.end() && at->is_string() && at->get_ref<const std::string&>() == want;
}

} // namespace

std::uint64_t measured(const corvane::cloud::protocol::Envelope& envelope) {
  namespace protocol = corvane::cloud::protocol;
  auto* ask = std::get_if<protocol::Outgoing::Ask>(&envelope.message.message);
  if (!ask)
    return protocol::payload_bytes(envelope);
  // The start time is changed on a copy, so the envelope to be sent keeps its real one.
  protocol::Envelope fresh{envelope.id, envelope.message};
  // A start still to come reads as no time waited, however long the writing takes.
  std::get<protocol::Outgoing::Ask>(fresh.message.message).waited =
      protocol::Waited{std::chrono::steady_clock::time_point::max()};
  return protocol::payload_bytes(fresh);
}

// Only containers use up depth; a plain value passes at any depth. Called with 8, it accepts eight
// containers nested in each other and refuses a ninth.
bool shown_within(const json::Value& value, int depth) {
  if (value.is_array()) {
    if (depth < 1 || value.size() > array_max)
      return false;
    for (const auto& item : value)
      if (!shown_within(item, depth - 1))
        return false;
    return true;
  }
  if (value.is_object()) {
    if (depth < 1 || value.size() > object_max)
      return false;
    for (const auto& [key, item] : value.items())
      if (text::utf16_length(key) > key_max || !shown_within(item, depth - 1))
        return false;
    return true;
  }
  return true;
}

// The tool name must be visible text without white space or hidden characters, and the input must
// be an object, though an empty one passes. Each of the input's values gets the full depth of its
// own.
bool showable(std::string_view tool, const json::Value& input) {
  if (tool.empty() || text::utf16_length(tool) > name_max)
    return false;
  bool plain = true;
  const bool decoded = each_code_point(tool, [&](char32_t c, std::size_t, std::size_t) {
    if (trust::is_white_space(c) || c == U'\uFEFF' || harness::is_hidden(c))
      plain = false;
  });
  if (!decoded || !plain || !input.is_object())
    return false;
  for (const auto& [key, item] : input.items())
    if (!shown_within(item, depth_max))
      return false;
  return true;
}

// Tool and input are hashed together, so the same input under another tool gives another digest.
std::string call_digest(std::string_view tool, const json::Value& input) {
  json::Value call = json::Value::object();
  call["input"] = input;
  call["tool"] = std::string(tool);
  return digest::sha256(json::compact(call));
}

std::string ask_line(std::string_view text) {
  const std::string clean = text::lossy_utf8(text);
  // `kept` is a view into `clean`, which therefore has to live until the return. Text that is
  // blank after trimming gets the stock reason.
  std::string_view kept = trust::trimmed(clean);
  if (kept.empty())
    return std::string(no_reason);
  return std::string(text::utf16_prefix(kept, line_max));
}

std::string denial_line(std::string_view text) {
  std::string out;
  // Bad bytes are replaced first because the walk stops at the first one, which would lose the
  // rest of the text.
  const std::string clean = text::lossy_utf8(text);
  (void)each_code_point(clean, [&](char32_t c, std::size_t start, std::size_t length) {
    if (!harness::is_hidden(c))
      out.append(clean, start, length);
  });
  return out;
}

// An allow for another ask or another call is kept apart from a denial, so the person isn't said
// to have refused. A missing or unknown decision counts as a denial.
InboxAnswer InboxAnswer::of(const std::expected<json::Value, cloud::LinkError>& result,
                            std::string_view ask_id, std::string_view digest) {
  if (!result)
    return result.error().kind() == cloud::LinkError::Kind::NoAnswer ? InboxAnswer{Unanswered{}}
                                                                     : InboxAnswer{Unreachable{}};
  const json::Value& answer = *result;
  if (!answer.is_object())
    return {Denied{}};
  if (equal_text(answer, "decision", "allow")) {
    if (equal_text(answer, "askId", ask_id) && equal_text(answer, "commandSha", digest))
      return {Approved{}};
    return {OtherCall{}};
  }
  Denied denied;
  if (auto at = answer.find("reason"); at != answer.end() && at->is_string()) {
    const std::string line = denial_line(at->get_ref<const std::string&>());
    // Emptiness is tested before `ask_line`, which would otherwise fill a blank denial with the
    // stock line about a law asking.
    if (auto left = trust::trimmed(line); !left.empty())
      denied.reason = ask_line(left);
  }
  return {std::move(denied)};
}

std::string InboxAnswer::reason() const {
  struct Text {
    std::string operator()(const Approved&) const { return "Approved by you in Corvane."; }
    std::string operator()(const Denied& d) const {
      return d.reason ? fmt::format("Denied by you in Corvane. {}", *d.reason)
                      : std::string("Denied by you in Corvane.");
    }
    std::string operator()(const OtherCall&) const {
      return "The Inbox answer was for another call, so the tool is denied.";
    }
    std::string operator()(const Unanswered&) const {
      return fmt::format(
          "No answer came from the Corvane Inbox within {} hours, so the tool is denied.",
          ask_wait.count() / 3600);
    }
    std::string operator()(const Unreachable&) const {
      return "The Corvane Inbox could not be reached, so the tool is denied.";
    }
    std::string operator()(const Unshowable&) const {
      return "Corvane cannot show this tool call in the Inbox, so the tool is denied.";
    }
    std::string operator()(const TooLarge& t) const {
      // Rounds up, so a refused size never reads the same as the limit: 196,609 bytes show as 193
      // KB against 192 KB.
      const std::uint64_t kb = t.bytes / 1024 + (t.bytes % 1024 != 0 ? 1 : 0);
      return fmt::format("This call is {} KB, past the {} KB one Corvane Inbox ask can show "
                         "whole, so the tool is denied. {}",
                         kb, frame_max / 1024, kind_hint(t.kind));
    }
  };
  return std::visit(Text{}, value);
}

asio::awaitable<InboxAnswer> asked(cloud::Cloud& cloud, Log log, json::Value input,
                                   std::string session, std::string tool, std::string reason,
                                   engine::ToolKind kind, engine::Engine engine) {
  if (!showable(tool, input)) {
    log("ask refused: the call does not fit the Inbox");
    co_return InboxAnswer{Unshowable{}};
  }
  const std::string ask_id = ids::short_id("ask");
  // The digest is taken before tool and input are moved into the ask. It and the ask id stay here
  // as well, because the answer is compared with them after the envelope is gone.
  const std::string digest = call_digest(tool, input);
  namespace protocol = corvane::cloud::protocol;
  // The wait is counted from here: the frame says how long it has waited when it is written.
  protocol::Outgoing::Ask ask;
  ask.waited = protocol::Waited{};
  ask.ask_id = ask_id;
  ask.session_id = std::move(session);
  ask.engine = engine;
  ask.tool = protocol::AskedTool{std::move(tool), kind, std::move(input)};
  ask.command_sha = digest;
  ask.reason = ask_line(reason);
  protocol::Envelope envelope{ids::uuid_text(), protocol::Outgoing{std::move(ask)}};
  // Measured as built, with no time waited yet, so the same call always measures the same.
  const std::uint64_t size = measured(envelope);
  // A call of exactly `frame_max` bytes is still sent.
  if (size > frame_max) {
    log(fmt::format("ask refused: the call is {} bytes, past what one Inbox ask carries", size));
    co_return InboxAnswer{TooLarge{size, kind}};
  }
  auto answer = co_await cloud.request(std::move(envelope), ask_wait);
  // A failed request is only logged here; `InboxAnswer::of` turns the error into an answer that
  // denies.
  if (!answer)
    log(fmt::format("ask unanswered: {}", answer.error().message()));
  co_return InboxAnswer::of(answer, ask_id, digest);
}

} // namespace corvane::daemon::inbox
