#pragma once

// The lines of a home's runner log without their time stamps, and a wait for a condition.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

inline std::vector<std::string> log_lines(const std::filesystem::path& home) {
  std::ifstream in(home / "runner.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line.substr(line.find(' ') + 1));
  return lines;
}

// Whether `pred` holds within `limit`, checked every 10 ms.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

} // namespace corvane::testing
