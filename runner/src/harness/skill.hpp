#pragma once

// The harness's skills: texts packaging writes into each engine, brought into play by the
// model, by name, by file patterns or always.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/words.hpp"
#include "json/json.hpp"

namespace corvane::harness::skill {

enum class Activation : std::uint8_t {
  Always, // "always"
  Files,  // "files": when files match its globs
  Model,  // "model": when the model chooses it
  Named,  // "named": only when named
};

inline constexpr text::Word<Activation> activation_words[] = {
    {"always", Activation::Always},
    {"files", Activation::Files},
    {"model", Activation::Model},
    {"named", Activation::Named},
};
constexpr text::Words<Activation> enum_words(Activation) noexcept {
  return {activation_words, text::UnitForm::Null};
}

// The view of a "skill" resource.
struct Skill {
  std::string name;
  std::string description;
  std::string body;
  Activation activation = Activation::Model;
  std::vector<std::string> globs;
  std::optional<std::string> args; // the hint for the skill's arguments

  [[nodiscard]] static json::Result<Skill> from_json(const json::Value& v);

  friend bool operator==(const Skill&, const Skill&) = default;
};

} // namespace corvane::harness::skill
