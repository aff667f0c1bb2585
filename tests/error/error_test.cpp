/*
 * Tests Error and its helpers: chains of context messages, the text of operating-system errors,
 * the TRY family of macros that return at once on failure (including inside asio coroutines),
 * log_err, and parse_level. Plain "{}" formatting shows only the outermost message, while "{:#}"
 * and full() join the whole chain with ": ", outermost first. Log output is checked through a
 * logging::Capture that collects formatted lines at or above its level.
 */
#include "error/error.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "config/config.hpp"
#include "error/os_error.hpp"
#include "logging/logging.hpp"

namespace zurno {
namespace {

namespace fs = std::filesystem;

TEST(Error, ContextChainsPrintOutermostFirst) {
  Error e = Error("connection refused").context("failed to connect").context("could not start the runner");
  EXPECT_EQ(fmt::format("{}", e), "could not start the runner");
  EXPECT_EQ(fmt::format("{:#}", e), "could not start the runner: failed to connect: connection refused");
  EXPECT_EQ(Error::from_errno("open zurno.yaml", ENOENT).full(), "open zurno.yaml: No such file or directory (os error 2)");

  Result<int> r = fail("inner");
  // with_context puts "outer" ahead of the failed result's own message in its chain.
  auto wrapped = with_context(std::move(r), "outer");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().chain(), (std::vector<std::string>{"outer", "inner"}));
}

// Every operating-system error reads the same wherever it comes from: the C library's
// description, then its number; an error code of another kind keeps its own text.
TEST(Error, OperatingSystemErrorsCarryTheirNumber) {
  const fs::path dir = fs::temp_directory_path();
  struct Case {
    const char* name;
    Error error;
    std::string text;
  };
  // A system error reads "<C library description> (os error N)" whether it comes from a raw errno,
  // a std::error_code or asio. Asio's end-of-file and name-lookup errors are not system errors, so
  // they keep their own text without a number. read_regular_file fails with EISDIR text on a
  // directory and ENOENT text on a missing file.
  const Case cases[] = {
      {"errno", Error::os(EACCES), "Permission denied (os error 13)"},
      {"errno with what", Error::from_errno("bind", EADDRINUSE), "bind: Address already in use (os error 98)"},
      {"system error code", os_error(std::error_code(ECONNREFUSED, std::system_category())),
       "Connection refused (os error 111)"},
      {"generic error code", os_error(std::make_error_code(std::errc::is_a_directory)), "Is a directory (os error 21)"},
      {"the runtime's system error", os_error(asio::error::make_error_code(asio::error::address_in_use)),
       "Address already in use (os error 98)"},
      {"the runtime's end of file", os_error(asio::error::make_error_code(asio::error::eof)), "End of file"},
      {"the runtime's name lookup", os_error(asio::error::make_error_code(asio::error::host_not_found)),
       "Host not found (authoritative)"},
      {"an unknown number", Error::os(4321), "Unknown error 4321 (os error 4321)"},
      {"reading a directory", config::read_regular_file(dir).error(), "Is a directory (os error 21)"},
      {"reading what is not there", config::read_regular_file(dir / "zurno-no-such-file").error(),
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.full(), c.text) << c.name;
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

Result<int> half(int n) {
  if (n % 2) return failf("{} is odd", n);
  return n / 2;
}

// Halves twice; counts how far it got so that a test sees where propagation stopped.
Result<int> quarter(int n, int& steps) {
  // TRY yields the value, or returns the error from quarter at once, so steps shows how far it
  // got.
  int h = TRY(half(n));
  ++steps;
  int q = TRY(half(h));
  ++steps;
  return q;
}

Result<void> check_even(int n) {
  // In a Result<void> function, TRY discards the value and keeps only the early return.
  TRY(half(n));
  return {};
}

TEST(Try, YieldsTheValueOrReturnsTheErrorAtOnce) {
  struct Case {
    int n;
    int steps;
    Result<int> result;
  };
  // 12 halves to 6 and then to 3 (two steps). 6 halves to 3, which fails on the second half (one
  // step). 5 fails at once (no steps).
  for (const auto& c : {Case{12, 2, 3}, Case{6, 1, fail("3 is odd")}, Case{5, 0, fail("5 is odd")}}) {
    int steps = 0;
    EXPECT_EQ(quarter(c.n, steps), c.result) << c.n;
    EXPECT_EQ(steps, c.steps) << c.n;
  }
  EXPECT_TRUE(check_even(4));
  EXPECT_EQ(check_even(3), Result<void>(fail("3 is odd")));
}

TEST(Try, MovesTheValueOutAndPassesBareMessages) {
  auto make = [](bool ok) -> Result<std::unique_ptr<int>> {
    if (!ok) return fail("none");
    return std::make_unique<int>(7);
  };
  auto take = [&](bool ok) -> Result<int> {
    // TRY moves the value out, so a move-only unique_ptr passes through.
    std::unique_ptr<int> p = TRY(make(ok));
    return *p;
  };
  EXPECT_EQ(take(true), 7);
  EXPECT_EQ(take(false).error().message(), "none");

  auto parse = [](std::string_view s) -> ParseResult<int> {
    if (s.empty()) return std::unexpected("empty");
    return static_cast<int>(s.size());
  };
  // TRY also works with ParseResult, whose error is a bare string, and can be used twice within
  // one expression.
  auto sum = [&](std::string_view a, std::string_view b) -> ParseResult<int> { return TRY(parse(a)) + TRY(parse(b)); };
  EXPECT_EQ(sum("ab", "c"), 3);
  EXPECT_EQ(sum("ab", ""), ParseResult<int>(std::unexpected("empty")));
}

TEST(Try, ContextIsBuiltOnlyOnFailure) {
  int built = 0;
  auto label = [&] {
    ++built;
    return std::string("reading the count");
  };
  // TRY_CONTEXT evaluates its context argument only on failure, so built counts failures.
  auto read = [&](int n) -> Result<int> { return TRY_CONTEXT(half(n), label()); };
  EXPECT_EQ(read(8), 4);
  EXPECT_EQ(built, 0);
  EXPECT_EQ(read(7).error().chain(), (std::vector<std::string>{"reading the count", "7 is odd"}));
  EXPECT_EQ(built, 1);
}

TEST(Try, WorksInsideACoroutine) {
  asio::io_context ctx;
  auto run = [&](int n) {
    auto body = [](int n) -> asio::awaitable<Result<int>> {
      // CO_TRY is the coroutine form: on failure it returns the error with co_return.
      int h = CO_TRY(half(n));
      co_return h + 1;
    };
    auto f = asio::co_spawn(ctx, body(n), asio::use_future);
    // An io_context whose run() has returned is stopped, so each call restarts it before running
    // again.
    ctx.restart();
    ctx.run();
    return f.get();
  };
  EXPECT_EQ(run(10), 6);
  EXPECT_EQ(run(9).error().message(), "9 is odd");
}

TEST(Error, LogErrLogsOnlyWhenDebugIsOn) {
  {
    logging::Capture capture(logging::Level::Debug);
    // A failure is logged at debug level under "lib::error" as "Error: " followed by the full
    // chain; a success logs nothing.
    log_err(Result<void>(fail(Error("EBADF").context("write"))));
    log_err(Result<int>(5));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"DEBUG [lib::error] Error: write: EBADF"}));
  }
  // At Info level the debug line from log_err is filtered out.
  logging::Capture quiet(logging::Level::Info);
  log_err(Result<void>(fail("ignored")));
  EXPECT_TRUE(quiet.lines().empty());
}

TEST(Logging, LevelsParseAndFilter) {
  // Level names ignore case, and an unknown name yields an empty result.
  EXPECT_EQ(logging::parse_level("WaRn"), logging::Level::Warn);
  EXPECT_EQ(logging::parse_level("off"), logging::Level::Off);
  EXPECT_FALSE(logging::parse_level("verbose"));
  logging::Capture capture(logging::Level::Warn);
  // The Warn capture drops this info line, so only the warning appears.
  ZLOG_INFO("lib::kernel::kernel", "hidden {}", 1);
  ZLOG_WARN("lib::kernel::kernel", "Invalid edge: {} -> {}", "TaskId(1)", "TaskId(1)");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"WARN [lib::kernel::kernel] Invalid edge: TaskId(1) -> TaskId(1)"}));
}

}  // namespace
}  // namespace zurno
