// Hashing throughput of model trees: our single-file and multi-file hashing
// next to `openssl dgst -sha256` and `sha256sum` on the same generated files.
//
//   hash_bench [-files N] [-size-mib M] [-dir PATH] [-rounds R]
//
// Targets: one large file at >= 0.9x the openssl throughput; the whole tree at
// >= 1.6x the single-thread rate on two cores. Each figure is the best of R
// rounds with the files in the page cache (the first, untimed pass warms it).
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/files/evidence.h"
#include "bench/files/hashing.h"
#include "core/context.h"
#include "core/flags.h"
#include "core/process.h"

namespace {
namespace fs = std::filesystem;
using korvanta::bench::hashFile;
using korvanta::bench::hashFiles;
namespace core = korvanta::core;

// Fills path with size bytes of pseudo-random data that depends only on seed, replacing any
// earlier content. Returns false if the open, a write or the close fails.
bool writeFile(const std::string& path, std::uint64_t size, std::uint64_t seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  constexpr std::size_t kBuf = 4u << 20;
  std::unique_ptr<std::uint64_t[]> buf(new std::uint64_t[kBuf / 8]);
  // xorshift can't leave state zero, so the 1 keeps seed 0 usable. The multiplier is odd, so
  // different seeds start from different states and the files differ from their first word on.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  std::uint64_t left = size;
  bool ok = true;
  while (left > 0 && ok) {
    for (std::size_t i = 0; i < kBuf / 8; ++i) {  // xorshift64: incompressible, cheap
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      buf[i] = x;
    }
    // The last piece may be shorter than the buffer: 6 MiB goes out as 4 MiB, then 2 MiB.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBuf));
    // A short write counts as failure and ends the loop; it is not resumed.
    ok = ::write(fd, buf.get(), n) == static_cast<ssize_t>(n);
    left -= n;
  }
  // close comes first in the condition so that the descriptor is released even after a failed
  // write.
  return ::close(fd) == 0 && ok;
}

// Best wall time of rounds runs of fn (seconds); fn returns false on failure.
double best(int rounds, const std::function<bool()>& fn) {
  double bestS = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    // One failed round discards the whole figure; row turns the -1 into "failed".
    if (!fn()) return -1;
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    bestS = std::min(bestS, d.count());
  }
  return bestS;
}

// best times this whole call, so starting the process counts towards the tool's figure. Errors go
// to stderr, which keeps them out of the table on stdout.
bool tool(const std::string& program, std::vector<std::string> args) {
  core::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  auto out = core::run(core::Context::background(), cmd);
  if (!out.ok()) std::cerr << program << ": " << out.status.error().message() << "\n";
  return out.ok();
}

// Rates are in decimal megabytes: 512 MiB in 0.25 s is 536870912 / 0.25 / 1e6 = 2147.5 MB/s.
// reference uses the same unit, and 0 leaves the ratio out.
void row(std::string_view what, double bytes, double seconds, double reference) {
  if (seconds <= 0) {
    std::cout << fmt::format("{:<44} failed\n", what);
    return;
  }
  double mbs = bytes / seconds / 1e6;
  std::cout << fmt::format("{:<44} {:>9.1f} MB/s", what, mbs);
  if (reference > 0) std::cout << fmt::format("  {:>5.2f}x", mbs / reference);
  std::cout << "\n";
}

}  // namespace

// Exit status 2 means bad flags and 1 a folder or file that could not be made. A failed figure
// shows only in its row.
int main(int argc, char** argv) {
  core::FlagSet flags("hash_bench");
  auto* files = flags.Int("files", 4, "number of files in the generated tree");
  auto* sizeMiB = flags.Int("size-mib", 512, "size of each file in MiB");
  auto* dirFlag = flags.String("dir", "", "folder for the generated tree (default: a temp folder)");
  auto* rounds = flags.Int("rounds", 3, "timed rounds per figure (best is shown)");
  std::vector<std::string> args(argv + 1, argv + argc);
  flags.setOutput(std::cerr);
  if (auto st = flags.parse(args); !st) return 2;

  fs::path dir = *dirFlag;
  // Must be read before dir is filled in below: only a folder made here is deleted at the end,
  // while files under -dir stay.
  bool ownDir = dir.empty();
  if (ownDir) {
    // mkdtemp overwrites the X's in place, so tmpl holds the real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "hash-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    dir = tmpl;
  }
  // Widened before the shift, since 2048 MiB already exceeds a 32-bit int.
  const std::uint64_t fileBytes = static_cast<std::uint64_t>(*sizeMiB) << 20;
  std::vector<std::string> paths;
  for (int i = 0; i < *files; ++i) {
    paths.push_back(
        (dir / fmt::format("model-{:05d}-of-{:05d}.safetensors", i + 1, *files)).string());
    if (!writeFile(paths.back(), fileBytes, static_cast<std::uint64_t>(i) + 1)) {
      std::cerr << "cannot write " << paths.back() << "\n";
      return 1;
    }
  }
  const double one = static_cast<double>(fileBytes);
  const double all = one * static_cast<double>(paths.size());
  auto ctx = core::Context::background();
  // hardware_concurrency may return 0 when the count is unknown.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  // Warm the page cache so every figure measures hashing, not the disk.
  (void)hashFiles(paths, ctx, {}, 1);

  std::cout << fmt::format("{} files x {} MiB in {}, {} cores\n\n", paths.size(), *sizeMiB,
                           dir.string(), cores);
  std::cout << "single file\n";
  double openssl1 = best(*rounds, [&] { return tool("openssl", {"dgst", "-sha256", paths[0]}); });
  double sha1 = best(*rounds, [&] { return tool("sha256sum", {paths[0]}); });
  double ours1 = best(*rounds, [&] { return hashFile(paths[0], ctx).has_value(); });
  // Stays 0 if openssl failed, so the rows below still print their speed, without a ratio.
  double opensslRate = openssl1 > 0 ? one / openssl1 / 1e6 : 0;
  row("  openssl dgst -sha256 (reference)", one, openssl1, 0);
  row("  sha256sum", one, sha1, opensslRate);
  row("  korvanta hashFile", one, ours1, opensslRate);

  std::cout << "\nwhole tree\n";
  // All paths go into one openssl call, so its start-up is paid once per round.
  double opensslAll = best(*rounds, [&] {
    std::vector<std::string> a = {"dgst", "-sha256"};
    a.insert(a.end(), paths.begin(), paths.end());
    return tool("openssl", a);
  });
  double single = best(*rounds, [&] { return hashFiles(paths, ctx, {}, 1).has_value(); });
  // Differs from the run above only in the last argument. The thread count in the row's label is
  // worked out here, not reported by hashFiles: 4 files on 8 cores give 4.
  double parallel = best(*rounds, [&] { return hashFiles(paths, ctx, {}, 0).has_value(); });
  double manifest = best(
      *rounds, [&] { return korvanta::bench::modelContentEvidence(dir.string()).has_value(); });
  // The tree is compared with our own one-thread rate, not openssl, so the ratio shows scaling: 2
  // s down to 1 s prints 2.00x.
  double singleRate = single > 0 ? all / single / 1e6 : 0;
  row("  openssl dgst -sha256, all files", all, opensslAll, 0);
  row("  korvanta, one thread (reference)", all, single, 0);
  row(fmt::format("  korvanta hashFiles, {} threads", std::min<std::size_t>(cores, paths.size())),
      all, parallel, singleRate);
  row("  korvanta modelContentEvidence", all, manifest, singleRate);

  if (ownDir) {
    // With an error_code, remove_all reports failure without throwing, and a failed clean-up is
    // ignored.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}
