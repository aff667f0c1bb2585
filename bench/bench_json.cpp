// The strict reader beside nlohmann's own DOM parser on the same text: one object with many keys
// (what a client controls on the wire) and an array of many small records. The strict reader
// keeps key order and refuses repeats, which nlohmann::json::parse does not; the figures show
// what that costs and that both grow linearly.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/command.hpp"
#include "json/strict_json.hpp"

namespace {

std::string wide_object(int64_t keys) {
  std::string text = "{";
  for (int64_t i = 0; i < keys; ++i) text += fmt::format("{}\"VAR_{}\":\"value {}\"", i ? "," : "", i, i);
  return text + "}";
}

std::string record_array(int64_t records) {
  std::string text = "[";
  for (int64_t i = 0; i < records; ++i)
    text += fmt::format("{}{{\"id\":{},\"path\":\"group/task{}\",\"status\":\"running\",\"pid\":{}}}", i ? "," : "", i, i,
                        1000 + i);
  return text + "]";
}

void run_strict(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto doc = zurno::json::parse_strict(text);
    if (!doc) state.SkipWithError(doc.error().message().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void run_nlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// An `add` as a client sends it, with many environment variables: read and turned into a command.
void BM_AddCommandWithEnv(benchmark::State& state) {
  std::string text = R"({"command":"add","target":"web","cmd":"x","env":)" + wide_object(state.range(0)) + "}";
  for (auto _ : state) {
    auto doc = zurno::json::parse_strict(text);
    auto command = zurno::command::Command::from_json(*doc);
    if (!command) state.SkipWithError(command.error().c_str());
    benchmark::DoNotOptimize(command);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_StrictWideObject(benchmark::State& state) { run_strict(state, wide_object(state.range(0))); }
void BM_NlohmannWideObject(benchmark::State& state) { run_nlohmann(state, wide_object(state.range(0))); }
void BM_StrictRecords(benchmark::State& state) { run_strict(state, record_array(state.range(0))); }
void BM_NlohmannRecords(benchmark::State& state) { run_nlohmann(state, record_array(state.range(0))); }

BENCHMARK(BM_StrictWideObject)->RangeMultiplier(10)->Range(1000, 100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannWideObject)->RangeMultiplier(10)->Range(1000, 100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictRecords)->RangeMultiplier(10)->Range(1000, 100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannRecords)->RangeMultiplier(10)->Range(1000, 100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddCommandWithEnv)->Arg(30'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
