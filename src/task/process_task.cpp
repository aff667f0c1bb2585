#include "task/process_task.hpp"

#include <signal.h>

#include <array>
#include <span>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "error/error.hpp"
#include "task/shared_screen.hpp"
#include "task/task_screen.hpp"
#include "logging/logging.hpp"
#include "process/unix_process.hpp"
#include "process/unix_processes_waiter.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "task/child_input.hpp"
#include "task/logger.hpp"
#include "task/process_task_record.hpp"
#include "task/ready.hpp"
#include "term/screen_record.hpp"

namespace zurno::task {

namespace {

using kernel::ExitInfo;
using kernel::KernelMsg;
using kernel::TaskMsg;

constexpr uint16_t kDefaultRows = 24;
constexpr uint16_t kDefaultCols = 80;
// Output is read into a buffer of kReadBuf bytes, made at the first read; while the buffer fills
// and more waits, it grows up to kMaxReadBuf, so a task that prints without pause goes through the
// screen and its log in large chunks (a pty hands out at most a few KiB per read).
constexpr size_t kReadBuf = 8192;
constexpr size_t kMaxReadBuf = 64 << 10;
// Takes in a row before a task gives way to the runner's other tasks.
constexpr int kTakeBudget = 16;

constexpr std::array<int, cfg::kSignalCount> kSignalNumbers = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,    SIGKILL, SIGUSR1,
    SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGCHLD, SIGCONT, SIGSTOP,   SIGTSTP, SIGTTIN,
    SIGTTOU, SIGURG,  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGWINCH, SIGSYS,
};

// What the registration carries to the spawner.
struct ProcessTaskBox {
  ProcessTaskEnv env;
  process::ProcessSpec process;
  std::optional<LogSpec> log;
  std::optional<ReadySpec> ready;
  rt::Duration stop_timeout{};
  StopMethod stop;
  uint64_t scrollback_len = 0;
  uint64_t mouse_scroll_speed = 0;
  bool job = false;
  bool pinned = false;
  kernel::Restart restart = kernel::Restart::Never;
  std::optional<kernel::TaskKey> key;
  std::optional<AdoptInfo> adopt;
  kernel::ScreenHandle screen;
};

// What a task writes of itself when it freezes, but for its running child.
snapshot::ProcessTask box_record(const ProcessTaskBox& box) {
  snapshot::ProcessTask r;
  r.spec = spec_record(box.process);
  r.stop = stop_record(box.stop);
  if (box.log) r.log = log_record(*box.log);
  if (box.ready) {
    if (const auto* l = std::get_if<config::ReadyLog>(&box.ready->kind)) r.ready_log = l->text;
    if (const auto* p = std::get_if<ReadyProbe>(&box.ready->kind)) r.ready_probe = probe_record(*p);
  }
  r.scrollback_len = box.scrollback_len;
  r.mouse_scroll_speed = box.mouse_scroll_speed;
  if (auto s = box.screen->read()) r.screen = *s;
  return r;
}

void report_frozen(const kernel::KernelSender& k, snapshot::ProcessTask record, uint64_t generation) {
  auto rec = std::make_shared<const snapshot::ProcessTask>(std::move(record));
  k.send(KernelMsg::TaskFrozen{snapshot::TaskKind::of_process(std::move(rec)), generation});
}

// Answers a message to a task that has no run and so no child; false when it needs the run.
bool answer_without_run(const TaskMsg& msg, const ProcessTaskBox& box, const kernel::KernelSender& k, bool& frozen) {
  if (const auto* f = std::get_if<TaskMsg::Freeze>(&msg.v)) {
    frozen = true;
    report_frozen(k, box_record(box), f->generation);
    return true;
  }
  if (msg.is<TaskMsg::Thaw>()) {
    frozen = false;
    return true;
  }
  return msg.is<TaskMsg::Stop>() || msg.is<TaskMsg::Kill>();
}

class Run {
 public:
  // `first`, when given, is the message that made the run, taken from the mailbox already;
  // `frozen` is the state the task was left in by the messages answered before.
  Run(ProcessTaskBox box, kernel::KernelSender k, rt::Receiver<TaskMsg> mailbox, kernel::TaskId id,
      std::optional<TaskMsg> first, bool frozen)
      : box_(std::move(box)),
        k_(std::move(k)),
        mailbox_(std::move(mailbox)),
        id_(id),
        screen_(box_.screen, id, box_.mouse_scroll_speed),
        frozen_(frozen),
        taken_msg_(std::move(first)) {
    if (const auto* s = std::get_if<StopSignal>(&box_.stop.value)) kill_group_ = s->group;
  }

  asio::awaitable<void> run();

 private:
  enum Source { Mailbox, Output, ExitChan, ReadyDone, Grace };

  bool reading() const { return child_ && !stdout_eof_ && !frozen_; }
  // Takes from one source without blocking; false when it had nothing. What needs handling is
  // left in `taken_msg_` or `taken_bytes_`; `closed_` is set when the mailbox is closed.
  bool take(Source s);

  asio::awaitable<void> on_output(size_t n);
  asio::awaitable<void> on_message(TaskMsg msg);
  asio::awaitable<void> start();
  asio::awaitable<void> stop();
  void kill();
  void signal_child(int sig, bool group);
  void duplicate(std::string label);
  asio::awaitable<void> freeze(uint64_t generation);
  // Returns once every output subscriber has everything fed so far (the log, in its file).
  asio::awaitable<void> flush_outputs();
  void adopt(AdoptInfo info);
  void end_of_grace();

  void report(KernelMsg msg) const { k_.send(std::move(msg)); }
  void start_ready_loop();
  void set_ready() {
    ready_sent_ = true;
    report(KernelMsg::Ready{});
  }
  asio::awaitable<void> choose_log();
  void use_logger(std::string path, bool append);
  snapshot::ProcessTask record() const;

  ProcessTaskBox box_;
  kernel::KernelSender k_;
  rt::Receiver<TaskMsg> mailbox_;
  kernel::TaskId id_;
  kernel::TaskScreen screen_;
  std::vector<kernel::ChildInput> child_input_;
  std::optional<process::PtyChild> child_;
  bool kill_group_ = true;  // false only for a signal stop without the group
  ReadyLine ready_line_;
  std::optional<std::string> log_path_;
  uint64_t log_output_id_ = 0;
  std::optional<rt::Receiver<ExitInfo>> exit_rx_;
  std::optional<ExitInfo> exit_;
  bool stdout_eof_ = false;  // the current run's output has ended
  bool ready_sent_ = false;  // the current run reported Ready
  bool stop_sent_ = false;   // a stop or kill reached the current run
  bool frozen_ = false;      // no output is read while set
  bool closed_ = false;      // the mailbox is closed: the task ends
  std::unique_ptr<ReadyLoop> ready_loop_;
  std::optional<rt::Instant> grace_until_;
  std::vector<char> read_buf_;
  std::optional<TaskMsg> taken_msg_;
  size_t taken_bytes_ = 0;
  int budget_ = kTakeBudget;  // takes left before the loop gives way
  rt::SelectOrder order_ = rt::SelectOrder::random();
};

// The run the next message needs, made with it; null when there is none or it was answered
// without a run (`frozen` is then the state it left the task in).
std::unique_ptr<Run> run_for_next(ProcessTaskBox& box, kernel::KernelSender& k, rt::Receiver<TaskMsg>& rx,
                                  kernel::TaskId id, bool& frozen) {
  auto msg = rx.try_recv();
  if (!msg || answer_without_run(*msg, box, k, frozen)) return nullptr;
  return std::make_unique<Run>(std::move(box), std::move(k), std::move(rx), id, std::move(msg), frozen);
}

asio::awaitable<void> Run::run() {
  ready_line_.reset();
  if (box_.adopt) adopt(std::move(*box_.adopt));
  box_.adopt.reset();
  if (taken_msg_) {
    auto msg = std::move(*taken_msg_);
    taken_msg_.reset();
    co_await on_message(std::move(msg));
  }
  for (;;) {
    if (stdout_eof_ && exit_) {
      if (child_) {
        child_.reset();
        grace_until_.reset();
        read_buf_ = std::vector<char>();  // the next run reads into a new one; a task at rest holds none
        // Whoever sees the exit finds the whole output in the log.
        co_await flush_outputs();
        report(KernelMsg::Exited{*exit_});
      }
    } else if (exit_ && child_ && !grace_until_ && !frozen_) {
      // Not while frozen: the output is unread on purpose, and the child may be handed over.
      grace_until_ = box_.env.clock->now() + kOutputGrace;
    }
    // Takes from the first source that has something, from a random start so that no source is
    // favoured, waiting on the live ones (most of the time just the mailbox and the output) when
    // none has.
    bool waited = false;
    auto take_from = [this](Source s) {
      return [this, s]() -> std::optional<Source> { return take(s) ? std::optional(s) : std::nullopt; };
    };
    co_await rt::select(
        order_,
        rt::source(take_from(Mailbox),
                   [this, &waited] {
                     waited = true;
                     return mailbox_.wait();
                   }),
        rt::source(take_from(Output), [this] { return child_->wait_readable(); }, reading()),
        rt::source(take_from(ExitChan), [this] { return exit_rx_->wait(); }, exit_rx_.has_value()),
        rt::source(take_from(ReadyDone), [this] { return ready_loop_->wait(); }, ready_loop_ != nullptr),
        rt::source(take_from(Grace), [this] { return box_.env.clock->sleep_until(*grace_until_); },
                   grace_until_.has_value()));
    if (waited) budget_ = kTakeBudget;
    if (closed_) co_return;
    if (taken_bytes_ > 0) {
      co_await on_output(std::exchange(taken_bytes_, 0));
    } else if (taken_msg_) {
      auto msg = std::move(*taken_msg_);
      taken_msg_.reset();
      co_await on_message(std::move(msg));
    }
    if (--budget_ == 0) {
      // Taking never suspends, and a child that prints without pause keeps its terminal readable:
      // give way now and then, so that attached sessions and the rest of the runner get to run.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      budget_ = kTakeBudget;
    }
  }
}

bool Run::take(Source s) {
  switch (s) {
    case Mailbox: {
      if (auto msg = mailbox_.try_recv()) {
        taken_msg_.emplace(std::move(*msg));
        return true;
      }
      if (mailbox_.is_closed()) {
        closed_ = true;
        return true;
      }
      return false;
    }
    case Output: {
      if (!reading()) return false;
      if (read_buf_.empty()) read_buf_.resize(kReadBuf);
      size_t filled = 0;
      for (;;) {
        auto got = child_->try_read(std::span(read_buf_).subspan(filled));
        if (!got) {
          ZLOG_WARN(kProcessTaskLog, "Process read error: {}", got.error());
          stdout_eof_ = true;
          break;
        }
        if (!*got) break;  // nothing more waits
        if (**got == 0) {
          stdout_eof_ = true;
          break;
        }
        filled += **got;
        if (filled < read_buf_.size()) continue;
        if (read_buf_.size() >= kMaxReadBuf) break;
        read_buf_.resize(std::min(read_buf_.size() * 2, kMaxReadBuf));
      }
      if (filled == 0 && !stdout_eof_) return false;
      taken_bytes_ = filled;
      return true;
    }
    case ExitChan: {
      if (!exit_rx_) return false;
      if (auto e = exit_rx_->try_recv()) {
        ready_loop_.reset();
        exit_ = *e;
        exit_rx_.reset();
        return true;
      }
      if (exit_rx_->is_closed()) {
        exit_rx_.reset();
        return true;
      }
      return false;
    }
    case ReadyDone: {
      if (!ready_loop_) return false;
      auto done = ready_loop_->poll();
      if (!done) return false;
      ready_loop_.reset();
      if (*done) set_ready();
      return true;
    }
    case Grace: {
      if (!grace_until_ || box_.env.clock->now() < *grace_until_) return false;
      end_of_grace();
      return true;
    }
  }
  return false;
}

void Run::end_of_grace() {
  grace_until_.reset();
  if (!child_ || stdout_eof_) return;
  // The child is gone but something it left holds the terminal. The group still has members, so
  // its id is still theirs.
  ZLOG_DEBUG(kProcessTaskLog, "Output of {} did not end after its exit; killing its process group",
             kernel::debug_form(id_));
  log_err(process::kill_pid(child_->pid(), SIGKILL, true));
  stdout_eof_ = true;
}

asio::awaitable<void> Run::on_output(size_t n) {
  std::string_view chunk(read_buf_.data(), n);
  if (scan_ready_line(ready_line_, box_.ready, chunk) && !ready_sent_) set_ready();
  co_await screen_.feed(chunk, child_input_);
  co_await write_input_events(child_ ? &*child_ : nullptr, *box_.screen, child_input_);
}

asio::awaitable<void> Run::on_message(TaskMsg msg) {
  if (msg.is<TaskMsg::Start>()) {
    co_await start();
  } else if (msg.is<TaskMsg::Stop>()) {
    co_await stop();
  } else if (msg.is<TaskMsg::Kill>()) {
    kill();
  } else if (auto* d = msg.get<TaskMsg::Duplicate>()) {
    duplicate(std::move(d->label));
  } else if (auto* t = msg.get<TaskMsg::ToTask>()) {
    if (auto* input = t->value.get<kernel::ScreenInput>()) {
      screen_.handle_input(std::move(*input), child_input_);
      co_await write_input_events(child_ ? &*child_ : nullptr, *box_.screen, child_input_);
    } else {
      ZLOG_ERROR(kProcessTaskLog, "ProcessTask received unknown Msg");
    }
  } else if (auto* f = msg.get<TaskMsg::Freeze>()) {
    co_await freeze(f->generation);
  } else if (msg.is<TaskMsg::Thaw>()) {
    frozen_ = false;
    grace_until_.reset();  // the output may flow again: a full grace from now
    if (child_) start_ready_loop();
  }
}

asio::awaitable<void> Run::start() {
  if (child_) co_return;
  uint16_t rows = kDefaultRows, cols = kDefaultCols;
  if (auto s = box_.screen->read()) std::tie(rows, cols) = s->size();
  if (auto s = box_.screen->write()) *s = term::Screen(rows, cols, box_.scrollback_len);
  auto channel = rt::unbounded<ExitInfo>();  // not a structured binding: see freeze
  // A spawn waits for the child's exec, which a slow file system can hold up: not on the loop.
  // (In an optional because the pool's result must have an empty state.)
  auto outcome = co_await rt::blocking_pool().run([&]() {
    return std::optional(process::spawn_pty(box_.env.ex, box_.process, rows, cols,
                                            process::exit_channel_listener(std::move(channel.first))));
  });
  auto spawned = std::move(*outcome);
  if (!spawned) {
    ZLOG_WARN(kProcessTaskLog, "Process spawn error: {:#}", spawned.error());
    report(KernelMsg::Exited{ExitInfo{}});
    std::string line = fmt::format("\x1b[31mCannot start `{}`: {}\x1b[0m\r\n", box_.process.prog,
                                   spawned.error().chain().back());
    co_await screen_.feed(line, child_input_);
    child_input_.clear();
    co_return;
  }
  report(KernelMsg::Started{});
  child_.emplace(std::move(*spawned));
  child_->set_kill_group(kill_group_);
  exit_rx_.emplace(std::move(channel.second));
  exit_.reset();
  stdout_eof_ = ready_sent_ = stop_sent_ = false;
  grace_until_.reset();
  ready_line_.reset();
  start_ready_loop();
  co_await choose_log();
}

asio::awaitable<void> Run::stop() {
  ready_loop_.reset();
  stop_sent_ = true;
  if (!child_) co_return;
  if (const auto* s = std::get_if<StopSignal>(&box_.stop.value)) {
    signal_child(signal_number(s->sig), s->group);
  } else if (const auto* keys = std::get_if<StopKeys>(&box_.stop.value)) {
    co_await write_keys(&*child_, *box_.screen, keys->keys);
  } else {
    const auto& argv = std::get<StopCmd>(box_.stop.value).argv;
    auto text = argv_text(argv);
    // Off the loop, as the task's own spawn: it waits for the command's exec.
    auto pid = co_await rt::blocking_pool().run(
        [&] { return process::spawn_plain(argv, box_.process, process::stop_command_listener(text)); });
    if (!pid) ZLOG_WARN(kProcessTaskLog, "Stop command {} cannot run: {}", text, pid.error());
  }
}

void Run::kill() {
  ready_loop_.reset();
  stop_sent_ = true;
  if (child_) signal_child(SIGKILL, kill_group_);
}

void Run::signal_child(int sig, bool group) {
  // Once the exit is in, the pid is free for reuse: only the group, which still holds the id
  // while it has members, may be signalled.
  if (exit_ && !group) return;
  log_err(process::kill_pid(child_->pid(), sig, group));
}

asio::awaitable<void> await_duplicate_reply(rt::ReplyReceiver<kernel::RegisterResult> rx) {
  auto r = co_await rx.recv();
  if (r && !*r) ZLOG_WARN(kProcessTaskLog, "Duplicate failed: {}", r->error().message());
}

void Run::duplicate(std::string label) {
  kernel::TaskId id = k_.next_id();
  kernel::TaskKey key;
  std::string path = box_.key ? fmt::format("{}_{}", box_.key->path.str(), id.value) : std::to_string(id.value);
  if (box_.key) key.space = box_.key->space;
  auto parsed = kernel::TaskPath::parse_owned(path);
  if (!parsed) {
    ZLOG_WARN(kProcessTaskLog, "Duplicate failed: {}", parsed.error());
    return;
  }
  key.path = std::move(*parsed);
  ProcessTaskSpec spec;
  spec.process = box_.process;
  spec.stop = box_.stop;
  spec.stop_timeout = box_.stop_timeout;
  spec.ready = box_.ready;
  spec.scrollback_len = box_.scrollback_len;
  spec.mouse_scroll_speed = box_.mouse_scroll_speed;
  spec.job = box_.job;
  spec.restart = box_.restart;
  spec.label = std::move(label);
  spec.pinned = true;
  auto add = new_process_task(box_.env, id, std::move(key), std::move(spec));
  add.reg.after = id_;
  auto reply = k_.add_task(add.id, std::move(add.reg), std::move(add.spawner));
  rt::spawn_detached(box_.env.ex, await_duplicate_reply(std::move(reply)), "duplicate reply");
}

asio::awaitable<void> Run::freeze(uint64_t generation) {
  if (exit_rx_) {
    if (auto e = exit_rx_->try_recv()) {
      exit_ = *e;
      exit_rx_.reset();
    }
  }
  // Everything sent to the log before the freeze is in the file before the record is made.
  co_await flush_outputs();
  frozen_ = true;
  ready_loop_.reset();
  grace_until_.reset();
  report_frozen(k_, record(), generation);
}

asio::awaitable<void> Run::flush_outputs() {
  // An index loop with named values: g++ 12 mishandles structured bindings and temporaries
  // across co_await.
  auto outputs = screen_.outputs();
  for (size_t i = 0; i < outputs.size(); ++i) {
    auto cell = rt::oneshot<bool>();
    kernel::OutputItem flush{kernel::OutputItem::Flush{std::move(cell.first)}};
    bool sent = co_await outputs[i].second.send(std::move(flush));
    if (sent) co_await cell.second.recv();
  }
}

snapshot::ProcessTask Run::record() const {
  snapshot::ProcessTask r = box_record(box_);
  if (child_) {
    snapshot::Instance in;
    in.pid = child_->pid();
    in.master_fd = child_->master_fd();
    in.exit = exit_;
    in.stdout_eof = stdout_eof_;
    in.ready_sent = ready_sent_;
    in.ready_line = term::base64_encode(ready_line_.pending_bytes());
    in.log_path = log_path_;
    // A stop counts only while it still decides something: an unready run with a check.
    in.stop_sent = stop_sent_ && !exit_ && box_.ready && !ready_sent_;
    r.instance = std::move(in);
  }
  return r;
}

void Run::adopt(AdoptInfo info) {
  auto adopted = process::adopt_pty(box_.env.ex, info.pid, info.master_fd);
  if (!adopted) {
    ZLOG_ERROR(kProcessTaskLog, "Failed to adopt child {}: {}", info.pid, adopted.error());
    report(KernelMsg::Exited{ExitInfo{}});
    return;
  }
  if (!info.exit) {
    auto [tx, rx] = rt::unbounded<ExitInfo>();
    process::UnixProcessWaiter::on_exit(info.pid, 0, process::exit_channel_listener(std::move(tx)));
    exit_rx_.emplace(std::move(rx));
  }
  child_.emplace(std::move(*adopted));
  child_->set_kill_group(kill_group_);
  exit_ = info.exit;
  stdout_eof_ = info.stdout_eof;
  ready_sent_ = info.ready_sent;
  stop_sent_ = info.stop_sent;
  auto line = term::base64_decode(info.ready_line);
  if (scan_ready_line(ready_line_, box_.ready, line ? *line : std::string()) && !ready_sent_) set_ready();
  start_ready_loop();
  if (info.log_path) use_logger(*info.log_path, true);
}

void Run::start_ready_loop() {
  ready_loop_.reset();
  if (!box_.ready || ready_sent_ || stop_sent_ || exit_) return;
  const auto* probe = std::get_if<ReadyProbe>(&box_.ready->kind);
  if (!probe) return;
  ready_loop_ = std::make_unique<ReadyLoop>(box_.env.ex, probe->check, probe->interval, box_.process, box_.env.clock);
}

asio::awaitable<void> Run::choose_log() {
  if (!box_.log || !child_) co_return;
  auto path = choose_log_path(*box_.log, id_, child_->pid());
  if (!path) co_return;
  if (path != log_path_) {
    use_logger(std::move(*path), !box_.log->truncate);
    co_return;
  }
  // The same file for this run, unless it was removed or replaced since the last one.
  for (const auto& [id, logger] : screen_.outputs())
    if (id == log_output_id_) {
      auto sender = logger;  // the list may change while the send waits for room
      kernel::OutputItem reopen{kernel::OutputItem::Reopen{}};
      (void)co_await sender.send(std::move(reopen));
      break;
    }
}

void Run::use_logger(std::string path, bool append) {
  if (log_path_) screen_.remove_output(log_output_id_);
  log_output_id_ = screen_.add_output(start_task_logger(box_.env.ex, path, append));
  log_path_ = std::move(path);
}

}  // namespace

int signal_number(cfg::Signal sig) { return kSignalNumbers.at(static_cast<size_t>(sig)); }

kernel::TaskAdd new_process_task(ProcessTaskEnv env, kernel::TaskId id, std::optional<kernel::TaskKey> key,
                                 ProcessTaskSpec spec) {
  auto screen = kernel::SharedScreen::make(kDefaultRows, kDefaultCols, spec.scrollback_len);
  return process_task_registration(std::move(env), id, std::move(key), std::move(spec), std::move(screen),
                                   std::nullopt);
}

kernel::TaskAdd process_task_registration(ProcessTaskEnv env, kernel::TaskId id, std::optional<kernel::TaskKey> key,
                                          ProcessTaskSpec spec, kernel::ScreenHandle screen,
                                          std::optional<AdoptInfo> adopt) {
  kernel::TaskRegistration reg;
  reg.deps = std::move(spec.deps);
  reg.tags = std::move(spec.tags);
  reg.label = std::move(spec.label);
  reg.stop_timeout = spec.stop_timeout;
  reg.job = spec.job;
  reg.pinned = spec.pinned;
  reg.restart = spec.restart;
  if (key) {
    reg.space = key->space;
    reg.path = key->path;
  }
  if (!spec.ready)
    reg.ready_timeout = kernel::ReadyTimeout::none();
  else if (spec.ready->timeout)
    reg.ready_timeout = kernel::ReadyTimeout::limited(*spec.ready->timeout);
  else
    reg.ready_timeout = kernel::ReadyTimeout::unlimited();
  reg.screen = screen;
  ProcessTaskBox box{std::move(env),
                     std::move(spec.process),
                     std::move(spec.log),
                     std::move(spec.ready),
                     spec.stop_timeout,
                     std::move(spec.stop),
                     spec.scrollback_len,
                     spec.mouse_scroll_speed,
                     spec.job,
                     spec.pinned,
                     spec.restart,
                     std::move(key),
                     std::move(adopt),
                     std::move(screen)};
  kernel::TaskSpawner spawner = [box = std::move(box), id](kernel::KernelSender k) mutable {
    auto [tx, rx] = rt::unbounded<TaskMsg>();
    auto ex = box.env.ex;
    auto body = [](ProcessTaskBox box, kernel::KernelSender k, rt::Receiver<TaskMsg> rx,
                   kernel::TaskId id) -> asio::awaitable<void> {
      // Until a message needs a run a task holds only its box: a task that is never started (most
      // of a large project) costs no run state and no frame of the run's loop, even when it is
      // frozen and thawed for a save. Without a child, a freeze's record is the box's, and a stop
      // or a kill does nothing. Nothing else touches the screen meanwhile, so the run made later
      // starts from what it would have seen now.
      // (Few locals: this frame is what an idle task holds.)
      bool frozen = false;
      std::unique_ptr<Run> run;
      if (box.adopt) run = std::make_unique<Run>(std::move(box), std::move(k), std::move(rx), id, std::nullopt, false);
      while (!run) {
        co_await rx.wait();
        run = run_for_next(box, k, rx, id, frozen);
        if (!run && rx.is_closed()) co_return;
      }
      co_await run->run();
    };
    rt::spawn_detached(ex, body(std::move(box), std::move(k), std::move(rx), id), "process task");
    return kernel::TaskMailbox(std::move(tx));
  };
  return kernel::TaskAdd{id, std::move(reg), std::move(spawner), std::nullopt};
}

}  // namespace zurno::task
