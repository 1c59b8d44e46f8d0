/*
 * Carries a checkpoint failure as a kind plus up to three details: a place, a reason and a number.
 * Named factories fill in the details that their kind's sentence needs, and message() reads back
 * the same ones. A new variant therefore needs an enumerator, a factory and a case in message()
 * that agree on the fields.
 */
#pragma once

// The one error of the checkpoint module: eleven variants, each one sentence.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "owner/owner.hpp"

namespace corvane::run::checkpoint {

class CheckpointError {
public:
  enum class Kind {
    Session,
    Unreadable,
    TooMany,
    TooLarge,
    NoCheckpoint,
    NoCopy,
    IgnoreFile,
    NoRoot,
    NoConversation,
    Failed,
    Garbled,
  };

  // The constructor is private, so outside code builds an error through these factories. The
  // braces pass kind, where, why and number in that order, with {} or 0 for what the sentence does
  // not use.
  [[nodiscard]] static CheckpointError session() { return {Kind::Session, {}, {}, 0}; }
  [[nodiscard]] static CheckpointError unreadable(const std::filesystem::path& folder,
                                                  const owner::IoError& error) {
    // The I/O error is reduced to its text here, so later code can branch on kind() but cannot get
    // the original error back.
    return {Kind::Unreadable, folder.string(), error.message(), 0};
  }
  // `limit` is the bound, not the count that was found: too_many(1000) reads "more than 1000
  // entries".
  [[nodiscard]] static CheckpointError too_many(std::uint64_t limit) {
    return {Kind::TooMany, {}, {}, limit};
  }
  [[nodiscard]] static CheckpointError too_large(std::uint64_t limit) {
    return {Kind::TooLarge, {}, {}, limit};
  }
  [[nodiscard]] static CheckpointError no_checkpoint(std::uint64_t turn) {
    return {Kind::NoCheckpoint, {}, {}, turn};
  }
  [[nodiscard]] static CheckpointError no_copy(std::uint64_t turn, std::string reason) {
    return {Kind::NoCopy, {}, std::move(reason), turn};
  }
  [[nodiscard]] static CheckpointError ignore_file(const std::filesystem::path& path,
                                                   const owner::IoError& error) {
    return {Kind::IgnoreFile, path.string(), error.message(), 0};
  }
  [[nodiscard]] static CheckpointError no_root(std::string folder) {
    return {Kind::NoRoot, std::move(folder), {}, 0};
  }
  [[nodiscard]] static CheckpointError no_conversation(std::string reason) {
    return {Kind::NoConversation, {}, std::move(reason), 0};
  }
  [[nodiscard]] static CheckpointError failed(const std::filesystem::path& path,
                                              const owner::IoError& error) {
    return {Kind::Failed, path.string(), error.message(), 0};
  }
  // `error` is the JSON reader's or writer's own text.
  [[nodiscard]] static CheckpointError garbled(const std::filesystem::path& path,
                                               std::string error) {
    return {Kind::Garbled, path.string(), std::move(error), 0};
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string message() const;

private:
  CheckpointError(Kind kind, std::string where, std::string why, std::uint64_t number)
      : kind_(kind), where_(std::move(where)), why_(std::move(why)), number_(number) {}

  Kind kind_;
  // A path or folder as text, empty for the kinds whose sentence names no place.
  std::string where_;
  std::string why_;
  // The limit for TooMany and TooLarge, the turn for NoCheckpoint and NoCopy, and 0 otherwise; it
  // has no meaning without kind_.
  std::uint64_t number_;
};

// The conversion of an I/O error into `Failed` naming `path`.
[[nodiscard]] std::function<CheckpointError(const owner::IoError&)> at(std::filesystem::path path);

} // namespace corvane::run::checkpoint
