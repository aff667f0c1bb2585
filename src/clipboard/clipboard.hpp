#pragma once
// The system clipboard of the machine the runner runs on: a yanked text is fed to the platform's
// copy command on its standard input. The command is the first of `pbcopy`, `wl-copy`,
// `xclip -selection clipboard` and `xsel --clipboard --input` found on `PATH`, looked up once
// for the whole process.
//
// Threads: `copy_to_clipboard` only posts a job to the blocking pool and returns; the job starts
// the program, writes the text and leaves the exit to the child reaper (the runner never waits
// for the program). Problems are only logged as warnings (target lib::clipboard); no program
// found is silent.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zurno::clipboard {

struct ClipboardProgram {
  std::string path;  // the executable found on PATH
  std::vector<std::string> args;
  bool operator==(const ClipboardProgram&) const = default;
};

// The first copy command found in the directories of `path_var` (a PATH value), or none.
std::optional<ClipboardProgram> find_clipboard_program(std::string_view path_var);

// The process-wide program, searched on the environment's PATH at the first call; concurrent
// first calls wait for that one search.
const std::optional<ClipboardProgram>& clipboard_program();

// Runs `program` with `text` on its standard input and its output discarded; returns once the
// text is written and the input closed. Blocks: call it on the blocking pool.
void run_clipboard_program(const ClipboardProgram& program, std::string_view text);

// Puts `text` on the system clipboard, on the blocking pool, without waiting.
void copy_to_clipboard(std::string text);

}  // namespace zurno::clipboard
