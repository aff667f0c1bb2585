// Scripts as a buggy or hostile user would write them: any source, run as a module on a small
// engine with the host's `std` (less the modules that touch files, processes and runners). An
// exception or a trap is an answer; a crash, a sanitizer report or a host access beside the
// engine's memory is a finding. Each input's work is bounded by the engine's interrupt.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>

#include "runtime/large_stack.hpp"
#include "script/engine.hpp"
#include "script/std_object.hpp"

namespace {

using namespace zurno::script;

// Small enough that filling it takes a moment under the sanitizers.
constexpr uint64_t kMemory = uint64_t(32) << 20;
// Interrupt checks (one per some 10,000 steps of the engine) before an input is cut short.
constexpr int kChecks = 2000;
constexpr int kJobs = 10000;
// The engine sizes its depth cap from the stack it finds.
constexpr size_t kStack = size_t(256) << 20;

void run(std::string_view source) {
  // Outlives the engine, whose host operations hold a timer on it.
  asio::io_context io;
  auto engine = Engine::create(kMemory);
  if (!engine) return;
  Engine& e = **engine;
  int checks = 0;
  e.set_interrupt([&checks] { return ++checks > kChecks; });
  e.set_user_data(std::make_shared<HostOps>(io.get_executor()));
  try {
    if (!install_std(e, std::nullopt)) return;
    Value hidden = e.own(e.eval("delete std.fs; delete std.process; delete std.zurno", "<fuzz setup>", 0));
    if (hidden.exception()) return;
    Value v = e.own(e.eval(source, "fuzz.mjs", 1 /* module */));
    if (v.exception()) {
      Value ex = e.own(e.take_exception());
      (void)e.to_string(ex.get());
    }
    for (int i = 0; i < kJobs && e.execute_pending_job() != 0; ++i) {
    }
  } catch (const Trap&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  zurno::rt::run_on_large_stack(kStack, [source] { run(source); });
  return 0;
}
