/*
 * Tests the hook runners against KernelHarness. run_init_hook runs config.on_init once and returns
 * its result; spawn_config_idle_hook subscribes to the kernel and fires on_idle on each change
 * from active to idle; run_hook runs a command hook in the background. The console task in the
 * reserved space stands in for the runner's own console: it receives action hooks and is stopped
 * by a Down hook, and its being active does not keep the project from going idle.
 */
#include "command_exec/hooks.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include "kernel/kernel_harness.hpp"
#include "logging/logging.hpp"

namespace zurno::command_exec {
namespace {

using namespace std::chrono_literals;
using command::Command;
using config::Action;
using config::Hook;
using kernel::testing::KernelHarness;
using Verb = Command::Verb;

Command start_ci() { return Command::targeted(Verb::Start, *kernel::parse_target("+ci")); }

class Hooks : public ::testing::Test {
 protected:
  // The console as the runner has it: a task of the reserved space, already running.
  void add_console() { h.add("console", {.space = "zurno", .pinned = true}); }
  task::ProcessTaskEnv env() { return {h.io.get_executor(), h.clock}; }
  kernel::TaskSender console() { return h.runner.task_sender(h["console"].id); }

  // The actions the console task has been sent since the last call.
  std::vector<std::string> console_actions() {
    auto& console = h["console"];
    // take() appends newly received messages to kept, so everything from the old size onward is
    // new; ToTask messages carrying an Action are shown by action name, and all others by variant
    // name.
    size_t seen = console.kept.size();
    console.take();
    std::vector<std::string> out;
    for (size_t i = seen; i < console.kept.size(); ++i) {
      auto* to = console.kept[i].get<kernel::TaskMsg::ToTask>();
      auto* action = to ? to->value.get<Action>() : nullptr;
      out.push_back(action ? std::string(action->name_of()) : std::string(kernel::variant_name(console.kept[i])));
    }
    return out;
  }

  Result<void> init(const config::Config& config) {
    // An init that never answers counts as a failure.
    return h.await(run_init_hook(env(), h.runner, config)).value_or(fail("<no answer>"));
  }

  KernelHarness h;
};

TEST_F(Hooks, IdleDownAfterTheInitJobEnds) {
  h.add("ci", {.tags = {"ci"}, .job = true});
  h.add("web");
  add_console();
  h.run();
  h.bring_up({"console"});
  config::Config config;
  config.on_init = Hook::command(start_ci());
  config.on_idle = Hook::command(Command::plain(Verb::Down));
  // Returns true because an on_idle hook is configured.
  ASSERT_TRUE(spawn_config_idle_hook(env(), h.runner, config, console()));

  ASSERT_TRUE(init(config));
  EXPECT_EQ(h.took("ci"), std::vector<std::string>{"Start"});
  EXPECT_TRUE(h.took("web").empty());
  h["ci"].started();
  h.pump();
  EXPECT_FALSE(h.loop_done);
  // The console stays active in its own space; the project is idle once the job is done.
  EXPECT_EQ(h.state("ci"), "Ready");
  h["ci"].exited(0);
  h.pump();
  EXPECT_EQ(h.took("console"), std::vector<std::string>{"Stop"}) << "the hook's down stops the runner";
  h["console"].exited(0);
  h.pump();
  EXPECT_TRUE(h.loop_done);
}

TEST_F(Hooks, BackOffIsNotIdle) {
  h.add("web", {.restart = kernel::Restart::Always});
  add_console();
  h.run();
  h.bring_up({"console"});
  config::Config config;
  config.on_idle = Hook::action(Action::of(Action::Kind::NextTask));
  spawn_config_idle_hook(env(), h.runner, config, console());

  h.start("web");
  h["web"].started();
  h.pump();
  h["web"].exited(1);
  h.pump();
  // A crashed task waiting out its back-off still counts as active, so no idle action is sent.
  EXPECT_EQ(h.state("web"), "Backoff(ExitInfo { code: Some(1), signal: None, ready_timeout: false })");
  EXPECT_TRUE(console_actions().empty());
  h.took("web");
  // Advancing the harness clock by the first back-off delay brings the restart.
  h.advance(kernel::backoff_delay(0));
  EXPECT_EQ(h.took("web"), std::vector<std::string>{"Start"});
  h["web"].started();
  h.pump();
  EXPECT_TRUE(console_actions().empty());

  h.stop("web");
  h["web"].exited(0);
  h.pump();
  EXPECT_EQ(console_actions(), std::vector<std::string>{"next-task"});
  // Once per change from active to idle.
  h.pump();
  EXPECT_TRUE(console_actions().empty());
}

TEST_F(Hooks, NoIdleHookNoSubscription) {
  h.run();
  config::Config config;
  // Without on_idle nothing subscribes and false is returned; setting one makes exactly one
  // subscriber.
  EXPECT_FALSE(spawn_config_idle_hook(env(), h.runner, config, h.runner.task_sender({})));
  h.pump();
  EXPECT_EQ(h.kernel_subscribers(), 0u);
  config.on_idle = Hook::command(Command::plain(Verb::Down));
  EXPECT_TRUE(spawn_config_idle_hook(env(), h.runner, config, h.runner.task_sender({})));
  h.pump();
  EXPECT_EQ(h.kernel_subscribers(), 1u);
}

TEST_F(Hooks, InitMustBeACommandAndItsFailureIsTheStartsError) {
  h.add("web");
  h.run();
  config::Config config;
  EXPECT_TRUE(init(config)) << "no on_init: nothing to do";
  config.on_init = Hook::action(Action::of(Action::Kind::NextTask));
  // An action cannot serve as the init hook, and a failing init command's error is returned as it
  // stands, with nothing started.
  EXPECT_EQ(init(config).error().full(), "zurno on_init hook is not a command");
  config.on_init = Hook::command(Command::targeted(Verb::Start, *kernel::parse_target("host::web")));
  EXPECT_EQ(init(config).error().full(), "invalid target: runner qualifiers are resolved by the client");
  EXPECT_TRUE(h.took("web").empty());
}

TEST_F(Hooks, ACommandHookRunsInTheBackground) {
  h.add("web");
  h.run();
  logging::Capture log(logging::Level::Error);
  config::Config config;
  command::AddSpec add;
  add.target = *kernel::parse_target("web");
  add.program = cfg::CmdOrScript{cfg::CmdOrScript::Cmd{{"true"}}};
  // run_hook returns before the add is processed; the refusal appears in the log only after pump.
  run_hook(env(), Hook::command(Command::make_add(add)), h.runner, config, h.runner.task_sender({}));
  h.pump();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR [lib::command] Command failed: a task already exists at 'web'"});
}

}  // namespace
}  // namespace zurno::command_exec
