// A user's legacy configuration never crashes its reader: the bytes are read as the per-user
// settings file or as the project file (YAML or JSON by its extension), through the same
// start-up path as legacy mode, from files in a private temporary directory. What a project file
// yields gets unique task names.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "legacy/wimsel_config.hpp"
#include "private_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The settings under config/ (the configuration directory), the project files in project/.
const fs::path& work_dir() {
  static const fs::path& dir = []() -> const fs::path& {
    const fs::path& root = zurno::fuzzing::private_dir("fuzz-legacy-config");
    fs::create_directories(root / "config" / "wimsel");
    fs::create_directories(root / "project");
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    return root;
  }();
  return dir;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const fs::path& dir = work_dir();
  const uint8_t how = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  fs::path settings = dir / "config" / "wimsel" / "wimsel.yaml";
  std::error_code ec;
  if (how & 1) {
    write_file(settings, text);
    zurno::legacy::WimselSettings read;
    (void)zurno::legacy::read_global_settings(read);
    return 0;
  }
  fs::remove(settings, ec);
  fs::path project = dir / "project" / ((how & 2) ? "wimsel.json" : "wimsel.yaml");
  write_file(project, text);
  auto loaded = zurno::legacy::load_wimsel_config(project.string());
  fs::remove(project, ec);
  if (!loaded) return 0;
  auto procs = loaded->config.procs;
  zurno::legacy::unique_proc_name(procs);
  std::set<std::string> names;
  for (const auto& p : procs)
    if (!names.insert(p.name).second) std::abort();
  return 0;
}
