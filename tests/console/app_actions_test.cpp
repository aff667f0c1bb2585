/*
 * Drives the console app through a Harness: each case applies config::Action values with h.act and
 * then inspects focus, the selected row, the open modal, the command::Command values the app sent
 * (collected in h.commands) and the per-task screen messages returned by h.to_tasks. Rows come
 * from the task tree, so cases call rebuild_rows after adding tasks or folding groups before
 * reading the selection or the view length. h.add returns the new TaskId, and later calls pass the
 * previous id as their third argument.
 */
#include <gtest/gtest.h>

#include "console/modal/commands_menu.hpp"
#include "console_harness.hpp"

namespace zurno::console::testing {
namespace {

using Kind = config::Action::Kind;
using command::Command;
using Verb = Command::Verb;
using kernel::Target;

TEST(ConsoleActions, Focus) {
  Harness h;
  struct Case {
    Focus from;
    Kind action;
    Focus to;
  };
  // Each case first applies FocusTasks and then steps to its starting focus, so no case depends on
  // the one before it. Zoom from Zoomed stays Zoomed, while ToggleFocus from Zoomed returns to
  // Tasks, not Term.
  const Case cases[] = {
      {Focus::Tasks, Kind::ToggleFocus, Focus::Term},  {Focus::Term, Kind::ToggleFocus, Focus::Tasks},
      {Focus::Zoomed, Kind::ToggleFocus, Focus::Tasks}, {Focus::Zoomed, Kind::FocusTerm, Focus::Term},
      {Focus::Term, Kind::FocusTasks, Focus::Tasks},    {Focus::Tasks, Kind::Zoom, Focus::Zoomed},
      {Focus::Zoomed, Kind::Zoom, Focus::Zoomed},
  };
  for (const auto& c : cases) {
    // Reach the starting focus through actions only.
    h.act(Kind::FocusTasks);
    // Term and Zoomed are both reached from Tasks, so one extra action is enough for either.
    if (c.from == Focus::Term) h.act(Kind::FocusTerm);
    if (c.from == Focus::Zoomed) h.act(Kind::Zoom);
    h.act(c.action);
    EXPECT_EQ(h.app->focus(), c.to) << static_cast<int>(c.from) << " " << static_cast<int>(c.action);
  }
}

TEST(ConsoleActions, SelectionWrapsAndGroupsFold) {
  Harness h;
  TaskId api = h.add("web/api");
  TaskId ui = h.add("web/ui", {}, api);
  h.add("db", {}, ui);
  // Four rows result: the group web, its tasks web/api and web/ui, and db. The first row, web, is
  // selected.
  h.app->rebuild_rows();
  EXPECT_EQ(h.app->selected_path(), "web");
  // PrevTask on the first row wraps to the last row, and NextTask on the last row wraps back to
  // the first.
  h.act(Kind::PrevTask);
  EXPECT_EQ(h.app->selected_path(), "db");
  h.act(Kind::NextTask);
  EXPECT_EQ(h.app->selected_path(), "web");
  h.act(Kind::Expand);  // expanded group: into its first child
  EXPECT_EQ(h.app->selected_path(), "web/api");
  h.act(Kind::Collapse);  // a task: to its group's row
  EXPECT_EQ(h.app->selected_path(), "web");
  h.act(Kind::Collapse);
  h.app->rebuild_rows();
  // With web collapsed, only two rows are left: web and db.
  EXPECT_EQ(h.app->view().len, 2u);
  h.act(Kind::Collapse);  // a collapsed top-level group: nowhere to go
  EXPECT_EQ(h.app->selected_path(), "web");
  h.act(Kind::Expand);
  h.app->rebuild_rows();
  EXPECT_EQ(h.app->view().len, 4u);
  // An index past the last row (7 with four rows) selects the last row, db.
  h.act(config::Action::select_task(7));
  EXPECT_EQ(h.app->selected_path(), "db");
  h.act(Kind::Collapse);  // top-level task: nothing
  EXPECT_EQ(h.app->selected_path(), "db");
  h.act(Kind::Collapse);
  h.act(config::Action::select_task(0));
  h.act(Kind::PrevTask);
  h.act(Kind::Collapse);
  EXPECT_EQ(h.app->selected_path(), "web");
  h.act(Kind::Collapse);
  h.act(config::Action::select_task(1));  // expands the group above it
  EXPECT_EQ(h.app->selected_path(), "web/ui");
}

TEST(ConsoleActions, TaskCommandsNameTheTaskOrTheGroup) {
  Harness h;
  TaskId api = h.add("web/api");
  struct Case {
    Kind action;
    Verb verb;
  };
  // Each task action maps to the command verb of the same name.
  const Case cases[] = {{Kind::StartTask, Verb::Start},     {Kind::StopTask, Verb::Stop},
                        {Kind::KillTask, Verb::Kill},       {Kind::VetoTask, Verb::Veto},
                        {Kind::RestartTask, Verb::Restart}, {Kind::ForceRestartTask, Verb::ForceRestart}};
  h.app->rebuild_rows();
  for (const auto& c : cases) {
    h.act(c.action);
    ASSERT_FALSE(h.commands.empty());
    EXPECT_EQ(h.commands.back(), Command::targeted(c.verb, Target::glob("web/**")));
  }
  h.act(Kind::NextTask);
  h.act(Kind::StartTask);
  // Once a task row is selected, the command names that task by its id instead of by a glob.
  EXPECT_EQ(h.commands.back(), Command::targeted(Verb::Start, Target::of_id(api)));

  // With no tasks there is nothing selected, so start, duplicate and rename send no command at
  // all.
  Harness empty;
  empty.act(Kind::StartTask);
  empty.act(Kind::DuplicateTask);
  empty.act(config::Action::of(Kind::RenameTask));
  EXPECT_TRUE(empty.commands.empty());
}

TEST(ConsoleActions, RestartAllIsOneBatch) {
  Harness h;
  TaskId a = h.add("a");
  TaskId b = h.add("b", {}, a);
  // ForceRestartAll sends one Batch command holding one ForceRestart per task, not one command per
  // task.
  h.act(Kind::ForceRestartAll);
  ASSERT_EQ(h.commands.size(), 1u);
  const Command& batch = h.commands[0];
  EXPECT_EQ(batch.verb, Verb::Batch);
  ASSERT_EQ(batch.commands.size(), 2u);
  std::vector<std::uint64_t> ids;
  for (const auto& c : batch.commands) {
    EXPECT_EQ(c.verb, Verb::ForceRestart);
    ids.push_back(c.target.id.value);
  }
  // The ids are sorted before comparing because the test does not fix the order of tasks inside
  // the batch.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{a.value, b.value}));
}

TEST(ConsoleActions, RenameAndDuplicateNames) {
  Harness h;
  TaskId web = h.add("web");
  // The last argument gives api the label "server", which is what Duplicate later numbers from.
  TaskId api = h.add("api", {}, web, false, std::string("server"));
  h.app->rebuild_rows();
  auto rename = [&](const std::string& name) {
    auto a = config::Action::of(Kind::RenameTask);
    a.name = name;
    h.act(a);
    return h.commands.back().name;
  };
  EXPECT_EQ(rename("web"), "web");  // its own name: kept
  h.act(Kind::NextTask);
  // Renaming api to the name web, which is already taken, gets the suffix -2.
  EXPECT_EQ(rename("web"), "web-2");
  EXPECT_EQ(h.commands.back().target, Target::of_id(api));
  h.act(Kind::DuplicateTask);
  // Duplicate numbers the task's label, not its path: "server" becomes "server-2".
  EXPECT_EQ(h.commands.back(), Command::named(Verb::Duplicate, Target::of_id(api), "server-2"));
  h.act(Kind::PrevTask);
  h.act(Kind::DuplicateTask);
  EXPECT_EQ(h.commands.back().name, "web-2");
}

// The path is derived from the command text: spaces become underscores, a multi-byte character
// becomes one underscore, an empty text becomes "task", and a taken path (including one used as a
// group root, like svc for svc/a) gets -2. A given name replaces both label and path.
TEST(ConsoleActions, AddTaskNaming) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    std::string cmd;
    std::optional<std::string> given;
    std::string label, path;
    std::vector<std::string> argv;
    bool shell = false;
  };
  // An empty text is refused by the word splitting, so it reaches the kernel only through the shell.
  const Case cases[] = {
      {"plain", {}, "npm run dev", std::nullopt, "npm run dev", "npm_run_dev", {"npm", "run", "dev"}},
      {"named", {}, "ls -l", std::string("files"), "files", "files", {"ls", "-l"}},
      {"empty text", {}, "", std::nullopt, "", "task", {"/bin/sh", "-c", ""}, true},
      {"empty text, task taken", {"task"}, "", std::nullopt, "", "task-2", {"/bin/sh", "-c", ""}, true},
      {"multi-byte becomes one _", {}, "écho", std::nullopt, "écho", "_cho", {"écho"}},
      {"path root taken by a group", {"svc/a"}, "svc", std::nullopt, "svc", "svc-2", {"svc"}},
  };
  for (const auto& c : cases) {
    Harness h;
    // Config fields must be set before make(), which builds the app from the config.
    h.config->add_prompt_shell = c.shell;
    h.make();
    std::optional<TaskId> prev;
    for (const auto& p : c.existing) prev = h.add(p, {}, prev);
    auto a = config::Action::of(Kind::AddTask);
    a.cmd = c.cmd;
    a.name = c.given;
    h.act(a);
    ASSERT_EQ(h.commands.size(), 1u) << c.name;
    const auto& add = *h.commands[0].add;
    EXPECT_EQ(add.label, c.label) << c.name;
    EXPECT_EQ(add.target, Target::glob(c.path)) << c.name;
    EXPECT_EQ(*add.program.argv(), c.argv) << c.name;
    // A task added from the prompt carries no cwd, env, deps or tags.
    EXPECT_FALSE(add.cwd || add.env || !add.deps.empty() || !add.tags.empty()) << c.name;
  }
}

TEST(ConsoleActions, AddTaskSameTextTwiceCountsUp) {
  Harness h;
  // The existing task already has both path npm_run_dev and label "npm run dev", so the new label
  // and the new path each get -2.
  h.add("npm_run_dev", {}, std::nullopt, false, std::string("npm run dev"));
  auto a = config::Action::of(Kind::AddTask);
  a.cmd = "npm run dev";
  h.act(a);
  EXPECT_EQ(h.commands.back().add->label, "npm run dev-2");
  EXPECT_EQ(h.commands.back().add->target, Target::glob("npm_run_dev-2"));
}

TEST(ConsoleActions, AddTaskWithShellSyntaxReopensTheDialog) {
  Harness h;
  auto a = config::Action::of(Kind::AddTask);
  a.cmd = "ls | wc";
  h.act(a);
  // A pipe makes cfg::split_cmd fail, so nothing is sent. The AddTask dialog reopens with the same
  // text, the cursor after its seventh and last character, and the split error as its message.
  EXPECT_TRUE(h.commands.empty());
  auto* modal = dynamic_cast<const AddTaskModal*>(h.app->modal());
  ASSERT_NE(modal, nullptr);
  EXPECT_EQ(modal->input().text(), "ls | wc");
  EXPECT_EQ(modal->input().cursor(), 7u);
  EXPECT_EQ(modal->message(), cfg::split_cmd("ls | wc").error());

  // With the shell flag the same text runs through /bin/sh -c.
  Harness legacy;
  legacy.config->add_prompt_shell = true;
  legacy.make();
  legacy.act(a);
  ASSERT_EQ(legacy.commands.size(), 1u);
  EXPECT_EQ(*legacy.commands[0].add->program.argv(), (std::vector<std::string>{"/bin/sh", "-c", "ls | wc"}));
}

TEST(ConsoleActions, ModalsOpenAndClose) {
  Harness h;
  TaskId t = h.add("web", running());
  h.app->rebuild_rows();
  h.act(Kind::ShowRemoveTask);
  // ShowRemoveTask opens only for a task that is not running; after the exit it opens for that
  // task.
  EXPECT_EQ(h.app->modal(), nullptr);  // running: nothing
  h.set_state(t, exited(0));
  h.act(Kind::ShowRemoveTask);
  auto* remove = dynamic_cast<const RemoveTaskModal*>(h.app->modal());
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(remove->task(), t);
  // Each later Show action replaces the open modal, and CloseCurrentModal leaves none open.
  h.act(Kind::ShowQuit);
  EXPECT_NE(dynamic_cast<const QuitModal*>(h.app->modal()), nullptr);
  h.act(Kind::ShowCommandsMenu);
  EXPECT_NE(dynamic_cast<const CommandsMenu*>(h.app->modal()), nullptr);
  h.act(Kind::ShowRenameTask);
  EXPECT_NE(dynamic_cast<const RenameTaskModal*>(h.app->modal()), nullptr);
  h.act(Kind::CloseCurrentModal);
  EXPECT_EQ(h.app->modal(), nullptr);
}

TEST(ConsoleActions, QuittingRunsTheCommand) {
  Harness h;
  h.act(Kind::Down);
  // Down both marks the app as quitting and forwards the Down command; Quit and any run action
  // forward their command unchanged.
  EXPECT_TRUE(h.app->quitting());
  EXPECT_EQ(h.commands.back(), Command::plain(Verb::Down));
  h.act(Kind::Quit);
  EXPECT_EQ(h.commands.back(), Command::plain(Verb::Quit));
  h.act(config::Action::run(Command::plain(Verb::Up)));
  EXPECT_EQ(h.commands.back(), Command::plain(Verb::Up));
}

TEST(ConsoleActions, ScreenMessagesGoToTheSelectedTaskOnly) {
  Harness h;
  TaskId t = h.add("g/web");
  h.to_tasks();
  h.app->rebuild_rows();
  // The first row is the group g, which has no screen of its own.
  h.act(Kind::CopyModeEnter);  // a group row: dropped
  EXPECT_TRUE(h.to_tasks().empty());
  EXPECT_EQ(h.app->focus(), Focus::Tasks);
  h.act(Kind::NextTask);

  using In = ScreenInput;
  // Each action below becomes one ScreenInput for the selected task g/web, eight in all, in the
  // order sent.
  h.act(config::Action::scroll(Kind::ScrollUp, 5'000'000'000ULL, config::ScrollUnit::Line));
  h.act(config::Action::scroll(Kind::ScrollDown, 2, config::ScrollUnit::Screen));
  h.act(Kind::CopyModeEnter);
  EXPECT_EQ(h.app->focus(), Focus::Term);
  h.act(config::Action::copy_move(config::MoveDir::Right));
  h.act(Kind::CopyModeEnd);
  h.act(Kind::CopyModeCopy);
  h.act(Kind::CopyModeLeave);
  h.act(config::Action::send_key(*term::parse_key("<C-c>")));
  auto msgs = h.to_tasks();
  ASSERT_EQ(msgs.size(), 8u);
  for (const auto& [task, msg] : msgs) EXPECT_EQ(task, t);
  // The scroll of 5'000'000'000 lines is clamped to 2147483647, the largest 32-bit signed int, and
  // a downward scroll is sent as a negative count.
  EXPECT_EQ(std::get<In::Scroll>(msgs[0].second.v), (In::Scroll{2147483647, config::ScrollUnit::Line}));
  EXPECT_EQ(std::get<In::Scroll>(msgs[1].second.v), (In::Scroll{-2, config::ScrollUnit::Screen}));
  EXPECT_TRUE(std::holds_alternative<In::CopyEnter>(msgs[2].second.v));
  EXPECT_EQ(std::get<In::CopyMove>(msgs[3].second.v).dir, kernel::CopyDir::Right);
  // CopyModeEnd is sent as a CopySelect message.
  EXPECT_TRUE(std::holds_alternative<In::CopySelect>(msgs[4].second.v));
  EXPECT_TRUE(std::holds_alternative<In::CopyYank>(msgs[5].second.v));
  EXPECT_TRUE(std::holds_alternative<In::CopyLeave>(msgs[6].second.v));
  const auto& input = std::get<In::Input>(msgs[7].second.v);
  // A forwarded key names the console's own viewer id as its source.
  EXPECT_EQ(input.from, h.app->viewer_id());
  EXPECT_EQ(std::get<term::Key>(input.event), *term::parse_key("<C-c>"));
}

TEST(ConsoleActions, DetachOnlyFromAViewer) {
  Harness h;
  h.attach(101, 100, 30);
  auto batch = config::Action::of(Kind::Batch);
  batch.cmds = {config::Action::of(Kind::Detach)};
  // apply_action takes the id of the viewer that triggered it. Detach works even inside a batch,
  // but only when that id is given.
  h.app->apply_action(std::nullopt, batch);  // a hook: nobody detaches
  EXPECT_EQ(h.app->screen().viewers().size(), 2u);
  h.app->apply_action(std::uint64_t{101}, batch);
  ASSERT_EQ(h.app->screen().viewers().size(), 1u);
  // Only viewer 101 leaves, so viewer 100 remains.
  EXPECT_EQ(h.app->screen().viewers()[0].id, 100u);
}

TEST(ConsoleActions, ToggleHints) {
  Harness h;
  EXPECT_FALSE(h.app->hints_hidden());
  h.act(Kind::ToggleKeymapWindow);
  EXPECT_TRUE(h.app->hints_hidden());
  // Hiding the hints also sets the height of the hint box to zero in the layout.
  EXPECT_EQ(h.app->layout().hints.height, 0);
}

}  // namespace
}  // namespace zurno::console::testing
