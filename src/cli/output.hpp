#pragma once
// What the client commands print: text for people, or with `--json` one compact JSON document and
// a newline. Records written field by field keep their field order; generic JSON objects print
// their keys in ascending byte order. The *_text functions build the output; print_* write it.
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "runner/lockfile.hpp"
#include "protocol/message.hpp"
#include "protocol/rpc.hpp"

namespace zurno::cli {

using protocol::Json;

// Compact JSON; bytes that are not UTF-8 are replaced rather than refused.
std::string compact_json(const Json& value);
std::string compact_json(const nlohmann::json& value);

// All of `text` to standard output (or standard error); a failed write is an error.
Result<> print_out(std::string_view text);
Result<> print_err(std::string_view text);

// "exited (code 1)", "backoff (signal 9)", "backoff (not ready in time)", "running".
std::string task_status_text(const protocol::RpcState& state);

// The count line of a task-directed command: "{verb} 1 task.", "{verb} {n} tasks." or the
// none-text; with `json` the reply itself. Fails when the reply is not an `ActResult`.
Result<std::string> act_result_text(const Json& reply, bool json, std::string_view verb, std::string_view none_text);
Result<> print_act_result(const Json& reply, bool json, std::string_view verb, std::string_view none_text);

// "No tasks." or one "{path}\t{state text}" line per task; JSON: {"tasks":[...]}.
std::string ls_text(const protocol::TaskListResult& list, bool json);

// The explanation of a `why` reply; fails when the reply is not an `RpcWhy`.
Result<std::string> why_text(const Json& reply, bool json);
Result<> print_why(const Json& reply, bool json);

// "Warning: {}" and a newline for each, on standard error.
std::string warnings_text(std::span<const std::string> warnings);
void print_warnings(std::span<const std::string> warnings);

// The `version` member of an object when it is a string, else "?".
std::string version_field(const Json& value);

// --- runners -----------------------------------------------------------------------------------

// "host" or "project".
std::string_view runner_kind_text(config::RunnerKind kind);
// The record as a generic object: its keys print in ascending byte order.
nlohmann::json runner_record_json(const runner::RunnerRecord& record);
// The record object with `status` ("running" or "stale") and `restart_required`.
nlohmann::json runner_status_json(const std::optional<std::filesystem::path>& selected_kernel,
                                  const runner::RunnerRecord& record, bool running);
// A note when the runner does not run the selected kernel, or runs an older version of it than
// this executable (seen from the executable at that same path). `own_path` is this executable's
// canonical path, when it is known.
std::optional<std::string> kernel_selection_note(const runner::RunnerRecord& record,
                                                 const std::filesystem::path& selected_kernel,
                                                 const std::optional<std::filesystem::path>& own_path);
std::optional<std::string> kernel_selection_note(const runner::RunnerRecord& record,
                                                 const std::filesystem::path& selected_kernel);

struct ProbedRunner {
  runner::RunnerPaths paths;
  runner::RunnerStatus status;
};
Result<ProbedRunner> probe_runner(const config::RunnerIdentity& identity);
// As probe_runner; any status but running is "Runner is not running. Start it with `zurno up`.".
Result<ProbedRunner> require_running_runner(const config::RunnerIdentity& identity);

}  // namespace zurno::cli
