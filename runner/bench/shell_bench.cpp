// Reading 1,000 real command lines against only parsing them with tree-sitter, in the same run.
// The reading (walk, words, wrappers, handed code, settling) may cost at most three times the
// bare parse; the ratio is printed and the exit code says whether it held.

#include <benchmark/benchmark.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "guard/shell/shell.hpp"
#include "median.hpp"
#include "json/json.hpp"

extern "C" const TSLanguage* tree_sitter_bash(void);

namespace {

namespace shell = corvane::guard::shell;
using Clock = std::chrono::steady_clock;

constexpr double ratio_limit = 3.0;
constexpr int rounds = 15;

std::vector<std::string> command_lines() {
  auto path = std::filesystem::path(CORVANE_TESTS_DIR) / "guard" / "shell" / "command_lines.jsonl";
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string row; std::getline(in, row);) {
    auto value = corvane::json::parse(row);
    if (value && value->is_string())
      lines.push_back(value->get<std::string>());
  }
  return lines;
}

// What the reading does at the least for each line: a parser, the bash language, one parse.
std::size_t parse_only(const std::vector<std::string>& lines) {
  std::size_t errors = 0;
  for (const auto& line : lines) {
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, tree_sitter_bash());
    TSTree* tree = ts_parser_parse_string(parser, nullptr, line.data(),
                                          static_cast<std::uint32_t>(line.size()));
    errors += ts_node_has_error(ts_tree_root_node(tree)) ? 1 : 0;
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
  return errors;
}

std::size_t read_all(const std::vector<std::string>& lines) {
  std::size_t simples = 0;
  for (const auto& line : lines) {
    auto script = shell::parse(line);
    if (script)
      simples += script->simples.size();
    benchmark::DoNotOptimize(script);
  }
  return simples;
}

template <class F> double best_seconds(F&& f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(f());
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

} // namespace

int main() {
  auto lines = command_lines();
  if (lines.size() != 1000) {
    std::fprintf(stderr, "shell_bench: expected 1000 command lines, found %zu\n", lines.size());
    return 2;
  }
  std::size_t unread = 0;
  for (const auto& line : lines)
    unread += shell::parse(line) ? 0 : 1;

  // Warm both paths (the known programs table loads on first use), then alternate.
  (void)parse_only(lines);
  (void)read_all(lines);
  double parse = best_seconds([&] { return parse_only(lines); });
  double read = best_seconds([&] { return read_all(lines); });
  double ratio = read / parse;
  std::printf("shell_bench: %zu lines (%zu do not read); %s\n", lines.size(), unread,
              corvane::bench::load_average().c_str());
  std::printf("  parse only: %.3f ms\n  read:       %.3f ms\n  ratio:      %.2f (limit %.1f)\n",
              parse * 1e3, read * 1e3, ratio, ratio_limit);
  if (ratio > ratio_limit) {
    std::printf("shell_bench: FAILED, reading costs more than %.1f times parsing\n", ratio_limit);
    return 1;
  }
  std::printf("shell_bench: ok\n");
  return 0;
}
