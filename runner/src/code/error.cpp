#include "code/error.hpp"

#include <fmt/format.h>

namespace corvane::code {

namespace {
// The limits the size refusals print.
constexpr std::size_t message_limit = 4096;
constexpr std::size_t command_limit = 8192;
} // namespace

std::string CodeError::message() const {
  switch (kind_) {
  case Kind::BadSession:
    return "the order names no Corvane session of the contract's shape";
  case Kind::NotAbsolute:
    return fmt::format("the folder {} is not an absolute folder on this machine", first_);
  case Kind::Unrooted:
    return fmt::format("the folder {} is under no root the user registered on this machine "
                       "(`corvane roots add`)",
                       first_);
  case Kind::NoRepository:
    return fmt::format("the folder {} is in no git repository of its own", first_);
  case Kind::InGitFolder:
    return fmt::format(
        "the folder {} is inside a repository's own git folder, which Corvane never opens", first_);
  case Kind::NotPlain:
    return fmt::format(
        "{} is not a plain folder or file of the repository, so Corvane leaves it alone", first_);
  case Kind::MessageSize:
    return fmt::format("a commit message is one to {} bytes of text", message_limit);
  case Kind::NotGitName:
    return fmt::format("{} is not a plain git name", first_);
  case Kind::CommandSize:
    return fmt::format("a terminal command is one to {} bytes of text", command_limit);
  case Kind::NothingChanged:
    return fmt::format("nothing in {} has changed since its last commit", first_);
  case Kind::NoBranch:
    return "the tree has no branch to push: check one out first";
  case Kind::NoRemote:
    return fmt::format("the repository has no remote {}", first_);
  case Kind::BranchIsBase:
    return fmt::format("the branch {} is the base it would be pulled into", first_);
  case Kind::NoDefaultBranch:
    return fmt::format("the remote {} names no default branch: name the base", first_);
  case Kind::NoBase:
    return fmt::format("the remote {} has no branch {} to pull into: fetch it first", first_,
                       second_);
  case Kind::RemoteScheme:
    return fmt::format("the remote {} pushes to {}, and Corvane pushes only over https or ssh",
                       first_, second_);
  case Kind::RemoteCredentials:
    return fmt::format(
        "the remote {} carries credentials in its URL: keep them in a credential helper", first_);
  case Kind::Changed:
    return "the repository changed after the ask, so nothing was pushed";
  case Kind::Borrowed:
    return fmt::format(
        "the repository borrows objects through {}, so Corvane never pushes or commits from it",
        first_);
  case Kind::LinkedGitFolder:
    return fmt::format(
        "the repository's git folder reaches {} through a link, so Corvane never reads through it",
        first_);
  case Kind::NoLinkFree:
    return "Corvane does not write to a repository on this system yet: it cannot reach a git "
           "folder here without following links";
  case Kind::NotRun:
    return fmt::format("not run: {}", first_);
  case Kind::Failed:
    return fmt::format("`{}` failed: {}", first_, second_);
  case Kind::Unboxed:
    return fmt::format("the box did not run the command: {}", first_);
  case Kind::TimedOut:
    return fmt::format("the command ran past {} s and was stopped", seconds_);
  case Kind::Stopped:
    return fmt::format("the action stopped: {}", first_);
  case Kind::LeftInPlace:
    return fmt::format("{}; Corvane left in place what it did not make: {}",
                       inner_ ? inner_->message() : std::string(), first_);
  }
  return {};
}

} // namespace corvane::code
