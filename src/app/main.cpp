#include "app/main.hpp"

// g++ 12 misreads asio's coroutine frame allocator in awaitable functions (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <malloc.h>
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

// The event loop's stack: a script's engine nests one C frame per WebAssembly call and sizes its
// depth cap from the room it finds, so a deep but legal nesting (JSON.parse of 10,000 levels)
// meets the engine's own catchable stack check instead of the cap's trap. Reserved, not touched.
constexpr size_t kLoopStackBytes = size_t(256) << 20;

// Every thread allocates from the one main arena. glibc gives each new thread an arena of its own,
// and `malloc_trim` never shrinks the top of such an arena, nor does `free` once a large block has
// raised the trim threshold: what a resumed runner's snapshot readers built and freed there stayed
// resident (a runner of 20 tasks of 5,000 lines came back 2 to 5 MB larger, varying with the
// readers' share of the work). Set before any thread is made, which fixes each thread's arena.
constexpr int kMallocArenas = 1;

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
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  logging::set_filter(logging::Filter::plain(logging::Level::Off));
  std::vector<std::string> args(argv, argv + argc);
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
  rt::run_on_large_stack(kLoopStackBytes, [&] { ctx->run(); });
  rt::shutdown_blocking_pool();  // before the loop its jobs complete on, and the statics they read, go
  if (escaped) std::rethrow_exception(escaped);
  return status;
}

}  // namespace zurno::cli
