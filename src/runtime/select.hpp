#pragma once
// The actor idiom, written once: race pure waits, then take without blocking.
//
// An actor (the kernel loop, a process task, a connection, an attach session, the console) waits
// on several sources at once: channels, a pseudo-terminal, timers. `select` looks at each
// source's `take`, which takes a value without blocking or finds nothing, beginning where its
// `SelectOrder` says and wrapping round; the first value found is the result. When no source has
// one, it races the sources' `wait`s and looks again. A wait takes nothing, so the waits that
// lose the race (asio cancels them) lose no message and no bytes, as a raced `recv()` or
// `read()` would.
//
// Threads: runs on the awaiting actor's coroutine; every take and wait runs there too, so a
// source may touch its actor's state without a lock.
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace zurno::rt {

// Where each pass of a select begins looking: always at the first source (a priority order), or
// at one chosen at random with equal chance, so that a source that is always ready cannot starve
// the others.
class SelectOrder {
 public:
  static SelectOrder fixed() { return SelectOrder(std::nullopt); }
  // Seeds come from one generator per thread, itself seeded once: a random device opened for each
  // of many thousands of tasks costs more than their selects.
  static SelectOrder random() {
    thread_local std::minstd_rand seeds(std::random_device{}());
    return SelectOrder(uint32_t(seeds()));
  }
  static SelectOrder random(uint32_t seed) { return SelectOrder(seed); }

  size_t first(size_t n) {
    if (!rng_ || n < 2) return 0;
    return std::uniform_int_distribution<size_t>(0, n - 1)(*rng_);
  }

 private:
  explicit SelectOrder(std::optional<uint32_t> seed) {
    if (seed) rng_.emplace(*seed);
  }
  std::optional<std::minstd_rand> rng_;
};

// One source. `take()` returns a `std::optional<T>` without blocking; `wait()` returns an
// `asio::awaitable<void>` that completes once `take` may find something, and takes nothing
// itself. A source that is not `enabled` is neither looked at nor waited for (a timer with no
// deadline, a listener while paused). A wait that completes for good while its take finds nothing
// (the wait of a closed channel) would make the select spin: such a source's take yields a value
// that says so, or the source is disabled.
template <class Take, class Wait>
struct Source {
  Take take;
  Wait wait;
  bool enabled = true;
};

template <class Take, class Wait>
Source<Take, Wait> source(Take take, Wait wait, bool enabled = true) {
  return {std::move(take), std::move(wait), enabled};
}

namespace detail {

// Completes when the first of `waits` completes and the others have been cancelled. The one place
// that uses asio's awaitable operators (see select.cpp).
asio::awaitable<void> race(std::span<asio::awaitable<void>> waits);

template <class S>
using TakenOf = typename std::invoke_result_t<decltype(std::declval<S&>().take)&>::value_type;

template <class T, class S>
std::optional<T> take_from(void* source) {
  auto& s = *static_cast<S*>(source);
  if (!s.enabled) return std::nullopt;
  return s.take();
}

}  // namespace detail

// The first value a source yields. At least one source must be enabled.
template <class First, class... Rest>
asio::awaitable<detail::TakenOf<First>> select(SelectOrder& order, First first, Rest... rest) {
  using T = detail::TakenOf<First>;
  static_assert((std::is_same_v<T, detail::TakenOf<Rest>> && ...), "every source takes the same type");
  constexpr size_t n = 1 + sizeof...(Rest);
  assert(first.enabled || (rest.enabled || ...));
  std::array<void*, n> sources{&first, &rest...};
  constexpr std::array<std::optional<T> (*)(void*), n> takes{&detail::take_from<T, First>,
                                                             &detail::take_from<T, Rest>...};
  for (;;) {
    size_t start = order.first(n);
    for (size_t k = 0; k < n; ++k) {
      size_t i = (start + k) % n;
      if (auto v = takes[i](sources[i])) co_return std::move(*v);
    }
    std::vector<asio::awaitable<void>> waits;
    waits.reserve(n);
    if (first.enabled) waits.push_back(first.wait());
    ((rest.enabled ? waits.push_back(rest.wait()) : void()), ...);
    co_await detail::race(waits);
  }
}

}  // namespace zurno::rt
