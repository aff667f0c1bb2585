#pragma once
// Operating-system errors in messages. Every message that carries one shows it in one form: the C
// library's description of the error number, then " (os error N)". `Error::os` and
// `Error::from_errno` build it from an error number, `os_error` from an error code.
#include <string>
#include <system_error>

#include "error/error.hpp"

namespace zurno {

// The C library's description alone ("No such file or directory"), for a line with a form of its own.
std::string os_description(int errnum);
// "<description> (os error N)".
std::string os_error_text(int errnum);
// `Error::os` of the code's number when it is of a system category (the standard library's system
// or generic one, or the runtime's); a code of any other category (the runtime's end of file, a
// name lookup) is no operating-system error and keeps its own text.
Error os_error(const std::error_code& ec);

}  // namespace zurno
