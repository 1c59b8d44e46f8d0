#include "code/code.hpp"

namespace corvane::code {

CodeError not_carried(const CodeAct& act) {
  static constexpr std::string_view not_yet = "this runner does not carry this act yet";
  if (std::holds_alternative<CodeAct::Tree>(act.act))
    return CodeError::failed("git worktree add", std::string(not_yet));
  if (std::holds_alternative<CodeAct::Commit>(act.act))
    return CodeError::failed("libgit2 commit", std::string(not_yet));
  return CodeError::failed("git push", std::string(not_yet));
}

} // namespace corvane::code
