#pragma once
// The executable a live upgrade switches to, and the process-level steps around it: the file's
// identity (taken before and after its check run), the check run itself, the signal
// dispositions reset for the exec, and the exec.
//
// Threads: `run_check` blocks until the check child ends or its limit passes, so it belongs on the
// blocking pool. It waits for its child by pid, which the process-wide reaper allows only while it
// is paused or not initialised. `reset_signal_handlers` and `exec_target` act on the whole process
// and are meant for the one moment right before the image is replaced.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace zurno::upgrade {

// A file's bytes on disk as far as `stat` tells them apart (the target's around its check run,
// the saved tasks' around a `down`). A file renamed over it reads as another: it was made while
// this one still held its inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Fails with the system error.
Result<FileIdentity> file_identity(const std::filesystem::path& path);

// The arguments after the program name that start the target as the runner's successor:
// `runner resume --snapshot <file> [--log-level <level>] [--check]`.
std::vector<std::string> resume_args(const std::filesystem::path& snapshot, const std::optional<std::string>& log_level,
                                     bool check);

// The check run's limit.
inline constexpr std::chrono::seconds kCheckLimit{20};

// Runs `target` with `args` as a direct child (standard input from the null device, both outputs
// captured, the environment inherited) and waits for it until `limit` has passed. It must exit 0
// and print exactly "ok <expected_pid>" (white space around it aside). Failures: "the target
// binary did not finish its check" (the child is then killed and reaped), "cannot run the target
// binary: {}", "the target binary rejected the snapshot: {}" (its standard error, lossily decoded
// and trimmed), "the target binary did not confirm the check; is it zurno?".
Result<void> run_check(const std::filesystem::path& target, const std::vector<std::string>& args, pid_t expected_pid,
                       std::chrono::milliseconds limit = kCheckLimit);

// The actions of the signals whose handler was neither the default nor "ignore", as they were.
using SavedHandlers = std::vector<std::pair<int, struct sigaction>>;
// Gives every signal 1 to 64 with a handler of its own the default action; ignored signals stay
// ignored. What it changed is returned so that a failed exec can put it back.
SavedHandlers reset_signal_handlers();
void restore_signal_handlers(const SavedHandlers& saved);

// Replaces the process image by `target` with `args` (after the program name) and the inherited
// environment, the signal handlers reset first. Returns only on failure, with the handlers
// restored: "exec failed: {}" with the system error (an argument holding a NUL byte fails alike).
Error exec_target(const std::filesystem::path& target, const std::vector<std::string>& args);

}  // namespace zurno::upgrade
