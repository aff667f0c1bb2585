#include "runtime/select.hpp"

// g++ 12 misreads asio's coroutine frame allocator inside the awaitable operators as a
// mismatched new and delete (a false positive). Every actor races through `race` below, so the
// warning is silenced in this file only.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <asio/experimental/awaitable_operators.hpp>

namespace zurno::rt::detail {

asio::awaitable<void> race(std::span<asio::awaitable<void>> waits) {
  using namespace asio::experimental::awaitable_operators;
  if (waits.size() == 1) {
    co_await std::move(waits[0]);
  } else {
    co_await (std::move(waits[0]) || race(waits.subspan(1)));
  }
}

}  // namespace zurno::rt::detail
