#include "server/attach_session.hpp"

#include <random>
#include <utility>
#include <vector>

// g++ 12 misreads asio's coroutine frame allocator inside awaitable_operators (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// g++ 12 also takes the inactive members of a moved `ScreenInput` for uninitialized (a false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "clipboard/clipboard.hpp"
#include "task/shared_screen.hpp"
#include "task/task_screen.hpp"
#include "logging/logging.hpp"
#include "runtime/runtime.hpp"
#include "term/event.hpp"
#include "term/screen.hpp"
#include "term/screen_differ.hpp"
#include "term/screen_record.hpp"
#include "server/request.hpp"

namespace zurno::attach {

namespace {

using namespace asio::experimental::awaitable_operators;
using kernel::KernelMsg;
using kernel::KernelQuery;
using kernel::ScreenInput;
using kernel::TaskState;
using kernel::ViewerMsg;
using protocol::FramePoll;
using protocol::RpcError;

asio::awaitable<void> ignore_result(asio::awaitable<Result<void>> wait) { (void)co_await std::move(wait); }

// Callers pass the query as a named value: g++ 12 destroys temporaries made inside a co_await
// expression twice.
asio::awaitable<std::optional<kernel::QueryAnswer>> ask(const kernel::KernelSender& kernel, KernelQuery query) {
  auto reply = kernel.query(std::move(query));
  co_return co_await reply.recv();
}

// Whether an attached task's execution counts as over: `done` or `exited`, gone, or `idle` and
// not wanted. A task waiting for its dependencies (idle but wanted) or in back-off is still to run.
asio::awaitable<bool> execution_over(kernel::KernelSender kernel, kernel::TaskId task) {
  auto state = co_await query_task_state(kernel, task);
  if (!state) co_return true;
  switch (state->kind) {
    case TaskState::Kind::Done:
    case TaskState::Kind::Exited:
      co_return true;
    case TaskState::Kind::Idle: {
      KernelQuery why{KernelQuery::Kind::Why, kernel::LocalTarget::of_id(task)};
      auto answer = co_await ask(kernel, std::move(why));
      if (!answer || answer->kind != KernelQuery::Kind::Why || answer->why.empty()) co_return true;
      co_return !answer->why.front().wanted;
    }
    default:
      co_return false;
  }
}

// The last phase of a connection: what is still buffered goes out, unless the client is gone or
// the runner's server ends.
asio::awaitable<void> drain_writer(SessionConn& conn, bool frozen = false) {
  co_await server::drain_connection(conn.fd, conn.writer, conn.control, conn.reader.buffered(), conn.hello, frozen);
}

// Takes in a row before a session gives way to the runner's other tasks.
constexpr int kTakeBudget = 16;

class Session {
 public:
  Session(SessionConn conn, kernel::KernelSender kernel, kernel::TaskId task, kernel::ScreenHandle screen,
          uint16_t width, uint16_t height, bool until_exit)
      : conn_(conn), kernel_(std::move(kernel)), task_(task), screen_(std::move(screen)), width_(width),
        height_(height), until_exit_(until_exit), viewer_(kernel::next_viewer_id()), rotate_(std::random_device{}()) {}

  asio::awaitable<void> run();

 private:
  enum Source { Control, Notices, Flush, Activity, Client, kSources };
  enum class End { None, Finished, Quit };

  asio::awaitable<void> wait_any();
  asio::awaitable<bool> take(Source s);
  void on_notices(ViewerMsg first);
  void on_client(const protocol::Frame& frame);
  void repaint(std::string& out);
  void on_control(server::ConnCtl msg);
  asio::awaitable<void> finish();
  asio::awaitable<void> drain();

  SessionConn conn_;
  kernel::KernelSender kernel_;
  kernel::TaskId task_;
  kernel::ScreenHandle screen_;
  uint16_t width_;
  uint16_t height_;
  bool until_exit_;
  uint64_t viewer_;
  rt::Receiver<ViewerMsg> notices_;
  std::optional<rt::Receiver<bool>> activity_;
  bool finished_ = false;  // the task's execution is over (until_exit only)
  bool frozen_ = false;    // a live upgrade holds all traffic until a thaw
  End end_ = End::None;
  term::ScreenDiffer differ_;
  std::string title_sent_;
  kernel::ScreenHandle shown_;  // the copy-mode view drawn instead of the live screen, when set
  int budget_ = kTakeBudget;  // takes left before the loop gives way
  std::minstd_rand rotate_;
};

asio::awaitable<void> Session::run() {
  auto channel = rt::unbounded<ViewerMsg>();
  notices_ = std::move(channel.second);
  kernel::Viewer viewer{std::move(channel.first), viewer_, kernel::clamp_viewer_size(width_, height_)};
  kernel_.send_to_task(task_, ScreenInput{ScreenInput::AddViewer{std::move(viewer)}});
  if (until_exit_) {
    // Subscribed first, so that an end between the query and the subscription is not missed.
    activity_.emplace(kernel_.subscribe(kernel::LocalTarget::of_id(task_)));
    finished_ = co_await execution_over(kernel_, task_);
  }
  while (end_ == End::None) {
    if (finished_ && !frozen_) {
      std::string last;
      repaint(last);
      if (!last.empty()) log_err(conn_.writer.push_out(last));
      end_ = End::Finished;
      break;
    }
    bool took = false;
    auto first = static_cast<int>(rotate_() % kSources);
    Source taken = kSources;
    for (int i = 0; i < kSources && !took && end_ == End::None; ++i) {
      taken = static_cast<Source>((first + i) % kSources);
      took = co_await take(taken);
    }
    if (!took && end_ == End::None) {
      co_await wait_any();
      budget_ = kTakeBudget;
    } else if (taken == Client || --budget_ == 0) {
      // Taking never suspends: a client that keeps its socket full must not keep the task it
      // types into, or the rest of the runner, from running.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      budget_ = kTakeBudget;
    }
  }
  co_await finish();
}

asio::awaitable<void> Session::wait_any() {
  bool writing = !conn_.writer.empty();
  auto control = conn_.control.wait();
  if (frozen_) {
    co_await std::move(control);
    co_return;
  }
  auto notices = !writing ? notices_.wait() : rt::never();
  auto flush = writing ? ignore_result(conn_.writer.wait_writable()) : rt::never();
  auto activity = activity_ ? activity_->wait() : rt::never();
  auto client = ignore_result(conn_.reader.wait_readable());
  co_await (std::move(control) || std::move(notices) || std::move(flush) || std::move(activity) || std::move(client));
}

asio::awaitable<bool> Session::take(Source s) {
  switch (s) {
    case Control: {
      if (auto msg = conn_.control.try_recv()) {
        on_control(std::move(*msg));
        co_return true;
      }
      if (!conn_.control.is_closed()) co_return false;
      end_ = End::Quit;
      co_return true;
    }
    case Notices: {
      if (frozen_ || !conn_.writer.empty()) co_return false;
      if (auto first = notices_.try_recv()) {
        on_notices(std::move(*first));
        co_return true;
      }
      if (!notices_.is_closed()) co_return false;
      end_ = End::Quit;  // the task has gone away
      co_return true;
    }
    case Flush: {
      if (frozen_ || conn_.writer.empty()) co_return false;
      auto flushed = conn_.writer.try_flush();
      if (!flushed) {
        end_ = End::Quit;
        co_return true;
      }
      co_return *flushed;
    }
    case Activity: {
      if (frozen_ || !activity_) co_return false;
      if (auto active = activity_->try_recv()) {
        if (!*active) finished_ = co_await execution_over(kernel_, task_);
        co_return true;
      }
      if (!activity_->is_closed()) co_return false;
      end_ = End::Quit;
      co_return true;
    }
    case Client: {
      if (frozen_) co_return false;
      auto polled = conn_.reader.poll_frame();
      if (!polled) {
        ZLOG_DEBUG(kAttachLog, "attach: closing: {}", polled.error());
        end_ = End::Quit;
        co_return true;
      }
      if (polled->kind == FramePoll::Kind::Pending) co_return false;
      if (polled->kind == FramePoll::Kind::End) {
        end_ = End::Quit;
        co_return true;
      }
      on_client(polled->frame);
      co_return true;
    }
    case kSources:
      break;
  }
  co_return false;
}

void Session::on_control(server::ConnCtl msg) {
  auto* freeze = std::get_if<server::ConnCtl::Freeze>(&msg.value);
  frozen_ = freeze != nullptr;
  if (!freeze) return;
  upgrade::AttachConnection kind{task_.value, width_, height_, until_exit_};
  freeze->reply.send(server::frozen_connection(conn_.fd, conn_.hello, conn_.reader.buffered(), conn_.writer.buffered(),
                                               kind));
}

void Session::on_notices(ViewerMsg first) {
  std::string out;
  bool paint = false;
  std::optional<ViewerMsg> next(std::move(first));
  // Every notice waiting now goes into this one frame.
  for (; next; next = notices_.try_recv()) {
    std::visit(
        [&](auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, ViewerMsg::Attached> || std::is_same_v<T, ViewerMsg::Changed>) {
            paint = true;
          } else if constexpr (std::is_same_v<T, ViewerMsg::Bell>) {
            out += '\x07';
          } else if constexpr (std::is_same_v<T, ViewerMsg::CopyView>) {
            shown_ = n.view;
            paint = true;
          } else if constexpr (std::is_same_v<T, ViewerMsg::Yank>) {
            send_clipboard(out, n.text);
            clipboard::copy_to_clipboard(n.text);
          }
        },
        next->v);
  }
  if (paint) repaint(out);
  if (out.empty()) return;
  if (auto pushed = conn_.writer.push_out(out); !pushed) {
    ZLOG_DEBUG(kAttachLog, "attach: closing: {}", pushed.error());
    end_ = End::Quit;
    return;
  }
  // Most frames fit the socket at once; what does not is flushed by later passes.
  if (!conn_.writer.try_flush()) end_ = End::Quit;
}

void Session::repaint(std::string& out) {
  // One lock at a time: the title from the live screen, then the cells that are shown.
  {
    auto live = screen_->read();
    if (!live) return;
    differ_.diff_title(*live, title_sent_, out);
    if (!shown_) {
      differ_.diff_screen(*live, out);
      return;
    }
  }
  if (auto view = shown_->read()) differ_.diff_screen(*view, out);
}

void Session::on_client(const protocol::Frame& frame) {
  auto* event = frame.kind == protocol::FrameKind::Ctl ? std::get_if<protocol::Event>(&frame.ctl) : nullptr;
  if (event && event->name == protocol::event_name::kInput) {
    auto input = term::term_event_from_json(event->params);
    if (!input) {
      ZLOG_DEBUG(kAttachLog, "attach: dropping input event: {}", input.error());
      return;
    }
    if (auto* resize = std::get_if<term::Resize>(&*input)) {
      width_ = resize->cols;
      height_ = resize->rows;
    }
    kernel_.send_to_task(task_, ScreenInput{ScreenInput::Input{std::move(*input), viewer_}});
  } else if (event && event->name == protocol::event_name::kScreen) {
    auto command = kernel::ScreenCommand::from_json(event->params);
    if (!command) {
      ZLOG_DEBUG(kAttachLog, "attach: dropping screen event: {}", command.error());
      return;
    }
    ScreenInput input = ScreenInput::from_command(std::move(*command));
    kernel_.send_to_task(task_, std::move(input));
  } else {
    ZLOG_DEBUG(kAttachLog, "attach: ignoring {}",
               frame.kind == protocol::FrameKind::Ctl ? protocol::debug_form(frame.ctl) : protocol::debug_form(frame));
  }
}

asio::awaitable<void> Session::finish() {
  kernel_.send_to_task(task_, ScreenInput{ScreenInput::RemoveViewer{viewer_}});
  protocol::Bye bye;
  if (end_ == End::Finished) {
    auto state = co_await query_task_state(kernel_, task_);
    bye.code = protocol::bye_code::kTaskExited;
    if (state) bye.state = protocol::RpcState::from_task_state(*state);
    bye.screen = server::screen_text(screen_);
    kernel_.send(KernelMsg::Remove{kernel::CountReply{}, kernel::LocalTarget::of_id(task_)});
  } else {
    bye.code = protocol::bye_code::kQuit;
  }
  if (!conn_.writer.write_ctl_frame(protocol::CtlMsg(std::move(bye)))) co_return;
  co_await drain();
}

// The last phase: what is still buffered goes out, unless the client is gone or the server ends.
asio::awaitable<void> Session::drain() { co_await drain_writer(conn_, frozen_); }

}  // namespace

asio::awaitable<std::optional<TaskState>> query_task_state(kernel::KernelSender kernel, kernel::TaskId task) {
  KernelQuery ls{KernelQuery::Kind::Ls, kernel::LocalTarget::of_id(task)};
  auto answer = co_await ask(kernel, std::move(ls));
  if (!answer || answer->kind != KernelQuery::Kind::Ls || answer->ls.empty()) co_return std::nullopt;
  co_return answer->ls.front().state;
}

void send_clipboard(std::string& out, std::string_view text) {
  out += "\x1b]52;;";
  out += term::base64_encode(text);
  out += '\x07';
}

asio::awaitable<void> start_attach(SessionConn conn, kernel::KernelSender kernel, uint64_t id,
                                   protocol::AttachParams params) {
  auto found = co_await server::find_screen_task(kernel, params.target);
  if (!found) {
    protocol::CtlMsg response(protocol::Response::fail(id, std::move(found).error()));
    if (conn.writer.write_ctl_frame(response)) co_await drain_writer(conn);
    co_return;
  }
  protocol::CtlMsg response(protocol::Response::ok(id, protocol::Json::object()));
  if (!conn.writer.write_ctl_frame(response)) co_return;
  kernel::TaskId task = found->id;
  kernel::ScreenHandle screen = found->screen;
  co_await attach_session(conn, std::move(kernel), task, std::move(screen), params.width, params.height,
                          params.until_exit);
}

asio::awaitable<void> resume_attach(SessionConn conn, kernel::KernelSender kernel, upgrade::AttachConnection carried) {
  auto target = kernel::Target::of_id(kernel::TaskId{carried.task});
  auto found = co_await server::find_screen_task(kernel, target);
  if (!found) {
    protocol::Bye bye;
    bye.code = protocol::bye_code::kQuit;
    bye.message = "task did not survive the upgrade";
    if (conn.writer.write_ctl_frame(protocol::CtlMsg(std::move(bye)))) co_await drain_writer(conn);
    co_return;
  }
  // The client's terminal may have been left mid-sequence by the previous process's last frame.
  if (!conn.writer.push_out("\x1b[0m\x1b[?25h\x1b[0 q")) co_return;
  kernel::TaskId task = found->id;
  kernel::ScreenHandle screen = found->screen;
  co_await attach_session(conn, std::move(kernel), task, std::move(screen), carried.width, carried.height,
                          carried.until_exit);
}

asio::awaitable<void> attach_session(SessionConn conn, kernel::KernelSender kernel, kernel::TaskId task,
                                     kernel::ScreenHandle screen, uint16_t width, uint16_t height, bool until_exit) {
  Session session(conn, std::move(kernel), task, std::move(screen), width, height, until_exit);
  co_await session.run();
}

}  // namespace zurno::attach
