#pragma once
// A thread starter that starts the first `allowed` threads and refuses every later one, as a
// process or address-space limit does.
#include <cerrno>

#include <atomic>
#include <memory>

#include "runtime/thread_start.hpp"

namespace zurno::testing {

struct Rationed {
  rt::ThreadStarter starter;
  std::shared_ptr<std::atomic<int>> asked;  // starts asked for, refused ones included
};

inline Rationed rationed_threads(int allowed) {
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto starter = [allowed, asked](std::function<void()> body) -> Result<std::jthread> {
    if (asked->fetch_add(1) >= allowed) return fail(Error::os(EAGAIN));
    return rt::start_thread(std::move(body));
  };
  return {starter, asked};
}

}  // namespace zurno::testing
