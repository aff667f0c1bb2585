#pragma once
// Legacy mode's entry: the earlier `wimsel` command line run in one process on the user's
// terminal. The kernel (without a task saver), the console task, the processes as tasks, the
// optional remote-control server, the runner's own connection code and the attach client all run
// here; the attach client and the connection code talk through two in-memory pipes of 8 KiB
// instead of a socket. Nothing is written to the runtime directory and nothing outlives the
// process: when the attach client ends, every process is stopped before `wimsel_main` returns.
//
// Threads: `wimsel_main` is one task on the runtime's thread; every task it starts runs there
// too, except the attach client's terminal input thread.
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "error/error.hpp"

namespace zurno::legacy {

// `args`: the program name (`wimsel`), then the legacy arguments. Returns the exit status the
// parser chose (help, version, usage error: already printed) or 0; an error is the run's failure.
asio::awaitable<Result<int>> wimsel_main(std::vector<std::string> args);

}  // namespace zurno::legacy
