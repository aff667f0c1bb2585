#pragma once
// Legacy remote control: a TCP server that takes one `AppEvent` (YAML text) per connection and
// hands its console action to the console task, and the `--ctl` client that sends one. There is
// no authentication: an address other than loopback is warned about at start.
//
// Ownership and threads: the server is one task on the runtime's thread that owns the listener;
// each accepted connection is owned by a task of its own there, which reads it for at most
// `kCtlReadTimeout` and `kCtlPayloadLimit` bytes and hands its event to the console as soon as that
// read completes. Connections are read concurrently, so the console applies events in the order
// their texts complete, and an idle or huge client holds up neither the console nor other clients.
// The client blocks its caller (legacy mode's start-up path, with nothing else running).
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "error/error.hpp"
#include "kernel/kernel_message.hpp"

namespace zurno::legacy {

inline constexpr std::string_view kCtlLog = "lib::wimsel::ctl";
inline constexpr size_t kCtlPayloadLimit = 64 * 1024;
inline constexpr std::chrono::seconds kCtlReadTimeout{5};

// Binds the first address the text resolves to that binds (an IP address and port as is, else a
// name resolved): "[server] failed to listen on {}: {}". Warns when the address is not loopback.
asio::awaitable<Result<std::shared_ptr<asio::ip::tcp::acceptor>>> bind_ctl_server(std::string address);

// Accepts until the listener is closed; every failure is logged and the next connection taken.
asio::awaitable<void> run_ctl_server(std::shared_ptr<asio::ip::tcp::acceptor> listener, kernel::TaskSender console);

// The `--ctl` client: reads the event (printing what the YAML reader made of a text that is YAML
// but no event), connects to `server`, writes the event and closes.
Result<void> send_ctl_event(std::string_view text, const std::optional<std::string>& server);

}  // namespace zurno::legacy
