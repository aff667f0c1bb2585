/*
 * Builds the console task's registration: a base placed in the reserved task space under the path
 * "console", and a context whose key lookup is built once from the config's keymap.
 */
#include "server/console_slot.hpp"

#include "command_exec/command_exec.hpp"

namespace zurno::server {

console::ConsoleRegistration console_task_registration(kernel::TaskId id, const task::ProcessTaskEnv& env,
                                                       std::shared_ptr<const config::Config> config) {
  kernel::TaskRegistration base;
  base.space = kernel::TaskSpaceId::reserved();
  base.path = kernel::TaskPath::parse("console").value();
  console::ConsoleContext ctx;
  ctx.ex = env.ex;
  ctx.keys = std::make_shared<const console::KeyLookup>(console::build_key_lookup(config->keymap));
  ctx.config = config;
  // The lambda holds copies of env and the config pointer, so commands run after this function
  // returns still reach both.
  ctx.run_command = [env, config](const kernel::KernelSender& sender, command::Command command) {
    command_exec::spawn_command(env, sender, *config, std::move(command));
  };
  return console::console_task_registration(id, std::move(base), std::move(ctx));
}

}  // namespace zurno::server
