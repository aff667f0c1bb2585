// Kernel costs with fake tasks (no processes): registration, listing, starting many independent
// tasks, and a dependency chain started end to end. Each reports the cost per task so that
// growth with the number of tasks shows. The largest sizes run once, on memory the process has
// not touched before, so their figures include the page faults of its first use.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "kernel/kernel.hpp"
#include "runtime/clock.hpp"

namespace zurno::kernel {
namespace {

// Tasks that accept every message and never answer by themselves.
struct Inboxes {
  std::vector<rt::Receiver<TaskMsg>> held;
  TaskSpawner spawner() {
    return [this](KernelSender) {
      auto [tx, rx] = rt::unbounded<TaskMsg>();
      held.push_back(std::move(rx));
      return TaskMailbox(std::move(tx));
    };
  }
};

struct Bench {
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  Kernel kernel{clock};
  KernelSender runner = kernel.sender();
  Inboxes inboxes;
  std::vector<TaskId> ids;

  std::vector<TaskAdd> items(int64_t n, bool chain) {
    std::vector<TaskAdd> out;
    out.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      TaskRegistration reg;
      reg.path = *TaskPath::parse_owned(fmt::format("group{}/task{}", i % 100, i));
      if (chain && i > 0) reg.deps.push_back(LocalTarget::of_id(ids.back()));
      ids.push_back(runner.next_id());
      out.push_back(TaskAdd{ids.back(), std::move(reg), inboxes.spawner(), std::nullopt});
    }
    return out;
  }
  void message(KernelMsg msg, TaskId from = TaskId{0}) {
    kernel.set_now(clock->now());
    kernel.dispatch(std::move(msg), from);
    kernel.settle();
  }
  void add(int64_t n, bool chain = false) {
    kernel.add_tasks(items(n, chain));
    kernel.settle();
  }
};

// Reports the time per item and sets n for the complexity fit.
void per_item(benchmark::State& state, int64_t items, const char* name) {
  state.SetComplexityN(state.range(0));
  state.counters[name] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsIterationInvariantRate |
                                                                            benchmark::Counter::kInvert);
}

void BM_AddTasks(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Bench>();
    auto batch = b->items(n, false);
    state.ResumeTiming();
    b->message(KernelMsg::AddTasks{std::move(batch), {}});
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
  }
  per_item(state, n, "per_task");
}
BENCHMARK(BM_AddTasks)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_Ls(benchmark::State& state) {
  const int64_t n = state.range(0);
  Bench b;
  b.add(n);
  for (auto _ : state) {
    auto [tx, rx] = rt::oneshot<QueryAnswer>();
    b.message(KernelMsg::Query{KernelQuery{KernelQuery::Kind::Ls, LocalTarget::everything()}, std::move(tx)});
    auto answer = rx.try_recv();
    if (!answer || answer->ls.size() != static_cast<size_t>(n)) state.SkipWithError("wrong listing");
    benchmark::DoNotOptimize(answer);
  }
  per_item(state, n, "per_task");
}
BENCHMARK(BM_Ls)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

// Removes every task with one message: each removal unlinks the task from the tree, the graph
// and the tag index.
void BM_Remove(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Bench>();
    b->add(n);
    state.ResumeTiming();
    b->message(KernelMsg::Remove{{}, LocalTarget::everything()});
    state.PauseTiming();
    if (b->kernel.task_count() != 0) state.SkipWithError("tasks left");
    b.reset();
    state.ResumeTiming();
  }
  per_item(state, n, "per_task");
}
BENCHMARK(BM_Remove)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

// Starts n tasks and feeds each its started report (one message each). Independent tasks all
// start at the first message; in a chain (each task depending on the one before) starting the
// last starts them one after another as each reports started. `watched` adds one subscription
// over every task (the idle hook's), which is checked after every change.
void start_tasks(benchmark::State& state, bool chain, bool watched = false) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Bench>();
    b->add(n, chain);
    auto target = chain ? LocalTarget::of_id(b->ids.back()) : LocalTarget::everything();
    auto [tx, flags] = rt::unbounded<bool>();
    if (watched) b->message(KernelMsg::Subscribe{LocalTarget::everything(), std::move(tx)});
    state.ResumeTiming();
    b->message(KernelMsg::Start{{}, target});
    for (auto id : b->ids) b->message(KernelMsg::Started{}, id);
    state.PauseTiming();
    if (b->kernel.entry(b->ids.back())->state.kind != TaskState::Kind::Ready) state.SkipWithError("not started");
    if (watched && flags.try_recv() != true) state.SkipWithError("no change seen");
    b.reset();
    state.ResumeTiming();
  }
  per_item(state, n + 1, "per_msg");
}

void BM_StartIndependent(benchmark::State& state) { start_tasks(state, false); }
BENCHMARK(BM_StartIndependent)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_Chain(benchmark::State& state) { start_tasks(state, true); }
BENCHMARK(BM_Chain)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_StartWatched(benchmark::State& state) { start_tasks(state, false, true); }
BENCHMARK(BM_StartWatched)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
}  // namespace zurno::kernel

BENCHMARK_MAIN();
