/*
 * Registers the runner's console task with a reserved space, the path `console` and a 24 by 80
 * shared screen. The task runs as a detached coroutine that only answers the kernel's lifecycle
 * messages: Started and Ready on start, TaskFrozen on freeze, and Exited with code 0 at the end.
 * It draws nothing and takes no input.
 */
#include "zurno/console_slot.hpp"

// g++ 12 misreads asio's coroutine frame allocator in awaitable functions (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


#include "kernel/shared_screen.hpp"
#include "runtime/runtime.hpp"

namespace zurno::server {

namespace {

constexpr uint16_t kConsoleRows = 24;
constexpr uint16_t kConsoleCols = 80;

using kernel::KernelMsg;
using kernel::TaskMsg;

asio::awaitable<void> run_console(rt::Receiver<TaskMsg> mailbox, kernel::KernelSender k) {
  // The loop also ends when recv yields nothing. Either way, Exited is sent once after it, and
  // other message kinds are ignored.
  while (auto msg = co_await mailbox.recv()) {
    if (msg->is<TaskMsg::Start>()) {
      k.send(KernelMsg::Started{});
      k.send(KernelMsg::Ready{});
    } else if (msg->is<TaskMsg::Stop>() || msg->is<TaskMsg::Kill>()) {
      break;
    } else if (auto* f = msg->get<TaskMsg::Freeze>()) {
      // Nothing is saved on a freeze; the reply only echoes the request's generation.
      k.send(KernelMsg::TaskFrozen{snapshot::TaskKind::console(), f->generation});
    }
  }
  k.send(KernelMsg::Exited{kernel::ExitInfo{0, std::nullopt, false}});
}

}  // namespace

ConsoleSlot console_task_registration(asio::any_io_executor ex) {
  ConsoleSlot slot;
  slot.reg.space = kernel::TaskSpaceId::reserved();
  slot.reg.path = kernel::TaskPath::parse("console").value();
  slot.reg.screen = kernel::SharedScreen::make(kConsoleRows, kConsoleCols, 0);
  // Each call of the spawner makes a fresh unbounded mailbox and a new detached coroutine that
  // owns its receiving end.
  slot.spawner = [ex](kernel::KernelSender k) {
    auto [tx, rx] = rt::unbounded<TaskMsg>();
    rt::spawn_detached(ex, run_console(std::move(rx), std::move(k)), "console");
    return kernel::TaskMailbox(std::move(tx));
  };
  return slot;
}

}  // namespace zurno::server
