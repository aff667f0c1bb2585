#include "legacy/ctl.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "legacy/app_event.hpp"
#include "support/loopback.hpp"
#include "runtime/channel.hpp"

// g++ 12 misreads asio's coroutine frame allocator in awaitable functions (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zurno::legacy {
namespace {

using testing::connect_loopback;

TEST(SendCtlEvent, RefusesBeforeConnecting) {
  EXPECT_EQ(send_ctl_event("{c: quit}", std::nullopt).error().full(), "Server address is not defined.");
  // YAML that is no event fails with the event reader's message (after printing what it read).
  EXPECT_EQ(send_ctl_event("{x: 1}", "127.0.0.1:1").error().full(), "missing field `c`");
  EXPECT_FALSE(send_ctl_event("{c: [", "127.0.0.1:1"));
}

// The event travels as its YAML text, alone on its connection, which the client then closes.
TEST(SendCtlEvent, WritesTheEventAndCloses) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::string received;
  std::thread server([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) received.append(buf, size_t(n));
    ::close(fd);
  });
  auto sent = send_ctl_event("c: add-proc\ncmd: make test\n", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  server.join();
  ::close(listener);
  ASSERT_TRUE(sent) << sent.error().full();
  auto event = AppEvent::from_yaml_text(received);
  ASSERT_TRUE(event) << received;
  EXPECT_EQ(event->kind, AppEvent::Kind::AddProc);
  EXPECT_EQ(event->cmd, "make test");
  EXPECT_EQ(received, event->serialize());

  // Nobody listening: the system's refusal.
  EXPECT_EQ(send_ctl_event("{c: quit}", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))).error().full(),
            Error::os(ECONNREFUSED).full());
}

// The server on a loopback port, run by a thread of its own, handing the console's actions to a
// channel the test reads.
class CtlServerRun {
 public:
  CtlServerRun() {
    auto [tx, rx] = rt::unbounded<kernel::KernelEnvelope>();
    console_ = std::move(rx);
    std::promise<std::shared_ptr<asio::ip::tcp::acceptor>> bound;
    auto listener = bound.get_future();
    asio::co_spawn(io_, serve(std::move(bound), kernel::TaskSender(tx, kConsole, kernel::TaskId{1})), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    listener_ = listener.get();
    if (listener_) port_ = listener_->local_endpoint().port();
  }
  ~CtlServerRun() {
    if (listener_) asio::post(io_, [l = listener_] { l->close(); });
    io_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  // The next action handed to the console, waited for within a bound.
  std::optional<config::Action> next_action() {
    auto env = console_.recv_blocking(kBound);
    if (!env) return std::nullopt;
    auto* to_task = std::get_if<kernel::KernelMsg::ToTask>(&env->first.v);
    if (!to_task || to_task->task != kConsole) return std::nullopt;
    auto* action = to_task->value.get<config::Action>();
    return action ? std::optional(*action) : std::nullopt;
  }

 private:
  static constexpr kernel::TaskId kConsole{2};
  static constexpr std::chrono::seconds kBound{20};

  static asio::awaitable<void> serve(std::promise<std::shared_ptr<asio::ip::tcp::acceptor>> bound,
                                     kernel::TaskSender console) {
    auto listener = co_await bind_ctl_server("127.0.0.1:0");
    bound.set_value(listener ? *listener : nullptr);
    if (listener) co_await run_ctl_server(*listener, std::move(console));
  }

  asio::io_context io_;
  rt::Receiver<kernel::KernelEnvelope> console_;
  std::shared_ptr<asio::ip::tcp::acceptor> listener_;
  int port_ = -1;
  std::thread thread_;
};

config::Action action_of(std::string_view text) { return app_event_to_action(*AppEvent::from_yaml_text(text)); }

void send_all(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
}

// Connections are read side by side: a client accepted earlier but slower to finish holds up
// nobody, and its event is applied once its own text is complete.
TEST(CtlServer, AppliesEachEventWhenItsReadCompletes) {
  CtlServerRun server;
  ASSERT_GT(server.port(), 0);
  const std::string slow_text = "c: add-proc\ncmd: slow\n";
  const std::string quick_text = "c: add-proc\ncmd: quick\n";

  int slow = connect_loopback(server.port());
  ASSERT_GE(slow, 0);
  send_all(slow, slow_text.substr(0, 5));
  int quick = connect_loopback(server.port());
  ASSERT_GE(quick, 0);
  send_all(quick, quick_text);
  ::close(quick);
  EXPECT_EQ(server.next_action(), action_of(quick_text));

  send_all(slow, slow_text.substr(5));
  ::close(slow);
  EXPECT_EQ(server.next_action(), action_of(slow_text));
}

}  // namespace
}  // namespace zurno::legacy
