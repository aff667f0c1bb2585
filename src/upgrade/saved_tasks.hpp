#pragma once
// The tasks a runner keeps across `down` and its next start: `down` freezes every task and the
// saver writes them, instances removed, to `saved/<runner id>.json` in the user data directory;
// the next start reads the file, registers the tasks idle beside the configured ones, and removes
// it. Problems with the document are warnings; problems with the file system fail the start.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/runner_identity.hpp"
#include "error/error.hpp"
#include "kernel/frozen_tasks.hpp"
#include "upgrade/target_binary.hpp"

namespace zurno::upgrade {

// `<data>/saved/<runner id>.json`.
Result<std::filesystem::path> saved_tasks_path(const config::RunnerIdentity& identity);

// Writes the frozen tasks (instances dropped) as a saved-tasks snapshot, mode 0600 in a directory
// made 0700: "cannot write {path}: {system error}". Logs "Saved the tasks into {}".
Result<void> save_tasks(const config::RunnerIdentity& identity, kernel::FrozenTasks tasks);
// The saver the runner installs in its kernel.
kernel::TaskSaver task_saver(config::RunnerIdentity identity);

struct SavedTasks {
  std::filesystem::path path;
  std::vector<snapshot::Task> tasks;
  uint64_t next_task_id = 1;
};

// The saved tasks of this runner, if any. A missing file is none; a document that does not read is
// none with "ignoring the saved tasks: {}" added to `warnings` (the file is still to be removed);
// any other read error fails with "reading {}: {}".
struct LoadedSave {
  std::filesystem::path path;
  std::optional<SavedTasks> saved;
  bool exists = false;  // a file was there, read or not: remove it once the start has used it
};
Result<LoadedSave> load_saved_tasks(const config::RunnerIdentity& identity, std::vector<std::string>& warnings);
// The saved-tasks file's identity now; none when there is none or it cannot be read. A save puts
// a new file in place by a rename, so a save written since an earlier look reads as another.
std::optional<FileIdentity> saved_tasks_identity(const config::RunnerIdentity& identity);

// Removes the file; a missing one is fine: "removing {}: {}".
Result<void> remove_saved_tasks(const std::filesystem::path& path);

}  // namespace zurno::upgrade
