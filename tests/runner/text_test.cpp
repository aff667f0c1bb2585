// Lossy UTF-8: each byte that starts no valid sequence becomes U+FFFD, valid text stays as it is,
// and the size of the result is known before it is built.
#include "runner/text.hpp"

#include <gtest/gtest.h>

namespace zurno::runner {
namespace {

TEST(Text, Utf8LossyReplacesEachByteOfAnInvalidSequence) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII", "plain", "plain"},
      {"two-byte", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"stray byte", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"cut at the end", "x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"valid then invalid", "\xE2\x82\xAC\xFF", "\xE2\x82\xAC\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.name;
    EXPECT_EQ(utf8_lossy_size(c.in), c.out.size()) << c.name;
  }
}

}  // namespace
}  // namespace zurno::runner
