// A snapshot document never crashes its reader, and a document it accepts is written back to text
// that reads again to the same records (the second writing equals the first). The same bytes as
// a runner's saved-tasks file, in a private temporary data directory, load without a warning,
// and saving the loaded tasks and loading them again keeps them: the same ids, none with a child.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/runner_identity.hpp"
#include "snapshot/task_record.hpp"
#include "upgrade/saved_tasks.hpp"
#include "upgrade/snapshot_document.hpp"
#include "private_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zurno;

struct Saving {
  config::RunnerIdentity identity;
  fs::path file;
};

// A project directory and a data directory of its own; the saved-tasks file's path in it.
const Saving& saving() {
  static const Saving s = [] {
    const fs::path& root = fuzzing::private_dir("fuzz-snapshot");
    fs::create_directories(root / "project");
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    auto identity = config::RunnerIdentity::project(root / "project");
    if (!identity) std::abort();
    auto file = upgrade::saved_tasks_path(*identity);
    if (!file) std::abort();
    fs::create_directories(file->parent_path());
    return Saving{*identity, *file};
  }();
  return s;
}

// The tasks as a document's text, for comparing two loads.
std::string tasks_text(const std::vector<snapshot::Task>& tasks, uint64_t next_task_id) {
  upgrade::Snapshot doc;
  doc.tasks = tasks;
  doc.next_task_id = next_task_id;
  return upgrade::write_snapshot(doc);
}

std::optional<upgrade::SavedTasks> load() {
  std::vector<std::string> warnings;
  auto loaded = upgrade::load_saved_tasks(saving().identity, warnings);
  if (!loaded || !warnings.empty() || !loaded->saved) std::abort();
  return loaded->saved;
}

void round_trip_saved(std::string_view bytes) {
  const auto& s = saving();
  {
    std::ofstream out(s.file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  auto first = load();
  if (!upgrade::save_tasks(s.identity, kernel::FrozenTasks{first->tasks, first->next_task_id})) std::abort();
  auto second = load();
  if (second->tasks.size() != first->tasks.size() || second->next_task_id != first->next_task_id) std::abort();
  for (size_t i = 0; i < first->tasks.size(); ++i) {
    const auto& t = second->tasks[i];
    if (t.id != first->tasks[i].id) std::abort();
    if (t.kind.process && t.kind.process->instance) std::abort();
  }
  // Without children the tasks save as they are.
  if (!upgrade::save_tasks(s.identity, kernel::FrozenTasks{second->tasks, second->next_task_id})) std::abort();
  auto third = load();
  if (tasks_text(third->tasks, third->next_task_id) != tasks_text(second->tasks, second->next_task_id)) std::abort();
  std::error_code ec;
  fs::remove(s.file, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto read = upgrade::read_snapshot(bytes);
  if (!read) return 0;
  auto written = upgrade::write_snapshot(*read);
  auto again = upgrade::read_snapshot(written);
  if (!again) std::abort();
  if (upgrade::write_snapshot(*again) != written) std::abort();
  if (again->connections != read->connections || again->carried_fds() != read->carried_fds()) std::abort();
  round_trip_saved(bytes);
  return 0;
}
