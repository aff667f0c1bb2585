/*
 * Connects the config's hooks to command execution. `run_hook` routes a hook either to
 * `spawn_command` or, for an action, to the console task. `spawn_idle_hook` subscribes to a target
 * and detaches a coroutine that calls `run_hook` on each idle report. `run_init_hook` awaits the
 * full outcome of `on_init` through `execute_and_wait`.
 */
#include "command_exec/hooks.hpp"

#include "command_exec/command_exec.hpp"
#include "runtime/runtime.hpp"

namespace zurno::command_exec {

namespace {

// Owns everything it uses, so that it outlives the runner's start-up frame.
asio::awaitable<void> idle_hook_task(task::ProcessTaskEnv env, config::Hook hook, kernel::KernelSender sender,
                                     config::Config config, rt::Receiver<bool> reports, kernel::TaskSender console) {
  // The loop ends when the channel yields nothing. A report of `true` (active) is skipped, and
  // each `false` runs the hook without waiting for it.
  while (auto active = co_await reports.recv()) {
    if (!*active) run_hook(env, hook, sender, config, console);
  }
}

}  // namespace

void run_hook(const task::ProcessTaskEnv& env, const config::Hook& hook, const kernel::KernelSender& sender,
              const config::Config& config, const kernel::TaskSender& console) {
  if (const auto* command = hook.as_command()) {
    // Cloned because `spawn_command` takes the command by value, and the same hook may run many
    // times.
    spawn_command(env, sender, config, command->clone());
  } else if (const auto* action = hook.as_action()) {
    console.send(*action);
  }
}

void spawn_idle_hook(const task::ProcessTaskEnv& env, const kernel::KernelSender& sender, const config::Config& config,
                     kernel::LocalTarget target, config::Hook hook, kernel::TaskSender console) {
  // The subscription is taken here, synchronously, before the task that reads it exists.
  auto reports = sender.subscribe(std::move(target));
  // `config` is cloned and `env` copied into the coroutine, because the task outlives this call's
  // arguments.
  auto task = idle_hook_task(env, std::move(hook), sender, config.clone(), std::move(reports), std::move(console));
  rt::spawn_detached(env.ex, std::move(task), "idle hook");
}

bool spawn_config_idle_hook(const task::ProcessTaskEnv& env, const kernel::KernelSender& sender,
                            const config::Config& config, kernel::TaskSender console) {
  if (!config.on_idle) return false;
  spawn_idle_hook(env, sender, config, kernel::LocalTarget::everything(), config.on_idle->clone(),
                  std::move(console));
  return true;
}

asio::awaitable<Result<void>> run_init_hook(const task::ProcessTaskEnv& env, const kernel::KernelSender& sender,
                                            const config::Config& config) {
  if (!config.on_init) co_return Result<void>{};
  const auto* command = config.on_init->as_command();
  // Unlike `on_idle`, an `on_init` action is refused, because only a command yields replies to
  // wait for.
  if (!command) co_return fail("zurno on_init hook is not a command");
  auto r = co_await execute_and_wait(env, sender, config, *command);
  if (!r) co_return fail(r.error().message());
  co_return Result<void>{};
}

}  // namespace zurno::command_exec
