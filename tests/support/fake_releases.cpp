/*
 * Builds release archives in memory and serves them over loopback HTTP as a releases API. A test
 * turns a list of entries into bytes with tarGz(), stores them in the public fields of a
 * FakeReleases and hands its url() to the code under test. The handlers read those fields when a
 * request arrives, so a change made between requests shows in the next answer. The API record
 * points at further routes on the same server, and the counters tell which routes were reached.
 */
#include "support/fake_releases.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace korvanta::testing {

ArchiveEntry archiveFile(std::string name, std::string content, unsigned mode) {
  return {ArchiveEntry::File, std::move(name), std::move(content), mode};
}
ArchiveEntry archiveDir(std::string name) { return {ArchiveEntry::Dir, std::move(name), "", 0755}; }
ArchiveEntry archiveSymlink(std::string name, std::string target) {
  return {ArchiveEntry::Symlink, std::move(name), std::move(target), 0777};
}
// The target travels in content, as for a symlink, and tarGz() writes no data for it: a tar hard
// link refers to an entry stored earlier in the archive.
ArchiveEntry archiveHardlink(std::string name, std::string target) {
  return {ArchiveEntry::Hardlink, std::move(name), std::move(target), 0644};
}

std::string tarGz(const std::vector<ArchiveEntry>& entries, bool plain) {
  std::string out;
  archive* a = archive_write_new();
  if (!plain) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The stream alone, without padding to a whole tape block after it.
  archive_write_set_bytes_in_last_block(a, 1);
  // libarchive hands the &out given to archive_write_open back as data; returning n tells it the
  // whole block was taken.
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
      case ArchiveEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The tar header carries the size, so it must be set before the header is written and
        // match the data that follows.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) {
      throw std::runtime_error(archive_error_string(a));
    }
    if (e.kind == ArchiveEntry::File && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and the end-of-archive marker, so out is complete only from
  // here on.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sum) {
    // High half first, so a byte 0x0a gives "0a" and the leading zero survives; 32 bytes make 64
    // characters.
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

FakeReleases::FakeReleases() {
  svc_.onGet("/repos/ggml-org/llama.cpp/releases/latest",
             [this](const HttpRequest& req, HttpResponse& res) {
               ++apiHits;
               userAgent = req.header("User-Agent");
               accept = req.header("Accept");
               res.status = apiStatus;
               res.setContent(apiBody.empty() ? record().dump() : apiBody, "application/json");
             });
  svc_.onGet("/download/asset", [this](const HttpRequest&, HttpResponse& res) {
    // A client that does not follow redirects stops at this 302 and leaves assetHits unchanged.
    res.status = 302;
    res.setHeader("Location", svc_.url() + "/objects/asset");
  });
  svc_.onGet("/objects/asset", [this](const HttpRequest&, HttpResponse& res) {
    ++assetHits;
    res.setContent(asset, "application/octet-stream");
  });
  svc_.onGet("/source", [this](const HttpRequest&, HttpResponse& res) {
    ++sourceHits;
    res.setContent(source, "application/x-gzip");
  });
}

nlohmann::json FakeReleases::record() {
  // No handler is registered for /missing, so picking the macOS asset ends in a 404.
  nlohmann::json assets = {{{"name", "llama-" + tag + "-bin-macos-arm64.zip"},
                            {"browser_download_url", svc_.url() + "/missing"}}};
  for (const char* arch : {"x64", "arm64", "s390x"}) {
    nlohmann::json a = {{"name", "llama-" + tag + "-bin-ubuntu-" + arch + ".tar.gz"},
                        {"browser_download_url", svc_.url() + "/download/asset"}};
    // An empty digest leaves the key out altogether instead of listing an empty string.
    if (!digest.empty()) a["digest"] = digest;
    assets.push_back(a);
  }
  return {{"tag_name", tag}, {"tarball_url", svc_.url() + "/source"}, {"assets", assets}};
}

}  // namespace korvanta::testing
