#pragma once
// `zurno help [TOPIC...]`: compiles the embedded manual, finds the topic the words name, and
// shows it as styled text through the pager (standard output a terminal), as markdown (piped) or
// as JSON (`--json`); no words show the index. Runs locally on the command's thread; no runner.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_parser.hpp"
#include "error/error.hpp"
#include "manual/model.hpp"
#include "manual/render.hpp"

namespace zurno::manual {

// 0 when shown; 1 when no topic was found (the message and suggestions are on standard error).
// Fails when the manual does not compile or output can't be written.
Result<int> help_command(const cli::CommandSpec& tree, const std::vector<std::string>& words, bool json);

// The pieces of the command, for its tests.
const Topic* find_topic(const Docs& docs, std::string_view query);
// "no help topic '...'.", the suggestions, and the pointer to the index.
std::string not_found_text(const Docs& docs, std::string_view query);
std::string topic_markdown(const Docs& docs, const Topic& topic);
std::vector<Line> topic_lines(const Docs& docs, const Topic& topic, std::size_t width);
std::string index_markdown(const Docs& docs);
std::vector<Line> index_lines(const Docs& docs, std::size_t width);
// The width of the terminal form: the column count capped at 100, or 80 when it is unknown.
std::size_t help_width(std::optional<int> columns);
// "the embedded docs failed to compile:" and one line per problem.
Error compile_failure(const DocErrors& problems);

}  // namespace zurno::manual
