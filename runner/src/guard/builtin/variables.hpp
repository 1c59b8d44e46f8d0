#pragma once

// The values a call's variables hold, read from the call instead of feared. A variable the
// call does not assign comes from the engine's environment: the place variables stand for the
// places they name, `PWD` for the call's folder, and any other is the user's own setting,
// taken to hold no guarded place. A variable the call assigns holds what it was given when
// that is known before the line runs; one read or built while it runs stays unknown and is
// left in the text as written, to be judged as a word that cannot be told.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guard/shell/shell.hpp"

namespace corvane::guard::builtin {

// What a variable taken to hold no guarded place stands for: one path component that meets
// no guarded name.
inline constexpr std::string_view unguarded = "\x01";

// Most texts one text is expanded into; beyond it the text is judged as written.
inline constexpr std::size_t expansion_limit = 8;

struct PlaceVariable {
  std::string name;
  std::string value;

  friend bool operator==(const PlaceVariable&, const PlaceVariable&) = default;
};

class Variables {
public:
  // The variables of a run call's read script. `texts` are every text of the call (its input's
  // strings and the script's words), searched for other uses of a name; `repository` is the
  // root of the repository the call starts in, when it is known and the line never moves.
  [[nodiscard]] static Variables of(const shell::Script& script, std::span<const std::string> texts,
                                    std::span<const PlaceVariable> places,
                                    std::optional<std::string> repository);
  // Written content, which is data: no variable or substitution in it is a path.
  [[nodiscard]] static Variables data();

  // Whether `text` holds anything this reading puts a value in.
  [[nodiscard]] static bool holds_references(std::string_view text) noexcept;

  // The texts `text` stands for, put into `out` (cleared first); false when nothing in it is
  // known, or it would stand for more than `expansion_limit` texts: then it is judged as
  // written.
  [[nodiscard]] bool expand(std::string_view text, std::vector<std::string>& out) const;

  // The known values the call gives its variables, each a use of what it names.
  [[nodiscard]] const std::vector<std::string>& given() const noexcept { return given_; }

private:
  // A name's values; none: unknown, left as written.
  using Values = std::optional<std::vector<std::string>>;

  [[nodiscard]] Values value_of(std::string_view name) const;
  // The texts `text` stands for with `known` names, or none when it stays as written.
  [[nodiscard]] std::optional<std::vector<std::string>>
  expanded(std::string_view text, const std::map<std::string, Values, std::less<>>& known) const;

  bool data_ = false;
  // Names of the environment cannot be told when the line may set them unseen (`source`).
  bool environment_told_ = true;
  std::map<std::string, Values, std::less<>> assigned_;
  std::vector<PlaceVariable> places_;
  std::vector<std::string> touched_;
  std::optional<std::string> repository_;
  std::vector<std::string> given_;
};

} // namespace corvane::guard::builtin
