#include "error/error.hpp"

#include <cstring>

#include <asio/error.hpp>

#include "error/os_error.hpp"

namespace zurno {

std::string os_description(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return ::strerror_r(errnum, buf, sizeof buf);
}

std::string os_error_text(int errnum) { return fmt::format("{} (os error {})", os_description(errnum), errnum); }

Error Error::os(int errnum) { return Error(os_error_text(errnum)); }

Error os_error(const std::error_code& ec) {
  const auto& category = ec.category();
  // The runtime reports the system's errors in a category of its own.
  if (category == std::system_category() || category == std::generic_category() ||
      category == asio::error::get_system_category())
    return Error::os(ec.value());
  return Error(ec.message());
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
