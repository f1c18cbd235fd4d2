/*
 * Reads files, permission bits and whole folder trees back as plain values for a test to compare.
 */
#include "support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvanta::testing {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned fileMode(const std::string& path) {
  struct stat st {};
  // The check is not fatal: after a failed stat the zeroed st gives mode 0.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::string allText(const std::string& dir) {
  std::string all;
  std::error_code ec;
  // A folder that cannot be opened yields an empty iterator, thus an empty string.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) all += readText(e.path());
  }
  return all;
}

}  // namespace korvanta::testing
