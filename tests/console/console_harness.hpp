/*
 * Builds a ConsoleApp on a bare screen so tests can drive it with tree events, keys and actions,
 * then read back what it sent and drew. make() wires the app to an unbounded kernel channel that
 * nobody serves. It also gives the app the default config's keymap and a run_command that only
 * appends to commands. The constructor then attaches viewer 100, the viewer that key() and act()
 * use by default. sent() and to_tasks() drain the same queue, so each message is seen by only one
 * of them. row() and text() compose a frame before reading the shared screen.
 */
#pragma once
// A console on a bare screen: a kernel channel nobody serves (its messages are read back by the
// test), the default keymap, and commands collected instead of run.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "console/app.hpp"
#include "task/shared_screen.hpp"

namespace zurno::console::testing {

using kernel::TaskId;
using kernel::TaskState;

struct Harness {
  std::shared_ptr<config::Config> config = std::make_shared<config::Config>(config::Config::make_default());
  std::vector<command::Command> commands;
  rt::Receiver<kernel::KernelEnvelope> kernel_rx;
  kernel::ScreenHandle screen = kernel::SharedScreen::make(kConsoleRows, kConsoleCols, 0);
  std::unique_ptr<ConsoleApp> app;
  std::vector<rt::Receiver<ViewerMsg>> viewers;
  // Ids handed out by add() start at 10 and rise by one per task, so they never equal the
  // console's own TaskId{1}.
  std::uint64_t next_task = 10;

  explicit Harness(bool with_viewer = true, std::uint16_t cols = 160, std::uint16_t rows = 40) { make(); if (with_viewer) attach(100, cols, rows); }

  void make() {
    auto [tx, rx] = rt::unbounded<kernel::KernelEnvelope>();
    kernel_rx = std::move(rx);
    kernel::KernelSender sender(std::make_shared<std::atomic<std::uint64_t>>(1000), tx, TaskId{1});
    ConsoleContext ctx;
    ctx.config = config;
    ctx.keys = std::make_shared<KeyLookup>(build_key_lookup(config->keymap));
    // The lambda captures this, so the Harness must stay where it is once make() has run; a moved
    // Harness would leave the app writing into the old object.
    ctx.run_command = [this](const kernel::KernelSender&, command::Command c) { commands.push_back(std::move(c)); };
    app = std::make_unique<ConsoleApp>(std::move(ctx), sender, screen, 7);
  }

  // A user attaches to the console.
  void attach(std::uint64_t id, std::uint16_t cols, std::uint16_t rows) {
    auto [tx, rx] = rt::unbounded<ViewerMsg>();
    viewers.push_back(std::move(rx));
    app->handle_event(ScreenInput{ScreenInput::AddViewer{kernel::Viewer{tx, id, kernel::ScreenSize{cols, rows}}}});
  }

  // A task appears in the tree (after the task named, when given).
  TaskId add(const std::string& path, TaskState state = {}, std::optional<TaskId> after = std::nullopt,
             bool job = false, std::optional<std::string> label = std::nullopt) {
    TaskId id{next_task++};
    kernel::TreeEvent ev;
    ev.kind = kernel::TreeEvent::Kind::Added;
    // The parse result is dereferenced unchecked, so path must be a valid task path.
    ev.path = *kernel::TaskPath::parse(path);
    ev.label = std::move(label);
    ev.state = state;
    // Each added task gets its own 24 x 80 screen, apart from the console's screen.
    ev.screen = kernel::SharedScreen::make(24, 80, 100);
    ev.job = job;
    ev.before = after;
    app->handle_tree_event(id, ev);
    return id;
  }
  void set_state(TaskId id, TaskState state) {
    kernel::TreeEvent ev;
    ev.kind = kernel::TreeEvent::Kind::State;
    ev.state = state;
    app->handle_tree_event(id, ev);
  }
  void remove(TaskId id) {
    kernel::TreeEvent ev;
    ev.kind = kernel::TreeEvent::Kind::Removed;
    app->handle_tree_event(id, ev);
  }

  void key(const std::string& text, std::uint64_t viewer = 100) {
    // The key text is parsed and dereferenced unchecked, so it must be a key name that
    // term::parse_key accepts.
    app->handle_event(ScreenInput{ScreenInput::Input{*term::parse_key(text), viewer}});
  }
  // Actions always come from viewer 100, whatever viewers are attached.
  void act(config::Action a) { app->apply_action(std::uint64_t{100}, a); }
  void act(config::Action::Kind k) { act(config::Action::of(k)); }

  // Everything the console sent the kernel since the last call.
  std::vector<kernel::KernelMsg> sent() {
    std::vector<kernel::KernelMsg> out;
    while (auto m = kernel_rx.try_recv()) out.push_back(std::move(m->first));
    return out;
  }
  // The screen messages sent to tasks since the last call, with their task.
  std::vector<std::pair<TaskId, ScreenInput>> to_tasks() {
    std::vector<std::pair<TaskId, ScreenInput>> out;
    // Draining through sent() discards every non-task message, so calling to_tasks() and then
    // sent() loses those messages.
    for (auto& m : sent()) {
      auto* t = std::get_if<kernel::KernelMsg::ToTask>(&m.v);
      if (!t) continue;
      if (auto* in = t->value.get<ScreenInput>()) out.emplace_back(t->task, std::move(*in));
    }
    return out;
  }

  std::string row(std::uint16_t y) {
    // Composing first makes the grid reflect events handled since the last read.
    app->compose_frame();
    auto g = screen->read();
    std::string out;
    const auto& grid = g->active();
    for (std::uint16_t x = 0; x < grid.width(); ++x) {
      const auto* c = grid.cell(x, y);
      // Blank cells become a single space, so a row has one character per column of the grid.
      out += c->is_blank() ? std::string(" ") : std::string(c->text());
    }
    return out;
  }
  std::string text() {
    app->compose_frame();
    std::string out;
    auto [rows, cols] = screen->read()->size();
    // Each row() call composes again, so text() composes rows + 1 times; the result ends with a
    // newline per row.
    for (std::uint16_t y = 0; y < rows; ++y) out += row(y) + "\n";
    return out;
  }
  term::Cell cell(std::uint16_t x, std::uint16_t y) {
    // Unlike row(), this does not compose, so it shows the last composed frame.
    auto g = screen->read();
    return *g->active().cell(x, y);
  }
};

inline TaskState exited(int code, TaskState::Kind kind = TaskState::Kind::Exited) {
  // Only the exit code is set; the other ExitInfo fields are empty or false.
  return TaskState::with_exit(kind, kernel::ExitInfo{code, std::nullopt, false});
}
inline TaskState running() { return TaskState::of(TaskState::Kind::Running); }

}  // namespace zurno::console::testing
