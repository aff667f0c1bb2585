/*
 * Drives execute_command, execute_and_wait, reply_json and spawn_command. The first group runs
 * execute_command against a bare channel (Wire) that no kernel reads, so a test can read back
 * exactly which KernelMsg each command produced and how many PendingReply entries it left;
 * describe turns each message into a short string. The later groups run against KernelHarness,
 * which answers the messages, so replies and errors come back from a running kernel or from a
 * closed one. Failures of spawn_command are checked through captured error log lines.
 */
#include "command_exec/command_exec.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include "kernel/kernel_harness.hpp"
#include "logging/logging.hpp"

namespace zurno::command_exec {
namespace {

using namespace std::chrono_literals;
using command::AddSpec;
using command::Command;
using kernel::KernelEnvelope;
using kernel::KernelMsg;
using kernel::TaskId;
using kernel::testing::KernelHarness;
using Verb = Command::Verb;

// Dereferences without a check, so every text passed in these tests must parse.
kernel::Target target(std::string_view text) { return *kernel::parse_target(text); }

// Builds a command of the right shape for the verb: Down, Quit and Up take no target, Rename and
// Duplicate carry the fixed new name "copy" that shows up in describe's output, and every other
// verb is targeted.
Command cmd(Verb verb, std::string_view t = "") {
  if (verb == Verb::Down || verb == Verb::Quit || verb == Verb::Up) return Command::plain(verb);
  if (verb == Verb::Rename || verb == Verb::Duplicate) return Command::named(verb, target(t), "copy");
  return Command::targeted(verb, target(t));
}

// An add at `at` that runs a plain argv; the default is a long sleep, so a started child would not
// exit on its own.
AddSpec add_spec(std::string_view at, std::vector<std::string> argv = {"sleep", "100"}) {
  AddSpec a;
  a.target = target(at);
  a.program = cfg::CmdOrScript{cfg::CmdOrScript::Cmd{std::move(argv)}};
  return a;
}

// The kernel's channel held by the test, so that each sent message can be looked at.
struct Wire {
  // Shared counter for new task ids, starting at 1; the add-refusal test reads next_id() back as 1
  // to prove that no id was taken.
  std::shared_ptr<std::atomic<uint64_t>> ids = std::make_shared<std::atomic<uint64_t>>(1);
  std::pair<rt::Sender<KernelEnvelope>, rt::Receiver<KernelEnvelope>> channel = rt::unbounded<KernelEnvelope>();
  // The sender acts as task 0 and pushes into channel.first, which nothing drains except sent().
  kernel::KernelSender sender{ids, channel.first, TaskId{0}};
  asio::io_context io;
  task::ProcessTaskEnv env{io.get_executor()};

  // Drains every message queued so far without blocking and keeps only the message part of each
  // queued pair.
  std::vector<KernelMsg> sent() {
    std::vector<KernelMsg> out;
    while (auto m = channel.second.try_recv()) out.push_back(std::move(m->first));
    return out;
  }
};

// Ties task environments to the harness's event loop and its clock, unlike Wire's env, which gets
// no clock.
task::ProcessTaskEnv env(KernelHarness& h) { return {h.io.get_executor(), h.clock}; }

// "Start @*/web +reply", "Rename web copy", "Down", ... for one message.
std::string describe(KernelMsg& msg) {
  return std::visit(
      [](auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        // Takes the message name from the mangled type of the variant alternative. For a nested
        // name such as ...KernelMsg5StartE, the text after "KernelMsg" is "5StartE"; the leading
        // length digits are stripped, then the trailing 'E', which leaves "Start".
        std::string out(typeid(M).name());
        out = out.substr(out.rfind("KernelMsg") + 9);
        while (!out.empty() && std::isdigit(static_cast<unsigned char>(out.front()))) out.erase(0, 1);
        out.pop_back();  // the closing 'E' of the nested name
        // Each field is appended only if the alternative has it, which is checked at compile time,
        // so one lambda serves every message type.
        if constexpr (requires { m.target; }) out += " " + kernel::to_string(m.target);
        if constexpr (requires { m.label; }) out += " " + m.label;
        if constexpr (requires { m.save; }) out += m.save ? " save" : " nosave";
        // reply adds "+reply" only when set, whereas save always prints one of its two words.
        if constexpr (requires { m.reply; }) out += m.reply ? " +reply" : "";
        return out;
      },
      msg.v);
}

TEST(ExecuteCommand, EachVerbSendsItsMessage) {
  struct Case {
    Command command;
    bool wait;
    std::string message;
    size_t pending;
  };
  // wait decides whether a reply is asked for: when true the message carries +reply and one
  // PendingReply is recorded, and when false neither happens. Down and Quit also change message
  // type: waited, they go out as Shutdown with save or nosave, and unwaited as plain Down or Quit.
  const Case cases[] = {
      {cmd(Verb::Start, "web"), true, "Start web +reply", 1},
      {cmd(Verb::Start, "web"), false, "Start web", 0},
      {cmd(Verb::Stop, "@*/+db"), true, "Stop @*/+db +reply", 1},
      {Command::targeted(Verb::Kill, kernel::Target::of_id(TaskId{4})), true, "Kill {id: 4} +reply", 1},
      {cmd(Verb::Veto, "a/*"), true, "Veto a/* +reply", 1},
      {cmd(Verb::Restart, "web"), true, "Restart web +reply", 1},
      {cmd(Verb::ForceRestart, "web"), true, "ForceRestart web +reply", 1},
      {cmd(Verb::Remove, "web"), true, "Remove web +reply", 1},
      {cmd(Verb::Rename, "web"), true, "Rename web copy +reply", 1},
      {cmd(Verb::Duplicate, "@ops/web"), false, "Duplicate @ops/web copy", 0},
      {cmd(Verb::Up), true, "Up +autostart +reply", 1},
      {cmd(Verb::Down), true, "Shutdown save +reply", 1},
      {cmd(Verb::Down), false, "Down", 0},
      {cmd(Verb::Quit), true, "Shutdown nosave +reply", 1},
      {cmd(Verb::Quit), false, "Quit", 0},
  };
  for (const auto& c : cases) {
    // A fresh wire for each case, so sent() sees only this command's message.
    Wire w;
    std::vector<PendingReply> pending;
    ASSERT_TRUE(execute_command(w.env, w.sender, config::Config{}, c.command, pending, c.wait)) << c.message;
    auto sent = w.sent();
    ASSERT_EQ(sent.size(), 1u) << c.message;
    EXPECT_EQ(describe(sent[0]), c.message);
    EXPECT_EQ(pending.size(), c.pending) << c.message;
  }
}

TEST(ExecuteCommand, ABatchStopsAtItsFirstFailureWithEarlierMessagesSent) {
  Wire w;
  std::vector<PendingReply> pending;
  // Nested batches run in order: Start web, then the inner Stop db, then the inner Start host::web
  // fails, so Start never is never reached.
  auto batch = Command::batch({cmd(Verb::Start, "web"),
                               Command::batch({cmd(Verb::Stop, "db"), cmd(Verb::Start, "host::web")}),
                               cmd(Verb::Start, "never")});
  auto r = execute_command(w.env, w.sender, config::Config{}, batch, pending, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CommandError::Kind::InvalidTarget);
  EXPECT_EQ(r.error().message(), "invalid target: runner qualifiers are resolved by the client");
  std::vector<std::string> got;
  for (auto& m : w.sent()) got.push_back(describe(m));
  // Messages sent before the failure stay sent, and each waited one keeps its PendingReply.
  EXPECT_EQ(got, (std::vector<std::string>{"Start web +reply", "Stop db +reply"}));
  EXPECT_EQ(pending.size(), 2u);
}

TEST(ExecuteCommand, AddRefusalsSendNothingAndTakeNoId) {
  auto with_argv = [](std::string_view at, std::vector<std::string> argv) {
    return add_spec(at, std::move(argv));
  };
  auto with_script = [](std::string_view at) {
    auto a = add_spec(at);
    a.program = cfg::CmdOrScript{cfg::CmdOrScript::Script{"/p/s.js"}};
    return a;
  };
  auto with_dep = [](std::string_view dep) {
    auto a = add_spec("tmp/watch");
    a.deps = {target("db"), target(dep)};
    return a;
  };
  auto by_id = add_spec("tmp/watch");
  by_id.target = kernel::Target::of_id(TaskId{7});
  // Every target form that is not one plain path (a glob, a tag, a space wildcard, a runner
  // qualifier or an id) is refused with this same message.
  const std::string single = "invalid target: expected a single task path";
  struct Case {
    AddSpec add;
    std::string error;
  };
  const Case cases[] = {
      {add_spec("tmp/*"), single},
      {add_spec("tmp/**"), single},
      {add_spec("+ci"), single},
      {add_spec("@*/tmp/watch"), single},
      {add_spec("host::tmp/watch"), single},
      {by_id, single},
      {with_argv("tmp/watch", {}), "cmd must not be empty"},
      {with_argv("tmp/*", {}), single},
      {with_script("tmp/watch"), "script command has no runner identity"},
      {with_dep("project::db"), "invalid target: runner qualifiers are resolved by the client"},
  };
  for (const auto& c : cases) {
    Wire w;
    std::vector<PendingReply> pending;
    auto r = execute_command(w.env, w.sender, config::Config{}, Command::make_add(c.add), pending, true);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(w.sent().empty()) << c.error;
    EXPECT_TRUE(pending.empty()) << c.error;
    // A refused add leaves the id counter untouched, so every check runs before an id is taken.
    EXPECT_EQ(w.sender.next_id(), TaskId{1}) << c.error;
  }
}

TEST(ExecuteCommand, AddRegistersADynamicPinnedTaskWithTheDefaults) {
  config::Config config;
  config.defaults.stop = config::StopConfig{std::nullopt, cfg::Duration(30s)};
  config.defaults.autorestart = kernel::Restart::Always;
  config.defaults.tags = {"from-defaults"};
  auto spec = add_spec("@tools/fmt", {"fmt", "-w"});
  spec.tags = {"x", "y"};
  spec.deps = {target("db"), target("+cache")};
  spec.label = "Formatter";
  // An add always asks for a reply: one pending entry and reply set, even when wait is false.
  for (bool wait : {false, true}) {
    Wire w;
    std::vector<PendingReply> pending;
    ASSERT_TRUE(execute_command(w.env, w.sender, config, Command::make_add(spec), pending, wait));
    EXPECT_EQ(pending.size(), 1u) << "an add is always waited for";
    auto sent = w.sent();
    ASSERT_EQ(sent.size(), 1u);
    auto* add = std::get_if<KernelMsg::AddTask>(&sent[0].v);
    ASSERT_TRUE(add);
    const auto& reg = add->item.reg;
    EXPECT_EQ(add->item.id, TaskId{1});
    EXPECT_EQ(reg.space.str(), "tools");
    EXPECT_EQ(reg.path->str(), "fmt");
    // The add's own tags follow "dynamic"; defaults.tags is not merged in.
    EXPECT_EQ(reg.tags, (std::vector<std::string>{"dynamic", "x", "y"}));
    // The defaults' autorestart of Always is not applied to an added task, while the 30s stop
    // timeout default is.
    EXPECT_EQ(reg.restart, kernel::Restart::Never);
    EXPECT_EQ(reg.stop_timeout, 30s);
    EXPECT_EQ(reg.label, "Formatter");
    EXPECT_TRUE(reg.pinned);
    EXPECT_FALSE(reg.job);
    EXPECT_EQ(reg.deps, (std::vector{*target("db").into_local(), *target("+cache").into_local()}));
    EXPECT_TRUE(add->reply);
  }
}


// Flattens the three outcomes (no answer, an error, a reply) into one comparable string, with the
// reply as compact JSON.
std::string answer(const std::optional<std::expected<CommandReply, CommandError>>& r) {
  if (!r) return "<no answer>";
  if (!*r) return "error: " + (*r).error().message();
  return reply_json(**r).dump();
}

TEST(ExecuteAndWait, RepliesFromARunningKernel) {
  KernelHarness h;
  h.add("web", {.stop_timeout = 2500ms});
  h.add("db");
  h.run();
  config::Config config;
  struct Case {
    Command command;
    std::string reply;
  };
  // A glob matching nothing is not an error and answers matched 0. A waited batch answers {} once
  // all its parts succeed, and otherwise answers with the first failing part's error.
  const Case cases[] = {
      {cmd(Verb::Start, "nothing"), R"({"matched":0})"},
      {cmd(Verb::Start, "web"), R"({"matched":1})"},
      {Command::batch({cmd(Verb::Start, "db"), cmd(Verb::Start, "*")}), "{}"},
      {Command::batch({cmd(Verb::Stop, "db"), cmd(Verb::Start, "host::web")}),
       "error: invalid target: runner qualifiers are resolved by the client"},
      {Command::batch({cmd(Verb::Start, "web"), Command::make_add(add_spec("web"))}),
       "error: a task already exists at 'web'"},
      {Command::make_add(add_spec("web")), "error: a task already exists at 'web'"},
      {Command::make_add(add_spec("web/sub")), "error: a task can't have tasks under it: 'web/sub' is under 'web'"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(h.await(execute_and_wait(env(h), h.runner, config, c.command))), c.reply);

  // The refused adds used their ids.
  EXPECT_EQ(h.runner.next_id().value, 6u);

  // A pinned add waits for its dependency (which never becomes ready here), so no child starts.
  h.add("gate", {.stop_timeout = 1s});
  auto gated = add_spec("tmp/watch");
  gated.deps = {target("gate")};
  // matched 1 counts the added task itself; its dependency gate is sent Start, while tmp/watch
  // stays Idle.
  EXPECT_EQ(answer(h.await(execute_and_wait(env(h), h.runner, config, Command::make_add(gated)))), R"({"matched":1})");
  EXPECT_EQ(h.state("tmp/watch"), "Idle");
  EXPECT_EQ(h.took("gate"), std::vector<std::string>{"Start"});

  // db runs to its exit and web is left running, so only web is still up when Down comes.
  h["db"].started();
  h["db"].exited(0);
  h["web"].started();
  h.pump();
  // Its stop time-out and the kill limit after it.
  EXPECT_EQ(answer(h.await(execute_and_wait(env(h), h.runner, config, cmd(Verb::Down)))), R"({"stop_within_ms":12500})");
}

TEST(ExecuteAndWait, AClosedKernelClosesTheReplyChannel) {
  asio::io_context io;
  // The temporary Kernel is destroyed at the end of this statement, so every send through this
  // sender finds the other end closed.
  auto sender = kernel::Kernel().sender();  // the kernel is gone at once
  config::Config config;
  // co_spawn starts the coroutine after this statement: what it borrows must be named, not temporary.
  const task::ProcessTaskEnv env{io.get_executor()};
  for (const auto& c : {cmd(Verb::Stop, "web"), cmd(Verb::Down), Command::make_add(add_spec("web"))}) {
    std::optional<std::expected<CommandReply, CommandError>> out;
    // The completion handler ignores the exception pointer, so out stays empty only if no value
    // arrived.
    asio::co_spawn(io, execute_and_wait(env, sender, config, c), [&](std::exception_ptr, auto v) { out = std::move(v); });
    // restart is needed because the previous run() left the io_context stopped.
    io.restart();
    io.run();
    EXPECT_EQ(answer(out), "error: kernel closed the reply channel");
  }
}

TEST(ReplyJson, StopBoundsDropFractionsOfAMillisecond) {
  // Bounds are truncated to whole milliseconds: 1s plus 2,999,999ns reports 1002, 999,999ns
  // reports 0, and an empty reply serialises as {}.
  EXPECT_EQ(reply_json(CommandReply::of_stop(1s + 2'999'999ns)).dump(), R"({"stop_within_ms":1002})");
  EXPECT_EQ(reply_json(CommandReply::of_stop(999'999ns)).dump(), R"({"stop_within_ms":0})");
  EXPECT_EQ(reply_json(CommandReply::empty()).dump(), "{}");
}

TEST(SpawnCommand, FailuresAreLoggedInTheBackground) {
  KernelHarness h;
  h.add("web");
  h.run();
  logging::Capture log(logging::Level::Error);
  config::Config config;
  // Both calls return at once; their failures surface only as error log lines after the harness
  // pumps, in spawn order.
  spawn_command(env(h), h.runner, config, cmd(Verb::Start, "host::web"));
  spawn_command(env(h), h.runner, config, Command::make_add(add_spec("web")));
  h.pump();
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "ERROR [lib::command] Command failed: invalid target: runner qualifiers are resolved by the client",
                "ERROR [lib::command] Command failed: a task already exists at 'web'"}));
}

}  // namespace
}  // namespace zurno::command_exec
