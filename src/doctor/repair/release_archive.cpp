// Downloading and unpacking a llama.cpp release archive. The archive is an
// outside input: every entry name and link target is checked before anything is
// written, files never keep set-id or group/other write bits, only regular
// files, links and folders are created, and the total unpacked size and the
// number of entries are bounded (the caller removes what was written).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/files.h"
#include "core/http.h"
#include "core/strings.h"
#include "doctor/repair/llama_cpp.h"
#include "doctor/repair/steps.h"

namespace korvanta::doctor {

namespace fs = std::filesystem;

namespace {

// Release archives are tens of megabytes; this leaves ample room.
constexpr std::uint64_t kMaxArchiveBytes = 2ull << 30;

core::Error systemError(std::string_view op, const std::string& path, int err) {
  return core::errorf("{} {}: {}", op, path, core::errnoText(err));
}

struct FDCloser {
  int fd = -1;
  ~FDCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string hex(const unsigned char* data, unsigned len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xf];
  }
  return out;
}

// A name that stays inside the folder it is resolved against.
bool safeRelative(std::string_view name) {
  const std::string cleaned = core::cleanPath(name);
  return !cleaned.starts_with("/") && cleaned != ".." && !cleaned.starts_with("../");
}

// A link target must also be safe where the system resolves it, which is not
// lexically: through a link to its own folder, "self/.." is the folder above
// the tree although it cleans to ".". Targets without any ".." element only
// ever descend, so every link in the tree stays inside it.
bool safeLinkTarget(std::string_view target) {
  if (!safeRelative(target)) return false;
  for (const auto& element : core::split(target, "/")) {
    if (element == "..") return false;
  }
  return true;
}

bool writeAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The archive lands in an unnamed file inside the target folder: it cannot
// collide with an entry, and it vanishes with the descriptor.
core::Result<int> anonymousFile(const std::string& dir) {
  std::string tmpl = (fs::path(dir) / ".download-XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return core::fail(systemError("create", tmpl, errno));
  ::unlink(tmpl.c_str());
  return fd;
}

struct Downloaded {
  std::string sha256;
  std::uint64_t bytes = 0;
};

core::Result<Downloaded> download(const ReleaseClient& client, const std::string& url, int fd) {
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return core::fail(core::Error("download llama.cpp release: sha256 unavailable"));
  }
  int status = 0;
  std::string statusText;
  std::uint64_t total = 0;
  bool tooLarge = false;
  int writeErr = 0;
  core::http::Request req;
  req.url = url;
  req.timeout = client.timeout;
  req.followRedirects = true;
  req.headers = {{"User-Agent", "korvanta"}};
  req.onHeaders = [&](const core::http::Response& r) {
    status = r.status;
    statusText = r.statusText;
    return true;
  };
  req.onData = [&](std::string_view chunk) {
    if (status != 200) return false;
    total += chunk.size();
    if (total > kMaxArchiveBytes) {
      tooLarge = true;
      return false;
    }
    if (!writeAll(fd, chunk.data(), chunk.size())) {
      writeErr = errno;
      return false;
    }
    EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
    return true;
  };
  auto resp = core::http::send(client.ctx, req);
  if (status != 0 && status != 200) {
    return core::fail(
        core::errorf("download llama.cpp release: {}", repair::outsideText(statusText)));
  }
  if (tooLarge)
    return core::fail(core::wrap(core::http::BodyTooLarge(), "download llama.cpp release"));
  if (writeErr != 0) {
    return core::fail(
        core::errorf("download llama.cpp release: write archive: {}", core::errnoText(writeErr)));
  }
  if (!resp) return core::fail(core::wrap(resp.error(), "download llama.cpp release"));
  if (resp->status != 200) {
    return core::fail(
        core::errorf("download llama.cpp release: {}", repair::outsideText(resp->statusText)));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), sum.data(), &len);
  return Downloaded{hex(sum.data(), len), total};
}

core::Error archiveError(archive* a, std::string_view op) {
  const char* why = archive_error_string(a);
  return core::errorf("{} llama.cpp release archive: {}", op, why ? why : "unknown error");
}

core::Status extractFile(archive* a, archive_entry* entry, const fs::path& target) {
  if (auto st = core::makeDirs(target.parent_path(), 0755); !st) return st;
  const mode_t perm = archive_entry_perm(entry) & 0755;
  FDCloser out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm)};
  if (out.fd < 0) return core::fail(systemError("open", target.string(), errno));
  const la_int64_t size = archive_entry_size(entry);
  la_int64_t copied = 0;
  std::array<char, 64 * 1024> buf{};
  while (copied < size) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return core::fail(archiveError(a, "read"));
    if (n == 0) break;
    if (copied + n > size) n = static_cast<la_ssize_t>(size - copied);
    if (!writeAll(out.fd, buf.data(), static_cast<size_t>(n))) {
      return core::fail(systemError("write", target.string(), errno));
    }
    copied += n;
  }
  if (copied != size) {
    return core::fail(core::Error("read llama.cpp release archive: unexpected EOF"));
  }
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return core::fail(systemError("close", target.string(), errno));
  }
  out.fd = -1;
  return {};
}

// What the archive has unpacked so far, against its limits.
struct UnpackBudget {
  std::uint64_t maxBytes = 0, maxEntries = 0;
  std::uint64_t bytes = 0, entries = 0;

  core::Status take(archive_entry* entry) {
    if (++entries > maxEntries) {
      return core::fail(core::errorf(
          "llama.cpp release archive has more than {} entries; refusing to install", maxEntries));
    }
    if (archive_entry_filetype(entry) != AE_IFREG) return {};
    const la_int64_t size = archive_entry_size(entry);
    if (size < 0 || static_cast<std::uint64_t>(size) > maxBytes - bytes) {
      return core::fail(core::errorf(
          "llama.cpp release archive unpacks to more than {} bytes; refusing to install",
          maxBytes));
    }
    bytes += static_cast<std::uint64_t>(size);
    return {};
  }
};

UnpackBudget budgetFor(const ArchiveLimits& limits, std::uint64_t downloaded) {
  UnpackBudget b;
  b.maxBytes = limits.maxBytes;
  if (limits.ratio > 0 && downloaded <= b.maxBytes / limits.ratio) {
    b.maxBytes = downloaded * limits.ratio;
  }
  b.maxEntries = limits.maxEntries;
  return b;
}

core::Status extractEntry(archive* a, archive_entry* entry, const fs::path& root) {
  const char* rawName = archive_entry_pathname(entry);
  const std::string name = rawName ? rawName : "";
  if (!safeRelative(name)) {
    return core::fail(
        core::errorf("unsafe path in llama.cpp release archive: {}", core::quote(name)));
  }
  // Hard links could name any file on the machine; only plain entries are taken.
  if (archive_entry_hardlink(entry) != nullptr) return {};
  const fs::path target = root / core::cleanPath(name);
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return extractFile(a, entry, target);
    case AE_IFLNK: {
      const char* rawLink = archive_entry_symlink(entry);
      const std::string link = rawLink ? rawLink : "";
      if (!safeLinkTarget(link)) {
        return core::fail(
            core::errorf("unsafe symlink in llama.cpp release archive: {}", core::quote(link)));
      }
      if (auto st = core::makeDirs(target.parent_path(), 0755); !st) return st;
      if (::symlink(link.c_str(), target.c_str()) != 0) {
        return core::fail(
            core::errorf("symlink {} {}: {}", link, target.string(), core::errnoText(errno)));
      }
      return {};
    }
    case AE_IFDIR:
      return core::makeDirs(target, 0755);
    default:
      return {};
  }
}

// The gzip layer, decoded here rather than by libarchive, whose filter takes a
// stream that stops early for a complete one: a truncated download must fail.
// Like the usual gzip readers it accepts concatenated members, and the whole
// stream is checked (trailer checksums included) even past the tar's end.
class GzipSource {
 public:
  explicit GzipSource(int fd) : fd_(fd), in_(64 * 1024), out_(64 * 1024) {}
  ~GzipSource() {
    if (started_) inflateEnd(&zs_);
  }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // "" when the stream starts with a gzip header.
  std::string checkHeader() {
    unsigned char magic[2] = {0, 0};
    if (::pread(fd_, magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
      return "gzip: invalid header";
    }
    return "";
  }

  // Decoded bytes into out(); 0 at the clean end; -1 with error() set.
  long next() {
    while (true) {
      if (memberEnded_) {
        // Writers that block their output pad it with zeros after the last member.
        if (!skipZeros()) return -1;
        if (zs_.avail_in == 0) return 0;  // the last member ended with the input
        // Another member follows (the decoder checks the rest of its header).
        if (zs_.next_in[0] != 0x1f) return failWith("gzip: invalid header");
        if (inflateReset(&zs_) != Z_OK) return failWith("gzip: reset failed");
        memberEnded_ = false;
      }
      if (!fill()) return -1;
      if (zs_.avail_in == 0 && inputEnded_) return failWith("unexpected EOF");
      zs_.next_out = out_.data();
      zs_.avail_out = static_cast<uInt>(out_.size());
      int rc = inflate(&zs_, Z_NO_FLUSH);
      const long produced = static_cast<long>(out_.size() - zs_.avail_out);
      if (rc == Z_STREAM_END) {
        memberEnded_ = true;
      } else if (rc == Z_DATA_ERROR) {
        return failWith(std::string("gzip: ") + (zs_.msg ? zs_.msg : "invalid data"));
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return failWith("gzip: decompression failed");
      }
      if (produced > 0) return produced;
    }
  }

  // Reads what is left after the tar's end, so that a damaged tail fails too.
  bool drain() {
    for (long n = next(); n != 0; n = next()) {
      if (n < 0) return false;
    }
    return true;
  }

  const unsigned char* out() const { return out_.data(); }
  const std::string& error() const { return err_; }

 private:
  bool fill() {
    if (!started_) {
      if (inflateInit2(&zs_, 15 + 16) != Z_OK) {
        failWith("gzip: cannot start decoder");
        return false;
      }
      started_ = true;
    }
    if (zs_.avail_in > 0 || inputEnded_) return true;
    ssize_t n;
    do {
      n = ::read(fd_, in_.data(), in_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      failWith(core::errnoText(errno));
      return false;
    }
    if (n == 0) inputEnded_ = true;
    zs_.next_in = in_.data();
    zs_.avail_in = static_cast<uInt>(n);
    return true;
  }

  // Consumes zero bytes; false on a read error.
  bool skipZeros() {
    while (true) {
      if (!fill()) return false;
      if (zs_.avail_in == 0) return true;
      while (zs_.avail_in > 0 && *zs_.next_in == 0) {
        ++zs_.next_in;
        --zs_.avail_in;
      }
      if (zs_.avail_in > 0) return true;
    }
  }

  long failWith(std::string message) {
    err_ = std::move(message);
    return -1;
  }

  int fd_;
  z_stream zs_{};
  bool started_ = false, inputEnded_ = false, memberEnded_ = false;
  std::vector<unsigned char> in_, out_;
  std::string err_;
};

la_ssize_t readGzip(archive* a, void* data, const void** buf) {
  auto* src = static_cast<GzipSource*>(data);
  long n = src->next();
  if (n < 0) {
    archive_set_error(a, EIO, "%s", src->error().c_str());
    return -1;
  }
  *buf = src->out();
  return n;
}

core::Status extract(const core::Context& ctx, int fd, const fs::path& root, UnpackBudget budget) {
  GzipSource gz(fd);
  if (auto bad = gz.checkHeader(); !bad.empty()) {
    return core::fail(core::errorf("open llama.cpp release archive: {}", bad));
  }
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  // Opening already reads the first data; the gzip header was the open step.
  if (archive_read_open(a.get(), &gz, nullptr, readGzip, nullptr) != ARCHIVE_OK) {
    return core::fail(archiveError(a.get(), "read"));
  }
  while (true) {
    if (auto err = ctx.err()) return core::fail(*err);
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return core::fail(archiveError(a.get(), "read"));
    if (auto st = budget.take(entry); !st) return st;
    if (auto st = extractEntry(a.get(), entry, root); !st) return st;
  }
  if (!gz.drain()) {
    return core::fail(core::errorf("read llama.cpp release archive: {}", gz.error()));
  }
  return {};
}

// The hex SHA-256 a listed digest names. Anything else is refused: a digest we
// cannot check would otherwise install whatever was served.
core::Result<std::string> expectedSHA256(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  constexpr size_t kHexLength = 64;
  const std::string trimmed = core::trim(digest);
  if (!core::hasPrefixFold(trimmed, kPrefix)) {
    return core::fail(core::errorf(
        "llama.cpp release asset digest {} uses an unknown algorithm; refusing to install",
        core::quote(digest.substr(0, std::min<size_t>(digest.size(), 128)))));
  }
  const std::string want = core::toLower(core::trim(trimmed.substr(kPrefix.size())));
  if (want.size() != kHexLength ||
      want.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return core::fail(
        core::errorf("llama.cpp release asset digest {} is malformed; refusing to install",
                     core::quote(digest.substr(0, std::min<size_t>(digest.size(), 128)))));
  }
  return want;
}

}  // namespace

core::Status downloadAndExtractTarGz(const ReleaseClient& client, const std::string& url,
                                     const std::string& targetDir,
                                     const std::optional<std::string>& digest) {
  std::optional<std::string> want;
  if (digest) {
    auto expected = expectedSHA256(*digest);
    if (!expected) return core::fail(expected.error());
    want = *expected;
  }
  if (auto st = core::makeDirs(targetDir, 0755); !st) return st;
  auto fd = anonymousFile(targetDir);
  if (!fd) return core::fail(fd.error());
  FDCloser file{*fd};
  auto got = download(client, url, file.fd);
  if (!got) return core::fail(got.error());
  if (want && *want != got->sha256) {
    return core::fail(core::Error("llama.cpp release asset digest mismatch"));
  }
  if (::lseek(file.fd, 0, SEEK_SET) != 0) {
    return core::fail(core::errorf("open llama.cpp release archive: {}", core::errnoText(errno)));
  }
  return extract(client.ctx, file.fd, targetDir, budgetFor(client.limits, got->bytes));
}

}  // namespace korvanta::doctor
