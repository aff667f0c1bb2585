// Host text gathered in blocks up to a limit: never more than one byte past it, joined once in
// order, and a text of one block handed over without a copy.
#include "script/host_text.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace zurno::script {
namespace {

// Feeds `text` through room()/filled() in reads of at most `chunk` bytes, as a descriptor would
// hand it over, until it ends or the buffer takes no more; the bytes it took.
size_t feed(BoundedText& into, std::string_view text, size_t chunk) {
  size_t at = 0;
  while (at < text.size()) {
    std::span<char> room = into.room();
    if (room.empty()) break;
    size_t n = std::min({room.size(), chunk, text.size() - at});
    std::copy_n(text.data() + at, n, room.data());
    into.filled(n);
    at += n;
  }
  return at;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(BoundedText, StopsOneBytePastTheLimitAndJoinsTheBlocksInOrder) {
  struct Case {
    const char* name;
    size_t limit;
    size_t size;   // of the text offered
    size_t chunk;  // largest read
  };
  const Case cases[] = {
      {"small, at the limit", 100, 100, 7},
      {"small, past it", 100, 5000, 7},
      {"many blocks, within", size_t(1) << 20, 700000, 65536},
      {"many blocks, at the limit", 300000, 300000, 65536},
      {"many blocks, past it", 300000, 900000, 65536},
      {"one read larger than the limit", 1000, 5000, 5000},
  };
  for (const Case& c : cases) {
    std::string text = pattern(c.size);
    BoundedText buf(c.limit);
    size_t taken = feed(buf, text, c.chunk);
    bool past = c.size > c.limit;
    EXPECT_EQ(buf.too_long(), past) << c.name;
    EXPECT_EQ(taken, past ? c.limit + 1 : c.size) << c.name;
    EXPECT_TRUE(!past || buf.room().empty()) << c.name;
    EXPECT_EQ(buf.take(), text.substr(0, taken)) << c.name;
  }
}

TEST(BoundedText, OneBlockIsHandedOverWithoutACopy) {
  // Sized from the file: the whole text and its end fit in the first block.
  BoundedText sized(1 << 20, 300000);
  std::span<char> first = sized.room();
  EXPECT_EQ(first.size(), 300001u);
  std::string text = pattern(300000);
  EXPECT_EQ(feed(sized, text, 4096), text.size());
  EXPECT_FALSE(sized.room().empty());  // room for the end of the file, in the same block
  std::string taken = sized.take();
  EXPECT_EQ(taken.data(), first.data());
  EXPECT_EQ(taken, text);

  BoundedText unsized(1 << 20);
  std::span<char> room = unsized.room();
  feed(unsized, "short", 5);
  EXPECT_EQ(unsized.take().data(), room.data());
}

TEST(BoundedText, PiecesAreSizedAndJoined) {
  const std::string_view pieces[] = {"ab", "", "/", "cde"};
  EXPECT_EQ(total_size(pieces), 6u);
  EXPECT_EQ(concat(pieces), "ab/cde");
  EXPECT_EQ(concat({}), "");
}

}  // namespace
}  // namespace zurno::script
