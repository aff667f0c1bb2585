#pragma once
// Starting asynchronous tasks. A task body never dies silently: an exception that escapes it is
// logged (target lib::runtime) with the task's name.
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace zurno::rt {

// Starts `body` on `ex` and forgets it (nobody waits for its end).
void spawn_detached(asio::any_io_executor ex, asio::awaitable<void> body, std::string name);

// A wait that completes only when cancelled (quietly): the place of a source that is absent or
// not looked at in a race.
asio::awaitable<void> never();

}  // namespace zurno::rt
