/*
 * Records which model bytes and which engine executable a benchmark ran with.
 * populateReproducibilityEvidence drives the work: it picks the first model path found on disk,
 * has modelContentEvidence hash it, settles a revision and then hashes the program of the start
 * command. modelContentEvidence gathers the files in a fixed order, hashes them as one batch and
 * digests the manifest text built from the results, so the digest depends on names and contents,
 * not on where the model is stored. Results go into the Input passed by the caller.
 */
#include "bench/files/evidence.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "bench/files/hashing.h"
#include "core/args.h"
#include "core/env.h"
#include "core/files.h"
#include "core/process.h"
#include "core/strings.h"
#include "domain/engine.h"
#include "domain/model_source.h"

namespace korvanta::bench {
namespace fs = std::filesystem;

namespace {

// config.json is small; the limit keeps a multi-gigabyte weight file passed as
// the model path from being read into memory.
constexpr std::size_t kConfigLimit = 16u << 20;

// Keeps two names per file: path includes the model's location, while relative starts inside the
// model folder and is the one that enters the digest.
struct ManifestFile {
  std::string path;      // opened for hashing
  std::string relative;  // written to the manifest
  std::uint64_t size = 0;
};

// Manifest lines are split by spaces and ended by newlines, so a name such as "a b.bin" would make
// a line ambiguous.
bool representable(std::string_view p) {
  return p.find_first_of(" \t\r\n\\") == std::string_view::npos;
}

// One name that cannot be written fails the whole manifest. Skipping it would give a digest that
// silently leaves a file out.
core::Status addFile(std::vector<ManifestFile>& out, std::string path, std::string relative,
                     std::uint64_t size) {
  // Checks only the relative name, so a model folder may itself lie below a path with spaces.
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
  // On a read error the iterator becomes the end iterator, so the loop stops and ec has to be
  // checked after it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return core::fail(core::errorf("read {}: {}", dir, core::errnoText(ec.value())));
  // Directory order varies between file systems. Sorting by bytes makes the digest repeatable and
  // independent of locale: "B" comes before "a".
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    // lstat reports a link as a link. With stat, a link to a directory would pass the S_ISDIR test
    // below and be walked.
    if (::lstat(path.c_str(), &st) != 0) {
      // The entry was removed after the names were listed; it is left out.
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
    // For a link, st now describes its target, so this drops links to directories as well as
    // sockets and devices, and the size below is the target's.
    if (!S_ISREG(st.st_mode)) continue;
    if (auto s = addFile(out, path, rel, static_cast<std::uint64_t>(st.st_size)); !s) return s;
  }
  return {};
}

// True for an empty string; hubHEADRevision checks the length first.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Mirrors the hex decoder's complaint about the first bad character.
core::Error hexError(std::string_view s) {
  for (char c : s) {
    if (isHex(std::string_view(&c, 1))) continue;
    // char may be signed, so the cast keeps bytes above 0x7f positive. "g" is reported as U+0067
    // 'g', while byte 0xE9 gives U+00E9 without the character, since only printable ASCII is
    // echoed.
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) {
      return core::errorf("encoding/hex: invalid byte: U+{:04X} '{}'", unsigned{u}, c);
    }
    return core::errorf("encoding/hex: invalid byte: U+{:04X}", unsigned{u});
  }
  return core::errorf("encoding/hex: invalid byte");
}

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// stat follows links, so a link to a model folder counts. Empty candidates are refused here.
bool isModelPath(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
}

}  // namespace

std::vector<std::string> modelPathCandidates(const Input& in) {
  std::vector<std::string> out;
  const auto& start = in.StartCommand;
  // The size test guarantees that start[2] exists. The program is compared by its lower-cased file
  // name, so a full path to the executable matches too.
  if (start.size() > 2 &&
      domain::engineServedBy(core::toLower(fs::path(start[0]).filename().string())) ==
          domain::EngineKind::VLLM &&
      start[1] == "serve") {
    out.push_back(start[2]);
  }
  out.push_back(in.LocalModelPath);
  out.push_back(in.ModelCacheDir);
  out.push_back(core::flagValue(start, "--model").value_or(""));
  out.push_back(core::flagValue(start, "--model-path").value_or(""));
  out.push_back(core::flagValue(in.ModelPullCommand, "--local-dir").value_or(""));
  out.push_back(core::flagValue(in.ModelPullCommand, "--local_dir").value_or(""));
  return out;
}

HubWebBases HubWebBases::fromSettings(const settings::Settings& s) {
  HubWebBases b;
  b.huggingFace = s.huggingFaceEndpoint;
  b.modelScope = s.modelScopeEndpoint;
  return b;
}

core::Result<std::string> hubHEADRevision(const core::Context& ctx, const Input& in,
                                          const HubWebBases& hubs) {
  // Any source that does not parse as ModelScope takes the Hugging Face branch.
  const bool modelScope = domain::parseModelSourceFold(core::trimView(in.ModelSource)) ==
                          domain::ModelSource::ModelScope;
  std::string repo = core::trim(modelScope ? in.Model.ModelScopeID : in.Model.HFRepo);
  if (repo.empty()) {
    return core::fail(core::errorf("model repository is unavailable for revision lookup"));
  }
  // With base "base/" and repo "org/name" this gives "base/org/name.git" for ModelScope and
  // "base/org/name" otherwise.
  std::string address = modelScope ? trimSlashes(hubs.modelScope) + "/" + repo + ".git"
                                   : trimSlashes(hubs.huggingFace) + "/" + repo;
  core::Command cmd;
  cmd.program = "git";
  cmd.args = {"ls-remote", address, "HEAD"};
  auto out = core::run(core::Context::withTimeout(ctx, std::chrono::seconds(15)), cmd);
  if (!out.ok()) {
    return core::fail(core::wrap(out.status.error(), "resolve immutable model revision"));
  }
  // git prints the hash, a tab and the ref name, so the first field is the hash. No output leaves
  // the list empty.
  auto f = core::fields(out.out);
  if (f.empty() || f[0].size() != 40) {
    return core::fail(core::errorf("model repository returned no immutable HEAD revision"));
  }
  if (!isHex(f[0])) {
    return core::fail(
        core::wrap(hexError(f[0]), "model repository returned invalid HEAD revision"));
  }
  return f[0];
}

core::Status populateReproducibilityEvidence(const core::Context& ctx, Input* in,
                                             const core::LookPathFunc& lookPath,
                                             const HubWebBases& hubs) {
  if (in == nullptr) return core::fail(core::errorf("benchmark input is required"));
  std::string modelPath;
  for (const auto& c : modelPathCandidates(*in)) {
    if (std::string p = core::trim(c); isModelPath(p)) {
      modelPath = p;
      break;
    }
  }
  if (modelPath.empty()) {
    return core::fail(core::errorf("downloaded model path is unavailable for content hashing"));
  }
  // Hashed before the revision is settled, because a local model uses this digest as its revision.
  auto content = modelContentEvidence(modelPath, ctx);
  if (!content) return core::fail(content.error());

  // A revision already present is kept, and the hub is not asked.
  std::string revision = core::trim(in->ModelRevision);
  if (revision.empty()) {
    if (domain::parseModelSourceFold(core::trimView(in->ModelSource)) ==
        domain::ModelSource::Local) {
      revision = content->sha256;
    } else {
      auto r = hubHEADRevision(ctx, *in, hubs);
      if (!r) return core::fail(r.error());
      revision = *r;
    }
  }
  // The first write to in: a failure above this point leaves it unchanged.
  in->ModelRevision = revision;
  in->ModelContentSHA256 = content->sha256;
  in->ModelContentFileCount = static_cast<int>(content->manifest.size());
  if (in->Model.Architecture.empty()) in->Model.Architecture = modelArchitecture(modelPath);

  if (in->StartCommand.empty() || core::trimView(in->StartCommand[0]).empty()) {
    return core::fail(core::errorf("engine start command is unavailable for binary hashing"));
  }
  const std::string& program = in->StartCommand[0];
  // An empty std::function tests false, which selects the system lookup.
  core::Result<std::string> binary = lookPath ? lookPath(program) : core::systemLookPath(program);
  if (!binary)
    return core::fail(core::wrap(binary.error(), "resolve engine binary {}", core::quote(program)));
  auto digest = fileSHA256(*binary);
  if (!digest)
    return core::fail(core::wrap(digest.error(), "hash engine binary {}", core::quote(*binary)));
  in->EngineBinarySHA256 = *digest;
  return {};
}

core::Result<ModelContent> modelContentEvidence(const std::string& modelPath,
                                                const core::Context& ctx) {
  // The model path itself may be a link to a directory, unlike links found inside the tree.
  struct stat st {};
  if (::stat(modelPath.c_str(), &st) != 0) {
    return core::fail(core::errorf("stat {}: {}", modelPath, core::errnoText(errno)));
  }
  std::vector<ManifestFile> files;
  if (S_ISDIR(st.st_mode)) {
    if (auto s = walk(modelPath, "", files); !s) return core::fail(s.error());
  } else if (S_ISREG(st.st_mode)) {
    // A single file is listed under its bare name: moving it keeps the digest, renaming it changes
    // it.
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
  // Digests are matched to files by index below, so paths and sizes must keep the order of files.
  auto digests = hashFiles(paths, ctx, sizes);
  if (!digests) return core::fail(digests.error());

  ModelContent out;
  std::string text = fmt::format("{}\nfiles {}\n", kModelTreeVersion, files.size());
  out.manifest.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The size is what was hashed, so the line stays consistent with its digest.
    out.manifest.push_back(fmt::format("file {} sha256 {} path {}", (*digests)[i].bytes,
                                       (*digests)[i].sha256, files[i].relative));
    text += out.manifest.back();
    text += '\n';
  }
  // Covers the version and count lines and a newline after each entry, none of which are in
  // out.manifest; recomputing the digest from the manifest has to add them.
  out.sha256 = sha256Hex(text);
  return out;
}

// Best effort: each failure gives "", and the caller stores that without treating it as an error.
std::string modelArchitecture(const std::string& modelPath) {
  std::error_code ec;
  fs::path config = modelPath;
  if (fs::is_directory(config, ec)) config /= "config.json";
  auto data = core::readFileLimited(config, kConfigLimit);
  if (!data) return "";
  try {
    auto doc = nlohmann::json::parse(*data);
    if (!doc.is_object()) return "";
    // A value that is not a string counts as blank, so the search moves on to the next key.
    auto text = [](const nlohmann::json& v) -> std::string {
      return v.is_string() ? core::trim(v.get<std::string>()) : "";
    };
    if (auto it = doc.find("model_type"); it != doc.end()) {
      if (auto s = text(*it); !s.empty()) return s;
    }
    // Reached when the top-level model_type is absent or blank: {"text_config": {"model_type":
    // "llama"}} gives "llama".
    if (auto tc = doc.find("text_config"); tc != doc.end() && tc->is_object()) {
      if (auto it = tc->find("model_type"); it != tc->end()) {
        if (auto s = text(*it); !s.empty()) return s;
      }
    }
    // The last resort; only the first entry is used, even when it is blank.
    if (auto it = doc.find("architectures"); it != doc.end() && it->is_array() && !it->empty()) {
      return text(it->front());
    }
  } catch (const nlohmann::json::exception&) {
  }
  return "";
}

}  // namespace korvanta::bench
