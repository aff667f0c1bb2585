/*
 * Tests the saved-tasks store for one runner identity. task_saver and save_tasks write a frozen
 * task list to that runner's file in a "saved" directory. load_saved_tasks reads it back, turning
 * a document it cannot read into a warning. saved_tasks_identity tells one save from the next, and
 * remove_saved_tasks deletes the file. Each test gets a fresh TempEnv, so it starts with no file,
 * and covers one of these: dropping children on save, file modes, a missing file, an unreadable
 * document, or file-system errors.
 */
#include "upgrade/saved_tasks.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "snapshot/task_record.hpp"
#include "support/temp_env.hpp"
#include "upgrade/snapshot_document.hpp"

namespace zurno::upgrade {
namespace {

namespace fs = std::filesystem;

// One pinned process task with id 2 whose instance has pid 1234 and master fd 9, and a next task
// id of 3.
kernel::FrozenTasks frozen_with_a_running_child() {
  snapshot::Task t;
  t.id = kernel::TaskId{2};
  t.path = "web";
  t.saved_pin = true;
  auto p = std::make_shared<snapshot::ProcessTask>();
  p->spec.prog = "server";
  p->instance = snapshot::Instance{1234, 9, {}, false, true, false, "", {}};
  t.kind = snapshot::TaskKind::of_process(p);
  return {{t}, 3};
}

class SavedTasksTest : public ::testing::Test {
 protected:
  testing::TempEnv env;
  // A project identity rooted at this test's temporary directory; saved_tasks_path derives the
  // file's location from it.
  config::RunnerIdentity id = *config::RunnerIdentity::project(env.root());
};

TEST_F(SavedTasksTest, SaveThenLoadKeepsTasksWithoutTheirChildren) {
  kernel::FrozenTasks frozen = frozen_with_a_running_child();
  // The kernel's own record is kept by pointer to show that saving drops the child only from what
  // is written.
  const auto* original = frozen.tasks[0].kind.process.get();
  ASSERT_TRUE(task_saver(id)(frozen));
  EXPECT_TRUE(original->instance) << "the kernel's record is not changed";

  auto path = saved_tasks_path(id);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path().filename(), "saved");
  // The file is written 0600 and its directory 0700, so only the owner can read or list them.
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::vector<std::string> warnings;
  auto loaded = load_saved_tasks(id, warnings);
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_TRUE(warnings.empty());
  ASSERT_TRUE(loaded->saved);
  EXPECT_EQ(loaded->saved->next_task_id, 3u);
  ASSERT_EQ(loaded->saved->tasks.size(), 1u);
  const auto& t = loaded->saved->tasks[0];
  EXPECT_TRUE(t.saved_pin);
  ASSERT_TRUE(t.kind.process);
  // saved_pin survives the round trip, but the child instance does not.
  EXPECT_FALSE(t.kind.process->instance);

  ASSERT_TRUE(remove_saved_tasks(loaded->path));
  EXPECT_FALSE(fs::exists(loaded->path));
  EXPECT_TRUE(remove_saved_tasks(loaded->path)) << "a missing file is already removed";
}

TEST_F(SavedTasksTest, NoFileIsNoSave) {
  std::vector<std::string> warnings;
  auto loaded = load_saved_tasks(id, warnings);
  ASSERT_TRUE(loaded);
  // exists false with no saved tasks marks a missing file, unlike a file that is present but does
  // not read.
  EXPECT_FALSE(loaded->exists);
  EXPECT_FALSE(loaded->saved);
}

// `down` tells its own save by the file's identity: each save, even of the same tasks, reads as
// another file than the one before it.
TEST_F(SavedTasksTest, EachSaveReadsAsAnotherFile) {
  EXPECT_FALSE(saved_tasks_identity(id)) << "no file";
  ASSERT_TRUE(save_tasks(id, frozen_with_a_running_child()));
  auto first = saved_tasks_identity(id);
  ASSERT_TRUE(first);
  EXPECT_EQ(saved_tasks_identity(id), first) << "unchanged, it reads the same";
  ASSERT_TRUE(save_tasks(id, frozen_with_a_running_child()));
  auto second = saved_tasks_identity(id);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  ASSERT_TRUE(remove_saved_tasks(*saved_tasks_path(id)));
  EXPECT_FALSE(saved_tasks_identity(id));
}

TEST_F(SavedTasksTest, ADocumentThatDoesNotReadIsIgnoredWithAWarning) {
  auto path = *saved_tasks_path(id);
  fs::create_directories(path.parent_path());
  // A header claiming version 2 makes the load succeed with exists true, no saved tasks and one
  // warning, rather than an error.
  std::ofstream(path) << R"({"format":"zurno-snapshot","version":2})";
  std::vector<std::string> warnings;
  auto loaded = load_saved_tasks(id, warnings);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->exists);
  EXPECT_FALSE(loaded->saved);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "ignoring the saved tasks: snapshot version 2 is newer than this binary supports (1)"});
}

TEST_F(SavedTasksTest, FileSystemErrorsAreReported) {
  // Reading a save that is not a readable file fails the start.
  auto path = *saved_tasks_path(id);
  // A directory at the file's path makes reading an error (os error 21) that fails the load, not a
  // warning.
  fs::create_directories(path);
  std::vector<std::string> warnings;
  auto loaded = load_saved_tasks(id, warnings);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().full(), fmt::format("reading {}: Is a directory (os error 21)", path.string()));

  // Saving where the file cannot be put says which file, and why.
  auto saved = save_tasks(id, frozen_with_a_running_child());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().full(), fmt::format("cannot write {}: Is a directory (os error 21)", path.string()));

  // So does saving where the directory cannot be made.
  fs::remove(path);
  // With the directory replaced by a plain file, creating the directory fails with os error 20,
  // and the error still names the target file.
  fs::remove(path.parent_path());
  std::ofstream(path.parent_path()) << "a file where the directory belongs";
  saved = save_tasks(id, frozen_with_a_running_child());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().full(), fmt::format("cannot write {}: Not a directory (os error 20)", path.string()));
}

}  // namespace
}  // namespace zurno::upgrade
