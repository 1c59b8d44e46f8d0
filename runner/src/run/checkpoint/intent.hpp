#pragma once

// What a restore is about to do to a folder, kept in the store as "restore.json" before its
// first write into the folder: each step a relative path, what stood there and what the
// restore puts there. The contents a step would overwrite or remove are in the packs the
// intent names, so a restore cut short can be rolled back from it. The file is gone once the
// restore has settled.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/checkpoint/objects.hpp"
#include "text/words.hpp"
#include "json/json.hpp"

namespace corvane::run::checkpoint::intent {

enum class Is : std::uint8_t { Absent, File, Link, Folder };
inline constexpr text::Word<Is> is_words[] = {
    {"absent", Is::Absent},
    {"file", Is::File},
    {"link", Is::Link},
    {"folder", Is::Folder},
};
constexpr text::Words<Is> enum_words(Is) noexcept {
  return {is_words};
}

// What stands at one path.
struct State {
  Is is = Is::Absent;
  objects::Digest digest{};              // a file's contents
  std::uint32_t mode = 0;                // a file's or folder's permission bits; a folder's 0: any
  std::uint64_t size = 0;                // a file's
  std::optional<std::uint64_t> modified; // a file's, in nanoseconds since the epoch
  std::string target;                    // a link's

  bool operator==(const State&) const = default;
  static json::Result<State> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
};

struct Step {
  std::string path;
  State before;
  State after;
  // The temporary name beside the path that a file written there goes through; empty when
  // neither side is a file.
  std::string temp;

  static json::Result<Step> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
};

struct Intent {
  std::uint64_t turn = 0;
  std::string folder;
  std::vector<std::string> packs; // the names of the packs holding the copies
  std::vector<Step> steps;        // in the order they run

  static json::Result<Intent> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
};

[[nodiscard]] json::Result<Intent> intent_of(std::string_view text);

} // namespace corvane::run::checkpoint::intent
