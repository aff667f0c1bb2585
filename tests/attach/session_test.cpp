// The runner's side of attach sessions, spoken to in the protocol itself: what a session answers,
// sends and ignores, and how it ends.
#include <gmock/gmock.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "attach/attach_fixture.hpp"
#include "config/runner_identity.hpp"
#include "task/task_screen.hpp"
#include "protocol/conn.hpp"
#include "protocol/rpc.hpp"
#include "runner/rpc_client.hpp"
#include "term/event.hpp"

namespace zurno::attach::testing {
namespace {

using ::testing::HasSubstr;
using protocol::CtlMsg;

// What one frame from the runner carried.
struct Got {
  bool end = false;  // the runner closed the connection
  std::optional<CtlMsg> ctl;
  std::string out;
};

// A protocol client of the project's runner, driven step by step, every step bounded.
class RawClient {
 public:
  explicit RawClient(const fs::path& project) : project_(project) {}

  bool connect() {
    auto identity = config::RunnerIdentity::create(config::RunnerKind::Project, project_);
    if (!identity) return false;
    auto conn = run(runner::connect_runner(*identity, false));
    if (!conn || !*conn) return false;
    conn_.emplace(std::move(**conn));
    auto hello = run(protocol::client_hello(conn_->reader, conn_->writer));
    return hello && *hello;
  }

  void attach(const std::string& target, bool until_exit) {
    protocol::RpcRequest req{protocol::AttachParams{*kernel::parse_target(target), 80, 24, until_exit}};
    protocol::Request request = protocol::Request::from_rpc(req);
    request.id = 7;
    send(CtlMsg(std::move(request)));
  }

  void send(const CtlMsg& msg) {
    auto sent = run(protocol::send_ctl(conn_->writer, msg));
    ASSERT_TRUE(sent);
    ASSERT_TRUE(*sent) << sent->error().full();
  }
  void event(std::string name, protocol::Json params) { send(CtlMsg(protocol::Event{std::move(name), std::move(params)})); }
  void input(const term::TermEvent& e) { event("input", term::term_event_to_json(e)); }

  // The next frame; nullopt when none came within the bound.
  std::optional<Got> next(std::chrono::milliseconds bound = kBound) {
    auto frame = run(conn_->reader.read_frame(), bound);
    if (!frame || !*frame) return std::nullopt;
    Got got;
    if (!**frame) {
      got.end = true;
    } else if ((**frame)->kind == protocol::FrameKind::Out) {
      got.out = std::string((**frame)->out);
    } else {
      got.ctl = (**frame)->ctl;
    }
    return got;
  }

  // Reads frames until `pred` holds for the output seen so far; false at the end or the bound.
  bool output_until(const std::function<bool(const std::string&)>& pred) {
    for (;;) {
      auto got = next();
      if (!got || got->end) return false;
      seen_ += got->out;
      if (pred(seen_)) return true;
    }
  }

  // The bye that ends the session, skipping output; nullopt when none came.
  std::optional<protocol::Bye> bye() {
    for (;;) {
      auto got = next();
      if (!got || got->end) return std::nullopt;
      seen_ += got->out;
      if (got->ctl)
        if (auto* b = std::get_if<protocol::Bye>(&*got->ctl)) return *b;
    }
  }

  void close() { conn_.reset(); }
  const std::string& seen() const { return seen_; }

 private:
  // Results are wrapped so that the future can hold a value that has no default.
  template <class T>
  static asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> op) {
    co_return co_await std::move(op);
  }
  template <class T>
  std::optional<T> run(asio::awaitable<T> op, std::chrono::milliseconds bound = kBound) {
    io_.restart();
    auto fut = asio::co_spawn(io_, wrapped(std::move(op)), asio::use_future);
    io_.run_for(bound);
    // The future is completed on asio's system executor, a moment after the operation.
    if (fut.wait_for(2s) != std::future_status::ready) return std::nullopt;
    return fut.get();
  }

  fs::path project_;
  asio::io_context io_;
  std::optional<runner::RunnerConn> conn_;
  std::string seen_;
};

bool contains(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

class SessionTest : public AttachTest {
 protected:
  void spawn(const std::string& name, const std::vector<std::string>& argv) {
    std::vector<std::string> args = {"spawn", name, "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    auto spawned = zurno(args);
    ASSERT_EQ(spawned.status, 0) << spawned.err;
  }
  // Attaches `c` to a task t1 whose run has ended with code 4 after printing "done".
  void attach_after_exit(RawClient& c, bool until_exit) {
    spawn("t1", {"sh", "-c", "echo done; exit 4"});
    ASSERT_TRUE(eventually([&] { return state_of("t1").rfind("exited", 0) == 0; }));
    ASSERT_TRUE(c.connect());
    c.attach("t1", until_exit);
  }
  // The state text `ls` shows for a task, or "" when it is not listed.
  std::string state_of(const std::string& name) {
    for (const auto& line : tasks())
      if (line.rfind(name + "\t", 0) == 0) return line.substr(name.size() + 1);
    return "";
  }
};

TEST_F(SessionTest, AMissingTargetIsAnsweredAndTheConnectionClosesWithoutBye) {
  ASSERT_EQ(zurno({"up"}).status, 0);
  RawClient c(project());
  ASSERT_TRUE(c.connect());
  c.attach("nope", false);
  auto answer = c.next();
  ASSERT_TRUE(answer && answer->ctl);
  auto* response = std::get_if<protocol::Response>(&*answer->ctl);
  ASSERT_TRUE(response && response->error);
  EXPECT_EQ(response->id, 7u);
  EXPECT_EQ(response->error->code, "no_match");
  EXPECT_EQ(response->error->message, "no task matches 'nope'");
  auto after = c.next();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->end);
}

TEST_F(SessionTest, BadEventsAreDroppedAndTheSessionGoesOn) {
  spawn("t1", {"cat"});
  RawClient c(project());
  ASSERT_TRUE(c.connect());
  c.attach("t1", false);
  auto answer = c.next();
  ASSERT_TRUE(answer && answer->ctl);
  EXPECT_EQ(std::get<protocol::Response>(*answer->ctl), protocol::Response::ok(7, protocol::Json::object()));

  c.event("input", {{"Bogus", 1}});
  c.event("screen", {{"command", "fly"}});
  c.event("wave", protocol::Json::object());
  c.send(CtlMsg(protocol::Hello::current()));
  c.input(term::Paste{"still here\r"});
  EXPECT_TRUE(c.output_until([](const std::string& s) { return contains(s, "still here"); }));
}

TEST_F(SessionTest, BellAndYankReachTheClient) {
  spawn("t1", {"sh", "-c", "echo hello; read x; printf '\\a'; cat"});
  RawClient c(project());
  ASSERT_TRUE(c.connect());
  c.attach("t1", false);
  ASSERT_TRUE(c.output_until([](const std::string& s) { return contains(s, "hello"); }));
  c.input(term::Paste{"x\r"});
  EXPECT_TRUE(c.output_until([](const std::string& s) { return contains(s, "\x07"); }));

  for (auto command : {kernel::ScreenCommand{kernel::ScreenCommand::CopyEnter{}},
                       kernel::ScreenCommand{kernel::ScreenCommand::CopySelect{}},
                       kernel::ScreenCommand{kernel::ScreenCommand::CopyMove{kernel::CopyDir::Up}},
                       kernel::ScreenCommand{kernel::ScreenCommand::CopyYank{}}})
    c.event("screen", command.to_json());
  // The yank goes to the client's terminal clipboard as OSC 52.
  EXPECT_TRUE(c.output_until([](const std::string& s) { return contains(s, "\x1b]52;;"); }));
}

TEST_F(SessionTest, WithoutUntilExitOnlyTheTasksRemovalEndsTheSession) {
  RawClient c(project());
  ASSERT_NO_FATAL_FAILURE(attach_after_exit(c, false));
  ASSERT_TRUE(c.output_until([](const std::string& s) { return contains(s, "done"); }));
  ASSERT_EQ(zurno({"rm", "t1"}).status, 0);
  auto bye = c.bye();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->code, "quit");
  EXPECT_FALSE(bye->state);
  EXPECT_FALSE(bye->screen);
}

TEST_F(SessionTest, UntilExitOnAFinishedTaskEndsAtOnceAndRemovesIt) {
  RawClient c(project());
  ASSERT_NO_FATAL_FAILURE(attach_after_exit(c, true));
  auto bye = c.bye();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->code, "task_exited");
  ASSERT_TRUE(bye->state);
  EXPECT_EQ(bye->state->state, "exited");
  EXPECT_EQ(bye->state->exit_code, 4);
  EXPECT_EQ(bye->screen, "done");
  // The last paint came before the bye.
  EXPECT_THAT(c.seen(), HasSubstr("done"));
  EXPECT_TRUE(eventually([&] { return state_of("t1").empty(); }));
}

TEST_F(SessionTest, UntilExitOnAStoppedTaskEndsAtOnce) {
  spawn("t1", {"cat"});
  ASSERT_EQ(zurno({"stop", "t1"}).status, 0);
  ASSERT_TRUE(eventually([&] { return state_of("t1") == "idle"; }));
  RawClient c(project());
  ASSERT_TRUE(c.connect());
  c.attach("t1", true);
  auto bye = c.bye();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->code, "task_exited");
  ASSERT_TRUE(bye->state);
  EXPECT_EQ(bye->state->state, "idle");
}

TEST_F(SessionTest, AClientThatLeavesDetachesAndTheTaskRunsOn) {
  spawn("t1", {"cat"});
  {
    RawClient c(project());
    ASSERT_TRUE(c.connect());
    c.attach("t1", false);
    ASSERT_TRUE(c.next());
    c.close();
  }
  // Another client still attaches and types into the same child.
  RawClient d(project());
  ASSERT_TRUE(d.connect());
  d.attach("t1", false);
  d.input(term::Paste{"again\r"});
  EXPECT_TRUE(d.output_until([](const std::string& s) { return contains(s, "again"); }));
  EXPECT_EQ(state_of("t1"), "ready");
}

}  // namespace
}  // namespace zurno::attach::testing
