#include "server/runner_resume.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <utility>
#include <vector>

// g++ 12 misreads asio's coroutine frame allocator in awaitable functions (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <asio/this_coro.hpp>

#include "cli/output.hpp"
#include "command_exec/hooks.hpp"
#include "config/config.hpp"
#include "error/os_error.hpp"
#include "kernel/kernel.hpp"
#include "logging/logging.hpp"
#include "process/unix_processes_waiter.hpp"
#include "runner/context.hpp"
#include "runtime/reclaim.hpp"
#include "runner/lockfile.hpp"
#include "server/console_slot.hpp"
#include "server/runner_end.hpp"
#include "server/runner_logging.hpp"
#include "server/server.hpp"
#include "snapshot/task_record.hpp"
#include "upgrade/resume.hpp"
#include "upgrade/saved_tasks.hpp"
#include "upgrade/snapshot_document.hpp"

namespace zurno::server {

namespace {

using stream = asio::local::stream_protocol;
using upgrade::kResumeLog;

// The console comes back under its saved id with a fresh screen and the reloaded key bindings.
upgrade::ConsoleBuilder console_builder(const task::ProcessTaskEnv& env, std::shared_ptr<const config::Config> config,
                                        std::optional<kernel::TaskId>& console_id) {
  return [&env, config = std::move(config), &console_id](const snapshot::Task& saved) -> Result<kernel::TaskAdd> {
    auto console = console_task_registration(saved.id, env, config);
    console.reg.label = saved.label;
    console.reg.tags = saved.tags;
    console.reg.pinned = saved.pinned;
    console_id = saved.id;
    return kernel::TaskAdd{saved.id, std::move(console.reg), std::move(console.spawner), std::nullopt};
  };
}

// What both modes start from: the snapshot and the identity it names, kept as stored.
struct Loaded {
  upgrade::Snapshot snapshot;
  config::RunnerIdentity identity;
};

// The check run serves no screen: it only checks that each would rebuild.
Result<Loaded> load_snapshot(const std::filesystem::path& path, bool check_only) {
  rt::Reclaim reclaim;  // the readers' leftovers, once the text they read is gone too
  auto bytes = TRY_CONTEXT(upgrade::SnapshotBytes::open(path), fmt::format("reading {}", path.string()));
  auto snapshot = TRY(upgrade::read_snapshot(
      bytes.text(), check_only ? snapshot::ScreenReading::CheckOnly : snapshot::ScreenReading::Build));
  auto kind = config::runner_kind_from_name(snapshot.runner.kind);
  if (!kind) return failf("unknown runner kind {}", snapshot.runner.kind);
  config::RunnerIdentity identity{snapshot.runner.root, *kind};
  return Loaded{std::move(snapshot), std::move(identity)};
}

asio::awaitable<Result<void>> check(Loaded loaded, std::optional<std::string> log_level) {
  const auto& snapshot = loaded.snapshot;
  if (static_cast<uint32_t>(::getppid()) != snapshot.pid)
    co_return failf("not run by the runner itself (pid {}); pass the zurno binary, not a wrapper", snapshot.pid);
  auto config = CO_TRY(config::load_config(loaded.identity.root));
  config.runner = loaded.identity;
  auto shared_config = std::make_shared<const config::Config>(std::move(config));
  auto log = CO_TRY(cli::init_zurno_logging(*shared_config, log_level, loaded.identity.root));
  auto ex = co_await asio::this_coro::executor;
  task::ProcessTaskEnv env{ex};
  std::optional<kernel::TaskId> console_id;
  auto resumed = CO_TRY(upgrade::resume_from_snapshot(snapshot, *shared_config, env,
                                                      console_builder(env, shared_config, console_id)));
  for (auto& item : resumed.items) item.spawner = kernel::null_task_spawner();
  kernel::Kernel scratch;
  CO_TRY(scratch.restore_tasks(resumed.next_task_id, std::move(resumed.items)));
  CO_TRY(cli::print_out(fmt::format("ok {}\n", snapshot.pid)));
  co_return Result<void>{};
}

// The reloaded project file, or the default configuration with a warning: the children keep
// running whatever the file now says.
std::shared_ptr<const config::Config> lenient_config(const config::RunnerIdentity& identity) {
  auto loaded = config::load_config(identity.root);
  config::Config config;
  if (loaded)
    config = std::move(*loaded);
  else
    config.warnings.push_back(fmt::format("ignoring zurno.yaml: {:#}", loaded.error()));
  config.runner = identity;
  return std::make_shared<const config::Config>(std::move(config));
}

// Every carried child's process group: a runner that could not take its tasks over leaves none.
void kill_carried_children(const upgrade::Snapshot& snapshot) {
  for (const auto& t : snapshot.tasks) {
    if (t.kind.kind != snapshot::TaskKind::Kind::Process || !t.kind.process || !t.kind.process->instance) continue;
    const auto& in = *t.kind.process->instance;
    if (in.exit || in.pid < 2) continue;
    ::kill(-in.pid, SIGKILL);
  }
}

// The pieces of a resumed runner, built before anything of it runs.
struct Rebuilt {
  std::optional<kernel::Kernel> kernel;
  std::optional<stream::acceptor> listener;
  std::vector<upgrade::Connection> connections;
  std::optional<kernel::TaskId> console_id;
};

Result<void> rebuild(const Loaded& loaded, const runner::RunnerLock& lock, const task::ProcessTaskEnv& env,
                     const std::shared_ptr<const config::Config>& config, Rebuilt& out) {
  const auto& snapshot = loaded.snapshot;
  auto resumed = TRY(upgrade::resume_from_snapshot(snapshot, *config, env, console_builder(env, config, out.console_id)));
  TRY_CONTEXT(upgrade::set_cloexec(snapshot.carried_fds(), true), "inherited fd is not open");

  int fd = snapshot.listener_fd;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    Error e = Error::os(errno);
    ::close(fd);
    return fail(std::move(e));
  }
  out.listener.emplace(env.ex);
  std::error_code ec;
  out.listener->assign(stream(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(os_error(ec));
  }

  TRY(process::UnixProcessWaiter::init(env.ex, process::WaiterState::Paused));
  out.kernel.emplace();
  out.kernel->set_saver(upgrade::task_saver(loaded.identity));
  TRY(out.kernel->restore_tasks(resumed.next_task_id, std::move(resumed.items)));

  std::vector<std::string> warnings = config->warnings;
  warnings.insert(warnings.end(), resumed.warnings.begin(), resumed.warnings.end());
  TRY(runner::write_runner_record(lock, loaded.identity, warnings));
  out.connections = std::move(resumed.connections);
  return {};
}

// A snapshot whose descriptors are not all there was not written by a runner: refused before
// anything of it is taken over.
Result<void> check_descriptors(const upgrade::Snapshot& snapshot) {
  if (snapshot.lock_fd < 0 || snapshot.live_fd < 0) return fail("the snapshot carries no lock descriptors");
  if (snapshot.listener_fd < 0) return fail("the snapshot carries no listener");
  for (const auto& c : snapshot.connections)
    if (c.fd < 0) return fail("the snapshot carries a connection without a descriptor");
  return {};
}

// The tasks now hold what they need of their records. The records go, and the heap the reading
// churned through goes back to the system: a runner is no larger after a restart than before.
void release_handover(upgrade::Snapshot& snap) {
  std::vector<snapshot::Task>().swap(snap.tasks);
  ::malloc_trim(0);
}

asio::awaitable<Result<void>> resume(Loaded loaded, std::optional<std::string> log_level) {
  const auto& snapshot = loaded.snapshot;
  const auto& identity = loaded.identity;
  if (static_cast<uint32_t>(::getpid()) != snapshot.pid) co_return failf("the snapshot belongs to pid {}", snapshot.pid);
  auto config = lenient_config(identity);

  std::vector<std::string> log_warnings;
  // Held for the runner's life: dropping it closes the log.
  std::optional<std::optional<logging::LogHandle>> log;
  if (auto set = cli::init_zurno_logging(*config, log_level, identity.root)) {
    log.emplace(std::move(*set));
  } else {
    log_warnings.push_back(fmt::format("ignoring the log settings: {:#}", set.error()));
    if (auto fallback = cli::init_zurno_logging(config::Config{}, std::nullopt, identity.root))
      log.emplace(std::move(*fallback));
  }
  if (!log_warnings.empty()) {
    auto with = std::make_shared<config::Config>(*config);
    with->warnings.insert(with->warnings.end(), log_warnings.begin(), log_warnings.end());
    config = std::move(with);
  }
  cli::print_warnings(config->warnings);
  ZLOG_INFO(kResumeLog, "Resuming from zurno {} snapshot v{}", snapshot.source_version, snapshot.version);

  CO_TRY(check_descriptors(snapshot));
  runner::RunnerLock lock{runner::RunnerPaths::for_runner(identity), snapshot.started_at, rt::Fd(snapshot.lock_fd),
                          rt::Fd(snapshot.live_fd)};

  auto ex = co_await asio::this_coro::executor;
  task::ProcessTaskEnv tasks{ex};
  Rebuilt rebuilt;
  auto rebuilt_ok = rebuild(loaded, lock, tasks, config, rebuilt);
  // Read once by the rebuild; the process it was written for has it now, whatever came of it.
  std::error_code ignored;
  std::filesystem::remove(lock.paths.snapshot, ignored);
  if (!rebuilt_ok) {
    Error error = std::move(rebuilt_ok.error())
                      .context(fmt::format("zurno {} could not resume the runner and killed its tasks", protocol::kVersion));
    ZLOG_ERROR(kResumeLog, "{:#}", error);
    kill_carried_children(snapshot);
    rebuilt.kernel.reset();
    (void)process::UnixProcessWaiter::uninit();
    // The record the previous image published says this runner serves; it no longer does, and
    // its status is the error.
    std::filesystem::remove(lock.paths.record, ignored);
    runner::write_error_file(lock.paths.error, error);
    co_return fail(std::move(error));
  }

  release_handover(loaded.snapshot);

  auto context = std::make_shared<runner::RunnerContext>(identity, lock, snapshot.listener_fd, log_level);
  auto sender = rebuilt.kernel->sender();
  auto kernel_done = spawn_kernel_loop(ex, std::move(*rebuilt.kernel));
  rebuilt.kernel.reset();
  // The subreaper setting came across the exec; the signal handlers did not.
  auto signal_watch = watch_stop_signals(ex, sender);
  if (!signal_watch) ZLOG_WARN(kResumeLog, "{}", signal_watch.error());
  if (rebuilt.console_id)
    command_exec::spawn_config_idle_hook(tasks, sender, *config, sender.task_sender(*rebuilt.console_id));
  process::UnixProcessWaiter::resume();

  auto shared = std::make_shared<ServerShared>(context, sender, config, tasks);
  std::vector<asio::awaitable<void>> carried;
  for (auto& record : rebuilt.connections) {
    int fd = record.fd;
    auto job = carried_connection(shared, std::move(record));
    if (!job) {
      ZLOG_WARN(kResumeLog, "Dropping connection {}: {}", fd, job.error());
      ::close(fd);
      continue;
    }
    carried.push_back(std::move(*job));
  }
  ZLOG_INFO(kResumeLog, "Upgrade complete: now zurno {}", protocol::kVersion);
  auto served = co_await serve(std::move(*rebuilt.listener), std::move(shared), std::move(kernel_done),
                               std::move(carried));
  if (!served) runner::write_error_file(lock.paths.error, served.error());
  co_return served;
}

}  // namespace

asio::awaitable<Result<void>> runner_resume(std::filesystem::path snapshot_path, bool check_only,
                                            std::optional<std::string> log_level) {
  auto loaded = CO_TRY(load_snapshot(snapshot_path, check_only));
  if (check_only) co_return co_await check(std::move(loaded), std::move(log_level));
  co_return co_await resume(std::move(loaded), std::move(log_level));
}

}  // namespace zurno::server
