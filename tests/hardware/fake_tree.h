// A throw-away directory tree standing in for / in scanner tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace korvanta::hardware::testing {

class FakeTree {
 public:
  FakeTree() : root_(dir_.path()) {}

  const std::filesystem::path& root() const { return root_; }

  void file(const std::string& rel, std::string_view content) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void dir(const std::string& rel) const { std::filesystem::create_directories(root_ / rel); }
  // A symbolic link at rel pointing to target (kept as given, may be relative).
  void link(const std::string& rel, const std::string& target) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }

 private:
  korvanta::testing::TempDir dir_;
  std::filesystem::path root_;
};

}  // namespace korvanta::hardware::testing
