// Times file calls through `FileHosts::answer` as the daemon makes them: a host over the real
// box (the pinned sandbox runtime laid again with this build's native part beside it), its
// boundary runner in the box, started once before timing (its start printed apart). Beside it,
// a minimal C program spawned per call does the same work: a read reads the file whole and
// hashes it with SHA-256; a commit writes a private temporary sibling, syncs it and renames it
// into place.
//
// Reads of 4 KiB, 1 MiB and 32 MiB, and commits of 4 KiB and 1 MiB, new and over a present
// file, take turns with their plain twins call by call, so that a busy moment of the machine
// weighs on both alike. The median of the rounds' ratios passes at most 2 (3 for 32 MiB): a
// call through the host pays two JSON lines and base64 on each side, not a new process.

#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "../tests/files/boxed.hpp"
#include "../tests/support/scratch.hpp"
#include "digest/digest.hpp"
#include "files/host.hpp"
#include "home/home.hpp"
#include "median.hpp"
#include "places/places.hpp"
#include "processes.hpp"
#include "sandbox/srt.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::cloud::protocol::FileCall;
using corvane::cloud::protocol::FileOp;
using corvane::cloud::protocol::FileOrder;
using Clock = std::chrono::steady_clock;

constexpr const char* plain_source = R"(#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int reading(const char* path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW);
  if (fd < 0)
    return 1;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), NULL);
  static char buffer[1 << 20];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    EVP_DigestUpdate(ctx, buffer, (size_t)got);
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  close(fd);
  for (unsigned int i = 0; i < length; ++i)
    printf("%02x", digest[i]);
  printf("\n");
  return got < 0;
}

static int writing(const char* path, size_t size) {
  char temp[4096];
  snprintf(temp, sizeof temp, "%s.plain-%d", path, (int)getpid());
  int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0)
    return 1;
  char* bytes = malloc(size ? size : 1);
  memset(bytes, 'p', size);
  size_t done = 0;
  while (done < size) {
    ssize_t put = write(fd, bytes + done, size - done);
    if (put <= 0)
      return 1;
    done += (size_t)put;
  }
  free(bytes);
  if (fdatasync(fd) != 0 || close(fd) != 0 || rename(temp, path) != 0)
    return 1;
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "read") == 0)
    return reading(argv[2]);
  if (argc == 4 && strcmp(argv[1], "write") == 0)
    return writing(argv[2], strtoul(argv[3], NULL, 10));
  fprintf(stderr, "usage: files_plain read PATH | write PATH SIZE\n");
  return 2;
}
)";

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

struct Case {
  std::string name;
  FileOp op;
  std::size_t size;
  bool over;
  int rounds;
  double limit;
};

struct Scene {
  asio::io_context context;
  std::shared_ptr<corvane::files::FileHosts> hosts;
  fs::path root;

  corvane::files::Answer ask(FileOp op, corvane::json::Value input) {
    FileOrder order;
    order.session_id = "bench";
    order.folder = root;
    order.call = FileCall{op, std::move(input)};
    auto done =
        asio::co_spawn(context, hosts->answer(std::move(order), root, nullptr), asio::use_future);
    while (done.wait_for(0s) != std::future_status::ready) {
      context.restart();
      context.run_for(1ms);
    }
    return done.get();
  }
};

} // namespace

int main() {
  corvane::testing::Scratch base(fs::path(CORVANE_BIN).parent_path());
  fs::permissions(base.path(), static_cast<fs::perms>(0755));
  const fs::path runtime = corvane::files::testing::laid_runtime(
      base.path(), fs::path(CORVANE_TESTS_DIR) / "files", CORVANE_FILE_BOUNDARY_NATIVE);
  const fs::path plain = base.path() / "files_plain";
  std::ofstream(plain.string() + ".c") << plain_source;
  if (corvane::bench::spawned(
          {"cc", "-O2", "-o", plain.string(), plain.string() + ".c", "-lcrypto"}, "/dev/null",
          base.path() / "cc.out") != 0) {
    fmt::print(stderr, "files_bench: cannot build the plain program: {}\n",
               corvane::bench::slurp(base.path() / "cc.out"));
    return 1;
  }

  // The folders written lie apart from the build: the box keeps the runner's own folder, and
  // every folder in it, from being written.
  corvane::testing::Scratch work;
  Scene scene;
  scene.root = work / "proj";
  const fs::path twin = work / "plain";
  for (const auto& folder : {work / "home", work / "user", scene.root, twin})
    fs::create_directories(folder);
  auto home = corvane::home::Home::resolve(work / "home");
  if (!home) {
    fmt::print(stderr, "files_bench: no home\n");
    return 1;
  }
  auto srt = corvane::sandbox::Srt::at(runtime, *home);
  if (!srt) {
    fmt::print(stderr, "files_bench: {}\n", srt.error().message());
    return 1;
  }
  corvane::places::Places places;
  places.home = work / "user";
  places.config = places.home / ".config";
  places.claude = places.home / ".claude";
  places.claude_json = places.home / ".claude.json";
  places.codex = places.home / ".codex";
  places.agents = places.home / ".agents";
  auto box = corvane::files::FileBox::corvane(CORVANE_BIN, work / "home", places, **srt);
  if (!box) {
    fmt::print(stderr, "files_bench: {}\n", box.error().message());
    return 1;
  }
  scene.hosts = corvane::files::FileHosts::made(scene.context.get_executor(), work / "home", places,
                                                *srt, *box);

  const auto started = Clock::now();
  if (auto first = scene.ask(FileOp::Locate, {{"path", "."}}); !first) {
    fmt::print(stderr, "files_bench: the host did not start: {}\n", first.error().message());
    return 1;
  }
  fmt::print("files_bench: the host started in {:.0f} ms (not timed below)\n",
             std::chrono::duration<double, std::milli>(Clock::now() - started).count());

  const std::vector<Case> cases = {
      {"read 4 KiB", FileOp::Read, 4 << 10, false, 31, 2.0},
      {"read 1 MiB", FileOp::Read, 1 << 20, false, 21, 2.0},
      {"read 32 MiB", FileOp::Read, 32 << 20, false, 7, 3.0},
      {"commit 4 KiB new", FileOp::Commit, 4 << 10, false, 31, 2.0},
      {"commit 4 KiB over", FileOp::Commit, 4 << 10, true, 31, 2.0},
      {"commit 1 MiB new", FileOp::Commit, 1 << 20, false, 21, 2.0},
      {"commit 1 MiB over", FileOp::Commit, 1 << 20, true, 21, 2.0},
  };
  int status = 0;
  for (const auto& one : cases) {
    const std::string bytes(one.size, 'p');
    const std::string data = base64(bytes);
    const std::string version = corvane::digest::sha256(bytes);
    std::vector<double> ours, theirs;
    bool ok = true;
    for (int round = 0; ok && round < one.rounds; ++round) {
      const std::string name = one.op == FileOp::Read || one.over
                                   ? fmt::format("kept-{}.bin", one.size)
                                   : fmt::format("new-{}-{}.bin", one.size, round);
      if (one.op == FileOp::Read || one.over) {
        for (const auto& folder : {scene.root, twin})
          if (!fs::exists(folder / name) || fs::file_size(folder / name) != one.size)
            std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << bytes;
      }
      corvane::json::Value input;
      if (one.op == FileOp::Read) {
        input = {{"path", name}, {"offset", 0}, {"length", one.size}};
      } else {
        corvane::json::Value expected =
            one.over ? corvane::json::Value{{"kind", "version"}, {"version", version}}
                     : corvane::json::Value{{"kind", "absent"}};
        input = {{"changes", corvane::json::Value::array(
                                 {{{"data", data}, {"expected", expected}, {"path", name}}})}};
      }
      const std::vector<std::string> words =
          one.op == FileOp::Read
              ? std::vector<std::string>{plain.string(), "read", (twin / name).string()}
              : std::vector<std::string>{plain.string(), "write", (twin / name).string(),
                                         std::to_string(one.size)};
      auto timed_ours = [&] {
        const auto at = Clock::now();
        auto answer = scene.ask(one.op, input);
        const double took = std::chrono::duration<double, std::micro>(Clock::now() - at).count();
        const char* kind = one.op == FileOp::Read ? "read" : "committed";
        if (!answer || answer->value("kind", corvane::json::Value()) != kind) {
          fmt::print(stderr, "files_bench {}: {}\n{}", one.name,
                     answer ? answer->dump().substr(0, 300) : answer.error().message(),
                     corvane::bench::slurp(work / "home" / "runner.log"));
          ok = false;
        }
        ours.push_back(took);
      };
      auto timed_theirs = [&] {
        const auto at = Clock::now();
        if (corvane::bench::spawned(words, "/dev/null", base.path() / "plain.out") != 0) {
          fmt::print(stderr, "files_bench {}: the plain program failed\n", one.name);
          ok = false;
        }
        theirs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - at).count());
      };
      if (round % 2 == 0) {
        timed_ours();
        timed_theirs();
      } else {
        timed_theirs();
        timed_ours();
      }
    }
    if (!ok) {
      status = 1;
      continue;
    }
    const auto m = corvane::bench::measured(ours, theirs);
    fmt::print("files_bench {}: {:.3f} (rounds' spread {:.3f} to {:.3f}, limit {:.1f}); "
               "{:.0f} us against {:.0f} us a call (medians of {} rounds); {}\n",
               one.name, m.ratio, m.low, m.high, one.limit, m.ours, m.theirs, one.rounds,
               corvane::bench::load_average());
    if (m.ratio > one.limit)
      status = 1;
  }
  auto closing = asio::co_spawn(scene.context, scene.hosts->closed(), asio::use_future);
  while (closing.wait_for(0s) != std::future_status::ready) {
    scene.context.restart();
    scene.context.run_for(10ms);
  }
  return status;
}
