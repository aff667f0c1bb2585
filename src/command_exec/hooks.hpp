#pragma once
// Hooks: what runs when the runner reaches a point of its life. `on_init` runs once after the
// tasks are registered and the start waits for its replies; `on_idle` runs each time the watched
// tasks go quiet (none starting, running, ready, stopping or in back-off), on a detached idle
// hook task that owns its own copy of the config and never waits for a hook's outcome.
#include <asio/awaitable.hpp>

#include "config/config.hpp"
#include "config/hook.hpp"
#include "error/error.hpp"
#include "kernel/kernel_message.hpp"
#include "kernel/target.hpp"
#include "task/process_task.hpp"

namespace zurno::command_exec {

// Runs one hook without waiting for its outcome: a command through `spawn_command`, an action
// sent to the console task (a console that is gone drops it).
void run_hook(const task::ProcessTaskEnv& env, const config::Hook& hook, const kernel::KernelSender& sender,
              const config::Config& config, const kernel::TaskSender& console);

// Subscribes to `target` and spawns the idle hook task on `env`'s executor: each change from active to idle
// runs `hook`; the task ends when the kernel drops its subscriptions. Returns at once.
void spawn_idle_hook(const task::ProcessTaskEnv& env, const kernel::KernelSender& sender, const config::Config& config,
                     kernel::LocalTarget target, config::Hook hook, kernel::TaskSender console);

// The runner's idle hook: with `on_idle` set, `spawn_idle_hook` over every task of the default
// space (never the runner's own, so the console keeps nothing active); without it, nothing is
// subscribed or spawned. True when the hook task was spawned.
bool spawn_config_idle_hook(const task::ProcessTaskEnv& env, const kernel::KernelSender& sender,
                            const config::Config& config, kernel::TaskSender console);

// Runs the config's `on_init`, when there is one, and waits for every reply. An action there
// fails with "zurno on_init hook is not a command"; a failed command with its error's text.
// The arguments must outlive the await.
asio::awaitable<Result<void>> run_init_hook(const task::ProcessTaskEnv& env, const kernel::KernelSender& sender,
                                            const config::Config& config);

}  // namespace zurno::command_exec
