#pragma once

// The records the session mirror sends for a session: one act per session event, and the
// live-text items cut from streamed reply and thinking text. Pure functions over JSON values
// whose objects keep their members in ascending byte order of their keys ("the first" members
// of an object are the first in that order). Every text bound for the cloud is stripped of NUL
// characters before and after it is scrubbed, so the redactor sees the text the cloud gets.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/event.hpp"
#include "redact/redactor.hpp"
#include "json/json.hpp"

namespace corvane::cloud::mirror::record {

// An act record measures at most this much by the frame measure, unless it cannot shrink.
constexpr std::uint64_t act_limit = 262'144;
// Limits in UTF-16 code units, and the tool output's in bytes.
constexpr std::size_t text_limit = 65'536;
constexpr std::size_t hook_text_limit = 500;
constexpr std::size_t id_limit = 128;
constexpr std::size_t name_limit = 200;
constexpr std::size_t key_limit = 128;
constexpr std::size_t members_limit = 64;
constexpr std::size_t input_depth = 6;
constexpr std::size_t string_limit = 4000;
constexpr std::size_t output_limit = 2048;
constexpr std::size_t entries_limit = 500;
constexpr std::size_t tools_limit = 256;
constexpr std::size_t piece_limit = 4000;

// The text cut to at most `limit` UTF-16 code units: unchanged when it fits, else its longest
// prefix of whole characters within `limit` - 1 units followed by "…".
[[nodiscard]] std::string clipped(std::string_view text, std::size_t limit);
// Replaces the string member `key` of an object by its clipped form; anything else stays.
void clip_field(json::Value& object, const char* key, std::size_t limit);
// The value bounded to `depth` levels: strings clipped to 4000 units, arrays and objects to
// their first 64 elements or members (keys of at most 128 units), and an array or object at
// depth 0 written as its compact JSON text, clipped.
[[nodiscard]] json::Value bounded(const json::Value& value, std::size_t depth);
// The first 64 members of an object whose keys measure at most 128 units, each bounded to
// `depth`.
[[nodiscard]] json::Value bounded_fields(const json::Value& object, std::size_t depth);
// Fits the record's tool output to 2048 bytes; a cut output gets "outputBytes", the byte
// length of the event's own output.
void fit_output(json::Value& tool, const event::Event& event);
// Removes every NUL character in place; a key that held one replaces the member of its
// cleaned name.
void without_nul(json::Value& value);
[[nodiscard]] std::string without_nul(std::string_view text);
// An object of the listed string members, each clipped to 200 units; none unless every
// required key names a string.
[[nodiscard]] std::optional<json::Value> entry_of(const json::Value& value,
                                                  std::initializer_list<const char*> required,
                                                  std::initializer_list<const char*> optional);
// `entry_of` over at most 500 elements of a list that give one.
[[nodiscard]] json::Value entries(const json::Value& list,
                                  std::initializer_list<const char*> required,
                                  std::initializer_list<const char*> optional);
// The string elements of a list, clipped to 200 units, at most 500 of them.
[[nodiscard]] json::Value label(const json::Value& list);
[[nodiscard]] std::optional<json::Value> fitted_server(const json::Value& server);
[[nodiscard]] std::optional<json::Value> fitted_tools(const json::Value& tool);

// The frame measure of a value: the byte length of its compact JSON text plus one for every
// double quote and backslash byte in it.
[[nodiscard]] std::uint64_t measure(const json::Value& value) noexcept;

// The act record of an event, or none when the event is not mirrored or cannot be fitted.
[[nodiscard]] std::optional<json::Value> act_of(const event::Event& event,
                                                const redact::Redactor& redactor);
// The live-text items of one delta, in text order; possibly none.
[[nodiscard]] std::vector<json::Value> deltas_of(const event::Delta& delta,
                                                 const redact::Redactor& redactor);

} // namespace corvane::cloud::mirror::record
