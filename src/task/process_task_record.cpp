/*
 * Converts a process task's run-time settings to snapshot records and back, with one writer and
 * one reader each for the process spec, the log settings, the readiness probe and the stop method.
 * The writers copy field by field. The probe and stop readers return a Result because a saved url
 * or signal name may no longer parse.
 */
#include "task/process_task_record.hpp"

#include <variant>

namespace zurno::task {

snapshot::ProcessSpec spec_record(const process::ProcessSpec& spec) {
  snapshot::ProcessSpec r{spec.prog, spec.args, spec.cwd, {}};
  r.env.assign(spec.env.begin(), spec.env.end());  // name order
  return r;
}

process::ProcessSpec spec_from_record(const snapshot::ProcessSpec& record) {
  process::ProcessSpec spec;
  spec.prog = record.prog;
  spec.args = record.args;
  spec.cwd = record.cwd;
  for (const auto& [name, value] : record.env) spec.env[name] = value;
  return spec;
}

snapshot::LogSpec log_record(const LogSpec& log) { return {log.name, log.enabled, log.dir, log.file, log.truncate}; }

LogSpec log_from_record(const snapshot::LogSpec& record) {
  LogSpec log;
  log.name = record.name;
  // An absent `enabled` keeps the LogSpec default, which is true.
  log.enabled = record.enabled.value_or(log.enabled);
  log.dir = record.dir;
  log.file = record.file;
  log.truncate = record.truncate;
  return log;
}

snapshot::ReadyProbe probe_record(const ReadyProbe& probe) {
  snapshot::ReadyProbe r;
  r.interval_ms = static_cast<uint64_t>(probe.interval.count());
  const auto& check = probe.check.value;
  if (const auto* tcp = std::get_if<config::ReadyTcp>(&check)) {
    r.check = snapshot::ReadyTcp{tcp->host, tcp->port};
  } else if (const auto* http = std::get_if<config::ReadyHttp>(&check)) {
    r.check = snapshot::ReadyHttp{http->url.url};
  } else if (const auto* cmd = std::get_if<config::ReadyCmd>(&check)) {
    r.check = snapshot::ReadyCmd{cmd->argv};
  } else {
    // ReadyFile is the only alternative left once the other three are ruled out; std::get would
    // throw if the check held anything else.
    r.check = snapshot::ReadyFile{std::get<config::ReadyFile>(check).path};
  }
  return r;
}

Result<ReadyProbe> probe_from_record(const snapshot::ReadyProbe& record) {
  ReadyProbe probe;
  // The saved count is capped at the largest count the duration can hold, so an oversized record
  // cannot wrap when it is cast to the rep.
  probe.interval = cfg::Duration(static_cast<cfg::Duration::rep>(
      std::min<uint64_t>(record.interval_ms, static_cast<uint64_t>(cfg::Duration::max().count()))));
  const auto& check = record.check;
  if (const auto* tcp = std::get_if<snapshot::ReadyTcp>(&check)) {
    probe.check.value = config::ReadyTcp{tcp->host, tcp->port};
  } else if (const auto* http = std::get_if<snapshot::ReadyHttp>(&check)) {
    auto url = cfg::parse_http_url(http->url);
    // A url that no longer parses fails only this probe's restore, with the parser's error.
    if (!url) return fail(url.error());
    probe.check.value = config::ReadyHttp{std::move(*url)};
  } else if (const auto* cmd = std::get_if<snapshot::ReadyCmd>(&check)) {
    probe.check.value = config::ReadyCmd{cmd->argv};
  } else {
    probe.check.value = config::ReadyFile{std::get<snapshot::ReadyFile>(check).path};
  }
  return probe;
}

snapshot::StopSignal stop_record(const StopMethod& stop) {
  using S = snapshot::StopSignal;
  if (const auto* s = std::get_if<StopSignal>(&stop.value))
    return {S::Signal{std::string(cfg::signal_name(s->sig)), s->group}};
  if (const auto* k = std::get_if<StopKeys>(&stop.value)) return {S::SendKeys{k->keys}};
  // StopCmd is the remaining alternative, and its argv is saved as a program.
  return {S::Program{std::get<StopCmd>(stop.value).argv}};
}

Result<StopMethod> stop_from_record(const snapshot::StopSignal& record) {
  using S = snapshot::StopSignal;
  // Reading accepts more kinds than stop_record writes: it never produces shutdown, kill or cmd,
  // but they are still read here.
  return std::visit(
      [](const auto& s) -> Result<StopMethod> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, S::Shutdown>) {
          return StopMethod{StopSignal{cfg::Signal::Term, true}};
        } else if constexpr (std::is_same_v<T, S::Kill>) {
          return StopMethod{StopSignal{cfg::Signal::Kill, true}};
        } else if constexpr (std::is_same_v<T, S::Signal>) {
          auto sig = cfg::signal_from_name(s.sig);
          // An unknown signal name fails the restore instead of falling back to a default signal.
          if (!sig) return failf("unknown stop signal {}", s.sig);
          return StopMethod{StopSignal{*sig, s.group}};
        } else if constexpr (std::is_same_v<T, S::SendKeys>) {
          return StopMethod{StopKeys{s.keys}};
        } else if constexpr (std::is_same_v<T, S::Cmd>) {
          return StopMethod{StopCmd{cfg::shell_argv(s.cmd)}};
        } else {
          // The remaining alternative is a saved program, whose argv is used as it is, with no
          // shell.
          return StopMethod{StopCmd{s.argv}};
        }
      },
      record.v);
}

}  // namespace zurno::task
