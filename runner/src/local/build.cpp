#include "local/build.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "embedded/build_mark.hpp"
#include "owner/owner.hpp"

namespace corvane::local::build {

// The note that carries the mark: owner "Corvane", type 1, the 32 bytes of the mark. Its layout
// is the ELF note's, so the linker places it among the program's notes as it is.
struct Note {
  std::uint32_t name_size;
  std::uint32_t mark_size;
  std::uint32_t type;
  char name[8];
  Mark mark;
};
static_assert(sizeof(Note) == 52 && alignof(Note) == 4);

constexpr std::string_view note_name{"Corvane\0", 8};
constexpr std::uint32_t note_type = 1;

} // namespace corvane::local::build

// The name is what the linker is told to keep (runner/src/local/CMakeLists.txt). A declaration in
// the C form has external linkage, const as it is.
extern "C" [[gnu::used, gnu::section(".note.corvane.build"),
             gnu::aligned(4)]] const corvane::local::build::Note corvane_build_mark = {
    8,
    32,
    corvane::local::build::note_type,
    {'C', 'o', 'r', 'v', 'a', 'n', 'e', '\0'},
    {CORVANE_BUILD_MARK}};

namespace corvane::local::build {

namespace {

using Ehdr = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
using Phdr = std::conditional_t<sizeof(void*) == 8, Elf64_Phdr, Elf32_Phdr>;
constexpr unsigned char own_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char own_order =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// What is read of a file at most: its first page, which holds the ELF header, the program
// headers and the notes of every program linked the usual way; past it, this many program
// headers and this many bytes of notes.
constexpr std::size_t first_page = 4096;
constexpr std::size_t most_headers = 128;
constexpr std::size_t most_note_bytes = 64 * 1024;

// Up to `size` bytes at `offset`; fewer at the end of the file or on an error.
std::size_t read_at(int fd, unsigned char* into, std::size_t size, std::uint64_t offset) {
  auto got = owner::read_into_at(fd, into, size, offset);
  return got ? *got : 0;
}

// The file's first page, read once, and the bytes at any place of the file.
class Reader {
public:
  explicit Reader(int fd) : fd_(fd) { size_ = read_at(fd, page_.data(), page_.size(), 0); }

  [[nodiscard]] const unsigned char* page() const noexcept { return page_.data(); }
  [[nodiscard]] std::size_t page_size() const noexcept { return size_; }

  // Exactly `size` bytes at `offset`, from the first page where they lie in it.
  bool read(std::uint64_t offset, std::size_t size, std::vector<unsigned char>& into) const {
    into.resize(size);
    if (offset <= size_ && size <= size_ - offset) {
      std::memcpy(into.data(), page_.data() + offset, size);
      return true;
    }
    return read_at(fd_, into.data(), size, offset) == size;
  }

private:
  int fd_;
  std::array<unsigned char, first_page> page_{};
  std::size_t size_ = 0;
};

constexpr std::uint64_t aligned_up(std::uint64_t value, std::uint64_t to) {
  return (value + to - 1) / to * to;
}

// The mark among the notes of one note segment, aligned to `align` bytes.
std::optional<Mark> mark_in(const std::vector<unsigned char>& notes, std::uint64_t align) {
  constexpr std::size_t header = 3 * sizeof(std::uint32_t);
  std::uint64_t at = 0;
  while (at + header <= notes.size()) {
    std::uint32_t sizes[3];
    std::memcpy(sizes, notes.data() + at, header);
    const std::uint64_t name_at = at + header;
    const std::uint64_t mark_offset = aligned_up(header + sizes[0], align);
    const std::uint64_t mark_at = at + mark_offset;
    const std::uint64_t next = at + aligned_up(mark_offset + sizes[1], align);
    if (mark_at + sizes[1] > notes.size())
      return std::nullopt;
    if (sizes[0] == note_name.size() && sizes[1] == sizeof(Mark) && sizes[2] == note_type &&
        std::memcmp(notes.data() + name_at, note_name.data(), note_name.size()) == 0) {
      Mark mark;
      std::memcpy(mark.data(), notes.data() + mark_at, mark.size());
      return mark;
    }
    at = next;
  }
  return std::nullopt;
}

// The file this process runs, looked at once.
const std::optional<std::pair<dev_t, ino_t>>& own_file() {
  static const auto own = []() -> std::optional<std::pair<dev_t, ino_t>> {
    struct stat st {};
    if (::stat("/proc/self/exe", &st) != 0)
      return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
  }();
  return own;
}

} // namespace

const Mark& mark() noexcept {
  return corvane_build_mark.mark;
}

std::optional<Mark> mark_of(int fd) {
  const Reader file(fd);
  if (file.page_size() < sizeof(Ehdr))
    return std::nullopt;
  Ehdr head;
  std::memcpy(&head, file.page(), sizeof head);
  if (std::memcmp(head.e_ident, ELFMAG, SELFMAG) != 0 || head.e_ident[EI_CLASS] != own_class ||
      head.e_ident[EI_DATA] != own_order || head.e_phentsize != sizeof(Phdr) || head.e_phnum == 0 ||
      head.e_phnum > most_headers)
    return std::nullopt;
  std::vector<unsigned char> bytes;
  if (!file.read(head.e_phoff, head.e_phnum * sizeof(Phdr), bytes))
    return std::nullopt;
  std::vector<Phdr> segments(head.e_phnum);
  std::memcpy(segments.data(), bytes.data(), bytes.size());
  std::size_t note_bytes = 0;
  for (const Phdr& segment : segments) {
    if (segment.p_type != PT_NOTE || segment.p_filesz == 0)
      continue;
    note_bytes += segment.p_filesz;
    if (segment.p_filesz > most_note_bytes || note_bytes > most_note_bytes)
      return std::nullopt;
    if (!file.read(segment.p_offset, segment.p_filesz, bytes))
      return std::nullopt;
    if (auto found = mark_in(bytes, segment.p_align == 8 ? 8 : 4))
      return found;
  }
  return std::nullopt;
}

bool runs_this_program(pid_t pid) {
  if (pid <= 0)
    return false;
  const std::string path = fmt::format("/proc/{}/exe", pid);
  owner::Fd theirs(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!theirs || ::fstat(theirs.get(), &st) != 0)
    return false;
  if (own_file() == std::pair{st.st_dev, st.st_ino})
    return true;
  // The open costs most; the first page of a file the kernel runs is in memory already.
  return mark_of(theirs.get()).has_value();
}

} // namespace corvane::local::build
