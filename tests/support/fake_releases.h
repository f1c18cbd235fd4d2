// Release archives made in the test with libarchive, and a loopback releases
// API for llama.cpp that serves them the way the code-hosting service does
// (assets behind a redirect, the source as a tarball).
#pragma once

#include <atomic>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_service.h"

namespace korvanta::testing {

struct ArchiveEntry {
  enum Kind { File, Dir, Symlink, Hardlink } kind = File;
  std::string name;
  std::string content;  // file data, or the link target
  unsigned mode = 0644;
};

ArchiveEntry archiveFile(std::string name, std::string content, unsigned mode = 0644);
ArchiveEntry archiveDir(std::string name);
ArchiveEntry archiveSymlink(std::string name, std::string target);
ArchiveEntry archiveHardlink(std::string name, std::string target);

// A tar archive of the entries in order, gzip-compressed unless plain is set.
std::string tarGz(const std::vector<ArchiveEntry>& entries, bool plain = false);

// Lower-case hex SHA-256.
std::string sha256Hex(std::string_view data);

// GET /repos/ggml-org/llama.cpp/releases/latest lists one Linux asset per
// architecture (all serving `asset`, behind a redirect) and the source tarball.
class FakeReleases {
 public:
  FakeReleases();

  std::string tag = "b4242";
  std::string asset;   // the Linux archive
  std::string source;  // the source tarball
  std::string digest;  // listed for the Linux assets when non-empty
  int apiStatus = 200;
  std::string apiBody;  // replaces the generated record when non-empty
  std::atomic<int> apiHits{0}, assetHits{0}, sourceHits{0};
  // Headers of the last API request.
  std::string userAgent, accept;

  nlohmann::json record();
  std::string url() { return svc_.url(); }

 private:
  FakeService svc_;
};

}  // namespace korvanta::testing
