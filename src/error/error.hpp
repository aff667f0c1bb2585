#pragma once
// Errors are values: an `Error` is a chain of messages, outermost first, and fallible operations
// return `Result<T>`. `{}` formats the outermost message; `{:#}` the whole chain joined by ": ".
#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zurno {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // "<what>: <the operating system's text for errnum>".
  static Error from_errno(std::string_view what, int errnum = errno);
  // The operating system's text alone.
  static Error os(int errnum = errno);

  // Wraps this error in a new outermost message.
  Error context(std::string message) &&;
  Error context(std::string message) const&;

  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  // The message and each of its causes, joined by ": ".
  std::string full() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// For a parser of one small value (a task path, a target, a verb) whose caller knows where the
// text came from: the failure is a bare message, and the caller turns it into an `Error` with its
// place (a config path, a request field). Everything else returns `Result<T>`.
template <class T = void>
using ParseResult = std::expected<T, std::string>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Adds a context message to the error of a result, if any.
template <class T>
Result<T> with_context(Result<T> r, std::string message) {
  if (!r) return std::unexpected(std::move(r.error()).context(std::move(message)));
  return r;
}

// The one way to pass an error up. `TRY(expr)` evaluates a `Result<T>` (or a `ParseResult<T>`); on
// failure the enclosing function returns its error, otherwise the expression yields the value.
// `CO_TRY` is the same inside a coroutine. `TRY_CONTEXT(expr, message)` wraps the error in
// `message`, which is evaluated only on failure. These use a statement expression (g++ and clang
// both have them): standard C++ has no expression that can return from its function. g++ 12
// fails (an internal compiler error) on a `co_await` inside one, so a coroutine awaits first and
// then passes the result on: `auto r = co_await op(); auto v = CO_TRY(std::move(r));`.
#define ZURNO_TRY_WITH(ret, expr, ...)                                  \
  ({                                                                    \
    auto zurno_try_result_ = (expr);                                    \
    if (!zurno_try_result_) ret std::unexpected(std::move(zurno_try_result_).error() __VA_ARGS__); \
    *std::move(zurno_try_result_);                                      \
  })
#define TRY(expr) ZURNO_TRY_WITH(return, expr)
#define CO_TRY(expr) ZURNO_TRY_WITH(co_return, expr)
#define TRY_CONTEXT(expr, message) ZURNO_TRY_WITH(return, expr, .context(message))

}  // namespace zurno

template <>
struct fmt::formatter<zurno::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const zurno::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.full() : e.message());
  }
};
