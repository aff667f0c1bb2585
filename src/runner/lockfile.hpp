#pragma once
// The runtime directory and the six files through which every runner on the machine is known,
// named by the runner id: the lock a runner holds for its whole life (with its owner in it), the
// liveness file locked for the same time, the published record, the socket, the error of a
// failed start-up and the snapshot of a live upgrade.
//
// The runtime directory is checked before anything in it is read, listed, locked or cleaned: it
// must be a real directory (not a link) owned by the effective user with no permission bits for
// group or others; otherwise the call fails naming the path and touches nothing in it.
//
// All of these are short blocking file-system calls, fit to be made directly from an asynchronous
// task. No state is kept between calls; the descriptors of a `RunnerLock` belong to its holder.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/runner_identity.hpp"
#include "error/error.hpp"
#include "protocol/message.hpp"
#include "runtime/fd.hpp"

namespace zurno::runner {

using config::RunnerIdentity;
using config::RunnerKind;

inline constexpr std::string_view kVersion = protocol::kVersion;
inline constexpr uint32_t kRecordSchema = 1;
inline constexpr uint32_t kProtocolVersion = protocol::kProtocolVersion;

// `zurno` under `XDG_RUNTIME_DIR`, else `zurno-<uid>` under `TMPDIR`, else under /tmp. An empty or
// relative variable counts as unset. Never fails.
std::filesystem::path runtime_dir();

// Checks the runtime directory (or any private directory) before use: false when it does not
// exist, true when it is safe, else "runtime directory `{}` is unsafe: {}".
Result<bool> check_private_dir(const std::filesystem::path& dir);
// Creates the directory (parents with 0o777 before the umask, itself 0o700) and checks it.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// 16 characters: URL-safe base64 of the first 12 bytes of SHA-256(kind, NUL, root).
std::string runner_id(const RunnerIdentity& identity);

struct RunnerPaths {
  std::filesystem::path lock;      // held locked for the runner's life; its `OwnerInfo` inside
  std::filesystem::path live;      // empty, held locked for the runner's life; clients probe it
  std::filesystem::path record;    // `.json`, published once the socket listens
  std::filesystem::path sock;      // the runner's socket, 0600
  std::filesystem::path error;     // the error that ended a start-up
  std::filesystem::path snapshot;  // a live upgrade's snapshot

  static RunnerPaths for_runner(const RunnerIdentity& identity);
  static RunnerPaths in_dir(const std::filesystem::path& dir, std::string_view id);
  std::filesystem::path dir() const { return lock.parent_path(); }
  bool operator==(const RunnerPaths&) const = default;
};

// Opens (creating with 0o666 before the umask, never truncating) a lock file, close-on-exec.
Result<rt::Fd> open_lock_file(const std::filesystem::path& path);
// `flock(LOCK_EX | LOCK_NB)`; any failure counts as not acquired.
bool try_lock_exclusive(int fd);
// Whether `path` still names the file open on `fd` (same device and inode). A missing path is
// false; other failures of `stat` or `fstat` are errors.
Result<bool> lock_is_current(const std::filesystem::path& path, int fd);

// The process that owns a runner's files.
struct OwnerInfo {
  uint32_t pid = 0;
  uint64_t start_time = 0;  // microseconds since the Unix epoch
  uint32_t sid = 0;
  bool operator==(const OwnerInfo&) const = default;

  // This process; fails when its start time cannot be read.
  static Result<OwnerInfo> current();
  // `{"pid":1,"start_time":2,"sid":3}`.
  std::string to_json() const;
};
// The owner written in a `.lock` file, or none when it holds none that parses.
std::optional<OwnerInfo> read_owner_info(const std::filesystem::path& lock_path);

// Status word (5 is a zombie), start time, parent, session and CPU time of a process, from /proc.
struct ProcessStartInfo {
  uint32_t status = 0;
  uint64_t start_time = 0;  // microseconds since the Unix epoch
  pid_t ppid = 0;
  pid_t sid = 0;
  uint64_t cpu_ticks = 0;  // user and system time used so far, in clock ticks
};
inline constexpr uint32_t kZombieStatus = 5;
// "no process info for pid {}: {}".
Result<ProcessStartInfo> process_start_info(pid_t pid);
Result<uint64_t> process_start_time(pid_t pid);

// What a starting runner holds for its whole life. Both descriptors are close-on-exec; dropping
// them (or the end of the process) releases the locks.
struct RunnerLock {
  RunnerPaths paths;
  uint64_t started_at = 0;  // Unix seconds at which the lock was won
  rt::Fd lock_fd;
  rt::Fd live_fd;

  // "Another runner is already running for this identity", "Failed to acquire lock: {}",
  // "runner lock changed repeatedly during startup", or the errors of the directory and files.
  static Result<RunnerLock> acquire(const RunnerIdentity& identity);
};

struct RunnerRecord {
  uint32_t schema = kRecordSchema;
  uint32_t protocol = kProtocolVersion;
  RunnerKind kind = RunnerKind::Project;
  OwnerInfo owner;
  std::string socket;
  std::string root;
  uint64_t started_at = 0;
  std::string version;
  std::string binary;
  std::vector<std::string> warnings;
  bool operator==(const RunnerRecord&) const = default;

  // Two-space pretty JSON in the record's key order, no final newline.
  std::string to_text() const;
  // None for anything that is not a complete record.
  static std::optional<RunnerRecord> parse(std::string_view text);
};

struct AtomicWrite {
  mode_t mode = 0666;  // before the umask
  // The runner record keeps a failed temporary file (it names the writer); snapshots remove it.
  bool remove_on_failure = false;
  // Flushed to disk before the rename; only a file that no crash needs to find whole skips it.
  bool sync = true;
};
// Writes a sibling `<stem>.tmp-<pid>`, flushes it to disk (unless told not to), then renames it
// over `path`.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, AtomicWrite how = {});
// The same with the text made in pieces: `produce` hands each piece to its `put` as soon as it is
// made, so a large document never exists whole in memory. An error from either ends the write.
using AtomicPut = std::function<Result<void>(std::string_view)>;
Result<void> write_atomic_streamed(const std::filesystem::path& path,
                                   const std::function<Result<void>(const AtomicPut&)>& produce, AtomicWrite how = {});
// The message and its causes joined by ": " and a newline, written atomically to a runner's error
// file; a failure to write is logged and otherwise ignored.
void write_error_file(const std::filesystem::path& path, const Error& error);
// Publishes this runner's record; on success removes the error file.
Result<void> write_runner_record(const RunnerLock& lock, const RunnerIdentity& identity,
                                 const std::vector<std::string>& warnings);
std::optional<RunnerRecord> read_runner_record(const std::filesystem::path& path);
// True when another open file holds the lock on the liveness file.
bool runner_is_live(const std::filesystem::path& live_path);

struct RunnerStatus {
  struct Absent {};
  struct Starting {};
  struct Running {
    RunnerRecord record;
  };
  struct Stale {
    RunnerRecord record;
  };
  struct Failed {
    std::string error;  // the error file's text, trimmed
  };
  std::variant<Absent, Starting, Running, Stale, Failed> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

Result<RunnerStatus> runner_status(const RunnerIdentity& identity, const RunnerPaths& paths);
// Removes a dead runner's five files (never the snapshot); false when the runner lives or none
// of them existed.
Result<bool> cleanup_runner_files(const RunnerPaths& paths);

struct ListedRunner {
  RunnerRecord record;
  bool live = false;
};
// Every record in the runtime directory with its liveness, in directory order.
Result<std::vector<ListedRunner>> list_runner_records();

}  // namespace zurno::runner
