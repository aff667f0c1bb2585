#pragma once
// Request handling: each request a connection reads (but `attach` and `upgrade`) runs as a task
// of its own that turns it into kernel operations and yields its `response`. Handlers share
// nothing with their connection; they reach the kernel only through the runner's sender, and
// hold a task screen's read lock only while rendering it.
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "command_exec/command_error.hpp"
#include "kernel/kernel_message.hpp"
#include "kernel/target.hpp"
#include "protocol/message.hpp"
#include "protocol/rpc.hpp"

namespace zurno::server {

struct ServerShared;

template <class T>
using RpcResult = std::expected<T, protocol::RpcError>;

// Runs the request and yields its response; every failure is the response's error object.
asio::awaitable<protocol::Response> handle_request(protocol::RpcRequest request, std::shared_ptr<ServerShared> shared,
                                                   uint64_t id);

// The response of a request task, whatever happens inside it: an exception that escapes the
// handler is answered with code `internal` and its text.
asio::awaitable<protocol::Response> guarded_response(asio::awaitable<protocol::Response> handler, uint64_t id);

// A target with a runner qualifier is `bad_target`.
RpcResult<kernel::LocalTarget> to_local_target(const kernel::Target& target);
asio::awaitable<RpcResult<std::vector<kernel::TaskInfo>>> query_ls(const kernel::KernelSender& sender,
                                                                   const kernel::Target& target);
// `no_match` for none, `ambiguous` for several.
RpcResult<kernel::TaskInfo> expect_one_task(std::vector<kernel::TaskInfo> tasks, const kernel::Target& target);
// The one task the target names, with its screen; `no_screen` when it has none.
asio::awaitable<RpcResult<kernel::TaskInfo>> find_screen_task(const kernel::KernelSender& sender,
                                                              const kernel::Target& target);
// The screen as ANSI text without its trailing line feeds, carriage returns and spaces; none
// when the lock is poisoned or nothing is left.
std::optional<std::string> screen_text(const kernel::ScreenHandle& screen);

// The response error of a failed command.
protocol::RpcError command_error_rpc(const command_exec::CommandError& error);

}  // namespace zurno::server
