#pragma once
// The top-level command: legacy mode by program name, else the command tree parsed and the
// subcommand handed to its branch (a table, one row per command). Runs once per process as one
// asynchronous task on the event loop; it spawns nothing of its own in the client branches.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "error/error.hpp"
#include "protocol/message.hpp"

namespace zurno::cli {

// `args` is the whole argument list, program name first. Returns the exit status chosen without
// an error: 0, or the parser's own (0 for help and version, 2 for a usage error, which it printed).
asio::awaitable<Result<int>> run_cli(std::vector<std::string> args);

// Whether `args` (program name first) runs a script file: the one command that needs a large stack.
bool runs_script(const std::vector<std::string>& args);

// Whether requests of `command` (a subcommand, or "runner start") may start a runner that is not
// running. `no_start` is the `--no-start` flag of `attach`.
bool allow_start(std::string_view command, bool no_start = false);

// The exit status of `zurno run` for the task's final state: 1 for a stop on the ready time-out or
// no state, else the exit code, else 128 plus the signal, else 0 for `done`, else 1.
int run_status(const std::optional<protocol::RpcState>& state);

// "the stem of the program's file name is exactly `wimsel`".
bool is_legacy_program(std::string_view argv0);

}  // namespace zurno::cli
