#pragma once
// A temporary directory that stands in for the user's home and XDG directories for one test,
// removed with everything in it when the object goes away.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zurno::testing {

class TempEnv {
 public:
  TempEnv();
  ~TempEnv();
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::string>> saved_;  // name, old value ("\0" = unset)
};

}  // namespace zurno::testing
