// guard_probe --program PATH: reads one tool call per line on standard input, as
// {"engine","tool","input","cwd","read_only"}, and prints the ruling of the laws for each as
// {"decision","law","message"}. The places come from the environment as the daemon takes
// them; PATH names the runner program whose spellings and identity the trust law compares.
// For measuring the laws from outside the test suite; not installed.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "guard/builtin/builtin.hpp"
#include "guard/laws/laws.hpp"
#include "home/home.hpp"
#include "json/json.hpp"
#include "places/places.hpp"

namespace {

namespace builtin = corvane::guard::builtin;
namespace laws = corvane::guard::laws;
namespace json = corvane::json;

json::Ordered error_line(std::string_view message) {
  json::Ordered out = json::Ordered::object();
  out["error"] = std::string(message);
  return out;
}

json::Ordered answer(const builtin::Builtin& base, const std::string& line) {
  auto call = json::parse(line);
  if (!call || !call->is_object())
    return error_line("the line is not a JSON object");
  const json::Value& v = *call;
  auto engine_at = v.find("engine");
  auto tool_at = v.find("tool");
  if (engine_at == v.end() || tool_at == v.end() || !tool_at->is_string())
    return error_line("the call needs \"engine\" and \"tool\"");
  auto engine = corvane::engine::engine_from_json(*engine_at);
  if (!engine)
    return error_line(engine.error().message());
  builtin::Builtin copy = base;
  if (auto cwd = v.find("cwd"); cwd != v.end() && cwd->is_string())
    copy.frame.folder = std::filesystem::path(cwd->get<std::string>());
  if (auto ro = v.find("read_only"); ro != v.end() && ro->is_boolean())
    copy.read_only = ro->get<bool>();
  auto input_at = v.find("input");
  const json::Value input = input_at == v.end() ? json::Value::object() : *input_at;
  const laws::Ruling ruling = laws::rule(copy, {}, *engine, tool_at->get<std::string>(), input);
  json::Ordered out = json::Ordered::object();
  out["decision"] = std::string(laws::to_word(ruling.kind));
  out["law"] = ruling.law;
  out["message"] = ruling.message;
  return out;
}

} // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> program;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--program" && i + 1 < argc) {
      program = std::filesystem::path(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: guard_probe --program PATH\n");
      return 2;
    }
  }
  if (!program) {
    std::fprintf(stderr, "usage: guard_probe --program PATH\n");
    return 2;
  }
  auto places = corvane::places::Places::resolve();
  if (!places) {
    std::fprintf(stderr, "guard_probe: %s is not set\n", places.error().variable.c_str());
    return 1;
  }
  auto home = corvane::home::Home::resolve(std::nullopt);
  if (!home) {
    std::fprintf(stderr, "guard_probe: %s\n", home.error().message().c_str());
    return 1;
  }
  const builtin::Builtin base = builtin::Builtin::of(*places, home->path(), program);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty())
      continue;
    std::cout << json::compact(answer(base, line)) << '\n';
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
