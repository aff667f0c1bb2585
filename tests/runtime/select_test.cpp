/*
 * Tests select, which awaits several sources and yields the first value one of them gives. Each
 * source pairs a non-blocking take with a wait and an enabled flag. Each test spawns select passes
 * on an io_context, sends on channels or advances a manual clock, then polls the context so parked
 * waits resume. The tests check that no value is lost when one wait wins, that a fixed order looks
 * at `a` first, that a seeded random first look shares turns, that disabled sources are ignored,
 * and that a timer ends a select.
 */
#include "runtime/select.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

namespace zurno::rt {
namespace {

using namespace std::chrono_literals;

// A channel as a source; its values are tagged with the channel's name.
auto from(const char* name, Receiver<int>& rx, bool enabled = true) {
  return source(
      [name, &rx]() -> std::optional<std::string> {
        // An empty channel gives nullopt, so select moves on to the source's wait; a value 1 on
        // "a" comes back as "a1".
        if (auto v = rx.try_recv()) return fmt::format("{}{}", name, *v);
        return std::nullopt;
      },
      [&rx] { return rx.wait(); }, enabled);
}

// Runs select passes on `ctx`, appending each result to `got`, until `passes` have completed.
void select_passes(asio::io_context& ctx, SelectOrder& order, Receiver<int>& a, Receiver<int>& b, int passes,
                   std::vector<std::string>& got, bool b_enabled = true) {
  asio::co_spawn(
      ctx,
      [&, passes, b_enabled]() -> asio::awaitable<void> {
        // `passes` and `b_enabled` are copied because they are parameters that end when
        // select_passes returns, before the context runs the coroutine.
        for (int i = 0; i < passes; ++i) got.push_back(co_await select(order, from("a", a), from("b", b, b_enabled)));
      },
      [](std::exception_ptr e) {
        // Rethrowing makes a failure inside select leave poll() and fail the test.
        if (e) std::rethrow_exception(e);
      });
}

void pump(asio::io_context& ctx) {
  // poll() leaves the context stopped once it runs out of work, so without restart a later pump
  // would run nothing.
  ctx.restart();
  ctx.poll();
}

TEST(Select, NoValueIsLostToTheWaitThatLosesTheRace) {
  asio::io_context ctx;
  auto [atx, a] = unbounded<int>();
  auto [btx, b] = unbounded<int>();
  auto order = SelectOrder::fixed();
  std::vector<std::string> got;
  select_passes(ctx, order, a, b, 7, got);
  pump(ctx);
  EXPECT_TRUE(got.empty()) << "nothing to take: the select waits";
  // Each value arrives while the select is parked on both channels; the other wait is cancelled.
  for (auto [tx, v] : {std::pair{&btx, 1}, std::pair{&atx, 1}, std::pair{&btx, 2}}) {
    tx->send(v);
    pump(ctx);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"b1", "a1", "b2"}));
  // Values queued on both sides before the select looks: the fixed order takes `a` first.
  btx.send(3);
  atx.send(2);
  atx.send(3);
  btx.send(4);
  pump(ctx);
  // Four passes remain. The fixed order drains `a` before `b`: a2 and a3, then b3 and b4.
  EXPECT_EQ(got, (std::vector<std::string>{"b1", "a1", "b2", "a2", "a3", "b3", "b4"}));
  // Seven sends met seven passes, so every value was taken.
  EXPECT_EQ(a.size() + b.size(), 0u);
}

TEST(Select, ARandomFirstLookLetsNoReadySourceStarve) {
  asio::io_context ctx;
  auto [atx, a] = unbounded<int>();
  auto [btx, b] = unbounded<int>();
  for (int i = 0; i < 200; ++i) {
    atx.send(i);
    btx.send(i);
  }
  // The fixed seed makes the first looks repeatable from run to run.
  auto order = SelectOrder::random(7);
  std::vector<std::string> got;
  select_passes(ctx, order, a, b, 200, got);
  pump(ctx);
  ASSERT_EQ(got.size(), 200u);
  // Each source's values come in their order; both sources get turns.
  int next_a = 0, next_b = 0;
  for (const auto& v : got) {
    int& next = v[0] == 'a' ? next_a : next_b;
    EXPECT_EQ(v.substr(1), std::to_string(next++));
  }
  // There are 400 queued values for 200 passes. More than 60 each shows that neither source took
  // nearly all the turns.
  EXPECT_GT(next_a, 60);
  EXPECT_GT(next_b, 60);
}

TEST(Select, ADisabledSourceIsNeitherTakenNorWaitedFor) {
  asio::io_context ctx;
  auto [atx, a] = unbounded<int>();
  auto [btx, b] = unbounded<int>();
  btx.send(1);
  auto order = SelectOrder::fixed();
  std::vector<std::string> got;
  select_passes(ctx, order, a, b, 1, got, /*b_enabled=*/false);
  pump(ctx);
  EXPECT_TRUE(got.empty());
  btx.send(2);
  pump(ctx);
  EXPECT_TRUE(got.empty()) << "a value on the disabled source does not wake the select";
  atx.send(1);
  pump(ctx);
  EXPECT_EQ(got, (std::vector<std::string>{"a1"}));
  // Both values sent to `b` are still queued.
  EXPECT_EQ(b.size(), 2u);
}

TEST(Select, ATimerWakesTheSelectWhenItsDeadlinePasses) {
  asio::io_context ctx;
  ManualClock clock;
  auto [atx, a] = unbounded<int>();
  const Instant deadline = clock.now() + 5s;
  auto order = SelectOrder::fixed();
  std::optional<std::string> got;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto timer = source(
            [&]() -> std::optional<std::string> {
              if (clock.now() < deadline) return std::nullopt;
              return "timer";
            },
            [&] { return clock.sleep_until(deadline); });
        got = co_await select(order, from("a", a), timer);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  pump(ctx);
  clock.advance(4s);
  pump(ctx);
  // At 4 s the deadline is still ahead, so the timer's take gives nothing.
  EXPECT_FALSE(got);
  clock.advance(1s);
  pump(ctx);
  EXPECT_EQ(got, "timer");
  // The timer's sleep ended when it won, so it leaves no sleeper parked on the clock.
  EXPECT_EQ(clock.sleepers(), 0u);
  atx.send(1);
  EXPECT_EQ(a.size(), 1u) << "the channel's value stays for the next select";
}

}  // namespace
}  // namespace zurno::rt
