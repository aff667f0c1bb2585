#pragma once
// Stopping a whole runner. `stop_runner` asks the runner once to stop (`down` saves its tasks first,
// `quit` does not), waits as long as the runner says its tasks' stops can take, and when it has not
// gone by then kills it together with the processes of its tasks (`kill_runner_and_reap`).
//
// The runner is watched only through its files: while its liveness lock is held it reads as
// starting or running; it counts as stopped once it reads otherwise, or when another runner's
// owner has taken its record. The phases of one stop: *asking* (the first time the runner is seen
// running: one request, 2 s for the whole exchange, never repeated), *waiting* (until the deadline:
// the runner's own bound plus 5 s, or 35 s from the start without one), *killed* (waiting for the
// lock to be released), and the end: stopped, nothing to stop, or an error 5 s after the deadline.
//
// Everything runs in the calling command's task: the waits use the clock's timer, the file reads
// and process calls are short blocking calls made directly. Nothing is shared between calls;
// several clients may stop one runner at once.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "command/command.hpp"
#include "config/runner_identity.hpp"
#include "error/error.hpp"
#include "protocol/message.hpp"
#include "runner/lockfile.hpp"
#include "runtime/clock.hpp"
#include "upgrade/target_binary.hpp"

namespace zurno::cli {

// How often the runner's files are read.
inline constexpr std::chrono::milliseconds kStopPoll{100};
// The whole exchange of the one stop request: connect, hello, request, response.
inline constexpr std::chrono::seconds kStopAskLimit{2};
// Added to the runner's own bound before the kill, and allowed again after the deadline.
inline constexpr std::chrono::seconds kStopGrace{5};
// From the start of a stop to the kill when the runner gave no bound: the longest stop a runner
// allows by default (30 s) plus the grace.
inline constexpr std::chrono::seconds kUnansweredStopDeadline{35};
// The passes of the reap over the runner's session and its tasks' sessions.
inline constexpr int kReapPasses = 8;

// Test setting: when this variable holds a number of milliseconds, it replaces the 35 s of
// `kUnansweredStopDeadline`, so that tests of a wedged runner need not wait that long. Read once
// per process; the default is never changed otherwise.
inline constexpr const char* kStopDeadlineTestVar = "ZURNO_TEST_STOP_DEADLINE_MS";
// `kUnansweredStopDeadline`, or the test setting.
rt::Duration unanswered_stop_deadline();

// Where the kill fallback tells the user what it did (standard error unless a test listens).
using NoteSink = std::function<void(std::string_view)>;
void note_on_stderr(std::string_view text);

// Kills the owner's process when its pid still names the same process (same start time), writes
// "Runner did not stop within {seconds}s; killed pid {pid}." and reaps the processes of the
// runner's session (when it leads one) and of the sessions its tasks lead, in at most 8 passes.
// Errors: "failed to kill pid {}: {}" when SIGKILL fails for another reason than a missing
// process. A failed reap is only reported through `note`.
Result<void> kill_runner_and_reap(const runner::OwnerInfo& owner, uint64_t seconds,
                                  const NoteSink& note = note_on_stderr);

// The reap's passes: `list(pass)` gives the processes to kill (pass 0 to 7, then once more to count
// survivors); each pass kills the listed pids not in `killed` yet, and a pass that kills nobody new
// ends the reap. After 8 passes that each killed somebody new, "{n} task process(es) survived the
// reap." for the pids listed once more that were never killed. A failed listing ends the reap with
// "Failed to reap the runner's tasks: {:#}".
using ReapList = std::function<Result<std::vector<pid_t>>(int pass)>;
void reap_passes(const ReapList& list, const std::function<void(pid_t)>& kill, std::set<pid_t> killed,
                 const NoteSink& note);

// What the stop loop does to the world, so that its decisions can be tested on their own.
class StopIo {
 public:
  virtual ~StopIo() = default;
  virtual Result<runner::RunnerStatus> status() = 0;
  // Removes a dead runner's files.
  virtual Result<void> cleanup() = 0;
  // One exchange with the running runner: its response (success or refusal), or the fault of
  // the exchange. The caller bounds it in time.
  virtual asio::awaitable<Result<protocol::Response>> ask(command::Command command) = 0;
  // The owner a starting runner wrote into its lock file, if it wrote one that reads.
  virtual std::optional<runner::OwnerInfo> starting_owner() = 0;
  virtual Result<void> kill(const runner::OwnerInfo& owner, uint64_t seconds) = 0;
  // The runner's saved-tasks file as it is now; none when there is none or it cannot be read.
  virtual std::optional<upgrade::FileIdentity> saved_tasks() = 0;
};

// Stops the runner of `identity` with `verb` (`Down` or `Quit`). False: no runner was starting or
// running (nothing was sent; a dead runner's leftover files were removed). True: one was, and it
// is gone now. Errors: the files cannot be read or cleaned, "runner is wedged starting up but
// wrote no identity to kill", "failed to kill pid {}: {}", "killed the runner (pid {}), but its
// lock is still held" and "runner did not stop within {}s and published no pid to kill" (both
// caused by the request's failure, if it failed), and "the runner stopped without saving its
// tasks" when a `down` did not save them: caused by the runner's answer when it refused and then
// stopped all the same, or, when its saved-tasks file is not one written since the stop began, by
// "it was killed before writing them" when it had to be killed, or by "it ended without answering"
// when it went otherwise without having answered (each caused in turn by the request's failure, if
// it failed). Only a save can be promised back by `up`.
asio::awaitable<Result<bool>> stop_runner(const config::RunnerIdentity& identity, command::Command::Verb verb);

// Sends the runner the `upgrade` request for `executable` (without starting a runner) and returns
// its result, an object with the new image's `version`. When the request fails and the runner
// then reads as failed, the error is the text of its error file instead of the request's.
asio::awaitable<Result<protocol::Json>> request_upgrade(const config::RunnerIdentity& identity,
                                                        const std::filesystem::path& executable);

// The loop of `stop_runner` over any world and clock; `unanswered_deadline` is the time from the
// start to the kill when the runner gives no bound.
asio::awaitable<Result<bool>> run_stop(StopIo& io, rt::Clock& clock, command::Command::Verb verb,
                                       rt::Duration unanswered_deadline);

}  // namespace zurno::cli
