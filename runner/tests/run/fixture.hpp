#pragma once

// A runner home, a user's places and a work folder in one scratch folder, with small file
// helpers for the checkpoint tests.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "home/home.hpp"
#include "places/places.hpp"
#include "run/checkpoint/checkpoint.hpp"
#include "scratch.hpp"

namespace corvane::run::checkpoint::testing {

namespace fs = std::filesystem;
inline constexpr std::string_view session = "agt_01hz3k4m5n6p7q8r9s0t1v2w3x";

inline void write(const fs::path& path, std::string_view bytes, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

inline std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Sets a file's modification time `seconds_ago` before now.
inline void aged(const fs::path& path, double seconds_ago) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto shift = static_cast<long long>(seconds_ago * 1e9);
  long long ns = static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec - shift;
  struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                              {ns / 1'000'000'000, ns % 1'000'000'000}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

struct Room {
  corvane::testing::Scratch scratch;
  home::Home home = home::Home::resolve(scratch / "runner").value();
  places::Places places;
  fs::path work = scratch / "work";

  Room() {
    fs::create_directories(scratch / "user");
    fs::create_directories(work);
    places.home = scratch / "user";
    places.claude = scratch / "user/.claude";
    places.claude_json = scratch / "user/.claude.json";
    places.codex = scratch / "user/.codex";
  }
  [[nodiscard]] Store store() const { return *Store::of(home, session); }
  [[nodiscard]] Fence fence() const { return Fence::of(places, home); }
  [[nodiscard]] Turn turn(std::string prompt = "do it") const {
    Turn t;
    t.folder = work;
    t.prompt = std::move(prompt);
    return t;
  }
};

// The work folder's entries of a snapshot, by relative path.
inline std::map<std::string, walk::Entry> entries_of(const Store& store, const Snapshot& s) {
  auto objects = objects::Objects::opened(store.objects());
  EXPECT_TRUE(objects);
  auto tree = walk::tree(*objects, s.tree);
  EXPECT_TRUE(tree) << (tree ? "" : tree.error().message());
  return tree ? walk::entries(**tree) : std::map<std::string, walk::Entry>{};
}

} // namespace corvane::run::checkpoint::testing
