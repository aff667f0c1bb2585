/*
 * Turns a CSI parameter block back into text. `write_pending` re-emits the bytes a scanner would
 * need to see again to rebuild the block, and `debug_string` renders every header field and the
 * opened slots for logs.
 */
#include "term/vt/params.hpp"

#include <fmt/format.h>

namespace zurno::term::vt {

void Params::write_pending(std::string& out) const {
  if (prefix != 0) out.push_back(static_cast<char>(prefix));
  for (std::size_t i = 0; i < len; ++i) {
    if (i > 0) out.push_back(is_sub(i) ? ':' : ';');
    if (is_given(i)) out += std::to_string(values[i]);
  }
  if (invalid) out.push_back('?');
  // 255 marks two or more intermediates, and two spaces recreate that mark in a fresh scanner.
  if (inter == 255) {
    out += "  ";
  } else if (inter != 0) {
    out.push_back(static_cast<char>(inter));
  }
}

std::string debug_string(const Params& p) {
  std::string values;
  for (std::size_t i = 0; i < p.len && i < Params::kMaxSlots; ++i) {
    if (i > 0) values += ", ";
    values += std::to_string(p.values[i]);
  }
  return fmt::format("Params {{ prefix: {}, inter: {}, final_: {}, values: [{}], given: {:#x}, subs: {:#x}, len: {}, invalid: {} }}",
                     p.prefix, p.inter, p.final_, values, p.given, p.subs, p.len, p.invalid);
}

}  // namespace zurno::term::vt
