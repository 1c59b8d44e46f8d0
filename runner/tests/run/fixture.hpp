#pragma once

// A runner home, a user's places and a work folder in one scratch folder, with small file
// helpers for the checkpoint tests.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// What a folder holds, by relative path: a file's contents and permission bits, a link's target,
// a folder.
struct Thing {
  char kind = 'd';
  std::string bytes;
  unsigned mode = 0;
  bool operator==(const Thing&) const = default;
};
using Tree = std::map<std::string, Thing>;
inline void PrintTo(const Thing& thing, std::ostream* out) {
  *out << thing.kind << " " << std::oct << thing.mode << std::dec << " " << thing.bytes.size()
       << " bytes";
}

inline Tree tree_of(const fs::path& folder) {
  Tree out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string key = fs::relative(it->path(), folder).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode))
      out[key] = Thing{'l', fs::read_symlink(it->path()).string(), 0};
    else if (S_ISDIR(st.st_mode))
      out[key] = Thing{};
    else
      out[key] = Thing{'f', read(it->path()), st.st_mode & 07777u};
  }
  return out;
}

// The first path where two trees differ, for a message.
inline std::string first_difference(const Tree& a, const Tree& b) {
  for (const auto& [path, thing] : a)
    if (!b.contains(path) || !(b.at(path) == thing))
      return path;
  for (const auto& [path, thing] : b)
    if (!a.contains(path))
      return path;
  return {};
}

// The restore's temporary files anywhere below the folder.
inline std::vector<std::string> restore_temps(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().filename().string().starts_with(".corvane-restore-"))
      out.push_back(e.path());
  return out;
}

// Restores the turn in a child killed as soon as the restore's intent is on disk; whether the
// kill cut it short. A restore that settled first is tried again from `reset`, a few times.
inline bool cut_restore(const Room& room, std::uint64_t turn,
                        const std::function<void()>& reset = {}) {
  const fs::path intent = room.store().intent_path();
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0 && reset)
      reset();
    const pid_t child = ::fork();
    if (child == 0)
      ::_exit(room.store().restore(turn, room.fence()) ? 0 : 1);
    int status = 0;
    bool ended = false;
    while (!fs::exists(intent))
      if (::waitpid(child, &status, WNOHANG) == child) {
        ended = true;
        break;
      }
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    if (fs::exists(intent))
      return true;
    if (!reset)
      return false;
  }
  return false;
}

} // namespace corvane::run::checkpoint::testing
