/*
 * Implements the out-of-line parts of the kernel's messages: error texts, variant names, display
 * names and the send paths. A send that fails on a closed channel never throws. The task mailbox
 * turns it into an exit report, and the two kernel-bound senders log it at debug level. add_task,
 * add_tasks and query each make a one-shot pair, put the sending half inside the message and
 * return the receiving half. subscribe does the same with an unbounded channel that carries
 * repeated flags.
 */
#include "kernel/kernel_message.hpp"

#include "logging/logging.hpp"

namespace zurno::kernel {

namespace {
constexpr const char* kTarget = "lib::kernel::kernel_message";
}

std::string RegisterError::message() const {
  switch (kind) {
    case Kind::IdTaken: return "task id is already registered";
    case Kind::ReservedSpace: return fmt::format("space '@{}' is reserved", space.str());
    case Kind::PathTaken: return fmt::format("a task already exists at '{}'", key);
    case Kind::PathNested: return fmt::format("a task can't have tasks under it: '{}' is under '{}'", key, other);
    case Kind::MissingDep: return fmt::format("dep '{}' matches no task", dep);
  }
  // Reached only for a value outside the enum; it gives an empty text.
  return {};
}

std::string_view variant_name(const TaskMsg& msg) {
  // The names must stay in the same order as the alternatives of TaskMsg::Variant, because index()
  // selects the name.
  static constexpr std::string_view names[] = {"Start", "Stop", "Kill", "Duplicate", "ToTask", "Freeze", "Thaw"};
  return names[msg.v.index()];
}

void TaskMailbox::send(TaskMsg msg, std::vector<TaskReport>& reports) const {
  // A false send means the task's receiver is gone. The report is a default ExitInfo: an exit with
  // neither code nor signal.
  if (!tx_.send(std::move(msg))) reports.push_back(TaskReport::exited());
}

std::string display_name(TaskId id, const TaskSpaceId& space, const std::optional<TaskPath>& path) {
  // A task with a path is shown by its key text; one without a path is shown by id, for example
  // `<task:7>`.
  if (path) return to_string(TaskKey{space, *path});
  return fmt::format("<task:{}>", id.value);
}

std::string TaskInfo::display_name() const { return zurno::kernel::display_name(id, space, path); }

void KernelSender::send(KernelMsg msg) const {
  if (!tx_.send(KernelEnvelope{std::move(msg), from_}))
    ZLOG_DEBUG(kTarget, "Failed to send kernel message (task_id: {}). Channel is closed.", from_.value);
}

rt::ReplyReceiver<RegisterResult> KernelSender::add_task(TaskId id, TaskRegistration reg, TaskSpawner spawner) const {
  auto [tx, rx] = rt::oneshot<RegisterResult>();
  // The reply cell travels inside the message, so when the send fails it is dropped along with it.
  send(KernelMsg::AddTask{TaskAdd{id, std::move(reg), std::move(spawner), std::nullopt}, std::move(tx)});
  return std::move(rx);
}

rt::ReplyReceiver<std::vector<RegisterResult>> KernelSender::add_tasks(std::vector<TaskAdd> items) const {
  auto [tx, rx] = rt::oneshot<std::vector<RegisterResult>>();
  send(KernelMsg::AddTasks{std::move(items), std::move(tx)});
  return std::move(rx);
}

rt::ReplyReceiver<QueryAnswer> KernelSender::query(KernelQuery q) const {
  auto [tx, rx] = rt::oneshot<QueryAnswer>();
  send(KernelMsg::Query{std::move(q), std::move(tx)});
  return std::move(rx);
}

rt::Receiver<bool> KernelSender::subscribe(LocalTarget target) const {
  auto [tx, rx] = rt::unbounded<bool>();
  send(KernelMsg::Subscribe{std::move(target), std::move(tx)});
  return std::move(rx);
}

void KernelSender::send_box(TaskId task, AnyBox value) const { send(KernelMsg::ToTask{task, std::move(value)}); }

// The new sender keeps this sender's `from` id on every value it delivers.
TaskSender KernelSender::task_sender(TaskId task) const { return TaskSender(tx_, task, from_); }

void TaskSender::send_box(AnyBox box) const {
  // Builds the same ToTask envelope as KernelSender::send_box, but sends it on its own copy of the
  // channel.
  if (!tx_.send(KernelEnvelope{KernelMsg::ToTask{task_, std::move(box)}, from_}))
    ZLOG_DEBUG(kTarget, "TaskSender.send() to closed channel. from_id:{} task_id:{}", from_.value, task_.value);
}

}  // namespace zurno::kernel
