/*
 * Decides whether an order may run on this machine, and words the refusal when it may not. Both
 * entry points check the order's own fields first and ask the grants about the folder last, so the
 * first failed check determines the error. On success they return what the grants gave for the
 * folder.
 */
#include "run/admission.hpp"

#include <system_error>

#include <fmt/format.h>

#include "ids/ids.hpp"
#include "text/text.hpp"
#include "trust/grants.hpp"

namespace corvane::run::admission {

namespace {

using Kind = AdmissionError::Kind;

// The folder is passed only for the two kinds whose messages print it.
std::unexpected<AdmissionError> refused(Kind kind, std::filesystem::path folder = {}) {
  return std::unexpected(AdmissionError(kind, std::move(folder)));
}

bool ascii_alnum(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An absolute path naming an existing folder; a link to one counts.
bool absolute_folder(const std::filesystem::path& folder) {
  if (!folder.is_absolute())
    return false;
  std::error_code error;
  // The overload with an error code does not throw, so a missing or unreadable path simply counts
  // as no folder.
  return std::filesystem::is_directory(folder, error);
}

bool runnable(engine::Engine engine) noexcept {
  return engine == engine::Engine::ClaudeCode || engine == engine::Engine::Codex;
}

} // namespace

std::string AdmissionError::message() const {
  switch (kind_) {
  case Kind::NotPublic:
    return "the run names no Corvane session of the contract's shape";
  case Kind::Engine:
    return "Corvane runs only claude-code and codex";
  case Kind::NotOwnEngine:
    return "Corvane serves a machine's folder only to its own engine";
  case Kind::Folder:
    // A path can hold bytes that are not valid UTF-8, so it is converted before it goes into the
    // message.
    return fmt::format("the run's folder {} is not an absolute folder on this machine",
                       text::lossy_utf8(folder_.native()));
  case Kind::NoPrompt:
    return "the run has no prompt";
  case Kind::PromptTooLarge:
    return fmt::format("the run's prompt is larger than {} bytes", prompt_limit);
  case Kind::Model:
    return "the run names a model Corvane will not pass to a CLI";
  case Kind::Native:
    return "the run names a native session id Corvane will not pass to a CLI";
  case Kind::Unrooted:
    return fmt::format("the run's folder {} is under no root the user registered on this "
                       "machine (`corvane roots add`)",
                       text::lossy_utf8(folder_.native()));
  // Leaves the switch for the return below it, so the function returns a text on every path.
  case Kind::Tool:
    break;
  }
  return "the run names a tool Corvane will not pass to a CLI";
}

// Used for tool names as well as models. The first character must be a letter or digit, so
// "--flag" fails, and commas, spaces and slashes are refused anywhere, so "a,b" fails too.
bool is_model(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128 || !ascii_alnum(static_cast<unsigned char>(text[0])))
    return false;
  for (unsigned char c : text.substr(1))
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_')
      return false;
  return true;
}

Admitted admit(const cloud::protocol::RunOrder& order, const trust::grants::Grants& grants) {
  if (!ids::is_public("agt", order.session_id))
    return refused(Kind::NotPublic);
  if (!runnable(order.engine))
    return refused(Kind::Engine);
  if (!absolute_folder(order.folder))
    return refused(Kind::Folder, order.folder);
  if (text::trimmed_white_space(order.prompt).empty())
    return refused(Kind::NoPrompt);
  // Counts the bytes of the untrimmed prompt. One of exactly `prompt_limit` bytes still passes.
  if (order.prompt.size() > prompt_limit)
    return refused(Kind::PromptTooLarge);
  // A missing model is accepted, and so is a missing native id below. Only a value that is present
  // gets checked.
  if (order.model && !is_model(*order.model))
    return refused(Kind::Model);
  if (order.native_id && !ids::is_native(*order.native_id))
    return refused(Kind::Native);
  // Tool names reach the engines' command lines as option values and comma-joined lists, so
  // one that could read as an option or add a rule is never passed on.
  for (const auto& tool : order.tools)
    if (!is_model(tool.name))
      return refused(Kind::Tool);
  // An existing folder is not enough: it must also lie under a root the user registered.
  auto rooted = grants.rooted(order.folder);
  if (!rooted)
    return refused(Kind::Unrooted, order.folder);
  return *rooted;
}

// The engine test is the reverse of the one in `admit`: only Corvane's own engine passes here, so
// no engine is accepted by both. Prompt, model and tools play no part.
Admitted admit_files(const cloud::protocol::FileOrder& order, const trust::grants::Grants& grants) {
  if (!ids::is_public("agt", order.session_id))
    return refused(Kind::NotPublic);
  if (order.engine != engine::Engine::Corvane)
    return refused(Kind::NotOwnEngine);
  if (!absolute_folder(order.folder))
    return refused(Kind::Folder, order.folder);
  auto rooted = grants.rooted(order.folder);
  if (!rooted)
    return refused(Kind::Unrooted, order.folder);
  return *rooted;
}

} // namespace corvane::run::admission
