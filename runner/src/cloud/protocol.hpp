#pragma once

// Every record that crosses the realtime link between this machine and the cloud: the frames
// the machine sends, the cloud's answers to its requests, the commands and orders the cloud
// sends, and the machine report.
//
// Reading follows the cloud's conventions: unknown keys are ignored, a key named twice counts
// with its last value (frames are parsed with `json::Repeats::LastWins`), a required key that
// is missing or a value of the wrong JSON type fails the whole record, an optional text is
// absent when missing or null, and any record may also come as an array of its values in
// declared order (a tagged record's array begins with its tag). An enumeration reads from its
// name or from an object whose one key is the name and whose value is null or {}.
//
// Writing has two forms with the same keys and values: compact text with the keys in declared
// order (what the frame measure counts) and a JSON value whose objects keep their keys in
// ascending byte order (what the link redacts and posts).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "detect/detect.hpp"
#include "engine/engine.hpp"
#include "event/event.hpp"
#include "harness/harness.hpp"
#include "harness/tools.hpp"
#include "json/json.hpp"

namespace corvane::cloud::protocol {

using engine::Engine;
using engine::ToolKind;

// A frame fits when its measure is at most this many bytes.
constexpr std::uint64_t frame_limit = 196'608;

// What this build reports as its operating system.
#if defined(__APPLE__)
constexpr std::string_view operating_system = "darwin";
#else
constexpr std::string_view operating_system = "linux";
#endif

// Parses one frame or item text as the cloud writes it: a key repeated in an object counts
// once, with its last value.
[[nodiscard]] json::Result<json::Value> parse(std::string_view text);

// --- the machine report ------------------------------------------------------------------

struct RateWindow {
  std::uint8_t used_percent = 0;
  std::optional<std::string> resets_at;

  [[nodiscard]] json::Ordered to_json() const;
  friend bool operator==(const RateWindow&, const RateWindow&) = default;
};

struct Windows {
  std::optional<RateWindow> five_hour;
  std::optional<RateWindow> weekly;

  [[nodiscard]] json::Ordered to_json() const;
  friend bool operator==(const Windows&, const Windows&) = default;
};

struct ProfileReport {
  std::string folder;
  std::optional<bool> signed_in;
  std::optional<std::string> email;
  std::optional<std::string> plan;
  Windows windows;

  [[nodiscard]] json::Ordered to_json() const;
  friend bool operator==(const ProfileReport&, const ProfileReport&) = default;
};

using detect::EngineModel;

struct EngineReport {
  Engine engine = Engine::ClaudeCode;
  std::optional<std::string> version;
  bool signed_in = false;
  std::optional<bool> hooks_trusted; // never set by this runner: always written as null
  std::optional<std::vector<ProfileReport>> profiles;
  std::optional<std::vector<EngineModel>> models;
  std::optional<std::string> default_model;

  [[nodiscard]] json::Ordered to_json() const;
  friend bool operator==(const EngineReport&, const EngineReport&) = default;
};

// The longest version text a report carries, in characters.
constexpr std::size_t version_limit = 200;
// The most roots a report carries, and the longest root, in characters.
constexpr std::size_t roots_limit = 16;
constexpr std::size_t folder_limit = 1024;

struct MachineReport {
  std::string runner_version;
  std::string os;
  std::vector<EngineReport> engines;
  std::optional<std::vector<std::string>> roots;

  [[nodiscard]] static MachineReport of(std::span<const detect::EngineInfo> engines);
  [[nodiscard]] MachineReport with_roots(std::span<const std::filesystem::path> folders) &&;
  [[nodiscard]] MachineReport
  with_profiles(std::span<const std::pair<Engine, ProfileReport>> profiles) &&;

  [[nodiscard]] json::Ordered to_json() const;
  friend bool operator==(const MachineReport&, const MachineReport&) = default;
};

// At most 16 distinct reportable folders, in the order given.
[[nodiscard]] std::vector<std::string>
reportable_roots(std::span<const std::filesystem::path> folders);
[[nodiscard]] bool reportable_folder(std::string_view folder);

// An engine profile the cloud names.
struct ProfileFolder {
  Engine engine = Engine::ClaudeCode;
  std::string folder;

  [[nodiscard]] static json::Result<ProfileFolder> from_json(const json::Value& v);
  friend bool operator==(const ProfileFolder&, const ProfileFolder&) = default;
};

// The profile folders read from the first 16 entries of a list; an entry that does not read is
// skipped.
[[nodiscard]] std::vector<ProfileFolder> driven_profiles(const json::Value& list);
// The "profiles" of a machine check: an array, else the command does not read.
[[nodiscard]] json::Result<std::vector<ProfileFolder>> driven_profiles_of(const json::Value& v);

// --- code orders and outcomes ------------------------------------------------------------

struct CodeAct {
  struct Tree {
    friend bool operator==(const Tree&, const Tree&) = default;
  };
  struct Commit {
    std::string message;
    friend bool operator==(const Commit&, const Commit&) = default;
  };
  struct Request {
    std::string remote;
    std::optional<std::string> base;
    friend bool operator==(const Request&, const Request&) = default;
  };
  struct Terminal {
    std::string command;
    friend bool operator==(const Terminal&, const Terminal&) = default;
  };
  std::variant<Tree, Commit, Request, Terminal> act;

  [[nodiscard]] static json::Result<CodeAct> from_json(const json::Value& v);
  friend bool operator==(const CodeAct&, const CodeAct&) = default;
};

struct CodeOrder {
  std::string code_id;
  std::string session_id;
  std::filesystem::path folder;
  CodeAct act;
  friend bool operator==(const CodeOrder&, const CodeOrder&) = default;
};

// What a terminal command's output may keep, in bytes.
constexpr std::size_t output_limit = 65'536;

struct CodeOutcome {
  struct Tree {
    std::filesystem::path folder;
    std::optional<std::string> branch;
    friend bool operator==(const Tree&, const Tree&) = default;
  };
  struct Committed {
    std::string head;
    std::string subject;
    friend bool operator==(const Committed&, const Committed&) = default;
  };
  struct Requested {
    std::string branch;
    std::string base;
    std::string remote;
    std::string summary;
    friend bool operator==(const Requested&, const Requested&) = default;
  };
  struct Ran {
    std::optional<std::int32_t> exit; // absent when a signal ended the command
    std::string output;
    bool cut = false;
    friend bool operator==(const Ran&, const Ran&) = default;
  };
  struct Refused {
    std::string reason;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  std::variant<Tree, Committed, Requested, Ran, Refused> outcome;

  // The outcome of a terminal command: each stream's kept tail (the reader kept at most
  // `output_limit` bytes of each, and says whether it dropped any) decoded lossily, joined
  // output first, and cut to its last `output_limit` bytes from a character boundary.
  [[nodiscard]] static CodeOutcome ran(std::optional<std::int32_t> exit, std::string_view out,
                                       bool out_cut, std::string_view err, bool err_cut);

  [[nodiscard]] json::Ordered to_json() const;
  friend bool operator==(const CodeOutcome&, const CodeOutcome&) = default;
};

// The refusal of a fifth code action while four run.
inline constexpr std::string_view code_actions_crowded =
    "Corvane carries at most four code actions at once on this machine; try again when one ends";

// --- file orders and outcomes ------------------------------------------------------------

enum class FileOp : std::uint8_t { Locate, Read, Commit, Run, Start, Task, Stop };
inline constexpr text::Word<FileOp> file_op_words[] = {
    {"locate", FileOp::Locate}, {"read", FileOp::Read},   {"commit", FileOp::Commit},
    {"run", FileOp::Run},       {"start", FileOp::Start}, {"task", FileOp::Task},
    {"stop", FileOp::Stop},
};
constexpr text::Words<FileOp> enum_words(FileOp) noexcept {
  return {file_op_words, text::UnitForm::NullOrEmpty};
}
using text::to_word;

struct FileCall {
  FileOp op = FileOp::Locate;
  json::Value input = json::Value::object();

  // The line for the file host: the input with "op" and "id" set to this call's.
  [[nodiscard]] json::Value line(std::uint64_t id) const;
  friend bool operator==(const FileCall&, const FileCall&) = default;
};

struct FileOrder {
  std::string session_id;
  Engine engine = Engine::Corvane;
  std::filesystem::path folder;
  FileCall call;
  friend bool operator==(const FileOrder&, const FileOrder&) = default;
};

struct FileRequest {
  std::string file_id;
  FileOrder order;
  friend bool operator==(const FileRequest&, const FileRequest&) = default;
};

// The most file calls and held folders at once.
constexpr std::size_t file_calls_limit = 64;

struct FileOutcome {
  struct Refused {
    std::string code;
    std::string message;
    std::uint16_t status_code = 0;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  struct Answered {
    json::Value answer;
    friend bool operator==(const Answered&, const Answered&) = default;
  };
  std::variant<Refused, Answered> outcome;

  // A refusal with its code cut to 64 characters ("unknown" when empty) and its message to
  // 4096.
  [[nodiscard]] static FileOutcome refused(std::string_view code, std::string_view message,
                                           std::uint16_t status);
  // The refusal sent in place of an outcome whose frame would not fit.
  [[nodiscard]] static FileOutcome too_large();

  [[nodiscard]] json::Ordered to_json() const;
  friend bool operator==(const FileOutcome&, const FileOutcome&) = default;
};

// --- run, rewind and import orders -------------------------------------------------------

enum class RunMode : std::uint8_t { Start, Resume, Fork };
inline constexpr text::Word<RunMode> run_mode_words[] = {
    {"start", RunMode::Start}, {"resume", RunMode::Resume}, {"fork", RunMode::Fork}};
constexpr text::Words<RunMode> enum_words(RunMode) noexcept {
  return {run_mode_words, text::UnitForm::NullOrEmpty};
}

enum class RunPermission : std::uint8_t { Plan, Ask, AcceptEdits, Auto, DontAsk, Bypass };
inline constexpr text::Word<RunPermission> run_permission_words[] = {
    {"plan", RunPermission::Plan},
    {"ask", RunPermission::Ask},
    {"accept-edits", RunPermission::AcceptEdits},
    {"auto", RunPermission::Auto},
    {"dont-ask", RunPermission::DontAsk},
    {"bypass", RunPermission::Bypass}};
constexpr text::Words<RunPermission> enum_words(RunPermission) noexcept {
  return {run_permission_words, text::UnitForm::NullOrEmpty};
}

struct RunTool {
  std::string name;
  corvane::harness::Permission permission = corvane::harness::Permission::Ask;
  friend bool operator==(const RunTool&, const RunTool&) = default;
};

struct RunImage {
  std::string url;
  std::string media_type;
  std::uint64_t byte_size = 0;
  friend bool operator==(const RunImage&, const RunImage&) = default;
};

struct RunOrder {
  std::string session_id;
  Engine engine = Engine::ClaudeCode;
  std::filesystem::path folder;
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> native_id;
  RunMode mode = RunMode::Start;
  RunPermission permission_mode = RunPermission::Ask;
  std::optional<std::string> record;
  std::vector<RunImage> images;
  std::optional<std::string> instructions;
  std::vector<RunTool> tools;
  friend bool operator==(const RunOrder&, const RunOrder&) = default;
};

struct RewindOrder {
  std::string session_id;
  std::uint64_t turn = 0;
  event::Restore restore = event::Restore::Code;
  friend bool operator==(const RewindOrder&, const RewindOrder&) = default;
};

struct ImportOrder {
  std::string import_id;
  std::string folder; // as written: the import offer judges it
  friend bool operator==(const ImportOrder&, const ImportOrder&) = default;
};

// --- incoming commands -------------------------------------------------------------------

struct Incoming {
  struct Harness {
    corvane::harness::Revision revision;
    friend bool operator==(const Harness&, const Harness&) = default;
  };
  // Made by the link when the cloud first acknowledges its subscription; never read.
  struct Linked {
    friend bool operator==(const Linked&, const Linked&) = default;
  };
  struct Run {
    RunOrder order;
    friend bool operator==(const Run&, const Run&) = default;
  };
  struct Rewind {
    RewindOrder order;
    friend bool operator==(const Rewind&, const Rewind&) = default;
  };
  struct Stop {
    std::string session_id;
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  struct SessionForget {
    std::string session_id;
    friend bool operator==(const SessionForget&, const SessionForget&) = default;
  };
  struct AccountForget {
    friend bool operator==(const AccountForget&, const AccountForget&) = default;
  };
  struct RulesChanged {
    friend bool operator==(const RulesChanged&, const RulesChanged&) = default;
  };
  struct Import {
    ImportOrder order;
    friend bool operator==(const Import&, const Import&) = default;
  };
  struct Code {
    CodeOrder order;
    friend bool operator==(const Code&, const Code&) = default;
  };
  struct Files {
    FileRequest request;
    friend bool operator==(const Files&, const Files&) = default;
  };
  struct FilesAbort {
    std::string file_id;
    std::string session_id;
    friend bool operator==(const FilesAbort&, const FilesAbort&) = default;
  };
  struct Worktrees {
    std::string read_id;
    friend bool operator==(const Worktrees&, const Worktrees&) = default;
  };
  struct MachineCheck {
    std::vector<ProfileFolder> profiles;
    friend bool operator==(const MachineCheck&, const MachineCheck&) = default;
  };

  std::variant<Harness, Linked, Run, Rewind, Stop, SessionForget, AccountForget, RulesChanged,
               Import, Code, Files, FilesAbort, Worktrees, MachineCheck>
      command;

  [[nodiscard]] static json::Result<Incoming> from_json(const json::Value& v);
  friend bool operator==(const Incoming&, const Incoming&) = default;
};

// --- answers to the machine's requests ---------------------------------------------------

enum class AskDecision : std::uint8_t { Allow, Deny };
inline constexpr text::Word<AskDecision> ask_decision_words[] = {{"allow", AskDecision::Allow},
                                                                 {"deny", AskDecision::Deny}};
constexpr text::Words<AskDecision> enum_words(AskDecision) noexcept {
  return {ask_decision_words, text::UnitForm::NullOrEmpty};
}

struct ToolText {
  std::string text;
  friend bool operator==(const ToolText&, const ToolText&) = default;
};

struct ToolResult {
  std::vector<ToolText> content;
  std::optional<bool> is_error;

  [[nodiscard]] static json::Result<ToolResult> from_json(const json::Value& v);
  [[nodiscard]] json::Value to_value() const;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

struct Answer {
  struct AskAnswer {
    std::string re;
    std::string ask_id;
    std::string command_sha;
    AskDecision decision = AskDecision::Deny;
    std::optional<std::string> reason;
    friend bool operator==(const AskAnswer&, const AskAnswer&) = default;
  };
  struct ToolResultAnswer {
    std::string re;
    ToolResult result;
    friend bool operator==(const ToolResultAnswer&, const ToolResultAnswer&) = default;
  };
  struct Rules {
    std::string re;
    std::vector<json::Value> rules; // carried unread
    friend bool operator==(const Rules&, const Rules&) = default;
  };
  struct SessionsGone {
    std::string re;
    std::vector<std::string> session_ids;
    friend bool operator==(const SessionsGone&, const SessionsGone&) = default;
  };
  std::variant<AskAnswer, ToolResultAnswer, Rules, SessionsGone> answer;

  [[nodiscard]] static json::Result<Answer> from_json(const json::Value& v);
  [[nodiscard]] const std::string& re() const;
  // "type", then the variant's keys, absent optionals left out; keys in byte order.
  [[nodiscard]] json::Value to_value() const;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// --- the downlink's items ----------------------------------------------------------------

// An item that did not read. `re` names the request an unreadable answer was for.
struct Unread {
  std::optional<std::string> re;
  json::JsonError error;

  // "link: refused an answer the contract does not name ({})" or "link: ignored a command ({})"
  [[nodiscard]] std::string log_line() const;
};

using Item = std::variant<Answer, Incoming, Unread>;

// The items of one data frame's "event" value, in order: an array is read element by element,
// any other value as one item. A string item is parsed as JSON text first (one that does not
// parse counts as null); null items are dropped. An item with a string "re" is an answer;
// every other item is read as a command. Each item stands alone: one that does not read is
// returned as `Unread` and the rest still read.
[[nodiscard]] std::vector<Item> items(const json::Value& event);
// The items of a parsed data frame: none when it has no "event" key.
[[nodiscard]] std::vector<Item> frame_items(const json::Value& frame);

// --- outgoing messages -------------------------------------------------------------------

struct AskedTool {
  std::string name;
  ToolKind kind = ToolKind::Run;
  json::Value input;

  [[nodiscard]] json::Ordered to_json() const;
  friend bool operator==(const AskedTool&, const AskedTool&) = default;
};

// When an ask began; written as the whole milliseconds elapsed at each writing.
struct Waited {
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();

  [[nodiscard]] std::uint64_t elapsed_ms() const noexcept;
  friend bool operator==(const Waited&, const Waited&) = default;
};

enum class WorktreesRefusal : std::uint8_t { Busy, Late };
inline constexpr text::Word<WorktreesRefusal> worktrees_refusal_words[] = {
    {"busy", WorktreesRefusal::Busy}, {"late", WorktreesRefusal::Late}};
constexpr text::Words<WorktreesRefusal> enum_words(WorktreesRefusal) noexcept {
  return {worktrees_refusal_words, text::UnitForm::NullOrEmpty};
}

struct Worktree {
  std::string path;
  std::string name;
  std::optional<std::string> branch;
  std::optional<std::string> head;
  std::optional<std::string> subject;
  std::optional<std::string> committed_at;
  std::optional<std::uint64_t> ahead;
  std::optional<std::uint64_t> behind;
  std::uint64_t dirty = 0;
  std::vector<std::string> dirty_files;
  bool main = false;
  bool agent = false;

  [[nodiscard]] json::Ordered to_json() const;
  friend bool operator==(const Worktree&, const Worktree&) = default;
};

// The longest reason an ask shows, in UTF-16 code units.
constexpr std::size_t ask_reason_limit = 500;

struct Outgoing {
  struct Hello {
    MachineReport report;
  };
  struct Heartbeat {
    std::string at;
    std::vector<std::string> running; // ascending
  };
  struct SessionEvent {
    std::string session_id;
    event::Event event;
  };
  struct Ask {
    std::string ask_id;
    std::string session_id;
    Engine engine = Engine::ClaudeCode;
    AskedTool tool;
    std::string command_sha;
    std::string reason;
    Waited waited;

    // The reason a person is shown: trimmed, cut after whole characters to 500 UTF-16 code
    // units, and the standing sentence when nothing is left.
    [[nodiscard]] static std::string reason_of(std::string_view law_reason);
  };
  struct ToolCall {
    std::optional<std::string> session_id;
    std::string name;
    json::Value input;
  };
  struct RulesSync {};
  struct ImportFound {
    std::string import_id;
    std::vector<json::Value> found; // the offer's findings, as the import offer wrote them
    std::uint64_t left = 0;
  };
  struct ImportRefused {
    std::string import_id; // the reason is always "folder"
  };
  struct CodeDone {
    std::string code_id;
    std::string session_id;
    CodeOutcome result;
  };
  struct SessionsHeld {
    std::vector<std::string> session_ids;
  };
  struct HarnessWaiting {
    std::vector<std::string> resource_ids;
  };
  struct FilesDone {
    std::string file_id;
    std::string session_id;
    FileOutcome result;
  };
  struct WorktreesFound {
    std::string read_id;
    std::vector<Worktree> worktrees;
  };
  struct WorktreesRefused {
    std::string read_id;
    WorktreesRefusal reason = WorktreesRefusal::Busy;
  };

  std::variant<Hello, Heartbeat, SessionEvent, Ask, ToolCall, RulesSync, ImportFound, ImportRefused,
               CodeDone, SessionsHeld, HarnessWaiting, FilesDone, WorktreesFound, WorktreesRefused>
      message;

  // The longest leading part of the listing whose message fits the frame limit.
  [[nodiscard]] static Outgoing worktrees_found(std::string read_id,
                                                std::vector<Worktree> worktrees);
  // "files.done" with the outcome, or with the too-large refusal when that frame would not fit.
  [[nodiscard]] static Outgoing files_done(std::string file_id, std::string session_id,
                                           FileOutcome result);

  [[nodiscard]] std::string_view type() const noexcept;
  // "type" first, then the message's keys in declared order.
  [[nodiscard]] json::Ordered to_json() const;
};

struct Envelope {
  std::optional<std::string> id; // only a frame that waits for an answer has one
  Outgoing message;

  [[nodiscard]] json::Ordered to_json() const;
};

// Compact text, keys in declared order: quotes and backslashes escaped, \b \t \n \f \r, every
// other control character as \u00xx in lower case, everything else (DEL and non-ASCII
// included) as its UTF-8 bytes.
[[nodiscard]] std::string compact(const Envelope& envelope);
[[nodiscard]] std::string compact(const Outgoing& message);
// The same keys and values as a JSON value: keys in ascending byte order at every depth.
[[nodiscard]] json::Value value(const Envelope& envelope);
[[nodiscard]] json::Value value(const Outgoing& message);

// The frame measure: the text's length in bytes plus one for every double quote and backslash
// byte in it; the largest u64 when the text cannot be written.
[[nodiscard]] std::uint64_t payload_bytes(const Envelope& envelope) noexcept;
[[nodiscard]] std::uint64_t payload_bytes(const Outgoing& message) noexcept;
// The same measure of a JSON value's compact text.
[[nodiscard]] std::uint64_t payload_bytes(const json::Value& value) noexcept;

} // namespace corvane::cloud::protocol
