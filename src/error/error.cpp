#include "error/error.hpp"

#include <cstring>

namespace zurno {

Error Error::os(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return Error(std::string(text));
}

Error Error::from_errno(std::string_view what, int errnum) {
  return os(errnum).context(std::string(what));
}

Error Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

std::string Error::full() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace zurno
