#include "cli/detect.hpp"

#include <exception>
#include <string>
#include <utility>

#include "detect/detect.hpp"
#include "owner/owner.hpp"
#include "package/codex.hpp"
#include "text/text.hpp"

namespace corvane::cli {

std::expected<json::Value, CliError> detection(const home::Home& home, const places::Places& places,
                                               const std::optional<std::filesystem::path>& folder,
                                               Descriptors descriptors) {
  // The table is asked first: when it fails, no engine needs to be started for nothing.
  auto described = descriptors();
  if (!described)
    return std::unexpected(CliError(CliError::Kind::Package, described.error().message()));
  // The descriptors write their members in declared order; the document sorts every object.
  json::Value adapters = json::Value::array();
  for (const auto& descriptor : *described)
    adapters.push_back(json::Value(descriptor.to_json()));

  json::Value codex = nullptr;
  if (folder)
    codex = package::codex::loaded(places, *folder).to_json();

  json::Value engines = json::Value::array();
  json::Value accounts = json::Value::array();
  for (const auto& info : detect::engines(places)) {
    engines.push_back(info.to_json());
    accounts.push_back(
        json::Value{{"account", info.account ? info.account->to_json() : json::Value(nullptr)},
                    {"engine", std::string(engine::to_word(info.engine))}});
  }

  return json::Value{{"accounts", std::move(accounts)},
                     {"adapters", std::move(adapters)},
                     {"codex", std::move(codex)},
                     {"engines", std::move(engines)},
                     // A home that is not UTF-8 is shown with U+FFFD in place of its bad bytes.
                     {"home", text::lossy_utf8(home.path().native())},
                     {"pair", home.held_in(false).has_value()}};
}

std::expected<void, CliError> detect(const home::Home& home, const places::Places& places,
                                     const std::optional<std::filesystem::path>& folder, int out,
                                     Descriptors descriptors) {
  CORVANE_TRY(document, detection(home, places, folder, descriptors));
  std::string text;
  try {
    text = json::pretty(document, 2) + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(CliError(CliError::Kind::Report, json::library_text(e)));
  }
  if (!owner::write_all(out, text))
    return std::unexpected(CliError::message("cannot print to standard output"));
  return {};
}

} // namespace corvane::cli
