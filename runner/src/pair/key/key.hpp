#pragma once

// Enrolment by key, for a machine nobody is at to approve a code: reading the key from a file
// only the user can read, from standard input or typed with echo off, and sending it with the
// machine's facts.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "owner/owner.hpp"
#include "pair/pair.hpp"

namespace corvane::pair::key {

// The most bytes read for a key, so a key of 256 bytes and its line end still fit.
constexpr std::size_t read_limit = 258;
constexpr std::size_t key_limit = 256;
inline constexpr std::string_view no_key = "it holds no enrollment key";
inline constexpr std::string_view not_utf8 = "stream did not contain valid UTF-8";

// The key named by a --key-file value ("-" for standard input), trimmed and vetted.
[[nodiscard]] Result<std::string> key_from(const Path& path, uid_t uid);
// The key from standard input, untrimmed: typed with echo off at a terminal, else read.
[[nodiscard]] std::expected<std::string, owner::IoError> typed_key();
// The trimmed key, or none when the text holds no key.
[[nodiscard]] std::optional<std::string> key_in(std::string_view text);
[[nodiscard]] json::Value enroll_body(json::Value body, std::string_view key);

// The enrolment on the caller's runtime, its blocking work on `blocking`.
[[nodiscard]] boost::asio::awaitable<Result<Paired>> with_key(boost::asio::any_io_executor blocking,
                                                              home::Home home,
                                                              places::Places places,
                                                              Request request, Path key_file);

// Where `key save` writes: the given file made absolute, else the default key file.
[[nodiscard]] Result<Path> saved_to(const std::optional<Path>& file, const Path& home);

} // namespace corvane::pair::key
