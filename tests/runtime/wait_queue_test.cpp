#include "runtime/wait_queue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

namespace zurno::rt {
namespace {

// Alive while the coroutine that holds it is.
struct Sentinel {
  std::shared_ptr<bool> gone = std::make_shared<bool>(false);
  Sentinel() = default;
  Sentinel(Sentinel&& o) noexcept : gone(o.gone) { o.gone = nullptr; }
  ~Sentinel() {
    if (gone) *gone = true;
  }
};

// A coroutine that owns the channel it waits on holds itself through its parked wait: only the
// end of its context frees it (and what it owns).
TEST(ParkedWaits, EndWithTheirContextAndFreeTheCoroutinesThatOwnTheirQueues) {
  std::shared_ptr<bool> channel_waiter_gone, sleeper_gone;
  std::optional<Sender<int>> keep_open;
  auto clock = std::make_shared<ManualClock>();
  {
    asio::io_context io;
    auto [tx, rx] = unbounded<int>();
    keep_open = std::move(tx);  // outlives the context: the wait cannot end by a close
    Sentinel a, b;
    channel_waiter_gone = a.gone;
    sleeper_gone = b.gone;
    asio::co_spawn(
        io,
        [](Receiver<int> rx, Sentinel) -> asio::awaitable<void> { (void)co_await rx.recv(); }(std::move(rx), std::move(a)),
        asio::detached);
    asio::co_spawn(
        io,
        [](std::shared_ptr<ManualClock> clock, Sentinel) -> asio::awaitable<void> {
          co_await clock->sleep_for(std::chrono::hours(1));
        }(clock, std::move(b)),
        asio::detached);
    io.poll();
    EXPECT_FALSE(*channel_waiter_gone);
    EXPECT_FALSE(*sleeper_gone);
  }
  EXPECT_TRUE(*channel_waiter_gone);
  EXPECT_TRUE(*sleeper_gone);
  EXPECT_FALSE(keep_open->send(1)) << "the receiver went with its coroutine";
}

}  // namespace
}  // namespace zurno::rt
