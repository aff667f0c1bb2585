/*
 * Turns each request a connection hands over (a command, `ls`, `why` or `screen`) into kernel work
 * and a response carrying the request's id. `handle_request` picks the handler by the alternative
 * the request variant holds. The query handlers go through `ask`, which sends one kernel query and
 * checks that the answer is of the kind asked, and `one_of` narrows a listing to exactly one task.
 * Results are serialized through `answer`, so a writer exception becomes an `internal` failure,
 * and `guarded_response` does the same for any other exception that escapes a handler.
 */
#include "server/request.hpp"

// g++ 12 misreads asio's coroutine frame allocator in awaitable functions (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "command_exec/command_exec.hpp"
#include "task/shared_screen.hpp"
#include "server/server.hpp"

namespace zurno::server {

namespace {

using protocol::Response;
using protocol::RpcError;
namespace code = protocol::code;
using RegKind = kernel::RegisterError::Kind;

RpcError unexpected_query() { return RpcError::internal("unexpected query response"); }

// The target is made local first, so a runner-qualified target fails as `bad_target` before any
// query is sent. An empty reply and an answer of another kind both give the `internal` "unexpected
// query response" error.
asio::awaitable<RpcResult<kernel::QueryAnswer>> ask(const kernel::KernelSender& sender, kernel::KernelQuery::Kind kind,
                                                    const kernel::Target& target) {
  auto local = CO_TRY(to_local_target(target));
  auto rx = sender.query(kernel::KernelQuery{kind, std::move(local)});
  auto answer = co_await rx.recv();
  if (!answer || answer->kind != kind) co_return std::unexpected(unexpected_query());
  co_return std::move(*answer);
}

// No items give `no_match` and two or more give `ambiguous`, both naming the target; only a single
// item passes, moved out of the vector.
template <class T>
RpcResult<T> one_of(std::vector<T> items, const kernel::Target& target) {
  if (items.empty())
    return std::unexpected(RpcError::make(code::kNoMatch, fmt::format("no task matches '{}'", target)));
  if (items.size() > 1)
    return std::unexpected(RpcError::make(code::kAmbiguous, fmt::format("'{}' matches more than one task", target)));
  return std::move(items.front());
}

// Building a result can fail only in the JSON writer.
Response answer(uint64_t id, auto build) {
  // `build` runs inside the try, so an exception thrown while serializing is answered as
  // `internal` with its text instead of leaving the coroutine.
  try {
    return Response::ok(id, build());
  } catch (const std::exception& e) {
    return Response::fail(id, RpcError::internal(e.what()));
  }
}

asio::awaitable<Response> run_command(const command::Command& command, const ServerShared& shared, uint64_t id) {
  // Waits until the command has run in the kernel; a failure to execute it is mapped to a response
  // code by `command_error_rpc`.
  auto reply = co_await command_exec::execute_and_wait(shared.tasks, shared.sender, *shared.config, command);
  if (!reply) co_return Response::fail(id, command_error_rpc(reply.error()));
  // A `down` whose save failed still stopped the tasks; the caller must not read it as saved.
  if (reply->save_error) co_return Response::fail(id, RpcError::internal(*reply->save_error));
  co_return answer(id, [&] { return protocol::Json(command_exec::reply_json(*reply)); });
}

asio::awaitable<Response> run_ls(const protocol::LsParams& params, const ServerShared& shared, uint64_t id) {
  // Without a target, the listing covers every task through the `**` glob.
  auto target = params.target.value_or(kernel::Target::glob("**"));
  auto tasks = co_await query_ls(shared.sender, target);
  if (!tasks) co_return Response::fail(id, std::move(tasks.error()));
  protocol::TaskListResult list;
  list.tasks.reserve(tasks->size());
  for (const auto& t : *tasks)
    list.tasks.push_back({t.id.value, t.display_name(), t.label, protocol::RpcState::from_task_state(t.state)});
  co_return answer(id, [&] { return list.to_json(); });
}

asio::awaitable<Response> run_why(const protocol::WhyParams& params, const ServerShared& shared, uint64_t id) {
  auto answered = co_await ask(shared.sender, kernel::KernelQuery::Kind::Why, params.target);
  if (!answered) co_return Response::fail(id, std::move(answered.error()));
  // The `why` query may describe several tasks; only a target that names exactly one of them is
  // explained.
  auto info = one_of(std::move(answered->why), params.target);
  if (!info) co_return Response::fail(id, std::move(info.error()));
  protocol::RpcWhy why;
  why.id = info->id.value;
  why.path = info->name;
  why.state = protocol::RpcState::from_task_state(info->state);
  why.wanted = info->wanted;
  why.supported = info->supported;
  why.vetoed = info->vetoed;
  why.pinned = info->pinned;
  why.saved_pin = info->saved_pin;
  why.required_by = info->required_by;
  for (const auto& d : info->deps)
    why.deps.push_back({d.name, protocol::RpcState::from_task_state(d.state), d.wanted, d.satisfied});
  why.attempts = info->attempts;
  co_return answer(id, [&] { return why.to_json(); });
}

asio::awaitable<Response> run_screen(const protocol::ScreenParams& params, const ServerShared& shared, uint64_t id) {
  auto task = co_await find_screen_task(shared.sender, params.target);
  if (!task) co_return Response::fail(id, std::move(task.error()));
  protocol::ScreenResult result;
  {
    // The guard lives only inside this block, so the screen's read lock is dropped as soon as the
    // ANSI text is copied, before the JSON is built.
    auto guard = task->screen->read();
    // A read guard that cannot be taken (a poisoned lock) is answered as `internal` instead of
    // being rendered.
    if (!guard) co_return Response::fail(id, RpcError::internal("screen lock poisoned"));
    result.screen = guard->to_ansi();
  }
  co_return answer(id, [&] { return result.to_json(); });
}

}  // namespace

RpcError command_error_rpc(const command_exec::CommandError& error) {
  using K = command_exec::CommandError::Kind;
  // The code starts as `internal`, so any kind the switch leaves unset keeps it. For example,
  // `MissingDep` becomes `no_match`, `PathTaken` and `PathNested` both become `path_taken`, and
  // `IdTaken` stays `internal`.
  std::string_view c = code::kInternal;
  switch (error.kind) {
    case K::InvalidTarget:
      c = code::kBadTarget;
      break;
    case K::InvalidCommand:
      c = code::kInvalidParams;
      break;
    case K::Register:
      switch (error.register_error.kind) {
        case RegKind::IdTaken:
          c = code::kInternal;
          break;
        case RegKind::ReservedSpace:
          c = code::kBadTarget;
          break;
        case RegKind::PathTaken:
        case RegKind::PathNested:
          c = code::kPathTaken;
          break;
        case RegKind::MissingDep:
          c = code::kNoMatch;
          break;
      }
      break;
    case K::KernelClosed:
      c = code::kInternal;
      break;
  }
  return RpcError::make(c, error.message());
}

RpcResult<kernel::LocalTarget> to_local_target(const kernel::Target& target) {
  auto local = target.into_local();
  if (!local) return std::unexpected(RpcError::bad_target(std::move(local.error())));
  return std::move(*local);
}

asio::awaitable<RpcResult<std::vector<kernel::TaskInfo>>> query_ls(const kernel::KernelSender& sender,
                                                                   const kernel::Target& target) {
  auto answered = co_await ask(sender, kernel::KernelQuery::Kind::Ls, target);
  // `CO_TRY` passes the query's error through as it is; on success, only the `ls` part of the
  // answer is kept.
  co_return CO_TRY(std::move(answered)).ls;
}

RpcResult<kernel::TaskInfo> expect_one_task(std::vector<kernel::TaskInfo> tasks, const kernel::Target& target) {
  return one_of(std::move(tasks), target);
}

asio::awaitable<RpcResult<kernel::TaskInfo>> find_screen_task(const kernel::KernelSender& sender,
                                                              const kernel::Target& target) {
  auto listed = co_await query_ls(sender, target);
  auto tasks = CO_TRY(std::move(listed));
  auto task = CO_TRY(expect_one_task(std::move(tasks), target));
  // A task that matched but has no screen gives `no_screen`, named by its display name.
  if (!task.screen)
    co_return std::unexpected(RpcError::make(code::kNoScreen, fmt::format("'{}' has no screen", task.display_name())));
  co_return std::move(task);
}

std::optional<std::string> screen_text(const kernel::ScreenHandle& screen) {
  if (!screen) return std::nullopt;
  auto guard = screen->read();
  if (!guard) return std::nullopt;
  std::string text = guard->to_ansi();
  // A screen holding only line feeds, carriage returns and spaces finds no position and yields
  // none. With "ab \n\n", the last kept character is at index 1, so the text is cut to "ab".
  auto end = text.find_last_not_of("\n\r ");
  if (end == std::string::npos) return std::nullopt;
  text.resize(end + 1);
  return text;
}

asio::awaitable<Response> handle_request(protocol::RpcRequest request, std::shared_ptr<ServerShared> shared,
                                         uint64_t id) {
  auto& v = request.value;
  // The alternatives are tested in this order, and only the first that matches runs.
  if (auto* c = std::get_if<command::Command>(&v)) co_return co_await run_command(*c, *shared, id);
  if (auto* p = std::get_if<protocol::LsParams>(&v)) co_return co_await run_ls(*p, *shared, id);
  if (auto* p = std::get_if<protocol::WhyParams>(&v)) co_return co_await run_why(*p, *shared, id);
  if (auto* p = std::get_if<protocol::ScreenParams>(&v)) co_return co_await run_screen(*p, *shared, id);
  // Any other alternative is not run here and is answered as `internal`.
  co_return Response::fail(id, RpcError::internal("handled by the connection loop"));
}

asio::awaitable<Response> guarded_response(asio::awaitable<Response> handler, uint64_t id) {
  std::optional<std::string> escaped;
  try {
    co_return co_await std::move(handler);
  } catch (const std::exception& e) {
    escaped = e.what();
  } catch (...) {
    // A thrown value that is not a `std::exception` has no text, so a fixed one is used.
    escaped = "request handler failed";
  }
  // `escaped` is always set here, because the try block can only end normally through its
  // `co_return`.
  co_return Response::fail(id, RpcError::internal(std::move(*escaped)));
}

}  // namespace zurno::server
