/*
 * Keeps a runner's frozen tasks in a per-runner JSON file under the user data directory and reads
 * them back on the next start. save_tasks strips each process task's live instance, then writes
 * the tasks through the snapshot writer, synced to disk. load_saved_tasks maps the file, reads it
 * as a snapshot and turns an unreadable document into a warning. remove_saved_tasks deletes the
 * file once the start has used it.
 */
#include "upgrade/saved_tasks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/config.hpp"
#include "error/os_error.hpp"
#include "logging/logging.hpp"
#include "runner/kernel_pin.hpp"
#include "runner/lockfile.hpp"
#include "runtime/reclaim.hpp"
#include "snapshot/task_record.hpp"
#include "upgrade/snapshot_document.hpp"

namespace zurno::upgrade {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServerLog = "lib::zurno::server";
constexpr mode_t kSavedDirMode = 0700;
constexpr mode_t kSavedFileMode = 0600;

// The file's bytes, none when it does not exist. Mapped as a live upgrade's snapshot is: the saved
// file is as large, and is likewise only ever replaced whole by a rename.
Result<std::optional<SnapshotBytes>> read_if_exists(const fs::path& path) {
  std::error_code ec;
  // Only a missing file counts as none; any other status error falls through to the open, which
  // reports it.
  if (fs::status(path, ec).type() == fs::file_type::not_found) return std::optional<SnapshotBytes>();
  return std::optional<SnapshotBytes>(TRY_CONTEXT(SnapshotBytes::open(path), fmt::format("reading {}", path.string())));
}

}  // namespace

Result<fs::path> saved_tasks_path(const config::RunnerIdentity& identity) {
  fs::path data = TRY(runner::user_data_dir());
  return data / "saved" / (runner::runner_id(identity) + ".json");
}

Result<void> save_tasks(const config::RunnerIdentity& identity, kernel::FrozenTasks frozen) {
  fs::path path = TRY(saved_tasks_path(identity));
  Snapshot doc;
  doc.pid = static_cast<uint32_t>(::getpid());
  doc.runner = SnapshotRunner::of(identity);
  doc.next_task_id = frozen.next_task_id;
  doc.tasks = std::move(frozen.tasks);
  for (auto& task : doc.tasks) {
    if (task.kind.process && task.kind.process->instance) {
      // The process record is shared, so a copy without the instance is put in its place; other
      // holders of the original keep their child.
      auto copy = std::make_shared<snapshot::ProcessTask>(*task.kind.process);
      copy->instance.reset();
      task.kind.process = std::move(copy);
    }
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return failf("cannot write {}: {}", path.string(), os_error(ec));
  ::chmod(path.parent_path().c_str(), kSavedDirMode);
  auto written = write_snapshot_file(path, doc, kSavedFileMode, SnapshotFile::Saved);
  // Only the innermost error is kept, giving the "cannot write {path}: {system error}" form.
  if (!written) return failf("cannot write {}: {}", path.string(), written.error().chain().back());
  ZLOG_INFO(kServerLog, "Saved the tasks into {}", path.string());
  return {};
}

kernel::TaskSaver task_saver(config::RunnerIdentity identity) {
  return [identity = std::move(identity)](kernel::FrozenTasks frozen) { return save_tasks(identity, std::move(frozen)); };
}

Result<LoadedSave> load_saved_tasks(const config::RunnerIdentity& identity, std::vector<std::string>& warnings) {
  rt::Reclaim reclaim;  // the readers' leftovers, once the text they read is gone too
  LoadedSave loaded;
  loaded.path = TRY(saved_tasks_path(identity));
  auto bytes = TRY(read_if_exists(loaded.path));
  if (!bytes) return loaded;
  loaded.exists = true;
  auto doc = read_snapshot(bytes->text());
  // `exists` stays true here, so the caller still removes the unreadable file.
  if (!doc) {
    warnings.push_back(fmt::format("ignoring the saved tasks: {:#}", doc.error()));
    return loaded;
  }
  // Only the tasks and the next id are kept; the saved pid and runner record are not used.
  loaded.saved = SavedTasks{loaded.path, std::move(doc->tasks), doc->next_task_id};
  return loaded;
}

std::optional<FileIdentity> saved_tasks_identity(const config::RunnerIdentity& identity) {
  auto path = saved_tasks_path(identity);
  // Any failure, from the path or from the identity read, becomes none.
  if (!path) return std::nullopt;
  auto found = file_identity(*path);
  if (!found) return std::nullopt;
  return *found;
}

Result<void> remove_saved_tasks(const fs::path& path) {
  // A file already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::from_errno(fmt::format("removing {}", path.string())));
  }
  return {};
}

}  // namespace zurno::upgrade
