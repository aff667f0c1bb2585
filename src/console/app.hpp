#pragma once
// The console: the runner's terminal UI, itself the task `@zurno/console`. It draws the task list,
// the selected task's screen, the hint box and modals into its own screen, and treats the key,
// mouse, paste and resize events of that screen's viewers (attach sessions) as user input.
//
// Ownership and threads: `ConsoleApp` is owned by the console task alone (one coroutine on the
// runtime's thread); it is never shared and not locked. Everything reaches it by message: the
// kernel (task messages, tree events) and attach sessions (boxed `ScreenInput`) and hooks (boxed
// `Action`) through the mailbox, other tasks' screens through the viewer channel. It shares its
// screen behind the screen's lock: a frame holds the console screen's write lock and, inside it,
// one task screen's read lock at a time (always in that order). It never waits for the kernel or
// a task: commands are handed to the command runner and messages are sent without replies.
// A frame is drawn once per batch of messages, and only while somebody views the console; while
// nobody does, it views no task screen either.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "command/command.hpp"
#include "config/config.hpp"
#include "console/key_lookup.hpp"
#include "console/list_view.hpp"
#include "console/modal/modal.hpp"
#include "console/task_tree.hpp"
#include "kernel/kernel_message.hpp"
#include "task/task_screen.hpp"
#include "runtime/channel.hpp"

namespace zurno::console {

inline constexpr std::string_view kConsoleLog = "lib::console::app";
// Messages taken from one source per turn; one frame is drawn per batch.
inline constexpr std::size_t kBatchLimit = 512;
inline constexpr std::uint16_t kConsoleRows = 24;
inline constexpr std::uint16_t kConsoleCols = 80;
// Wheel turns over the task list move it by this many rows.
inline constexpr std::size_t kWheelRows = 3;

using kernel::ScreenInput;
using kernel::TaskMsg;
using kernel::ViewerMsg;

// A task path component from free text: every character outside the path alphabet becomes one
// "_"; an empty result is "task".
std::string sanitize_task_name(std::string_view text);

enum class Focus : std::uint8_t { Tasks = 0, Term = 1, Zoomed = 2 };

struct ConsoleLayout {
  Rect list;
  Rect pane;
  Rect hints;
  Rect tip;
};
ConsoleLayout console_layout(Rect area, std::uint64_t sidebar_width, bool hints_hidden, bool zoomed, bool zoom_tip);

// Runs a command against the kernel without waiting, sent under the console's own sender (the
// runner passes its command execution).
using CommandRunner = std::function<void(const kernel::KernelSender&, command::Command)>;

// What the console is created with, shared read-only.
struct ConsoleContext {
  asio::any_io_executor ex;  // where the console task runs
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<const KeyLookup> keys;
  CommandRunner run_command;
};

class ConsoleApp {
 public:
  ConsoleApp(ConsoleContext ctx, kernel::KernelSender sender, kernel::ScreenHandle screen, std::uint64_t viewer_id);

  // The task's loop; ends on Stop, Kill or a closed mailbox, after UnwatchTree and Exited.
  asio::awaitable<void> run(rt::Receiver<TaskMsg> mailbox);

  // One message of a batch.
  void handle_task_msg(TaskMsg msg);
  void handle_tree_event(kernel::TaskId subject, const kernel::TreeEvent& event);
  void handle_viewer_msg(ViewerMsg msg);
  // Input from one of the console screen's viewers.
  void handle_event(ScreenInput msg);
  // `viewer`: the viewer whose key it was; none for hooks and the legacy remote control.
  void apply_action(std::optional<std::uint64_t> viewer, const Action& action);
  // After a change that may alter the console screen's viewers.
  void viewers_changed(bool had_viewers);
  // Tells every task the pane's new inner size when it changed since the last call.
  void follow_pane_size();
  // The end of a batch: with viewers, a frame and a notice to each. True when a frame was drawn.
  bool end_of_batch();
  // Draws the whole UI into the console screen; false when its lock is poisoned.
  bool compose_frame();

  ConsoleLayout layout() const;
  KeyGroup keymap_group() const;
  void rebuild_rows() { tree_.rebuild_rows(view_); }
  // Selects the first row with this path (rows rebuilt first); nothing when there is none.
  void select_path(const std::string& path);
  std::optional<std::string> selected_path() const;
  const TaskEntry* selected_task() const;

  Focus focus() const { return focus_; }
  bool quitting() const { return quitting_; }
  bool hints_hidden() const { return hints_hidden_; }
  bool stopped() const { return stopped_; }
  const Modal* modal() const { return modal_.get(); }
  const ListView& view() const { return view_; }
  TaskTree& tree() { return tree_; }
  const kernel::TaskScreen& screen() const { return screen_; }
  std::uint64_t viewer_id() const { return viewer_id_; }
  // A sender on the console's viewer channel (for tests that play a task screen).
  rt::Sender<ViewerMsg> viewer_sender() const { return viewer_tx_; }

 private:
  ConsoleLayout layout_of(std::uint16_t rows, std::uint16_t cols) const;
  Rect pane_inner() const { return inner(layout().pane); }
  void send_term_size(kernel::TaskId task);
  void send_screen_msg(ScreenInput msg);
  void run_command(command::Command command) const;
  void task_command(command::Command::Verb verb);
  void add_task(const Action& action);
  void handle_key(const term::Key& key, std::uint64_t viewer);
  void handle_mouse(const term::MouseEvent& mouse);
  void own_screen_input(ScreenInput msg);
  void send_text_to_viewers(const std::string& text);

  void draw_list(Grid& grid, Rect list);
  void draw_pane(Grid& grid, Rect pane);
  void draw_hints(Grid& grid, Rect hints);
  void draw_zoom_tip(Grid& grid, Rect tip);

  ConsoleContext ctx_;
  kernel::KernelSender sender_;
  kernel::TaskScreen screen_;
  std::vector<kernel::ChildInput> sink_;  // what the own task screen would tell a process; emptied
  TaskTree tree_;
  ListView view_;
  Focus focus_ = Focus::Tasks;
  bool hints_hidden_ = false;
  bool quitting_ = false;
  bool stopped_ = false;
  std::unique_ptr<Modal> modal_;
  std::uint64_t viewer_id_;
  rt::Sender<ViewerMsg> viewer_tx_;
  rt::Receiver<ViewerMsg> viewer_rx_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> pane_size_;  // (cols, rows) last told to tasks
};

// The console's registration: a fresh 24 x 80 screen without scrollback and the spawner that
// watches the default space's tree and starts the loop. `base` carries space, path and the rest.
struct ConsoleRegistration {
  kernel::TaskRegistration reg;
  kernel::TaskSpawner spawner;
};
ConsoleRegistration console_task_registration(kernel::TaskId id, kernel::TaskRegistration base, ConsoleContext ctx);

}  // namespace zurno::console
