#pragma once
// Task log files: how a log file's path is made from a task's `LogSpec`, and the task logger,
// one coroutine per open log file that appends the child's raw output to it.
//
// A logger's only input is its bounded channel, whose one sender sits among its task screen's
// output subscribers. Opening, creating directories and writing run on the blocking pool, so a
// slow disk holds back that task's output (the channel fills), never the event loop. A file that
// cannot be opened costs one warning and the task runs on unlogged.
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
// is written, and ends when the channel is closed and drained.
asio::awaitable<void> logger_task(std::string path, bool append, rt::Receiver<kernel::OutputItem> rx);

}  // namespace zurno::task
