#pragma once
// Writing a whole text into a pipe whose reader may have gone (a clipboard program, a pager that
// the user quit). SIGPIPE is held back on the calling thread for the write and taken off again,
// so the reader's going away is an EPIPE error, never a signal that ends the process. Blocks.
#include <string_view>

#include "error/error.hpp"

namespace zurno::rt {

Result<void> write_all_to_pipe(int fd, std::string_view text);

}  // namespace zurno::rt
