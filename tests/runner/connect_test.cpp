// Connecting to runners. Runners here are stand-ins (see runner_fixture.hpp): a helper mode of this
// test binary that takes the lock, listens, publishes its record and answers hello and one request
// with its pid; or an in-test server with scripted answers.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>

#include "runner/lockfile.hpp"
#include "runner/rpc_client.hpp"
#include "runner/runner_fixture.hpp"

namespace zurno::runner::testing {
namespace {

using protocol::Json;

// Coroutines are free functions here: g++ 12 mishandles by-value parameters of coroutine lambdas.
asio::awaitable<Result<void>> connect_only(config::RunnerIdentity id, bool allow_start, std::shared_ptr<rt::Clock> clock) {
  // A named argument: g++ 12 destroys a temporary inside a co_await expression twice.
  ConnectOptions options{std::move(clock)};
  auto conn = co_await connect_runner(id, allow_start, std::move(options));
  if (!conn) co_return std::unexpected(conn.error());
  co_return Result<void>{};
}

// Answers one client: hello, then the scripted messages after its request, which it records.
asio::awaitable<void> serve_script(asio::local::stream_protocol::acceptor& acceptor,
                                   const std::vector<protocol::CtlMsg>& answers,
                                   std::optional<protocol::Request>& seen) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  auto halves = protocol::split_socket(std::move(socket));
  auto reader = protocol::FrameReader::wrap(std::move(halves.read));
  auto writer = protocol::FrameWriter::wrap(std::move(halves.write));
  auto hello = co_await protocol::recv_ctl(reader);
  if (!hello || !std::holds_alternative<protocol::Hello>(*hello)) co_return;
  const protocol::CtlMsg hello_back = protocol::Hello::current();
  (void)co_await protocol::send_ctl(writer, hello_back);
  auto request = co_await protocol::recv_ctl(reader);
  if (request && std::holds_alternative<protocol::Request>(*request)) seen = std::get<protocol::Request>(*request);
  for (const auto& answer : answers) (void)co_await protocol::send_ctl(writer, answer);
}

// How the manual clock of `connect_on_manual_clock` moves: only once `may_move` holds (when
// given), one poll at a time when the call has not finished within `pace` of real time; `moved`
// is told how far it has moved in all.
struct ClockSteps {
  std::function<bool()> may_move;
  std::function<void(rt::Duration)> moved;
  std::chrono::microseconds pace = 100us;
};

class ConnectTest : public RunnerTest {
 protected:
  // A project whose kernel pin is the stand-in runner.
  config::RunnerIdentity fake_project(const std::string& name) {
    fs::path root = make_dir(name);
    fs::path kernel = fake_kernel();
    write_file(root / "zurno.yaml", fmt::format("kernel: {{path: {}}}\n", kernel.string()));
    return project(root);
  }

  Result<Json> call(const config::RunnerIdentity& id, bool allow_start, ConnectOptions options = {}) {
    auto r = run(rpc_call(protocol::RpcRequest{protocol::LsParams{}}, id, allow_start, std::move(options)));
    if (!r) return fail("rpc_call did not finish in time");
    return std::move(*r);
  }

  // Runs connect_runner on a manual clock, moving the clock on whenever the call sleeps.
  Result<void> connect_on_manual_clock(const config::RunnerIdentity& id, bool allow_start, ClockSteps steps = {}) {
    auto clock = std::make_shared<rt::ManualClock>();
    const rt::Instant start = clock->now();
    auto fut = asio::co_spawn(io_, connect_only(id, allow_start, clock), asio::use_future);
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (fut.wait_for(steps.pace) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) return fail("connect_runner did not finish in time");
      if (clock->sleepers() > 0 && (!steps.may_move || steps.may_move())) {
        clock->advance(kConnectPoll);
        if (steps.moved) steps.moved(clock->now() - start);
      }
    }
    return fut.get();
  }

  int count(const std::string& word) {
    auto lines = runner_log_lines();
    return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(word + " "); }));
  }
};

TEST_F(ConnectTest, EightClientsAgainstNoRunnerStartExactlyOne) {
  auto id = fake_project("proj");
  std::vector<Child> clients;
  for (int i = 0; i < 8; ++i) clients.emplace_back("connect_client", std::vector<std::string>{id.root.string()});
  std::set<std::string> answers;
  for (auto& client : clients) {
    auto line = client.read_line();
    ASSERT_TRUE(line);
    EXPECT_FALSE(line->starts_with("error")) << *line;
    answers.insert(*line);
    EXPECT_EQ(client.wait(), 0);
  }
  EXPECT_EQ(count("won"), 1);
  ASSERT_EQ(answers.size(), 1u);  // every client reached the same runner
  auto status = runner_status(id, RunnerPaths::for_runner(id));
  ASSERT_TRUE(status->is<RunnerStatus::Running>());
  EXPECT_EQ(std::to_string(status->get<RunnerStatus::Running>()->record.owner.pid), *answers.begin());
  // Runners that lost the race ended without leaving an error behind.
  EXPECT_FALSE(fs::exists(RunnerPaths::for_runner(id).error));
}

TEST_F(ConnectTest, RunningRunnerIsReachedWithoutStartingAnother) {
  auto id = fake_project("proj");
  auto first = call(id, true);
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(count("start"), 1);
  auto again = call(id, false);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(count("start"), 1);
}

TEST_F(ConnectTest, NoRunnerWithoutStartingIsAnErrorAndTouchesNothing) {
  auto id = fake_project("proj");
  auto paths = RunnerPaths::for_runner(id);
  auto absent = call(id, false);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().full(), "Runner is not running. Start it with `zurno up`.");
  {
    auto lock = RunnerLock::acquire(id);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(write_runner_record(*lock, id, {}));
  }
  auto stale = call(id, false);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().full(), "Runner is not running. Start it with `zurno up`.");
  EXPECT_TRUE(fs::exists(paths.record));
  EXPECT_TRUE(fs::exists(paths.lock));
  EXPECT_EQ(count("start"), 0);
}

TEST_F(ConnectTest, FailedStartIsReportedOrTriedAgain) {
  auto id = fake_project("proj");
  auto paths = RunnerPaths::for_runner(id);
  ASSERT_TRUE(ensure_private_dir(paths.dir()));
  write_file(paths.error, "boom\n");
  auto reported = call(id, false);
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().full(), "runner failed to start: boom");
  EXPECT_TRUE(fs::exists(paths.error));

  auto retried = call(id, true);
  ASSERT_TRUE(retried) << retried.error().full();
  EXPECT_FALSE(fs::exists(paths.error));
  EXPECT_EQ(count("won"), 1);
}

TEST_F(ConnectTest, StaleRunnerIsReplaced) {
  auto id = fake_project("proj");
  auto paths = RunnerPaths::for_runner(id);
  {
    auto lock = RunnerLock::acquire(id);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(write_runner_record(*lock, id, {}));
  }
  auto r = call(id, true);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_NE((*r)["pid"], Json(::getpid()));
  auto status = runner_status(id, paths);
  ASSERT_TRUE(status->is<RunnerStatus::Running>());
  EXPECT_EQ(Json(status->get<RunnerStatus::Running>()->record.owner.pid), (*r)["pid"]);
}

TEST_F(ConnectTest, RunnersThatFailOrDie) {
  struct Case {
    const char* marker;
    std::string message;
  };
  const Case cases[] = {
      {"fake-fail", "runner failed to start: stand-in start-up failed"},
      {"fake-exit", "runner exited unexpectedly after starting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    auto id = fake_project(c.marker);
    write_file(id.root / c.marker, "");
    auto r = call(id, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), c.message);
  }
  // The dead runner's files were cleaned up by the call that saw it die.
  auto died = project(tmp() / "fake-exit");
  EXPECT_TRUE(runner_status(died, RunnerPaths::for_runner(died))->is<RunnerStatus::Absent>());
}

TEST_F(ConnectTest, DeadlinesOfTheWait) {
  // Registered and live, but nobody listens on the socket.
  auto registered = project(make_dir("registered"));
  auto lock = RunnerLock::acquire(registered);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(write_runner_record(*lock, registered, {}));
  auto unreachable = connect_on_manual_clock(registered, true);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().full(),
            "runner stayed registered but could not be reached: Failed to connect to runner: No such file or directory (os error 2)");

  // Starting, by somebody else, for good.
  auto starting = project(make_dir("starting"));
  auto starting_lock = RunnerLock::acquire(starting);
  ASSERT_TRUE(starting_lock);
  auto timed_out = connect_on_manual_clock(starting, true);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().full(), "Timed out waiting for runner to become ready.");

  // Started by this call, but the kernel never takes the lock.
  auto idle = project(make_dir("idle"));
  fs::path do_nothing = tmp() / "bin" / "do-nothing";
  write_file(do_nothing, "#!/bin/sh\nexit 0\n");
  fs::permissions(do_nothing, fs::perms::owner_all);
  write_file(idle.root / "zurno.yaml", fmt::format("kernel: {{path: {}}}\n", do_nothing.string()));
  auto never = connect_on_manual_clock(idle, true);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().full(), "spawned runner did not become ready within 15s");
}

// A runner this call started may hold its lock for longer than the wait while it loads (a large
// saved project): as long as it works, it is waited for, and the start is not called failed while
// it is succeeding. One that holds its lock and does nothing is still given up after the wait.
TEST_F(ConnectTest, ASpawnedRunnerIsWaitedForWhileItWorks) {
  // The clock moves only once the runner holds its lock: a runner that has not even started yet
  // (a slow start at load, or under a sanitizer) is neither working nor stalled.
  auto once_locked = [](const config::RunnerIdentity& id) {
    ClockSteps steps;
    steps.may_move = [id, paths = RunnerPaths::for_runner(id)] {
      auto status = runner_status(id, paths);
      return status && !status->is<RunnerStatus::Absent>();
    };
    return steps;
  };
  auto busy = fake_project("busy");
  const fs::path marker = busy.root / "fake-busy";
  write_file(marker, "");
  // The runner works until the wait has run out twice over, then serves. No faster than a
  // millisecond a step, so that the working runner is seen to use CPU time within each wait even
  // on a busy machine.
  ClockSteps steps = once_locked(busy);
  steps.moved = [&](rt::Duration moved) {
    if (moved > 2 * kConnectDeadline) fs::remove(marker);
  };
  steps.pace = 1ms;
  auto served = connect_on_manual_clock(busy, true, steps);
  EXPECT_TRUE(served) << served.error().full();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(count("won"), 1);

  auto stalled = fake_project("stalled");
  write_file(stalled.root / "fake-stall", "");
  auto never = connect_on_manual_clock(stalled, true, once_locked(stalled));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().full(), "spawned runner did not become ready within 15s");
  EXPECT_EQ(started_runners().size(), 2u);
}

TEST_F(ConnectTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to run a listener as another user";
  auto id = project(make_dir("proj"));
  auto lock = RunnerLock::acquire(id);
  ASSERT_TRUE(lock);
  Child listener("foreign_listener", {lock->paths.sock.string()});
  ASSERT_EQ(listener.read_line(), "ready");
  ASSERT_TRUE(write_runner_record(*lock, id, {}));
  auto r = call(id, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            fmt::format("refusing the runner at {}: it runs as uid 65534, not uid 0", lock->paths.sock.string()));
}

// --- one request against scripted answers ---------------------------------------------------------

TEST_F(ConnectTest, OneRequestAndTheAnswersItTakes) {
  auto id = project(make_dir("proj"));
  auto lock = RunnerLock::acquire(id);
  ASSERT_TRUE(lock);
  asio::local::stream_protocol::acceptor acceptor(io_, asio::local::stream_protocol::endpoint(lock->paths.sock.string()));
  ASSERT_TRUE(write_runner_record(*lock, id, {}));

  using Script = std::vector<protocol::CtlMsg>;
  struct Case {
    const char* name;
    Script answers;  // after the hello; the connection closes after the last
    std::optional<Json> result;
    std::string error;
  };
  protocol::Bye bye;
  bye.code = "quit";
  const std::vector<Case> cases = {
      {"result", {protocol::Response::ok(1, Json{{"matched", 2}})}, Json{{"matched", 2}}, ""},
      {"other ids first",
       {protocol::Response::ok(2, Json{{"n", 2}}), protocol::Event{"screen", Json()},
        protocol::Response::ok(1, Json{{"n", 1}})},
       Json{{"n", 1}},
       ""},
      {"no result", {protocol::Response{1, std::nullopt, std::nullopt}}, Json(), ""},
      {"error with a message", {protocol::Response::fail(1, protocol::RpcError::make("bad_target", "bad target x"))},
       std::nullopt, "bad target x"},
      {"error without a message", {protocol::Response::fail(1, protocol::RpcError::make("no_match", ""))}, std::nullopt,
       "no_match"},
      {"bye", {bye}, std::nullopt, "runner closed the connection: quit"},
      {"closed without answer", {}, std::nullopt, "connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<protocol::Request> seen;
    auto server = asio::co_spawn(io_, serve_script(acceptor, c.answers, seen), asio::use_future);
    auto r = call(id, false);
    ASSERT_EQ(server.wait_for(kBound), std::future_status::ready);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->id, 1u);
    EXPECT_EQ(seen->method, "ls");
    if (c.result) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full(), c.error);
    }
  }
}

}  // namespace
}  // namespace zurno::runner::testing
