#include "legacy/yaml_val.hpp"

#include <gtest/gtest.h>

namespace zurno::legacy {
namespace {

TEST(YamlValWriter, WritesWhatReadsBack) {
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

}  // namespace
}  // namespace zurno::legacy
