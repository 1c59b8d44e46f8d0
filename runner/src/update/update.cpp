/*
 * Turns update failures into the sentences a user reads, and tests version texts against the
 * semantic versioning grammar. An UpdateError carries a kind and up to two texts, whose meaning
 * and order depend on the kind.
 */
#include "update/update.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

namespace corvane::update {

std::string UpdateError::message() const {
  switch (kind_) {
  case Kind::NoChannel:
    return "this build of corvane has no update channel: install a released build to receive "
           "updates";
  case Kind::KeyUnreadable:
    return fmt::format("the update key this build trusts is unreadable: {}", first_);
  case Kind::NotFetched:
    return fmt::format("the update could not be fetched: {}", first_);
  case Kind::Status:
    return fmt::format("the update server answered HTTP {}", first_);
  case Kind::FeedShape:
    return fmt::format("the update feed is not the expected shape: {}", first_);
  case Kind::NoBuild:
    return fmt::format("the update feed offers no build for {}", first_);
  case Kind::TooLarge:
    return "the download is larger than an update of corvane can be";
  case Kind::BadSignature:
    return "the update's signature does not verify against the key this build trusts, so nothing "
           "was installed";
  case Kind::SignedAs:
    // The order matters here: first_ is the version the signature names and second_ the one the
    // feed announced.
    return fmt::format("the update is signed as {}, not as the {} the feed announced, so nothing "
                       "was installed",
                       first_, second_);
  case Kind::NotInstalled:
    return fmt::format("cannot install the update at {}: {}", first_, second_);
  case Kind::NotIndexed:
    return fmt::format("the package {} is not the one the signed index names, so nothing was "
                       "installed",
                       first_);
  case Kind::PackageCannot:
    return fmt::format("the Corvane package cannot update: {}", first_);
  case Kind::NeedsRoot:
    return "updating the Corvane package needs root: run `sudo corvane update`";
  // These two already hold a complete message from elsewhere, so they leave the switch and first_
  // is returned unchanged.
  case Kind::Cloud:
  case Kind::Local:
    break;
  }
  return first_;
}

std::optional<std::string> semantic_version_fault(std::string_view text) {
  // Numbers without leading zeros; identifiers of the pre-release and the build as the
  // semantic versioning rules give them.
  static const RE2 version("(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)"
                           "(-((0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)"
                           "(\\.(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*))?"
                           "(\\+[0-9A-Za-z-]+(\\.[0-9A-Za-z-]+)*)?");
  // FullMatch ties the pattern to both ends, so a prefix as in "v1.2.3" or trailing text is a
  // fault.
  if (RE2::FullMatch(text, version))
    return std::nullopt;
  return fmt::format("{} is not a semantic version", text);
}

} // namespace corvane::update
