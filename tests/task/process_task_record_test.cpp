/*
 * Checks that task settings survive conversion to snapshot records and back: process specs,
 * readiness probes and stop methods each round-trip unchanged. Records that cannot be restored
 * give an error whose message says why.
 */
#include "task/process_task_record.hpp"

#include <gtest/gtest.h>

namespace zurno::task {
namespace {

TEST(ProcessTaskRecord, SpecRoundTripAndLastEnvPairWins) {
  // B has no value, yet the record still holds two env pairs in order, with A first.
  process::ProcessSpec spec{"node", {"a.js"}, "/app", {{"A", "1"}, {"B", std::nullopt}}};
  snapshot::ProcessSpec rec = spec_record(spec);
  ASSERT_EQ(rec.env.size(), 2u);
  EXPECT_EQ(rec.env[0].first, "A");
  EXPECT_EQ(spec_from_record(rec), spec);

  // When a record lists a name twice, reading it back keeps the later pair.
  rec.env = {{"A", "1"}, {"A", "2"}};
  EXPECT_EQ(spec_from_record(rec).env.at("A"), "2");
}

TEST(ProcessTaskRecord, ProbesComeBackOrFailTheirOwnRestore) {
  // Both a host name and a bracketed IPv6 literal restore with their millisecond interval intact.
  for (const char* url : {"http://localhost:8080/health", "http://[::1]/"}) {
    auto probe = probe_from_record({snapshot::ReadyHttp{url}, 250});
    ASSERT_TRUE(probe) << url << ": " << probe.error().full();
    EXPECT_EQ(probe->interval, std::chrono::milliseconds(250));
    EXPECT_EQ(probe_record(*probe), (snapshot::ReadyProbe{snapshot::ReadyHttp{url}, 250}));
  }
  auto https = probe_from_record({snapshot::ReadyHttp{"https://example.org"}, 500});
  ASSERT_FALSE(https);
  EXPECT_EQ(https.error().message(), "https is not supported; use an http:// url");

  auto tcp = probe_from_record({snapshot::ReadyTcp{std::nullopt, 5432}, 500});
  ASSERT_TRUE(tcp);
  EXPECT_EQ(probe_record(*tcp), (snapshot::ReadyProbe{snapshot::ReadyTcp{std::nullopt, 5432}, 500}));
}

TEST(ProcessTaskRecord, StopMethods) {
  using S = snapshot::StopSignal;
  struct Case {
    S record;
    StopMethod expected;
  };
  // Shell commands are wrapped in /bin/sh -c, while program argv passes through as is.
  const Case cases[] = {
      {S{S::Shutdown{}}, StopMethod{StopSignal{cfg::Signal::Term, true}}},
      {S{S::Kill{}}, StopMethod{StopSignal{cfg::Signal::Kill, true}}},
      {S{S::Signal{"SIGINT", false}}, StopMethod{StopSignal{cfg::Signal::Int, false}}},
      {S{S::Cmd{"pg_ctl stop"}}, StopMethod{StopCmd{{"/bin/sh", "-c", "pg_ctl stop"}}}},
      {S{S::Program{{"kill", "-TERM"}}}, StopMethod{StopCmd{{"kill", "-TERM"}}}},
  };
  for (const auto& c : cases) {
    auto m = stop_from_record(c.record);
    ASSERT_TRUE(m) << m.error().full();
    EXPECT_EQ(*m, c.expected) << json::written(snapshot::write_stop_signal, c.record);
  }
  // The default stop is written as the signal it stands for.
  EXPECT_EQ(stop_record(StopMethod{StopSignal{cfg::Signal::Term, true}}), S{});

  // A signal name outside the known set is rejected by name.
  auto unknown = stop_from_record(S{S::Signal{"SIGTERMINATE", true}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown stop signal SIGTERMINATE");
}

}  // namespace
}  // namespace zurno::task
