#include "runtime/thread_start.hpp"

#include <cerrno>
#include <new>
#include <system_error>

#include "error/os_error.hpp"

namespace zurno::rt {

Result<std::jthread> start_thread(std::function<void()> body) {
  try {
    return std::jthread(std::move(body));
  } catch (const std::system_error& e) {
    return fail(os_error(e.code()));
  } catch (const std::bad_alloc&) {  // no room for the thread's own record
    return fail(Error::os(ENOMEM));
  }
}

}  // namespace zurno::rt
