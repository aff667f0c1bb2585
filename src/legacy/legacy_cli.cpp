/*
 * Describes the legacy command line as a `cli::CommandSpec` and turns the parser's matches into
 * `LegacyOptions`. Two helpers build option and flag specs whose long name equals their id.
 * `parse_legacy_args` parses against one spec built on first use, returns the parser's exit answer
 * untouched, and otherwise copies each value out by id.
 */
#include "legacy/legacy_cli.hpp"

#include "protocol/message.hpp"

namespace zurno::legacy {

namespace {

// Every option made here accepts being given without a value (`optional_value`); `short_name` 0
// means the option has only its long form.
cli::ArgSpec opt(std::string id, char short_name, std::string value_name, std::string help) {
  cli::ArgSpec a;
  a.kind = cli::ArgSpec::Kind::Option;
  a.long_name = id;
  a.id = std::move(id);
  a.short_name = short_name;
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  a.optional_value = true;
  return a;
}

// Flags take no value and have only a long name.
cli::ArgSpec flag(std::string id, std::string help) {
  cli::ArgSpec a;
  a.kind = cli::ArgSpec::Kind::Flag;
  a.long_name = id;
  a.id = std::move(id);
  a.help = std::move(help);
  return a;
}

}  // namespace

cli::CommandSpec legacy_cli() {
  cli::CommandSpec root;
  root.name = "zurno";
  root.about = "Process manager for dev and prod";
  root.version = std::string(protocol::kVersion);
  // `allowed` restricts the value to the two modes, which later code turns into `LogMode` by
  // comparing with "append" only.
  cli::ArgSpec log_mode = opt("log-mode", 0, "MODE", "Process log file mode: append or truncate");
  log_mode.allowed = {"append", "truncate"};
  cli::ArgSpec commands;
  commands.kind = cli::ArgSpec::Kind::Positional;
  commands.id = "commands";
  commands.value_name = "COMMANDS";
  commands.help = "Commands to run (if omitted, commands from config will be run)";
  // `multiple` lets every remaining positional word become one command, in order.
  commands.multiple = true;
  root.args = {
      opt("config", 'c', "PATH", "Config path [default: wimsel.yaml]"),
      opt("server", 's', "PATH", "Remote control server address. Example: 127.0.0.1:4050."),
      opt("ctl", 0, "YAML", "Send yaml/json encoded command to running wimsel"),
      opt("proc-list-title", 0, "TITLE", "Title for the processes pane"),
      opt("names", 0, "NAMES", "Names for processes provided by cli arguments. Separated by comma."),
      flag("npm", "Run scripts from package.json. Scripts are not started by default."),
      opt("procfile", 0, "PATH", "Load processes from Procfile. Processes are not started by default."),
      flag("just", "Run recipes from justfile. Recipes are not started by default. Requires just to be installed."),
      opt("on-init", 0, "YAML", "Event to trigger when wimsel starts"),
      opt("on-all-finished", 0, "YAML", "Event to trigger when all processes are finished"),
      opt("log-dir", 0, "DIR", "Directory for process log files. Each process logs to <DIR>/<name>.log"),
      opt("log-file", 0, "PATH",
          "Process log file path or template. Supports {name}, {id}, {pid}, {ts}. Relative paths are resolved "
          "inside --log-dir when present."),
      log_mode,
      opt("log-level", 0, "SPEC", "Diagnostic log level: off, error, warn, info, debug, trace"),
      commands,
  };
  return root;
}

std::variant<LegacyOptions, cli::ParseExit> parse_legacy_args(std::span<const std::string> args) {
  // The spec is built once and reused for every later call.
  static const cli::CommandSpec spec = legacy_cli();
  // The first element is the program name and is skipped; an empty list is passed through as is
  // rather than sliced.
  auto parsed = cli::parse(spec, args.empty() ? args : args.subspan(1));
  if (auto* exit = std::get_if<cli::ParseExit>(&parsed)) return std::move(*exit);
  const auto& m = std::get<cli::Matches>(parsed);
  LegacyOptions o;
  o.config = m.value("config");
  o.server = m.value("server");
  o.ctl = m.value("ctl");
  o.proc_list_title = m.value("proc-list-title");
  o.names = m.value("names");
  o.npm = m.flag("npm");
  // `present` and `value` differ only for this option: `--procfile` given without a path becomes
  // "Procfile", whereas other valueless options stay unset.
  if (m.present("procfile")) o.procfile = m.value("procfile").value_or("Procfile");
  o.just = m.flag("just");
  o.on_init = m.value("on-init");
  o.on_all_finished = m.value("on-all-finished");
  o.log_dir = m.value("log-dir");
  o.log_file = m.value("log-file");
  o.log_mode = m.value("log-mode");
  o.log_level = m.value("log-level");
  o.commands = m.values("commands");
  return o;
}

}  // namespace zurno::legacy
