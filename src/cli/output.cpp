/*
 * Turns replies and records into the client's printed output and writes that output to standard
 * output or standard error. Each *_text function builds a string, or fails when a reply does not
 * decode. Its print_* partner hands the string to write_fd, which loops until every byte is
 * written. The runner helpers at the end compare a published runner record with the selected
 * kernel to produce the upgrade note and the restart_required field. They also probe a runner's
 * status for commands that need it running.
 */
#include "cli/output.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/logging.hpp"
#include "term/cell.hpp"

namespace zurno::cli {

namespace {

// write may accept only part of the text, so the loop drops what was written and writes again.
// EINTR restarts the call; any other error stops it and names standard output for that descriptor,
// standard error for any other.
Result<> write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(fd == STDOUT_FILENO ? "writing standard output" : "writing standard error"));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A build failure is passed through unchanged, and nothing is printed for it.
Result<> print_result(const Result<std::string>& text) {
  if (!text) return fail(text.error());
  return print_out(*text);
}

}  // namespace

// Indent -1 gives one line with no added spaces; the replace handler substitutes invalid UTF-8
// instead of throwing.
std::string compact_json(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<> print_out(std::string_view text) { return write_fd(STDOUT_FILENO, text); }
Result<> print_err(std::string_view text) { return write_fd(STDERR_FILENO, text); }

// Checked in this order: a ready_timeout reason wins over an exit code, which wins over a signal.
// With none of them, the bare state is returned.
std::string task_status_text(const protocol::RpcState& s) {
  if (s.reason == "ready_timeout") return fmt::format("{} (not ready in time)", s.state);
  if (s.exit_code) return fmt::format("{} (code {})", s.state, *s.exit_code);
  if (s.signal) return fmt::format("{} (signal {})", s.state, *s.signal);
  return s.state;
}

Result<std::string> act_result_text(const Json& reply, bool json, std::string_view verb, std::string_view none_text) {
  // With json the reply is printed as received, without being decoded; only the text path checks
  // that it is an ActResult.
  if (json) return compact_json(reply) + "\n";
  uint64_t matched = TRY(protocol::ActResult::from_value(reply)).matched;
  if (matched == 0) return fmt::format("{}\n", none_text);
  // Example: verb "Stopped" with 3 matches gives "Stopped 3 tasks.", and 0 matches gives the none
  // text alone.
  if (matched == 1) return fmt::format("{} 1 task.\n", verb);
  return fmt::format("{} {} tasks.\n", verb, matched);
}

Result<> print_act_result(const Json& reply, bool json, std::string_view verb, std::string_view none_text) {
  return print_result(act_result_text(reply, json, verb, none_text));
}

std::string ls_text(const protocol::TaskListResult& list, bool json) {
  if (json) return compact_json(list.to_json()) + "\n";
  if (list.tasks.empty()) return "No tasks.\n";
  std::string out;
  for (const auto& t : list.tasks) out += fmt::format("{}\t{}\n", t.path, task_status_text(t.state));
  return out;
}

Result<std::string> why_text(const Json& reply, bool json) {
  // Decoded before the json check, so even with --json a malformed reply fails, and the printed
  // JSON is the decoded form, not the raw reply.
  const protocol::RpcWhy w = TRY(protocol::RpcWhy::from_value(reply));
  if (json) return compact_json(w.to_json()) + "\n";
  std::string out = fmt::format("{}: {}\n  wanted: {}\n", w.path, task_status_text(w.state), w.wanted);
  // Only a wanted task is reported as blocked.
  if (w.wanted && !w.supported) out += "  blocked: a dependency is not ready\n";
  if (w.vetoed) out += "  vetoed: yes (start it to clear)\n";
  out += fmt::format("  pinned: {}\n", w.pinned);
  if (w.saved_pin) out += "  started at the last `zurno down`; `zurno up` starts it again\n";
  if (!w.required_by.empty()) out += fmt::format("  required by: {}\n", fmt::join(w.required_by, ", "));
  if (w.attempts != 0) out += fmt::format("  restart attempts: {}\n", w.attempts);
  if (!w.deps.empty()) {
    out += "  deps:\n";
    int widest = 0;
    // Widths are display widths, not byte counts, so wide characters keep the state column
    // aligned.
    for (const auto& d : w.deps) widest = std::max(widest, term::text_width(d.path));
    for (const auto& d : w.deps) {
      // Pads to two columns past the widest path: with paths of width 3 and 7, the shorter gets 6
      // spaces and the longer gets 2.
      std::string pad(static_cast<size_t>(widest + 2 - term::text_width(d.path)), ' ');
      out += fmt::format("    {}{}{}", d.path, pad, task_status_text(d.state));
      std::vector<std::string_view> notes;
      if (!d.wanted) notes.push_back("not wanted");
      if (!d.satisfied) notes.push_back("not satisfied");
      if (!notes.empty()) out += fmt::format(" ({})", fmt::join(notes, ", "));
      out += '\n';
    }
  }
  return out;
}

Result<> print_why(const Json& reply, bool json) { return print_result(why_text(reply, json)); }

std::string warnings_text(std::span<const std::string> warnings) {
  std::string out;
  for (const auto& w : warnings) out += fmt::format("Warning: {}\n", w);
  return out;
}

// A failed write to standard error is handed to log_err rather than returned.
void print_warnings(std::span<const std::string> warnings) { log_err(print_err(warnings_text(warnings))); }

std::string version_field(const Json& value) {
  if (value.is_object()) {
    auto it = value.find("version");
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  // Also "?" for a non-object, a missing member, or a version that is not a string.
  return "?";
}

std::string_view runner_kind_text(config::RunnerKind kind) { return config::runner_kind_name(kind); }

nlohmann::json runner_record_json(const runner::RunnerRecord& record) {
  // The record's own writer gives its keys and values; a generic object sorts them.
  return nlohmann::json::parse(record.to_text());
}

nlohmann::json runner_status_json(const std::optional<std::filesystem::path>& selected_kernel,
                                  const runner::RunnerRecord& record, bool running) {
  nlohmann::json j = runner_record_json(record);
  j["status"] = running ? "running" : "stale";
  // True only when the runner is running, a kernel is selected, and a note would be shown, so a
  // stale record never reports a restart.
  j["restart_required"] = running && selected_kernel && kernel_selection_note(record, *selected_kernel).has_value();
  return j;
}

std::optional<std::string> kernel_selection_note(const runner::RunnerRecord& record,
                                                 const std::filesystem::path& selected_kernel,
                                                 const std::optional<std::filesystem::path>& own_path) {
  // The paths are compared as given, without resolving them; any difference in the binary gets
  // this note.
  if (std::filesystem::path(record.binary) != selected_kernel)
    return fmt::format("Selected kernel is {}; run `zurno runner upgrade` to switch live.", selected_kernel.string());
  // Same binary and same version as this executable: there is nothing to report.
  if (record.version == protocol::kVersion) return std::nullopt;
  // This executable's version stands for the kernel's only when it sits at the selected path;
  // otherwise a differing version gives no note.
  if (own_path && *own_path == selected_kernel)
    return fmt::format("The kernel is now zurno {}; run `zurno runner upgrade` to switch live.", protocol::kVersion);
  return std::nullopt;
}

std::optional<std::string> kernel_selection_note(const runner::RunnerRecord& record,
                                                 const std::filesystem::path& selected_kernel) {
  std::error_code ec;
  // If /proc/self/exe cannot be resolved, own_path is left empty, and a version difference alone
  // then gives no note.
  auto own = std::filesystem::canonical("/proc/self/exe", ec);
  return kernel_selection_note(record, selected_kernel, ec ? std::nullopt : std::optional(own));
}

Result<ProbedRunner> probe_runner(const config::RunnerIdentity& identity) {
  auto paths = runner::RunnerPaths::for_runner(identity);
  auto status = TRY(runner::runner_status(identity, paths));
  return ProbedRunner{std::move(paths), std::move(status)};
}

// A probe error is returned as it is; only a successful probe of a runner that is not running
// becomes the "not running" error.
Result<ProbedRunner> require_running_runner(const config::RunnerIdentity& identity) {
  auto probed = probe_runner(identity);
  if (probed && !probed->status.is<runner::RunnerStatus::Running>())
    return fail("Runner is not running. Start it with `zurno up`.");
  return probed;
}

}  // namespace zurno::cli
