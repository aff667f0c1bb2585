/*
 * Starts detached tasks whose escaping exceptions are logged, and keeps one lazily built blocking
 * pool of 4 threads for the whole process. built_pool records that pool once it exists, so
 * shutdown_blocking_pool acts only after blocking_pool() has run. It also wraps an asio signal_set
 * as a signal stream and supplies a wait that ends only by cancellation.
 */
#include "runtime/runtime.hpp"

#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "error/os_error.hpp"
#include "logging/logging.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/signal_stream.hpp"

namespace zurno::rt {

void spawn_detached(asio::any_io_executor ex, asio::awaitable<void> body, std::string name) {
  // Rethrown only to recover the message of the exception that ended the task.
  asio::co_spawn(ex, std::move(body), [name = std::move(name)](std::exception_ptr err) {
    if (!err) return;
    try {
      std::rethrow_exception(err);
    } catch (const std::exception& e) {
      ZLOG_ERROR("lib::runtime", "Task {} ended with an exception: {}", name, e.what());
    } catch (...) {
      ZLOG_ERROR("lib::runtime", "Task {} ended with an exception", name);
    }
  });
}

namespace {
// Stays null until blocking_pool() first runs, so shutting down never builds a pool.
std::atomic<BlockingPool*> built_pool{nullptr};
}  // namespace

BlockingPool& blocking_pool() {
  static BlockingPool* const pool = [] {
    static BlockingPool p(4);
    built_pool.store(&p);
    return &p;
  }();
  return *pool;
}

void shutdown_blocking_pool() {
  if (BlockingPool* pool = built_pool.load()) pool->shutdown();
}

Result<SignalStream> SignalStream::create(asio::any_io_executor ex, std::span<const int> signals) {
  auto set = std::make_unique<asio::signal_set>(ex);
  for (int sig : signals) {
    std::error_code ec;
    set->add(sig, ec);
    // The first signal that fails to register ends creation, and the set is dropped together with
    // the signals already added.
    if (ec) return fail(os_error(ec));
  }
  return SignalStream(std::move(set));
}

asio::awaitable<int> SignalStream::next() {
  co_return co_await set_->async_wait(asio::use_awaitable);
}

void SignalStream::cancel() { set_->cancel(); }

asio::awaitable<void> never() {
  // A deadline at the largest time point never arrives, so only cancellation ends the wait;
  // redirect_error turns that abort into a quiet return.
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace zurno::rt
