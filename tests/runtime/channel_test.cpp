/*
 * Exercises the channel types: unbounded and bounded multi-sender channels and a oneshot reply
 * cell, each driven on an asio io_context by coroutines spawned through run_coro. Destroying the
 * last sender closes a channel, and recv then yields an empty optional, but only after every
 * buffered value is drained. The tests also cover sends from many threads, suspension of a full
 * bounded channel, and racing wait() against a ManualClock sleep.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include "runtime/clock.hpp"

namespace zurno::rt {
namespace {

using namespace std::chrono_literals;

// The completion handler rethrows any exception, so a failure inside a coroutine escapes from
// ctx.run_for or poll instead of being dropped, as asio::detached would do.
template <class F>
void run_coro(asio::io_context& ctx, F f) {
  asio::co_spawn(ctx, std::move(f), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

TEST(Channel, UnboundedKeepsOrderAndClosesOnlyAfterDrain) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded<int>();
  // The five values are buffered before any receiver runs; the block below then destroys the only
  // sender, yet recv must hand over all five before it reports close.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i));
  { auto drop = std::move(tx); }
  std::vector<int> got;
  bool saw_close = false;
  run_coro(ctx, [&]() -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
    saw_close = true;
  });
  ctx.run_for(5s);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(saw_close);
}

TEST(Channel, SendFailsOnceReceiverIsGoneAndDropsBufferedValues) {
  auto [tx, rx] = unbounded<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(7);
  ASSERT_TRUE(tx.send(value));
  // The buffered copy holds the second reference; destroying the receiver frees it, which drops
  // the count back to one.
  EXPECT_EQ(value.use_count(), 2);
  { auto drop = std::move(rx); }
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_TRUE(tx.is_closed());
  // The sender sees the closed state without trying a send, and a later send returns false instead
  // of buffering.
  EXPECT_FALSE(tx.send(value));
}

TEST(Channel, SendsFromManyThreadsAllArrive) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded<int>();
  constexpr int kThreads = 4, kEach = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([tx = tx, t] {
      for (int i = 0; i < kEach; ++i) tx.send(t * kEach + i);
    });
  { auto drop = std::move(tx); }
  long long sum = 0;
  int count = 0;
  run_coro(ctx, [&]() -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) {
      sum += *v;
      ++count;
    }
  });
  ctx.run_for(10s);
  // The receiving loop ends only once every sender copy is gone, so the threads have finished
  // their sends by the time run_for returns.
  for (auto& t : threads) t.join();
  const long long n = kThreads * kEach;
  EXPECT_EQ(count, n);
  // With n = 40000 distinct values 0..39999, the sum is 40000*39999/2 = 799980000; a lost or
  // duplicated value changes either the count or the sum.
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(Channel, BoundedSendSuspendsWhileFull) {
  asio::io_context ctx;
  auto [tx, rx] = bounded<int>(2);
  std::vector<int> sent;
  // The coroutine owns a sender copy; with capacity 2, the first poll completes the sends of 0 and
  // 1 and suspends on 2.
  run_coro(ctx, [&, tx = tx]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      co_await tx.send(i);
      sent.push_back(i);
    }
  });
  ctx.poll();
  EXPECT_EQ(sent.size(), 2u);
  // Taking 0 frees one slot, so the next poll completes the send of 2 and suspends again on 3.
  EXPECT_EQ(rx.try_recv(), 0);
  ctx.poll();
  EXPECT_EQ(sent.size(), 3u);
  { auto drop = std::move(tx); }
  std::vector<int> got;
  run_coro(ctx, [&]() -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
  });
  // The sends of 3 and 4 complete as the receiver drains; the coroutine's sender copy dies when it
  // finishes, which closes the channel and ends the loop.
  ctx.run_for(5s);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Channel, ReplyCellDroppedUnansweredReadsClosed) {
  asio::io_context ctx;
  auto [reply, wait] = oneshot<int>();
  std::optional<std::optional<int>> got;
  // While the receiver is suspended, got stays empty. Destroying the reply end unanswered resumes
  // it with an empty inner optional, which tells a close apart from having no result yet.
  run_coro(ctx, [&]() -> asio::awaitable<void> { got = co_await wait.recv(); });
  ctx.poll();
  EXPECT_FALSE(got.has_value());
  { auto drop = std::move(reply); }
  ctx.run_for(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());

  auto [reply2, wait2] = oneshot<int>();
  EXPECT_TRUE(reply2.send(42));
  // A value sent first is read synchronously by recv_blocking within the one-second bound.
  EXPECT_EQ(wait2.recv_blocking(1s), 42);
}

TEST(Channel, WaitRacedWithTimerLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx;
  auto clock = std::make_shared<ManualClock>();
  auto [tx, rx] = unbounded<int>();
  int timeouts = 0;
  std::vector<int> got;
  run_coro(ctx, [&]() -> asio::awaitable<void> {
    while (got.size() < 3) {
      // The || operator yields a variant: index 0 means wait() saw values, index 1 means the timer
      // fired first. wait() takes nothing itself; values are taken only by try_recv.
      auto which = co_await (rx.wait() || clock->sleep_for(1s));
      if (which.index() == 1) {
        ++timeouts;
        continue;
      }
      while (auto v = rx.try_recv()) got.push_back(*v);
    }
  });
  ctx.poll();
  // Advancing the clock by the full second fires the only sleeper, counting one timeout; the loop
  // then starts a fresh race.
  clock->advance(1s);
  ctx.poll();
  EXPECT_EQ(timeouts, 1);
  tx.send(1);
  ctx.poll();
  tx.send(2);
  tx.send(3);
  ctx.run_for(5s);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  // Every race won by wait() must cancel its sleep, so no sleeper may remain registered once the
  // loop ends.
  EXPECT_EQ(clock->sleepers(), 0u);
}

}  // namespace
}  // namespace zurno::rt
