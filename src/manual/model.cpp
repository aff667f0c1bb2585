/*
 * Formats manual problems as file:line[:column] locations, looks topics up by id, and maps enum
 * values to their JSON and display names.
 */
#include "manual/model.hpp"

#include <fmt/format.h>

namespace zurno::manual {

std::string to_string(const DocError& e) {
  // The column appears only when present: "cli/attach.md:12:5: unclosed code span" against
  // "index.yaml:3: …".
  if (e.column) return fmt::format("{}:{}:{}: {}", e.file, e.line, *e.column, e.message);
  return fmt::format("{}:{}: {}", e.file, e.line, e.message);
}

// Linear scan in topic order. With duplicate ids the first one wins, and an unknown id yields
// nullptr.
const Topic* Docs::find(std::string_view id) const {
  for (const auto& t : topics)
    if (t.id == id) return &t;
  return nullptr;
}

std::string_view field_kind_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::Config: return "config";
    case FieldKind::Js: return "js";
    case FieldKind::CliFlag: return "cli-flag";
  }
  return "config";
}

std::string_view variant_name(CalloutVariant v) {
  switch (v) {
    case CalloutVariant::Note: return "note";
    case CalloutVariant::Tip: return "tip";
    case CalloutVariant::Warning: return "warning";
  }
  return "note";
}

std::string_view variant_title(CalloutVariant v) {
  switch (v) {
    case CalloutVariant::Note: return "Note";
    case CalloutVariant::Tip: return "Tip";
    case CalloutVariant::Warning: return "Warning";
  }
  return "Note";
}

}  // namespace zurno::manual
