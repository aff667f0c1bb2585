#include "client/stop_runner.hpp"

// g++ 12 misreads asio's coroutine frame allocator inside awaitable_operators (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "logging/logging.hpp"
#include "protocol/rpc.hpp"
#include "runner/proc_info.hpp"
#include "runner/rpc_client.hpp"
#include "upgrade/saved_tasks.hpp"
#include "cli/output.hpp"

namespace zurno::cli {

namespace {

using namespace asio::experimental::awaitable_operators;
using runner::OwnerInfo;
using runner::RunnerStatus;
using Verb = command::Command::Verb;

// A runner's own bound beyond this is read as this; the clock's arithmetic stays far from overflow.
constexpr std::chrono::hours kLongestStopBound{24 * 30};

// A session to reap, named by its leader; `start_time` tells whether a live process with the
// leader's pid is still that leader.
struct Session {
  pid_t sid = 0;
  uint64_t start_time = 0;
};

bool same_process(pid_t pid, uint64_t start_time) {
  auto now = runner::process_start_time(pid);
  return now && *now == start_time;
}

// The sessions whose processes the kill must take with the runner: the runner's own when it leads
// one, and each session led by a child of the runner (a task on a pseudo-terminal leads its own).
// Read while the runner is stopped, so that it cannot start another child meanwhile.
struct ReapPlan {
  std::vector<Session> sessions;
  std::vector<runner::ProcessEntry> children;
};

Result<ReapPlan> plan_reap(const OwnerInfo& owner) {
  ReapPlan plan;
  if (owner.sid == owner.pid) plan.sessions.push_back({pid_t(owner.pid), owner.start_time});
  for (auto& p : TRY(runner::live_processes())) {
    if (p.info.ppid != pid_t(owner.pid)) continue;
    if (p.info.sid == p.pid) plan.sessions.push_back({p.pid, p.info.start_time});
    plan.children.push_back(std::move(p));
  }
  return plan;
}

// The processes of the plan's sessions, and in the first pass its children themselves. A session
// whose leader's pid now names another process is left alone: that number is another session now.
Result<std::vector<pid_t>> reap_targets(const ReapPlan& plan, bool first_pass) {
  std::vector<pid_t> sids;
  for (const Session& s : plan.sessions) {
    auto info = runner::process_start_info(s.sid);
    if (!info || info->start_time == s.start_time) sids.push_back(s.sid);
  }
  auto out = TRY(runner::session_processes(sids, ::getpid()));
  if (first_pass)
    for (const auto& child : plan.children)
      if (same_process(child.pid, child.info.start_time)) out.push_back(child.pid);
  return out;
}

void reap(const OwnerInfo& owner, const Result<ReapPlan>& plan, const NoteSink& note) {
  if (!plan) return note(fmt::format("Failed to reap the runner's tasks: {:#}\n", plan.error()));
  if (plan->sessions.empty() && plan->children.empty()) return;
  reap_passes([&](int pass) { return reap_targets(*plan, pass == 0); }, [](pid_t pid) { ::kill(pid, SIGKILL); },
              {pid_t(owner.pid)}, note);
}

rt::Duration read_unanswered_deadline() {
  const char* text = std::getenv(kStopDeadlineTestVar);
  uint64_t ms = 0;
  if (text && *text) {
    std::string_view v(text);
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
    if (ec == std::errc() && end == v.data() + v.size() && ms <= uint64_t(kUnansweredStopDeadline.count()) * 1000)
      return std::chrono::milliseconds(ms);
  }
  return kUnansweredStopDeadline;
}

uint64_t whole_seconds(rt::Duration d) {
  return uint64_t(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

// The world of a real stop: the runner's files, its socket, and its processes.
class SystemStopIo final : public StopIo {
 public:
  explicit SystemStopIo(const config::RunnerIdentity& identity)
      : identity_(identity), paths_(runner::RunnerPaths::for_runner(identity)) {}

  Result<RunnerStatus> status() override { return runner::runner_status(identity_, paths_); }
  Result<void> cleanup() override {
    TRY(runner::cleanup_runner_files(paths_));
    return {};
  }
  asio::awaitable<Result<protocol::Response>> ask(command::Command command) override {
    // Named values, not temporaries in the co_await: g++ 12 may destroy those twice.
    protocol::RpcRequest request{std::move(command)};
    config::RunnerIdentity identity = identity_;
    runner::ConnectOptions options;
    co_return co_await runner::rpc_exchange(request, identity, false, std::move(options));
  }
  std::optional<OwnerInfo> starting_owner() override { return runner::read_owner_info(paths_.lock); }
  Result<void> kill(const OwnerInfo& owner, uint64_t seconds) override { return kill_runner_and_reap(owner, seconds); }
  std::optional<upgrade::FileIdentity> saved_tasks() override { return upgrade::saved_tasks_identity(identity_); }

 private:
  config::RunnerIdentity identity_;
  runner::RunnerPaths paths_;
};

// One stop in progress.
struct StopState {
  rt::Instant start;
  rt::Instant deadline;             // when to kill
  std::optional<OwnerInfo> asked;   // the running runner that was sent the command
  std::optional<Error> quit_error;  // the last failure of asking: the cause of a later error
  std::optional<Error> refused;     // the runner's own error answer
  std::optional<uint32_t> killed;   // the pid the kill was aimed at
  // Of a `down`: the saved-tasks file before the runner was asked; the save writes another.
  std::optional<upgrade::FileIdentity> saved_before;

  uint64_t bound_seconds() const { return whole_seconds(deadline - start); }
};

// Sends the command once and takes the runner's bound from its answer.
asio::awaitable<void> ask_once(StopIo& io, rt::Clock& clock, Verb verb, StopState& st) {
  // Racing the exchange with the timer drops what the exchange had read when time runs out, which
  // is what giving up means here.
  auto command = command::Command::plain(verb);
  auto answer = co_await (io.ask(std::move(command)) || clock.sleep_for(kStopAskLimit));
  if (answer.index() == 1) {
    st.quit_error = Error(fmt::format("Quit request timed out after {}s", kStopAskLimit.count()));
    co_return;
  }
  auto& response = std::get<0>(answer);
  if (!response) {
    st.quit_error = std::move(response.error());
    co_return;
  }
  if (response->error) {
    st.refused = Error(response->error->text());
    st.quit_error = st.refused;
    co_return;
  }
  auto quit = protocol::QuitResult::from_value(response->result.value_or(protocol::Json()));
  if (!quit) {
    st.quit_error = std::move(quit.error());
    co_return;
  }
  auto bound = std::min<uint64_t>(quit->stop_within_ms,
                                  uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(kLongestStopBound).count()));
  st.deadline = clock.now() + std::chrono::milliseconds(bound) + kStopGrace;
}

// The runner is gone: stopped, unless a `down` did not save its tasks. A runner that refused to
// said so, and one that answered is trusted. One that never answered this client, or that it
// killed, may have ended before it wrote them (killed by this client, another one or anybody),
// which only its file tells.
Result<bool> gone(StopIo& io, Verb verb, const StopState& st) {
  if (verb != Verb::Down) return true;
  const char* const kNotSaved = "the runner stopped without saving its tasks";
  if (st.refused) return fail(st.refused->context(kNotSaved));
  if (!st.killed && !st.quit_error) return true;
  auto saved = io.saved_tasks();
  if (saved && saved != st.saved_before) return true;
  const char* const why_text = st.killed ? "it was killed before writing them" : "it ended without answering";
  Error why = st.quit_error ? st.quit_error->context(why_text) : Error(why_text);
  return fail(std::move(why).context(kNotSaved));
}

}  // namespace

void note_on_stderr(std::string_view text) { log_err(print_err(text)); }

rt::Duration unanswered_stop_deadline() {
  static const rt::Duration deadline = read_unanswered_deadline();
  return deadline;
}

void reap_passes(const ReapList& list, const std::function<void(pid_t)>& kill, std::set<pid_t> killed,
                 const NoteSink& note) {
  auto failed = [&](const Error& e) { note(fmt::format("Failed to reap the runner's tasks: {:#}\n", e)); };
  for (int pass = 0; pass < kReapPasses; ++pass) {
    auto listed = list(pass);
    if (!listed) return failed(listed.error());
    bool any = false;
    for (pid_t pid : *listed) {
      if (!killed.insert(pid).second) continue;
      kill(pid);
      any = true;
    }
    if (!any) return;
  }
  auto listed = list(kReapPasses);
  if (!listed) return failed(listed.error());
  auto left = std::count_if(listed->begin(), listed->end(), [&](pid_t pid) { return !killed.contains(pid); });
  if (left != 0) note(fmt::format("{} task process(es) survived the reap.\n", left));
}

Result<void> kill_runner_and_reap(const OwnerInfo& owner, uint64_t seconds, const NoteSink& note) {
  const auto pid = pid_t(owner.pid);
  if (!same_process(pid, owner.start_time)) return {};
  // Held still, the runner cannot start a task between the listing of its children and its death.
  ::kill(pid, SIGSTOP);
  auto plan = plan_reap(owner);
  if (::kill(pid, SIGKILL) != 0) {
    if (errno == ESRCH) return {};
    return failf("failed to kill pid {}: {}", pid, Error::os(errno));
  }
  note(fmt::format("Runner did not stop within {}s; killed pid {}.\n", seconds, pid));
  reap(owner, plan, note);
  return {};
}

asio::awaitable<Result<bool>> run_stop(StopIo& io, rt::Clock& clock, Verb verb, rt::Duration unanswered_deadline) {
  auto first = CO_TRY(io.status());
  if (first.is<RunnerStatus::Absent>()) co_return false;
  if (first.is<RunnerStatus::Stale>() || first.is<RunnerStatus::Failed>()) {
    CO_TRY(io.cleanup());
    co_return false;
  }
  StopState st;
  if (verb == Verb::Down) st.saved_before = io.saved_tasks();
  st.start = clock.now();
  st.deadline = st.start + unanswered_deadline;
  for (;;) {
    auto status = CO_TRY(io.status());
    if (status.is<RunnerStatus::Absent>()) co_return gone(io, verb, st);
    if (status.is<RunnerStatus::Stale>() || status.is<RunnerStatus::Failed>()) {
      CO_TRY(io.cleanup());
      co_return gone(io, verb, st);
    }
    std::optional<OwnerInfo> target;
    if (const auto* running = status.get<RunnerStatus::Running>()) {
      const OwnerInfo& owner = running->record.owner;
      if (!st.asked) {
        st.asked = owner;
        co_await ask_once(io, clock, verb, st);
      } else if (*st.asked != owner) {
        // Another runner has taken this one's place.
        co_return gone(io, verb, st);
      }
      target = owner;
    } else if (!st.killed && clock.now() >= st.deadline) {
      // Starting: never asked; killed by the owner in its lock file once the deadline passes.
      target = io.starting_owner();
      if (!target) co_return fail("runner is wedged starting up but wrote no identity to kill");
    }
    if (target && !st.killed && clock.now() >= st.deadline) {
      CO_TRY(io.kill(*target, st.bound_seconds()));
      st.killed = target->pid;
    }
    if (clock.now() >= st.deadline + kStopGrace) {
      Error error(st.killed ? fmt::format("killed the runner (pid {}), but its lock is still held", *st.killed)
                            : fmt::format("runner did not stop within {}s and published no pid to kill",
                                          st.bound_seconds()));
      if (st.quit_error) error = st.quit_error->context(error.message());
      co_return fail(std::move(error));
    }
    co_await clock.sleep_for(kStopPoll);
  }
}

asio::awaitable<Result<bool>> stop_runner(const config::RunnerIdentity& identity, Verb verb) {
  SystemStopIo io(identity);
  auto clock = rt::system_clock();
  co_return co_await run_stop(io, *clock, verb, unanswered_stop_deadline());
}

asio::awaitable<Result<protocol::Json>> request_upgrade(const config::RunnerIdentity& identity,
                                                        const std::filesystem::path& executable) {
  protocol::RpcRequest request{protocol::UpgradeParams{executable.string()}};
  runner::ConnectOptions options;  // named: g++ 12 may destroy temporaries in a co_await twice
  auto reply = co_await runner::rpc_call(request, identity, false, std::move(options));
  if (reply) co_return reply;
  // A resume that failed has ended the runner; its error file says why better than the lost
  // connection does.
  auto probed = CO_TRY(probe_runner(identity));
  if (const auto* failed = probed.status.get<runner::RunnerStatus::Failed>()) co_return fail(failed->error);
  co_return reply;
}

}  // namespace zurno::cli
