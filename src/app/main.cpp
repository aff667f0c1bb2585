#include "app/main.hpp"

// g++ 12 misreads asio's coroutine frame allocator in awaitable functions (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "logging/logging.hpp"
#include "runner/lockfile.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/large_stack.hpp"
#include "app/dispatch.hpp"
#include "cli/output.hpp"

namespace zurno::cli {

namespace {

// A script's event loop runs on a thread of this stack: the engine nests one C frame per
// WebAssembly call and sizes its depth cap from the room it finds, so a deep but legal nesting
// (JSON.parse of 10,000 levels) meets the engine's own catchable stack check instead of the cap's
// trap. Reserved, not touched. Other commands keep the main thread: a second thread would cost
// every short command its single-threaded malloc and a reservation that an address-space limit
// needs for other threads.
constexpr size_t kScriptStackBytes = size_t(256) << 20;

}  // namespace

std::string error_report(const Error& error) { return fmt::format("Error: {:#}\n", error); }


asio::awaitable<int> async_main(std::vector<std::string> args) {
  std::optional<Error> failure;
  int status = 0;
  {
    // run_cli's frame, and with it every connection, terminal driver and lock the command held,
    // is gone before anything is printed.
    auto outcome = co_await run_cli(std::move(args));
    if (outcome)
      status = *outcome;
    else
      failure = std::move(outcome.error());
  }
  if (failure) {
    log_err(print_err(error_report(*failure)));
    std::_Exit(1);
  }
  co_return status;
}

int bin_main(int argc, char** argv) {
  logging::set_filter(logging::Filter::plain(logging::Level::Off));
  std::vector<std::string> args(argv, argv + argc);
  const bool script = runs_script(args);
  std::optional<asio::io_context> ctx;
  try {
    ctx.emplace(1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::_Exit(1);
  }
  int status = 1;
  std::exception_ptr escaped;
  asio::co_spawn(*ctx, async_main(std::move(args)), [&](std::exception_ptr e, int s) {
    escaped = e;
    status = s;
    // The command is done: tasks it left behind do not keep the process alive.
    ctx->stop();
  });
  if (script)
    rt::run_on_large_stack(kScriptStackBytes, [&] { ctx->run(); });
  else
    ctx->run();
  rt::shutdown_blocking_pool();  // before the loop its jobs complete on, and the statics they read, go
  if (escaped) std::rethrow_exception(escaped);
  return status;
}

}  // namespace zurno::cli
