#pragma once
// The snapshot document: a runner's state carried out of one process and into another, for a
// live upgrade (with the descriptors the exec keeps open and the client connections) and for the
// tasks saved on `down` (no descriptors, no connections). Written compactly in key order; read in
// two passes: a lenient header first, so that a wrong format or a newer version is named as such,
// then the whole document strictly.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "config/runner_identity.hpp"
#include "error/error.hpp"
#include "kernel/frozen_tasks.hpp"
#include "protocol/message.hpp"
#include "snapshot/task_record.hpp"
#include "upgrade/in_order.hpp"

namespace zurno::upgrade {

inline constexpr std::string_view kSnapshotFormat = "zurno-snapshot";
inline constexpr uint32_t kSnapshotVersion = 1;

struct SnapshotRunner {
  // "project" or "host" as written; the resume refuses any other (its own message, not the
  // reader's: the document itself still reads).
  std::string kind = "project";
  std::string root;  // as written: a resume keeps the stored identity
  bool operator==(const SnapshotRunner&) const = default;

  static SnapshotRunner of(const config::RunnerIdentity& identity);
};

struct RpcConnection {
  std::optional<uint64_t> pending_upgrade;  // the id of the upgrade request awaiting its answer
  bool operator==(const RpcConnection&) const = default;
};
struct AttachConnection {
  uint64_t task = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  bool until_exit = false;
  bool operator==(const AttachConnection&) const = default;
};
using ConnectionKind = std::variant<RpcConnection, AttachConnection>;

struct Connection {
  int32_t fd = -1;
  std::optional<protocol::Hello> hello;
  std::string buffered_input;   // read but not yet framed
  std::string buffered_output;  // encoded but not yet sent
  ConnectionKind kind;
  bool operator==(const Connection&) const = default;
};

struct Snapshot {
  std::string format{kSnapshotFormat};
  uint32_t version = kSnapshotVersion;
  std::string source_version{protocol::kVersion};
  uint32_t pid = 0;
  SnapshotRunner runner;
  uint64_t started_at = 0;
  int32_t lock_fd = -1;
  int32_t live_fd = -1;
  int32_t listener_fd = -1;
  uint64_t next_task_id = 1;
  std::vector<snapshot::Task> tasks;
  std::vector<Connection> connections;

  // The descriptors the exec keeps open, in order: lock, live, listener, the master of each
  // process task with a child (task order), each connection's socket.
  std::vector<int> carried_fds() const;
};

// Sets (`on`) or clears close-on-exec on each descriptor in order; the first that fails stops the
// walk with "fd {}: {}" (the descriptor, the system error).
Result<void> set_cloexec(std::span<const int> fds, bool on);

// The first three keys, read leniently.
struct SnapshotHeader {
  std::string format;
  uint32_t version = 0;
  std::string source_version;
};

// A document of this many bytes or more has its tasks written and read on `workers` threads (see
// upgrade/in_order.hpp); a smaller one is done sooner on the calling thread than the threads start.
// The bytes are the same either way, and so is what is read, errors included.
inline constexpr size_t kThreadsFrom = size_t{1} << 20;

std::string write_snapshot(const Snapshot& snapshot, size_t workers = worker_count());
// "unreadable snapshot header", "not a zurno snapshot (format '{}')", "snapshot version {} is
// newer than this binary supports (1)", or "cannot read the v1 snapshot written by zurno {} with
// zurno 0.10.1" with the reader's error as the cause.
// With `CheckOnly` every screen record is checked as a rebuild would check it, and the tasks hold
// blank screens.
Result<Snapshot> read_snapshot(std::string_view bytes, snapshot::ScreenReading screens = snapshot::ScreenReading::Build,
                               size_t workers = worker_count());
// What `read_snapshot` tries first for a large document: the tasks' texts found by the array's
// structure, then each read on one of `workers` threads. It takes only a document that the reading
// in sequence takes as well, and gives the same snapshot; for any other (any fault, a header not
// yet accepted where the tasks begin, a form the fast reader leaves to nlohmann's parser) nothing,
// and `read_snapshot` reads it in sequence, which names the fault as it always has.
std::optional<Snapshot> read_snapshot_in_parallel(std::string_view bytes, snapshot::ScreenReading screens,
                                                  size_t workers);

// A snapshot file's bytes for one reading: mapped when the file is regular and not empty (a
// large file costs far less mapped from the page cache than copied into fresh memory), else read
// whole by `config::read_regular_file`, whose errors it returns. The file is the runner's own,
// put in place whole by a rename: nothing shortens it while it is mapped.
class SnapshotBytes {
 public:
  static Result<SnapshotBytes> open(const std::filesystem::path& path);
  SnapshotBytes(SnapshotBytes&& other) noexcept;
  SnapshotBytes& operator=(SnapshotBytes&&) = delete;
  ~SnapshotBytes();

  std::string_view text() const { return map_ ? std::string_view(static_cast<const char*>(map_), size_) : read_; }

 private:
  SnapshotBytes() = default;
  void* map_ = nullptr;
  std::size_t size_ = 0;
  std::string read_;
};

// What a snapshot file is for. A live upgrade's hands the runner over to its next image on the same
// machine and is removed once read: a crash of the machine in between ends both images anyway, so
// it is not synced to disk (for 125 MB that took 0.13 s of the pause). Saved tasks outlive the
// runner, and a crash: they are synced.
enum class SnapshotFile { Handover, Saved };

// Through `<stem>.tmp-<pid>` in the same directory, synced when `Saved`, then renamed over `path`;
// on a failure the temporary file is removed. `mode` is applied before the umask.
Result<void> write_snapshot_file(const std::filesystem::path& path, const Snapshot& snapshot, mode_t mode = 0666,
                                 SnapshotFile kind = SnapshotFile::Handover);

}  // namespace zurno::upgrade
