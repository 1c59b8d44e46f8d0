// The JSON lines between the daemon and a host: long strings take a short way in and out, and
// every line written and value read is still exactly the JSON library's.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "files/lines.hpp"

namespace corvane::files {
namespace {

// The result can stand raw inside a JSON string, since the 64 letters hold no quote, backslash,
// control byte or non-ASCII byte. As 7 and 64 share no factor, each full run of 64 places uses
// every letter once, and at / 64 shifts the next run by one: place 0 gives index 0, 'A', and place
// 64 gives 449 % 64 = 1, 'B'.
std::string base64_like(std::size_t size) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(size, 'A');
  for (std::size_t at = 0; at < size; ++at)
    out[at] = alphabet[(at * 7 + at / 64) % alphabet.size()];
  return out;
}

// The odd-byte cases below take 3 * bulk_min - 1 as this string's last index, so the two lengths
// must change together.
const std::string bulk = base64_like(3 * bulk_min);

TEST(FileLines, ReadsEveryLineAsTheLibraryDoes) {
  // In the line this is a backslash and a quote. A reader that took the first quote byte for the
  // string's end would stop between the two halves.
  const std::string with_quote = bulk + "\\\"" + bulk;
  // The value ends in a pair of backslashes, so the quote that follows it does close the string.
  // Looking only at the byte before that quote would give the wrong answer.
  const std::string with_escape = bulk + "\\n" + bulk + "\\\\";
  struct Case {
    std::string name;
    std::string line;
  };
  // No row says whether its line is good JSON: the library's own outcome is the expectation, and
  // several rows, such as the unterminated one, are there to be refused.
  std::vector<Case> cases = {
      {"a read's answer", R"({"id":7,"result":{"data":")" + bulk +
                              R"(","kind":"read","path":"a/b","totalBytes":3,"version":"ab"}})"},
      {"two long strings in an array",
       R"({"changes":[{"data":")" + bulk + R"("},{"data":")" + bulk + "=" + R"("}],"id":1})"},
      {"a long string with escapes", R"({"id":2,"result":")" + with_escape + R"("})"},
      {"an escaped quote inside", R"({"id":2,"result":")" + with_quote + R"("})"},
      {"a long member name", R"({")" + bulk + R"(" : 1, "id":3})"},
      {"an escaped NUL elsewhere", R"({"id":4,"n":"\u00000","result":")" + bulk + R"("})"},
      {"a control byte in it", R"({"id":5,"result":")" + bulk + "\x01" + R"("})"},
      {"non-ASCII in it", R"({"id":5,"result":")" + bulk + "\xC3\xA9" + R"("})"},
      {"invalid UTF-8 in it", R"({"id":5,"result":")" + bulk + "\xC3" + R"("})"},
      {"a name twice", R"({"id":6,"id":7,"result":")" + bulk + R"("})"},
      {"unterminated", R"({"id":6,"result":")" + bulk},
      {"two values", R"({"id":6,"result":")" + bulk + R"("} {})"},
      {"not JSON around it", R"({"id":6,"result":")" + bulk + R"(" x})"},
      {"a short line", R"({"id":8,"result":"short"})"},
  };
  // A byte of another kind at each place of a long string's first words and its last, a low byte
  // just before a space, and the highest printable byte.
  const std::vector<std::string> odds = {"\x01", "\x1f ", "\x7f", "\x80", "\xC3\xA9", "\\n", "\\\"", "\\u0041"};
  // Eight kinds at 14 places add 112 cases to the 14 above. Places 7 to 9 and 15 to 17 lie on both
  // sides of a multiple of eight.
  for (std::size_t kind = 0; kind < odds.size(); ++kind)
    for (const std::size_t at : {0UL, 1UL, 2UL, 3UL, 4UL, 5UL, 6UL, 7UL, 8UL, 9UL, 15UL, 16UL, 17UL,
                                 3 * bulk_min - 1}) {
      const std::string& odd = odds[kind];
      // The odd bytes are put in before the letter at that place and replace nothing. The member
      // after the string shows that reading goes on at the right byte once the string has closed.
      cases.push_back({fmt::format("odd byte {} at {}", kind, at),
                       R"({"id":9,"result":")" + bulk.substr(0, at) + odd + bulk.substr(at) +
                           R"(","n":1})"});
    }
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    auto ours = value_of_line(one.line);
    auto theirs = json::parse(one.line);
    // This has to be an ASSERT: the branches below look only at theirs and then open both results.
    ASSERT_EQ(ours.has_value(), theirs.has_value());
    if (theirs)
      EXPECT_EQ(*ours, *theirs);
    else
      EXPECT_EQ(ours.error().message(), theirs.error().message());
  }
}

TEST(FileLines, WritesEveryValueAsTheLibraryDoes) {
  // The expected text is not spelled out here. Whatever json::compact makes of a value, the
  // invalid UTF-8 one included, line_of must give the same bytes and one line feed.
  const std::vector<std::pair<const char*, json::Value>> cases = {
      {"a commit",
       {{"changes",
         json::Value::array(
             {{{"data", bulk}, {"expected", {{"kind", "absent"}}}, {"path", "a \"b\""}}})},
        {"id", 3},
        {"op", "commit"}}},
      {"a quote inside", {{"data", bulk + "\"" + bulk}}},
      {"a control byte inside", {{"data", bulk + "\n"}}},
      {"non-ASCII inside", {{"data", bulk + "\xC3\xA9"}}},
      {"invalid UTF-8 inside", {{"data", bulk + "\xFF"}}},
      {"a long name", {{bulk, bulk}}},
      {"numbers and the rest",
       {{"a", 1.5},
        {"b", -2},
        {"c", nullptr},
        {"d", true},
        {"e", json::Value::array()},
        {"f", json::Value::object()}}},
      {"a bare string", json::Value(bulk)},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(line_of(value), json::compact(value) + "\n");
  }
}

// What a stream gives may end anywhere: inside a line, at its feed, or in a long line's middle.
TEST(FileLines, SplitsLinesWhereverTheReadsEnd) {
  // Reads are only sure of least_room bytes at a time, so a line of three times that may have to
  // be gathered over several of them.
  const std::string long_line = std::string(3 * Lines::least_room, 'x');
  // The empty entry puts two line feeds in a row into the stream, and it must come out as a line
  // of its own.
  const std::vector<std::string> sent = {"{\"ready\":true}", "", long_line, "a", "b c", long_line};
  std::string stream;
  for (const auto& line : sent)
    stream += line + "\n";
  // These four bytes have no line feed, so they are never handed over and must still be pending at
  // the end.
  stream += "rest";
  // The ends are rising offsets into the stream, not sizes. The last must be stream.size(), or the
  // check for four pending bytes fails.
  auto feed = [&](const std::vector<std::size_t>& ends) {
    Lines lines;
    std::vector<std::string> got;
    std::size_t from = 0;
    for (std::size_t end : ends) {
      // One end may take several rounds, since the room can be smaller than what is left before
      // it.
      while (from < end) {
        auto room = lines.room();
        EXPECT_GE(room.size(), Lines::least_room);
        const std::size_t step = std::min(room.size(), end - from);
        std::memcpy(room.data(), stream.data() + from, step);
        from += step;
        EXPECT_TRUE(lines.took(step, [&](std::string_view line) {
          got.emplace_back(line);
          return true;
        }));
      }
    }
    EXPECT_EQ(lines.pending(), 4U);
    return got;
  };
  // Two reads split at every place near the lines' ends, then many small reads.
  std::vector<std::size_t> splits;
  // After a line and its feed, at is the next line's start. The first line has 14 characters, so
  // at is 15 and the splits are 14, just before the feed, 15, just after it, and 16, one byte
  // further. The unfinished tail keeps the last split inside the stream.
  std::size_t at = 0;
  for (const auto& line : sent) {
    at += line.size() + 1;
    for (std::size_t near : {at - 1, at, at + 1})
      splits.push_back(near);
  }
  for (std::size_t split : splits) {
    SCOPED_TRACE(split);
    EXPECT_EQ(feed({split, stream.size()}), sent);
  }
  std::vector<std::size_t> small;
  for (std::size_t end = 7; end < stream.size(); end += 7)
    small.push_back(end);
  // The loop stops short of the stream's size, so the full length is added here exactly once.
  small.push_back(stream.size());
  EXPECT_EQ(feed(small), sent);
}

TEST(FileLines, StopsWhereTheReaderSays) {
  Lines lines;
  const std::string text = "one\ntwo\nthree\n";
  auto room = lines.room();
  std::memcpy(room.data(), text.data(), text.size());
  std::vector<std::string> got;
  // The reader answers true for "one" and false for "two". "three" was complete in the same read,
  // yet it must not be handed over, and took passes the refusal on as false.
  EXPECT_FALSE(lines.took(text.size(), [&](std::string_view line) {
    got.emplace_back(line);
    return got.size() < 2;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

} // namespace
} // namespace corvane::files
