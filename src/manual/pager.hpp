#pragma once
// Shows a text through the user's pager: `PAGER`, else `less` (with LESS=FRX when LESS is unset).
// No pager word, a first word of `cat`, or a pager that can't be started prints the text
// directly. Blocks until the pager ends; call from the command's own thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace zurno::manual {

// The pager's words from the PAGER value (none: unset, or not valid text): empty when the text is
// to be printed directly.
std::vector<std::string> pager_words(std::optional<std::string_view> pager);

// Fails only when waiting for a started pager fails (or printing directly fails).
Result<> page_output(std::string_view text);

}  // namespace zurno::manual
