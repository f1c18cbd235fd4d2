/*
 * Picks one GGUF weights file for a model path. Both public lookups list directories through
 * sortedEntries, so the choice depends on names and not on the order the file system returns, and
 * both look for the quantization as a lower-cased substring of the file name. findGGUFFile stays
 * in the given directory, while resolveGGUFModelPath can also descend into subdirectories.
 */
#include "bench/files/gguf.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/strings.h"

namespace korvanta::bench {
namespace fs = std::filesystem;

namespace {

// lowerQuant must already be lower case, since only name is folded here: "q4_k" accepts
// "Model-Q4_K_M.gguf", but "Q4_K" would not.
bool isGGUFName(const std::string& name, const std::string& lowerQuant) {
  const std::string lower = core::toLower(name);
  return lower.ends_with(".gguf") && core::contains(lower, lowerQuant);
}

// Entries of dir sorted by name; unreadable directories have none.
std::vector<fs::directory_entry> sortedEntries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  // The error_code overloads report failures without throwing. A failure part way ends the loop
  // and keeps the entries read so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(*it);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  return out;
}

// A real directory, not a link to one: links are not followed into.
bool isPlainDirectory(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec) && !e.is_symlink(ec);
}

std::string firstOwnEntry(const fs::path& dir, const std::string& lowerQuant) {
  for (const auto& e : sortedEntries(dir)) {
    if (isPlainDirectory(e)) continue;
    if (isGGUFName(e.path().filename().string(), lowerQuant)) return e.path().string();
  }
  return "";
}

// Depth-first in name order, so "b/c.gguf" comes before "b.gguf".
std::string firstInTree(const fs::path& dir, const std::string& lowerQuant) {
  for (const auto& e : sortedEntries(dir)) {
    if (isPlainDirectory(e)) {
      if (std::string found = firstInTree(e.path(), lowerQuant); !found.empty()) return found;
      continue;
    }
    if (isGGUFName(e.path().filename().string(), lowerQuant)) return e.path().string();
  }
  return "";
}

}  // namespace

std::string findGGUFFile(const std::string& path, std::string_view quantization) {
  // Decided on the text alone, so such a path comes back even when nothing exists there.
  if (core::toLower(path).ends_with(".gguf")) return path;
  const std::string quant = core::toLower(quantization);
  std::string firstAny;
  for (const auto& e : sortedEntries(path)) {
    std::error_code ec;
    // Hub snapshots link their files to blobs, so links to regular files count.
    if (!e.is_regular_file(ec)) continue;
    const std::string name = e.path().filename().string();
    if (isGGUFName(name, quant)) return e.path().string();
    // Only a fallback: the loop goes on because a later name may still carry the quantization.
    if (firstAny.empty() && isGGUFName(name, "")) firstAny = e.path().string();
  }
  return firstAny;
}

std::string resolveGGUFModelPath(const std::string& path, std::string_view quantization) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return "";
  if (!fs::is_directory(st)) return path;
  const std::string quant = core::toLower(quantization);
  // Both quantization searches come before the unrestricted ones, so for "q8_0" the file
  // "sub/m-q8_0.gguf" beats "m-q4_0.gguf" at the top.
  if (!quant.empty()) {
    if (std::string f = firstOwnEntry(path, quant); !f.empty()) return f;
    if (std::string f = firstInTree(path, quant); !f.empty()) return f;
  }
  if (std::string f = firstOwnEntry(path, ""); !f.empty()) return f;
  return firstInTree(path, "");
}

}  // namespace korvanta::bench
