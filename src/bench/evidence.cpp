/*
 * Computes a reproducible SHA-256 identity for a model's files and reads the architecture name
 * from its config. For the identity, walk lists the files in a fixed order, hashFiles digests
 * them, and modelContentEvidence joins both by index into manifest lines and hashes the resulting
 * text. Order, relative paths and line format therefore all enter the hash, and changing one of
 * them changes the identity of an unchanged model. modelArchitecture works separately and answers
 * "" instead of an error.
 */
#include "bench/evidence.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "bench/hashing.h"
#include "core/files.h"
#include "core/strings.h"

namespace korvanta::bench {
namespace fs = std::filesystem;

namespace {

// config.json is small; the limit keeps a multi-gigabyte weight file passed as
// the model path from being read into memory.
constexpr std::size_t kConfigLimit = 16u << 20;

struct ManifestFile {
  std::string path;      // opened for hashing
  std::string relative;  // written to the manifest
  // As seen while listing and handed to hashFiles; the manifest line uses the byte count that
  // comes back with the digest.
  std::uint64_t size = 0;
};

// Manifest lines separate fields with spaces and end at a newline, so such characters in a path
// would make a line ambiguous: "my model.gguf" is refused, "my-model.gguf" passes.
bool representable(std::string_view p) {
  return p.find_first_of(" \t\r\n\\") == std::string_view::npos;
}

// Checks the relative path alone, so a model below "/data/my models" can still be listed. A
// refused name fails the whole manifest rather than leaving a file out unnoticed.
core::Status addFile(std::vector<ManifestFile>& out, std::string path, std::string relative,
                     std::uint64_t size) {
  if (!representable(relative)) {
    return core::fail(
        core::errorf("model file path {} cannot be represented in the canonical manifest",
                     core::quote(relative)));
  }
  out.push_back({std::move(path), std::move(relative), size});
  return {};
}

// Depth-first, entries of each directory in byte order of their names, so a
// file "b.txt" follows the contents of a directory "b".
core::Status walk(const std::string& dir, const std::string& prefix,
                  std::vector<ManifestFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return core::fail(core::errorf("open {}: {}", dir, core::errnoText(ec.value())));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // A failed increment also turns the iterator into the end iterator, so the loop ends as if
  // finished; ec tells a read error from a complete listing.
  if (ec) return core::fail(core::errorf("read {}: {}", dir, core::errnoText(ec.value())));
  // Directory order depends on the file system. std::string compares bytes without regard to
  // locale, which gives the same order on different hosts.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // The entry vanished between the listing and this call; it is left out like one that was not
      // there.
      if (errno == ENOENT) continue;
      return core::fail(core::errorf("lstat {}: {}", path, core::errnoText(errno)));
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto s = walk(path, rel, out); !s) return s;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // A link counts when it leads to a regular file; links to directories
      // are not followed, so the walk cannot loop or leave the tree.
      if (::stat(path.c_str(), &st) != 0) continue;
    }
    // Drops links to directories as well as sockets, devices and pipes, where reading could block.
    // For a link, st now describes the target, so the size below is the target's.
    if (!S_ISREG(st.st_mode)) continue;
    if (auto s = addFile(out, path, rel, static_cast<std::uint64_t>(st.st_size)); !s) return s;
  }
  return {};
}

}  // namespace

core::Result<ModelContent> modelContentEvidence(const std::string& modelPath,
                                                const core::Context& ctx) {
  struct stat st {};
  // Follows a link given as the model path itself, unlike the links to directories met inside the
  // tree.
  if (::stat(modelPath.c_str(), &st) != 0) {
    return core::fail(core::errorf("stat {}: {}", modelPath, core::errnoText(errno)));
  }
  std::vector<ManifestFile> files;
  if (S_ISDIR(st.st_mode)) {
    if (auto s = walk(modelPath, "", files); !s) return core::fail(s.error());
  } else if (S_ISREG(st.st_mode)) {
    // The bare file name goes into the manifest, so moving the file to another directory does not
    // change the hash.
    if (auto s = addFile(files, modelPath, fs::path(modelPath).filename().string(),
                         static_cast<std::uint64_t>(st.st_size));
        !s) {
      return core::fail(s.error());
    }
  } else {
    return core::fail(core::errorf("model path {} is neither a directory nor a file", modelPath));
  }

  std::vector<std::string> paths;
  std::vector<std::uint64_t> sizes;
  paths.reserve(files.size());
  sizes.reserve(files.size());
  for (const auto& f : files) {
    paths.push_back(f.path);
    sizes.push_back(f.size);
  }
  // The digests are matched to files by index below, so paths and sizes must keep the order of
  // files.
  auto digests = hashFiles(paths, ctx, sizes);
  if (!digests) return core::fail(digests.error());

  ModelContent out;
  // The version line belongs to the hashed text; a change of the line format needs a new
  // kModelTreeVersion, or hashes of two formats could not be told apart.
  std::string text = fmt::format("{}\nfiles {}\n", kModelTreeVersion, files.size());
  out.manifest.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The size is what was hashed, so the line stays consistent with its digest.
    out.manifest.push_back(fmt::format("file {} sha256 {} path {}", (*digests)[i].bytes,
                                       (*digests)[i].sha256, files[i].relative));
    text += out.manifest.back();
    text += '\n';
  }
  out.sha256 = sha256Hex(text);
  return out;
}

// Takes the first usable name in this order: model_type, text_config.model_type, the first entry
// of architectures. For {"text_config": {"model_type": "llama"}} the result is "llama". A value
// that is not a string, or is blank after trimming, counts as absent.
std::string modelArchitecture(const std::string& modelPath) {
  std::error_code ec;
  fs::path config = modelPath;
  // A path that is not a directory is read as the config itself; a weight file that is no JSON
  // ends in the catch below and gives "".
  if (fs::is_directory(config, ec)) config /= "config.json";
  auto data = core::readFileLimited(config, kConfigLimit);
  if (!data) return "";
  try {
    auto doc = nlohmann::json::parse(*data);
    if (!doc.is_object()) return "";
    auto text = [](const nlohmann::json& v) -> std::string {
      return v.is_string() ? core::trim(v.get<std::string>()) : "";
    };
    if (auto it = doc.find("model_type"); it != doc.end()) {
      if (auto s = text(*it); !s.empty()) return s;
    }
    if (auto tc = doc.find("text_config"); tc != doc.end() && tc->is_object()) {
      if (auto it = tc->find("model_type"); it != tc->end()) {
        if (auto s = text(*it); !s.empty()) return s;
      }
    }
    if (auto it = doc.find("architectures"); it != doc.end() && it->is_array() && !it->empty()) {
      return text(it->front());
    }
  } catch (const nlohmann::json::exception&) {
  }
  return "";
}

}  // namespace korvanta::bench
