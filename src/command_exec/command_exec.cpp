/*
 * Carries out commands by turning them into kernel messages. `execute_command` dispatches on the
 * verb. Targeted verbs build their message from the `kTargeted` table. `add` builds a full
 * `TaskConfig` and registers it through `sender.add_task`. `down` and `quit` either just send, or
 * send a `Shutdown` that carries a stop reply. Each reply to be awaited is appended to a
 * caller-owned `pending` vector. `execute_and_wait` then awaits those replies in order, while
 * `spawn_command` logs failures and hands any leftover replies to a detached coroutine.
 * `PendingReply::wait` maps each receiver kind to a `CommandReply`, which `reply_json` puts in
 * wire form.
 */
#include "command_exec/command_exec.hpp"

#include <chrono>

// g++ 12 misreads asio's coroutine frame allocator in coroutines that return awaitables of
// large values (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "logging/logging.hpp"
#include "runtime/runtime.hpp"
#include "task/task_from_config.hpp"

namespace zurno::command_exec {

using command::Command;
using kernel::KernelMsg;
using kernel::LocalTarget;
using Verb = Command::Verb;

namespace {

// Used both for failures found while sending and for failures found later among detached replies.
constexpr std::string_view kLogTarget = "lib::command";

using Made = std::expected<void, CommandError>;

// A target that cannot become local turns into an `InvalidTarget` error carrying the kernel's
// `InvalidTarget` text.
std::expected<LocalTarget, CommandError> to_local(const kernel::Target& target) {
  auto local = target.into_local();
  if (!local) return std::unexpected(CommandError::invalid_target(kernel::InvalidTarget{local.error()}.to_string()));
  return std::move(*local);
}

// The message of each verb that acts on a target: one row each.
using MakeMsg = KernelMsg (*)(kernel::CountReply, LocalTarget, const std::string& name);
// `make` ignores the name. `make_named` passes it as the message's third field, which is used for
// `Rename` and `Duplicate`.
template <class M>
KernelMsg make(kernel::CountReply r, LocalTarget t, const std::string&) {
  return M{std::move(r), std::move(t)};
}
template <class M>
KernelMsg make_named(kernel::CountReply r, LocalTarget t, const std::string& name) {
  return M{std::move(r), std::move(t), name};
}
// `Batch`, `Down`, `Quit` and `Add` have no row here, so `targeted_message` returns null for them.
// `execute_command` handles those four verbs before it ever reaches `send_targeted`.
constexpr std::pair<Verb, MakeMsg> kTargeted[] = {
    {Verb::Up, &make<KernelMsg::Up>},
    {Verb::Start, &make<KernelMsg::Start>},
    {Verb::Stop, &make<KernelMsg::Stop>},
    {Verb::Kill, &make<KernelMsg::Kill>},
    {Verb::Veto, &make<KernelMsg::Veto>},
    {Verb::Restart, &make<KernelMsg::Restart>},
    {Verb::ForceRestart, &make<KernelMsg::ForceRestart>},
    {Verb::Remove, &make<KernelMsg::Remove>},
    {Verb::Rename, &make_named<KernelMsg::Rename>},
    {Verb::Duplicate, &make_named<KernelMsg::Duplicate>},
};
MakeMsg targeted_message(Verb verb) {
  for (const auto& [v, make_msg] : kTargeted)
    if (v == verb) return make_msg;
  return nullptr;
}

Made send_targeted(const kernel::KernelSender& sender, const LocalTarget& target, const Command& command,
                   std::vector<PendingReply>& pending, bool wait) {
  // Without `wait`, the message carries a default `CountReply` and nothing is appended to
  // `pending`, so nobody receives the count.
  kernel::CountReply reply;
  if (wait) {
    auto [tx, rx] = rt::oneshot<uint64_t>();
    reply = std::move(tx);
    pending.push_back(PendingReply::matched(std::move(rx)));
  }
  // `command.name` is passed for every verb; only the `make_named` rows use it.
  sender.send(targeted_message(command.verb)(std::move(reply), target, command.name));
  return {};
}

// The key an `add` may create: one task path in one space, with no runner.
std::expected<kernel::TaskKey, CommandError> single_path(const kernel::Target& t) {
  // Every rejection gives the same text, whichever check failed.
  auto refuse = [] {
    return std::unexpected(
        CommandError::invalid_target(kernel::InvalidTarget{"expected a single task path"}.to_string()));
  };
  // Only a `Select` target qualifies: no runner, a `Glob` selector and exactly one space. For
  // example, a tag selector or a filter over several spaces is refused. The glob text must also
  // parse as a single `TaskPath`.
  if (t.kind != kernel::Target::Kind::Select || t.runner || t.selector.kind != kernel::Selector::Kind::Glob ||
      t.space.kind != kernel::SpaceFilter::Kind::One)
    return refuse();
  auto path = kernel::TaskPath::parse(t.selector.text);
  if (!path) return refuse();
  return kernel::TaskKey{t.space.space, std::move(*path)};
}

Made execute_add(const task::ProcessTaskEnv& env, const kernel::KernelSender& sender, const config::Config& config,
                 const command::AddSpec& add, std::vector<PendingReply>& pending) {
  // All checks come before `next_id`, so a refused `add` takes no task id and sends nothing.
  auto key = TRY(single_path(add.target));
  // A script program needs the config's runner identity; an argv program does not.
  if (add.program.script() && !config.runner)
    return std::unexpected(CommandError::invalid_command("script command has no runner identity"));
  // Only an argv form is checked for emptiness; a script passes this check.
  if (const auto* argv = add.program.argv(); argv && argv->empty())
    return std::unexpected(CommandError::invalid_command("cmd must not be empty"));
  std::vector<LocalTarget> deps;
  // The first dependency that cannot become local ends the `add`.
  for (const auto& d : add.deps) deps.push_back(TRY(to_local(d)));

  config::TaskConfig task;
  task.path = key.path.str();
  task.cmd = add.program;
  task.label = add.label;
  if (add.cwd) task.cwd = *add.cwd;
  // The map is ordered by name, so the entries are copied pair by pair in name order.
  if (add.env) task.env = config::EnvList(add.env->begin(), add.env->end());
  // `dynamic` always comes first, followed by the caller's tags as given; duplicates are kept.
  task.tags.push_back("dynamic");
  task.tags.insert(task.tags.end(), add.tags.begin(), add.tags.end());
  task.autorestart = kernel::Restart::Never;
  task.type = config::TaskType::Service;

  auto id = sender.next_id();
  auto item = task::process_task_from_config(env, id, config, key.space, task, std::move(deps), true);
  // The registration reply is appended whether or not `wait` is set. This is why `spawn_command`
  // still sees an `add`'s outcome.
  pending.push_back(PendingReply::added(sender.add_task(id, std::move(item.reg), std::move(item.spawner))));
  return {};
}

// Takes `pending` by value, so the detached task owns the receivers. Each receiver is awaited in
// turn; successes are dropped and failures are logged.
asio::awaitable<void> log_failed_replies(std::vector<PendingReply> pending) {
  for (auto& reply : pending) {
    if (auto r = co_await reply.wait(); !r) ZLOG_ERROR(kLogTarget, "Command failed: {}", r.error());
  }
}

}  // namespace

nlohmann::ordered_json reply_json(const CommandReply& reply) {
  auto out = nlohmann::ordered_json::object();
  switch (reply.kind) {
    case CommandReply::Kind::Empty: break;
    case CommandReply::Kind::Matched: out["matched"] = reply.matched; break;
    case CommandReply::Kind::StopWithin:
      // Negative bounds are clamped to zero, then truncated to whole milliseconds. For example,
      // 1500µs gives 1 and −3ms gives 0.
      out["stop_within_ms"] = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::max(reply.stop_within, rt::Duration{})).count());
      break;
  }
  return out;
}

// The first two alternatives are tested explicitly; a stop reply is reached by elimination.
asio::awaitable<std::expected<CommandReply, CommandError>> PendingReply::wait() {
  if (auto* rx = std::get_if<rt::ReplyReceiver<uint64_t>>(&rx_)) {
    auto n = co_await rx->recv();
    if (!n) co_return std::unexpected(CommandError::kernel_closed());
    co_return CommandReply::of_matched(*n);
  }
  if (auto* rx = std::get_if<rt::ReplyReceiver<kernel::RegisterResult>>(&rx_)) {
    auto r = co_await rx->recv();
    if (!r) co_return std::unexpected(CommandError::kernel_closed());
    // The kernel answered but refused the registration. That differs from a dropped cell, which is
    // `KernelClosed`.
    if (!*r) co_return std::unexpected(CommandError::registration(std::move(r->error())));
    co_return CommandReply::of_matched(1);
  }
  auto& rx = std::get<rt::ReplyReceiver<kernel::StopReply>>(rx_);
  auto r = co_await rx.recv();
  if (!r) co_return std::unexpected(CommandError::kernel_closed());
  // `save_error` is passed along unchanged; the reply is still a `StopWithin`.
  co_return CommandReply::of_stop(r->stop_within, std::move(r->save_error));
}

std::expected<void, CommandError> execute_command(const task::ProcessTaskEnv& env, const kernel::KernelSender& sender,
                                                  const config::Config& config, const Command& command,
                                                  std::vector<PendingReply>& pending, bool wait) {
  switch (command.verb) {
    // Recursing with the same `pending` flattens nested batches into one list of replies.
    case Verb::Batch:
      for (const auto& element : command.commands) {
        if (auto r = execute_command(env, sender, config, element, pending, wait); !r) return r;
      }
      return {};
    case Verb::Down:
    case Verb::Quit: {
      // `down` saves the tasks and `quit` does not. This flag picks both the plain message and the
      // `Shutdown` field.
      bool save = command.verb == Verb::Down;
      // Without `wait`, a plain `Down` or `Quit` is sent with no reply channel.
      if (!wait) {
        sender.send(save ? KernelMsg{KernelMsg::Down{}} : KernelMsg{KernelMsg::Quit{}});
        return {};
      }
      auto [tx, rx] = rt::oneshot<kernel::StopReply>();
      pending.push_back(PendingReply::stopping(std::move(rx)));
      sender.send(KernelMsg::Shutdown{save, std::move(tx)});
      return {};
    }
    case Verb::Up:
      // `up` ignores `command.target` and always acts on the `autostart` tag, given an empty first
      // argument.
      return send_targeted(sender, LocalTarget::tag({}, "autostart"), command, pending, wait);
    case Verb::Add:
      return execute_add(env, sender, config, *command.add, pending);
    default:
      // Every remaining verb is targeted. A target that fails to convert returns before anything
      // is sent.
      return send_targeted(sender, TRY(to_local(command.target)), command, pending, wait);
  }
}

asio::awaitable<std::expected<CommandReply, CommandError>> execute_and_wait(const task::ProcessTaskEnv& env,
                                                                            const kernel::KernelSender& sender,
                                                                            const config::Config& config,
                                                                            const Command& command) {
  std::vector<PendingReply> pending;
  // If a batch fails partway, its earlier messages stay sent and their collected replies are never
  // awaited.
  CO_TRY(execute_command(env, sender, config, command, pending, true));
  auto value = CommandReply::empty();
  // Replies are awaited in send order. `value` ends as the last one, which for a non-batch verb is
  // its only reply.
  for (auto& reply : pending) {
    auto r = co_await reply.wait();
    value = CO_TRY(std::move(r));
  }
  // A batch still awaits all its replies above, but answers `Empty` rather than its last element's
  // value.
  if (command.verb == Verb::Batch) co_return CommandReply::empty();
  co_return value;
}

void spawn_command(const task::ProcessTaskEnv& env, const kernel::KernelSender& sender, const config::Config& config,
                   Command command) {
  // With `wait` false, `pending` can hold only the registration replies of `add`s.
  std::vector<PendingReply> pending;
  if (auto r = execute_command(env, sender, config, command, pending, false); !r) {
    ZLOG_ERROR(kLogTarget, "Command failed: {}", r.error());
    return;
  }
  // No detached task is spawned when nothing is left to await.
  if (pending.empty()) return;
  rt::spawn_detached(env.ex, log_failed_replies(std::move(pending)), "command replies");
}

}  // namespace zurno::command_exec
