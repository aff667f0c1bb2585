/*
 * Checks that write_yaml's output parses back with cfg::parse_yaml to a value equal to the one
 * written. One test round-trips parsed samples with quoted scalars, null, numbers, a tag, infinity
 * and a sequence as a key; the other builds values directly whose keys, once written, run past
 * 1024 characters, in various places.
 */
#include "legacy/yaml_val.hpp"

#include <gtest/gtest.h>

namespace zurno::legacy {
namespace {

TEST(YamlValWriter, WritesWhatReadsBack) {
  // 'true', '12' and '' are strings that would read as a boolean, a number or null if written
  // unquoted, so the writer must keep them quoted.
  for (std::string text : {"{a: 1, b: [x, 'true', '12', '', null, -3, 1.5, 2.0]}", "{'<C-a>': \"q\\\"uote\\n\"}",
                           "[!tag {x: y}, .inf]", "{[1, 2]: complex}"}) {
    auto doc = cfg::parse_yaml(text);
    ASSERT_TRUE(doc) << text;
    std::string written = write_yaml(*doc);
    auto again = cfg::parse_yaml(written);
    ASSERT_TRUE(again) << written;
    EXPECT_EQ(*again, *doc) << text << " -> " << written;
  }
}

// A key whose written form passes the 1024 characters a reader takes for an implicit key still
// reads back, wherever it sits and whatever kind of value it is.
TEST(YamlValWriter, LongKeysReadBack) {
  using cfg::YamlValue;
  auto str = [](std::string s) { return YamlValue::string(std::move(s)); };
  auto num = [](uint64_t n) { return YamlValue::unsigned_number(n); };
  auto map = [](YamlValue k, YamlValue v) {
    // map builds a one-entry mapping; seq repeats one item n times, so seq(300, num(1000)) becomes
    // a key of 300 four-digit numbers plus separators, well past 1024.
    return YamlValue(YamlValue::Variant(cfg::YamlMapping{cfg::YamlEntry{std::move(k), std::move(v)}}));
  };
  auto seq = [](size_t n, const YamlValue& item) { return YamlValue(YamlValue::Variant(cfg::YamlSequence(n, item))); };
  std::string e_acute_600;
  // Each é is two bytes in UTF-8, so this key is 600 characters but 1200 bytes long.
  for (int i = 0; i < 600; ++i) e_acute_600 += "\u00e9";
  struct Case {
    const char* name;
    YamlValue doc;
  };
  // 1022 sevens read as a number unless quoted, so the two quotes make 1024 written characters;
  // 1023 sevens make 1025, just past the limit.
  const Case cases[] = {
      {"quoted, 1024 written", map(str(std::string(1022, '7')), num(1))},
      {"quoted, 1025 written", map(str(std::string(1023, '7')), num(1))},
      {"plain, 1025", map(str(std::string(1025, 'k')), str("v"))},
      {"plain, 5000, long value too", map(str(std::string(5000, 'k')), str(std::string(5000, 'v')))},
      {"multi-byte: 600 characters, 1202 bytes", map(str(e_acute_600), num(2))},
      {"escapes make it long", map(str(std::string(600, '\n')), num(3))},
      {"a sequence as key", map(seq(300, num(1000)), str("complex"))},
      {"a mapping with a long key as key", map(map(str(std::string(2000, 'k')), num(1)), num(2))},
      {"a tagged key", map(YamlValue(YamlValue::Variant(cfg::YamlTagged{"t", std::make_shared<const YamlValue>(
                                                                               str(std::string(1100, 'x')))})),
                           num(4))},
      {"nested in a sequence and a value",
       seq(2, map(str("outer"), map(str(std::string(1500, 'k')), map(str(std::string(1500, 'j')), num(5)))))},
      {"beside short keys", YamlValue(YamlValue::Variant(cfg::YamlMapping{{str("a"), num(1)},
                                                                          {str(std::string(1500, 'k')), num(2)},
                                                                          {str("b"), num(3)}}))},
  };
  for (const auto& c : cases) {
    std::string written = write_yaml(c.doc);
    auto again = cfg::parse_yaml(written);
    // The parse error's full text is streamed only when the assertion fails, next to the case's
    // name.
    ASSERT_TRUE(again) << c.name << ": " << again.error().full();
    EXPECT_EQ(*again, c.doc) << c.name;
  }
}

}  // namespace
}  // namespace zurno::legacy
