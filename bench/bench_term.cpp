// Throughput of the terminal emulator on three generated corpora, and the memory a history line
// costs, and copying a screen with a long history.
#include <malloc.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "term/screen.hpp"

namespace {

using zurno::term::Screen;
using zurno::term::ScreenReply;

// Every corpus is generated past this size and then cut back to it, so each benchmark feeds about
// 64 MiB per iteration.
constexpr std::size_t kCorpusBytes = 64u << 20;
// Each iteration feeds its corpus in 64 KiB slices: 64 MiB / 64 KiB = 1024 calls to feed.
constexpr std::size_t kChunk = 64u << 10;

std::string ascii_lines() {
  std::string out;
  out.reserve(kCorpusBytes + 256);
  std::mt19937 rng(1);
  while (out.size() < kCorpusBytes) {
    // Each line is 120 printable characters from space to '~' (32 + 0..94), so with the CRLF it is
    // 122 bytes and fits the 200-column screen without wrapping.
    for (int i = 0; i < 120; ++i) out.push_back(static_cast<char>(' ' + rng() % 95));
    out += "\r\n";
  }
  out.resize(kCorpusBytes);
  return out;
}

std::string dense_sgr() {
  std::string out;
  out.reserve(kCorpusBytes + 256);
  std::mt19937 rng(2);
  int col = 0;
  while (out.size() < kCorpusBytes) {
    out += "\x1b[38;5;" + std::to_string(rng() % 256) + ";48;5;" + std::to_string(rng() % 256) + "m";
    // The character after each colour pair is in '!'..'~', never a space, so every cell carries
    // its own foreground and background.
    out.push_back(static_cast<char>('!' + rng() % 94));
    // A line break comes after 200 characters, the width of the screen used in feed_corpus.
    if (++col == 200) {
      out += "\r\n";
      col = 0;
    }
  }
  out.resize(kCorpusBytes);
  return out;
}

std::string mixed_unicode() {
  static const std::vector<std::string> words = {
      "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97",      // CJK, wide
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",      // CJK, wide
      "e\xCC\x81t\xC3\xA9 na\xC3\xAFve",           // combining and precomposed
      "a\xCC\x8A\xCC\x81o\xCC\x88",                // stacked combining marks
      "\xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8E\x89",  // emoji
      "\xE2\x9D\xA4\xEF\xB8\x8F",                   // emoji with variation selector
      "plain ascii words",
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",  // Cyrillic
  };
  std::string out;
  out.reserve(kCorpusBytes + 256);
  std::mt19937 rng(3);
  while (out.size() < kCorpusBytes) {
    for (int i = 0; i < 12; ++i) {
      out += words[rng() % words.size()];
      out.push_back(' ');
    }
    out += "\r\n";
  }
  // Cut at a character boundary.
  std::size_t n = kCorpusBytes;
  while ((static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
  // The loop steps back over continuation bytes (10xxxxxx): if byte 64 MiB is the second byte of a
  // three-byte CJK character, n moves back one to its lead byte, and the resize drops the partial
  // character.
  out.resize(n);
  return out;
}

void feed_corpus(benchmark::State& state, const std::string& corpus) {
  std::vector<ScreenReply> replies;
  for (auto _ : state) {
    // A fresh screen each iteration makes every iteration start with an empty history and fill it
    // the same way; building the screen is inside the timing.
    Screen screen(50, 200, 10'000);
    // substr clamps the last slice, so a corpus that is not a multiple of kChunk is still fed to
    // its end.
    for (std::size_t i = 0; i < corpus.size(); i += kChunk) {
      screen.feed(std::string_view(corpus).substr(i, kChunk), replies);
      replies.clear();
    }
    // Reading the history size keeps the fed screen observable, so its work is not optimised away.
    benchmark::DoNotOptimize(screen.grid.scrollback_rows());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
}

void BM_AsciiLines(benchmark::State& state) {
  static const std::string corpus = ascii_lines();
  feed_corpus(state, corpus);
}
void BM_DenseSgr(benchmark::State& state) {
  static const std::string corpus = dense_sgr();
  feed_corpus(state, corpus);
}
void BM_MixedUnicode(benchmark::State& state) {
  static const std::string corpus = mixed_unicode();
  feed_corpus(state, corpus);
}

BENCHMARK(BM_AsciiLines)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DenseSgr)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MixedUnicode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Copying a screen with a full history of 10,000 lines, as a task's freeze does before its
// snapshot is written.
void BM_CopyScreenLongHistory(benchmark::State& state) {
  constexpr std::size_t kLines = 10'000;
  std::string text;
  // Each line is about 100 characters plus CRLF; the 50 extra lines fill the 50 visible rows so
  // that the history holds the full 10,000.
  for (std::size_t i = 0; i < kLines + 50; ++i) text += "line " + std::to_string(i) + std::string(94, '.') + "\r\n";
  std::vector<ScreenReply> replies;
  Screen screen(50, 200, kLines);
  screen.feed(text, replies);
  for (auto _ : state) {
    Screen copy = screen;
    benchmark::DoNotOptimize(copy.grid.scrollback_rows());
  }
}
BENCHMARK(BM_CopyScreenLongHistory)->Unit(benchmark::kMicrosecond);

// Heap bytes per history line of 100 ASCII characters on a 200-column screen.
void print_history_line_cost() {
  constexpr std::size_t kLines = 10'000;
  std::string line(100, 'x');
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('!' + i % 90);
  line += "\r\n";
  std::vector<ScreenReply> replies;
  // mallinfo2's uordblks counts heap bytes in use, so the differences below give the screen's own
  // allocation and then the growth from feeding.
  auto before = mallinfo2().uordblks;
  {
    auto* screen = new Screen(50, 200, kLines);
    auto with_screen = mallinfo2().uordblks;
    // The first 50 lines stay on screen; the rest scroll into history until it reaches kLines.
    for (std::size_t i = 0; i < kLines + 50; ++i) screen->feed(line, replies);
    auto after = mallinfo2().uordblks;
    std::printf("history: %zu lines of 100 ASCII characters, %.1f bytes per line (screen itself %zu bytes)\n",
                screen->grid.scrollback_rows(), static_cast<double>(after - with_screen) / screen->grid.scrollback_rows(),
                static_cast<std::size_t>(with_screen - before));
    delete screen;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The line cost is printed before the benchmarks run, on every invocation, whatever filter is
  // given.
  print_history_line_cost();
  benchmark::Initialize(&argc, argv);
  // Arguments the library does not recognise end the program with status 1 before anything is
  // timed.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
