// The upgrade task in this process, against stand-ins for the accept loop and the connections:
// what it answers, and that every failure after the freeze undoes it (connections and accept
// loop thawed, the flag cleared, the snapshot file gone) so that a later upgrade can run.
#include "server/live_upgrade.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "kernel/kernel.hpp"
#include "runner/lockfile.hpp"
#include "support/temp_env.hpp"

namespace zurno::server {
namespace {

namespace fs = std::filesystem;
using protocol::RpcError;

// What a stand-in did, in order: "pause", "resume", "freeze", "thaw".
using Trace = std::vector<std::string>;

// An accept loop that acknowledges every pause.
asio::awaitable<void> fake_accept_loop(rt::Receiver<AcceptCtl> control, Trace& trace) {
  while (auto msg = co_await control.recv()) {
    if (auto* pause = std::get_if<AcceptCtl::Pause>(&msg->value)) {
      trace.push_back("pause");
      pause->ack.send(true);
    } else {
      trace.push_back("resume");
    }
  }
}

// A connection that answers a freeze with `record` (none: it cannot be carried).
asio::awaitable<void> fake_connection(ConnRegistration reg, std::optional<upgrade::Connection> record, Trace& trace) {
  while (auto msg = co_await reg.control().recv()) {
    if (auto* freeze = std::get_if<ConnCtl::Freeze>(&msg->value)) {
      trace.push_back("freeze");
      freeze->reply.send(record);
    } else {
      trace.push_back("thaw");
    }
  }
}

class LiveUpgradeTask : public ::testing::Test {
 protected:
  void SetUp() override {
    auto identity = config::RunnerIdentity::create(config::RunnerKind::Project, fs::canonical(env_.root()));
    ASSERT_TRUE(identity) << identity.error().full();
    auto lock = runner::RunnerLock::acquire(*identity);
    ASSERT_TRUE(lock) << lock.error().full();
    lock_.emplace(std::move(*lock));
    context_ = std::make_shared<RunnerContext>(*identity, *lock_, -1, std::nullopt);
    shared_ = std::make_shared<ServerShared>(context_, kernel_.sender(), std::make_shared<const config::Config>(),
                                             task::ProcessTaskEnv{io_.get_executor()});
    asio::co_spawn(io_, kernel::Kernel::run(std::move(kernel_)), asio::detached);
    auto [control, control_rx] = rt::unbounded<AcceptCtl>();
    shared_->accept_control = std::move(control);
    asio::co_spawn(io_, fake_accept_loop(std::move(control_rx), accept_trace_), asio::detached);
  }
  void TearDown() override {
    shared_->sender.send(kernel::KernelMsg::Quit{});
    shared_->accept_control.reset();
    shared_.reset();
    io_.run_for(std::chrono::seconds(2));
  }

  // The upgrade's answer, the loop run until it came (bounded).
  std::optional<RpcError> upgrade(std::string binary, bool set_flag = true) {
    if (set_flag && context_) context_->upgrading = true;  // as the connection does
    auto [tx, rx] = rt::oneshot<RpcError>();
    asio::co_spawn(io_, handle_upgrade(std::move(binary), shared_, std::move(tx)), asio::detached);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::optional<RpcError> answer;
    while (!(answer = rx.try_recv()) && !rx.is_closed() && std::chrono::steady_clock::now() < deadline)
      io_.run_one_for(std::chrono::milliseconds(50));
    io_.poll();  // the thaw messages reach the stand-ins
    return answer;
  }
  void add_connection(std::optional<upgrade::Connection> record, Trace& trace) {
    asio::co_spawn(io_, fake_connection(register_connection(shared_), std::move(record), trace), asio::detached);
    io_.poll();
  }

  ::zurno::testing::TempEnv env_;
  asio::io_context io_;
  kernel::Kernel kernel_;
  std::optional<runner::RunnerLock> lock_;
  std::shared_ptr<RunnerContext> context_;
  std::shared_ptr<ServerShared> shared_;
  Trace accept_trace_;
};

TEST_F(LiveUpgradeTask, AConnectionThatCannotBeCarriedThawsEverything) {
  Trace refusing, carried;
  add_connection(upgrade::Connection{.fd = 99}, carried);
  add_connection(std::nullopt, refusing);
  auto answer = upgrade("/bin/true");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, RpcError::internal("upgrade failed: a connection cannot be carried across"));
  EXPECT_EQ(accept_trace_, (Trace{"pause", "resume"}));
  EXPECT_EQ(refusing, (Trace{"freeze", "thaw"}));
  EXPECT_EQ(carried, (Trace{"freeze", "thaw"}));
  EXPECT_FALSE(context_->upgrading);
  EXPECT_FALSE(fs::exists(context_->paths.snapshot));
}

TEST_F(LiveUpgradeTask, ARefusedCheckRemovesTheSnapshotAndThaws) {
  Trace carried;
  add_connection(upgrade::Connection{.fd = ::dup(0)}, carried);
  auto answer = upgrade("/bin/true");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, RpcError::internal("upgrade failed: the target binary did not confirm the check; is it zurno?"));
  EXPECT_EQ(accept_trace_, (Trace{"pause", "resume"}));
  EXPECT_EQ(carried, (Trace{"freeze", "thaw"}));
  EXPECT_FALSE(context_->upgrading);
  EXPECT_FALSE(fs::exists(context_->paths.snapshot));

  // The kernel was thawed: a second upgrade gets as far again.
  EXPECT_EQ(upgrade("/bin/true"), answer);
}

TEST_F(LiveUpgradeTask, RefusalsBeforeTheFreezeTouchNothing) {
  EXPECT_EQ(upgrade("bin/zurno"), RpcError::internal("upgrade failed: binary path must be absolute: bin/zurno"));
  EXPECT_EQ(upgrade((env_.root() / "none").string()),
            RpcError::internal("upgrade failed: zurno binary does not exist: " + (env_.root() / "none").string()));
  EXPECT_TRUE(accept_trace_.empty());
  EXPECT_FALSE(context_->upgrading);

  shared_->context.reset();
  EXPECT_EQ(upgrade("/bin/true", false),
            RpcError::make(protocol::code::kUnsupported, "this runner cannot be upgraded live"));
}

}  // namespace
}  // namespace zurno::server
