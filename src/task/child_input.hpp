#pragma once
// Input written to a task's child: what its task screen queues (`ChildInput`: answers, window
// sizes, keys, pastes) and the keys of a `Keys` stop method, turned into bytes on the child's
// pseudo-terminal the way a terminal would send them under the modes the child set (application
// cursor keys, bracketed paste, the kitty keyboard flags).
//
// Threads: both writers run in the process task's own coroutine, one at a time. They read the
// screen's modes under its read lock and release it before writing, so a slow child never holds
// up a viewer or the parser; a write waits while the terminal is full. Failures are logged
// through `log_err` and the next item goes on; nothing is returned to the caller. A key release
// is never written.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "task/shared_screen.hpp"
#include "task/task_screen.hpp"
#include "process/unix_process.hpp"
#include "term/key.hpp"

namespace zurno::task {

// The kitty "disambiguate escape codes" flag.
inline constexpr std::uint8_t kKittyDisambiguate = 1;

// The bytes a terminal sends for `key` under the given kitty flags and application-cursor mode;
// empty for keys that send nothing.
std::string encode_key(const term::Key& key, std::uint8_t kitty_flags, bool app_cursor);
// A paste as one write: wrapped in ESC [ 200 ~ ... ESC [ 201 ~ when bracketed.
std::string encode_paste(std::string_view text, bool bracketed);

// Delivers every item in order and empties the list; with no child the items are dropped.
asio::awaitable<void> write_input_events(process::PtyChild* child, const kernel::SharedScreen& screen,
                                         std::vector<kernel::ChildInput>& items);
// Encodes and writes each key (releases are skipped).
asio::awaitable<void> write_keys(process::PtyChild* child, const kernel::SharedScreen& screen,
                                 std::span<const term::Key> keys);

}  // namespace zurno::task
