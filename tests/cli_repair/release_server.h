// Release archives made in the test with libarchive, and a loopback releases
// API that serves them the way the code-hosting service does (the asset behind
// a redirect).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/sha.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_service.h"

namespace korvanta::cli::testing {

struct Entry {
  enum Kind { File, Dir, Symlink, Hardlink } kind = File;
  std::string name;
  std::string content;  // file data, or the link target
  unsigned mode = 0644;
};

inline Entry file(std::string name, std::string content, unsigned mode = 0644) {
  return {Entry::File, std::move(name), std::move(content), mode};
}
inline Entry dir(std::string name) { return {Entry::Dir, std::move(name), "", 0755}; }
inline Entry symlink(std::string name, std::string target) {
  return {Entry::Symlink, std::move(name), std::move(target), 0777};
}
inline Entry hardlink(std::string name, std::string target) {
  return {Entry::Hardlink, std::move(name), std::move(target), 0644};
}

// A gzip-compressed tar archive of the entries, in order.
inline std::string tarGz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The gzip stream alone, without padding to a whole tape block after it.
  archive_write_set_bytes_in_last_block(a, 1);
  auto write = [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, write, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case Entry::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) {
      throw std::runtime_error(archive_error_string(a));
    }
    if (e.kind == Entry::File && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline std::string sha256Hex(std::string_view data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sum) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// The llama.cpp releases API on loopback: the latest release lists one Linux
// asset per architecture (served behind a redirect) and the source tarball.
class ReleaseServer {
 public:
  std::string tag = "b4242";
  std::string asset;   // the x64 archive
  std::string source;  // the source tarball
  std::string digest;  // listed for the x64 asset when non-empty
  int apiStatus = 200;
  std::string apiBody;  // replaces the generated record when non-empty
  std::atomic<int> apiHits{0}, assetHits{0}, sourceHits{0};
  std::string userAgent, accept;

  ReleaseServer() {
    auto& s = svc_.server();
    s.Get("/repos/ggml-org/llama.cpp/releases/latest",
          [this](const httplib::Request& req, httplib::Response& res) {
            ++apiHits;
            userAgent = req.get_header_value("User-Agent");
            accept = req.get_header_value("Accept");
            res.status = apiStatus;
            res.set_content(apiBody.empty() ? record().dump() : apiBody, "application/json");
          });
    s.Get("/download/asset", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", svc_.url() + "/objects/asset");
    });
    s.Get("/objects/asset", [this](const httplib::Request&, httplib::Response& res) {
      ++assetHits;
      res.set_content(asset, "application/octet-stream");
    });
    s.Get("/source", [this](const httplib::Request&, httplib::Response& res) {
      ++sourceHits;
      res.set_content(source, "application/x-gzip");
    });
  }

  nlohmann::json record() {
    nlohmann::json x64 = {{"name", "llama-" + tag + "-bin-ubuntu-x64.tar.gz"},
                          {"browser_download_url", svc_.url() + "/download/asset"}};
    if (!digest.empty()) x64["digest"] = digest;
    return {{"tag_name", tag},
            {"tarball_url", svc_.url() + "/source"},
            {"assets",
             {{{"name", "llama-" + tag + "-bin-macos-arm64.zip"},
               {"browser_download_url", svc_.url() + "/missing"}},
              x64}}};
  }

  std::string url() { return svc_.url(); }

 private:
  korvanta::testing::FakeService svc_;
};

}  // namespace korvanta::cli::testing
