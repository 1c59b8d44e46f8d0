#pragma once

// How a relay knows that the listener on the runner socket is the runner. Any program of this
// user can take the socket's path, and a build's mark in a program file is no proof: anyone can
// copy it. So the daemon keeps a fresh key in the runner home for each start, which only this
// user can read; a relay sends a random nonce in its request and takes the answer only with a
// keyed digest of the nonce and the answer under that key, in the same round trip.
//
// A relay in a box cannot read the runner home. Its box keeps the runtime folder, where the
// socket lies, unwritable, so only the runner outside can have bound it; there the answer's
// build mark, which rides beside the digest, tells the relay whether the two builds meet.
//
// On the wire both travel as new members of the records' objects, which older readers skip: the
// request's "nonce" (32 hex digits), and at the end of every answer line to such a request the
// daemon's "build" (64 hex digits of its mark) and "proof" (64 hex digits of
// HMAC-SHA-256(key, the request line, line feed, the answer line up to the proof member)). The
// request line, which carries the nonce, is part of the proof, so an answer to another request
// that a listener passed on to the runner proves nothing for this one.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "home/home.hpp"
#include "local/build.hpp"
#include "local/error.hpp"

namespace corvane::local::proof {

using Key = std::array<unsigned char, 32>;
using Digest = std::array<unsigned char, 32>;

// The key's file in the runner home.
inline constexpr std::string_view key_name = home::runner_key_name;
[[nodiscard]] home::Path key_path(const home::Home& home);

// HMAC-SHA-256 of the pieces joined, under the key.
[[nodiscard]] Digest keyed(const Key& key, std::string_view first, std::string_view second = {},
                           std::string_view third = {});

// A fresh key from the system's random source, written to the home privately before the runner
// socket is bound: a relay that connects reads the key of the daemon it reaches.
[[nodiscard]] std::expected<Key, LocalError> fresh(const home::Home& home);

// The home's key; none when it is missing, cannot be read or is not a key.
[[nodiscard]] std::optional<Key> read(const home::Home& home);

// 32 hex digits of 16 random bytes; none when the system gives no random bytes.
[[nodiscard]] std::optional<std::string> nonce();

// The request line (one JSON object and its line feed) with the nonce as its last member; none
// when the line is no object.
[[nodiscard]] std::optional<std::string> asked(std::string_view request_line,
                                               std::string_view nonce);

// The answer line (one JSON object and its line feed) with this build's mark and the proof
// appended as its last members; the line as it was when it is no object. `request_line` is the
// request as it came, with or without its line feed.
[[nodiscard]] std::string sealed(std::string_view answer_line, const Key& key,
                                 std::string_view request_line);

// What a relay makes of an answer line.
struct Opened {
  std::optional<build::Mark> build; // the listener's mark, when the line carries one
  bool proven = false;              // the proof holds under the key the relay read
  std::string line;                 // the answer line without the two members
};
// `request_line` is the request the relay sent, nonce included; `key` none for a relay in a box,
// which cannot read it: then only the build is read.
[[nodiscard]] Opened opened(std::string_view answer_line, std::string_view request_line,
                            const Key* key);

} // namespace corvane::local::proof
