#pragma once
// The manual as JSON for tools: one topic, or the whole manual without its hidden topics.
// Compact, keys in a fixed order (a stable external format). Pure functions.
#include <string>

#include "manual/model.hpp"

namespace zurno::manual {

// Append the JSON object (no trailing line feed).
void topic_json(const Topic& topic, std::string& out);
void docs_json(const Docs& docs, std::string& out);

}  // namespace zurno::manual
