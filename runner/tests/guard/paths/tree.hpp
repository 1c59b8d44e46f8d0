#pragma once

// Fixtures for path tests on real file trees: a fresh temporary folder and a disk that counts
// the questions put to it.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

#include "guard/paths/links.hpp"
#include "scratch.hpp"

namespace corvane::guard::paths {
inline void PrintTo(const Spot& spot, std::ostream* out) {
  *out << (spot.absolute ? "/" : "") << ::testing::PrintToString(spot.parts)
       << (spot.pattern ? " pattern" : "") << (spot.floating ? " floating" : "");
}
} // namespace corvane::guard::paths

namespace paths_test {

namespace fs = std::filesystem;

// A fresh folder under /tmp, removed with everything in it when dropped. Its path is canonical.
class TempTree : public corvane::testing::Scratch {
public:
  [[nodiscard]] const fs::path& root() const noexcept { return path(); }

  fs::path folder(const std::string& rel) const {
    fs::create_directories(root() / rel);
    return root() / rel;
  }
  fs::path file(const std::string& rel) const {
    fs::create_directories((root() / rel).parent_path());
    std::FILE* f = std::fopen((root() / rel).c_str(), "w");
    if (f != nullptr)
      std::fclose(f);
    return root() / rel;
  }
  fs::path link(const std::string& rel, const fs::path& target) const {
    fs::create_directories((root() / rel).parent_path());
    fs::create_symlink(target, root() / rel);
    return root() / rel;
  }
};

// Passes every question to the machine's disk and counts it by kind and path.
class CountingDisk final : public corvane::guard::paths::Disk {
public:
  std::map<std::pair<std::string, std::string>, int> asked;

  bool missing(const fs::path& place) override {
    ++asked[{"missing", place.string()}];
    return corvane::guard::paths::machine_disk().missing(place);
  }
  std::optional<fs::path> target(const fs::path& place) override {
    ++asked[{"target", place.string()}];
    return corvane::guard::paths::machine_disk().target(place);
  }
  std::optional<fs::path> canonical(const fs::path& place) override {
    ++asked[{"canonical", place.string()}];
    return corvane::guard::paths::machine_disk().canonical(place);
  }
  bool regular_file(const fs::path& place) override {
    ++asked[{"file", place.string()}];
    return corvane::guard::paths::machine_disk().regular_file(place);
  }
  std::optional<std::vector<std::string>> entries(const fs::path& folder) override {
    ++asked[{"entries", folder.string()}];
    return corvane::guard::paths::machine_disk().entries(folder);
  }
  Status status(const std::string& place) override {
    ++asked[{"status", place}];
    return corvane::guard::paths::machine_disk().status(place);
  }

  [[nodiscard]] int total() const {
    int sum = 0;
    for (const auto& [key, count] : asked)
      sum += count;
    return sum;
  }
  // No path was asked the same kind of question twice.
  void expect_each_once() const {
    for (const auto& [key, count] : asked) {
      EXPECT_EQ(count, 1) << key.first << " " << key.second;
    }
  }
};

} // namespace paths_test
