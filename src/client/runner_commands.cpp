/*
 * Implements the runner verbs declared in the header. Each command first turns its RunnerChoice
 * into a RunnerIdentity, then either probes the runner and prints what it finds, stops it through
 * `stop_runner`, or asks it to switch executables through `request_upgrade`. The *_text functions
 * turn a RunnerStatus and the kernel selection into text or compact JSON, so `runner status` has
 * two renderings built from the same inputs. `upgrade` and `restart` share `switch_live` and
 * differ only in the target and the text function.
 */
#include "client/runner_commands.hpp"

// g++ 12 misreads asio's coroutine frame allocator in awaitable functions (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <set>

#include <fmt/format.h>

#include "config/config.hpp"
#include "protocol/rpc.hpp"
#include "runner/kernel_pin.hpp"
#include "runner/rpc_client.hpp"
#include "runner/selection.hpp"
#include "upgrade/saved_tasks.hpp"
#include "cli/output.hpp"
#include "client/stop_runner.hpp"

namespace zurno::cli {

namespace {

namespace fs = std::filesystem;
using runner::RunnerStatus;
using Verb = command::Command::Verb;

// The failure message of `runner stop` when there is neither a runner nor a saved-tasks file;
// `down` prints the same words but succeeds.
constexpr std::string_view kNotRunning = "Runner is not running.";

// Every command resolves its identity here first, so a bad `-C` or runner argument fails before
// any file or socket is touched.
Result<config::RunnerIdentity> chosen(const RunnerChoice& choice) {
  return runner::runner_from_args(choice.chdir, choice.runner);
}

Result<> print_json(const nlohmann::json& value) { return print_out(compact_json(value) + "\n"); }

std::string record_line(std::string_view state, const runner::RunnerRecord& r) {
  return fmt::format("[{}] pid={} socket={} version={} kernel={}\n", state, r.owner.pid, r.socket, r.version, r.binary);
}

// A failure gives no path rather than an error, so `runner status` still prints.
std::optional<fs::path> own_executable() {
  std::error_code ec;
  auto own = fs::canonical("/proc/self/exe", ec);
  return ec ? std::nullopt : std::optional(own);
}

// `runner clean` looks at the files of these kinds; a live upgrade's snapshot is not one of them.
constexpr std::string_view kRunnerFileKinds[] = {".lock", ".live", ".json", ".sock", ".error"};

// `saved_tasks_path`'s failures and the removal's are both "cannot remove the saved tasks: {}".
Result<bool> remove_saved(const config::RunnerIdentity& identity) {
  // Returns false when there is no saved-tasks file and true once one was removed.
  // `symlink_status` looks at the entry itself, not at what a symlink points to. `not_found` is
  // tested before `ec` because a missing file may also set the error code, and absence is not an
  // error here.
  auto removing = [](Error e) { return std::unexpected(std::move(e).context("cannot remove the saved tasks")); };
  auto path = upgrade::saved_tasks_path(identity);
  if (!path) return removing(std::move(path.error()));
  std::error_code ec;
  auto kind = fs::symlink_status(*path, ec).type();
  if (kind == fs::file_type::not_found) return false;
  if (ec) return removing(Error::os(ec.value()));
  if (auto removed = upgrade::remove_saved_tasks(*path); !removed) return removing(std::move(removed.error()));
  return true;
}

}  // namespace

// --- output -----------------------------------------------------------------------------------

std::string runner_status_text(const RunnerStatus& status, const KernelSelection& selected,
                               const std::optional<fs::path>& own_path) {
  // The cases are tested in order, and the record below is read as Running only after Absent,
  // Starting, Failed and Stale have each returned.
  if (status.is<RunnerStatus::Absent>()) return "No runner.\n";
  if (status.is<RunnerStatus::Starting>()) return "Runner is starting.\n";
  if (const auto* failed = status.get<RunnerStatus::Failed>())
    return fmt::format("Runner failed to start: {}\n", failed->error);
  if (const auto* stale = status.get<RunnerStatus::Stale>()) return record_line("stale", stale->record);
  const auto& record = status.get<RunnerStatus::Running>()->record;
  std::string out = record_line("running", record);
  // A selection error is reported only for a running runner; a note is added only when the
  // selection succeeded and `kernel_selection_note` returns one.
  if (!selected) {
    out += fmt::format("Kernel selection error: {:#}\n", selected.error());
  } else if (auto note = kernel_selection_note(record, *selected, own_path)) {
    out += *note + "\n";
  }
  return out;
}

// Whatever the status, `selected_binary` and `selection_error` are both present and exactly one is
// null. For example, a failed selection gives `selected_binary: null` and the error's full text.
std::string runner_status_json_text(const RunnerStatus& status, const KernelSelection& selected) {
  nlohmann::json out;
  std::optional<fs::path> kernel;
  if (selected) kernel = *selected;
  if (const auto* running = status.get<RunnerStatus::Running>()) {
    out = runner_status_json(kernel, running->record, true);
  } else if (const auto* stale = status.get<RunnerStatus::Stale>()) {
    out = runner_status_json(kernel, stale->record, false);
  } else if (const auto* failed = status.get<RunnerStatus::Failed>()) {
    out = {{"status", "failed"}, {"error", failed->error}};
  } else {
    // Neither Running, Stale nor Failed: the key says whether the runner is starting or absent.
    out = {{"status", status.is<RunnerStatus::Starting>() ? "starting" : "absent"}};
  }
  out["selected_binary"] = kernel ? nlohmann::json(kernel->string()) : nlohmann::json(nullptr);
  out["selection_error"] = selected ? nlohmann::json(nullptr) : nlohmann::json(selected.error().full());
  return compact_json(out) + "\n";
}

std::string runner_list_text(const std::vector<runner::ListedRunner>& runners, bool json) {
  if (json) {
    auto list = nlohmann::json::array();
    for (const auto& r : runners) {
      // Each JSON entry is the record's own JSON plus `running`. Text mode marks records that are
      // not live as "stale".
      auto entry = runner_record_json(r.record);
      entry["running"] = r.live;
      list.push_back(std::move(entry));
    }
    return compact_json(list) + "\n";
  }
  if (runners.empty()) return "No runners found.\n";
  std::string out;
  for (const auto& r : runners)
    out += fmt::format("[{}] {} pid={} root={} socket={} version={}\n", r.live ? "running" : "stale",
                       runner_kind_text(r.record.kind), r.record.owner.pid, r.record.root, r.record.socket,
                       r.record.version);
  return out;
}

Result<size_t> clean_runtime_dir() {
  fs::path dir = runner::runtime_dir();
  // A false check counts as nothing to clean (0), while an error from the check propagates.
  if (!TRY(runner::check_private_dir(dir))) return 0;
  auto unreadable = [&](std::error_code ec) {
    return std::unexpected(Error::os(ec.value()).context(fmt::format("failed to read {}", dir.string())));
  };
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return unreadable(ec);
  // Files are grouped by stem, so a runner with several files is cleaned and counted once. For
  // example, `a.lock`, `a.sock` and `b.json` give the stems {a, b}, so at most 2 are counted.
  std::set<std::string> stems;
  // A read error during the walk is kept in `ec` and reported after the loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    for (std::string_view kind : kRunnerFileKinds)
      if (path.extension() == kind) stems.insert(path.stem().string());
  }
  if (ec) return unreadable(ec);
  size_t removed = 0;
  for (const auto& stem : stems)
    if (TRY(runner::cleanup_runner_files(runner::RunnerPaths::in_dir(dir, stem)))) ++removed;
  return removed;
}

// --- commands ---------------------------------------------------------------------------------

asio::awaitable<Result<>> down_command(RunnerChoice choice, bool json) {
  auto identity = CO_TRY(chosen(choice));
  // `stop_runner` yields whether a runner was stopped. False (nothing running) is printed as a
  // success.
  auto down = co_await stop_runner(identity, Verb::Down);
  bool stopped = CO_TRY(std::move(down));
  if (json) co_return print_json({{"stopped", stopped}});
  co_return print_out(stopped ? "Runner stopped; `zurno up` brings the tasks back.\n" : "Runner is not running.\n");
}

asio::awaitable<Result<>> runner_start_command(RunnerChoice choice) {
  auto identity = CO_TRY(chosen(choice));
  // An already running runner is reported by pid and left alone, without connecting.
  auto probed = CO_TRY(probe_runner(identity));
  if (const auto* running = probed.status.get<RunnerStatus::Running>())
    co_return print_out(fmt::format("Runner already running (pid={}).\n", running->record.owner.pid));
  {
    // Connected only to be sure the runner serves; the connection closes at once.
    runner::ConnectOptions options;  // named: g++ 12 may destroy temporaries in a co_await twice
    auto conn = co_await runner::connect_runner(identity, true, std::move(options));
    CO_TRY(std::move(conn));
  }
  CO_TRY(print_out(fmt::format("Runner started for {}.\n", identity.root.string())));
  // Probed again only to print the warnings of the record that now runs. If the probe does not see
  // Running, no warnings are printed.
  auto again = CO_TRY(probe_runner(identity));
  if (const auto* running = again.status.get<RunnerStatus::Running>()) print_warnings(running->record.warnings);
  co_return Result<>{};
}

asio::awaitable<Result<>> runner_stop_command(RunnerChoice choice, bool json) {
  auto identity = CO_TRY(chosen(choice));
  // Quit stops without saving. Only when nothing was running does this fall back to removing the
  // saved tasks, and finding none of those makes the command fail.
  auto quit = co_await stop_runner(identity, Verb::Quit);
  bool stopped = CO_TRY(std::move(quit));
  if (stopped) {
    if (json) co_return print_json({{"removed_saved", false}, {"stopped", true}});
    co_return print_out("Runner stopped. Tasks were not saved; `zurno down` keeps them.\n");
  }
  if (!CO_TRY(remove_saved(identity))) co_return fail(std::string(kNotRunning));
  if (json) co_return print_json({{"removed_saved", true}, {"stopped", false}});
  co_return print_out("Runner is not running; removed its saved tasks, so the next start is fresh.\n");
}

namespace {

// Steps shared by `upgrade` and `restart`: the note when the target is what already runs, the
// request, and the reply as JSON or through `text`.
asio::awaitable<Result<>> switch_live(const config::RunnerIdentity& identity, const runner::RunnerRecord& record,
                                      fs::path target, bool json, std::string (*text)(const Json&, const fs::path&)) {
  // The paths are compared as strings, so two spellings of one file count as different. For
  // `restart`, the target is always `record.binary`, so this note is always printed.
  if (record.binary == target.string())
    CO_TRY(print_err(fmt::format("Runner already runs {}; switching live anyway.\n", target.string())));
  auto upgraded = co_await request_upgrade(identity, target);
  auto reply = CO_TRY(std::move(upgraded));
  if (json) co_return print_json(reply);
  co_return print_out(text(reply, target));
}

std::string upgraded_text(const Json& reply, const fs::path& target) {
  return fmt::format("Runner upgraded live to zurno {} ({}).\n", version_field(reply), target.string());
}

std::string restarted_text(const Json& reply, const fs::path&) {
  return fmt::format("Runner restarted live (zurno {}).\n", version_field(reply));
}

}  // namespace

asio::awaitable<Result<>> runner_upgrade_command(RunnerChoice choice, std::optional<std::string> binary, bool json) {
  auto identity = CO_TRY(chosen(choice));
  fs::path target;
  // The target is resolved before the runner is required to run, so a bad `--binary` or a failed
  // kernel selection is reported even with no runner.
  if (binary) {
    target = CO_TRY(with_context(config::canonical_path(*binary), fmt::format("invalid binary `{}`", *binary)));
  } else {
    target = CO_TRY(runner::resolve_kernel(identity.root));
  }
  auto probed = CO_TRY(require_running_runner(identity));
  auto record = probed.status.get<RunnerStatus::Running>()->record;
  co_return co_await switch_live(identity, record, std::move(target), json, upgraded_text);
}

asio::awaitable<Result<>> runner_restart_command(RunnerChoice choice, bool json) {
  auto identity = CO_TRY(chosen(choice));
  auto probed = CO_TRY(require_running_runner(identity));
  auto record = probed.status.get<RunnerStatus::Running>()->record;
  fs::path target = record.binary;
  co_return co_await switch_live(identity, record, std::move(target), json, restarted_text);
}

asio::awaitable<Result<>> runner_upgrade_all_command(bool json) {
  const std::string version(protocol::kVersion);
  // Runners are compared with this canonical path to decide which ones this executable may
  // upgrade.
  auto own = CO_TRY(with_context(config::canonical_path("/proc/self/exe"), "failed to find the running executable"));
  auto listed = CO_TRY(runner::list_runner_records());
  auto entries = nlohmann::json::array();
  bool any_failed = false;
  for (const auto& runner : listed) {
    // Stale records are skipped and leave no entry, so an empty list below means no live runner.
    if (!runner.live) continue;
    const auto& r = runner.record;
    nlohmann::json entry = {{"kind", runner_kind_text(r.kind)}, {"root", r.root}, {"error", nullptr},
                            {"version", r.version}};
    std::string message;
    // Three cases: another executable is kept; this executable at this version is current; this
    // executable at another version is upgraded. For example, a runner of `/opt/zurno` at 1.2
    // while this `/opt/zurno` is 1.3 is sent the upgrade.
    if (r.binary != own.string()) {
      message = fmt::format("Kept {} on zurno {} ({}).", r.root, r.version, r.binary);
      entry["result"] = "kept";
    } else if (r.version == version) {
      message = fmt::format("{} already runs zurno {}.", r.root, r.version);
      entry["result"] = "current";
    } else {
      Result<Json> upgraded = fail("");
      // An identity that cannot be built counts as that runner's failure, like a failed request.
      if (auto identity = config::RunnerIdentity::create(r.kind, r.root); !identity)
        upgraded = std::unexpected(std::move(identity.error()));
      else
        upgraded = co_await request_upgrade(*identity, own);
      if (upgraded) {
        message = fmt::format("Upgraded {} from zurno {} to {}.", r.root, r.version, version);
        entry["result"] = "upgraded";
        // After a successful upgrade, the entry reports the new version, not the one in the
        // record.
        entry["version"] = version;
      } else {
        // A failure does not stop the loop. It goes to standard error, and `message` stays empty,
        // so no standard-output line is printed for that runner.
        any_failed = true;
        entry["result"] = "failed";
        entry["error"] = upgraded.error().full();
        CO_TRY(print_err(fmt::format("Could not upgrade {}: {:#}\n", r.root, upgraded.error())));
      }
    }
    if (!message.empty() && !json) CO_TRY(print_out(message + "\n"));
    entries.push_back(std::move(entry));
  }
  // JSON is one array printed after every runner was handled, while text lines are printed as each
  // runner is handled.
  if (json) {
    CO_TRY(print_json(entries));
  } else if (entries.empty()) {
    CO_TRY(print_out("No runners are running.\n"));
  }
  // The command fails only after the full report, so every runner's result is shown first.
  if (any_failed) co_return fail("could not upgrade every runner");
  co_return Result<>{};
}

Result<> runner_status_command(const RunnerChoice& choice, bool json) {
  auto identity = TRY(chosen(choice));
  auto probed = TRY(probe_runner(identity));
  // A selection error is kept in the value rather than returned, so the status still prints.
  KernelSelection selected = runner::resolve_kernel(identity.root);
  if (json) return print_out(runner_status_json_text(probed.status, selected));
  TRY(print_out(runner_status_text(probed.status, selected, own_executable())));
  // Warnings follow the text only in text mode; JSON mode prints none.
  if (const auto* running = probed.status.get<RunnerStatus::Running>()) print_warnings(running->record.warnings);
  return {};
}

// In text mode an empty list prints "No runners found." and is not an error.
Result<> runner_list_command(bool json) { return print_out(runner_list_text(TRY(runner::list_runner_records()), json)); }

Result<> runner_clean_command() {
  // The count is of runners whose files were removed, not of files.
  return print_out(fmt::format("Removed {} stale runtime record(s).\n", TRY(clean_runtime_dir())));
}

}  // namespace zurno::cli
