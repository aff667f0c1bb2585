#pragma once
// Carrying out a `Command` against the kernel of a runner. Every verb but `batch` becomes one
// kernel message; `batch` runs its elements in turn, and `add` first builds a complete process
// task. Execution itself never waits: it sends, and hands back the one-shot replies a caller may
// wait for. Three callers: `execute_command` (send and collect), `execute_and_wait` (protocol
// requests and `on_init`), `spawn_command` (console actions and `on_idle`: nobody waits, failures
// are logged).
//
// Runs on the caller's task; sending goes through the kernel's unbounded channel and task ids come
// from the counter every sender shares, so any thread may execute.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command/command.hpp"
#include "command_exec/command_error.hpp"
#include "config/config.hpp"
#include "kernel/kernel_message.hpp"
#include "runtime/clock.hpp"
#include "task/process_task.hpp"

namespace zurno::command_exec {

// The value of a command that was waited for.
struct CommandReply {
  enum class Kind { Empty, Matched, StopWithin };
  Kind kind = Kind::Empty;
  uint64_t matched = 0;        // Matched: tasks acted on
  rt::Duration stop_within{};  // StopWithin: the bound of the runner's shutdown
  // StopWithin of `down`: the tasks could not be saved (they are stopped all the same). The
  // caller reports it as a failure.
  std::optional<std::string> save_error;

  static CommandReply empty() { return {}; }
  static CommandReply of_matched(uint64_t n) { return {Kind::Matched, n, {}, std::nullopt}; }
  static CommandReply of_stop(rt::Duration d, std::optional<std::string> save_error = std::nullopt) {
    return {Kind::StopWithin, 0, d, std::move(save_error)};
  }
  bool operator==(const CommandReply&) const = default;
};

// As answered on the wire: {}, {"matched": n} or {"stop_within_ms": ms}, fractions of a
// millisecond dropped.
nlohmann::ordered_json reply_json(const CommandReply& reply);

// One reply an executed command may wait for; each is awaited once.
class PendingReply {
 public:
  static PendingReply matched(rt::ReplyReceiver<uint64_t> rx) { return PendingReply(std::move(rx)); }
  static PendingReply added(rt::ReplyReceiver<kernel::RegisterResult> rx) { return PendingReply(std::move(rx)); }
  static PendingReply stopping(rt::ReplyReceiver<kernel::StopReply> rx) { return PendingReply(std::move(rx)); }

  // Suspends until the kernel answers: a count, a registration (success counts 1, a refusal is
  // `Register`) or a stop bound. A cell dropped unanswered is `KernelClosed`.
  asio::awaitable<std::expected<CommandReply, CommandError>> wait();

 private:
  using Rx = std::variant<rt::ReplyReceiver<uint64_t>, rt::ReplyReceiver<kernel::RegisterResult>,
                          rt::ReplyReceiver<kernel::StopReply>>;
  template <class R>
  explicit PendingReply(R rx) : rx_(std::move(rx)) {}
  Rx rx_;
};

// `env` is where the process task of an `add` runs (and, for `spawn_command`, where replies are
// waited for).

// Sends the command's messages and appends the replies to wait for: with `wait`, one per verb
// but `batch`; without it, only `add`'s. A failed check sends nothing and takes no task id; a
// batch stops at its first failing element, what it sent before staying sent. Never suspends.
std::expected<void, CommandError> execute_command(const task::ProcessTaskEnv& env, const kernel::KernelSender& sender,
                                                  const config::Config& config, const command::Command& command,
                                                  std::vector<PendingReply>& pending, bool wait);

// Executes and waits for every reply in order; the first failure ends it. A batch replies
// `Empty`; every other verb the value of its one reply. The arguments must outlive the await.
asio::awaitable<std::expected<CommandReply, CommandError>> execute_and_wait(const task::ProcessTaskEnv& env,
                                                                            const kernel::KernelSender& sender,
                                                                            const config::Config& config,
                                                                            const command::Command& command);

// Executes without a waiting caller. Failures are logged at error level as "Command failed: {}"
// (target lib::command); an `add`'s registration is waited for on a task of its own.
void spawn_command(const task::ProcessTaskEnv& env, const kernel::KernelSender& sender, const config::Config& config,
                   command::Command command);

}  // namespace zurno::command_exec
