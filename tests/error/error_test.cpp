#include "error/error.hpp"

#include <gtest/gtest.h>

#include "logging/logging.hpp"

namespace zurno {
namespace {

TEST(Error, ContextChainsPrintOutermostFirst) {
  Error e = Error("connection refused").context("failed to connect").context("could not start the runner");
  EXPECT_EQ(fmt::format("{}", e), "could not start the runner");
  EXPECT_EQ(fmt::format("{:#}", e), "could not start the runner: failed to connect: connection refused");
  EXPECT_EQ(Error::from_errno("open zurno.yaml", ENOENT).full(), "open zurno.yaml: No such file or directory");

  Result<int> r = fail("inner");
  auto wrapped = with_context(std::move(r), "outer");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().chain(), (std::vector<std::string>{"outer", "inner"}));
}

TEST(Error, LogErrLogsOnlyWhenDebugIsOn) {
  {
    logging::Capture capture(logging::Level::Debug);
    log_err(Result<void>(fail(Error("EBADF").context("write"))));
    log_err(Result<int>(5));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"DEBUG [lib::error] Error: write: EBADF"}));
  }
  logging::Capture quiet(logging::Level::Info);
  log_err(Result<void>(fail("ignored")));
  EXPECT_TRUE(quiet.lines().empty());
}

TEST(Logging, LevelsParseAndFilter) {
  EXPECT_EQ(logging::parse_level("WaRn"), logging::Level::Warn);
  EXPECT_EQ(logging::parse_level("off"), logging::Level::Off);
  EXPECT_FALSE(logging::parse_level("verbose"));
  logging::Capture capture(logging::Level::Warn);
  ZLOG_INFO("lib::kernel::kernel", "hidden {}", 1);
  ZLOG_WARN("lib::kernel::kernel", "Invalid edge: {} -> {}", "TaskId(1)", "TaskId(1)");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"WARN [lib::kernel::kernel] Invalid edge: TaskId(1) -> TaskId(1)"}));
}

}  // namespace
}  // namespace zurno
