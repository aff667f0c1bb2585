#pragma once
// The processes legacy mode can take from files a project already has: the `scripts` of
// `package.json`, the lines of a Procfile, and the recipes of a justfile as `just` dumps them.
// None of them starts by itself. Paths are relative to the current directory. Reading blocks
// (`just` is run and waited for); it happens once at start-up, before any task runs.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "legacy/wimsel_config.hpp"

namespace zurno::legacy {

// The `PATH` an npm script gets: the process's own entries, then `./node_modules/.bin`.
std::string npm_path(const char* path_env);

Result<std::vector<ProcConfig>> read_npm_scripts(const WimselSettings& settings);
// Repeated names become "web (2)", ...
Result<std::vector<ProcConfig>> read_procfile(const std::filesystem::path& path, const WimselSettings& settings);
// Parses Procfile text (the reading above, without the file).
Result<std::vector<ProcConfig>> parse_procfile(std::string_view text, const WimselSettings& settings);
Result<std::vector<ProcConfig>> read_just_recipes(const WimselSettings& settings);
// The recipe names of a `just --dump --dump-format=json` output, in order.
Result<std::vector<std::string>> parse_just_dump(std::string_view json);

}  // namespace zurno::legacy
