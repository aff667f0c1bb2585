#pragma once
// Parking of asynchronous waiters for the runtime's own primitives (channels, reply cells, the
// manual clock). A waiter is parked under its owner's mutex and later completed exactly once:
// with success when woken, with operation_aborted when its cancellation slot fires. Completion
// always runs on the waiter's own executor, never inside the waker's call.
// A parked waiter owns the coroutine that waits, which often owns the primitive it waits on: a cycle
// that nothing else breaks. So each queue is made known to the execution context of its waiters,
// which drops (destroys, without resuming) whatever is still parked there when it is destroyed, as
// it does for its own pending operations.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace zurno::rt::detail {

using WakeFn = std::move_only_function<void(std::error_code)>;

class WaitQueue {
 public:
  uint64_t add(WakeFn fn) {
    uint64_t id = next_++;
    waiters_.emplace_back(id, std::move(fn));
    return id;
  }
  std::optional<WakeFn> remove(uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
      if (it->first == id) {
        WakeFn fn = std::move(it->second);
        waiters_.erase(it);
        return fn;
      }
    return std::nullopt;
  }
  std::optional<WakeFn> take_one() {
    if (waiters_.empty()) return std::nullopt;
    WakeFn fn = std::move(waiters_.front().second);
    waiters_.pop_front();
    return fn;
  }
  std::vector<WakeFn> take_all() {
    std::vector<WakeFn> out;
    out.reserve(waiters_.size());
    for (auto& w : waiters_) out.push_back(std::move(w.second));
    waiters_.clear();
    return out;
  }
  bool empty() const { return waiters_.empty(); }
  // True the first time a waiter of `ctx` parks here (then the queue is to be tracked there).
  bool first_in(asio::execution_context& ctx) { return std::exchange(tracked_in_, &ctx) != &ctx; }

 private:
  std::list<std::pair<uint64_t, WakeFn>> waiters_;  // nothing allocated while none waits
  uint64_t next_ = 0;
  asio::execution_context* tracked_in_ = nullptr;
};

// Called once per queue and context: at the context's destruction, `drain` takes what is still
// parked (if `owner` is still alive) and the waiters are destroyed.
void track_parked(asio::execution_context& ctx, std::weak_ptr<void> owner,
                  std::function<std::vector<WakeFn>()> drain);

// Waits until `ready(state)` holds, checked under `state->mutex`. `State` must have a
// `std::mutex mutex`; `queue` names the member WaitQueue the waiter parks on. Whoever makes the
// condition true must wake the queue (after releasing the mutex).
template <class State, class Ready, class Token>
auto async_wait(std::shared_ptr<State> state, WaitQueue State::*queue, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [state = std::move(state), queue, ready = std::move(ready)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(state->mutex);
        if (ready(*state)) {
          lock.unlock();
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}); });
          return;
        }
        // Keeps the executor's context running while the waiter is parked.
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        WakeFn wake = [h = std::move(handler), work, slot](std::error_code ec) mutable {
          asio::post(work, [h = std::move(h), slot, ec]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec);
          });
        };
        uint64_t id = (state.get()->*queue).add(std::move(wake));
        asio::execution_context& ctx = asio::query(ex, asio::execution::context);
        if ((state.get()->*queue).first_in(ctx)) {
          track_parked(ctx, state, [weak = std::weak_ptr<State>(state), queue] {
            auto st = weak.lock();
            if (!st) return std::vector<WakeFn>{};
            std::lock_guard guard(st->mutex);
            return (st.get()->*queue).take_all();
          });
        }
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<State>(state), queue, id](asio::cancellation_type) {
            auto st = weak.lock();
            if (!st) return;
            std::optional<WakeFn> fn;
            {
              std::lock_guard guard(st->mutex);
              fn = (st.get()->*queue).remove(id);
            }
            if (fn) (*fn)(asio::error::operation_aborted);
          });
        }
      },
      token);
}

inline void wake_all(std::vector<WakeFn> waiters) {
  for (auto& w : waiters) w(std::error_code{});
}

}  // namespace zurno::rt::detail
