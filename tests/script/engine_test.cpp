#include "script/engine.hpp"

#include <gtest/gtest.h>

namespace zurno::script {
namespace {

struct KindCase {
  const char* source;
  const char* kind;
};

TEST(Engine, ValueKindsFollowTheEnginesTags) {
  auto engine = Engine::create();
  ASSERT_TRUE(engine) << engine.error().full();
  Engine& e = **engine;
  const KindCase cases[] = {
      {"1", "int"},           {"1.5", "float"},         {"true", "bool"},
      {"null", "null"},       {"undefined", "undefined"}, {"1n", "big_int"},
      {"2n ** 100n", "big_int"}, {"Symbol('x')", "symbol"}, {"'a'", "string"},
      {"'a'.repeat(3000) + 'b'.repeat(3000)", "string"}, {"[1]", "array"},
      {"(function f() {})", "constructor"}, {"(class {})", "constructor"},
      {"(() => 1)", "function"}, {"(async function () {})", "function"},
      {"Promise.resolve(1)", "promise"}, {"new TypeError('x')", "exception"},
      {"new Proxy({}, {})", "proxy"}, {"({})", "object"},
  };
  for (const auto& c : cases) {
    Value v = e.own(e.eval(c.source, "<test>", 0));
    ASSERT_FALSE(v.exception()) << c.source;
    EXPECT_EQ(e.kind_name(v.get()), c.kind) << c.source;
  }
}

TEST(Engine, NumbersRoundTrip) {
  auto engine = Engine::create();
  ASSERT_TRUE(engine);
  Engine& e = **engine;
  for (double d : {0.5, -3.25, 1e300, 4294967296.0}) {
    Value v = e.own(js_number(d));
    EXPECT_EQ(e.to_string(v.get()), e.to_string(e.own(e.eval(fmt::format("{}", d), "<t>", 0)).get()));
    EXPECT_EQ(float_of(v.get()), d);
  }
  EXPECT_EQ(e.kind_name(js_number(7)), "int");
  EXPECT_EQ(e.to_string(js_number(7)), "7");
}

}  // namespace
}  // namespace zurno::script
