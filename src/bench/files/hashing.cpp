#include "bench/files/hashing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "core/files.h"

namespace korvanta::bench {
namespace {

// Large enough that a read costs little next to hashing it, small enough to
// stay in the L2/L3 cache between the read and the digest.
constexpr std::size_t kChunk = std::size_t{1} << 20;

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MdRelease {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

// Fetched once: the implicit fetch behind EVP_sha256() costs a lookup per init.
const EVP_MD* sha256Algorithm() {
  static std::unique_ptr<EVP_MD, MdRelease> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  return md ? md.get() : EVP_sha256();
}

std::string toHex(const unsigned char* d, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(std::size_t{n} * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = digits[d[i] >> 4];
    out[2 * i + 1] = digits[d[i] & 0xf];
  }
  return out;
}

class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_) ok_ = EVP_DigestInit_ex(ctx_.get(), sha256Algorithm(), nullptr) == 1;
  }
  bool ok() const { return ok_; }
  void update(const void* p, std::size_t n) {
    if (ok_) ok_ = EVP_DigestUpdate(ctx_.get(), p, n) == 1;
  }
  std::optional<std::string> finish() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &n) != 1) return std::nullopt;
    return toHex(md, n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx_;
  bool ok_ = false;
};

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Reads up to kChunk bytes, retrying short reads so every chunk but the last
// is full. Returns the byte count, or -errno.
ssize_t readChunk(int fd, unsigned char* buf) {
  std::size_t got = 0;
  while (got < kChunk) {
    ssize_t n = ::read(fd, buf + got, kChunk - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Reads ahead on a thread of its own so that copying the next chunk out of the
// page cache (or waiting for the disk) overlaps with hashing the current one.
// Worth it when a core is spare: one large file nearly doubles in speed.
class Prefetcher {
 public:
  explicit Prefetcher(int fd) : fd_(fd) {
    for (auto& s : slots_) s.data.reset(new unsigned char[kChunk]);
    reader_ = std::jthread([this] { run(); });
  }
  ~Prefetcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // The next chunk (n == 0 at the end, n < 0 is -errno). Valid until release().
  std::pair<const unsigned char*, ssize_t> next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return produced_ > consumed_; });
    const Slot& s = slots_[consumed_ % kSlots];
    return {s.data.get(), s.n};
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++consumed_;
    }
    cv_.notify_all();
  }

 private:
  static constexpr std::size_t kSlots = 3;
  struct Slot {
    std::unique_ptr<unsigned char[]> data;
    ssize_t n = 0;
  };

  void run() {
    for (;;) {
      Slot* s;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || produced_ - consumed_ < kSlots; });
        if (stop_) return;
        s = &slots_[produced_ % kSlots];
      }
      s->n = readChunk(fd_, s->data.get());
      {
        std::lock_guard lock(mu_);
        ++produced_;
      }
      cv_.notify_all();
      if (s->n <= 0) return;
    }
  }

  int fd_;
  std::array<Slot, kSlots> slots_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t produced_ = 0;
  std::size_t consumed_ = 0;
  bool stop_ = false;
  std::jthread reader_;  // last: joined before the slots go away
};

// Hashes one file; abort (when set) ends the read early without an error of
// its own, returning nullopt in the value. readAhead reads on a second thread.
core::Result<std::optional<FileDigest>> hashPath(const std::string& path, const core::Context& ctx,
                                                 bool readAhead, const std::atomic<bool>* abort) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(core::errorf("open {}: {}", path, core::errnoText(errno)));
  FdCloser closer(fd);
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  Digest digest;
  if (!digest.ok()) return core::fail(core::errorf("hash {}: sha256 unavailable", path));
  FileDigest out;
  std::optional<Prefetcher> ahead;
  std::unique_ptr<unsigned char[]> buf;
  if (readAhead) {
    ahead.emplace(fd);
  } else {
    buf.reset(new unsigned char[kChunk]);
  }
  for (;;) {
    if (auto err = ctx.err()) return core::fail(*err);
    if (abort && abort->load(std::memory_order_relaxed)) return std::optional<FileDigest>{};
    auto [data, n] =
        ahead ? ahead->next()
              : std::pair<const unsigned char*, ssize_t>{buf.get(), readChunk(fd, buf.get())};
    if (n < 0) {
      return core::fail(core::errorf("read {}: {}", path, core::errnoText(static_cast<int>(-n))));
    }
    if (n == 0) break;
    digest.update(data, static_cast<std::size_t>(n));
    out.bytes += static_cast<std::uint64_t>(n);
    if (ahead) ahead->release();
  }
  auto hex = digest.finish();
  if (!hex) return core::fail(core::errorf("hash {}: sha256 failed", path));
  out.sha256 = std::move(*hex);
  return std::optional<FileDigest>{std::move(out)};
}

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

std::string sha256Hex(std::string_view data) {
  Digest d;
  d.update(data.data(), data.size());
  return d.finish().value_or("");
}

core::Result<FileDigest> hashFile(const std::string& path, const core::Context& ctx) {
  auto r = hashPath(path, ctx, cores() > 1, nullptr);
  if (!r) return core::fail(r.error());
  return std::move(**r);
}

core::Result<std::string> fileSHA256(const std::string& path) {
  auto r = hashFile(path);
  if (!r) return core::fail(r.error());
  return std::move(r->sha256);
}

core::Result<std::vector<FileDigest>> hashFiles(const std::vector<std::string>& paths,
                                                const core::Context& ctx,
                                                const std::vector<std::uint64_t>& sizeHints,
                                                unsigned maxThreads) {
  const std::size_t n = paths.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (sizeHints.size() == n) {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sizeHints[a] > sizeHints[b]; });
  }
  unsigned limit = maxThreads ? maxThreads : cores();
  unsigned threads = static_cast<unsigned>(std::min<std::size_t>(limit, n));
  // With fewer files than threads allowed, the spare ones read ahead.
  const bool readAhead = limit >= 2 * threads;

  std::vector<std::optional<core::Result<std::optional<FileDigest>>>> results(n);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> abort{false};
  auto worker = [&] {
    for (;;) {
      std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= n || abort.load(std::memory_order_relaxed)) return;
      std::size_t i = order[k];
      results[i] = hashPath(paths[i], ctx, readAhead, &abort);
      if (!*results[i]) abort.store(true, std::memory_order_relaxed);
    }
  };
  if (threads <= 1) {
    worker();
  } else {
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  }

  for (auto& r : results) {
    if (r && !*r) return core::fail(r->error());
  }
  std::vector<FileDigest> out;
  out.reserve(n);
  for (auto& r : results) {
    // Without a failure every file was hashed to the end.
    out.push_back(std::move(**(*r)));
  }
  return out;
}

}  // namespace korvanta::bench
