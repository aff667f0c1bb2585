/*
 * Checks the JSON records of a process spec, a log spec and a readiness probe. It covers the exact
 * text each writer produces, that reading written text gives back an equal value, how readers
 * treat absent and null keys, and what the error says for a malformed record. Each test writes
 * with json::written, parses that text with the strict parser through parse, then hands the Json
 * to the matching reader.
 */
#include "snapshot/process_record.hpp"

#include <gtest/gtest.h>

namespace zurno::snapshot {
namespace {

// Records a test failure on text the strict parser refuses, and returns an empty Json then, so the
// reader under test sees that instead of the test dereferencing an empty result.
Json parse(std::string_view text) {
  auto r = json::parse_strict(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : Json{};
}

TEST(ProcessSpecRecord, WrittenForms) {
  // An unset cwd is left out of the text, while an empty env is still written as an empty array.
  EXPECT_EQ(json::written(write_process_spec, {"sh", {"-c", "x"}, std::nullopt, {}}), R"({"prog":"sh","args":["-c","x"],"env":[]})");
  // An env pair whose value is nullopt is written with null as its second element, and pairs keep
  // their given order.
  EXPECT_EQ(json::written(write_process_spec, {"sh", {}, "/w", {{"PORT", "8080"}, {"DEBUG", std::nullopt}}}),
            R"({"prog":"sh","args":[],"cwd":"/w","env":[["PORT","8080"],["DEBUG",null]]})");
  // Only set keys appear: the three nullopt fields have no key, while truncate, here true, is
  // written.
  EXPECT_EQ(json::written(write_log_spec, {"web", std::nullopt, std::nullopt, std::nullopt, true}),
            R"({"name":"web","truncate":true})");
  // The check nests as its own tagged object, and a TCP check without a host writes only its port.
  EXPECT_EQ(json::written(write_ready_probe, {ReadyTcp{std::nullopt, 5432}, 500}),
            R"({"check":{"check":"tcp","port":5432},"interval_ms":500})");
  EXPECT_EQ(json::written(write_ready_check, ReadyCmd{{"pg_isready"}}), R"({"check":"cmd","argv":["pg_isready"]})");
}

TEST(ProcessSpecRecord, RoundTrips) {
  // Two A entries and a null value must all come back in order, so env reads as a sequence of
  // pairs and not as a map keyed by name.
  ProcessSpec spec{"node", {"server.js"}, "/app", {{"A", "1"}, {"A", "2"}, {"B", std::nullopt}}};
  auto back = read_process_spec(parse(json::written(write_process_spec, spec)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, spec);
  // One probe per check variant, so every variant's tag is both written and read back.
  for (const ReadyCheck& check : {ReadyCheck(ReadyTcp{"db", 1}), ReadyCheck(ReadyHttp{"https://x"}),
                                  ReadyCheck(ReadyCmd{{"true"}}), ReadyCheck(ReadyFile{"ready.flag"})}) {
    ReadyProbe probe{check, 250};
    auto p = read_ready_probe(parse(json::written(write_ready_probe, probe)));
    ASSERT_TRUE(p) << p.error().full();
    EXPECT_EQ(*p, probe);
  }
  LogSpec log{"web", false, "/d", "f.log", false};
  auto l = read_log_spec(parse(json::written(write_log_spec, log)));
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, log);
}

TEST(ProcessSpecRecord, AbsentAndNull) {
  // A cwd given as null reads as unset, and an absent env reads as empty, although the writer puts
  // env in even when it is empty.
  auto spec = read_process_spec(parse(R"({"prog":"x","args":[],"cwd":null})"));
  ASSERT_TRUE(spec) << spec.error().full();
  EXPECT_FALSE(spec->cwd);
  EXPECT_TRUE(spec->env.empty());
  // An enabled of null reads as unset, the same as leaving the key out.
  auto log = read_log_spec(parse(R"({"name":"w","enabled":null,"truncate":false})"));
  ASSERT_TRUE(log);
  EXPECT_FALSE(log->enabled);
  // The check tag need not come first, and a null host reads the same as an absent one.
  auto tcp = read_ready_check(parse(R"({"port":5432,"check":"tcp","host":null})"));
  ASSERT_TRUE(tcp);
  EXPECT_EQ(*tcp, ReadyCheck(ReadyTcp{std::nullopt, 5432}));
}

TEST(ProcessSpecRecord, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Each case names a substring the full error must contain, not the whole message.
  const Case specs[] = {
      {R"({"prog":"x","args":[],"env":[["PORT"]]})", "invalid length 1"},
      {R"({"prog":"x","args":[],"env":[["A","1","2"]]})", "invalid length 3"},
      {R"({"prog":"x","args":[],"env":["PORT=8080"]})", "invalid type"},
      {R"({"prog":"x","args":[],"env":null})", "invalid type: null"},
      {R"({"prog":"x"})", "missing field `args`"},
      {R"({"prog":"x","args":[],"user":"root"})", "unknown field `user`"},
  };
  for (const auto& c : specs) {
    auto r = read_process_spec(parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().full().find(c.error), std::string::npos) << c.text << " -> " << r.error().full();
  }
  // truncate is required even though the writer leaves other unset log fields out.
  auto log = read_log_spec(parse(R"({"name":"w"})"));
  ASSERT_FALSE(log);
  EXPECT_NE(log.error().full().find("missing field `truncate`"), std::string::npos);

  // A port of 70000 is refused with the value quoted in the message, and an unknown check tag
  // lists every known one.
  const Case checks[] = {
      {R"({"check":"tcp","port":70000})", "70000"},
      {R"({"check":"tcp","host":"h"})", "missing field `port`"},
      {R"({"check":"https","url":"x"})", "unknown variant `https`, expected one of `tcp`, `http`, `cmd`, `file`"},
      {R"({"check":"file","path":"p","port":1})", "unknown field `port`"},
      {R"({"path":"p"})", "missing field `check`"},
  };
  for (const auto& c : checks) {
    auto r = read_ready_check(parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().full().find(c.error), std::string::npos) << c.text << " -> " << r.error().full();
  }
  // A probe without interval_ms fails even when its nested check is valid.
  auto probe = read_ready_probe(parse(R"({"check":{"check":"file","path":"p"}})"));
  ASSERT_FALSE(probe);
  EXPECT_NE(probe.error().full().find("missing field `interval_ms`"), std::string::npos);
}

}  // namespace
}  // namespace zurno::snapshot
