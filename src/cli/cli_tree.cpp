/*
 * Builds the executable's command tree from small ArgSpec and CommandSpec builders, and turns a
 * parse's Matches back into typed values for dispatch. build_cli assembles the root, its two
 * global arguments and every subcommand. runner_command and kernel_command build the two nested
 * groups, and add_task_args gives spawn and run the arguments they share. The helpers after the
 * tree read a Matches: target_from_args and dep_target parse target text, and build_add_command
 * gathers the working directory, command words, deps, tags and environment into one add command.
 */
#include "cli/cli_tree.hpp"

#include <unistd.h>

#include <filesystem>
#include <map>

#include "error/os_error.hpp"
#include "runner/text.hpp"

namespace zurno::cli {

namespace {

// The id doubles as the long name, so `flag("json", ...)` answers to `--json` and is read back as
// "json". The id is copied before it is moved into long_name; swapping the two assignments would
// leave id empty.
ArgSpec flag(std::string id, std::string help) {
  ArgSpec a;
  a.id = id;
  a.kind = ArgSpec::Kind::Flag;
  a.long_name = std::move(id);
  a.help = std::move(help);
  return a;
}

// Named like flag: the id is also the long name, so `option("cwd", "CWD", ...)` gives `--cwd
// <CWD>`. The copy comes before the move for the same reason.
ArgSpec option(std::string id, std::string value_name, std::string help) {
  ArgSpec a;
  a.id = id;
  a.kind = ArgSpec::Kind::Option;
  a.long_name = std::move(id);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

// A positional has no short or long name, so only the id is kept and it can be moved at once.
ArgSpec positional(std::string id, std::string value_name, std::string help) {
  ArgSpec a;
  a.id = std::move(id);
  a.kind = ArgSpec::Kind::Positional;
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

// The words of a script or of legacy mode: once the first is taken, every later word is a value.
ArgSpec trailing_words(std::string id, std::string value_name, std::string help) {
  ArgSpec a = positional(std::move(id), std::move(value_name), std::move(help));
  a.multiple = true;
  a.trailing = true;
  return a;
}

// Arguments default to none, which lets plain subcommands such as `list` and `clean` take no words
// at all.
CommandSpec command(std::string name, std::string about, std::vector<ArgSpec> args = {}) {
  CommandSpec c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(args);
  return c;
}

CommandSpec runner_command() {
  // Required, and given only to `runner run`.
  ArgSpec dir = option("dir", "DIR", "Canonical working root this runner manages");
  dir.required = true;
  // Hidden, and limited to "project" or "host". When it is left out, Matches::value returns
  // "project".
  ArgSpec kind = option("kind", "KIND", "");
  kind.hidden = true;
  kind.default_value = "project";
  kind.allowed = {"project", "host"};
  // A lambda rather than one shared spec, so resume and run each get a fresh copy.
  auto log_level = [] { return option("log-level", "LOG_LEVEL", "Diagnostic log level"); };

  ArgSpec snapshot = option("snapshot", "SNAPSHOT", "Snapshot written by the previous image");
  snapshot.required = true;
  // Hidden from help and usage. It needs --snapshot and may add --check and --log-level.
  CommandSpec resume = command("resume", "Continue a runner from an upgrade snapshot",
                               {snapshot, flag("check", "Only validate the snapshot and config, then exit"), log_level()});
  resume.hidden = true;

  ArgSpec upgrade_runner = runner_arg();
  ArgSpec binary = option("binary", "BINARY", "Binary to switch to (default: the selected kernel)");
  ArgSpec all = flag("all", "Upgrade every runner that runs an older version of this binary");
  // The parser refuses --all together with the runner positional or --binary, matched by their
  // ids.
  all.conflicts_with = {"runner", "binary"};

  CommandSpec runner = command("runner", "Manage independent runners");
  // Listed in this order in the help of `zurno runner`.
  runner.subcommands = {
      command("run", "Run a runner in the foreground", {dir, kind, log_level()}),
      resume,
      command("start", "Start the selected runner", {runner_arg()}),
      command("stop", "Stop the selected runner without saving its tasks", {runner_arg()}),
      command("upgrade", "Replace the running runner live with its selected kernel", {upgrade_runner, binary, all}),
      command("restart", "Restart the runner live, reloading zurno.yaml", {runner_arg()}),
      command("status", "Show selected runner status", {runner_arg()}),
      command("list", "List published runner records"),
      command("clean", "Remove stale runtime records"),
  };
  return runner;
}

// set-default takes an optional path; with none, kernel_set_default_command registers this
// executable.
CommandSpec kernel_command() {
  CommandSpec kernel = command("kernel", "Inspect kernel selection and manage the user default");
  kernel.subcommands = {
      command("status", "Show the selected and user-default kernels"),
      command("set-default", "Register the default zurno binary",
              {positional("path", "PATH", "Binary path (default: this binary)")}),
      command("clear-default", "Clear the registered default binary"),
  };
  return kernel;
}

}  // namespace

// `*` is a whole component: `w*` is refused, and a user who reads only `--help` should know.
constexpr std::string_view kTargetHelp = "Task path, glob of whole components (services/*, **), or +tag";

// An optional positional shared by most runner commands. It sets no default, so when left out
// Matches::value gives no value.
ArgSpec runner_arg() {
  return positional("runner", "RUNNER", "Runner: host, project, or a path (default: the discovered runner)");
}

ArgSpec target_arg(std::string help) { return positional("target", "TARGET", std::move(help)); }

// Carries the full target syntax help; callers that want narrower wording replace it through
// arg_help.
ArgSpec target_arg_required() {
  ArgSpec a = target_arg(std::string(kTargetHelp));
  a.required = true;
  return a;
}

// Takes the spec by value, so the caller's spec is unchanged.
ArgSpec arg_help(ArgSpec arg, std::string help) {
  arg.help = std::move(help);
  return arg;
}

// Appends to whatever args the command already has, in this order: target, --cwd, the three
// repeatable options, then cmd. Example: `zurno spawn services/web --env A=1 -- npm start` gives
// target "services/web", env ["A=1"] and cmd ["npm", "start"].
CommandSpec add_task_args(CommandSpec c) {
  c.args.push_back(arg_help(target_arg_required(), "Task path (e.g. services/web)"));
  c.args.push_back(option("cwd", "CWD", "Working directory for the task (default: current dir)"));
  for (auto [id, name, help] : {std::tuple{"env", "ENV", "Set an environment variable, KEY=VALUE (repeatable)"},
                                std::tuple{"dep", "DEP", "Depend on existing tasks matching a target (repeatable)"},
                                std::tuple{"tag", "TAG", "Tag the task (repeatable)"}}) {
    ArgSpec a = option(id, name, help);
    a.multiple = true;
    c.args.push_back(std::move(a));
  }
  // Required and multiple, and filled only from the words after `--`, so a word like `-p` inside
  // the command is never taken as an option.
  ArgSpec cmd = positional("cmd", "CMD", "Command to run");
  cmd.required = true;
  cmd.multiple = true;
  cmd.after_dashes = true;
  c.args.push_back(std::move(cmd));
  return c;
}

CommandSpec build_cli() {
  CommandSpec root = command("zurno", "Process manager for dev and prod");
  // A non-empty version turns on -V/--version for the root, which print "zurno" and the version.
  root.version = std::string(kVersion);
  root.after_help =
      "Run `zurno help` for the documentation topics, `zurno help <command>`\n"
      "for a command's page, and `zurno help targets` for the target syntax.";
  // Global, so it is accepted before or after any subcommand and recorded on the root matches,
  // where dispatch reads it.
  ArgSpec chdir = option("chdir", "DIR", "Explicit project root (default: nearest zurno.yaml, git repo, or package.json)");
  chdir.short_name = 'C';
  chdir.global = true;
  ArgSpec json = flag("json", "Emit machine-readable JSON instead of text");
  json.global = true;
  // The files positional is trailing: once a first word fills it, every later word is a value, so
  // in `zurno app.js --json` the `--json` is taken as a value.
  root.args = {chdir, json, trailing_words("files", "FILES", "A .js script to run; with no command, attach to the console")};

  ArgSpec release = positional("release", "VERSION", "Version to install: latest (default), canary, or one like 1.2.3");
  ArgSpec legacy_args = trailing_words("args", "ARGS", "");
  // hyphen_first lets the first legacy word begin with '-', as in `zurno wimsel --ctl`.
  legacy_args.hyphen_first = true;
  CommandSpec wimsel = command("wimsel", "Run the legacy wimsel CLI (wimsel.yaml, --ctl, etc.)", {legacy_args});
  // With no help flag of its own, `-h` and `--help` reach the legacy words as ordinary values.
  wimsel.help_flag = false;
  ArgSpec topic = positional("topic", "TOPIC", "A command (up, runner stop), a page (config, targets), or a tag");
  topic.multiple = true;

  root.subcommands = {
      command("attach", "Attach the terminal to a task's screen (default: the console)",
              {target_arg("Task screen to attach to"),
               flag("no-start", "Fail if the runner is not running instead of starting it")}),
      command("up", "Start the runner if needed and the saved and autostart tasks", {runner_arg()}),
      command("down", "Stop the runner, keeping the tasks for the next up", {runner_arg()}),
      add_task_args(command("spawn", "Add a task at a path and start it")),
      add_task_args(command("run", "Run a command as a task in the foreground; removed when it exits")),
      command("ls", "List tasks", {target_arg(std::string(kTargetHelp) + " (default: everything)")}),
      command("start", "Start tasks matching a target", {target_arg_required()}),
      command("stop", "Unpin and stop tasks; each restarts if something still needs it", {target_arg_required()}),
      command("kill", "Like stop, but with an immediate hard kill", {target_arg_required()}),
      command("veto", "Stop tasks and keep them stopped until started again", {target_arg_required()}),
      command("restart", "Restart tasks matching a target", {target_arg_required()}),
      command("rm", "Remove tasks, killing running ones", {target_arg_required()}),
      command("why", "Explain why a task is (not) running", {arg_help(target_arg_required(), "Task path")}),
      command("screen", "Print the current screen of a task", {arg_help(target_arg_required(), "Task path")}),
      runner_command(),
      kernel_command(),
      command("update", "Update zurno and the runners that run it", {release}),
      wimsel,
      command("help", "Show a documentation topic, or the index of topics", {topic}),
  };
  return root;
}

namespace {
// Wraps the kernel parser's error in InvalidTarget, so every bad target argument is reported in
// the same form.
Result<kernel::Target> parse_target_arg(std::string_view text) {
  auto t = kernel::parse_target(text);
  if (!t) return fail(kernel::InvalidTarget{t.error()}.to_string());
  return std::move(*t);
}
}  // namespace

Result<std::optional<kernel::Target>> target_from_args(const Matches& m) {
  auto text = m.value("target");
  // An absent target yields an empty optional rather than an error; any text that is given must
  // parse.
  if (!text) return std::optional<kernel::Target>{};
  return TRY(parse_target_arg(*text));
}

// The fixed address of the console task, parsed again on each call.
kernel::Target console_target() { return *kernel::parse_target("@zurno/console"); }

Result<kernel::Target> dep_target(std::string_view value) {
  kernel::Target t = TRY(parse_target_arg(value));
  // A selection that names a runner is refused, because deps resolve in the runner of the task
  // being added.
  if (t.kind == kernel::Target::Kind::Select && t.runner)
    return failf("dep '{}': deps live in the task's own runner", kernel::to_string(t));
  return t;
}

Result<command::Command> build_add_command(const Matches& m, const kernel::Target& target) {
  command::AddSpec spec;
  spec.target = target;
  // An explicit --cwd is kept as typed, relative or not. Otherwise the current directory is the
  // default, converted to UTF-8 lossily.
  if (auto cwd = m.value("cwd")) {
    spec.cwd = std::move(*cwd);
  } else {
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    if (ec) return fail(os_error(ec).context("cannot read the current directory"));
    spec.cwd = runner::utf8_lossy(here.native());
  }
  // The words after `--`, in command-line order, become the program.
  spec.program.value = cfg::CmdOrScript::Cmd{m.values("cmd")};
  // One bad dep fails the whole command before the add command is built.
  for (const auto& dep : m.values("dep")) spec.deps.push_back(TRY(dep_target(dep)));
  spec.tags = m.values("tag");
  auto envs = m.values("env");
  // spec.env is set only when --env was given at least once; otherwise it keeps its default.
  if (!envs.empty()) {
    std::map<std::string, std::optional<std::string>> env;
    for (const auto& e : envs) {
      // Splits at the first '=': `A=1=2` sets A to "1=2", and `A=` sets it to the empty string. A
      // repeated key keeps its last value, and a word without '=' fails.
      auto eq = e.find('=');
      if (eq == std::string::npos) return failf("--env expects KEY=VALUE, got `{}`", e);
      env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    spec.env = std::move(env);
  }
  return command::Command::make_add(std::move(spec));
}

}  // namespace zurno::cli
