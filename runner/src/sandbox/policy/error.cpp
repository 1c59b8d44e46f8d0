/*
 * Turns a policy error into the sentence a user reads, choosing the wording by kind and placing
 * the stored text, usually the offending name or path, inside it.
 */
#include "sandbox/policy/error.hpp"

#include <fmt/format.h>

namespace corvane::sandbox::policy {

std::string PolicyError::message() const {
  switch (kind_) {
  case Kind::Unnameable:
    return fmt::format(
        "Corvane starts no run while it cannot name every place a run must never write: {}", text_);
  case Kind::NotPublicHost:
    return fmt::format("a boxed command reaches only a public host name, and {} is none", text_);
  case Kind::NotWritable:
    // Adjacent string pieces join with nothing between them, so each piece that continues must end
    // in its own space.
    return fmt::format("a boxed command writes only an existing folder outside the home's own "
                       "and the runner's places, and {} is none",
                       text_);
  case Kind::NotPlain:
    return fmt::format(
        "a boxed command is kept from or hidden only a plain absolute path, and {} is none", text_);
  // This sentence and the BadConnect one point at each other's field, so a socket listed under
  // reads is directed to connects and a file under connects to reads. A change to either field
  // name has to be made in both.
  case Kind::BadRead:
    return fmt::format(
        "a boxed server reads only an existing regular file named by its real absolute path or "
        "one under ~/, reached through no link and no folder a run can change, outside the "
        "home's own and the runner's places, and {} is not one: name the server's data file in "
        "its reads, and a socket in its connects",
        text_);
  case Kind::BadConnect:
    return fmt::format(
        "a boxed server connects only to an existing unix socket named by its real absolute path "
        "or one under ~/, reached through no link and no folder a run can change, outside the "
        "home's own and the runner's places, and {} is not one: name the server's socket in its "
        "connects, and a file in its reads",
        text_);
  // Here the text opens the sentence, so it has to read as its subject.
  case Kind::KnownSocket:
    return fmt::format(
        "{} is one of the known sockets of the user's session bus, systemd, a container engine, "
        "the gpg agent, the keyring or the ssh agent the runner's SSH_AUTH_SOCK names, any of "
        "which acts as the user outside the box, so no boxed server may connect to it",
        text_);
  case Kind::Unplannable:
    return fmt::format("Corvane starts no run it cannot plan its box for whole: {}", text_);
  }
  // Reached when no case matches the kind; the caller then gets the bare text with no explanation
  // around it.
  return text_;
}

} // namespace corvane::sandbox::policy
