/*
 * Points HOME, the XDG directories and TMPDIR at fresh subdirectories of one mkdtemp directory for
 * the object's lifetime. The destructor restores each old value, or its absence, then deletes the
 * tree.
 */
#include "support/temp_env.hpp"

#include <cstdlib>
#include <stdexcept>

namespace zurno::testing {

namespace {
constexpr const char* kVars[] = {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                 "XDG_STATE_HOME", "XDG_CACHE_HOME", "TMPDIR"};
}

TempEnv::TempEnv() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zurno-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  for (const char* var : kVars) {
    const char* old = std::getenv(var);
    // A single NUL stands for "was unset", since no environment value can contain a NUL byte.
    saved_.emplace_back(var, old ? std::string(old) : std::string(1, '\0'));
    auto dir = root_ / var;
    std::filesystem::create_directories(dir);
    // owner_all leaves each directory at mode 0700 whatever the umask is.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    ::setenv(var, dir.c_str(), 1);
  }
}

TempEnv::~TempEnv() {
  for (auto& [name, value] : saved_) {
    if (value == std::string(1, '\0'))
      ::unsetenv(name.c_str());
    else
      ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

}  // namespace zurno::testing
