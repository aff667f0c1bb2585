#pragma once
// Readiness of a process task: the log check, which looks for a text in the output line by line
// (`scan_ready_line`), and the ready loop, which polls a tcp port, an http URL, a command or a
// file until the check passes (`ReadyLoop`).
//
// Both belong to one process task and run on its executor. The log check is plain state the task
// feeds each output chunk. A `ReadyLoop` runs as a coroutine of its own; the task waits for it
// with `wait()` (a pure wait, so it may be raced) and destroying the handle cancels it, killing
// a ready command still running.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "config/ready.hpp"
#include "error/error.hpp"
#include "process/process_spec.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "term/vt/scan.hpp"

namespace zurno::task {

inline constexpr std::string_view kReadyLog = "lib::task::ready";

// Bytes of one output line that the log check keeps; the rest of a longer line is not searched.
inline constexpr size_t kReadyLineMax = 4096;

// The log check's state: a scanner of its own, the current line and how much of it was searched.
struct ReadyLine {
  term::vt::Scanner scanner;
  std::string line;
  size_t searched = 0;
  // Set by a find; stays set until the next run resets the check.
  bool found = false;

  // For a new run: empty line, mark 0, scanner in the ground state, nothing found.
  void reset();
  // The current line followed by the scanner's unfinished escape sequence: fed back through
  // `scan_ready_line` it restores an equivalent state.
  std::string pending_bytes() const;
};

// Whether `text` occurs in `line`, searching only from where an occurrence could start that
// earlier searches (up to `searched`) did not see; `searched` becomes the line's length. An empty
// text never matches.
bool log_text_matches(std::string_view line, size_t& searched, std::string_view text);

// Runs the log check over one output chunk: true once, for the chunk in which the text was
// found. False at once when `ready` is not a log check or the text was already found.
bool scan_ready_line(ReadyLine& state, const std::optional<config::ReadySpec>& ready, std::string_view chunk);

// The list form of an argument vector in messages: ["docker", "compose", "stop"].
std::string argv_text(const std::vector<std::string>& argv);

// Whether the head of an http reply carries a 2xx or 3xx status ("HTTP/1.1 301 Moved").
bool http_status_passes(std::string_view head);

// One try of a check, bounded by the try time-out max(interval, 1 s) except for `file`. A
// failure that deserves a warning (a command that cannot start or exits with 127) carries its
// error; every other failure carries none.
struct ReadyTry {
  bool passed = false;
  std::optional<Error> error;
};
asio::awaitable<ReadyTry> ready_try(const config::ReadyCheck& check, rt::Duration try_timeout,
                                    const process::ProcessSpec& spec, std::shared_ptr<rt::Clock> clock);

// Tries the check until it passes, `interval` apart (as configured, not the try time-out), and
// returns then; never returns otherwise. The first command failure of the loop is logged as a
// warning.
asio::awaitable<void> ready_loop(config::ReadyCheck check, rt::Duration interval, process::ProcessSpec spec,
                                 std::shared_ptr<rt::Clock> clock);

// A running ready loop. `wait()` completes once the loop has ended; destroying the handle
// cancels the loop.
class ReadyLoop {
 public:
  ReadyLoop(asio::any_io_executor ex, config::ReadyCheck check, rt::Duration interval, process::ProcessSpec spec,
            std::shared_ptr<rt::Clock> clock);
  ~ReadyLoop();
  ReadyLoop(const ReadyLoop&) = delete;
  ReadyLoop& operator=(const ReadyLoop&) = delete;

  asio::awaitable<void> wait() { return done_.wait(); }
  // True: the check passed; false: the loop ended without passing (it failed); none: running.
  std::optional<bool> poll() {
    if (done_.try_recv()) return true;
    if (done_.is_closed()) return false;
    return std::nullopt;
  }

 private:
  struct Cancel;
  std::shared_ptr<Cancel> cancel_;
  rt::Receiver<bool> done_;
};

}  // namespace zurno::task
