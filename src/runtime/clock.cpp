/*
 * Real and manual time behind one `Clock` interface. `SystemClock` reads `steady_clock` and sleeps
 * on an asio timer, and `system_clock` shares one instance. `ManualClock` keeps its own time.
 * `sleep_until` lists a `Sleeper` under its deadline, and `set` or `advance` move the time and
 * wake every sleeper whose deadline has been reached.
 */
#include "runtime/clock.hpp"

#include <map>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zurno::rt {

namespace {

class SystemClock : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(Instant deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

struct Sleeper {
  std::mutex mutex;
  bool due = false;
  detail::WaitQueue queue;
};

struct ManualClock::State {
  mutable std::mutex mutex;
  Instant now;
  // One queue per sleeper, keyed by deadline; a sleeper's queue holds just itself.
  std::multimap<Instant, std::shared_ptr<Sleeper>> sleepers;
};

ManualClock::ManualClock() : st_(std::make_shared<State>()) { st_->now = Instant{} + std::chrono::hours(1); }

Instant ManualClock::now() const {
  std::lock_guard lock(st_->mutex);
  return st_->now;
}

asio::awaitable<void> ManualClock::sleep_until(Instant deadline) {
  auto sleeper = std::make_shared<Sleeper>();
  {
    std::lock_guard lock(st_->mutex);
    // A deadline at or before now returns at once, without listing.
    if (deadline <= st_->now) co_return;
    st_->sleepers.emplace(deadline, sleeper);
  }
  // When the coroutine frame ends (woken, cancelled or destroyed), its entry is removed, so
  // `sleepers()` counts only live waits. The search goes by pointer because several sleepers can
  // share a deadline. If `set` already erased the entry, it finds nothing.
  struct Unlist {
    std::shared_ptr<State> st;
    Sleeper* s;
    ~Unlist() {
      std::lock_guard lock(st->mutex);
      for (auto it = st->sleepers.begin(); it != st->sleepers.end(); ++it)
        if (it->second.get() == s) {
          st->sleepers.erase(it);
          break;
        }
    }
  } unlist{st_, sleeper.get()};
  co_await detail::async_wait(sleeper, &Sleeper::queue, [](Sleeper& s) { return s.due; },
                              asio::use_awaitable);
}

void ManualClock::set(Instant t) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard lock(st_->mutex);
    st_->now = t;
    // With sleepers at now+5s and now+10s, setting now+7s wakes only the first.
    while (!st_->sleepers.empty() && st_->sleepers.begin()->first <= t) {
      due.push_back(st_->sleepers.begin()->second);
      st_->sleepers.erase(st_->sleepers.begin());
    }
  }
  // Each sleeper is marked due under its own mutex before its waiters are taken, so a wait that
  // checks afterwards completes at once.
  for (auto& s : due) {
    std::vector<detail::WakeFn> wake;
    {
      std::lock_guard lock(s->mutex);
      s->due = true;
      wake = s->queue.take_all();
    }
    detail::wake_all(std::move(wake));
  }
}

void ManualClock::advance(Duration d) { set(now() + d); }

size_t ManualClock::sleepers() const {
  std::lock_guard lock(st_->mutex);
  return st_->sleepers.size();
}

}  // namespace zurno::rt
