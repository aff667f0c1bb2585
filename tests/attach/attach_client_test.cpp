// The attach client against a scripted runner on a socket pair, with a pseudo-terminal as the
// user's terminal: what each kind of frame from the runner does, what the terminal's input sends,
// and the order of the restore and the final screen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "attach_client/attach_client.hpp"
#include "protocol/conn.hpp"
#include "protocol/rpc.hpp"
#include "term/event.hpp"

namespace zurno::attach_client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using protocol::CtlMsg;

constexpr auto kBound = 10s;

// The runner's end of the socket pair, spoken to with blocking calls from the test's thread.
class ScriptedRunner {
 public:
  explicit ScriptedRunner(int fd) : fd_(fd) {}
  ~ScriptedRunner() {
    if (fd_ >= 0) ::close(fd_);
  }

  void send(const CtlMsg& msg) { send_frame(0, *protocol::encode_ctl(msg)); }
  void send_out(std::string_view bytes) { send_frame(1, bytes); }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

  // The next control message, or nullopt at the end or after the bound.
  std::optional<CtlMsg> next() {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      auto raw = protocol::decode_frame(input_);
      if (!raw || (*raw && (*raw)->kind != 0)) return std::nullopt;
      if (*raw) {
        auto ctl = protocol::decode_ctl_payload((*raw)->payload);
        if (!ctl || !*ctl) return std::nullopt;
        return **ctl;
      }
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      auto tail = input_.reserve_tail();
      ssize_t n = ::read(fd_, tail.data(), tail.size());
      if (n <= 0) return std::nullopt;
      input_.commit_tail(static_cast<size_t>(n));
    }
  }

  // The hello exchange and the attach request; the request's params.
  std::optional<protocol::AttachParams> accept() {
    auto hello = next();
    if (!hello || !std::holds_alternative<protocol::Hello>(*hello)) return std::nullopt;
    send(CtlMsg(protocol::Hello::current()));
    auto request = next();
    if (!request) return std::nullopt;
    auto* r = std::get_if<protocol::Request>(&*request);
    if (!r || r->id != 1 || r->method != "attach") return std::nullopt;
    auto parsed = protocol::RpcRequest::read(r->method, r->params);
    if (!parsed) return std::nullopt;
    return std::get<protocol::AttachParams>(parsed->value);
  }

  // The next `input` event's terminal event.
  std::optional<term::TermEvent> next_input() {
    auto msg = next();
    if (!msg) return std::nullopt;
    auto* e = std::get_if<protocol::Event>(&*msg);
    if (!e || e->name != "input") return std::nullopt;
    auto event = term::term_event_from_json(e->params);
    if (!event) return std::nullopt;
    return *event;
  }

 private:
  void send_frame(uint8_t kind, std::string_view payload) {
    uint32_t len = static_cast<uint32_t>(payload.size() + 1);
    std::string frame{char(len >> 24), char(len >> 16), char(len >> 8), char(len), char(kind)};
    frame += payload;
    std::string_view rest = frame;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  int fd_;
  protocol::ByteQueue input_;
};

class AttachClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winsize ws{24, 80, 0, 0};
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    runner_.emplace(pair[0]);
    client_fd_ = pair[1];
    // The terminal's output is collected as it comes, so that the client never waits on it.
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(mutex_);
        shown_.append(buf, static_cast<size_t>(n));
      }
    });
  }

  void TearDown() override {
    if (client_thread_.joinable()) client_thread_.join();
    runner_.reset();
    // The reader ends when the terminal's last slave goes; only then is its master closed, never
    // under a read in progress.
    ::close(slave_);
    if (reader_.joinable()) reader_.join();
    ::close(master_);
  }

  // Starts the client on its own thread.
  void start(bool until_exit = false) {
    client_thread_ = std::thread([this, until_exit] {
      asio::local::stream_protocol::socket socket(io_);
      socket.assign(asio::local::stream_protocol(), client_fd_);
      auto halves = protocol::split_socket(std::move(socket));
      auto body = [](protocol::SocketHalves h, bool until, Stdio stdio) -> asio::awaitable<std::optional<Result<AttachOutcome>>> {
        co_return co_await run_attach_client(protocol::FrameReader::wrap(std::move(h.read)),
                                             protocol::FrameWriter::wrap(std::move(h.write)),
                                             kernel::Target::glob("t1"), until, stdio);
      };
      auto fut = asio::co_spawn(io_, body(std::move(halves), until_exit, Stdio{slave_, slave_}), asio::use_future);
      io_.run_for(kBound);
      if (fut.wait_for(2s) == std::future_status::ready) result_.set_value(fut.get());
      else result_.set_value(std::nullopt);
    });
  }

  std::optional<Result<AttachOutcome>> result() {
    auto fut = result_.get_future();
    if (fut.wait_for(kBound + 5s) != std::future_status::ready) return std::nullopt;
    return fut.get();
  }

  std::string shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  bool shown_eventually(const std::string& needle) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (shown().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  void press(std::string_view bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

  int master_ = -1;
  int slave_ = -1;
  int client_fd_ = -1;
  std::optional<ScriptedRunner> runner_;
  asio::io_context io_;
  std::thread client_thread_;
  std::thread reader_;
  std::promise<std::optional<Result<AttachOutcome>>> result_;
  std::mutex mutex_;
  std::string shown_;
};

TEST_F(AttachClientTest, FramesGoToTheTerminalAndQuitEndsQuietly) {
  start();
  auto params = runner_->accept();
  ASSERT_TRUE(params);
  EXPECT_EQ(params->width, 80);
  EXPECT_EQ(params->height, 24);
  EXPECT_FALSE(params->until_exit);
  EXPECT_EQ(kernel::to_string(params->target), "t1");
  runner_->send_out("\x1b[Hpainted by the runner");
  // Ignored: a response without an error (whatever its id), an event, a second hello.
  runner_->send(CtlMsg(protocol::Response::ok(9, protocol::Json::object())));
  runner_->send(CtlMsg(protocol::Event{"noise", nullptr}));
  runner_->send(CtlMsg(protocol::Hello::current()));
  ASSERT_TRUE(shown_eventually("painted by the runner"));
  runner_->send(CtlMsg(protocol::Bye{"quit", "", std::nullopt, std::nullopt}));
  auto r = result();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().full();
  EXPECT_EQ(**r, AttachOutcome(Ended{}));
  // Restored after the frame: alternate screen left, mouse off.
  ASSERT_TRUE(shown_eventually("\x1b[?1049l"));
  auto text = shown();
  EXPECT_LT(text.find("painted by the runner"), text.rfind("\x1b[?1049l"));
  EXPECT_THAT(text, HasSubstr("\x1b[?1000l"));
}

struct EndCase {
  const char* name;
  std::function<void(ScriptedRunner&)> end;
  std::optional<std::string> error;  // none: ended without an error
};

class AttachClientEnd : public AttachClientTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(AttachClientEnd, EndsAsTheRunnerSays) {
  const EndCase& c = GetParam();
  start();
  ASSERT_TRUE(runner_->accept());
  c.end(*runner_);
  auto r = result();
  ASSERT_TRUE(r);
  if (c.error) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().full(), *c.error);
  } else {
    ASSERT_TRUE(*r) << r->error().full();
    EXPECT_EQ(**r, AttachOutcome(Ended{}));
  }
  // The terminal was restored (before the error came back: the driver ends first).
  EXPECT_TRUE(shown_eventually("\x1b[?1049l"));
}

INSTANTIATE_TEST_SUITE_P(
    Runner, AttachClientEnd,
    ::testing::Values(
        EndCase{"closed without bye", [](ScriptedRunner& r) { r.close(); }, std::nullopt},
        EndCase{"unknown bye",
                [](ScriptedRunner& r) { r.send(CtlMsg(protocol::Bye{"unsupported_protocol", "", {}, {}})); },
                "runner closed the session: unsupported_protocol"},
        EndCase{"error response",
                [](ScriptedRunner& r) {
                  r.send(CtlMsg(protocol::Response::fail(1, protocol::RpcError::make("no_match", "no task matches 't1'"))));
                },
                "attach failed: no task matches 't1'"},
        EndCase{"error response without message",
                [](ScriptedRunner& r) {
                  r.send(CtlMsg(protocol::Response::fail(1, protocol::RpcError::make("no_screen", ""))));
                },
                "attach failed: no_screen"}));

TEST_F(AttachClientTest, TaskExitedPrintsTheFinalScreenAfterTheRestore) {
  start(true);
  auto params = runner_->accept();
  ASSERT_TRUE(params);
  EXPECT_TRUE(params->until_exit);
  protocol::RpcState state{"exited", 3, std::nullopt, std::nullopt};
  runner_->send(CtlMsg(protocol::Bye{"task_exited", "", state, "last words"}));
  auto r = result();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().full();
  EXPECT_EQ(**r, AttachOutcome(TaskExited{state}));
  ASSERT_TRUE(shown_eventually("last words\r\n"));
  auto text = shown();
  EXPECT_LT(text.rfind("\x1b[?1049l"), text.find("last words"));
}

TEST_F(AttachClientTest, KeysAndResizesAreSentAndReleasesAreNot) {
  start();
  ASSERT_TRUE(runner_->accept());
  // A kitty key release of `a`, then `b` pressed.
  press("\x1b[97;1:3u");
  press("b");
  auto first = runner_->next_input();
  ASSERT_TRUE(first);
  auto* key = std::get_if<term::Key>(&*first);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->code, term::KeyCode::character('b'));

  winsize ws{30, 100, 0, 0};
  ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  ::raise(SIGWINCH);
  auto resize = runner_->next_input();
  ASSERT_TRUE(resize);
  EXPECT_EQ(*resize, term::TermEvent(term::Resize{100, 30}));
  runner_->close();
  ASSERT_TRUE(result());
}

// A signal that asks the client to end ends the session, not the process: each is caught, the
// terminal is restored (modes off, its settings as they were) and the outcome carries it.
TEST_F(AttachClientTest, StopSignalsEndTheSessionAndTheTerminalIsRestored) {
  termios before{};
  ASSERT_EQ(::tcgetattr(slave_, &before), 0);
  start();
  ASSERT_TRUE(runner_->accept());
  ASSERT_TRUE(shown_eventually("\x1b[?1049h"));
  ::raise(SIGHUP);
  auto r = result();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().full();
  EXPECT_EQ(**r, AttachOutcome(Interrupted{SIGHUP}));
  EXPECT_EQ(session_status(**r), 128 + SIGHUP);
  EXPECT_TRUE(shown_eventually("\x1b[?1049l"));
  EXPECT_THAT(shown(), HasSubstr("\x1b[?1000l"));
  termios after{};
  ASSERT_EQ(::tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  // The runner sees the client leave.
  EXPECT_FALSE(runner_->next());
}

TEST_F(AttachClientTest, AStopSignalIgnoredAtStartStaysIgnored) {
  // As under `nohup`: the hang-up is not the client's to act on, a later SIGTERM still is.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &saved), 0);
  start();
  ASSERT_TRUE(runner_->accept());
  ASSERT_TRUE(shown_eventually("\x1b[?1049h"));
  ::raise(SIGHUP);
  ::raise(SIGTERM);
  auto r = result();
  struct sigaction after {};
  ::sigaction(SIGHUP, &saved, &after);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().full();
  EXPECT_EQ(**r, AttachOutcome(Interrupted{SIGTERM}));
  EXPECT_EQ(after.sa_handler, SIG_IGN) << "the hang-up is no longer ignored";
}

}  // namespace
}  // namespace zurno::attach_client
