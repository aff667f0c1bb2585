#pragma once
// Starting an operating-system thread where the system may refuse one: a process or thread limit
// (`ulimit -u`, a container's pids limit) or an address-space limit with no room for its stack.
// A refusal is an error value its caller acts on (fewer workers, the work inline, a clear failure),
// never an exception that leaves threads already started waiting for a stop nobody sends.
#include <functional>
#include <thread>

#include "error/error.hpp"

namespace zurno::rt {

// How a thread is started: `start_thread` in the program, a refusing stand-in in tests.
using ThreadStarter = std::function<Result<std::jthread>(std::function<void()> body)>;

// A thread running `body`, or the system's reason ("Resource temporarily unavailable (os error 11)").
Result<std::jthread> start_thread(std::function<void()> body);

}  // namespace zurno::rt
