// Request handling pieces that need no runner: the guard around a request task and the final
// screen text.
#include <gtest/gtest.h>

#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "kernel/shared_screen.hpp"
#include "zurno/request.hpp"

namespace zurno::server {
namespace {

using protocol::Response;

// Spawns the guarded task on its own io_context and runs that context until the task ends; get()
// returns its response or rethrows what escaped the guard.
Response run_guarded(asio::awaitable<Response> handler, uint64_t id) {
  asio::io_context io;
  auto done = asio::co_spawn(io, guarded_response(std::move(handler), id), asio::use_future);
  io.run();
  return done.get();
}

TEST(GuardedResponse, AFailingHandlerIsAnsweredInternalWithItsText) {
  auto failing = []() -> asio::awaitable<Response> {
    throw std::runtime_error("the handler broke");
    // Unreachable, but the co_return makes the lambda a coroutine, so the throw happens inside the
    // awaitable rather than when it is created.
    co_return Response::ok(1, protocol::Json::object());
  };
  // The failure carries the guard's id 7, not the handler's, and the exception text as an internal
  // error.
  EXPECT_EQ(run_guarded(failing(), 7), Response::fail(7, protocol::RpcError::internal("the handler broke")));

  auto fine = []() -> asio::awaitable<Response> { co_return Response::ok(8, protocol::Json{{"matched", 2}}); };
  // A handler that completes passes through unchanged.
  EXPECT_EQ(run_guarded(fine(), 8), Response::ok(8, protocol::Json{{"matched", 2}}));
}

TEST(ScreenText, TrailingBlankEndsAreTrimmedAndNothingLeftIsNone) {
  struct Case {
    const char* output;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"   \r\n\r\n  ", std::nullopt},
      {"done  \r\n\r\n", "done"},
      {"a\r\n b \r\n", "a\r\n b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto screen = kernel::SharedScreen::make(5, 20, 0);
    std::vector<term::ScreenReply> replies;
    // Replies the terminal produces are collected and ignored here.
    screen->write()->feed(c.output, replies);
    EXPECT_EQ(screen_text(screen), c.text);
  }
  // No screen at all also yields no text.
  EXPECT_EQ(screen_text(nullptr), std::nullopt);
}

}  // namespace
}  // namespace zurno::server
