/*
 * Runs the console task. The `run` coroutine drains the task mailbox or the viewer channel, taking
 * up to `kBatchLimit` messages from one source per turn, and draws one frame per batch through
 * `end_of_batch` while anyone views the console. Input from the console's own viewers goes through
 * `handle_event` into `handle_key` and `handle_mouse`, which resolve it to `Action`s.
 * `apply_action` turns those into focus and selection changes, modals, screen messages for the
 * selected task, or kernel commands passed to the context's runner. Tree events keep `tree_` in
 * step with the kernel, and `viewers_changed` attaches the console to every task screen or
 * detaches it, as its own viewers arrive and leave.
 */
#include "console/app.hpp"

#include <algorithm>
#include <climits>
#include <random>

// g++ 12 misreads asio's coroutine frame allocator inside awaitable_operators (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "cfg/cmd_words.hpp"
#include "console/modal/commands_menu.hpp"
#include "task/shared_screen.hpp"
#include "kernel/target.hpp"
#include "logging/logging.hpp"
#include "runtime/runtime.hpp"

namespace zurno::console {

namespace {

using command::Command;
using Verb = Command::Verb;
using Kind = Action::Kind;
using kernel::KernelMsg;
using kernel::TaskId;
using kernel::TreeEvent;


// A one-to-one mapping; the trailing `Up` is reached only for a value outside the enumerators.
kernel::CopyDir copy_dir(config::MoveDir d) {
  switch (d) {
    case config::MoveDir::Up: return kernel::CopyDir::Up;
    case config::MoveDir::Right: return kernel::CopyDir::Right;
    case config::MoveDir::Left: return kernel::CopyDir::Left;
    case config::MoveDir::Down: return kernel::CopyDir::Down;
  }
  return kernel::CopyDir::Up;
}

}  // namespace

// Walks the text by UTF-8 lead byte (0xxxxxxx is 1 byte, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is
// 4, anything else is 1). A multi-byte character therefore becomes a single `_`: "é" gives one
// underscore, not two.
std::string sanitize_task_name(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    out.push_back(len == 1 && kernel::is_task_path_char(static_cast<char>(c)) ? static_cast<char>(c) : '_');
    // The `min` stops at the end of the text when a lead byte promises more bytes than remain.
    i += std::min(len, text.size() - i);
  }
  return out.empty() ? "task" : out;
}

// The hint strip takes the bottom rows: up to 3, or 0 when hidden or zoomed. An area 24 rows high
// gets hints at y = 21 with height 3, and one only 2 rows high gives both rows to hints. The list
// is `sidebar_width` columns wide, capped at the width and 0 when zoomed. The tip is one top row
// only when zoomed with `zoom_tip`; otherwise it has height 0.
ConsoleLayout console_layout(Rect area, std::uint64_t sidebar_width, bool hints_hidden, bool zoomed, bool zoom_tip) {
  ConsoleLayout l;
  Rect rest = area;
  std::uint16_t hint_rows = hints_hidden || zoomed ? 0 : std::min<std::uint16_t>(3, rest.height);
  l.hints = Rect{rest.x, static_cast<std::uint16_t>(rest.y + rest.height - hint_rows), rest.width, hint_rows};
  rest.height = static_cast<std::uint16_t>(rest.height - hint_rows);
  std::uint16_t list_cols = zoomed ? 0 : static_cast<std::uint16_t>(std::min<std::uint64_t>(sidebar_width, rest.width));
  l.list = take_left(rest, list_cols);
  l.tip = zoomed && zoom_tip ? rest.take_top(1) : Rect{rest.x, rest.y, rest.width, 0};
  l.pane = rest;
  return l;
}

// `sender_` is declared before `screen_`, so it is already constructed when `screen_` takes
// `sender_.from()`.
ConsoleApp::ConsoleApp(ConsoleContext ctx, kernel::KernelSender sender, kernel::ScreenHandle screen,
                       std::uint64_t viewer_id)
    : ctx_(std::move(ctx)),
      sender_(std::move(sender)),
      screen_(std::move(screen), sender_.from(), 1),
      hints_hidden_(!ctx_.config->tui.tips_show),
      viewer_id_(viewer_id) {
  view_.margin = 1;
  // One viewer channel serves every task screen: its sender goes out in each `AddViewer`, and
  // `run` drains the receiver.
  auto [tx, rx] = rt::unbounded<ViewerMsg>();
  viewer_tx_ = std::move(tx);
  viewer_rx_ = std::move(rx);
}

// ---- layout and selection ----

ConsoleLayout ConsoleApp::layout_of(std::uint16_t rows, std::uint16_t cols) const {
  // The list is hidden and the tip may show only when focus is `Zoomed`.
  return console_layout(Rect{0, 0, cols, rows}, ctx_.config->tui.sidebar_width, hints_hidden_,
                        focus_ == Focus::Zoomed, ctx_.config->tui.zoom_tip);
}

ConsoleLayout ConsoleApp::layout() const {
  auto guard = screen_.screen()->read();
  // When the read guard is empty, the layout falls back to the default 24 x 80 size.
  if (!guard) return layout_of(kConsoleRows, kConsoleCols);
  auto [rows, cols] = guard->size();
  return layout_of(rows, cols);
}

KeyGroup ConsoleApp::keymap_group() const {
  // Term focus becomes `TermCopy` only while the selected task has reported a copy view; a group
  // row or no selection gives `Term`.
  if (focus_ == Focus::Tasks) return KeyGroup::Tasks;
  const TaskEntry* t = selected_task();
  return t && t->copy_view ? KeyGroup::TermCopy : KeyGroup::Term;
}

std::optional<std::string> ConsoleApp::selected_path() const {
  const auto& rows = tree_.rows();
  // An empty view, or a selection past the current rows, selects nothing.
  if (view_.len == 0 || view_.selected >= rows.size()) return std::nullopt;
  return rows[view_.selected]->path;
}

const TaskEntry* ConsoleApp::selected_task() const {
  auto path = selected_path();
  if (!path) return nullptr;
  const Entry* e = tree_.find(*path);
  // A group row has no task, so it yields null.
  return e && e->task ? &*e->task : nullptr;
}

void ConsoleApp::select_path(const std::string& path) {
  rebuild_rows();
  const auto& rows = tree_.rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i]->path != path) continue;
    // Clamped to the last visible row. `view_.len` is current only because `rebuild_rows` ran
    // first. `follow` lets the next frame scroll the list to the selection.
    view_.selected = std::min(i, view_.len ? view_.len - 1 : 0);
    view_.follow = true;
    return;
  }
}

// ---- messages ----

void ConsoleApp::handle_task_msg(TaskMsg msg) {
  if (msg.is<TaskMsg::Start>()) {
    // The console has no process to wait for, so it reports Started and Ready at once.
    sender_.send(KernelMsg::Started{});
    sender_.send(KernelMsg::Ready{});
  } else if (msg.is<TaskMsg::Stop>() || msg.is<TaskMsg::Kill>()) {
    // Only sets the flag: the rest of the current batch is still handled, and `run` leaves its
    // loop on its next turn.
    stopped_ = true;
  } else if (auto* f = msg.get<TaskMsg::Freeze>()) {
    // Nothing of the console is carried across an upgrade: the new runner makes a new one.
    sender_.send(KernelMsg::TaskFrozen{snapshot::TaskKind::console(), f->generation});
  } else if (auto* t = msg.get<TaskMsg::ToTask>()) {
    // The boxed value holds hook actions (applied with no viewer), input from the console's
    // viewers, or tree notices from the watched tree.
    if (auto* action = t->value.get<Action>()) {
      apply_action(std::nullopt, *action);
    } else if (auto* input = t->value.get<ScreenInput>()) {
      handle_event(std::move(*input));
    } else if (auto* ev = t->value.get<kernel::TreeNotice>()) {
      handle_tree_event(ev->subject, ev->event);
    } else {
      ZLOG_ERROR(kConsoleLog, "Console received unknown message");
    }
  }
}

void ConsoleApp::handle_tree_event(TaskId subject, const TreeEvent& ev) {
  switch (ev.kind) {
    case TreeEvent::Kind::Added: {
      // An Added event missing its path or screen is dropped, and so is one the tree refuses to
      // add.
      if (!ev.path || !ev.screen) return;
      if (!tree_.add(NewTask{subject, ev.path->str(), ev.label, ev.state, ev.screen, ev.job, ev.before})) return;
      // The console attaches to a new task's screen only while someone views the console;
      // otherwise `viewers_changed` attaches it when the first viewer arrives.
      if (!screen_.viewers().empty()) send_term_size(subject);
      return;
    }
    case TreeEvent::Kind::State: tree_.set_state(subject, ev.state); return;
    case TreeEvent::Kind::Removed: tree_.remove(subject); return;
    case TreeEvent::Kind::Label: tree_.relabel(subject, ev.label); return;
  }
}

void ConsoleApp::handle_viewer_msg(ViewerMsg msg) {
  if (auto* cv = std::get_if<ViewerMsg::CopyView>(&msg.v)) {
    // Kept on the task entry so that `keymap_group` switches to `TermCopy`; a report for an
    // unknown task is ignored.
    if (TaskEntry* t = tree_.task_by_id(cv->task)) t->copy_view = cv->view;
  } else if (auto* y = std::get_if<ViewerMsg::Yank>(&msg.v)) {
    // Text yanked in a task's copy mode is passed on to whoever views the console.
    send_text_to_viewers(y->text);
  }
  // Attached, Changed and Bell only ask for the frame at the end of the batch.
}

void ConsoleApp::send_text_to_viewers(const std::string& text) {
  // `had` records whether anyone viewed the console before the sends, so `viewers_changed` can
  // tell whether the last viewer has gone.
  bool had = !screen_.viewers().empty();
  bool gone = false;
  // `tell` returns false for a viewer that has closed.
  for (const auto& v : screen_.viewers()) gone |= !v.tell(ViewerMsg{ViewerMsg::Yank{text}});
  // A closed viewer is found (and dropped) by a notification; then the size is fitted again.
  if (gone) screen_.notify_viewers();
  screen_.update_size_if_dirty(sink_);
  viewers_changed(had);
}

void ConsoleApp::viewers_changed(bool had_viewers) {
  // The console's own screen may leave child input here, but no process reads it, so it is dropped
  // after each screen call.
  sink_.clear();
  bool has = !screen_.viewers().empty();
  // When the last viewer leaves, the console detaches from every task screen and drops the copy
  // views it recorded, so tasks stop rendering for it.
  if (had_viewers && !has) {
    for (TaskId id : tree_.task_ids()) {
      if (TaskEntry* t = tree_.task_by_id(id)) t->copy_view.reset();
      sender_.send_to_task(id, ScreenInput{ScreenInput::RemoveViewer{viewer_id_}});
    }
  } else if (!had_viewers && has) {
    pane_size_.reset();
    for (TaskId id : tree_.task_ids()) send_term_size(id);
  }
}

void ConsoleApp::send_term_size(TaskId task) {
  Rect in = pane_inner();
  // The size sent is the pane's inner area, which the task's screen uses for this viewer.
  kernel::Viewer v{viewer_tx_, viewer_id_, kernel::ScreenSize{in.width, in.height}};
  sender_.send_to_task(task, ScreenInput{ScreenInput::AddViewer{std::move(v)}});
}

void ConsoleApp::follow_pane_size() {
  Rect in = pane_inner();
  std::pair<std::uint16_t, std::uint16_t> size{in.width, in.height};
  // An unchanged (cols, rows) pair sends nothing.
  if (pane_size_ == size) return;
  bool first = !pane_size_.has_value();
  pane_size_ = size;
  // The first size is only recorded, because tasks get their size when they are attached in
  // `send_term_size`.
  if (first) return;
  // Later changes reach every task as a Resize input from the console's viewer id, e.g. after a
  // zoom or a hint toggle.
  for (TaskId id : tree_.task_ids())
    sender_.send_to_task(id, ScreenInput{ScreenInput::Input{term::Resize{in.width, in.height}, viewer_id_}});
}

bool ConsoleApp::end_of_batch() {
  // Without viewers no frame is drawn, and a frame that fails to compose notifies nobody.
  if (screen_.viewers().empty()) return false;
  if (!compose_frame()) return false;
  // Viewers were present, as checked above; the notification may drop closed ones, and
  // `viewers_changed` then handles the case where the last one has gone.
  bool had = true;
  screen_.notify_viewers();
  screen_.update_size_if_dirty(sink_);
  viewers_changed(had);
  return true;
}

// ---- input ----

void ConsoleApp::own_screen_input(ScreenInput msg) {
  // `had` is captured before the screen handles the input, so that adding the first viewer or
  // removing the last one triggers attaching or detaching.
  bool had = !screen_.viewers().empty();
  screen_.handle_input(std::move(msg), sink_);
  viewers_changed(had);
}

void ConsoleApp::handle_event(ScreenInput msg) {
  using In = ScreenInput;
  // Viewers joining or leaving the console are handled by its own screen.
  if (std::holds_alternative<In::AddViewer>(msg.v) || std::holds_alternative<In::RemoveViewer>(msg.v)) {
    own_screen_input(std::move(msg));
    return;
  }
  auto* in = std::get_if<In::Input>(&msg.v);
  if (!in) return;  // the console's own screen has no copy mode and no scrollback
  if (auto* key = std::get_if<term::Key>(&in->event)) {
    handle_key(*key, in->from);
  } else if (auto* mouse = std::get_if<term::MouseEvent>(&in->event)) {
    // Mouse events are ignored while a modal is open.
    if (!modal_) handle_mouse(*mouse);
  } else if (std::holds_alternative<term::Paste>(in->event)) {
    // A paste goes to the selected task only when no modal is open and focus is on the terminal.
    // It is re-sent under the console's viewer id.
    if (!modal_ && focus_ != Focus::Tasks && selected_task())
      send_screen_msg(In{In::Input{std::move(in->event), viewer_id_}});
  } else {
    own_screen_input(std::move(msg));  // focus changes and resizes
  }
}

void ConsoleApp::handle_key(const term::Key& key, std::uint64_t viewer) {
  // Key releases are ignored, so an action runs once per press.
  if (key.kind == term::KeyEventKind::Release) return;
  // An open modal takes every key; it closes before its action runs, so the action may open
  // another modal.
  if (modal_) {
    ModalOutcome out = modal_->handle_key(key);
    switch (out.kind) {
      case ModalOutcome::Kind::Ignore: return;
      case ModalOutcome::Kind::Close: modal_.reset(); return;
      case ModalOutcome::Kind::Act:
        modal_.reset();
        apply_action(viewer, *out.action);
        return;
      case ModalOutcome::Kind::Detach:
        modal_.reset();
        // Detaching from a modal removes the viewer whose key it was.
        own_screen_input(ScreenInput{ScreenInput::RemoveViewer{viewer}});
        return;
    }
    return;
  }
  KeyGroup group = keymap_group();
  // An unbound key in the `Term` group goes to the selected task as-is; in `Tasks` and `TermCopy`
  // it is dropped.
  if (const Action* bound = ctx_.keys->action_for(group, key)) {
    Action copy = *bound;
    apply_action(viewer, copy);
  } else if (group == KeyGroup::Term) {
    apply_action(viewer, Action::send_key(key));
  }
}

void ConsoleApp::handle_mouse(const term::MouseEvent& mouse) {
  using MK = term::MouseEventKind;
  ConsoleLayout l = layout();
  // The pane is tested before the list. Events inside it are forwarded relative to the pane's
  // inner area: a click at (35, 5) with the inner area at (31, 1) arrives as (4, 4).
  Rect pane = inner(l.pane);
  if (contains(pane, mouse.x, mouse.y)) {
    // A press inside the pane moves focus from the list to the terminal.
    if (mouse.kind.kind == MK::Down && focus_ == Focus::Tasks) focus_ = Focus::Term;
    if (selected_task()) {
      term::MouseEvent rel = mouse;
      rel.x = static_cast<std::uint16_t>(mouse.x - pane.x);
      rel.y = static_cast<std::uint16_t>(mouse.y - pane.y);
      send_screen_msg(ScreenInput{ScreenInput::Input{rel, viewer_id_}});
    }
    return;
  }
  if (!contains(l.list, mouse.x, mouse.y)) return;
  switch (mouse.kind.kind) {
    case MK::Down: {
      if (focus_ == Focus::Term) focus_ = Focus::Tasks;
      // Any button press on the list focuses it, but only the left button selects.
      if (mouse.kind.button != term::MouseButton::Left) return;
      rebuild_rows();
      Rect list_inner = inner(l.list);
      if (mouse.y < list_inner.y) return;
      // Screen row plus scroll offset: y = 5 with the inner top at 1 and offset 10 gives row 14.
      std::size_t row = std::size_t(mouse.y - list_inner.y) + view_.offset;
      if (row >= tree_.rows().size()) return;
      std::string path = tree_.rows()[row]->path;
      // Clicking a group toggles its collapse before selecting it.
      if (const Entry* e = tree_.find(path); e && e->group) tree_.set_collapsed(path, !e->group->collapsed);
      select_path(path);
      return;
    }
    case MK::ScrollDown:
      // The wheel scrolls the list without moving the selection; clearing `follow` keeps the next
      // frame from jumping back to it.
      view_.scroll += kWheelRows;
      view_.follow = false;
      return;
    case MK::ScrollUp:
      // Saturates at 0 instead of wrapping.
      view_.scroll = view_.scroll > kWheelRows ? view_.scroll - kWheelRows : 0;
      view_.follow = false;
      return;
    default: return;
  }
}

// ---- actions ----

void ConsoleApp::run_command(Command command) const {
  // Without a runner, commands are dropped.
  if (ctx_.run_command) ctx_.run_command(sender_, std::move(command));
}

void ConsoleApp::send_screen_msg(ScreenInput msg) {
  // Screen messages go to the selected task only; with no task selected they are dropped.
  if (const TaskEntry* t = selected_task()) sender_.send_to_task(t->id, std::move(msg));
}

void ConsoleApp::task_command(Verb verb) {
  auto path = selected_path();
  if (!path) return;
  const Entry* e = tree_.find(*path);
  if (!e) return;
  if (e->task)
    run_command(Command::targeted(verb, kernel::Target::of_id(e->task->id)));
  else
    run_command(Command::targeted(verb, kernel::Target::glob(*path + "/**")));
}

void ConsoleApp::add_task(const Action& a) {
  // The label is the given name or the command text, made unique among tasks. The path comes from
  // the sanitized label; if its root is taken, suffixes are tried in order: "build" is followed by
  // "build-2", then "build-3", until one is free.
  std::string base = a.name ? *a.name : a.cmd;
  std::string label = tree_.unique_task_name(base, std::nullopt);
  std::string path = sanitize_task_name(label);
  if (tree_.path_root_taken(path)) {
    for (std::uint64_t n = 2;; ++n) {
      std::string candidate = fmt::format("{}-{}", path, n);
      if (!tree_.path_root_taken(candidate)) {
        path = std::move(candidate);
        break;
      }
    }
  }
  cfg::Argv argv;
  // With `add_prompt_shell` the whole text runs through the shell. Otherwise it is split into
  // words, and a split error reopens the add dialog with the text and the error so it can be
  // edited.
  if (ctx_.config->add_prompt_shell) {
    argv = cfg::shell_argv(a.cmd);
  } else {
    auto split = cfg::split_cmd(a.cmd);
    if (!split) {
      modal_ = std::make_unique<AddTaskModal>(a.cmd, split.error());
      return;
    }
    argv = std::move(*split);
  }
  // A path that does not parse as a target is logged and the task is not added.
  auto target = kernel::parse_target(path);
  if (!target) {
    ZLOG_WARN(kConsoleLog, "Cannot add task '{}': {}", path, target.error());
    return;
  }
  command::AddSpec spec;
  spec.target = std::move(*target);
  spec.label = std::move(label);
  spec.program = cfg::CmdOrScript{cfg::CmdOrScript::Cmd{std::move(argv)}};
  run_command(Command::make_add(std::move(spec)));
}

void ConsoleApp::apply_action(std::optional<std::uint64_t> viewer, const Action& a) {
  using In = ScreenInput;
  // Fresh rows even when no frame was drawn since the tree changed (a hook's action, a key
  // right after an event).
  rebuild_rows();
  // Computed once per call; each inner action of a batch recomputes it through its own call.
  const TaskEntry* task = selected_task();
  switch (a.kind) {
    case Kind::Batch:
      // Inner actions run in order, under the same viewer.
      for (const auto& inner_action : a.cmds) apply_action(viewer, inner_action);
      return;
    case Kind::ShowQuit:
      // In-process, the quit dialog offers only stopping.
      modal_ = std::make_unique<QuitModal>(ctx_.config->in_process ? QuitChoices::StopOnly : QuitChoices::Runner);
      return;
    // An action with no viewer, such as a hook's, detaches nothing.
    case Kind::Detach:
      // One process holds the console and every task: leaving it would stop them all.
      if (viewer && !ctx_.config->in_process) own_screen_input(In{In::RemoveViewer{*viewer}});
      return;
    case Kind::Down:
      // The flag is only exposed through `quitting()`; shutdown itself comes from the command.
      quitting_ = true;
      run_command(Command::plain(Verb::Down));
      return;
    case Kind::Quit:
      quitting_ = true;
      run_command(Command::plain(Verb::Quit));
      return;
    case Kind::Command:
      if (a.command) run_command(*a.command);
      return;
    case Kind::ToggleFocus: focus_ = focus_ == Focus::Tasks ? Focus::Term : Focus::Tasks; return;
    case Kind::FocusTasks: focus_ = Focus::Tasks; return;
    case Kind::FocusTerm: focus_ = Focus::Term; return;
    case Kind::Zoom: focus_ = Focus::Zoomed; return;
    case Kind::ShowCommandsMenu: modal_ = std::make_unique<CommandsMenu>(); return;
    case Kind::NextTask: rebuild_rows(); view_.select_next(); return;
    case Kind::PrevTask: rebuild_rows(); view_.select_prev(); return;
    case Kind::Expand: {
      rebuild_rows();
      auto path = selected_path();
      const Entry* e = path ? tree_.find(*path) : nullptr;
      if (!e || !e->group) return;
      // A collapsed group opens; an already open one moves the selection to the next row.
      if (e->group->collapsed)
        tree_.set_collapsed(*path, false);
      else
        view_.select_next();
      return;
    }
    case Kind::Collapse: {
      rebuild_rows();
      auto path = selected_path();
      const Entry* e = path ? tree_.find(*path) : nullptr;
      if (!e) return;
      // An open group closes. Any other row selects its parent path, the text before the last '/';
      // a top-level row stays where it is.
      if (e->group && !e->group->collapsed) {
        tree_.set_collapsed(*path, true);
        return;
      }
      auto cut = path->rfind('/');
      if (cut != std::string::npos) select_path(path->substr(0, cut));
      return;
    }
    case Kind::SelectTask: {
      auto path = tree_.task_number(a.index);
      if (!path) return;
      // Every ancestor is expanded first ("a/b/c" opens "a" and "a/b") so the row exists when it
      // is selected.
      for (auto cut = path->find('/'); cut != std::string::npos; cut = path->find('/', cut + 1))
        tree_.set_collapsed(path->substr(0, cut), false);
      select_path(*path);
      return;
    }
    case Kind::StartTask: task_command(Verb::Start); return;
    case Kind::StopTask: task_command(Verb::Stop); return;
    case Kind::KillTask: task_command(Verb::Kill); return;
    case Kind::VetoTask: task_command(Verb::Veto); return;
    case Kind::RestartTask: task_command(Verb::Restart); return;
    case Kind::ForceRestartTask: task_command(Verb::ForceRestart); return;
    case Kind::RestartAll:
    case Kind::ForceRestartAll: {
      // One batch holds a command per task id, so the restart covers every task and targets no
      // groups.
      Verb verb = a.kind == Kind::RestartAll ? Verb::Restart : Verb::ForceRestart;
      std::vector<Command> each;
      for (TaskId id : tree_.task_ids()) each.push_back(Command::targeted(verb, kernel::Target::of_id(id)));
      run_command(Command::batch(std::move(each)));
      return;
    }
    case Kind::RenameTask:
      // The name is made unique with this task excluded, so renaming a task to its current name
      // keeps that name.
      if (task)
        run_command(Command::named(Verb::Rename, kernel::Target::of_id(task->id),
                                   tree_.unique_task_name(a.name.value_or(""), task->id)));
      return;
    case Kind::DuplicateTask:
      if (task) {
        // The copy's name is made unique from the name shown in the list.
        std::string shown = task_display_name(*selected_path(), *task);
        run_command(Command::named(Verb::Duplicate, kernel::Target::of_id(task->id),
                                   tree_.unique_task_name(shown, std::nullopt)));
      }
      return;
    case Kind::AddTask: add_task(a); return;
    case Kind::ShowAddTask: modal_ = std::make_unique<AddTaskModal>(); return;
    case Kind::ShowRenameTask: modal_ = std::make_unique<RenameTaskModal>(); return;
    case Kind::ShowRemoveTask:
      // The remove dialog opens only for a task that is not active.
      if (task && !task->state.active()) modal_ = std::make_unique<RemoveTaskModal>(task->id);
      return;
    case Kind::CloseCurrentModal: modal_.reset(); return;
    case Kind::ScrollUp:
    case Kind::ScrollDown: {
      // `n` is capped at `INT32_MAX` before it is negated, so "down" is negative and "up" positive
      // without overflow.
      auto n = static_cast<std::int32_t>(std::min<std::uint64_t>(a.n, INT32_MAX));
      send_screen_msg(In{In::Scroll{a.kind == Kind::ScrollUp ? n : -n, a.unit}});
      return;
    }
    case Kind::CopyModeEnter:
      // Copy mode needs a task; entering it also moves focus to the terminal.
      if (task) {
        focus_ = Focus::Term;
        send_screen_msg(In{In::CopyEnter{}});
      }
      return;
    case Kind::CopyModeLeave: send_screen_msg(In{In::CopyLeave{}}); return;
    case Kind::CopyModeMove: send_screen_msg(In{In::CopyMove{copy_dir(a.dir)}}); return;
    case Kind::CopyModeEnd: send_screen_msg(In{In::CopySelect{}}); return;
    case Kind::CopyModeCopy: send_screen_msg(In{In::CopyYank{}}); return;
    case Kind::ToggleKeymapWindow: hints_hidden_ = !hints_hidden_; return;
    case Kind::SendKey: send_screen_msg(In{In::Input{a.key, viewer_id_}}); return;
  }
}

// ---- the loop ----

asio::awaitable<void> ConsoleApp::run(rt::Receiver<TaskMsg> mailbox) {
  using namespace asio::experimental::awaitable_operators;
  std::minstd_rand rotate(std::random_device{}());
  // Records the initial pane size before any message arrives.
  follow_pane_size();
  for (;;) {
    if (stopped_) break;
    // Catches layout changes (resize, zoom, hint toggle) made by the previous batch.
    follow_pane_size();
    // Pure waits, then takes from a random first source, so a busy source does not starve the other.
    bool mailbox_closed = false;
    std::size_t took = 0;
    // A coin flip picks which source is tried first; the second is tried only when the first was
    // empty.
    bool first_mailbox = rotate() % 2 == 0;
    for (int turn = 0; turn < 2 && took == 0; ++turn) {
      if ((turn == 0) == first_mailbox) {
        std::vector<TaskMsg> batch;
        while (batch.size() < kBatchLimit) {
          auto msg = mailbox.try_recv();
          if (!msg) break;
          batch.push_back(std::move(*msg));
        }
        // The mailbox counts as closed only once it is also empty, so queued messages are handled
        // first.
        if (batch.empty() && mailbox.is_closed()) mailbox_closed = true;
        took = batch.size();
        for (auto& msg : batch) handle_task_msg(std::move(msg));
      } else {
        std::vector<ViewerMsg> batch;
        while (batch.size() < kBatchLimit) {
          auto msg = viewer_rx_.try_recv();
          if (!msg) break;
          batch.push_back(std::move(*msg));
        }
        took = batch.size();
        for (auto& msg : batch) handle_viewer_msg(std::move(msg));
      }
    }
    if (mailbox_closed) break;
    if (took == 0) {
      // With both sources empty, waits until either has something, then retries the turn.
      co_await (mailbox.wait() || viewer_rx_.wait());
      continue;
    }
    end_of_batch();
  }
  // After the loop the console stops watching the tree, then reports exit code 0.
  sender_.send(KernelMsg::UnwatchTree{kernel::TaskKey{}, true});
  sender_.send(KernelMsg::Exited{kernel::ExitInfo{0, std::nullopt, false}});
}

ConsoleRegistration console_task_registration(TaskId id, kernel::TaskRegistration base, ConsoleContext ctx) {
  // 24 x 80 with no scrollback; the registration and the spawner share this screen.
  auto screen = kernel::SharedScreen::make(kConsoleRows, kConsoleCols, 0);
  base.screen = screen;
  kernel::TaskSpawner spawner = [ctx = std::move(ctx), screen, id](kernel::KernelSender sender) mutable {
    ZLOG_DEBUG(kConsoleLog, "Creating console task (id: {})", id.value);
    // The watch is requested before the loop starts, so tree events wait in the mailbox meanwhile.
    sender.send(KernelMsg::WatchTree{kernel::TaskKey{}, true});
    auto [tx, rx] = rt::unbounded<TaskMsg>();
    auto ex = ctx.ex;
    auto app = std::make_shared<ConsoleApp>(std::move(ctx), sender, screen, kernel::next_viewer_id());
    auto body = [](std::shared_ptr<ConsoleApp> app, rt::Receiver<TaskMsg> rx) -> asio::awaitable<void> {
      // The shared pointer passed as a coroutine argument keeps the app alive for the whole loop.
      co_await app->run(std::move(rx));
    };
    rt::spawn_detached(ex, body(std::move(app), std::move(rx)), "console");
    // The kernel delivers `TaskMsg`s through this sender into the `rx` that the loop drains.
    return kernel::TaskMailbox(std::move(tx));
  };
  return ConsoleRegistration{std::move(base), std::move(spawner)};
}

}  // namespace zurno::console
