// What one `zurno help` spends inside the process: building the command tree, compiling the whole
// embedded manual (every page parsed and checked, links and usage blocks resolved), and rendering
// one command page as markdown and as styled terminal text. `help` does the first two on every run.
#include <benchmark/benchmark.h>

#include "cli/cli_tree.hpp"
#include "manual/compile.hpp"
#include "manual/help_command.hpp"
#include "manual/render.hpp"

namespace {

using namespace zurno;

void BM_BuildCli(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cli::build_cli());
}
BENCHMARK(BM_BuildCli);

void BM_CompileManual(benchmark::State& state) {
  const auto tree = cli::build_cli();
  size_t bytes = manual::embedded_manifest().size();
  for (const auto& p : manual::embedded_pages()) bytes += p.text.size();
  for (auto _ : state) {
    auto docs = manual::compile_docs(tree);
    if (!docs) state.SkipWithError("the manual does not compile");
    benchmark::DoNotOptimize(docs);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_CompileManual);

void BM_RenderPage(benchmark::State& state, bool terminal) {
  const auto tree = cli::build_cli();
  const auto docs = *manual::compile_docs(tree);
  const auto* topic = manual::find_topic(docs, "runner upgrade");
  for (auto _ : state) {
    if (terminal)
      benchmark::DoNotOptimize(manual::render_lines(manual::topic_lines(docs, *topic, 100), true));
    else
      benchmark::DoNotOptimize(manual::topic_markdown(docs, *topic));
  }
}
BENCHMARK_CAPTURE(BM_RenderPage, markdown, false);
BENCHMARK_CAPTURE(BM_RenderPage, terminal, true);

}  // namespace

BENCHMARK_MAIN();
