#pragma once
// A project directory for one test: HOME and XDG directories in a temporary tree (TempEnv), the
// current directory moved into `proj` for the test's duration, and files written there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "support/temp_env.hpp"

namespace zurno::legacy {

class LegacyDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    dir_ = std::filesystem::canonical(env_.root()) / "proj";
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  std::filesystem::path write(const std::filesystem::path& rel, std::string_view text) {
    std::filesystem::path path = rel.is_absolute() ? rel : dir_ / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  testing::TempEnv env_;
  std::filesystem::path dir_;
  std::filesystem::path old_cwd_;
};

}  // namespace zurno::legacy
