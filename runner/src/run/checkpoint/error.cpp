/*
 * Words each checkpoint error as one sentence, choosing it by kind and filling it from the fields
 * that kind's factory set, and builds the adapter that wraps an I/O error with the path it
 * happened at.
 */
#include "run/checkpoint/error.hpp"

#include <fmt/format.h>

namespace corvane::run::checkpoint {

std::string CheckpointError::message() const {
  // There is no default label, so a compiler that checks switches over enums can point out a new
  // Kind that has no sentence yet.
  switch (kind_) {
  case Kind::Session:
    return "the checkpoint names no Corvane session of the contract's shape";
  case Kind::Unreadable:
    return fmt::format("the folder {} cannot be read for a checkpoint: {}", where_, why_);
  case Kind::TooMany:
    return fmt::format("the folder holds more than {} entries its ignore files leave in, too many "
                       "to keep a checkpoint of",
                       number_);
  case Kind::TooLarge:
    return fmt::format("the folder holds more than {} bytes its ignore files leave in, too large "
                       "to keep a checkpoint of",
                       number_);
  case Kind::NoCheckpoint:
    return fmt::format("this session has no checkpoint for turn {}", number_);
  case Kind::NoCopy:
    return fmt::format("turn {} kept no copy of its folder: {}", number_, why_);
  case Kind::IgnoreFile:
    return fmt::format(
        "the ignore file {} could not be put back, so the rewind removed nothing: {}", where_,
        why_);
  case Kind::NoRoot:
    return fmt::format("the folder {} is under no root the user registered on this machine",
                       where_);
  case Kind::NoConversation:
    return fmt::format("no conversation is open to summarise: {}", why_);
  case Kind::Failed:
    return fmt::format("the checkpoint store failed at {}: {}", where_, why_);
  case Kind::Garbled:
    return fmt::format("the checkpoint at {} is unreadable: {}", where_, why_);
  }
  // Reached only if kind_ holds a value that is no enumerator, since every case returns; the
  // message is then empty.
  return {};
}

std::function<CheckpointError(const owner::IoError&)> at(std::filesystem::path path) {
  // The lambda owns the path, so it may outlive the caller's argument, and it can be called
  // repeatedly because failed() takes the path by const reference and stores its text.
  return [path = std::move(path)](const owner::IoError& error) {
    return CheckpointError::failed(path, error);
  };
}

} // namespace corvane::run::checkpoint
