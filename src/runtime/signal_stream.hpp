#pragma once
// A stream of delivered signals (SIGCHLD, SIGWINCH, ...). Signals that arrive while nobody waits
// are kept and handed out by later `next` calls, so none is missed.
#include <initializer_list>
#include <memory>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>

#include "error/error.hpp"

namespace zurno::rt {

class SignalStream {
 public:
  // Registers for the signals; fails with the operating system's text.
  static Result<SignalStream> create(asio::any_io_executor ex, std::span<const int> signals);
  static Result<SignalStream> create(asio::any_io_executor ex, std::initializer_list<int> signals) {
    return create(std::move(ex), std::span<const int>(signals.begin(), signals.size()));
  }

  // The number of the next signal delivered. Throws operation_aborted when cancelled.
  asio::awaitable<int> next();
  void cancel();

 private:
  explicit SignalStream(std::unique_ptr<asio::signal_set> set) : set_(std::move(set)) {}
  std::unique_ptr<asio::signal_set> set_;
};

}  // namespace zurno::rt
