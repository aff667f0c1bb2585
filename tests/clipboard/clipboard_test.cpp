/*
 * Tests finding a clipboard copy program along a PATH string and running it with text on its
 * standard input. The lookup test fills two directories with shell stubs and shows the order: a
 * better command name wins in any directory, directory order breaks ties for one name, and
 * non-executable files and directories are skipped. The run tests use a fixture built on
 * ReaperTest whose stub copies its input to a file, polling with eventually until the file
 * appears. Log captures check which warnings a failed or cut-short run leaves.
 */
#include "clipboard/clipboard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "logging/logging.hpp"
#include "process/process_fixture.hpp"
#include "support/temp_env.hpp"

namespace zurno::clipboard {
namespace {

namespace fs = std::filesystem;
using process::testing::ReaperTest;

// Permissions are set last, after the write, because they decide whether the lookup treats the
// stub as runnable.
void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

// kPlain lacks the execute bit, so a stub written with it shows that a file that can't run is
// skipped.
constexpr auto kExecutable = fs::perms::owner_all;
constexpr auto kPlain = fs::perms::owner_read | fs::perms::owner_write;

// Returns std::nullopt when the file can't be opened, so a missing file stays distinct from an
// empty one.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A substring match, so the check does not depend on the prefix the logger puts on each line.
bool any_line_has(const logging::Capture& log, std::string_view text) {
  for (const auto& line : log.lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(FindClipboardProgram, FirstOfTheKnownCommandsOnPath) {
  testing::TempEnv env;
  const fs::path a = env.root() / "a", b = env.root() / "b";
  struct Case {
    const char* name;
    std::vector<std::pair<fs::path, fs::perms>> files;
    std::optional<ClipboardProgram> want;
  };
  const Case cases[] = {
      {"nothing on the path", {}, std::nullopt},
      {"xsel with its arguments", {{a / "xsel", kExecutable}},
       ClipboardProgram{(a / "xsel").string(), {"--clipboard", "--input"}}},
      {"xclip with its arguments", {{b / "xclip", kExecutable}},
       ClipboardProgram{(b / "xclip").string(), {"-selection", "clipboard"}}},
      {"pbcopy before the others, wherever it is", {{a / "wl-copy", kExecutable}, {b / "pbcopy", kExecutable}},
       ClipboardProgram{(b / "pbcopy").string(), {}}},
      {"the first directory wins for one command", {{a / "pbcopy", kExecutable}, {b / "pbcopy", kExecutable}},
       ClipboardProgram{(a / "pbcopy").string(), {}}},
      {"a file that can't run is skipped", {{a / "pbcopy", kPlain}, {b / "wl-copy", kExecutable}},
       ClipboardProgram{(b / "wl-copy").string(), {}}},
  };
  // Both directories are emptied and made again for each case so that stubs from an earlier case
  // can't change the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(a);
    fs::remove_all(b);
    fs::create_directories(a);
    fs::create_directories(b);
    for (const auto& [path, perms] : c.files) write_file(path, "#!/bin/sh\n", perms);
    // The PATH string lists a before b, joined by ':'.
    EXPECT_EQ(find_clipboard_program(a.string() + ":" + b.string()), c.want);
  }
  fs::remove_all(a);
  fs::create_directories(a / "pbcopy");  // a directory is not a program
  EXPECT_EQ(find_clipboard_program(a.string()), std::nullopt);
}

class ClipboardTest : public ReaperTest {
 protected:
  testing::TempEnv env;
  fs::path out = env.root() / "out.txt";

  // A copy command that records its input (complete once `out` appears).
  fs::path recorder() {
    fs::path p = env.root() / "bin" / "pbcopy";
    // cat writes to a .tmp file and mv renames it, so `out` never exists half-written; the single
    // quotes keep the shell from splitting the paths.
    write_file(p, "#!/bin/sh\n/bin/cat > '" + out.string() + ".tmp' && /bin/mv '" + out.string() + ".tmp' '" +
                      out.string() + "'\n",
               kExecutable);
    return p;
  }
  std::optional<std::string> recorded() {
    // Yields std::nullopt if `out` never appears within the polling window.
    if (!eventually([&] { return fs::exists(out); })) return std::nullopt;
    return read_file(out);
  }
};

TEST_F(ClipboardTest, TheProgramGetsTheTextOnItsInput) {
  const ClipboardProgram program{recorder().string(), {}};
  logging::Capture log(logging::Level::Debug);
  // The text holds multibyte UTF-8 bytes to show they reach the program unchanged; a Debug-level
  // capture that stays empty shows a good run logs nothing.
  std::string text = "first line\nsecond \xe4\xb8\xad\n";
  run_clipboard_program(program, text);
  EXPECT_EQ(recorded(), text);
  EXPECT_TRUE(log.lines().empty());

  // Removing `out` makes the next recorded() wait for the new run instead of reading the old
  // result.
  fs::remove(out);
  run_clipboard_program(program, "");  // an empty text still runs the program
  EXPECT_EQ(recorded(), "");
}

TEST_F(ClipboardTest, AProgramThatQuitsEarlyIsReapedAndTheRunnerGoesOn) {
  fs::path pid_file = env.root() / "pid";
  fs::path p = env.root() / "bin" / "pbcopy";
  // The stub exits without reading its input and leaves its pid behind for the reaping check.
  write_file(p, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\n", kExecutable);
  logging::Capture log(logging::Level::Warn);
  // More than a pipe holds: the write runs into the closed pipe instead of ending the process.
  run_clipboard_program(ClipboardProgram{p.string(), {}}, std::string(1 << 20, 'x'));
  EXPECT_TRUE(any_line_has(log, "Failed to write into copy process: Broken pipe (os error 32)"));
  // Waiting for the trailing newline keeps std::stoi from reading a pid that is only partly
  // written.
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && read_file(pid_file).value_or("").ends_with("\n"); }));
  pid_t pid = std::stoi(*read_file(pid_file));
  // Reaped: not even a zombie is left.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

TEST_F(ClipboardTest, AProgramThatCannotStartIsAWarning) {
  logging::Capture log(logging::Level::Warn);
  run_clipboard_program(ClipboardProgram{(env.root() / "missing").string(), {}}, "text");
  EXPECT_TRUE(any_line_has(log, "Copying error: No such file or directory"));
}

TEST_F(ClipboardTest, CopyToClipboardRunsTheCommandFoundOnPath) {
  // PATH is saved so it can be restored right after the lookup, leaving later tests in this
  // process unaffected.
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  recorder();
  ::setenv("PATH", (env.root() / "bin").c_str(), 1);
  const auto& program = clipboard_program();
  ::setenv("PATH", saved.c_str(), 1);
  // The lookup happens once per process: only a fresh process can check what it found.
  if (!program || program->path != (env.root() / "bin" / "pbcopy").string())
    GTEST_SKIP() << "the clipboard program was looked up earlier in this process";
  // Uses the program found by the cached lookup, which the check above has shown is the recorder.
  copy_to_clipboard("yanked");
  EXPECT_EQ(recorded(), "yanked");
}

}  // namespace
}  // namespace zurno::clipboard
