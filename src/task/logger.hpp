#pragma once
// Task log files: how a log file's path is made from a task's `LogSpec`, and the task logger,
// one per open log file, that appends the child's raw output to it.
//
// A logger's only input is its bounded channel, whose one sender sits among its task screen's
// output subscribers. Opening and creating directories run on the blocking pool; so does the
// writer, one job at a time per logger, which owns the file and takes the items straight from the
// channel, writing what waits in one call: while output streams it keeps its pool thread (for a
// bounded slice), so the event loop does not go between the channel and the file once per batch.
// A slow disk holds back that task's output (the channel fills), never the event loop. Items are
// written in the order sent; a flush is answered once everything before it is written, and when
// the channel is closed and drained, everything sent is written before the logger ends.
// A file that cannot be opened costs one warning and the task runs on unlogged; writes that fail
// (a full disk) cost one warning until a write works again, which is said once. A `Reopen` (each
// new run) opens the path again when the file there is no longer the one open, so a log removed
// between runs is not written on, unseen, for ever.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kernel/task_path.hpp"
#include "task/task_screen.hpp"
#include "runtime/channel.hpp"
#include "task/process_task_spec.hpp"

namespace zurno::task {

inline constexpr std::string_view kLoggerLog = "lib::task::logger";

// The sanitised name followed by ".log": characters other than ASCII letters, digits, "-", "."
// and "_" become "_" (one per character), spaces and dots are trimmed from both ends; "task.log"
// when nothing is left.
std::string default_log_file_name(std::string_view name);

// Seconds since the Unix epoch; 0 before it.
uint64_t unix_now_secs();

// The template with "{name}" (the default file name without its trailing ".log"s), "{id}",
// "{pid}" and "{ts}" (`ts`) filled wherever they occur; other text and braces stay.
std::string log_file_path(std::string_view tmpl, std::string_view name, kernel::TaskId id, int pid, uint64_t ts);

// The path a run logs to: only `file`: the filled file; only `dir`: the filled directory joined
// with the default file name; both: the filled file when it is absolute, else joined to the
// filled directory; neither, or a spec that is disabled: none.
std::optional<std::string> choose_log_path(const LogSpec& spec, kernel::TaskId id, int pid);

// Starts a logger for `path` (appending, or truncating the file when `append` is false) on `ex`
// and returns the sending end of its channel.
kernel::OutputSender start_task_logger(asio::any_io_executor ex, std::string path, bool append);

// The logger's body: writes each chunk in order, answers each flush once everything before it
// is written, and ends when the channel is closed and drained, everything sent written.
asio::awaitable<void> logger_task(std::string path, bool append, rt::Receiver<kernel::OutputItem> rx);

}  // namespace zurno::task
