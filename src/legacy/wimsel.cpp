/*
 * Runs legacy mode from the command line to the end of the session. The arguments either end the
 * run at once (help, version, usage error, or one control event sent to a running server) or lead
 * to a full start: logging, the child reaper, a kernel with the console task, the optional control
 * server, the configured tasks and hooks, and one in-process connection. The attach client writes
 * into `to_server` and reads `to_client`, and `serve_client` uses the opposite ends. When the
 * client returns, the listener is closed and `stop_kernel` runs before the client's status becomes
 * the exit status.
 */
#include "legacy/wimsel.hpp"

#include <unistd.h>

#include <asio/this_coro.hpp>

#include "attach_client/attach_client.hpp"
#include "cli/cli_tree.hpp"
#include "cli/output.hpp"
#include "command_exec/hooks.hpp"
#include "kernel/kernel.hpp"
#include "legacy/ctl.hpp"
#include "legacy/legacy_plan.hpp"
#include "logging/log_file.hpp"
#include "process/unix_processes_waiter.hpp"
#include "protocol/mem_pipe.hpp"
#include "runtime/runtime.hpp"
#include "server/console_slot.hpp"
#include "server/server.hpp"
#include "task/config_tasks.hpp"

// g++ 12 misreads asio's coroutine frame allocator in awaitable functions (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zurno::legacy {

namespace {

// Stops everything the run started: the kernel's tasks (each with its stop method), the kernel
// loop, then the child reaper.
asio::awaitable<void> stop_kernel(const kernel::KernelSender& sender, rt::Receiver<bool>& kernel_done) {
  // The reaper is uninitialised only after the kernel loop reports that it is done, so tasks that
  // are still stopping can still have their children reaped.
  sender.send(kernel::KernelMsg::Down{});
  (void)co_await kernel_done.recv();
  log_err(process::UnixProcessWaiter::uninit());
}

}  // namespace

asio::awaitable<Result<int>> wimsel_main(std::vector<std::string> args) {
  auto parsed = parse_legacy_args(args);
  // The parser has already chosen the text, the stream and the status; nothing has started yet, so
  // returning here leaves nothing to undo.
  if (auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
    log_err(exit->to_stderr() ? cli::print_err(exit->text) : cli::print_out(exit->text));
    co_return exit->status;
  }
  const LegacyOptions& options = std::get<LegacyOptions>(parsed);
  auto plan = CO_TRY(plan_legacy(options));
  // A control invocation only delivers its event to the configured server and returns 0, without a
  // console, logging or tasks of its own.
  if (plan.ctl) {
    CO_TRY(send_ctl_event(*plan.ctl, plan.config.server));
    co_return 0;
  }

  // Refused before anything starts: the console needs the user's terminal.
  if (!::isatty(STDIN_FILENO)) co_return fail("Stdin is not a tty.");

  logging::LogInit log_init;
  log_init.app = "wimsel";
  log_init.level_env = "WIMSEL_LOG";
  log_init.file_env = "WIMSEL_LOG_FILE";
  log_init.explicit_level = options.log_level;
  auto log = CO_TRY(logging::init_logging(log_init));  // held to the end of the run

  auto to_client = protocol::mem_pipe();
  auto to_server = protocol::mem_pipe();
  auto ex = co_await asio::this_coro::executor;
  // This must happen before any task spawns children. The early returns at the console and
  // control-server steps below undo it themselves.
  CO_TRY(process::UnixProcessWaiter::init_running(ex));

  kernel::Kernel kernel;  // no task saver: nothing is ever saved
  auto sender = kernel.sender();
  config::Config built = legacy_config(plan.config);
  built.keymap = plan.settings.keymap;  // the console's key table
  // One immutable config is shared by the console, the hooks, the task registration and the
  // connection code.
  auto config = std::make_shared<const config::Config>(std::move(built));
  task::ProcessTaskEnv tasks{ex};

  // The console is registered on the `Kernel` object itself, which must happen before that object
  // is moved into the loop below.
  auto console_id = sender.next_id();
  auto console = server::console_task_registration(console_id, tasks, config);
  if (auto r = kernel.register_task(console_id, std::move(console.reg), std::move(console.spawner)); !r) {
    log_err(process::UnixProcessWaiter::uninit());
    co_return failf("Failed to register console task: {}", r.error().message());
  }
  auto console_sender = sender.task_sender(console_id);

  std::shared_ptr<asio::ip::tcp::acceptor> ctl_listener;
  // The socket is bound before the kernel loop starts, so a bind failure returns before any
  // process runs. The listener is kept so it can be closed when the session ends.
  if (plan.config.server) {
    auto bound = co_await bind_ctl_server(*plan.config.server);
    if (!bound) {
      log_err(process::UnixProcessWaiter::uninit());
      co_return std::unexpected(std::move(bound.error()));
    }
    ctl_listener = std::move(*bound);
    rt::spawn_detached(ex, run_ctl_server(ctl_listener, console_sender), "ctl server");
  }

  auto kernel_done = server::spawn_kernel_loop(ex, std::move(kernel));
  command_exec::spawn_config_idle_hook(tasks, sender, *config, console_sender);

  auto registered = co_await task::register_config_tasks(tasks, *config, sender, true);
  // Every task is checked before any is registered, so a refusal leaves nothing started; the
  // kernel ends with the process.
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  if (config->on_init) command_exec::run_hook(tasks, *config->on_init, sender, *config, console_sender);

  auto shared = std::make_shared<server::ServerShared>(nullptr, sender, config, tasks);
  auto reg = server::register_connection(shared);
  rt::spawn_detached(ex,
                     server::serve_client(protocol::FrameReader::wrap(std::move(to_server.read)),
                                          protocol::FrameWriter::wrap(std::move(to_client.write)), std::nullopt,
                                          std::move(reg), shared),
                     "legacy connection");

  // This await lasts the whole session. Its result is held back until shutdown, so the processes
  // are stopped even when the client failed.
  auto attached = co_await attach_client::run_attach_client(protocol::FrameReader::wrap(std::move(to_client.read)),
                                                            protocol::FrameWriter::wrap(std::move(to_server.write)),
                                                            cli::console_target(), false);
  if (ctl_listener) ctl_listener->close();
  co_await stop_kernel(sender, kernel_done);
  // A client error is returned only now, after every task has been stopped.
  co_return attach_client::session_status(CO_TRY(std::move(attached)));
}

}  // namespace zurno::legacy
