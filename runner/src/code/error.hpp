#pragma once

// The one error of the code actions: 27 variants, each one sentence. The cloud sees only the
// sentence, as the reason of a refused outcome.

#include <cstdint>
#include <memory>
#include <string>

namespace corvane::code {

class CodeError {
public:
  enum class Kind {
    BadSession,
    NotAbsolute,
    Unrooted,
    NoRepository,
    InGitFolder,
    NotPlain,
    MessageSize,
    NotGitName,
    CommandSize,
    NothingChanged,
    NoBranch,
    NoRemote,
    BranchIsBase,
    NoDefaultBranch,
    NoBase,
    RemoteScheme,
    RemoteCredentials,
    Changed,
    Borrowed,
    LinkedGitFolder,
    NoLinkFree,
    NotRun,
    Failed,
    Unboxed,
    TimedOut,
    Stopped,
    LeftInPlace,
  };

  [[nodiscard]] static CodeError bad_session() { return {Kind::BadSession}; }
  [[nodiscard]] static CodeError not_absolute(std::string folder) {
    return {Kind::NotAbsolute, std::move(folder)};
  }
  [[nodiscard]] static CodeError unrooted(std::string folder) {
    return {Kind::Unrooted, std::move(folder)};
  }
  [[nodiscard]] static CodeError no_repository(std::string folder) {
    return {Kind::NoRepository, std::move(folder)};
  }
  [[nodiscard]] static CodeError in_git_folder(std::string folder) {
    return {Kind::InGitFolder, std::move(folder)};
  }
  [[nodiscard]] static CodeError not_plain(std::string path) {
    return {Kind::NotPlain, std::move(path)};
  }
  [[nodiscard]] static CodeError message_size() { return {Kind::MessageSize}; }
  [[nodiscard]] static CodeError not_git_name(std::string name) {
    return {Kind::NotGitName, std::move(name)};
  }
  [[nodiscard]] static CodeError command_size() { return {Kind::CommandSize}; }
  [[nodiscard]] static CodeError nothing_changed(std::string folder) {
    return {Kind::NothingChanged, std::move(folder)};
  }
  [[nodiscard]] static CodeError no_branch() { return {Kind::NoBranch}; }
  [[nodiscard]] static CodeError no_remote(std::string remote) {
    return {Kind::NoRemote, std::move(remote)};
  }
  [[nodiscard]] static CodeError branch_is_base(std::string branch) {
    return {Kind::BranchIsBase, std::move(branch)};
  }
  [[nodiscard]] static CodeError no_default_branch(std::string remote) {
    return {Kind::NoDefaultBranch, std::move(remote)};
  }
  [[nodiscard]] static CodeError no_base(std::string remote, std::string branch) {
    return {Kind::NoBase, std::move(remote), std::move(branch)};
  }
  [[nodiscard]] static CodeError remote_scheme(std::string remote, std::string address) {
    return {Kind::RemoteScheme, std::move(remote), std::move(address)};
  }
  [[nodiscard]] static CodeError remote_credentials(std::string remote) {
    return {Kind::RemoteCredentials, std::move(remote)};
  }
  [[nodiscard]] static CodeError changed() { return {Kind::Changed}; }
  [[nodiscard]] static CodeError borrowed(std::string path) {
    return {Kind::Borrowed, std::move(path)};
  }
  [[nodiscard]] static CodeError linked_git_folder(std::string path) {
    return {Kind::LinkedGitFolder, std::move(path)};
  }
  [[nodiscard]] static CodeError no_link_free() { return {Kind::NoLinkFree}; }
  [[nodiscard]] static CodeError not_run(std::string reason) {
    return {Kind::NotRun, std::move(reason)};
  }
  [[nodiscard]] static CodeError failed(std::string command, std::string detail) {
    return {Kind::Failed, std::move(command), std::move(detail)};
  }
  [[nodiscard]] static CodeError unboxed(std::string detail) {
    return {Kind::Unboxed, std::move(detail)};
  }
  [[nodiscard]] static CodeError timed_out(std::uint64_t seconds) {
    CodeError out{Kind::TimedOut};
    out.seconds_ = seconds;
    return out;
  }
  [[nodiscard]] static CodeError stopped(std::string detail) {
    return {Kind::Stopped, std::move(detail)};
  }
  [[nodiscard]] static CodeError left_in_place(CodeError error, std::string what) {
    CodeError out{Kind::LeftInPlace, std::move(what)};
    out.inner_ = std::make_shared<const CodeError>(std::move(error));
    return out;
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string message() const;

private:
  CodeError(Kind kind, std::string first = {}, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  Kind kind_;
  std::string first_;
  std::string second_;
  std::uint64_t seconds_ = 0;
  // Only `LeftInPlace` holds one; shared so that the error stays a plain copyable value.
  std::shared_ptr<const CodeError> inner_;
};

} // namespace corvane::code
