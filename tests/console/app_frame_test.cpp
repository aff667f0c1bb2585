/*
 * Renders the console through a Harness and checks the drawn frame row by row and cell by cell. It
 * then covers how input is routed by focus, modals and copy mode, how attaching and removing
 * viewers starts and stops per-task viewing and resizing, and how tree events change the list. The
 * last cases run the asio loop that consumes TaskMsg values and reports back through KernelMsg.
 * Cases call h.text() before reading h.row or h.cell so that a current frame exists. h.to_tasks
 * drains the messages sent to tasks since its last call, so a first call often discards earlier
 * traffic.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "console/frame.hpp"
#include "console_harness.hpp"

namespace zurno::console::testing {
namespace {

using Kind = config::Action::Kind;
using SK = TaskState::Kind;
using In = ScreenInput;

// Frame rows carry borders and padding around the text being checked, so rows are matched by
// substring.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ConsoleFrame, FirstFrame) {
  Harness h;
  TaskId web = h.add("web");
  h.add("db", {}, web);
  std::string text = h.text();
  EXPECT_TRUE(has(h.row(0), "┏Tasks━")) << text;
  EXPECT_TRUE(has(h.row(1), " web")) << text;
  EXPECT_TRUE(has(h.row(1), " DOWN ")) << text;
  EXPECT_TRUE(has(h.row(2), " db")) << text;
  // The selected task's pane, unfocused.
  EXPECT_TRUE(has(h.row(0), "┌Terminal─")) << text;
  // Hint chips of the task list, bottom box titled Help.
  EXPECT_TRUE(has(h.row(37), "┌Help─")) << text;
  // Chips appear in keymap order, each as the key and a short label.
  EXPECT_TRUE(has(h.row(38), " <C-a: Toggle focus>  <q: Quit>  <j: Next>  <k: Prev>  <s: Start>")) << h.row(38);
  // Each action gets one chip, so <k> must not appear labelled as Next.
  EXPECT_FALSE(has(h.row(38), "<j: Next>  <k: Next>"));
  EXPECT_TRUE(has(h.row(38), "<j: Next>")) << h.row(38);  // the key bound last
  // The row's name in the text colour on the selection colour, the badge in grey.
  term::Cell name = h.cell(2, 1);
  EXPECT_EQ(name.text(), "w");
  EXPECT_EQ(name.attrs.fg, palette::kText);
  EXPECT_EQ(name.attrs.bg, palette::kSelection);
  EXPECT_EQ(h.cell(28, 1).attrs.fg, palette::kGrey);
  EXPECT_EQ(h.cell(2, 2).attrs.bg, palette::kBackground);
  // Nobody focuses the terminal: no cursor.
  EXPECT_TRUE(h.screen->read()->modes & term::modes::kHideCursor);
}

TEST(ConsoleFrame, Badges) {
  // entry builds a TaskEntry with id 1 and the given state. The job flag switches finished states
  // to the DONE and FAILED badges.
  auto entry = [](TaskState s, bool job = false) { return TaskEntry{TaskId{1}, s, std::nullopt, nullptr, nullptr, job}; };
  // with attaches an exit code, a signal and the third ExitInfo flag to a state of the given kind.
  auto with = [](SK k, std::optional<int> code, std::optional<int> sig = std::nullopt, bool rt = false) {
    return TaskState::with_exit(k, kernel::ExitInfo{code, sig, rt});
  };
  struct Case {
    const char* name;
    TaskEntry task;
    Badge badge;
  };
  // Stopping still reads UP. A plain exit shows its code, in blue for 0 and red otherwise. A
  // signal with no code reads DOWN in grey. The third ExitInfo flag turns both Exited and Backoff
  // into NOT READY in red.
  const Case cases[] = {
      {"running", entry(running()), {" UP ", palette::kGreen}},
      {"stopping", entry(TaskState::of(SK::Stopping)), {" UP ", palette::kGreen}},
      {"idle", entry({}), {" DOWN ", palette::kGrey}},
      {"job done 0", entry(with(SK::Done, 0), true), {" DONE ", palette::kBlue}},
      {"job failed 2", entry(with(SK::Exited, 2), true), {" FAILED (2) ", palette::kRed}},
      {"exited 0", entry(with(SK::Exited, 0)), {" DOWN (0) ", palette::kBlue}},
      {"backoff 1", entry(with(SK::Backoff, 1)), {" DOWN (1) ", palette::kRed}},
      {"signal", entry(with(SK::Exited, std::nullopt, 9)), {" DOWN ", palette::kGrey}},
      {"not ready", entry(with(SK::Exited, std::nullopt, 15, true)), {" NOT READY ", palette::kRed}},
      {"not ready in backoff", entry(with(SK::Backoff, 1, std::nullopt, true)), {" NOT READY ", palette::kRed}},
  };
  for (const auto& c : cases) EXPECT_EQ(task_badge(c.task), c.badge) << c.name;

  // A group badge reads up/total: red when any task failed, green when all are up, and grey
  // otherwise.
  EXPECT_EQ(group_badge(GroupEntry{{}, 3, 1, 1, false}), (Badge{" 1/3 ", palette::kRed}));
  EXPECT_EQ(group_badge(GroupEntry{{}, 2, 2, 0, false}), (Badge{" 2/2 ", palette::kGreen}));
  EXPECT_EQ(group_badge(GroupEntry{{}, 2, 1, 0, false}), (Badge{" 1/2 ", palette::kGrey}));
}

TEST(ConsoleFrame, NamesAreCutBeforeTheBadge) {
  Harness h;
  TaskId a = h.add("a/labelled", {}, std::nullopt, false, std::string("a/labelled"));
  TaskId b = h.add("averyveryverylongtaskname_abcdef", {}, a);
  h.add("c", {}, b, false, std::string("shown"));
  std::string text = h.text();
  // A label equal to the path is shown as its last component, indented under the group row.
  EXPECT_TRUE(has(h.row(2), "   labelled")) << text;  // label equal to the path: last component
  // The 32-character name is cut to its first 20 characters plus an ellipsis so that the DOWN
  // badge still fits on the row.
  EXPECT_TRUE(has(h.row(3), " averyveryverylongtas… DOWN ")) << h.row(3);
  EXPECT_TRUE(has(h.row(4), " shown")) << text;
  EXPECT_TRUE(has(h.row(1), " a/")) << text;
  h.act(Kind::Collapse);
  // A collapsed group shows an ellipsis after its name.
  EXPECT_TRUE(has(h.row(1), " a/…")) << h.text();
}

TEST(ConsoleFrame, GroupPane) {
  Harness h;
  TaskId a = h.add("svc/a", running());
  TaskId b = h.add("svc/b", exited(1), a);
  h.add("svc/c", {}, b);
  std::string text = h.text();
  EXPECT_TRUE(has(h.row(1), " svc/")) << text;
  EXPECT_TRUE(has(h.row(1), " 1/3 ")) << text;
  // Column 26 of the group row holds the badge, red here because svc/b exited with 1.
  EXPECT_EQ(h.cell(26, 1).attrs.fg, palette::kRed);
  // With the group selected, the pane is titled with the group name and shows a summary instead of
  // a terminal.
  EXPECT_TRUE(has(h.row(0), "┌svc─")) << text;
  EXPECT_TRUE(has(h.row(1), "│3 tasks, 1 up, 1 failed")) << text;
  EXPECT_EQ(h.cell(31 + 13, 1).attrs.fg, term::Color::idx(9));
  EXPECT_TRUE(has(h.row(3), "Start, stop, and restart act on every task in the group.")) << text;

  Harness one;
  one.add("g/x", running());
  // With a count of one, the summary reads "task" rather than "tasks".
  EXPECT_TRUE(has(one.row(1), "1 task, 1 up")) << one.text();
  EXPECT_TRUE(has(one.row(1), " 1/1 "));
  EXPECT_EQ(one.cell(26, 1).attrs.fg, palette::kGreen);
}

TEST(ConsoleFrame, TaskPaneShowsItsScreenAndCursorWhenFocused) {
  Harness h;
  kernel::TreeEvent ev;
  ev.kind = kernel::TreeEvent::Kind::Added;
  ev.path = *kernel::TaskPath::parse("web");
  ev.screen = kernel::SharedScreen::make(24, 80, 100);
  {
    auto g = ev.screen->write();
    std::vector<term::ScreenReply> replies;
    // The OSC 2 sequence sets the screen title, which the pane shows after "Terminal".
    g->feed("\x1b]2;my title\x07hello\r\nworld", replies);
  }
  // An Added tree event that carries a screen registers task 5 directly, without h.add.
  h.app->handle_tree_event(TaskId{5}, ev);
  std::string text = h.text();
  EXPECT_TRUE(has(h.row(0), "┌Terminal my title─")) << text;
  EXPECT_TRUE(has(h.row(1), "│hello ")) << text;
  EXPECT_TRUE(has(h.row(2), "│world ")) << text;
  // The pane is not focused, so the cursor stays hidden.
  EXPECT_TRUE(h.screen->read()->modes & term::modes::kHideCursor);
  h.act(Kind::ToggleFocus);
  text = h.text();
  EXPECT_TRUE(has(h.row(0), "┏Terminal my title━")) << text;
  EXPECT_TRUE(has(h.row(0), "┌Tasks─")) << text;
  auto g = h.screen->read();
  EXPECT_FALSE(g->modes & term::modes::kHideCursor);
  // The pane's inner area starts at row 1, column 31, and the task's cursor sits after "world" at
  // row 1, column 5. It therefore shows at row 2, column 36.
  EXPECT_EQ(g->cursor_position(), (std::pair<std::uint16_t, std::uint16_t>{2, 36}));
}

TEST(ConsoleFrame, AWideCharacterNeverCoversThePaneBorder) {
  // At 40 columns the pane's right border is column 39 and its content starts at column 31.
  Harness h(true, 40, 10);  // pane inner width 8
  kernel::TreeEvent ev;
  ev.kind = kernel::TreeEvent::Kind::Added;
  ev.path = *kernel::TaskPath::parse("web");
  ev.screen = kernel::SharedScreen::make(5, 20, 0);
  {
    auto g = ev.screen->write();
    std::vector<term::ScreenReply> replies;
    g->feed("abcdefg漢字", replies);
  }
  h.app->handle_tree_event(TaskId{5}, ev);
  h.text();
  EXPECT_EQ(h.cell(31 + 6, 1).text(), "g");
  // "abcdefg" fills columns 31 to 37. 漢 needs two cells, but only column 38 is left before the
  // border, so it is dropped and column 38 stays blank.
  EXPECT_TRUE(h.cell(31 + 7, 1).is_blank() || h.cell(31 + 7, 1).text() == " ");
  EXPECT_EQ(h.cell(39, 1).text(), "│");
}

TEST(ConsoleFrame, CopyModeScreenReplacesTheLiveOne) {
  Harness h;
  TaskId t = h.add("web");
  auto copy = kernel::SharedScreen::make(24, 80, 0);
  {
    auto g = copy->write();
    std::vector<term::ScreenReply> replies;
    g->feed("frozen", replies);
  }
  // A CopyView with a screen replaces the task's live screen in the pane; a null screen restores
  // the live one.
  h.app->handle_viewer_msg(ViewerMsg{ViewerMsg::CopyView{t, copy}});
  EXPECT_TRUE(has(h.row(1), "│frozen")) << h.text();
  h.act(Kind::FocusTerm);
  // With focus on the terminal of a task in copy mode, keys and chips come from the TermCopy
  // group.
  EXPECT_EQ(h.app->keymap_group(), KeyGroup::TermCopy);
  EXPECT_TRUE(has(h.row(38), "<v: Select end position>  <c: Copy selected text>  <Esc: Leave copy mode>"))
      << h.row(38);
  h.app->handle_viewer_msg(ViewerMsg{ViewerMsg::CopyView{t, nullptr}});
  EXPECT_EQ(h.app->keymap_group(), KeyGroup::Term);
  EXPECT_FALSE(has(h.row(1), "frozen"));
  // A notice for an unknown task is dropped.
  h.app->handle_viewer_msg(ViewerMsg{ViewerMsg::CopyView{TaskId{999}, copy}});
}

TEST(ConsoleFrame, ZoomTipAndQuitting) {
  Harness h;
  h.add("web");
  h.act(Kind::Zoom);
  std::string text = h.text();
  // In zoom the top row becomes a tip that names the Term group's key for leaving zoom, and the
  // Help box is gone.
  EXPECT_EQ(h.row(0).substr(0, 33), " To exit zoom mode press <C-a>   ") << text;
  EXPECT_EQ(h.cell(100, 0).attrs, (term::Attrs{term::Color::idx(0), term::Color::idx(3), 0}));
  EXPECT_TRUE(has(h.row(1), "┏Terminal━")) << text;
  EXPECT_FALSE(has(text, "Help"));

  Harness unbound;
  // Clearing the Term keymap before make() leaves no key to name, so the tip says so instead.
  unbound.config->keymap.term.clear();
  unbound.make();
  unbound.attach(100, 160, 40);
  unbound.act(Kind::Zoom);
  EXPECT_EQ(unbound.row(0).substr(0, 35), " No key bound to exit the zoom mode");

  h.act(Kind::FocusTasks);
  // Down makes the app quit, which adds QUITTING to the task list title.
  h.act(Kind::Down);
  EXPECT_TRUE(has(h.row(0), "┏Tasks QUITTING━")) << h.text();
  EXPECT_EQ(h.cell(7, 0).attrs, (term::Attrs{term::Color::idx(0), term::Color::idx(1), 0}));
}

TEST(ConsoleFrame, AnActionWithoutAKeyHasNoChip) {
  Harness h;
  // With <z> unbound, the Zoom chip disappears and the chips on either side close up.
  h.config->keymap.tasks.unbind(*term::parse_key("<z>"));
  h.make();
  h.attach(100, 160, 40);
  EXPECT_TRUE(has(h.row(38), "<r: Restart>  <p: All commands>")) << h.row(38);
  EXPECT_FALSE(has(h.row(38), "Zoom"));
}

TEST(ConsoleFrame, SmallScreens) {
  // At 20 columns there is no room for the terminal pane, but the task list and the hints remain.
  Harness h(true, 20, 10);
  h.add("web");
  std::string text = h.text();
  EXPECT_FALSE(has(text, "Terminal")) << text;
  EXPECT_TRUE(has(text, "Help")) << text;
  Harness flat(true, 80, 2);
  flat.add("web");
  text = flat.text();
  EXPECT_FALSE(has(text, "Help")) << text;  // the hint box would be 2 rows high
  EXPECT_FALSE(has(text, "Tasks")) << text;
}

TEST(ConsoleFrame, ModalHidesTheCursorUnlessItPlacesOne) {
  Harness h;
  h.add("web");
  h.act(Kind::FocusTerm);
  // Focusing the terminal shows the task's cursor, which is the baseline for the modal checks
  // below.
  h.text();
  EXPECT_FALSE(h.screen->read()->modes & term::modes::kHideCursor);
  h.act(Kind::ShowQuit);
  std::string text = h.text();
  EXPECT_TRUE(has(text, "<Esc> - cancel")) << text;
  // The quit modal hides the cursor, while the add-task modal, with its text input, shows one.
  EXPECT_TRUE(h.screen->read()->modes & term::modes::kHideCursor);
  h.act(Kind::ShowAddTask);
  h.text();
  EXPECT_FALSE(h.screen->read()->modes & term::modes::kHideCursor);
}

// ---- input routing ----

TEST(ConsoleInput, KeysFollowFocusAndModals) {
  // Keys are looked up in the group for the current focus. A key not bound there goes to the
  // selected task as input when the terminal has focus.
  Harness h;
  TaskId t = h.add("web");
  h.to_tasks();
  h.key("<s>");  // tasks: start
  ASSERT_EQ(h.commands.size(), 1u);
  h.act(Kind::FocusTerm);
  h.key("<s>");  // bound in tasks only: goes to the task as a key
  h.key("<x>");
  EXPECT_EQ(h.commands.size(), 1u);
  auto msgs = h.to_tasks();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].first, t);
  // msgs[0] is the forwarded <s>; msgs[1] is the <x>.
  EXPECT_EQ(std::get<term::Key>(std::get<In::Input>(msgs[1].second.v).event), *term::parse_key("<x>"));

  term::Key release = *term::parse_key("<x>");
  release.kind = term::KeyEventKind::Release;
  h.app->handle_event(In{In::Input{release, 100}});
  // A key release is dropped.
  EXPECT_TRUE(h.to_tasks().empty());

  term::Key repeat = *term::parse_key("<C-a>");
  repeat.kind = term::KeyEventKind::Repeat;
  h.app->handle_event(In{In::Input{repeat, 100}});
  // A key repeat still triggers its binding: <C-a> toggles the focus from Term back to Tasks.
  EXPECT_EQ(h.app->focus(), Focus::Tasks);

  // Copy mode: unbound keys do nothing.
  h.app->handle_viewer_msg(ViewerMsg{ViewerMsg::CopyView{t, kernel::SharedScreen::make(2, 2, 0)}});
  h.act(Kind::FocusTerm);
  h.key("<z>");
  EXPECT_TRUE(h.to_tasks().empty());

  // A modal takes every key; a paste and the mouse are dropped.
  h.act(Kind::ShowQuit);
  h.key("<s>");
  h.app->handle_event(In{In::Input{term::Paste{"text"}, 100}});
  h.app->handle_event(In{In::Input{term::MouseEvent{term::MouseEventKind::Down, 50, 5, {}}, 100}});
  EXPECT_TRUE(h.to_tasks().empty());
  // The <s> press went to the modal, so the focus did not change.
  EXPECT_EQ(h.app->focus(), Focus::Term);
  h.key("<Esc>");
  EXPECT_EQ(h.app->modal(), nullptr);
  h.app->handle_event(In{In::Input{term::Paste{"text"}, 100}});
  // Once the modal is closed, a paste goes to the task while the terminal has focus, but is
  // dropped while the task list has focus.
  EXPECT_EQ(h.to_tasks().size(), 1u);
  h.act(Kind::FocusTasks);
  h.app->handle_event(In{In::Input{term::Paste{"text"}, 100}});
  EXPECT_TRUE(h.to_tasks().empty());
}

TEST(ConsoleInput, QuitModalOutcomes) {
  Harness h;
  h.attach(101, 160, 40);
  // The default key presses come from viewer 100, and viewer 101 is a second attached user.
  h.key("<q>");
  ASSERT_NE(h.app->modal(), nullptr);
  h.key("<d>", 101);  // detaches the user who pressed it, nobody else
  EXPECT_EQ(h.app->modal(), nullptr);
  ASSERT_EQ(h.app->screen().viewers().size(), 1u);
  EXPECT_EQ(h.app->screen().viewers()[0].id, 100u);
  h.key("<q>");
  // In the quit modal, <x> sends Quit and marks the app as quitting.
  h.key("<x>");
  EXPECT_EQ(h.commands.back(), command::Command::plain(command::Command::Verb::Quit));
  EXPECT_TRUE(h.app->quitting());
}

// Legacy mode's console shares its process with every task: the quit dialog only stops, and its
// detach key does nothing.
TEST(ConsoleInput, InProcessQuitModalOnlyStops) {
  Harness h(false);
  h.config->in_process = true;
  h.make();
  h.attach(100, 160, 40);
  h.key("<q>");
  const auto* modal = dynamic_cast<const QuitModal*>(h.app->modal());
  ASSERT_NE(modal, nullptr);
  // With in_process set, the modal offers StopOnly, and its text mentions neither detach nor save.
  EXPECT_EQ(modal->choices(), QuitChoices::StopOnly);
  std::string text = h.text();
  EXPECT_TRUE(has(text, "<q>   - stop all")) << text;
  EXPECT_FALSE(has(text, "detach")) << text;
  EXPECT_FALSE(has(text, "save")) << text;
  h.key("<d>");
  // <d> leaves the same modal open, sends no command and detaches nobody.
  EXPECT_EQ(h.app->modal(), modal);
  ASSERT_EQ(h.app->screen().viewers().size(), 1u);
  EXPECT_TRUE(h.commands.empty());
  // A detach bound to another key, or picked from the commands menu, does nothing either.
  h.key("<Esc>");
  h.act(Kind::Detach);
  ASSERT_EQ(h.app->screen().viewers().size(), 1u);
  h.key("<q>");
  h.key("<q>");
  // The second <q> picks "stop all", which sends Down instead of Quit.
  EXPECT_EQ(h.commands.back(), command::Command::plain(command::Command::Verb::Down));
  EXPECT_TRUE(h.app->quitting());
}

TEST(ConsoleInput, Mouse) {
  Harness h;
  TaskId a = h.add("g/a");
  h.add("b", {}, a);
  // Collapsing g leaves two rows: g at row 1 and b at row 2.
  h.act(Kind::Collapse);
  h.text();
  h.to_tasks();
  auto mouse = [&](term::MouseEventKind kind, std::uint16_t x, std::uint16_t y) {
    h.app->handle_event(In{In::Input{term::MouseEvent{kind, x, y, {}}, 100}});
  };
  // Clicking the collapsed group expands and selects it.
  mouse(term::MouseEventKind::Down, 5, 2);  // row "b"
  EXPECT_EQ(h.app->selected_path(), "b");
  mouse(term::MouseEventKind::Down, 5, 1);
  // Clicking the collapsed group g selects it and expands it, giving three rows.
  EXPECT_EQ(h.app->selected_path(), "g");
  h.app->rebuild_rows();
  EXPECT_EQ(h.app->view().len, 3u);
  // Below the last row: focus only.
  h.act(Kind::FocusTerm);
  mouse(term::MouseEventKind::Down, 5, 20);
  EXPECT_EQ(h.app->focus(), Focus::Tasks);
  EXPECT_EQ(h.app->selected_path(), "g");
  // A right click moves the focus only.
  mouse({term::MouseEventKind::Down, term::MouseButton::Right}, 5, 3);
  EXPECT_EQ(h.app->selected_path(), "g");
  // Wheel: scroll without moving the selection.
  mouse(term::MouseEventKind::ScrollDown, 5, 5);
  // One wheel step scrolls the list by three rows and stops following the selection. Two steps up
  // bring it back to 0, and moving the selection turns following back on.
  EXPECT_EQ(h.app->view().scroll, 3u);
  EXPECT_FALSE(h.app->view().follow);
  mouse(term::MouseEventKind::ScrollUp, 5, 5);
  mouse(term::MouseEventKind::ScrollUp, 5, 5);
  EXPECT_EQ(h.app->view().scroll, 0u);
  h.act(Kind::NextTask);
  EXPECT_TRUE(h.app->view().follow);

  // In the pane: a press focuses the terminal; the event goes to the selected task, relative.
  mouse(term::MouseEventKind::Down, 40, 10);
  EXPECT_EQ(h.app->focus(), Focus::Term);
  auto msgs = h.to_tasks();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].first, a);
  auto ev = std::get<term::MouseEvent>(std::get<In::Input>(msgs[0].second.v).event);
  // The pane's content starts at column 31, row 1, so a press at (40, 10) reaches the task as (9,
  // 9).
  EXPECT_EQ(ev.x, 40 - 31);
  EXPECT_EQ(ev.y, 10 - 1);
}

// ---- viewers, sizes and the tree ----

TEST(ConsoleViewers, TaskScreensAreViewedOnlyWhileTheConsoleIs) {
  // Without a viewer attached, tasks get no messages and no batch has ended.
  Harness h(false);
  TaskId a = h.add("a");
  TaskId b = h.add("b", {}, a);
  EXPECT_TRUE(h.to_tasks().empty());
  EXPECT_FALSE(h.app->end_of_batch());

  h.attach(100, 120, 30);
  auto msgs = h.to_tasks();
  ASSERT_EQ(msgs.size(), 2u);
  for (const auto& [task, msg] : msgs) {
    const auto& add = std::get<In::AddViewer>(msg.v);
    EXPECT_EQ(add.viewer.id, h.app->viewer_id());
    // At 120 x 30 the inner width is 120 minus the first inner column 31 minus the right border,
    // which gives 88.
    EXPECT_EQ(add.viewer.size, (kernel::ScreenSize{88, 25}));  // the pane's inner size at 120 x 30
  }
  EXPECT_TRUE(h.app->end_of_batch());
  ASSERT_TRUE(h.viewers[0].try_recv());  // Attached; the frame's Changed is folded into it
  EXPECT_FALSE(h.viewers[0].try_recv());

  // A task added while viewed is viewed at once.
  TaskId c = h.add("c", {}, b);
  msgs = h.to_tasks();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].first, c);

  h.app->handle_viewer_msg(ViewerMsg{ViewerMsg::CopyView{a, kernel::SharedScreen::make(2, 2, 0)}});
  // When the last viewer leaves, each of the three tasks gets a RemoveViewer, and a task's
  // copy-mode screen is dropped.
  h.app->handle_event(In{In::RemoveViewer{100}});
  msgs = h.to_tasks();
  ASSERT_EQ(msgs.size(), 3u);
  for (const auto& [task, msg] : msgs) EXPECT_EQ(std::get<In::RemoveViewer>(msg.v).id, h.app->viewer_id());
  EXPECT_EQ(h.app->tree().task_by_id(a)->copy_view, nullptr);
}

TEST(ConsoleViewers, PaneSizeChangesResizeEveryTask) {
  Harness h;
  h.add("a");
  // The first call sends a Resize; a second call with no change in size sends nothing.
  h.app->follow_pane_size();
  h.to_tasks();
  h.app->follow_pane_size();
  EXPECT_TRUE(h.to_tasks().empty());
  h.attach(101, 100, 30);  // a smaller client: the console shrinks
  h.to_tasks();
  h.app->follow_pane_size();
  auto msgs = h.to_tasks();
  ASSERT_EQ(msgs.size(), 1u);
  // A 100 x 30 client shrinks the console to its size, so the pane's inner width becomes 100 − 31
  // − 1 = 68.
  EXPECT_EQ(std::get<term::Resize>(std::get<In::Input>(msgs[0].second.v).event), (term::Resize{68, 25}));
  EXPECT_EQ(h.screen->read()->size(), (std::pair<std::uint16_t, std::uint16_t>{30, 100}));
}

TEST(ConsoleViewers, YankedTextReachesEveryUser) {
  Harness h;
  h.attach(101, 100, 30);
  // The Attached messages are drained first so that the next message received must be the Yank.
  for (auto& v : h.viewers)
    while (v.try_recv()) {
    }
  // Yanked text is sent to every attached viewer, not only the one in copy mode.
  h.app->handle_viewer_msg(ViewerMsg{ViewerMsg::Yank{"copied"}});
  for (auto& v : h.viewers) {
    auto m = v.try_recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<ViewerMsg::Yank>(m->v).text, "copied");
  }
}

TEST(ConsoleTree, EventsWithoutPathOrScreenAndDuplicatesAreIgnored) {
  Harness h;
  kernel::TreeEvent ev;
  ev.kind = kernel::TreeEvent::Kind::Added;
  ev.path = *kernel::TaskPath::parse("x");
  // An Added event without a screen is ignored.
  h.app->handle_tree_event(TaskId{3}, ev);  // no screen
  EXPECT_EQ(h.app->tree().task_count(), 0u);
  TaskId a = h.add("a");
  ev.path = *kernel::TaskPath::parse("a");
  ev.screen = kernel::SharedScreen::make(2, 2, 0);
  // A second Added event for the path of an existing task, under another id, is ignored.
  h.app->handle_tree_event(TaskId{4}, ev);
  EXPECT_EQ(h.app->tree().task_count(), 1u);
  kernel::TreeEvent label;
  label.kind = kernel::TreeEvent::Kind::Label;
  label.label = "renamed";
  // A Label event renames the task's row in the list.
  h.app->handle_tree_event(a, label);
  EXPECT_TRUE(has(h.row(1), " renamed ")) << h.text();
  h.remove(a);
  EXPECT_EQ(h.app->tree().task_count(), 0u);
  EXPECT_FALSE(has(h.text(), "renamed"));
}

TEST(ConsoleTree, GroupCountersInTheList) {
  Harness h;
  TaskId a = h.add("svc/a", running());
  h.add("svc/b", running(), a);
  EXPECT_TRUE(has(h.row(1), " 2/2 ")) << h.text();
  // The group badge follows the states of its tasks: the exit of a brings it from 2/2 to 1/2.
  h.set_state(a, exited(0));
  EXPECT_TRUE(has(h.row(1), " 1/2 ")) << h.text();
}

// ---- the loop ----

void run_loop(asio::io_context& io, Harness& h, rt::Receiver<TaskMsg> rx, bool& done) {
  // Spawns app->run on io as a detached coroutine. done is set only once run returns, so a case
  // can tell whether the loop ended.
  asio::co_spawn(
      io,
      [&h, &done, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        co_await h.app->run(std::move(rx));
        done = true;
      },
      asio::detached);
}

TEST(ConsoleLoop, StartsReportsAndStops) {
  Harness h(false);
  asio::io_context io;
  auto [tx, rx] = rt::unbounded<TaskMsg>();
  bool done = false;
  run_loop(io, h, std::move(rx), done);
  // Start is answered with Started and Ready, and Freeze{4} with TaskFrozen for generation 4. Of
  // the two ToTask boxes, only the Action is applied. Stop is answered with a deep UnwatchTree for
  // the default key and then Exited with code 0.
  tx.send(TaskMsg{TaskMsg::Start{}});
  tx.send(TaskMsg{TaskMsg::Freeze{4}});
  tx.send(TaskMsg{TaskMsg::ToTask{kernel::AnyBox::make(42)}});  // unknown: logged and dropped
  tx.send(TaskMsg{TaskMsg::ToTask{kernel::AnyBox::make(config::Action::of(Kind::ToggleKeymapWindow))}});
  tx.send(TaskMsg{TaskMsg::Stop{}});
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(done);
  EXPECT_TRUE(h.app->hints_hidden());
  auto sent = h.sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_TRUE(sent[0].is<kernel::KernelMsg::Started>());
  EXPECT_TRUE(sent[1].is<kernel::KernelMsg::Ready>());
  EXPECT_EQ(std::get<kernel::KernelMsg::TaskFrozen>(sent[2].v).generation, 4u);
  const auto& unwatch = std::get<kernel::KernelMsg::UnwatchTree>(sent[3].v);
  EXPECT_TRUE(unwatch.deep);
  EXPECT_EQ(unwatch.key, kernel::TaskKey{});
  EXPECT_EQ(std::get<kernel::KernelMsg::Exited>(sent[4].v).exit, (kernel::ExitInfo{0, std::nullopt, false}));
}

TEST(ConsoleLoop, AClosedMailboxEndsIt) {
  Harness h(false);
  asio::io_context io;
  auto [tx, rx] = rt::unbounded<TaskMsg>();
  bool done = false;
  run_loop(io, h, std::move(rx), done);
  // poll runs the loop until it waits on the empty mailbox, so it has not ended yet.
  io.poll();
  EXPECT_FALSE(done);
  { auto drop = std::move(tx); }
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(done);
}

TEST(ConsoleLoop, DrawsOncePerBatchOnlyWhenViewed) {
  Harness h;
  h.add("a");
  for (auto& v : h.viewers)
    while (v.try_recv()) {
    }
  asio::io_context io;
  auto [tx, rx] = rt::unbounded<TaskMsg>();
  auto notices = h.app->viewer_sender();
  // The notices are queued before the loop starts, so its first batch takes them all at once.
  for (int i = 0; i < 100; ++i) notices.send(ViewerMsg{ViewerMsg::Changed{}});
  bool done = false;
  run_loop(io, h, std::move(rx), done);
  io.poll();
  std::size_t frames = 0;
  while (auto m = h.viewers[0].try_recv()) frames += std::holds_alternative<ViewerMsg::Changed>(m->v);
  EXPECT_EQ(frames, 1u);  // 100 notices, one batch, one frame
  tx.send(TaskMsg{TaskMsg::Stop{}});
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace zurno::console::testing
