/*
 * Replaces the running runner with another binary while keeping its state. handle_upgrade refuses
 * a runner with no context; otherwise an Upgrade validates the binary path and the lock files. It
 * then pauses the accept loop, freezes each connection into a record, pauses the process waiter
 * and freezes the kernel's tasks. Next it writes the snapshot, test-runs the target against it and
 * execs it. Each wait for a reply is bounded by recv_until and a deadline. On any failure give_up
 * undoes exactly what `stage_` says was done, clears the upgrading flag and answers the request
 * with the error.
 */
#include "server/live_upgrade.hpp"

// g++ 12 misreads asio's coroutine frame allocator inside awaitable_operators (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include <system_error>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kernel/kernel_message.hpp"
#include "logging/logging.hpp"
#include "process/unix_processes_waiter.hpp"
#include "runner/kernel_pin.hpp"
#include "runner/lockfile.hpp"
#include "runtime/blocking_pool.hpp"
#include "upgrade/snapshot_document.hpp"
#include "upgrade/target_binary.hpp"

namespace zurno::server {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using protocol::RpcError;

// What a bounded wait on a reply cell found.
template <class T>
struct Waited {
  enum class Kind { Value, Closed, TimedOut };
  // Defaulting to TimedOut lets recv_until report the deadline case as a plain `Waited<T>{}`.
  Kind kind = Kind::TimedOut;
  std::optional<T> value;
};

// Waits for the cell's reply until the deadline: a pure wait raced with a timer, then a take.
template <class T>
asio::awaitable<Waited<T>> recv_until(rt::ReplyReceiver<T>& rx, Clock::time_point deadline) {
  // A reply already there, or a closed cell, is reported without starting a timer.
  if (auto v = rx.try_recv()) co_return Waited<T>{Waited<T>::Kind::Value, std::move(v)};
  if (rx.is_closed()) co_return Waited<T>{Waited<T>::Kind::Closed, std::nullopt};
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  std::error_code ec;
  // The race only wakes the coroutine; the cell is checked again below, so a reply that lands as
  // the timer fires still counts as a value.
  co_await (rx.wait() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  if (auto v = rx.try_recv()) co_return Waited<T>{Waited<T>::Kind::Value, std::move(v)};
  if (rx.is_closed()) co_return Waited<T>{Waited<T>::Kind::Closed, std::nullopt};
  co_return Waited<T>{};
}

// One upgrade, step by step; `stage_` says how far it came, so that a failure undoes exactly that.
class Upgrade {
 public:
  // Built only by handle_upgrade, after it checked that shared->context is set, since ctx_ binds
  // to it.
  Upgrade(std::shared_ptr<ServerShared> shared, rt::ReplySender<RpcError> reply)
      : shared_(std::move(shared)), ctx_(*shared_->context), reply_(std::move(reply)) {}

  asio::awaitable<void> run(std::string binary);

 private:
  enum class Stage {
    Serving,       // nothing frozen yet
    Frozen,        // the accept loop was asked to pause: everything after is undone by a thaw
    SnapshotDone,  // the snapshot file exists and carried descriptors may be inheritable
  };

  asio::awaitable<Result<void>> validate(const std::string& binary);
  asio::awaitable<Result<void>> freeze();
  asio::awaitable<Result<void>> pause_accepting();
  asio::awaitable<Result<std::vector<upgrade::Connection>>> freeze_connections();
  asio::awaitable<Result<kernel::FrozenTasks>> freeze_kernel();
  asio::awaitable<Result<void>> hand_over();
  void give_up(const Error& error);

  std::shared_ptr<ServerShared> shared_;
  RunnerContext& ctx_;
  rt::ReplySender<RpcError> reply_;
  std::filesystem::path target_;
  Stage stage_ = Stage::Serving;
  upgrade::Snapshot snapshot_;  // filled by the freezes; kept here, not passed: g++ 12 loses
                                // coroutine arguments moved in from a co_await
  std::vector<int> carried_;
};

asio::awaitable<void> Upgrade::run(std::string binary) {
  if (auto valid = co_await validate(binary); !valid) {
    give_up(valid.error());
    co_return;
  }
  ZLOG_INFO(kUpgradeLog, "Upgrading into {}", target_.string());
  auto frozen = co_await freeze();
  // Only a failure returns here: on success the process image is replaced.
  give_up(frozen ? Error("the upgrade ended without replacing the runner") : frozen.error());
}

asio::awaitable<Result<void>> Upgrade::validate(const std::string& binary) {
  if (binary.empty() || binary.front() != '/') co_return failf("binary path must be absolute: {}", binary);
  target_ = CO_TRY(runner::validate_kernel_binary(binary));
  const auto& paths = ctx_.paths;
  bool current = CO_TRY(runner::lock_is_current(paths.lock, ctx_.lock_fd)) &&
                 CO_TRY(runner::lock_is_current(paths.live, ctx_.live_fd));
  if (!current) co_return fail("the runtime dir no longer has this runner's lock files; restart the runner");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Upgrade::freeze() {
  // Set before the pause is asked for, so any failure from here on makes give_up send the thaws.
  stage_ = Stage::Frozen;
  auto accepting = co_await pause_accepting();
  CO_TRY(std::move(accepting));
  auto connections = co_await freeze_connections();
  snapshot_.connections = CO_TRY(std::move(connections));
  // Paused after the connections are frozen and before the kernel; thaw_after_failed_upgrade
  // resumes it.
  process::UnixProcessWaiter::pause();
  auto kernel = co_await freeze_kernel();
  auto frozen = CO_TRY(std::move(kernel));
  snapshot_.next_task_id = frozen.next_task_id;
  snapshot_.tasks = std::move(frozen.tasks);
  co_return co_await hand_over();
}

asio::awaitable<Result<void>> Upgrade::pause_accepting() {
  std::optional<rt::Sender<AcceptCtl>> control;
  {
    std::lock_guard lock(shared_->accept_mutex);
    // The sender is copied under the lock and used after it, so the mutex is not held across the
    // wait.
    control = shared_->accept_control;
  }
  if (!control) co_return Result<void>{};
  auto [tx, rx] = rt::oneshot<bool>();
  // A loop that has ended drops the message and with it the cell: nothing is accepted then either.
  if (!control->send(AcceptCtl{AcceptCtl::Pause{std::move(tx)}})) co_return Result<void>{};
  auto waited = co_await recv_until(rx, Clock::now() + kAcceptPauseLimit);
  // Only a timeout fails: a reply of any value, or a closed cell, counts as paused.
  if (waited.kind == Waited<bool>::Kind::TimedOut) co_return fail("the accept loop did not pause in time");
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<upgrade::Connection>>> Upgrade::freeze_connections() {
  using Record = std::optional<upgrade::Connection>;
  std::vector<rt::ReplyReceiver<Record>> replies;
  {
    std::lock_guard lock(shared_->connections_mutex);
    // A connection whose control channel refuses the Freeze gets no reply cell and is not waited
    // for.
    for (auto& [id, control] : shared_->connections) {
      auto [tx, rx] = rt::oneshot<Record>();
      if (control.send(ConnCtl{ConnCtl::Freeze{std::move(tx)}})) replies.push_back(std::move(rx));
    }
  }
  // One deadline for every reply, so the whole loop, not each connection, is bounded by
  // kConnectionFreezeLimit.
  auto deadline = Clock::now() + kConnectionFreezeLimit;
  std::vector<upgrade::Connection> records;
  for (auto& rx : replies) {
    auto waited = co_await recv_until(rx, deadline);
    switch (waited.kind) {
      case Waited<Record>::Kind::Closed:
        continue;  // it ended meanwhile: nothing to carry
      case Waited<Record>::Kind::TimedOut:
        co_return fail("a connection did not freeze in time");
      case Waited<Record>::Kind::Value:
        break;
    }
    // An empty record means the connection answered but cannot be carried, which fails the whole
    // upgrade.
    if (!*waited.value) co_return fail("a connection cannot be carried across");
    records.push_back(std::move(**waited.value));
  }
  co_return records;
}

asio::awaitable<Result<kernel::FrozenTasks>> Upgrade::freeze_kernel() {
  using Reply = std::expected<kernel::FrozenTasks, std::string>;
  auto [tx, rx] = rt::oneshot<Reply>();
  shared_->sender.send(kernel::KernelMsg::Freeze{std::move(tx)});
  auto waited = co_await recv_until(rx, Clock::now() + kKernelFreezeLimit);
  switch (waited.kind) {
    case Waited<Reply>::Kind::TimedOut:
      co_return fail("a task did not freeze in time");
    case Waited<Reply>::Kind::Closed:
      co_return fail("the kernel has stopped");
    case Waited<Reply>::Kind::Value:
      break;
  }
  // The kernel's own error text becomes the failure message.
  if (!*waited.value) co_return fail(std::move(waited.value->error()));
  co_return std::move(**waited.value);
}

asio::awaitable<Result<void>> Upgrade::hand_over() {
  auto& snapshot = snapshot_;
  snapshot.pid = uint32_t(::getpid());
  snapshot.runner = upgrade::SnapshotRunner::of(ctx_.identity);
  snapshot.started_at = ctx_.started_at;
  snapshot.lock_fd = ctx_.lock_fd;
  snapshot.live_fd = ctx_.live_fd;
  snapshot.listener_fd = ctx_.listener_fd;
  // Kept in a member so that give_up can set close-on-exec back on exactly these descriptors.
  carried_ = snapshot.carried_fds();

  const auto& path = ctx_.paths.snapshot;
  // The lambda captures by reference, which holds because this frame stays suspended until the
  // pool returns.
  auto written = co_await rt::blocking_pool().run([&] { return upgrade::write_snapshot_file(path, snapshot); });
  if (!written) co_return failf("cannot write the snapshot: {}", written.error());
  // From here give_up also restores close-on-exec and deletes the snapshot file.
  stage_ = Stage::SnapshotDone;

  // The target's identity is taken before and after the check run; a difference means the file
  // that was checked is not the one that would be exec'd.
  auto before = CO_TRY(upgrade::file_identity(target_));
  // The check run gets the same snapshot path as the exec below, with the last argument true
  // instead of false.
  auto check_args = upgrade::resume_args(path, ctx_.log_level, true);
  auto checked = co_await rt::blocking_pool().run(
      [&, pid = ::getpid()] { return upgrade::run_check(target_, check_args, pid); });
  CO_TRY(std::move(checked));
  auto after = CO_TRY(upgrade::file_identity(target_));
  if (after != before) co_return fail("the target binary changed during the check");

  // From here to the exec nothing suspends: no other task runs, so no child is started while
  // the carried descriptors are inheritable.
  CO_TRY(upgrade::set_cloexec(carried_, false));
  ZLOG_INFO(kUpgradeLog, "Exec {} with snapshot {}", target_.string(), path.string());
  // exec_target returns only when the exec did not happen; its error becomes the result.
  co_return std::unexpected(upgrade::exec_target(target_, upgrade::resume_args(path, ctx_.log_level, false)));
}

void Upgrade::give_up(const Error& error) {
  // SnapshotDone implies Frozen, so a late failure restores close-on-exec, thaws everything and
  // removes the snapshot, in that order.
  if (stage_ == Stage::SnapshotDone) (void)upgrade::set_cloexec(carried_, true);
  if (stage_ != Stage::Serving) thaw_after_failed_upgrade(*shared_);
  if (stage_ == Stage::SnapshotDone) {
    std::error_code ec;
    // Removal errors land in ec and are ignored.
    std::filesystem::remove(ctx_.paths.snapshot, ec);
  }
  ZLOG_WARN(kUpgradeLog, "Upgrade failed: {:#}", error);
  // Cleared and answered with no suspension between: the connection takes the answer before any
  // later upgrade can freeze it.
  ctx_.upgrading.store(false);
  // The reply is sent even when validation failed before anything was frozen.
  reply_.send(reply_upgrade_failed(error));
}

}  // namespace

RpcError reply_upgrade_failed(const Error& error) { return RpcError::internal(fmt::format("upgrade failed: {:#}", error)); }

void thaw_after_failed_upgrade(ServerShared& shared) {
  // Thaws run in the reverse order of the freeze (kernel, process waiter, connections, accept
  // loop), and each part is sent its thaw even if the freeze never reached it.
  shared.sender.send(kernel::KernelMsg::Thaw{});
  process::UnixProcessWaiter::resume();
  {
    std::lock_guard lock(shared.connections_mutex);
    // Sent under connections_mutex, like the Freeze in freeze_connections.
    for (auto& [id, control] : shared.connections) control.send(ConnCtl{ConnCtl::Thaw{}});
  }
  std::lock_guard lock(shared.accept_mutex);
  if (shared.accept_control) shared.accept_control->send(AcceptCtl{AcceptCtl::Resume{}});
}

asio::awaitable<void> handle_upgrade(std::string binary, std::shared_ptr<ServerShared> shared,
                                     rt::ReplySender<RpcError> reply) {
  // With no context there is nothing to snapshot, so the request is refused before any Upgrade is
  // built.
  if (!shared->context) {
    reply.send(RpcError::make(protocol::code::kUnsupported, "this runner cannot be upgraded live"));
    co_return;
  }
  Upgrade upgrade(std::move(shared), std::move(reply));
  co_await upgrade.run(std::move(binary));
}

}  // namespace zurno::server
