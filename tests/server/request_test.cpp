// The server in this process, without a runner: the guard around a request task, the final
// screen text, the connection registry and the accept loop's pause.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "task/shared_screen.hpp"
#include "kernel/kernel.hpp"
#include "support/temp_env.hpp"
#include "server/request.hpp"
#include "server/server.hpp"

namespace zurno::server {
namespace {

using protocol::Response;

// Each call has its own io_context, run until the coroutine ends. The future gives back the
// guard's response, or rethrows what escaped it.
Response run_guarded(asio::awaitable<Response> handler, uint64_t id) {
  asio::io_context io;
  auto done = asio::co_spawn(io, guarded_response(std::move(handler), id), asio::use_future);
  io.run();
  return done.get();
}

TEST(GuardedResponse, AFailingHandlerIsAnsweredInternalWithItsText) {
  auto failing = []() -> asio::awaitable<Response> {
    throw std::runtime_error("the handler broke");
    co_return Response::ok(1, protocol::Json::object());
  };
  // The answer carries the id given to the guard (7), not the 1 from the handler's unreached
  // co_return.
  EXPECT_EQ(run_guarded(failing(), 7), Response::fail(7, protocol::RpcError::internal("the handler broke")));

  auto fine = []() -> asio::awaitable<Response> { co_return Response::ok(8, protocol::Json{{"matched", 2}}); };
  // A handler that finishes is passed through unchanged.
  EXPECT_EQ(run_guarded(fine(), 8), Response::ok(8, protocol::Json{{"matched", 2}}));
}

TEST(ScreenText, TrailingBlankEndsAreTrimmedAndNothingLeftIsNone) {
  struct Case {
    const char* output;
    std::optional<std::string> text;
  };
  // Blank-only output (spaces and CRLF) gives none. For "a\r\n b \r\n", the inner break and b's
  // leading space stay and only the trailing blanks go.
  const Case cases[] = {
      {"", std::nullopt},
      {"   \r\n\r\n  ", std::nullopt},
      {"done  \r\n\r\n", "done"},
      {"a\r\n b \r\n", "a\r\n b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // A fresh 5-row, 20-column screen per case, so no case sees another's text.
    auto screen = kernel::SharedScreen::make(5, 20, 0);
    std::vector<term::ScreenReply> replies;
    screen->write()->feed(c.output, replies);
    EXPECT_EQ(screen_text(screen), c.text);
  }
  // No screen at all also gives none.
  EXPECT_EQ(screen_text(nullptr), std::nullopt);
}

}  // namespace
}  // namespace zurno::server

namespace zurno::server {
namespace {

TEST(ConnectionRegistry, IdsCountFromZeroAndEndedConnectionsLeave) {
  asio::io_context io;
  kernel::Kernel kernel;
  // No runner context, which the registry does not need.
  auto shared = std::make_shared<ServerShared>(nullptr, kernel.sender(), std::make_shared<const config::Config>(),
                                               task::ProcessTaskEnv{io.get_executor()});
  // Held in an optional so that reset() can end this registration mid-test.
  auto first = std::make_optional(register_connection(shared));
  auto second = register_connection(shared);
  EXPECT_EQ(first->id(), 0u);
  EXPECT_EQ(second.id(), 1u);
  EXPECT_EQ(shared->connections.size(), 2u);
  first.reset();
  // Dropping a registration takes its entry out of the shared map.
  ASSERT_EQ(shared->connections.size(), 1u);
  EXPECT_TRUE(shared->connections.contains(1));
  EXPECT_EQ(register_connection(shared).id(), 2u) << "ids are never reused";
}

}  // namespace
}  // namespace zurno::server

namespace zurno::server {
namespace {

// The accept loop in this process over a real socket: paused, it takes nobody; resumed, the client
// that waited is served.
TEST(AcceptLoop, PausedTakesNoConnectionUntilResumed) {
  ::zurno::testing::TempEnv env;
  auto sock = env.root() / "s.sock";
  auto fd = bind_runner_socket(sock);
  ASSERT_TRUE(fd) << fd.error().full();
  asio::io_context io;
  kernel::Kernel kernel;
  auto shared = std::make_shared<ServerShared>(nullptr, kernel.sender(), std::make_shared<const config::Config>(),
                                               task::ProcessTaskEnv{io.get_executor()});
  asio::local::stream_protocol::acceptor listener(io);
  // The acceptor takes over the bound descriptor; release() keeps the result from closing it too.
  listener.assign(asio::local::stream_protocol(), fd->release());
  auto [control, control_rx] = rt::unbounded<AcceptCtl>();
  asio::co_spawn(io, accept_loop(std::move(listener), std::move(control_rx), shared), asio::detached);

  auto [ack, ack_rx] = rt::oneshot<bool>();
  control.send(AcceptCtl{AcceptCtl::Pause{std::move(ack)}});
  // poll runs only ready handlers, enough for the loop to take the pause and acknowledge it.
  io.poll();
  ASSERT_TRUE(ack_rx.try_recv()) << "the pause is acknowledged";

  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  // The connect succeeds while paused because the kernel queues it on the listening socket until
  // it is accepted.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  io.poll();
  EXPECT_TRUE(shared->connections.empty()) << "nothing is accepted while paused";

  control.send(AcceptCtl{AcceptCtl::Resume{}});
  // Bounded wait, at most 100 steps of 50 ms, for the queued client to be accepted.
  for (int i = 0; i < 100 && shared->connections.empty(); ++i) io.run_one_for(std::chrono::milliseconds(50));
  EXPECT_EQ(shared->connections.size(), 1u);
  ::close(client);
  for (int i = 0; i < 100 && !shared->connections.empty(); ++i) io.run_one_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(shared->connections.empty()) << "the connection left the registry when its client went";
  // Its control channel closed, the loop ends and leaves nothing parked.
  control = rt::Sender<AcceptCtl>();
  io.run_for(std::chrono::seconds(5));
  // stopped() means the context ran out of work: the loop ended and no accept is left pending.
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace zurno::server

namespace zurno::server {
namespace {

// One connection served in this process against a stand-in kernel that answers when the test says.
class ServedConnection : public ::testing::Test {
 protected:
  ServedConnection() {
    auto [tx, rx] = rt::unbounded<kernel::KernelEnvelope>();
    kernel_rx_ = std::move(rx);
    kernel::KernelSender sender(std::make_shared<std::atomic<uint64_t>>(1), std::move(tx), kernel::TaskId{0});
    shared_ = std::make_shared<ServerShared>(nullptr, std::move(sender), std::make_shared<const config::Config>(),
                                             task::ProcessTaskEnv{io_.get_executor()});
    int fds[2];
    // fds[0] is served, fds[1] is the test's client end.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[1];
    server_fd_ = fds[0];
    ::fcntl(client_, F_SETFL, O_NONBLOCK);
    asio::local::stream_protocol::socket socket(io_);
    // server_fd_ keeps only the number, to compare with the fd in a frozen record.
    socket.assign(asio::local::stream_protocol(), fds[0]);
    auto halves = protocol::split_socket(std::move(socket));
    asio::co_spawn(io_,
                   serve_client(protocol::FrameReader(std::move(halves.read), {}),
                                protocol::FrameWriter(std::move(halves.write), {}), fds[0],
                                register_connection(shared_), shared_),
                   asio::detached);
  }
  ~ServedConnection() override {
    // Closing the client end ends the connection; the loop then runs up to 100 steps of 20 ms for
    // it to leave the registry.
    if (client_ >= 0) ::close(client_);
    for (int i = 0; i < 100 && !shared_->connections.empty(); ++i) io_.run_one_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(shared_->connections.empty()) << "the connection ended with its client";
  }

  void send(const protocol::CtlMsg& msg) {
    auto payload = protocol::encode_ctl(msg).value();
    auto len = uint32_t(payload.size() + 1);
    // A frame is a 4-byte big-endian length that counts a type byte 0 plus the payload. Example: a
    // 10-byte payload gives len 11 and bytes 0,0,0,11,0 before it.
    std::string frame{char(len >> 24), char(len >> 16), char(len >> 8), char(len), char(0)};
    frame += payload;
    ASSERT_EQ(::write(client_, frame.data(), frame.size()), ssize_t(frame.size()));
  }
  // Runs the loop until the kernel stand-in holds `n` messages.
  std::vector<kernel::KernelMsg> kernel_messages(size_t n) {
    std::vector<kernel::KernelMsg> out;
    // Bounded at 250 steps of 20 ms, so it may return fewer than n. Each step drains all that is
    // queued, so it may also return more.
    for (int i = 0; i < 250 && out.size() < n; ++i) {
      io_.run_one_for(std::chrono::milliseconds(20));
      while (auto env = kernel_rx_.try_recv()) out.push_back(std::move(env->first));
    }
    return out;
  }
  // Runs the loop until one whole control frame arrived; its JSON text.
  std::optional<std::string> next_frame() {
    for (int i = 0; i < 250; ++i) {
      if (input_.size() >= 4) {
        auto b = [&](size_t k) { return uint32_t(static_cast<unsigned char>(input_[k])); };
        // The same layout as send. Example: len 11 needs 15 bytes; text is the 10 bytes from
        // offset 5, after the type byte, and those 15 are erased, keeping any bytes that follow.
        size_t len = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
        if (input_.size() >= 4 + len) {
          std::string text = input_.substr(5, len - 1);
          input_.erase(0, 4 + len);
          return text;
        }
      }
      io_.run_one_for(std::chrono::milliseconds(20));
      char buf[4096];
      ssize_t n = ::read(client_, buf, sizeof buf);
      if (n > 0) input_.append(buf, size_t(n));
    }
    return std::nullopt;
  }

  asio::io_context io_;
  rt::Receiver<kernel::KernelEnvelope> kernel_rx_;
  std::shared_ptr<ServerShared> shared_;
  int client_ = -1;
  int server_fd_ = -1;
  std::string input_;
};

TEST_F(ServedConnection, ResponsesGoOutInTheOrderTheRequestsFinish) {
  send(protocol::Hello::current());
  send(protocol::Request{1, "ls", protocol::Json{{"target", "a"}}});
  send(protocol::Request{2, "ls", protocol::Json{{"target", "b"}}});
  auto queries = kernel_messages(2);
  ASSERT_EQ(queries.size(), 2u);
  auto* first = std::get_if<kernel::KernelMsg::Query>(&queries[0].v);
  auto* second = std::get_if<kernel::KernelMsg::Query>(&queries[1].v);
  ASSERT_TRUE(first && second);
  // The hello answer comes first; only its start is checked.
  EXPECT_EQ(next_frame().value_or("<none>").substr(0, 16), R"({"type":"hello",)");

  second->reply.send(kernel::QueryAnswer{kernel::KernelQuery::Kind::Ls, {}, {}});
  // Answered out of order, request 2 goes out first: the connection does not keep request order.
  EXPECT_EQ(next_frame().value_or("<none>"), R"({"type":"response","id":2,"result":{"tasks":[]}})");
  // A reply cell dropped unanswered: the kernel has gone.
  queries.clear();
  // Clearing the vector destroys request 1's reply cell unanswered.
  EXPECT_EQ(next_frame().value_or("<none>"),
            R"({"type":"response","id":1,"error":{"code":"internal","message":"unexpected query response"}})");
}

TEST_F(ServedConnection, AttachWaitsForTheRunningRequestsAndEndsTheReading) {
  send(protocol::Hello::current());
  send(protocol::Request{1, "ls", protocol::Json::object()});
  send(protocol::Request{2, "attach", protocol::Json{{"target", "web"}, {"width", 80}, {"height", 24}}});
  send(protocol::Request{3, "ls", protocol::Json::object()});
  // Only request 1 reaches the kernel: the attach waits for it, and request 3 is not read.
  auto queries = kernel_messages(1);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_TRUE(next_frame());  // hello
  std::get<kernel::KernelMsg::Query>(queries[0].v).reply.send(kernel::QueryAnswer{kernel::KernelQuery::Kind::Ls, {}, {}});
  // Then the attach looks its task up; with none, its error answer ends the connection.
  auto lookup = kernel_messages(1);
  ASSERT_EQ(lookup.size(), 1u);
  auto* query = std::get_if<kernel::KernelMsg::Query>(&lookup[0].v);
  ASSERT_TRUE(query);
  query->reply.send(kernel::QueryAnswer{kernel::KernelQuery::Kind::Ls, {}, {}});
  EXPECT_EQ(next_frame().value_or("<none>"), R"({"type":"response","id":1,"result":{"tasks":[]}})");
  EXPECT_EQ(next_frame().value_or("<none>"),
            R"({"type":"response","id":2,"error":{"code":"no_match","message":"no task matches 'web'"}})");
  // Request 3, sent after the attach, never reached the kernel.
  EXPECT_TRUE(kernel_messages(1).empty()) << "nothing after the attach was read";
  EXPECT_TRUE(shared_->connections.empty()) << "the connection ended after the attach";
}

TEST_F(ServedConnection, AFreezeWaitsForTheRunningRequestsAndHoldsAllTraffic) {
  send(protocol::Hello::current());
  send(protocol::Request{1, "ls", protocol::Json::object()});
  auto queries = kernel_messages(1);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_TRUE(next_frame());  // hello
  ASSERT_EQ(shared_->connections.size(), 1u);
  // The control sender stored for this connection in the registry.
  auto control = shared_->connections.begin()->second;
  auto [reply_tx, reply_rx] = rt::oneshot<std::optional<upgrade::Connection>>();
  control.send(ConnCtl{ConnCtl::Freeze{std::move(reply_tx)}});
  // Ten short steps give the freeze time to answer if it were going to.
  for (int i = 0; i < 10; ++i) io_.run_one_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(reply_rx.try_recv()) << "no record while a request runs";

  // The request's answer goes into the record, not to the client; nothing more is read.
  std::get<kernel::KernelMsg::Query>(queries[0].v).reply.send(kernel::QueryAnswer{kernel::KernelQuery::Kind::Ls, {}, {}});
  // The outer optional says a reply came, the inner one whether the connection can be carried.
  std::optional<std::optional<upgrade::Connection>> record;
  for (int i = 0; i < 250 && !record; ++i) {
    io_.run_one_for(std::chrono::milliseconds(20));
    record = reply_rx.try_recv();
  }
  ASSERT_TRUE(record && *record);
  const upgrade::Connection& frozen = **record;
  // The record carries the served socket's own descriptor.
  EXPECT_EQ(frozen.fd, server_fd_);
  EXPECT_EQ(frozen.hello, protocol::Hello::current());
  EXPECT_EQ(frozen.kind, upgrade::ConnectionKind(upgrade::RpcConnection{}));
  EXPECT_NE(frozen.buffered_output.find(R"({"type":"response","id":1,"result":{"tasks":[]}})"), std::string::npos);
  send(protocol::Request{2, "ls", protocol::Json::object()});
  // Request 2 stays unread while frozen, and no bytes reach the client.
  EXPECT_TRUE(kernel_messages(1).empty()) << "a frozen connection reads nothing";
  EXPECT_TRUE(input_.empty()) << "a frozen connection writes nothing";

  // The upgrade failed: the held answer goes out, the next request is read.
  control.send(ConnCtl{ConnCtl::Thaw{}});
  EXPECT_EQ(next_frame().value_or("<none>"), R"({"type":"response","id":1,"result":{"tasks":[]}})");
  // After the thaw, the held request 2 is read and forwarded.
  EXPECT_EQ(kernel_messages(1).size(), 1u);
}

TEST_F(ServedConnection, AFrozenAttachSessionRecordsItsTaskAndCurrentSize) {
  send(protocol::Hello::current());
  EXPECT_TRUE(next_frame());  // hello
  send(protocol::Request{1, "attach", protocol::Json{{"target", "web"}, {"width", 80}, {"height", 24}}});
  auto lookup = kernel_messages(1);
  ASSERT_EQ(lookup.size(), 1u);
  kernel::TaskInfo web;
  web.path = kernel::TaskPath::parse("web").value();
  web.id = kernel::TaskId{5};
  // 24 rows by 80 columns, the size the attach asked for.
  web.screen = kernel::SharedScreen::make(24, 80, 0);
  std::get<kernel::KernelMsg::Query>(lookup[0].v).reply.send(
      kernel::QueryAnswer{kernel::KernelQuery::Kind::Ls, {web}, {}});
  EXPECT_EQ(next_frame().value_or("<none>"), R"({"type":"response","id":1,"result":{}})");
  // The viewer added to the task; kept, since dropping it closes the session's notices.
  auto viewer = kernel_messages(1);
  EXPECT_EQ(viewer.size(), 1u);

  auto resize = [](int cols, int rows) {
    // A Resize input carries [cols, rows].
    return protocol::Event{"input", protocol::Json{{"Resize", protocol::Json::array({cols, rows})}}};
  };
  send(resize(100, 30));
  // Each resize reaches the kernel as one message.
  EXPECT_EQ(kernel_messages(1).size(), 1u);
  ASSERT_EQ(shared_->connections.size(), 1u);
  auto control = shared_->connections.begin()->second;
  auto [reply_tx, reply_rx] = rt::oneshot<std::optional<upgrade::Connection>>();
  control.send(ConnCtl{ConnCtl::Freeze{std::move(reply_tx)}});
  std::optional<std::optional<upgrade::Connection>> record;
  for (int i = 0; i < 250 && !record; ++i) {
    io_.run_one_for(std::chrono::milliseconds(20));
    record = reply_rx.try_recv();
  }
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->fd, server_fd_);
  EXPECT_EQ((*record)->hello, protocol::Hello::current());
  // Task id 5 and the size from the last resize (100x30), not the 80x24 asked for at attach time.
  EXPECT_EQ((*record)->kind, upgrade::ConnectionKind(upgrade::AttachConnection{5, 100, 30, false}));

  // Frozen, the session takes no input; thawed, it goes on where it stopped.
  send(resize(90, 20));
  // Input sent while frozen is held, not forwarded.
  EXPECT_TRUE(kernel_messages(1).empty());
  control.send(ConnCtl{ConnCtl::Thaw{}});
  // After the thaw, the held resize goes through.
  EXPECT_EQ(kernel_messages(1).size(), 1u);
}

}  // namespace
}  // namespace zurno::server
