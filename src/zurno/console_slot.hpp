#pragma once
// The runner's task 1, `@zurno/console`. The terminal UI that will live here is built elsewhere;
// until it is, the runner registers this stand-in at the console's place with the console's
// registration (reserved space, path `console`, a 24 by 80 screen without scrollback) and the
// console's answers to the kernel: ready as soon as it is started, exited with code 0 when
// stopped or killed, nothing to carry when frozen. It draws nothing and takes no input.
#include <asio/any_io_executor.hpp>

#include "kernel/kernel_message.hpp"

namespace zurno::server {

struct ConsoleSlot {
  kernel::TaskRegistration reg;
  kernel::TaskSpawner spawner;
};

// The registration and spawner to register directly in the kernel before its loop runs.
ConsoleSlot console_task_registration(asio::any_io_executor ex);

}  // namespace zurno::server
