#include "cloud/protocol.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "cloud/keys.hpp"
#include "text/text.hpp"

namespace corvane::cloud::protocol {

namespace {

using json::JsonError;
using json::Ordered;
using json::Result;
using json::Value;

// --- reading -----------------------------------------------------------------------------

using corvane::cloud::Keys;

// An enumeration without data: its name, or an object whose one key is the name and whose
// value is null or an empty object, whatever form the enumeration's own readers take.
template <text::Worded E> Result<E> unit(const Value& v) {
  if (v.is_object()) {
    if (v.size() != 1)
      return std::unexpected(JsonError::type(v, "a unit variant"));
    const Value& inner = v.begin().value();
    if (!inner.is_null() && !(inner.is_object() && inner.empty()))
      return std::unexpected(JsonError::type(inner, "unit variant"));
    return json::read_word<E>(Value(v.begin().key()));
  }
  return json::read_word<E>(v);
}

Result<Engine> engine_of(const Value& v) {
  return unit<Engine>(v);
}

Result<std::string> string_of(const Value& v) {
  return json::read<std::string>(v);
}

Result<std::filesystem::path> path_of(const Value& v) {
  CORVANE_TRY(text, json::read<std::string>(v));
  return std::filesystem::path(std::move(text));
}

Result<std::vector<std::string>> strings_of(const Value& v) {
  return json::read<std::vector<std::string>>(v);
}

// The tag of a tagged record: the string under `key` of an object, or an array's first element.
Result<std::string_view> tag_of(const Value& v, std::string_view key, std::string_view record) {
  const Value* tag = nullptr;
  if (v.is_object()) {
    auto it = v.find(key);
    if (it == v.end())
      return std::unexpected(JsonError::missing(key));
    tag = &*it;
  } else if (v.is_array()) {
    if (v.empty())
      return std::unexpected(JsonError::length(0, record));
    tag = &v[0];
  } else {
    return std::unexpected(JsonError::type(v, record));
  }
  if (!tag->is_string())
    return std::unexpected(JsonError::type(*tag, "a string"));
  return std::string_view(tag->get_ref<const std::string&>());
}

// Reads the tag against the record's words: the variant's index, or an error that quotes the
// tag and lists the words in declared order.
template <std::size_t N>
Result<std::size_t> variant_of(std::string_view tag, const std::array<std::string_view, N>& words) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == tag)
      return i;
  return std::unexpected(JsonError::variant(tag, {words.begin(), words.end()}));
}

// --- writing -----------------------------------------------------------------------------

// The bytes of the first `limit` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t n = 0; at < s.size() && n < limit; ++n) {
    ++at;
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80)
      ++at;
  }
  return s.substr(0, at);
}

} // namespace

Result<Value> parse(std::string_view text) {
  return json::parse(text, json::Repeats::LastWins);
}

// --- machine report ----------------------------------------------------------------------

MachineReport MachineReport::of(std::span<const detect::EngineInfo> engines) {
  MachineReport report{CORVANE_VERSION, std::string(operating_system), {}, std::nullopt};
  for (const auto& found : engines) {
    EngineReport one;
    one.engine = found.engine;
    one.signed_in = found.signed_in;
    if (found.version) {
      auto kept = text::trimmed(*found.version);
      if (!kept.empty())
        one.version = std::string(first_chars(kept, version_limit));
    }
    if (found.account) {
      one.models = found.account->models;
      one.default_model = found.account->default_model;
    }
    report.engines.push_back(std::move(one));
  }
  return report;
}

MachineReport MachineReport::with_roots(std::span<const std::filesystem::path> folders) && {
  roots = reportable_roots(folders);
  return std::move(*this);
}

MachineReport
MachineReport::with_profiles(std::span<const std::pair<Engine, ProfileReport>> pairs) && {
  for (auto& report : engines) {
    std::vector<ProfileReport> mine;
    for (const auto& [engine, profile] : pairs)
      if (engine == report.engine)
        mine.push_back(profile);
    report.profiles = std::move(mine);
  }
  return std::move(*this);
}

bool reportable_folder(std::string_view folder) {
  if (folder.empty())
    return false;
  bool drive = folder.size() >= 3 &&
               ((folder[0] >= 'a' && folder[0] <= 'z') || (folder[0] >= 'A' && folder[0] <= 'Z')) &&
               folder[1] == ':' && folder[2] == '\\';
  if (folder.front() != '/' && !drive)
    return false;
  if (!text::is_utf8(folder) || text::char_count(folder) > folder_limit)
    return false;
  if (text::holds_unspeakable(folder))
    return false;
  return true;
}

std::vector<std::string> reportable_roots(std::span<const std::filesystem::path> folders) {
  std::vector<std::string> kept;
  for (const auto& folder : folders) {
    if (kept.size() == roots_limit)
      break;
    const std::string& spelled = folder.native();
    if (!text::is_utf8(spelled) || !reportable_folder(spelled))
      continue;
    if (std::find(kept.begin(), kept.end(), spelled) != kept.end())
      continue;
    kept.push_back(spelled);
  }
  return kept;
}

namespace {
constexpr std::array<std::string_view, 2> profile_folder_keys = {"engineId", "folder"};
} // namespace

Result<ProfileFolder> ProfileFolder::from_json(const Value& v) {
  if (v.is_array() && v.size() != profile_folder_keys.size())
    return std::unexpected(JsonError::length(v.size(), "struct ProfileFolder with 2 elements"));
  CORVANE_TRY(keys, Keys::of(v, profile_folder_keys, "struct ProfileFolder"));
  CORVANE_TRY(engine, keys.required<Engine>("engineId", engine_of));
  CORVANE_TRY(folder, keys.required<std::string>("folder"));
  return ProfileFolder{engine, std::move(folder)};
}

std::vector<ProfileFolder> driven_profiles(const Value& list) {
  std::vector<ProfileFolder> out;
  if (!list.is_array())
    return out;
  std::size_t looked = 0;
  for (const auto& entry : list) {
    if (looked++ == roots_limit)
      break;
    if (!entry.is_object() && !entry.is_array())
      continue;
    if (auto one = ProfileFolder::from_json(entry))
      out.push_back(std::move(*one));
  }
  return out;
}

Result<std::vector<ProfileFolder>> driven_profiles_of(const Value& v) {
  if (!v.is_array())
    return std::unexpected(JsonError::type(v, "a sequence"));
  return driven_profiles(v);
}

// --- code orders and outcomes ------------------------------------------------------------

namespace {
constexpr std::array<std::string_view, 4> code_act_words = {"tree", "commit", "request",
                                                            "terminal"};
constexpr std::array<std::string_view, 1> commit_keys = {"message"};
constexpr std::array<std::string_view, 2> request_keys = {"remote", "base"};
constexpr std::array<std::string_view, 1> terminal_keys = {"command"};
constexpr std::array<std::string_view, 4> code_order_keys = {"codeId", "sessionId", "folder",
                                                             "act"};

Result<CodeOrder> code_order_of(const Value& v, std::size_t skip) {
  CORVANE_TRY(keys, Keys::of(v, code_order_keys, "struct CodeOrder", skip));
  CORVANE_TRY(code_id, keys.required<std::string>("codeId"));
  CORVANE_TRY(session_id, keys.required<std::string>("sessionId"));
  CORVANE_TRY(folder, keys.required<std::filesystem::path>("folder", path_of));
  CORVANE_TRY(act, keys.required<CodeAct>("act", [](const Value& a) {
    if (!a.is_object() && !a.is_array())
      return Result<CodeAct>(std::unexpected(JsonError::type(a, "internally tagged enum CodeAct")));
    return CodeAct::from_json(a);
  }));
  return CodeOrder{std::move(code_id), std::move(session_id), std::move(folder), std::move(act)};
}
} // namespace

Result<CodeAct> CodeAct::from_json(const Value& v) {
  CORVANE_TRY(tag, tag_of(v, "kind", "internally tagged enum CodeAct"));
  CORVANE_TRY(which, variant_of(tag, code_act_words));
  switch (which) {
  case 0:
    return CodeAct{Tree{}};
  case 1: {
    CORVANE_TRY(keys, Keys::of(v, commit_keys, "struct Commit", 1));
    CORVANE_TRY(message, keys.required<std::string>("message"));
    return CodeAct{Commit{std::move(message)}};
  }
  case 2: {
    CORVANE_TRY(keys, Keys::of(v, request_keys, "struct Request", 1));
    CORVANE_TRY(remote, keys.required<std::string>("remote"));
    CORVANE_TRY(base, keys.text("base"));
    return CodeAct{Request{std::move(remote), std::move(base)}};
  }
  default: {
    CORVANE_TRY(keys, Keys::of(v, terminal_keys, "struct Terminal", 1));
    CORVANE_TRY(command, keys.required<std::string>("command"));
    return CodeAct{Terminal{std::move(command)}};
  }
  }
}

CodeOutcome CodeOutcome::ran(std::optional<std::int32_t> exit, std::string_view out, bool out_cut,
                             std::string_view err, bool err_cut) {
  std::string joined = text::lossy_utf8(out) + text::lossy_utf8(err);
  bool cut = out_cut || err_cut;
  if (joined.size() > output_limit) {
    std::size_t from = joined.size() - output_limit;
    while (from < joined.size() && (static_cast<unsigned char>(joined[from]) & 0xC0) == 0x80)
      ++from;
    joined.erase(0, from);
    cut = true;
  }
  return CodeOutcome{Ran{exit, std::move(joined), cut}};
}

// --- file orders and outcomes ------------------------------------------------------------

namespace {
constexpr std::array<std::string_view, 5> file_request_keys = {"fileId", "sessionId", "engineId",
                                                               "folder", "call"};
constexpr std::array<std::string_view, 2> file_call_keys = {"op", "input"};

Result<FileCall> file_call_of(const Value& v) {
  if (!v.is_object() && !v.is_array())
    return std::unexpected(JsonError::type(v, "struct FileCall"));
  CORVANE_TRY(keys, Keys::of(v, file_call_keys, "struct FileCall"));
  CORVANE_TRY(op, keys.required<FileOp>("op", [](const Value& o) { return unit<FileOp>(o); }));
  CORVANE_TRY(input, keys.required<Value>("input", [](const Value& i) -> Result<Value> {
    if (!i.is_object())
      return std::unexpected(JsonError::type(i, "a map"));
    return i;
  }));
  return FileCall{op, std::move(input)};
}

Result<FileRequest> file_request_of(const Value& v, std::size_t skip) {
  CORVANE_TRY(keys, Keys::of(v, file_request_keys, "struct FileRequest", skip));
  CORVANE_TRY(file_id, keys.required<std::string>("fileId"));
  CORVANE_TRY(session_id, keys.required<std::string>("sessionId"));
  CORVANE_TRY(engine, keys.required<Engine>("engineId", engine_of));
  CORVANE_TRY(folder, keys.required<std::filesystem::path>("folder", path_of));
  CORVANE_TRY(call, keys.required<FileCall>("call", file_call_of));
  return FileRequest{std::move(file_id),
                     FileOrder{std::move(session_id), engine, std::move(folder), std::move(call)}};
}

// The first `limit` characters of a text; invalid bytes count one character each.
std::string cut_chars(std::string_view s, std::size_t limit) {
  std::string decoded = text::lossy_utf8(s);
  return std::string(first_chars(decoded, limit));
}
} // namespace

Value FileCall::line(std::uint64_t id) const {
  Value out = input;
  out["op"] = std::string(to_word(op));
  out["id"] = id;
  return out;
}

FileOutcome FileOutcome::refused(std::string_view code, std::string_view message,
                                 std::uint16_t status) {
  std::string kept = cut_chars(code, 64);
  if (kept.empty())
    kept = "unknown";
  return FileOutcome{Refused{std::move(kept), cut_chars(message, 4096), status}};
}

FileOutcome FileOutcome::too_large() {
  return refused("too_large",
                 "the answer is larger than one frame of the link can carry; ask for a smaller "
                 "part of it",
                 413);
}

// --- run, rewind and import orders -------------------------------------------------------

namespace {
constexpr std::array<std::string_view, 12> run_order_keys = {
    "sessionId", "engineId",       "folder", "prompt", "model",        "nativeId",
    "mode",      "permissionMode", "record", "images", "instructions", "tools"};
constexpr std::array<std::string_view, 2> run_tool_keys = {"name", "permission"};
constexpr std::array<std::string_view, 3> run_image_keys = {"url", "mediaType", "byteSize"};
constexpr std::array<std::string_view, 3> rewind_keys = {"sessionId", "turn", "restore"};
constexpr std::array<std::string_view, 2> import_keys = {"importId", "folder"};

Result<RunTool> run_tool_of(const Value& v) {
  CORVANE_TRY(keys, Keys::of(v, run_tool_keys, "struct RunTool"));
  const Value* name = keys.get("name");
  const Value* permission = keys.get("permission");
  // Every key present is read first; then the first missing key in declared order is named.
  std::optional<std::string> n;
  std::optional<corvane::harness::Permission> p;
  if (name) {
    CORVANE_TRY(one, string_of(*name));
    n = std::move(one);
  }
  if (permission) {
    CORVANE_TRY(one, unit<corvane::harness::Permission>(*permission));
    p = one;
  }
  if (!n)
    return std::unexpected(JsonError::missing("name"));
  if (!p)
    return std::unexpected(JsonError::missing("permission"));
  return RunTool{std::move(*n), *p};
}

Result<RunImage> run_image_of(const Value& v) {
  CORVANE_TRY(keys, Keys::of(v, run_image_keys, "struct RunImage"));
  std::optional<std::string> url, media_type;
  std::optional<std::uint64_t> size;
  if (const Value* u = keys.get("url")) {
    CORVANE_TRY(one, string_of(*u));
    url = std::move(one);
  }
  if (const Value* m = keys.get("mediaType")) {
    CORVANE_TRY(one, string_of(*m));
    media_type = std::move(one);
  }
  if (const Value* b = keys.get("byteSize")) {
    CORVANE_TRY(one, json::read<std::uint64_t>(*b));
    size = one;
  }
  if (!url)
    return std::unexpected(JsonError::missing("url"));
  if (!media_type)
    return std::unexpected(JsonError::missing("mediaType"));
  if (!size)
    return std::unexpected(JsonError::missing("byteSize"));
  return RunImage{std::move(*url), std::move(*media_type), *size};
}

// Reads a present key into `out`; a missing one leaves it unset for the check that follows.
template <class T, class Read>
std::optional<JsonError> take(const Keys& keys, std::string_view name, std::optional<T>& out,
                              Read read) {
  const Value* v = keys.get(name);
  if (!v)
    return std::nullopt;
  auto one = read(*v);
  if (!one)
    return std::move(one.error());
  out = std::move(*one);
  return std::nullopt;
}

Result<RunOrder> run_order_of(const Value& v, std::size_t skip) {
  CORVANE_TRY(keys, Keys::of(v, run_order_keys, "struct RunOrder", skip));
  std::optional<std::string> session_id, prompt;
  std::optional<Engine> engine;
  std::optional<std::filesystem::path> folder;
  std::optional<RunMode> mode;
  std::optional<RunPermission> permission;
  if (auto e = take(keys, "sessionId", session_id, string_of))
    return std::unexpected(*e);
  if (auto e = take(keys, "engineId", engine, engine_of))
    return std::unexpected(*e);
  if (auto e = take(keys, "folder", folder, path_of))
    return std::unexpected(*e);
  if (auto e = take(keys, "prompt", prompt, string_of))
    return std::unexpected(*e);
  CORVANE_TRY(model, keys.text("model"));
  CORVANE_TRY(native_id, keys.text("nativeId"));
  if (auto e = take(keys, "mode", mode, [](const Value& m) { return unit<RunMode>(m); }))
    return std::unexpected(*e);
  if (auto e = take(keys, "permissionMode", permission,
                    [](const Value& m) { return unit<RunPermission>(m); }))
    return std::unexpected(*e);
  CORVANE_TRY(record, keys.text("record"));
  CORVANE_TRY(images, keys.list<RunImage>("images", run_image_of));
  CORVANE_TRY(instructions, keys.text("instructions"));
  CORVANE_TRY(tools, keys.list<RunTool>("tools", run_tool_of));
  for (auto [present, name] : {std::pair{session_id.has_value(), "sessionId"},
                               {engine.has_value(), "engineId"},
                               {folder.has_value(), "folder"},
                               {prompt.has_value(), "prompt"},
                               {mode.has_value(), "mode"},
                               {permission.has_value(), "permissionMode"}})
    if (!present)
      return std::unexpected(JsonError::missing(name));
  return RunOrder{std::move(*session_id),
                  *engine,
                  std::move(*folder),
                  std::move(*prompt),
                  std::move(model),
                  std::move(native_id),
                  *mode,
                  *permission,
                  std::move(record),
                  std::move(images),
                  std::move(instructions),
                  std::move(tools)};
}

Result<RewindOrder> rewind_of(const Value& v, std::size_t skip) {
  CORVANE_TRY(keys, Keys::of(v, rewind_keys, "struct RewindOrder", skip));
  CORVANE_TRY(session_id, keys.required<std::string>("sessionId"));
  CORVANE_TRY(turn, keys.required<std::uint64_t>("turn"));
  CORVANE_TRY(restore, keys.required<event::Restore>(
                           "restore", [](const Value& r) { return unit<event::Restore>(r); }));
  return RewindOrder{std::move(session_id), turn, restore};
}

Result<ImportOrder> import_of(const Value& v, std::size_t skip) {
  CORVANE_TRY(keys, Keys::of(v, import_keys, "struct ImportOrder", skip));
  CORVANE_TRY(import_id, keys.required<std::string>("importId"));
  CORVANE_TRY(folder, keys.required<std::string>("folder"));
  return ImportOrder{std::move(import_id), std::move(folder)};
}
} // namespace

// --- incoming commands -------------------------------------------------------------------

namespace {
constexpr std::array<std::string_view, 13> incoming_words = {
    "harness", "run",  "rewind", "stop",        "session.forget", "account.forget", "rules.changed",
    "import",  "code", "files",  "files.abort", "worktrees",      "machine.check"};
constexpr std::array<std::string_view, 1> revision_keys = {"revision"};
constexpr std::array<std::string_view, 1> session_keys = {"sessionId"};
constexpr std::array<std::string_view, 2> abort_keys = {"fileId", "sessionId"};
constexpr std::array<std::string_view, 1> read_keys = {"readId"};
constexpr std::array<std::string_view, 1> profiles_keys = {"profiles"};

Result<std::string> one_text(const Value& v, std::span<const std::string_view> declared,
                             std::string_view record) {
  CORVANE_TRY(keys, Keys::of(v, declared, record, 1));
  return keys.required<std::string>(declared.front());
}
} // namespace

Result<Incoming> Incoming::from_json(const Value& v) {
  if (!v.is_object() && !v.is_array())
    return std::unexpected(JsonError::type(v, "internally tagged enum Incoming"));
  CORVANE_TRY(tag, tag_of(v, "type", "internally tagged enum Incoming"));
  CORVANE_TRY(which, variant_of(tag, incoming_words));
  switch (which) {
  case 0: {
    CORVANE_TRY(keys, Keys::of(v, revision_keys, "struct Harness", 1));
    CORVANE_TRY(revision, keys.required<corvane::harness::Revision>("revision"));
    return Incoming{Harness{revision}};
  }
  case 1: {
    CORVANE_TRY(order, run_order_of(v, 1));
    return Incoming{Run{std::move(order)}};
  }
  case 2: {
    CORVANE_TRY(order, rewind_of(v, 1));
    return Incoming{Rewind{std::move(order)}};
  }
  case 3: {
    CORVANE_TRY(id, one_text(v, session_keys, "struct Stop"));
    return Incoming{Stop{std::move(id)}};
  }
  case 4: {
    CORVANE_TRY(id, one_text(v, session_keys, "struct SessionForget"));
    return Incoming{SessionForget{std::move(id)}};
  }
  case 5:
    return Incoming{AccountForget{}};
  case 6:
    return Incoming{RulesChanged{}};
  case 7: {
    CORVANE_TRY(order, import_of(v, 1));
    return Incoming{Import{std::move(order)}};
  }
  case 8: {
    CORVANE_TRY(order, code_order_of(v, 1));
    return Incoming{Code{std::move(order)}};
  }
  case 9: {
    CORVANE_TRY(request, file_request_of(v, 1));
    return Incoming{Files{std::move(request)}};
  }
  case 10: {
    CORVANE_TRY(keys, Keys::of(v, abort_keys, "struct FilesAbort", 1));
    CORVANE_TRY(file_id, keys.required<std::string>("fileId"));
    CORVANE_TRY(session_id, keys.required<std::string>("sessionId"));
    return Incoming{FilesAbort{std::move(file_id), std::move(session_id)}};
  }
  case 11: {
    CORVANE_TRY(id, one_text(v, read_keys, "struct Worktrees"));
    return Incoming{Worktrees{std::move(id)}};
  }
  default: {
    CORVANE_TRY(keys, Keys::of(v, profiles_keys, "struct MachineCheck", 1));
    CORVANE_TRY(profiles,
                keys.required<std::vector<ProfileFolder>>("profiles", driven_profiles_of));
    return Incoming{MachineCheck{std::move(profiles)}};
  }
  }
}

// --- answers -----------------------------------------------------------------------------

namespace {
constexpr std::array<std::string_view, 4> answer_words = {"ask.answer", "tool.result", "rules",
                                                          "sessions.gone"};
constexpr std::array<std::string_view, 5> ask_answer_keys = {"re", "askId", "commandSha",
                                                             "decision", "reason"};
constexpr std::array<std::string_view, 2> tool_result_answer_keys = {"re", "result"};
constexpr std::array<std::string_view, 2> rules_keys = {"re", "rules"};
constexpr std::array<std::string_view, 2> gone_keys = {"re", "sessionIds"};
constexpr std::array<std::string_view, 2> tool_result_keys = {"content", "isError"};
constexpr std::array<std::string_view, 1> tool_text_keys = {"text"};
constexpr std::array<std::string_view, 1> tool_text_words = {"text"};

Result<ToolText> tool_text_of(const Value& v) {
  CORVANE_TRY(tag, tag_of(v, "type", "internally tagged enum ToolText"));
  CORVANE_TRY(which, variant_of(tag, tool_text_words));
  (void)which;
  CORVANE_TRY(keys, Keys::of(v, tool_text_keys, "struct Text", 1));
  CORVANE_TRY(text, keys.required<std::string>("text"));
  return ToolText{std::move(text)};
}
} // namespace

Result<ToolResult> ToolResult::from_json(const Value& v) {
  CORVANE_TRY(keys, Keys::of(v, tool_result_keys, "struct ToolResult"));
  const Value* blocks = keys.get("content");
  if (!blocks)
    return std::unexpected(JsonError::missing("content"));
  if (!blocks->is_array())
    return std::unexpected(JsonError::type(*blocks, "a sequence"));
  ToolResult out;
  for (const auto& block : *blocks) {
    CORVANE_TRY(one, tool_text_of(block));
    out.content.push_back(std::move(one));
  }
  if (const Value* e = keys.get("isError"); e && !e->is_null()) {
    CORVANE_TRY(flag, json::read<bool>(*e));
    out.is_error = flag;
  }
  return out;
}

Value ToolResult::to_value() const {
  Value blocks = Value::array();
  for (const auto& block : content)
    blocks.push_back({{"type", "text"}, {"text", block.text}});
  Value out = {{"content", std::move(blocks)}};
  if (is_error)
    out["isError"] = *is_error;
  return out;
}

Result<Answer> Answer::from_json(const Value& v) {
  CORVANE_TRY(tag, tag_of(v, "type", "internally tagged enum Answer"));
  CORVANE_TRY(which, variant_of(tag, answer_words));
  switch (which) {
  case 0: {
    CORVANE_TRY(keys, Keys::of(v, ask_answer_keys, "struct AskAnswer", 1));
    CORVANE_TRY(re, keys.required<std::string>("re"));
    CORVANE_TRY(ask_id, keys.required<std::string>("askId"));
    CORVANE_TRY(command_sha, keys.required<std::string>("commandSha"));
    CORVANE_TRY(decision, keys.required<AskDecision>(
                              "decision", [](const Value& d) { return unit<AskDecision>(d); }));
    CORVANE_TRY(reason, keys.text("reason"));
    return Answer{AskAnswer{std::move(re), std::move(ask_id), std::move(command_sha), decision,
                            std::move(reason)}};
  }
  case 1: {
    CORVANE_TRY(keys, Keys::of(v, tool_result_answer_keys, "struct ToolResultAnswer", 1));
    CORVANE_TRY(re, keys.required<std::string>("re"));
    CORVANE_TRY(result, keys.required<ToolResult>("result", [](const Value& r) {
      if (!r.is_object() && !r.is_array())
        return Result<ToolResult>(std::unexpected(JsonError::type(r, "struct ToolResult")));
      return ToolResult::from_json(r);
    }));
    return Answer{ToolResultAnswer{std::move(re), std::move(result)}};
  }
  case 2: {
    CORVANE_TRY(keys, Keys::of(v, rules_keys, "struct Rules", 1));
    CORVANE_TRY(re, keys.required<std::string>("re"));
    CORVANE_TRY(rules, keys.required<std::vector<Value>>("rules"));
    return Answer{Rules{std::move(re), std::move(rules)}};
  }
  default: {
    CORVANE_TRY(keys, Keys::of(v, gone_keys, "struct SessionsGone", 1));
    CORVANE_TRY(re, keys.required<std::string>("re"));
    CORVANE_TRY(ids, keys.required<std::vector<std::string>>("sessionIds", strings_of));
    return Answer{SessionsGone{std::move(re), std::move(ids)}};
  }
  }
}

const std::string& Answer::re() const {
  return std::visit([](const auto& a) -> const std::string& { return a.re; }, answer);
}

Value Answer::to_value() const {
  return std::visit(
      [](const auto& a) -> Value {
        using T = std::decay_t<decltype(a)>;
        Value out = Value::object();
        out["re"] = a.re;
        if constexpr (std::is_same_v<T, AskAnswer>) {
          out["type"] = "ask.answer";
          out["askId"] = a.ask_id;
          out["commandSha"] = a.command_sha;
          out["decision"] = std::string(text::to_word(a.decision));
          if (a.reason)
            out["reason"] = *a.reason;
        } else if constexpr (std::is_same_v<T, ToolResultAnswer>) {
          out["type"] = "tool.result";
          out["result"] = a.result.to_value();
        } else if constexpr (std::is_same_v<T, Rules>) {
          out["type"] = "rules";
          out["rules"] = Value(a.rules);
        } else {
          out["type"] = "sessions.gone";
          out["sessionIds"] = a.session_ids;
        }
        return out;
      },
      answer);
}

// --- the downlink's items ----------------------------------------------------------------

std::string Unread::log_line() const {
  if (re)
    return fmt::format("link: refused an answer the contract does not name ({})", error.message());
  return fmt::format("link: ignored a command ({})", error.message());
}

namespace {
void read_item(const Value& given, std::vector<Item>& out) {
  const Value* item = &given;
  Value parsed;
  if (given.is_string()) {
    auto read = parse(given.get_ref<const std::string&>());
    if (!read)
      return; // a string that does not parse counts as null
    parsed = std::move(*read);
    item = &parsed;
  }
  if (item->is_null())
    return;
  if (item->is_object()) {
    auto re = item->find("re");
    if (re != item->end() && re->is_string()) {
      auto answer = Answer::from_json(*item);
      if (answer)
        out.emplace_back(std::move(*answer));
      else
        out.emplace_back(Unread{re->get<std::string>(), std::move(answer.error())});
      return;
    }
  }
  auto command = Incoming::from_json(*item);
  if (command)
    out.emplace_back(std::move(*command));
  else
    out.emplace_back(Unread{std::nullopt, std::move(command.error())});
}
} // namespace

std::vector<Item> items(const Value& event) {
  std::vector<Item> out;
  if (event.is_array()) {
    out.reserve(event.size());
    for (const auto& one : event)
      read_item(one, out);
  } else {
    read_item(event, out);
  }
  return out;
}

std::vector<Item> frame_items(const Value& frame) {
  if (!frame.is_object())
    return {};
  auto event = frame.find("event");
  if (event == frame.end())
    return {};
  return items(*event);
}

// --- outgoing messages -------------------------------------------------------------------

std::uint64_t Waited::elapsed_ms() const noexcept {
  auto elapsed = std::chrono::steady_clock::now() - began;
  if (elapsed.count() < 0)
    return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::uint64_t>(ms);
}

std::string Outgoing::Ask::reason_of(std::string_view law_reason) {
  std::string kept = text::lossy_utf8(text::trimmed(law_reason));
  std::size_t units = 0, at = 0;
  while (at < kept.size()) {
    std::size_t next = at + 1;
    while (next < kept.size() && (static_cast<unsigned char>(kept[next]) & 0xC0) == 0x80)
      ++next;
    std::size_t width = next - at == 4 ? 2 : 1; // four-byte characters are surrogate pairs
    if (units + width > ask_reason_limit)
      break;
    units += width;
    at = next;
  }
  kept.resize(at);
  if (kept.empty())
    return "A Corvane law asks before this tool.";
  return kept;
}

Outgoing Outgoing::worktrees_found(std::string read_id, std::vector<Worktree> worktrees) {
  Outgoing candidate{WorktreesFound{std::move(read_id), std::move(worktrees)}};
  auto& listing = std::get<WorktreesFound>(candidate.message).worktrees;
  while (!listing.empty() && payload_bytes(candidate) > frame_limit)
    listing.pop_back();
  return candidate;
}

Outgoing Outgoing::files_done(std::string file_id, std::string session_id, FileOutcome result) {
  Outgoing message{FilesDone{std::move(file_id), std::move(session_id), std::move(result)}};
  if (payload_bytes(message) > frame_limit)
    std::get<FilesDone>(message.message).result = FileOutcome::too_large();
  return message;
}

// --- writing -----------------------------------------------------------------------------
//
// Each written record lists its keys once, in `put`, for either of two sinks: `Tree` builds
// the ordered JSON value, `Text` writes the compact text straight away. Both decode invalid
// UTF-8 the same lossy way, so the two forms always hold the same keys and values.

namespace {

class Tree {
public:
  void open_object() { open(Ordered::object()); }
  void open_array() { open(Ordered::array()); }
  void close() {
    Ordered done = std::move(stack_.back());
    key_ = keys_.back();
    stack_.pop_back();
    keys_.pop_back();
    place(std::move(done));
  }
  void key(std::string_view k) { key_ = k; }
  void string(std::string_view v) {
    place(Ordered(text::is_utf8(v) ? std::string(v) : text::lossy_utf8(v)));
  }
  void number(std::uint64_t v) { place(Ordered(v)); }
  void number(std::int64_t v) { place(Ordered(v)); }
  void boolean(bool v) { place(Ordered(v)); }
  void null() { place(Ordered(nullptr)); }
  void raw(const Value& v) { place(Ordered(v)); }
  void raw(const Ordered& v) { place(v); }
  [[nodiscard]] Ordered done() { return std::move(result_); }

private:
  // A container remembers the key it goes under in its parent.
  void open(Ordered container) {
    stack_.push_back(std::move(container));
    keys_.push_back(key_);
  }
  void place(Ordered v) {
    if (stack_.empty())
      result_ = std::move(v);
    else if (stack_.back().is_array())
      stack_.back().push_back(std::move(v));
    else
      stack_.back()[std::string(key_)] = std::move(v);
  }
  std::vector<Ordered> stack_;
  std::vector<std::string_view> keys_;
  std::string_view key_;
  Ordered result_;
};

class Text {
public:
  void open_object() { open('{'); }
  void open_array() { open('['); }
  void close() {
    out_ += arrays_.back() ? ']' : '}';
    arrays_.pop_back();
    first_.pop_back();
  }
  void key(std::string_view k) {
    comma();
    quoted(k);
    out_ += ':';
    after_key_ = true;
  }
  void string(std::string_view v) {
    element();
    if (text::is_utf8(v))
      quoted(v);
    else
      quoted(text::lossy_utf8(v));
  }
  void number(std::uint64_t v) {
    element();
    out_ += std::to_string(v);
  }
  void number(std::int64_t v) {
    element();
    out_ += std::to_string(v);
  }
  void boolean(bool v) {
    element();
    out_ += v ? "true" : "false";
  }
  void null() {
    element();
    out_ += "null";
  }
  void raw(const Value& v) {
    element();
    out_ += json::compact(v);
  }
  void raw(const Ordered& v) {
    element();
    out_ += json::compact(v);
  }
  [[nodiscard]] std::string done() { return std::move(out_); }

private:
  void open(char c) {
    element();
    out_ += c;
    arrays_.push_back(c == '[');
    first_.push_back(true);
  }
  void comma() {
    if (first_.empty())
      return;
    if (!first_.back())
      out_ += ',';
    first_.back() = false;
  }
  // A value in an array is separated from the one before; one after a key is not.
  void element() {
    if (after_key_)
      after_key_ = false;
    else
      comma();
  }
  void quoted(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out_ += '"';
    std::size_t plain = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\')
        continue;
      out_.append(s.substr(plain, i - plain));
      plain = i + 1;
      switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\r':
        out_ += "\\r";
        break;
      default:
        out_ += "\\u00";
        out_ += hex[c >> 4];
        out_ += hex[c & 0xF];
      }
    }
    out_.append(s.substr(plain));
    out_ += '"';
  }
  std::string out_;
  std::vector<bool> arrays_, first_;
  bool after_key_ = false;
};

template <class S> void put(S& s, std::string_view v) {
  s.string(v);
}
template <class S> void put(S& s, const std::string& v) {
  s.string(v);
}
template <class S> void put(S& s, const char* v) {
  s.string(v);
}
template <class S> void put(S& s, bool v) {
  s.boolean(v);
}
template <class S> void put(S& s, std::uint8_t v) {
  s.number(std::uint64_t{v});
}
template <class S> void put(S& s, std::uint16_t v) {
  s.number(std::uint64_t{v});
}
template <class S> void put(S& s, std::uint64_t v) {
  s.number(v);
}
template <class S> void put(S& s, std::int32_t v) {
  s.number(std::int64_t{v});
}
template <class S> void put(S& s, const Value& v) {
  s.raw(v);
}
template <class S> void put(S& s, Engine v) {
  s.string(engine::to_word(v));
}
template <class S> void put(S& s, ToolKind v) {
  s.string(engine::to_word(v));
}
template <class S> void put(S& s, const event::Event& v) {
  s.raw(v.to_json());
}
template <class S, class T> void put(S& s, const std::optional<T>& v) {
  if (v)
    put(s, *v);
  else
    s.null();
}
template <class S, class T> void put(S& s, const std::vector<T>& v) {
  s.open_array();
  for (const auto& item : v)
    put(s, item);
  s.close();
}

// One object: `fields` puts its keys.
template <class S, class F> void object(S& s, F&& fields) {
  s.open_object();
  fields();
  s.close();
}
template <class S, class T> void field(S& s, std::string_view key, const T& v) {
  s.key(key);
  put(s, v);
}

template <class S> void put(S& s, const RateWindow& w) {
  object(s, [&] {
    field(s, "usedPercent", w.used_percent);
    field(s, "resetsAt", w.resets_at);
  });
}

template <class S> void put(S& s, const Windows& w) {
  object(s, [&] {
    field(s, "fiveHour", w.five_hour);
    field(s, "weekly", w.weekly);
  });
}

template <class S> void put(S& s, const ProfileReport& p) {
  object(s, [&] {
    field(s, "folder", p.folder);
    field(s, "signedIn", p.signed_in);
    field(s, "email", p.email);
    field(s, "plan", p.plan);
    field(s, "windows", p.windows);
  });
}

template <class S> void put(S& s, const EngineModel& m) {
  object(s, [&] {
    field(s, "modelId", m.model_id);
    field(s, "name", m.name);
    // Detection may not know; the report says false then, so no image is sent unasked for.
    field(s, "imageInput", m.image_input.value_or(false));
  });
}

template <class S> void put(S& s, const EngineReport& e) {
  object(s, [&] {
    field(s, "engineId", e.engine);
    field(s, "version", e.version);
    field(s, "signedIn", e.signed_in);
    field(s, "hooksTrusted", e.hooks_trusted);
    if (e.profiles)
      field(s, "profiles", *e.profiles);
    if (e.models)
      field(s, "models", *e.models);
    if (e.default_model)
      field(s, "defaultModel", *e.default_model);
    if (e.engine == Engine::ClaudeCode || e.engine == Engine::Codex)
      field(s, "imageInput", true);
  });
}

// The report's keys, without braces: "hello" carries them at its own level.
template <class S> void report_keys(S& s, const MachineReport& r) {
  field(s, "runnerVersion", r.runner_version);
  field(s, "os", r.os);
  field(s, "engines", r.engines);
  if (r.roots)
    field(s, "roots", *r.roots);
}

template <class S> void put(S& s, const MachineReport& r) {
  object(s, [&] { report_keys(s, r); });
}

template <class S> void put(S& s, const CodeOutcome& o) {
  object(s, [&] {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, CodeOutcome::Tree>) {
            field(s, "kind", "tree");
            field(s, "folder", v.folder.native());
            field(s, "branch", v.branch);
          } else if constexpr (std::is_same_v<T, CodeOutcome::Committed>) {
            field(s, "kind", "committed");
            field(s, "head", v.head);
            field(s, "subject", v.subject);
          } else if constexpr (std::is_same_v<T, CodeOutcome::Requested>) {
            field(s, "kind", "requested");
            field(s, "branch", v.branch);
            field(s, "base", v.base);
            field(s, "remote", v.remote);
            field(s, "summary", v.summary);
          } else if constexpr (std::is_same_v<T, CodeOutcome::Ran>) {
            field(s, "kind", "ran");
            field(s, "exit", v.exit);
            field(s, "output", v.output);
            field(s, "cut", v.cut);
          } else {
            field(s, "kind", "refused");
            field(s, "reason", v.reason);
          }
        },
        o.outcome);
  });
}

template <class S> void put(S& s, const FileOutcome& o) {
  object(s, [&] {
    if (const auto* r = std::get_if<FileOutcome::Refused>(&o.outcome)) {
      field(s, "kind", "refused");
      field(s, "code", r->code);
      field(s, "message", r->message);
      field(s, "statusCode", r->status_code);
    } else {
      field(s, "kind", "answered");
      field(s, "answer", std::get<FileOutcome::Answered>(o.outcome).answer);
    }
  });
}

template <class S> void put(S& s, const AskedTool& t) {
  object(s, [&] {
    field(s, "name", t.name);
    field(s, "kind", t.kind);
    field(s, "input", t.input);
  });
}

template <class S> void put(S& s, const Worktree& w) {
  object(s, [&] {
    field(s, "path", w.path);
    field(s, "name", w.name);
    field(s, "branch", w.branch);
    field(s, "head", w.head);
    field(s, "subject", w.subject);
    field(s, "committedAt", w.committed_at);
    field(s, "ahead", w.ahead);
    field(s, "behind", w.behind);
    field(s, "dirty", w.dirty);
    field(s, "dirtyFiles", w.dirty_files);
    field(s, "main", w.main);
    field(s, "agent", w.agent);
  });
}

constexpr std::array<std::string_view, 14> outgoing_words = {
    "hello",           "heartbeat",        "event",           "ask",
    "tool.call",       "rules.sync",       "import.found",    "import.refused",
    "code.done",       "sessions.held",    "harness.waiting", "files.done",
    "worktrees.found", "worktrees.refused"};

// The message's keys after "type".
template <class S> void message_keys(S& s, const Outgoing& message) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Outgoing::Hello>) {
          field(s, "protocol", std::uint8_t{1});
          report_keys(s, m.report);
        } else if constexpr (std::is_same_v<T, Outgoing::Heartbeat>) {
          field(s, "at", m.at);
          field(s, "running", m.running);
        } else if constexpr (std::is_same_v<T, Outgoing::SessionEvent>) {
          field(s, "sessionId", m.session_id);
          field(s, "event", m.event);
        } else if constexpr (std::is_same_v<T, Outgoing::Ask>) {
          field(s, "askId", m.ask_id);
          field(s, "sessionId", m.session_id);
          field(s, "engineId", m.engine);
          field(s, "tool", m.tool);
          field(s, "commandSha", m.command_sha);
          field(s, "reason", m.reason);
          field(s, "waitedMs", m.waited.elapsed_ms());
        } else if constexpr (std::is_same_v<T, Outgoing::ToolCall>) {
          field(s, "sessionId", m.session_id);
          field(s, "name", m.name);
          field(s, "input", m.input);
        } else if constexpr (std::is_same_v<T, Outgoing::RulesSync>) {
        } else if constexpr (std::is_same_v<T, Outgoing::ImportFound>) {
          field(s, "importId", m.import_id);
          field(s, "found", m.found);
          field(s, "left", m.left);
        } else if constexpr (std::is_same_v<T, Outgoing::ImportRefused>) {
          field(s, "importId", m.import_id);
          field(s, "reason", "folder");
        } else if constexpr (std::is_same_v<T, Outgoing::CodeDone>) {
          field(s, "codeId", m.code_id);
          field(s, "sessionId", m.session_id);
          field(s, "result", m.result);
        } else if constexpr (std::is_same_v<T, Outgoing::SessionsHeld>) {
          field(s, "sessionIds", m.session_ids);
        } else if constexpr (std::is_same_v<T, Outgoing::HarnessWaiting>) {
          field(s, "resourceIds", m.resource_ids);
        } else if constexpr (std::is_same_v<T, Outgoing::FilesDone>) {
          field(s, "fileId", m.file_id);
          field(s, "sessionId", m.session_id);
          field(s, "result", m.result);
        } else if constexpr (std::is_same_v<T, Outgoing::WorktreesFound>) {
          field(s, "readId", m.read_id);
          field(s, "worktrees", m.worktrees);
        } else {
          field(s, "readId", m.read_id);
          field(s, "reason", text::to_word(m.reason));
        }
      },
      message.message);
}

template <class S> void put(S& s, const Outgoing& m) {
  object(s, [&] {
    field(s, "type", m.type());
    message_keys(s, m);
  });
}

template <class S> void put(S& s, const Envelope& e) {
  object(s, [&] {
    if (e.id)
      field(s, "id", *e.id);
    field(s, "type", e.message.type());
    message_keys(s, e.message);
  });
}

template <class R> Ordered tree(const R& record) {
  Tree t;
  put(t, record);
  return t.done();
}

template <class R> std::string text_of(const R& record) {
  Text t;
  put(t, record);
  return t.done();
}

std::uint64_t measured(const std::string& written) noexcept {
  auto escapes =
      std::count_if(written.begin(), written.end(), [](char c) { return c == '"' || c == '\\'; });
  return written.size() + static_cast<std::uint64_t>(escapes);
}

template <class R> std::uint64_t measure(const R& record) noexcept {
  try {
    return measured(text_of(record));
  } catch (...) {
    return std::numeric_limits<std::uint64_t>::max();
  }
}

} // namespace

Ordered RateWindow::to_json() const {
  return tree(*this);
}
Ordered Windows::to_json() const {
  return tree(*this);
}
Ordered ProfileReport::to_json() const {
  return tree(*this);
}
Ordered EngineReport::to_json() const {
  return tree(*this);
}
Ordered MachineReport::to_json() const {
  return tree(*this);
}
Ordered CodeOutcome::to_json() const {
  return tree(*this);
}
Ordered FileOutcome::to_json() const {
  return tree(*this);
}
Ordered AskedTool::to_json() const {
  return tree(*this);
}
Ordered Worktree::to_json() const {
  return tree(*this);
}
Ordered Outgoing::to_json() const {
  return tree(*this);
}
Ordered Envelope::to_json() const {
  return tree(*this);
}

std::string_view Outgoing::type() const noexcept {
  return outgoing_words[message.index()];
}

std::string compact(const Envelope& envelope) {
  return text_of(envelope);
}
std::string compact(const Outgoing& message) {
  return text_of(message);
}
Value value(const Envelope& envelope) {
  return Value(envelope.to_json());
}
Value value(const Outgoing& message) {
  return Value(message.to_json());
}

std::uint64_t payload_bytes(const Envelope& envelope) noexcept {
  return measure(envelope);
}
std::uint64_t payload_bytes(const Outgoing& message) noexcept {
  return measure(message);
}
std::uint64_t payload_bytes(const json::Value& value) noexcept {
  try {
    return measured(json::compact(value));
  } catch (...) {
    return std::numeric_limits<std::uint64_t>::max();
  }
}

} // namespace corvane::cloud::protocol
