#pragma once
// The runner's task 1, `@zurno/console`: the console's registration with the runner's own
// command execution, to register directly in the kernel before its loop runs.
#include <memory>

#include <asio/any_io_executor.hpp>

#include "config/config.hpp"
#include "console/app.hpp"
#include "kernel/kernel_message.hpp"
#include "task/process_task.hpp"

namespace zurno::server {

console::ConsoleRegistration console_task_registration(kernel::TaskId id, const task::ProcessTaskEnv& env,
                                                       std::shared_ptr<const config::Config> config);

}  // namespace zurno::server
