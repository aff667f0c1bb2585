#pragma once
// The upgrade task: a runner replacing its own executable image by another while its tasks keep
// running and its clients stay connected. It pauses the accept loop, freezes every connection,
// pauses the child reaper and freezes the kernel, writes the snapshot, has the target check it,
// and `exec`s the target's `runner resume`. Any failure on the way undoes what was done, in
// reverse, and answers through the reply cell; on success nothing is answered here (the image is
// gone; the new one answers the request).
//
// Ownership and threads: one task on the runner's event loop, started by the connection that
// received the `upgrade` request, which has already set the runner's upgrade flag for it. It
// reaches the other actors only through their control mailboxes and one-shot reply cells; every
// wait on them is bounded. The check run waits on the blocking pool. The steps from clearing
// close-on-exec to the exec run without a suspension, while the kernel is frozen, so no child can
// be started holding a carried descriptor.
#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "error/error.hpp"
#include "protocol/message.hpp"
#include "runtime/channel.hpp"
#include "server/server.hpp"

namespace zurno::server {

inline constexpr std::string_view kUpgradeLog = "lib::upgrade::unix";

// The bound on pausing the accept loop, on freezing all connections together, and on freezing
// the kernel.
inline constexpr std::chrono::seconds kAcceptPauseLimit{10};
inline constexpr std::chrono::seconds kConnectionFreezeLimit{10};
inline constexpr std::chrono::seconds kKernelFreezeLimit{10};

// Code "internal", message "upgrade failed: {}" with the error and its causes.
protocol::RpcError reply_upgrade_failed(const Error& error);

// Undoes a freeze: the kernel thawed, the reaper resumed, every registered connection thawed,
// the accept loop resumed. Each is safe when its freeze never happened.
void thaw_after_failed_upgrade(ServerShared& shared);

// The upgrade task. `binary` is the request's target path. The caller holds the runner's upgrade
// flag when the runner has a context; this task clears it on failure.
asio::awaitable<void> handle_upgrade(std::string binary, std::shared_ptr<ServerShared> shared,
                                     rt::ReplySender<protocol::RpcError> reply);

}  // namespace zurno::server
