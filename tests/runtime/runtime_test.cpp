/*
 * Tests the runtime's parts one at a time: a keyed DelayQueue, a ManualClock whose sleepers wake
 * only when it is advanced by hand, the BlockingPool that runs jobs off the event loop, a
 * SignalStream, and spawn_detached's logging. The pool tests build the pool with
 * testing::rationed_threads, a starter that grants only a set number of threads and counts the
 * requests in asked. A Gate holds jobs running until the test opens it, so worker counts can be
 * checked while jobs are still in flight.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "logging/logging.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"
#include "runtime/delay_queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal_stream.hpp"
#include "support/refusing_starter.hpp"

namespace zurno::rt {
namespace {

using namespace std::chrono_literals;

TEST(DelayQueue, PopsInDeadlineOrderAndReplacesPerKey) {
  DelayQueue<uint64_t> q;
  Instant t0{};
  q.insert(1, t0 + 5s, 10);
  q.insert(2, t0 + 1s, 20);
  q.insert(3, t0 + 1s, 30);
  q.insert(1, t0 + 2s, 11);  // replaces key 1's entry
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.next_deadline(), t0 + 1s);
  // Nothing is due at t0, since the earliest deadline is t0+1s.
  EXPECT_FALSE(q.pop_expired(t0));
  // With every deadline passed, entries pop by deadline: keys 2 and 3 at 1s, then key 1 at its
  // replacement deadline of 2s with generation 11, not at 5s with 10.
  auto a = q.pop_expired(t0 + 10s);
  auto b = q.pop_expired(t0 + 10s);
  auto c = q.pop_expired(t0 + 10s);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(std::tie(a->key, a->generation), std::make_tuple(2u, 20u));
  EXPECT_EQ(std::tie(b->key, b->generation), std::make_tuple(3u, 30u));
  EXPECT_EQ(std::tie(c->key, c->generation), std::make_tuple(1u, 11u));
  EXPECT_TRUE(q.empty());
  q.insert(4, t0, 1);
  // remove drops the entry by key, which leaves the queue with no deadline at all.
  q.remove(4);
  EXPECT_FALSE(q.next_deadline());
}

TEST(ManualClock, SleepersWakeOnlyWhenTimeReachesThem) {
  asio::io_context ctx;
  ManualClock clock;
  std::vector<int> woke;
  for (int i : {3, 1, 2})
    asio::co_spawn(ctx, [&, i]() -> asio::awaitable<void> {
      co_await clock.sleep_for(std::chrono::seconds(i));
      woke.push_back(i);
    }, asio::detached);
  // The first poll lets all three coroutines register their sleeps before any time passes.
  ctx.poll();
  EXPECT_EQ(clock.sleepers(), 3u);
  // At 1.5s only the 1s sleeper is due; the 2s and 3s sleepers stay suspended.
  clock.advance(1500ms);
  ctx.poll();
  EXPECT_EQ(woke, (std::vector<int>{1}));
  // A jump past every deadline wakes the rest in deadline order, not in the spawn order 3, 1, 2.
  clock.advance(10s);
  ctx.run_for(5s);
  EXPECT_EQ(woke, (std::vector<int>{1, 2, 3}));
}

TEST(BlockingPool, RunsOffTheLoopAndCarriesResultsAndExceptions) {
  asio::io_context ctx;
  std::thread::id loop_thread = std::this_thread::get_id(), worker;
  int value = 0;
  std::string error;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    value = co_await blocking_pool().run([&] {
      worker = std::this_thread::get_id();
      return 41 + 1;
    });
    // After the job, the coroutine resumes on the loop thread, not on the worker.
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    try {
      // An exception thrown by the job is rethrown at the co_await.
      co_await blocking_pool().run([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::exception& e) {
      error = e.what();
    }
  }, asio::detached);
  ctx.run_for(10s);
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, loop_thread);
  EXPECT_EQ(error, "disk on fire");
}

TEST(BlockingPool, DestroysTheJobOnceWithWhatItOwns) {
  asio::io_context ctx;
  auto owned = std::make_shared<std::string>("held");
  size_t size = 0;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto job = [owned] { return owned->size(); };
    size = co_await blocking_pool().run(std::move(job));
  }, asio::detached);
  ctx.run_for(10s);
  EXPECT_EQ(size, 4u);
  // The job's copy of owned is destroyed after it runs, leaving only the test's reference.
  EXPECT_EQ(owned.use_count(), 1);
}

// A gate the test opens; a job waiting on it gives up after a bound instead of hanging the test.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    // The predicate form checks open_ before it blocks, so an open() that came earlier is not
    // missed.
    return cv_.wait_for(lock, 10s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(BlockingPool, WithNoThreadToBeHadEachJobRunsOnTheCallingThreadAndIsAnswered) {
  // Every thread is refused, so run and spawn fall back to running the job on the calling thread,
  // here the loop thread; results, exceptions and spawned jobs must still arrive.
  auto threads = testing::rationed_threads(0);
  BlockingPool pool(4, threads.starter);
  asio::io_context ctx;
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::thread::id worker, spawned_on;
  int value = 0;
  std::string error;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    value = co_await pool.run([&] {
      worker = std::this_thread::get_id();
      return 41 + 1;
    });
    try {
      co_await pool.run([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::exception& e) {
      error = e.what();
    }
    pool.spawn([&] { spawned_on = std::this_thread::get_id(); });
  }, asio::detached);
  ctx.run_for(10s);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(worker, loop_thread);
  EXPECT_EQ(error, "disk on fire");
  EXPECT_EQ(spawned_on, loop_thread);
  EXPECT_EQ(pool.workers(), 0u);
  EXPECT_GE(threads.asked->load(), 1) << "the pool never asked for a thread";
}

// One thread is had, every later one refused: the jobs queue for it, the pool asks again for each
// job that finds no idle worker, and shutdown still runs what was queued.
TEST(BlockingPool, ARefusedThreadLeavesItsJobToTheWorkersRunning) {
  // The first spawn gets the single thread, which then blocks on the gate. Each of the five later
  // spawns finds no idle worker, asks and is refused, so asked reaches 1+5 = 6 while workers stays
  // 1.
  auto threads = testing::rationed_threads(1);
  BlockingPool pool(4, threads.starter);
  Gate gate;
  std::mutex mu;
  std::vector<std::thread::id> ran_on;
  auto record = [&] {
    std::lock_guard lock(mu);
    ran_on.push_back(std::this_thread::get_id());
  };
  pool.spawn([&] {
    gate.wait();
    record();
  });
  for (int i = 0; i < 5; ++i) pool.spawn(record);
  EXPECT_EQ(threads.asked->load(), 6);
  EXPECT_EQ(pool.workers(), 1u);
  gate.open();
  // Shutdown runs the queued jobs on the one worker before it returns, so all six ran on the same
  // thread, which is not the test thread.
  pool.shutdown();
  ASSERT_EQ(ran_on.size(), 6u);
  for (auto id : ran_on) EXPECT_EQ(id, ran_on.front());
  EXPECT_NE(ran_on.front(), std::this_thread::get_id());
  pool.spawn(record);  // after the end: never run
  EXPECT_EQ(ran_on.size(), 6u);
}

TEST(BlockingPool, StartsAWorkerOnlyForAJobThatFindsNoneIdleAndNoMoreThanItsCap) {
  auto threads = testing::rationed_threads(100);
  BlockingPool pool(3, threads.starter);
  EXPECT_EQ(pool.workers(), 0u) << "a pool nobody used started threads";
  Gate gate;
  std::mutex mu;
  std::condition_variable entered;
  int waiting = 0, done = 0;
  std::set<std::thread::id> ran_on;
  // Each of the first three jobs finds no idle worker and starts one. The fourth and fifth find
  // the cap of 3 reached and queue, so asked is 3 although 100 threads could be had.
  for (int i = 0; i < 5; ++i)
    pool.spawn([&] {
      {
        std::lock_guard lock(mu);
        ++waiting;
        entered.notify_all();
      }
      gate.wait();
      std::lock_guard lock(mu);
      ran_on.insert(std::this_thread::get_id());
      ++done;
    });
  EXPECT_EQ(pool.workers(), 3u);
  EXPECT_EQ(threads.asked->load(), 3);
  {
    // Each worker holds a job before any ends: every worker is seen to run one.
    std::unique_lock lock(mu);
    EXPECT_TRUE(entered.wait_for(lock, 10s, [&] { return waiting == 3; }));
  }
  gate.open();
  pool.shutdown();
  EXPECT_EQ(done, 5);
  // waiting reaches 5 only because the two queued jobs entered once workers freed up after the
  // gate opened.
  EXPECT_EQ(waiting, 5);
  EXPECT_EQ(ran_on.size(), 3u);
  EXPECT_FALSE(ran_on.contains(std::this_thread::get_id()));
}

TEST(SignalStream, DeliversSignalsRaisedBeforeTheWait) {
  asio::io_context ctx;
  // SIGUSR1 is raised before any coroutine awaits next(), so the stream must hold the signal until
  // the later wait takes it.
  auto stream = SignalStream::create(ctx.get_executor(), {SIGUSR1});
  ASSERT_TRUE(stream);
  ::raise(SIGUSR1);
  int got = 0;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { got = co_await stream->next(); }, asio::detached);
  ctx.run_for(10s);
  EXPECT_EQ(got, SIGUSR1);
}

TEST(Runtime, SpawnDetachedLogsAnEscapedException) {
  // Only Error-level lines are captured; the expected line carries the name passed to
  // spawn_detached and the exception's message.
  logging::Capture capture(logging::Level::Error);
  asio::io_context ctx;
  spawn_detached(ctx.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // co_return makes the lambda a coroutine, so the throw happens inside the spawned task during
    // run_for rather than at the call.
    co_return;
  }(), "web");
  ctx.run_for(5s);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"ERROR [lib::runtime] Task web ended with an exception: boom"}));
}

}  // namespace
}  // namespace zurno::rt
