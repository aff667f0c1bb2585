#pragma once
// The manual's compiler: the manifest and every page checked strictly, links, tags and command
// references resolved, and either the compiled `Docs` or every problem found (sorted by file and
// line). Nothing is cached: `help` compiles the whole manual on every run. Pure functions over
// the pages they are given.
#include <expected>
#include <span>
#include <string_view>

#include "cli/cli_parser.hpp"
#include "manual/model.hpp"

namespace zurno::manual {

// One page as stored in the executable: its path below the manual's root ("cli/runner/stop.md")
// and its markdown text.
struct EmbeddedPage {
  std::string_view path;
  std::string_view text;
};

// The pages built into this executable, in byte order of their paths, and the manifest.
std::span<const EmbeddedPage> embedded_pages();
std::string_view embedded_manifest();

inline constexpr size_t kPageByteCap = 65536;

std::expected<Docs, DocErrors> compile_docs(const cli::CommandSpec& tree, std::span<const EmbeddedPage> pages,
                                            std::string_view manifest, std::string_view version);
// The embedded manual.
std::expected<Docs, DocErrors> compile_docs(const cli::CommandSpec& tree);

// A heading's id derived from its plain text; empty when nothing of it can be used.
std::string slugify(std::string_view text);

}  // namespace zurno::manual
