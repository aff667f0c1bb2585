/*
 * Tests TaskTree, which files tasks under groups named by the parts of their slash-separated paths
 * and flattens the tree into rows for a ListView. The file also covers the state rules is_up and
 * has_failed, and ListView's own selection and scrolling. The fixture hands out task ids 1, 2, 3
 * and so on, optionally placing each new task after a named one. Its rows() calls rebuild_rows
 * with the view before reading paths, so each check sees the rows and the view as they stand after
 * a rebuild. Groups keep total, up and failed counters that every task state feeds up to the root
 * group "".
 */
#include <gtest/gtest.h>

#include "console/list_view.hpp"
#include "console/task_tree.hpp"

namespace zurno::console {
namespace {

using kernel::ExitInfo;
using SK = TaskState::Kind;

TaskState running() { return TaskState::of(SK::Running); }
// ExitInfo holds the exit code, the signal and whether the task timed out becoming ready.
TaskState exited(std::optional<int> code, std::optional<int> signal = std::nullopt, bool ready_timeout = false) {
  return TaskState::with_exit(SK::Exited, ExitInfo{code, signal, ready_timeout});
}

struct TreeFixture : ::testing::Test {
  TaskTree tree;
  ListView view;
  std::uint64_t next = 1;

  // A refused add fails the test through EXPECT_TRUE. The id is still used up, so later ids stay
  // unique.
  TaskId add(const std::string& path, std::optional<TaskId> after = std::nullopt, TaskState state = {}) {
    TaskId id{next++};
    EXPECT_TRUE(tree.add(NewTask{id, path, std::nullopt, state, nullptr, false, after}));
    return id;
  }
  std::vector<std::string> rows() {
    tree.rebuild_rows(view);
    std::vector<std::string> out;
    for (const auto& r : tree.rows()) out.push_back(r->path);
    return out;
  }
  // Both the lookup and its group are dereferenced unchecked, so this is only called with a path
  // that names a group.
  const GroupEntry& group(const std::string& path) { return *tree.find(path)->group; }
};

TEST_F(TreeFixture, InsertionFollowsTheNamedTask) {
  TaskId api = add("web/api");
  TaskId ui = add("web/ui", api);
  // The group row "web" is created above the tasks that live under it.
  EXPECT_EQ(rows(), (std::vector<std::string>{"web", "web/api", "web/ui"}));
  EXPECT_EQ(group("web").total, 2u);
  // After web/api: between web/api and web/ui.
  add("web/auth", api);
  EXPECT_EQ(rows(), (std::vector<std::string>{"web", "web/api", "web/auth", "web/ui"}));
  // No task named: first. A task under another parent: first among its siblings.
  add("web/a");
  add("db", ui);
  // "db" is at the top level, so it is placed after ui's top-level node, web, and therefore after
  // web's whole subtree.
  EXPECT_EQ(rows(), (std::vector<std::string>{"web", "web/a", "web/api", "web/auth", "web/ui", "db"}));
  // At the top level web/ui's node is web: the new group follows it.
  add("svc/x", ui);
  // "svc" lands directly after web's subtree (rows 0-4), ahead of "db".
  EXPECT_EQ(rows()[5], "svc");
  // An unknown task named: first.
  add("zz", TaskId{999});
  EXPECT_EQ(rows()[0], "zz");
  tree.set_collapsed("web", true);
  // Collapsing web hides its four children but keeps its own row.
  EXPECT_EQ(rows(), (std::vector<std::string>{"zz", "web", "svc", "svc/x", "db"}));
}

TEST_F(TreeFixture, ADuplicatePathIsRefused) {
  add("web");
  EXPECT_FALSE(tree.add(NewTask{TaskId{50}, "web", std::nullopt, {}, nullptr, false, std::nullopt}));
  // The refused duplicate leaves the task count at 1.
  EXPECT_EQ(tree.task_count(), 1u);
}

TEST_F(TreeFixture, CountersFollowStates) {
  // This one task creates the groups "", "web" and "web/api", and each of them counts it.
  TaskId a = add("web/api/auth", std::nullopt, running());
  add("web/ui", std::nullopt, exited(1));
  EXPECT_EQ(group("").total, 2u);
  EXPECT_EQ(group("web").up, 1u);
  EXPECT_EQ(group("web").failed, 1u);
  EXPECT_EQ(group("web/api").up, 1u);

  tree.set_state(a, exited(1));
  // One state change updates every ancestor group: up drops to 0 in all three, and failed rises.
  for (const char* g : {"", "web", "web/api"}) EXPECT_EQ(group(g).up, 0u) << g;
  EXPECT_EQ(group("web").failed, 2u);
  EXPECT_EQ(group("web/api").failed, 1u);

  tree.set_state(a, running());
  // The task goes back to running first, so leaving with signal 9 and no code clears its failure.
  tree.set_state(a, exited(std::nullopt, 9));  // a signal alone is no failure
  EXPECT_EQ(group("web/api").up, 0u);
  EXPECT_EQ(group("web/api").failed, 0u);
  // An unknown id is reported as false.
  EXPECT_FALSE(tree.set_state(TaskId{999}, running()));
}

TEST(Failed, Rules) {
  struct Case {
    TaskState state;
    bool up, failed;
  };
  // Starting and Stopping count as up. An exit code of 0, or a signal with no code, is no failure.
  // A ready timeout fails even without a code, as does a non-zero code in Done or Backoff.
  const Case cases[] = {
      {TaskState::idle(), false, false},
      {TaskState::of(SK::Starting), true, false},
      {TaskState::of(SK::Stopping), true, false},
      {exited(0), false, false},
      {exited(2), false, true},
      {exited(std::nullopt, 15), false, false},
      {exited(std::nullopt, std::nullopt, true), false, true},
      {TaskState::with_exit(SK::Done, ExitInfo{3, std::nullopt, false}), false, true},
      {TaskState::with_exit(SK::Backoff, ExitInfo{1, std::nullopt, false}), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_up(c.state), c.up) << debug_form(c.state);
    EXPECT_EQ(has_failed(c.state), c.failed) << debug_form(c.state);
  }
}

TEST_F(TreeFixture, RemovingTheLastTaskOfAGroupRemovesTheGroup) {
  TaskId api = add("web/api");
  TaskId db = add("db", api);
  // Removing web/api empties web, so the group goes too. Removing db then removes the root group
  // "" as well and leaves the view empty, and a second removal reports false.
  tree.remove(api);
  EXPECT_EQ(rows(), (std::vector<std::string>{"db"}));
  EXPECT_EQ(tree.find("web"), nullptr);
  tree.remove(db);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(tree.find(""), nullptr);
  EXPECT_EQ(view.len, 0u);
  EXPECT_FALSE(tree.remove(db));
}

TEST_F(TreeFixture, AGroupKeepsItsOrderAcrossRemovalsInTheMiddle) {
  TaskId a = add("g/a");
  TaskId b = add("g/b", a);
  TaskId c = add("g/c", b);
  add("g/d", c);
  tree.remove(b);
  EXPECT_EQ(rows(), (std::vector<std::string>{"g", "g/a", "g/c", "g/d"}));
  // The removed task no longer places anything: a task named after it goes first.
  add("g/x", b);
  add("g/e", a);
  EXPECT_EQ(rows(), (std::vector<std::string>{"g", "g/x", "g/a", "g/e", "g/c", "g/d"}));
  // A path removed and added again takes its new place.
  tree.remove(c);
  add("g/c", TaskId{100});
  EXPECT_EQ(rows(), (std::vector<std::string>{"g", "g/c", "g/x", "g/a", "g/e", "g/d"}));
  // The removed tasks leave nothing behind: five tasks, five children.
  EXPECT_EQ(group("g").total, 5u);
  EXPECT_EQ(group("g").children.size(), 5u);
}

TEST_F(TreeFixture, SelectionSurvivesRebuilds) {
  add("b");
  // TaskId{1} is "b", the first task added, so c follows b.
  TaskId c = add("c", TaskId{1});
  view.selected = 0;
  rows();
  view.selected = 1;  // c
  // A row inserted above the selection moves the index with the task: "c" goes from index 1 to 2.
  add("a");           // inserted above
  rows();
  EXPECT_EQ(tree.rows()[view.selected]->path, "c");
  tree.remove(c);  // the selected task goes: the index stays, clamped to the last row
  rows();
  // With c gone only a and b remain, so index 2 is clamped to 1.
  EXPECT_EQ(view.selected, 1u);
  EXPECT_EQ(tree.rows()[view.selected]->path, "b");
}

TEST_F(TreeFixture, TaskNumberWalksIntoCollapsedGroups) {
  TaskId a = add("g/a");
  TaskId b = add("g/b", a);
  add("c", b);
  tree.set_collapsed("g", true);
  // Task numbers count only tasks, not group rows, and they reach into collapsed groups. A number
  // past the last task yields the last task, so 7 with three tasks gives "c". An empty tree yields
  // nothing.
  EXPECT_EQ(tree.task_number(0), "g/a");
  EXPECT_EQ(tree.task_number(1), "g/b");
  EXPECT_EQ(tree.task_number(7), "c");
  TaskTree empty;
  EXPECT_EQ(empty.task_number(0), std::nullopt);
}

TEST_F(TreeFixture, Names) {
  TaskId web = add("web");
  // This task's path is "api" and its label is "server".
  tree.add(NewTask{TaskId{40}, "api", std::string("server"), {}, nullptr, false, std::nullopt});
  EXPECT_TRUE(tree.name_in_use("web", std::nullopt));
  // Passing a task's own id leaves that task out of the check, so a task may keep its name.
  EXPECT_FALSE(tree.name_in_use("web", web));
  EXPECT_TRUE(tree.name_in_use("server", std::nullopt));
  EXPECT_FALSE(tree.name_in_use("api", std::nullopt));  // shown by its label
  // The first free numbered suffix is taken, starting at -2; once "web-2" exists the result
  // becomes "web-3".
  EXPECT_EQ(tree.unique_task_name("web", std::nullopt), "web-2");
  EXPECT_EQ(tree.unique_task_name("web", web), "web");
  add("web-2");
  EXPECT_EQ(tree.unique_task_name("web", std::nullopt), "web-3");
  add("svc/x");
  // Only the first part of a path counts as a root: "x" appears only under "svc".
  EXPECT_TRUE(tree.path_root_taken("svc"));
  EXPECT_FALSE(tree.path_root_taken("x"));
}

TEST(ListView, SelectionWraps) {
  ListView v;
  // With len 0 nothing moves. Stepping one row wraps at both ends, while select_by clamps to the
  // first and last rows.
  v.select_next();
  EXPECT_EQ(v.selected, 0u);  // empty: nothing moves
  v.len = 3;
  v.selected = 2;
  v.select_next();
  EXPECT_EQ(v.selected, 0u);
  v.select_prev();
  EXPECT_EQ(v.selected, 2u);
  v.select_by(-10);
  EXPECT_EQ(v.selected, 0u);
  v.select_by(10);
  EXPECT_EQ(v.selected, 2u);
}

TEST(ListView, FirstVisibleRow) {
  struct Case {
    const char* name;
    std::size_t len, selected, scroll, margin;
    bool follow;
    std::uint16_t height;
    std::size_t first;
  };
  // When following the selection, the view keeps margin rows past it. With 20 selected, margin 1
  // and height 10, the first row is 20 + 1 + 1 - 10 = 12; with margin 0 it is 20 + 1 - 10 = 11. A
  // selection already inside the view leaves the scroll as it is. With no following, the user's
  // scroll is used, clamped to len - height = 20.
  const Case cases[] = {
      {"selection at 20 of 30 in 10 rows", 30, 20, 0, 1, true, 10, 12},
      {"selection at the top", 30, 0, 12, 1, true, 10, 0},
      {"selection inside the view stays put", 30, 15, 12, 1, true, 10, 12},
      {"margin kept above", 30, 12, 12, 1, true, 10, 11},
      {"fewer rows than the height", 5, 4, 3, 1, false, 10, 0},
      {"not following: the user's scroll", 30, 0, 7, 1, false, 10, 7},
      {"scroll past the end is clamped", 30, 0, 100, 1, false, 10, 20},
      {"margin 0", 30, 20, 0, 0, true, 10, 11},
  };
  for (const auto& c : cases) {
    ListView v;
    v.len = c.len;
    v.selected = c.selected;
    v.scroll = c.scroll;
    v.margin = c.margin;
    v.follow = c.follow;
    // Rows are laid out from the rect's top, y 5, one row per line, up to the height or the rows
    // that remain.
    auto rows = v.visible_rows(term::Rect{0, 5, 10, c.height});
    EXPECT_EQ(v.offset, c.first) << c.name;
    ASSERT_FALSE(rows.empty()) << c.name;
    EXPECT_EQ(rows.front().index, c.first) << c.name;
    EXPECT_EQ(rows.front().rect.y, 5) << c.name;
    EXPECT_EQ(rows.size(), std::min<std::size_t>(c.len - c.first, c.height)) << c.name;
  }
}

}  // namespace
}  // namespace zurno::console
