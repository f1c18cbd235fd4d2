// A private temporary folder for one test, removed with everything in it.
#pragma once

#include <string>
#include <string_view>

namespace korvanta::testing {

class TempDir {
 public:
  TempDir();  // under $TMPDIR, else /tmp
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string join(std::string_view rel) const;
  // Writes rel (creating its parent folders) and returns its full path.
  std::string write(std::string_view rel, std::string_view content, unsigned mode = 0644) const;

 private:
  std::string path_;
};

}  // namespace korvanta::testing
