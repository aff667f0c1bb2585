/*
 * Implements std.zurno: each function turns its arguments into a runner command and returns a
 * promise. An RPC call to the script's own runner settles that promise with the reply's matched
 * count. Argument count and type errors throw at the call. A target that fails to parse, or that
 * names a runner, is passed into `zurno_call` as an error and rejects the promise instead. The
 * identity comes from the engine's user data.
 */
#include "script/std_zurno.hpp"

// g++ 12 misreads asio's coroutine frame allocator in awaitable functions (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "command/command.hpp"
#include "config/runner_identity.hpp"
#include "kernel/target.hpp"
#include "protocol/rpc.hpp"
#include "runner/rpc_client.hpp"
#include "script/std_object.hpp"

namespace zurno::script {

namespace {

using command::Command;
using Verb = Command::Verb;

// The parsed target, refused when it names a runner.
Result<kernel::Target> check_local_target(const std::string& text) {
  auto parsed = kernel::parse_target(text);
  if (!parsed) return fail(parsed.error());
  if (parsed->runner) return fail("std.zurno targets are local to the script's runner");
  return std::move(*parsed);
}

HostBody zurno_call(std::shared_ptr<config::RunnerIdentity> identity, Result<Command> command, bool may_start) {
  // The command's error is checked first, so a bad target rejects with its own text even when no
  // identity is set.
  if (!command) co_return std::unexpected(std::move(command).error());
  if (!identity) co_return fail("runner identity is not initialized");
  config::RunnerIdentity id = *identity;
  protocol::RpcRequest req{std::move(*command)};
  // Named first: g++ 12 destroys temporaries made inside a co_await expression twice.
  runner::ConnectOptions options;
  auto reply = co_await runner::rpc_call(req, id, may_start, std::move(options));
  // A failed call, or a reply that is not an act result, rejects with the error's message.
  if (!reply) co_return fail(reply.error().message());
  auto act = protocol::ActResult::from_value(*reply);
  if (!act) co_return fail(act.error().message());
  // Only this number crosses into the Settle, which makes it a script number when the pump runs
  // it.
  double matched = double(act->matched);
  co_return Settle([matched](Engine&) { return js_number(matched); });
}

struct VerbRow {
  const char* name;
  Verb verb;
  // Passed on to rpc_call unchanged; it is true here for start, run and restart, and up and add
  // also pass true.
  bool may_start;
};
constexpr VerbRow kTargeted[] = {
    {"start", Verb::Start, true},   {"run", Verb::ForceRestart, true}, {"stop", Verb::Stop, false},
    {"kill", Verb::Kill, false},    {"veto", Verb::Veto, false},       {"restart", Verb::Restart, true},
    {"remove", Verb::Remove, false},
};

HostCallable targeted(VerbRow row) {
  return [row](Engine& e, JSValue, std::span<const JSValue> args) -> JSValue {
    if (args.empty()) return throw_missing_arguments(e, 0, 1);
    auto text = string_arg(e, args[0]);
    if (!text) return kException;
    auto target = check_local_target(*text);
    Result<Command> cmd = target ? Result<Command>(Command::targeted(row.verb, std::move(*target)))
                                 : std::unexpected(std::move(target).error());
    return start_operation(e, zurno_call(e.user_data<config::RunnerIdentity>(), std::move(cmd), row.may_start));
  };
}

JSValue up_fn(Engine& e, JSValue, std::span<const JSValue>) {
  return start_operation(e, zurno_call(e.user_data<config::RunnerIdentity>(), Command::plain(Verb::Up), true));
}

JSValue add_fn(Engine& e, JSValue, std::span<const JSValue> args) {
  if (args.size() < 2) return throw_missing_arguments(e, args.size(), 2);
  auto path = string_arg(e, args[0]);
  if (!path) return kException;
  // Both arguments are converted before the target is parsed, so a non-string path or a bad list
  // throws even when the target would be refused.
  auto argv = string_array_arg(e, args[1]);
  if (!argv) return kException;
  auto target = check_local_target(*path);
  // A placeholder, replaced in both branches below.
  Result<Command> cmd = std::unexpected(Error(""));
  if (target) {
    command::AddSpec spec;
    spec.target = std::move(*target);
    spec.program.value = cfg::CmdOrScript::Cmd{std::move(*argv)};
    cmd = Command::make_add(std::move(spec));
  } else {
    cmd = std::unexpected(std::move(target).error());
  }
  return start_operation(e, zurno_call(e.user_data<config::RunnerIdentity>(), std::move(cmd), true));
}

}  // namespace

JSValue build_zurno_module(Engine& e) {
  Value m = e.own(e.new_object());
  if (m.exception()) return kException;
  auto row = [](const char* name) {
    for (const VerbRow& r : kTargeted)
      if (std::string_view(r.name) == name) return r;
    // Every name looked up below is in the table, so these calls never reach the fallback.
    return kTargeted[0];
  };
  bool ok = define_fn(e, m.get(), "start", 1, targeted(row("start"))) && define_fn(e, m.get(), "up", 0, up_fn);
  for (const char* name : {"run", "stop", "kill", "veto", "restart", "remove"})
    ok = ok && define_fn(e, m.get(), name, 1, targeted(row(name)));
  ok = ok && define_fn(e, m.get(), "add", 2, add_fn);
  if (!ok) return kException;
  return m.release();
}

}  // namespace zurno::script
