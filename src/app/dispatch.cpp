#include "app/dispatch.hpp"

// g++ 12 misreads asio's coroutine frame allocator in awaitable functions (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <filesystem>
#include <functional>

#include <unistd.h>

#include "attach_client/attach_client.hpp"
#include "command/command.hpp"
#include "config/config.hpp"
#include "config/runner_identity.hpp"
#include "logging/logging.hpp"
#include "manual/help_command.hpp"
#include "runner/lockfile.hpp"
#include "runner/rpc_client.hpp"
#include "runner/selection.hpp"
#include "runner/text.hpp"
#include "script/script_runner.hpp"
#include "cli/cli_tree.hpp"
#include "app/main.hpp"
#include "server/runner_resume.hpp"
#include "server/server.hpp"
#include "cli/output.hpp"
#include "client/kernel_commands.hpp"
#include "client/runner_commands.hpp"
#include "legacy/wimsel.hpp"

namespace zurno::cli {

namespace {

namespace fs = std::filesystem;
using command::Command;
using Verb = Command::Verb;

// What a branch reads: the root's matches (globals), its own command's matches, the json flag.
struct Ctx {
  const Matches& root;
  const Matches& sub;
  bool json = false;

  std::optional<fs::path> chdir() const {
    auto v = root.value("chdir");
    return v ? std::optional<fs::path>(*v) : std::nullopt;
  }
};

using Branch = std::function<asio::awaitable<Result<>>(const Ctx&)>;

// A command whose behaviour is not part of this build yet.
Result<> not_built(std::string_view what) { return failf("`zurno {}` is not built yet", what); }

// The task-directed commands that send one `command` request and print the count line.
struct TaskVerb {
  std::string_view name;
  Verb verb;
  std::string_view done;  // "Started"
  std::string_view none;  // "No tasks matched."
  bool allow_start;
};
constexpr TaskVerb kTaskVerbs[] = {
    {"start", Verb::Start, "Started", "No tasks matched.", true},
    {"stop", Verb::Stop, "Stopped", "No tasks matched.", false},
    {"kill", Verb::Kill, "Killed", "No tasks matched.", false},
    {"veto", Verb::Veto, "Vetoed", "No tasks matched.", false},
    {"restart", Verb::Restart, "Restarted", "No tasks matched.", true},
    {"rm", Verb::Remove, "Removed", "No tasks matched.", false},
};

// Requests of the other commands that reach a runner.
constexpr std::pair<std::string_view, bool> kAllowStart[] = {
    {"up", true},  {"spawn", true}, {"run", true},  {"attach", true},     {"runner start", true},
    {"ls", false}, {"why", false},  {"screen", false}, {"down", false},
};

// The runner a target names (its qualifier, else the default runner) and the target without it.
Result<std::pair<config::RunnerIdentity, kernel::Target>> by_target(const Ctx& c, std::optional<kernel::Target> fallback) {
  auto target = TRY(target_from_args(c.sub));
  if (!target) target = std::move(fallback);
  return runner::split_target_runner(c.chdir(), std::move(*target));
}

// One request to the selected runner, started first when `allow_start` is set. The request and
// identity are taken by value and callers build them as named values first: g++ 12 destroys
// temporaries made inside a co_await expression twice.
asio::awaitable<Result<Json>> request(config::RunnerIdentity identity, protocol::RpcRequest req, bool allow_start) {
  runner::ConnectOptions options;
  co_return co_await runner::rpc_call(req, identity, allow_start, std::move(options));
}

// The runner the command's target names, the request built from the target without its runner
// part, and the reply. `fallback` stands in for a target that was not given.
struct Asked {
  kernel::Target target;
  Json reply;
};
template <class Build>
asio::awaitable<Result<Asked>> ask(const Ctx& c, std::optional<kernel::Target> fallback, bool allow, Build build) {
  auto [identity, target] = CO_TRY(by_target(c, std::move(fallback)));
  protocol::RpcRequest req{CO_TRY(build(target))};
  auto reply = co_await request(std::move(identity), std::move(req), allow);
  co_return Asked{std::move(target), CO_TRY(std::move(reply))};
}

asio::awaitable<Result<>> task_verb(const Ctx& c, const TaskVerb& row) {
  auto asked = co_await ask(c, std::nullopt, row.allow_start,
                            [&](const kernel::Target& t) -> Result<Command> { return Command::targeted(row.verb, t); });
  co_return print_act_result(CO_TRY(std::move(asked)).reply, c.json, row.done, row.none);
}

asio::awaitable<Result<>> ls(const Ctx& c) {
  auto asked = co_await ask(c, kernel::Target::glob("**"), allow_start("ls"),
                            [](const kernel::Target& t) -> Result<protocol::LsParams> { return protocol::LsParams{t}; });
  auto list = CO_TRY(protocol::TaskListResult::from_value(CO_TRY(std::move(asked)).reply));
  co_return print_out(ls_text(list, c.json));
}

asio::awaitable<Result<>> why(const Ctx& c) {
  auto asked = co_await ask(c, std::nullopt, allow_start("why"),
                            [](const kernel::Target& t) -> Result<protocol::WhyParams> { return protocol::WhyParams{t}; });
  co_return print_why(CO_TRY(std::move(asked)).reply, c.json);
}

asio::awaitable<Result<>> screen(const Ctx& c) {
  auto asked = co_await ask(c, std::nullopt, allow_start("screen"), [](const kernel::Target& t) -> Result<protocol::ScreenParams> {
    return protocol::ScreenParams{t};
  });
  auto result = CO_TRY(protocol::ScreenResult::from_value(CO_TRY(std::move(asked)).reply));
  if (c.json) co_return print_out(compact_json(result.to_json()) + "\n");
  co_return print_out(result.screen + "\x1b[0m\n");
}

asio::awaitable<Result<>> spawn(const Ctx& c) {
  auto asked = co_await ask(c, std::nullopt, allow_start("spawn"),
                            [&](const kernel::Target& t) { return build_add_command(c.sub, t); });
  Asked done = CO_TRY(std::move(asked));
  if (c.json) co_return print_out(compact_json(done.reply) + "\n");
  co_return print_out(fmt::format("Spawned {}.\n", kernel::to_string(done.target)));
}

// Connects to the runner and runs the attach client on the connection until the session ends.
asio::awaitable<Result<attach_client::AttachOutcome>> attach_to(config::RunnerIdentity identity, kernel::Target target,
                                                                bool allow_start, bool until_exit) {
  runner::ConnectOptions options;
  auto connected = co_await runner::connect_runner(identity, allow_start, std::move(options));
  runner::RunnerConn conn = CO_TRY(std::move(connected));
  co_return co_await attach_client::run_attach_client(std::move(conn.reader), std::move(conn.writer), std::move(target),
                                                      until_exit);
}

asio::awaitable<Result<int>> attach(const Ctx& c) {
  auto chosen = CO_TRY(by_target(c, console_target()));
  bool allow = allow_start("attach", c.sub.flag("no-start"));
  auto outcome = co_await attach_to(std::move(chosen.first), std::move(chosen.second), allow, false);
  co_return attach_client::session_status(CO_TRY(std::move(outcome)));
}

asio::awaitable<Result<int>> run(const Ctx& c) {
  auto chosen = CO_TRY(by_target(c, std::nullopt));
  // Checked before the add, so that a run that can't attach leaves no task behind.
  if (!::isatty(STDIN_FILENO)) co_return fail("Stdin is not a tty.");
  protocol::RpcRequest add{CO_TRY(build_add_command(c.sub, chosen.second))};
  config::RunnerIdentity identity = chosen.first;
  auto added = co_await request(std::move(identity), std::move(add), allow_start("run"));
  CO_TRY(std::move(added));
  std::string name = kernel::to_string(chosen.second);
  auto outcome = co_await attach_to(std::move(chosen.first), std::move(chosen.second), false, true);
  auto ended = CO_TRY(std::move(outcome));
  if (auto* exited = std::get_if<attach_client::TaskExited>(&ended)) co_return run_status(exited->state);
  auto noted = print_err(fmt::format("Detached; {} keeps running (remove with `zurno rm {}`).\n", name, name));
  int status = attach_client::session_status(ended);
  // A signal's status stands even when the note finds the terminal gone (a hang-up).
  if (status == 0) CO_TRY(std::move(noted));
  co_return status;
}

asio::awaitable<Result<>> up(const Ctx& c) {
  auto identity = CO_TRY(runner::runner_from_args(c.chdir(), c.sub.value("runner")));
  protocol::RpcRequest req{Command::plain(Verb::Up)};
  auto reply = co_await request(std::move(identity), std::move(req), allow_start("up"));
  co_return print_act_result(CO_TRY(std::move(reply)), c.json, "Started", "Nothing to start.");
}

constexpr std::string_view kRunnerVerbMissing =
    "expected a subcommand after `zurno runner` (run, start, stop, upgrade, status, list, clean)";

// `runner run`: this process becomes the runner of the root, for the runner's whole life.
asio::awaitable<Result<>> runner_run(const Matches& args) {
  auto kind = config::runner_kind_from_name(args.value("kind").value_or("project"));
  if (!kind) co_return failf("unknown runner kind `{}`", args.value("kind").value_or(""));
  auto dir = args.value("dir").value_or("");
  auto identity = CO_TRY(config::RunnerIdentity::create(*kind, dir));
  auto lock = CO_TRY(runner::RunnerLock::acquire(identity));
  Result<> served;
  // A runner that runs out of memory (a huge task table) ends with the error in its error file,
  // like any other failed start, never with an abort.
  try {
    served = co_await server::server_main(identity, lock, args.value("log-level"));
  } catch (const std::exception& e) {
    served = fail(server::exception_error(e));
  }
  if (!served) {
    write_error_file(lock.paths.error, served.error());
    co_return fail(std::move(served.error()));
  }
  co_return Result<>{};
}

// `runner resume`: the process a live upgrade exec'd continues as the runner (or, with `--check`,
// only proves that it could).
asio::awaitable<Result<>> runner_resume(const Matches& args) {
  std::filesystem::path snapshot = args.value("snapshot").value_or("");
  co_return co_await server::runner_resume(std::move(snapshot), args.flag("check"), args.value("log-level"));
}

RunnerChoice runner_choice(const Ctx& c, const Matches& args) { return RunnerChoice{c.chdir(), args.value("runner")}; }

// The choice is a named value, not a temporary in the co_await: g++ 12 may destroy those twice.
asio::awaitable<Result<>> down(const Ctx& c) {
  auto choice = runner_choice(c, c.sub);
  co_return co_await down_command(std::move(choice), c.json);
}

asio::awaitable<Result<>> runner_command(const Ctx& c) {
  const Matches* verb = c.sub.subcommand();
  if (!verb) co_return fail(std::string(kRunnerVerbMissing));
  const std::string& name = verb->name();
  if (name == "run") co_return co_await runner_run(*verb);
  if (name == "resume") co_return co_await runner_resume(*verb);
  auto choice = runner_choice(c, *verb);
  if (name == "start") co_return co_await runner_start_command(std::move(choice));
  if (name == "stop") co_return co_await runner_stop_command(std::move(choice), c.json);
  if (name == "upgrade") {
    if (verb->flag("all")) co_return co_await runner_upgrade_all_command(c.json);
    co_return co_await runner_upgrade_command(std::move(choice), verb->value("binary"), c.json);
  }
  if (name == "restart") co_return co_await runner_restart_command(std::move(choice), c.json);
  if (name == "status") co_return runner_status_command(choice, c.json);
  if (name == "list") co_return runner_list_command(c.json);
  if (name == "clean") co_return runner_clean_command();
  co_return not_built("runner " + name);
}

asio::awaitable<Result<>> kernel_command(const Ctx& c) {
  const Matches* verb = c.sub.subcommand();
  const std::string name = verb ? verb->name() : std::string();
  if (name == "status") co_return kernel_status_command(c.chdir(), c.json);
  if (name == "set-default") co_return kernel_set_default_command(verb->value("path"));
  if (name == "clear-default") co_return kernel_clear_default_command();
  co_return fail(std::string(kKernelVerbMissing));
}

const std::vector<std::pair<std::string_view, Branch>>& branches() {
  static const std::vector<std::pair<std::string_view, Branch>> table = [] {
    std::vector<std::pair<std::string_view, Branch>> t = {
        {"spawn", spawn},
        {"ls", ls},
    };
    for (const TaskVerb& row : kTaskVerbs)
      t.emplace_back(row.name, [&row](const Ctx& c) { return task_verb(c, row); });
    t.insert(t.end(), {
                          {"why", why},
                          {"screen", screen},
                          {"up", up},
                          {"down", down},
                          {"runner", runner_command},
                          {"kernel", kernel_command},
                      });
    return t;
  }();
  return table;
}

// The file of a command line with no subcommand, if it names one.
std::optional<std::string> first_file(const Matches& root) {
  auto files = root.values("files");
  if (files.empty()) return std::nullopt;
  return std::move(files.front());
}

// No subcommand: a script file, or the console of the default runner.
asio::awaitable<Result<int>> no_command(const Ctx& c) {
  if (auto file = first_file(c.root)) {
    if (config::is_js_script(*file)) {
      std::optional<fs::path> chdir = c.chdir();
      auto ran = co_await script::run_script(std::move(*file), std::move(chdir));
      CO_TRY(std::move(ran));
      co_return 0;
    }
    co_return failf("unknown command or unsupported file: `{}` (expected a subcommand or a .js script)", *file);
  }
  auto identity = CO_TRY(runner::default_runner(c.chdir()));
  auto probed = CO_TRY(probe_runner(identity));
  // Nothing is printed for the start: the console that follows is the answer.
  if (!probed.status.is<runner::RunnerStatus::Running>()) {
    protocol::RpcRequest req{Command::plain(Verb::Up)};
    auto reply = co_await request(identity, std::move(req), true);
    CO_TRY(std::move(reply));
  }
  kernel::Target console = console_target();
  auto outcome = co_await attach_to(std::move(identity), std::move(console), true, false);
  co_return attach_client::session_status(CO_TRY(std::move(outcome)));
}

asio::awaitable<Result<int>> legacy(std::vector<std::string> args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (!config::is_valid_utf8(args[i])) co_return failf("invalid UTF-8 in argument {}", runner::utf8_lossy(args[i]));
  co_return co_await zurno::legacy::wimsel_main(std::move(args));
}

}  // namespace

bool is_legacy_program(std::string_view argv0) { return fs::path(argv0).stem() == "wimsel"; }

int run_status(const std::optional<protocol::RpcState>& state) {
  if (!state || state->reason) return 1;
  if (state->exit_code) return *state->exit_code;
  if (state->signal) return 128 + *state->signal;
  return state->state == "done" ? 0 : 1;
}

bool allow_start(std::string_view command, bool no_start) {
  if (command == "attach") return !no_start;
  for (const auto& row : kTaskVerbs)
    if (row.name == command) return row.allow_start;
  for (const auto& [name, allowed] : kAllowStart)
    if (name == command) return allowed;
  return false;
}

namespace {

const CommandSpec& cli_tree() {
  static const CommandSpec tree = build_cli();
  return tree;
}

std::variant<Matches, ParseExit> parse_words(const std::vector<std::string>& args) {
  std::vector<std::string> words(args.empty() ? args.end() : args.begin() + 1, args.end());
  return parse(cli_tree(), words);
}

}  // namespace

bool runs_script(const std::vector<std::string>& args) {
  if (!args.empty() && is_legacy_program(args.front())) return false;
  auto parsed = parse_words(args);
  const auto* root = std::get_if<Matches>(&parsed);
  if (!root || root->subcommand()) return false;
  auto file = first_file(*root);
  return file && config::is_js_script(*file);
}

asio::awaitable<Result<int>> run_cli(std::vector<std::string> args) {
  if (!args.empty() && is_legacy_program(args.front())) co_return co_await legacy(std::move(args));
  const CommandSpec& tree = cli_tree();
  auto parsed = parse_words(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    auto printed = exit->to_stderr() ? print_err(exit->text) : print_out(exit->text);
    log_err(printed);
    co_return exit->status;
  }
  const Matches& root = std::get<Matches>(parsed);
  bool json = root.flag("json");
  const Matches* sub = root.subcommand();
  Ctx ctx{root, sub ? *sub : root, json};
  Result<> outcome;
  if (!sub) {
    // The console ends with its session's status.
    co_return co_await no_command(ctx);
  } else if (sub->name() == "attach") {
    co_return co_await attach(ctx);
  } else if (sub->name() == "wimsel") {
    std::vector<std::string> legacy_args{"wimsel"};
    for (auto& a : sub->values("args")) legacy_args.push_back(std::move(a));
    co_return co_await legacy(std::move(legacy_args));
  } else if (sub->name() == "help") {
    // Local: no runner. A topic not found ends with status 1 after its own message.
    co_return manual::help_command(tree, sub->values("topic"), json);
  } else if (sub->name() == "run") {
    // `run` ends with the status of its task.
    co_return co_await run(ctx);
  } else if (sub->name() == "update") {
    // `update` ends with the status of its last step, `runner upgrade --all`, printed by that step.
    co_return CO_TRY(update_command(sub->value("release"), json));
  } else {
    const auto& table = branches();
    auto row = std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.first == sub->name(); });
    if (row == table.end())
      outcome = failf("unknown command: {}", sub->name());
    else
      outcome = co_await row->second(ctx);
  }
  CO_TRY(std::move(outcome));
  co_return 0;
}

}  // namespace zurno::cli
