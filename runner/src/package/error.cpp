/*
 * Builds each packaging error and its sentence. The factories turn a source error into text at
 * once and store it with a kind and, where there is one, the path; message later puts these
 * together by kind. A new kind therefore needs a factory here and a case in message, and the two
 * must agree on whether the detail is a whole sentence or only the cause.
 */
#include "package/error.hpp"

#include <fmt/format.h>

#include "text/text.hpp"

namespace corvane::package {

PackageError PackageError::home(home::HomeError error) {
  // The text is taken before the move, and the HomeError is kept beside it so that a caller can
  // still look at the error itself through home_error.
  PackageError e(Kind::Home, std::nullopt, error.message());
  e.home_ = std::move(error);
  return e;
}
PackageError PackageError::command(command::CommandError error) {
  return {Kind::Command, std::nullopt, error.message()};
}
PackageError PackageError::no_folder(Path path, owner::IoError error) {
  return {Kind::NoFolder, std::move(path), error.message()};
}
PackageError PackageError::harness_file(Path path, owner::IoError error) {
  return {Kind::HarnessFile, std::move(path), error.message()};
}
PackageError PackageError::harness_json(Path path, json::JsonError error) {
  return {Kind::HarnessJson, std::move(path), error.message()};
}
PackageError PackageError::prepare(Path path, owner::IoError error) {
  return {Kind::Prepare, std::move(path), error.message()};
}
PackageError PackageError::remove(Path path, owner::IoError error) {
  return {Kind::Remove, std::move(path), error.message()};
}
PackageError PackageError::cloud(std::string text) {
  return {Kind::Cloud, std::nullopt, std::move(text)};
}
PackageError PackageError::cloud_harness(std::string text) {
  return {Kind::CloudHarness, std::nullopt, std::move(text)};
}
// message returns this kind's detail as it is, so the introduction has to be added here. The other
// overload passes its text on unchanged.
PackageError PackageError::cloud_harness(json::JsonError error) {
  return {Kind::CloudHarness, std::nullopt,
          fmt::format("the cloud sent a harness this runner cannot read: {}", error.message())};
}
PackageError PackageError::not_ours(Path path) {
  return {Kind::NotOurs, std::move(path), {}};
}
PackageError PackageError::keep_copy(Path path, owner::IoError error) {
  return {Kind::KeepCopy, std::move(path), error.message()};
}
PackageError PackageError::read_back(Path path) {
  return {Kind::ReadBack, std::move(path), {}};
}
PackageError PackageError::hook_events(engine::events::EventsError error) {
  return {Kind::HookEvents, std::nullopt, error.message()};
}
PackageError PackageError::stopping() {
  return {Kind::Stopping, std::nullopt, {}};
}
PackageError PackageError::not_paired() {
  return {Kind::NotPaired, std::nullopt, {}};
}
PackageError PackageError::runner_keeps() {
  return {Kind::RunnerKeeps, std::nullopt, {}};
}
PackageError PackageError::local(std::string text) {
  return {Kind::Local, std::nullopt, std::move(text)};
}

std::string PackageError::message() const {
  // The lossy form is for display only; path() still returns the path as it was given. Kinds
  // without a path leave this empty and do not use it.
  std::string p = path_ ? text::lossy_utf8(path_->native()) : std::string();
  switch (kind_) {
  // The details of these kinds stand on their own, so nothing is put around them.
  case Kind::Home:
  case Kind::Command:
  case Kind::Cloud:
  case Kind::CloudHarness:
  case Kind::HookEvents:
  case Kind::Local:
    return detail_;
  case Kind::NoFolder:
    return fmt::format("no folder {}: {}", p, detail_);
  case Kind::HarnessFile:
    return fmt::format("cannot read the harness file {}: {}", p, detail_);
  case Kind::HarnessJson:
    return fmt::format("the harness file {} is not JSON: {}", p, detail_);
  case Kind::Prepare:
    return fmt::format("cannot prepare {}: {}", p, detail_);
  case Kind::Remove:
    return fmt::format("cannot remove {}: {}", p, detail_);
  case Kind::NotOurs:
    return fmt::format("{} is not Corvane's, so Corvane leaves it as it is and cannot guard this "
                       "run: move that file aside (or merge its hooks into another file) and "
                       "start the run again, and Corvane writes its own hooks there",
                       p);
  case Kind::KeepCopy:
    return fmt::format("cannot keep a copy of {} before replacing it: {}", p, detail_);
  case Kind::ReadBack:
    return fmt::format("{} did not read back as Corvane wrote it", p);
  case Kind::Stopping:
    return "this runner is stopping, so it writes nothing more";
  case Kind::NotPaired:
    return "this machine is not paired, so Corvane packages nothing on it: run `corvane pair` "
           "first";
  case Kind::RunnerKeeps:
    return "a Corvane runner is running on this machine and keeps it packaged itself";
  }
  // Not reached for the kinds handled above; it gives the function a value after the switch.
  return {};
}

} // namespace corvane::package
