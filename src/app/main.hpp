#pragma once
// The process entry: the event loop that the top-level command runs on, the one-line report of an
// error that reaches the top, the exit statuses (0 success, 1 an error, 2 a malformed command
// line), and the error file a failing runner leaves behind.
#include <filesystem>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "error/error.hpp"
#include "runner/lockfile.hpp"

namespace zurno::cli {

// Runs the command of `argv` to its end and returns the process's exit status. The diagnostic log
// starts off: only a runner (or legacy mode) sets one up.
int bin_main(int argc, char** argv);

// Awaits the command; on an error prints the report once its state has been released and ends
// the process at once with status 1. Otherwise returns the exit status the command chose.
asio::awaitable<int> async_main(std::vector<std::string> args);

// "Error: " and the message with each of its causes joined by ": ", then a newline.
std::string error_report(const Error& error);

using runner::write_error_file;

}  // namespace zurno::cli
