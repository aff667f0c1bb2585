/*
 * Tests the readiness checks of a task: the log scanner that looks for a text across output
 * chunks, the HTTP status-line test, the argv text used in messages, and single tries and repeated
 * loops of TCP, HTTP, command and file checks. The log tests feed chunks through one ReadyLine, so
 * a word or escape sequence cut at a chunk edge must carry over to the next call. The try tests
 * run ready_try on the fixture's io_context against a small coroutine server on the loopback. The
 * loop tests create a ReadyLoop on that context and watch its command's process group through
 * files the shell writes. They reset the loop on the same context before the test ends.
 */
#include "task/ready.hpp"

// g++ 12 misreads asio's coroutine frame allocator (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "logging/logging.hpp"
#include "support/helper_child.hpp"
#include "support/temp_env.hpp"
#include "task/task_fixture.hpp"

namespace zurno::task::testing {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using config::ReadyCheck;
using config::ReadySpec;
using zurno::testing::TempEnv;

// Builds a spec whose check is the given log text, with its second member left empty.
ReadySpec log_spec(std::string text) { return ReadySpec{config::ReadyLog{std::move(text)}, {}}; }

// Feeds the chunks in turn; the indexes of the chunks for which a find was reported.
std::vector<size_t> finds(const std::string& text, const std::vector<std::string>& chunks) {
  // One state for all chunks, so a text split between writes can still be found on a later call.
  ReadyLine st;
  std::optional<ReadySpec> spec = log_spec(text);
  std::vector<size_t> out;
  for (size_t i = 0; i < chunks.size(); ++i)
    if (scan_ready_line(st, spec, chunks[i])) out.push_back(i);
  return out;
}

TEST(ReadyLine, FindsTheTextAcrossChunksEscapesAndLines) {
  // One full line of kReadyLineMax bytes, used to push a needle past the scanned part of a line.
  std::string long_line(kReadyLineMax, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> chunks;
    std::vector<size_t> expect;
  };
  // Escapes are dropped before matching, even when one is cut by a chunk edge, and a line end
  // splits the text. Only the first kReadyLineMax bytes of a line are searched: a needle after a
  // full line is missed, but kReadyLineMax - 6 x's plus the 6-byte "needle" ends exactly at the
  // limit and is found. A newline starts a fresh line, and text inside an OSC title is not a find.
  std::vector<Case> cases = {
      {"one chunk", "listening", {"server listening on 80\r\n"}, {0}},
      {"split over two writes", "listening", {"now listen", "ing on 80"}, {1}},
      {"split and coloured", "listening", {"\x1b[32mlisten", "\x1b[0ming\x1b[0m more\r\n"}, {1}},
      {"escape cut by the chunk edge", "listening", {"listen\x1b[3", "2ming"}, {1}},
      {"colour around the word", "listening", {"\x1b[1;32mlistening\x1b[0m on :80"}, {0}},
      {"unfinished line counts", "ready", {"ready"}, {0}},
      {"text split by a line end is not a find", "listening", {"listen\r\n", "ing"}, {}},
      {"case matters", "Listening", {"listening\n"}, {}},
      {"found only once", "ok", {"ok\n", "ok\n"}, {0}},
      {"tab kept in the line", "a\tb", {"a\tb\n"}, {0}},
      {"past 4096 bytes of a line", "needle", {long_line, "needle\n"}, {}},
      {"at the end of the first 4096 bytes", "needle",
       {std::string(kReadyLineMax - 6, 'x'), "needle and more"}, {1}},
      {"after a long line ended", "needle", {long_line, "\nneedle"}, {1}},
      {"inside an OSC title", "ready", {"\x1b]2;ready\x07 title\n"}, {}},
      {"bell and backspace ignored", "ab", {"a\x07\x08", "b"}, {1}},
  };
  // The expected vector holds chunk indexes, so {1} means the find is reported on the second chunk
  // and on no other.
  for (const auto& c : cases) EXPECT_EQ(finds(c.text, c.chunks), c.expect) << c.name;
}

// Only a log check scans. With no spec or with a probe, nothing is found and no bytes are kept in
// the line buffer.
TEST(ReadyLine, OnlyALogCheckScans) {
  ReadyLine st;
  std::optional<ReadySpec> none;
  std::optional<ReadySpec> probe = ReadySpec{config::ReadyProbe{ReadyCheck{config::ReadyFile{"x"}}, 1s}, {}};
  EXPECT_FALSE(scan_ready_line(st, none, "x\n"));
  EXPECT_FALSE(scan_ready_line(st, probe, "x\n"));
  EXPECT_TRUE(st.line.empty());
}

// After one find the same state reports nothing more until reset(). pending_bytes() returns the
// unfinished line with its cut escape, and feeding those bytes to a fresh ReadyLine restores a
// state in which "2ming" completes "listening".
TEST(ReadyLine, ResetStartsANewRunAndPendingBytesRestoreTheState) {
  std::optional<ReadySpec> spec = log_spec("listening");
  ReadyLine st;
  EXPECT_TRUE(scan_ready_line(st, spec, "listening\n"));
  EXPECT_FALSE(scan_ready_line(st, spec, "listening\n"));
  st.reset();
  EXPECT_FALSE(scan_ready_line(st, spec, "listen\x1b[3"));
  EXPECT_EQ(st.pending_bytes(), "listen\x1b[3");
  ReadyLine restored;
  EXPECT_FALSE(scan_ready_line(restored, spec, st.pending_bytes()));
  EXPECT_TRUE(scan_ready_line(restored, spec, "2ming"));
}

// After "abcab" without a match the mark moves to 5, its end. A new occurrence only has to end
// past the mark, so the second call still finds "abc_" starting at 3, inside the bytes already
// seen. An empty needle never matches.
TEST(ReadyLine, MatchingSearchesOnlyWhatCouldHoldANewOccurrence) {
  size_t mark = 0;
  EXPECT_FALSE(log_text_matches("abcab", mark, "abc_"));
  EXPECT_EQ(mark, 5u);
  EXPECT_TRUE(log_text_matches("abcabc_", mark, "abc_"));
  mark = 0;
  EXPECT_FALSE(log_text_matches("anything", mark, ""));
}

// Only a status from 200 to 399 passes (199 and 400 fail). The line must start with "HTTP/",
// though leading blanks and line ends are skipped. A signed, five-digit or missing code fails.
TEST(ReadyHttp, StatusLineDecides) {
  struct Case {
    std::string head;
    bool pass;
  };
  std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n", true},      {"HTTP/1.1 301 Moved\r\n", true}, {"HTTP/1.0 399 x", true},
      {"HTTP/1.1 404 Not Found\r\n", false}, {"HTTP/1.1 199 x\r\n", false}, {"HTTP/1.1 400 x", false},
      {"HTTP/1.1", false},                {"", false},                       {"ICY 200 OK\r\n", false},
      {"HTTP/1.1 +200 OK", false},        {"HTTP/1.1 99999 x", false},       {"\r\n  HTTP/2\t204\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(http_status_passes(c.head), c.pass) << c.head;
}

// Each argument is quoted, with quotes and backslashes escaped, and the arguments are joined as a
// bracketed list.
TEST(ReadyText, ArgvListForm) {
  EXPECT_EQ(argv_text({"docker", "compose", "stop"}), R"(["docker", "compose", "stop"])");
  EXPECT_EQ(argv_text({"a\"b", "c\\d"}), R"(["a\"b", "c\\d"])");
}

// A one-connection server on the loopback that answers every request with `parts`, written one
// at a time (each after the client's previous read could see it).
class Server {
 public:
  // Binding port 0 lets the system pick a free port, which port() reads back. The acceptor is
  // shared with the coroutine, so it lives until serve returns.
  Server(asio::io_context& io, asio::ip::address addr, std::vector<std::string> parts)
      : acceptor_(std::make_shared<tcp::acceptor>(io, tcp::endpoint(addr, 0))) {
    asio::co_spawn(io, serve(acceptor_, std::move(parts)), asio::detached);
  }
  ~Server() {
    // Closing on the acceptor's executor makes the pending async_accept fail, and serve then
    // returns.
    asio::post(acceptor_->get_executor(), [a = acceptor_] { a->close(); });
  }
  uint16_t port() const { return acceptor_->local_endpoint().port(); }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor, std::vector<std::string> parts) {
    for (;;) {
      std::error_code ec;
      auto s = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // A failed accept, for instance after the destructor closed the acceptor, ends the server.
      if (ec) co_return;
      // The accepted socket goes out of scope here, so the client sees a connection that closes at
      // once.
      if (parts.empty()) continue;  // a plain port: accept and drop
      char buf[1024];
      // Waits for the request before answering. Its bytes and any error are ignored.
      co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      for (const auto& p : parts) {
        co_await asio::async_write(s, asio::buffer(p), asio::redirect_error(asio::use_awaitable, ec));
        // The 20 ms pause lets each part arrive in its own read, as with "HTTP/1.1" and then "
        // 200".
        asio::steady_timer t(s.get_executor(), 20ms);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
  }
  std::shared_ptr<tcp::acceptor> acceptor_;
};

// True only when an IPv6 socket can be opened and bound to the IPv6 loopback on this host.
bool ipv6_loopback() {
  asio::io_context io;
  std::error_code ec;
  tcp::acceptor a(io);
  a.open(tcp::v6(), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

// This machine's name when it resolves to 127.0.0.1 only, as /etc/hosts often has it.
std::optional<std::string> loopback_host_name() {
  char name[256] = {};
  // One byte is held back so the zeroed buffer stays terminated if the name is cut.
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
  // An empty result does not count as loopback-only.
  bool loopback_only = found != nullptr;
  for (auto* a = found; a; a = a->ai_next) {
    auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    // Any non-IPv4 entry clears the flag before its address is read, so the sockaddr_in cast is
    // only read for AF_INET entries.
    loopback_only = loopback_only && a->ai_family == AF_INET && ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
  }
  ::freeaddrinfo(found);
  if (!loopback_only) return std::nullopt;
  return std::string(name);
}

class ReadyTryTest : public TaskTest {
 protected:
  // A try that should pass gets a generous bound: at load a process or a connection may take
  // more than a second to answer. Those that should fail fail on their own, well before it.
  static constexpr rt::Duration kTryBound = 15s;
  // A try that never finishes fails the test, and the default ReadyTry returned then reads as not
  // passed, so callers can keep checking its fields.
  ReadyTry attempt(ReadyCheck check, rt::Duration timeout = kTryBound, process::ProcessSpec spec = {}) {
    auto r = run(ready_try(check, timeout, spec, rt::system_clock()));
    EXPECT_TRUE(r.has_value()) << "the try did not finish";
    return r.value_or(ReadyTry{});
  }
  static ReadyCheck http(uint16_t port) {
    auto url = cfg::parse_http_url(fmt::format("http://localhost:{}/health?x=1", port));
    return ReadyCheck{config::ReadyHttp{*url}};
  }
  // A port nobody listens on: bound and closed again.
  uint16_t free_port() {
    // The acceptor closes on return, so the port was free a moment ago and nothing listens on it
    // now.
    tcp::acceptor a(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
  }
};

// A TCP check with no host or with "localhost" must reach the server on either loopback. The IPv6
// part runs last because it may skip the test.
TEST_F(ReadyTryTest, TcpRacesBothLoopbacksForLocalhost) {
  Server v4(io_, asio::ip::address_v4::loopback(), {});
  EXPECT_TRUE(attempt(ReadyCheck{config::ReadyTcp{std::nullopt, v4.port()}}).passed);
  EXPECT_TRUE(attempt(ReadyCheck{config::ReadyTcp{"127.0.0.1", v4.port()}}).passed);
  EXPECT_FALSE(attempt(ReadyCheck{config::ReadyTcp{"localhost", free_port()}}).passed);
  // A name goes through a lookup; this machine's own name is one where it maps to the loopback.
  if (auto name = loopback_host_name()) {
    EXPECT_TRUE(attempt(ReadyCheck{config::ReadyTcp{*name, v4.port()}}).passed) << *name;
  }
  if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  Server v6(io_, asio::ip::address_v6::loopback(), {});
  EXPECT_TRUE(attempt(ReadyCheck{config::ReadyTcp{"localhost", v6.port()}}).passed);
}

// The status may arrive split over writes and still pass. A reply that stops after the version
// fails once the server closes the connection.
TEST_F(ReadyTryTest, HttpStatusDecides) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    bool pass;
  };
  std::vector<Case> cases = {
      {"301", {"HTTP/1.1 301 Moved Permanently\r\nLocation: /\r\n\r\n"}, true},
      {"404", {"HTTP/1.1 404 Not Found\r\n\r\n"}, false},
      {"status in a second write", {"HTTP/1.1", " 200"}, true},
      {"version only", {"HTTP/1.1"}, false},
  };
  for (const auto& c : cases) {
    Server s(io_, asio::ip::address_v4::loopback(), c.parts);
    EXPECT_EQ(attempt(http(s.port())).passed, c.pass) << c.name;
  }
  // No listener: the connection is refused and the try fails.
  EXPECT_FALSE(attempt(http(free_port())).passed);
}

TEST_F(ReadyTryTest, HttpTryIsCutAtTheTimeout) {
  // Listening but never accepting: the connection is made and no reply ever comes.
  tcp::acceptor silent(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(attempt(http(silent.local_endpoint().port()), 300ms).passed);
  auto took = std::chrono::steady_clock::now() - start;
  // A try without its time-out would wait for ever: the test would hang until ctest's limit.
  EXPECT_GE(took, 300ms);
}

// Exits with the status given as its first argument.
ZURNO_TEST_HELPER(exit_with) { return std::stoi(args.at(0)); }

// A non-zero exit fails without an error. A program that cannot start fails with an error, and so
// does exit 127, which carries its own message.
TEST_F(ReadyTryTest, CommandExitDecides) {
  // What decides is the exit status, not the time-out: the helper gets time to start at any load.
  auto exits = [&](std::string status) {
    return attempt(ReadyCheck{config::ReadyCmd{zurno::testing::helper_argv("exit_with", {status})}});
  };
  auto r = exits("0");
  EXPECT_TRUE(r.passed);
  r = exits("3");
  EXPECT_FALSE(r.passed);
  EXPECT_FALSE(r.error.has_value());
  r = attempt(ReadyCheck{config::ReadyCmd{{"no-such-program-zurno"}}});
  EXPECT_FALSE(r.passed);
  EXPECT_TRUE(r.error.has_value());
  r = exits("127");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "exited with 127 (not found or not executable)");
}

TEST_F(ReadyTryTest, CommandRunsInTheTasksDirectoryAndEnvironment) {
  TempEnv env;
  process::ProcessSpec spec;
  spec.cwd = env.root().string();
  spec.env["ZURNO_READY_PROBE"] = "yes";
  std::ofstream(env.root() / "flag") << "x";
  // Passes only if the command runs in spec.cwd, where flag was written, and sees spec.env.
  ReadyCheck check{config::ReadyCmd{{"/bin/sh", "-c", "test -f flag && test \"$ZURNO_READY_PROBE\" = yes"}}};
  EXPECT_TRUE(attempt(check, kTryBound, spec).passed);
}

TEST_F(ReadyTryTest, ASlowCommandIsKilledWithItsGroupAfterTheTryTimeout) {
  // With an interval of 500 ms a try may take 1 s; the shell's sleep is in the command's group
  // and must go with it.
  TempEnv env;
  process::ProcessSpec spec;
  spec.cwd = env.root().string();
  // $$ is the shell's pid, which the test takes as the group. The group has two members, the shell
  // and its background sleep, and each try appends one line to pids.
  ReadyCheck check{config::ReadyCmd{{"/bin/sh", "-c", "echo $$ >> pids; sleep 300 & wait"}}};
  // The loop is created and destroyed on the io thread, through post and run, and is shared with
  // those closures.
  auto loop = std::make_shared<std::optional<ReadyLoop>>();
  auto started = std::chrono::steady_clock::now();
  asio::post(io_, [&] { loop->emplace(io_.get_executor(), check, 500ms, spec, rt::system_clock()); });
  pid_t group = 0;
  ASSERT_TRUE(eventually([&] {
    // The latest try's group: an earlier one may have ended before this thread looked at it.
    std::ifstream pids(env.root() / "pids");
    for (pid_t pid = 0; pids >> pid;) group = pid;
    return group > 0 && members_of(group).size() == 2;
  }));
  track(group);
  ASSERT_TRUE(eventually([&] { return members_of(group).empty(); }));
  auto took = std::chrono::steady_clock::now() - started;
  // The group ended long before its 300 s sleep: `eventually`'s bound above already says so.
  EXPECT_GE(took, 1s);
  // Destroys the loop on the io context so it does not outlive the test.
  run([](auto loop) -> asio::awaitable<bool> {
    loop->reset();
    co_return true;
  }(loop));
}

TEST_F(ReadyTryTest, FileRelativeToTheTasksDirectory) {
  TempEnv env;
  process::ProcessSpec spec;
  spec.cwd = (env.root() / "app").string();
  std::filesystem::create_directories(env.root() / "app");
  ReadyCheck rel{config::ReadyFile{"ready.flag"}};
  EXPECT_FALSE(attempt(rel, kTryBound, spec).passed);
  std::ofstream(env.root() / "app" / "ready.flag") << "";
  EXPECT_TRUE(attempt(rel, kTryBound, spec).passed);
  ReadyCheck abs{config::ReadyFile{(env.root() / "app" / "ready.flag").string()}};
  EXPECT_TRUE(attempt(abs, kTryBound, process::ProcessSpec{}).passed);
}

TEST_F(ReadyTryTest, LoopWarnsOnceForACommandThatCannotRunAndKeepsTrying) {
  TempEnv env;
  logging::Capture log(logging::Level::Warn);
  // The program appears after a few failed tries; the loop then passes.
  auto prog = (env.root() / "probe").string();
  ReadyCheck check{config::ReadyCmd{{prog}}};
  auto loop = std::make_shared<std::optional<ReadyLoop>>();
  asio::post(io_, [&] { loop->emplace(io_.get_executor(), check, 50ms, process::ProcessSpec{}, rt::system_clock()); });
  // The expected start of the warning line, with the argv rendered as argv_text does.
  std::string warning = fmt::format("WARN [lib::task::ready] Ready command [\"{}\"] cannot run: ", prog);
  auto warnings = [&] {
    size_t n = 0;
    for (const auto& l : log.lines()) n += l.starts_with(warning);
    return n;
  };
  // Each failed try would be another chance to warn, yet exactly one warning is seen.
  ASSERT_TRUE(eventually([&] { return warnings() == 1; }));
  {
    std::ofstream(prog) << "#!/bin/sh\nexit 0\n";
    // Owner read, write and execute, so the next try can run the script.
    std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
  }
  ASSERT_TRUE(eventually([&] {
    // poll() is read on the io context, and the test waits until it reports true.
    auto done = run([](auto loop) -> asio::awaitable<bool> { co_return (*loop)->poll() == true; }(loop));
    return done.value_or(false);
  }));
  // Every try between the first failure and the pass stayed silent.
  EXPECT_EQ(warnings(), 1u);
  run([](auto loop) -> asio::awaitable<bool> {
    loop->reset();
    co_return true;
  }(loop));
}

TEST_F(ReadyTryTest, DroppingTheLoopKillsTheRunningCommand) {
  TempEnv env;
  process::ProcessSpec spec;
  spec.cwd = env.root().string();
  // Group leader is the shell, whose pid is written to pid. The 10 s interval keeps the try well
  // past this test's wait, so reset is what ends the group.
  ReadyCheck check{config::ReadyCmd{{"/bin/sh", "-c", "echo $$ > pid; sleep 30 & wait"}}};
  auto loop = std::make_shared<std::optional<ReadyLoop>>();
  asio::post(io_, [&] { loop->emplace(io_.get_executor(), check, 10s, spec, rt::system_clock()); });
  pid_t group = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream(env.root() / "pid") >> group;
    return group > 0 && members_of(group).size() == 2;
  }));
  track(group);
  // Dropping the loop while its command runs must kill the whole group, sleep included.
  run([](auto loop) -> asio::awaitable<bool> {
    loop->reset();
    co_return true;
  }(loop));
  EXPECT_TRUE(eventually([&] { return members_of(group).empty(); }));
}

}  // namespace
}  // namespace zurno::task::testing
