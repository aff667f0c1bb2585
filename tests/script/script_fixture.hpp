#pragma once
// Script tests run the built `zurno` on a script written into a temporary directory that stands
// in for the home and XDG directories (outside every project); those that meet the host's limits
// run a module in this process instead, on an engine whose limit is lowered to small data.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "process/unix_processes_waiter.hpp"
#include "script/engine.hpp"
#include "script/script_runner.hpp"
#include "script/std_object.hpp"
#include "support/run_zurno.hpp"
#include "support/temp_env.hpp"

namespace zurno::script::testing {

using ::zurno::testing::Ran;

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Writes `source` as s.mjs in the environment's root and runs `zurno s.mjs extra...` there.
inline Ran run_js(const ::zurno::testing::TempEnv& env, std::string_view source,
                  const std::vector<std::string>& extra = {}) {
  write_text(env.root() / "s.mjs", source);
  std::vector<std::string> args{"s.mjs"};
  args.insert(args.end(), extra.begin(), extra.end());
  return ::zurno::testing::run_zurno(args, env.root());
}

// The module's export `out` as text, or the failure's.
inline asio::awaitable<std::string> module_out(Engine& e, std::string source) {
  auto ops = std::make_shared<HostOps>(co_await asio::this_coro::executor);
  e.set_user_data(ops);
  if (auto installed = install_std(e, std::nullopt); !installed) co_return installed.error().message();
  std::string name = "s.mjs";
  auto ns = co_await eval_module(e, *ops, std::move(name), std::move(source));
  if (!ns) co_return ns.error().message();
  Value out = e.own(e.get(ns->get(), "out"));
  co_return e.to_string(out.get()).value_or("(no text)");
}

// Runs `source` as a module in this process, on an engine that takes host text of at most `limit`
// bytes, and returns the text of its export `out` (or the run's failure). std.log writes to this
// process's standard error.
inline std::string run_in_process(std::string source, size_t limit) {
  asio::io_context io;
  auto engine = Engine::create();
  if (!engine) return engine.error().full();
  (*engine)->set_max_string_length_for_testing(limit);
  std::optional<std::string> out;
  asio::co_spawn(io, module_out(**engine, std::move(source)),
                 [&out](std::exception_ptr err, std::string text) { out = err ? "exception" : std::move(text); });
  // The reaper, once std.process.exec started it, keeps the loop busy: run until the module ends.
  while (!out && io.run_one() > 0) {
  }
  engine->reset();
  (void)process::UnixProcessWaiter::uninit();
  io.restart();
  io.poll();
  return out.value_or("(did not end)");
}

}  // namespace zurno::script::testing
