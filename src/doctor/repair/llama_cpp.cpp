/*
 * Installs the llama.cpp server on Linux from its latest GitHub release, either as a prebuilt CPU
 * archive or, for CUDA, compiled from the source tarball. The release record is fetched and
 * checked first, then the archive is unpacked and built in a temporary folder that is renamed to a
 * folder named after the tag. Only then is the link in bin switched to the new server, so a failed
 * download or build leaves the link as it was. A CUDA server must also list a CUDA device before
 * it is linked.
 */
#include "doctor/repair/llama_cpp.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "bench/engine/managed_venv.h"
#include "core/env.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json_bounds.h"
#include "core/process.h"
#include "core/strings.h"
#include "doctor/install_sources.h"
#include "doctor/python_env.h"
#include "doctor/repair/repair.h"
#include "doctor/repair/steps.h"

namespace korvanta::doctor {

namespace fs = std::filesystem;
using namespace repair;

namespace {

// 4 MiB (4 * 1024 * 1024). It is both the limit given to the HTTP request and the figure in
// decodeRelease's error, so the two stay in step.
constexpr size_t kMaxReleaseRecord = 4194304;
// Upper bound for parallel compile jobs, as each one needs its own memory.
constexpr int kMaxBuildJobs = 16;
// The device listing answers at once; a hung driver must not stall the repair.
constexpr auto kVerifyTimeout = std::chrono::minutes(2);

// digest is empty when the release record has none; chooseDownload turns that into "no digest",
// which leads to the warning.
struct ReleaseAsset {
  std::string name, url, digest;
};

struct ReleaseRecord {
  std::string tag, tarballURL;
  std::vector<ReleaseAsset> assets;
};

// A missing key and a null both read as an empty string. A value of another type makes get throw,
// so this may be called only inside decodeRelease's try block.
std::string text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  return it->get<std::string>();
}

// Turns the answer into a record or an error and lets no JSON exception out. Empty fields are
// accepted here; latestRelease checks the tag and chooseDownload the tarball address.
core::Result<ReleaseRecord> decodeRelease(std::string_view body, bool truncated) {
  // Comes first because a body cut at the limit is broken JSON, and the parser's complaint would
  // hide the real reason.
  if (truncated) {
    return core::fail(
        core::errorf("decode llama.cpp release: answer larger than {} bytes", kMaxReleaseRecord));
  }
  // Nesting is checked on the raw text before parsing, so that a deeply nested answer is refused
  // before the parser builds it.
  if (auto st = core::checkJSONDepth(body); !st) {
    return core::fail(core::wrap(st.error(), "decode llama.cpp release"));
  }
  try {
    auto doc = nlohmann::json::parse(body);
    if (!doc.is_object()) return core::fail(core::Error("decode llama.cpp release: not an object"));
    ReleaseRecord rel;
    rel.tag = text(doc, "tag_name");
    rel.tarballURL = text(doc, "tarball_url");
    if (auto it = doc.find("assets"); it != doc.end() && !it->is_null()) {
      // If assets is not an array, get throws and the catch below reports it as a decode error.
      for (const auto& a : it->get<std::vector<nlohmann::json>>()) {
        if (!a.is_object()) return core::fail(core::Error("decode llama.cpp release: bad asset"));
        rel.assets.push_back({text(a, "name"), text(a, "browser_download_url"), text(a, "digest")});
      }
    }
    return rel;
  } catch (const nlohmann::json::exception& e) {
    // The decoder's message quotes the body it stopped in.
    return core::fail(core::wrap(core::Error(outsideText(e.what())), "decode llama.cpp release"));
  }
}

core::Result<ReleaseRecord> latestRelease(const RepairEnv& env, const ReleaseClient& client) {
  core::http::Request req;
  // Trailing slashes are trimmed from the base so that joining it with the path does not produce a
  // double slash.
  req.url = core::trimRight(env.githubAPI, "/") + std::string(kLlamaCppLatestReleasePath);
  req.timeout = client.timeout;
  req.followRedirects = true;
  req.maxBody = kMaxReleaseRecord;
  req.truncate = true;
  req.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "korvanta"}};
  auto resp = core::http::send(client.ctx, req);
  if (!resp) return core::fail(core::wrap(resp.error(), "query llama.cpp release"));
  if (resp->status != 200) {
    return core::fail(core::errorf("query llama.cpp release: {}", outsideText(resp->statusText)));
  }
  auto rel = decodeRelease(resp->body, resp->truncated);
  if (!rel) return rel;
  // The tag names a folder below the install root and is printed: one plain
  // path element of letters, digits, ".", "_" and "-" (release tags are such
  // words), and never "." or "..", which would name the releases folder or the
  // root itself.
  const std::string& tag = rel->tag;
  if (tag.empty() || tag == "." || tag == ".." ||
      tag.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
          std::string::npos) {
    return core::fail(core::errorf("invalid llama.cpp release tag {}", core::quote(tag)));
  }
  return rel;
}

// The suffix starts at "-bin-ubuntu-", so for amd64 "llama-b1234-bin-ubuntu-x64.tar.gz" matches,
// while "llama-b1234-bin-ubuntu-vulkan-x64.tar.gz" does not.
std::optional<std::string> assetSuffix(std::string_view arch) {
  if (arch == "amd64") return "-bin-ubuntu-x64.tar.gz";
  if (arch == "arm64") return "-bin-ubuntu-arm64.tar.gz";
  if (arch == "s390x") return "-bin-ubuntu-s390x.tar.gz";
  return std::nullopt;
}

struct Download {
  std::string url;
  std::optional<std::string> digest;
};

// CUDA takes the source tarball, which has no digest in the record, so such an install brings the
// unverified warning. Otherwise the first asset with the wanted suffix is used.
core::Result<Download> chooseDownload(const ReleaseRecord& rel, std::string_view arch,
                                      std::string_view suffix, bool cuda) {
  if (cuda) {
    if (rel.tarballURL.empty()) {
      return core::fail(
          core::errorf("llama.cpp release {} has no source tarball for a CUDA build", rel.tag));
    }
    return Download{rel.tarballURL, std::nullopt};
  }
  for (const auto& a : rel.assets) {
    if (a.name.ends_with(suffix)) {
      return Download{a.url, a.digest.empty() ? std::nullopt : std::optional(a.digest)};
    }
  }
  return core::fail(
      core::errorf("llama.cpp release {} has no Linux asset for architecture {}", rel.tag, arch));
}

// Removed with everything in it when the installation ends, whatever the outcome.
struct TempFolder {
  std::string path;
  ~TempFolder() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The folder is made next to the final release folder, so that the later rename stays within one
// file system and does not turn into a copy.
core::Result<std::string> makeInstallFolder(const fs::path& parent) {
  if (auto st = core::makeDirs(parent, 0755); !st) return core::fail(st.error());
  std::string tmpl = (parent / ".install-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return core::fail(core::errorf("mkdir {}: {}", tmpl, core::errnoText(errno)));
  }
  // This folder becomes the release folder: others run the server through the
  // published link, like the files inside (0755) it must be readable to them.
  if (::chmod(tmpl.c_str(), 0755) != 0) {
    // errno is saved at once because the clean-up that follows may overwrite it before the message
    // is built.
    const int err = errno;
    std::error_code ec;
    fs::remove(tmpl, ec);
    return core::fail(core::errorf("chmod {}: {}", tmpl, core::errnoText(err)));
  }
  return tmpl;
}

core::Status removeTree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return core::fail(core::errorf("remove {}: {}", dir.string(), ec.message()));
  return {};
}

// Downloads (and with cuda builds) the release into a fresh folder beside
// release, then moves it into place; returns the server's path inside release.
core::Result<std::string> installRelease(const RepairEnv& env, std::ostream& w,
                                         const ReleaseClient& client, const Download& from,
                                         const fs::path& release, bool cuda) {
  auto tmp = makeInstallFolder(release.parent_path());
  if (!tmp) return core::fail(tmp.error());
  // Clears the folder on every failure below. After a successful rename the old path no longer
  // exists, and the removal then does nothing.
  TempFolder guard{*tmp};
  if (auto st = downloadAndExtractTarGz(client, from.url, *tmp, from.digest); !st) {
    return core::fail(st.error());
  }
  if (cuda) {
    if (auto st = buildLlamaCppCUDA(env, w, *tmp); !st) return core::fail(st.error());
  }
  const std::string found = findFileNamed(*tmp, "llama-server");
  if (found.empty()) {
    return core::fail(core::Error("llama.cpp release archive did not contain llama-server"));
  }
  // The server's place is kept relative to the temporary folder, as the folder is about to be
  // renamed: "build/bin/llama-server" found in it is returned as the same path below release.
  const fs::path inside = fs::path(found).lexically_relative(*tmp);
  // rename cannot replace a folder that has content. The old release goes only now, after the
  // download and any build have succeeded.
  if (auto st = removeTree(release); !st) return core::fail(st.error());
  std::error_code ec;
  fs::rename(*tmp, release, ec);
  if (ec) {
    return core::fail(core::errorf("rename {} {}: {}", *tmp, release.string(), ec.message()));
  }
  return (release / inside).string();
}

// A release that lists no digest installs, but the user is told that it was not
// verified and how to do it.
void warnUnverified(std::ostream& w, const std::string& tag, const std::string& url) {
  w << fmt::format(
      "   {}[!] Warning: llama.cpp release {} lists no digest for {}; the download could not be "
      "verified.{}\n"
      "       To verify it yourself, download it, run 'sha256sum' on the file and compare the "
      "result with the checksum shown for it on {}/tag/{}\n",
      kBoldYellow, tag, outsideText(url), kReset, kLlamaCppReleases, tag);
}

// Where the published link is, when the user's shell would not find it.
void notePath(std::ostream& w, const fs::path& binDir, const std::string& searchPath) {
  // Compares the text of the paths and does not resolve links. "/opt/./t/bin/" normalises to
  // "/opt/t/bin/", which has no file name, so its parent "/opt/t/bin" is compared.
  auto same = [](const fs::path& a, const fs::path& b) {
    auto plain = [](const fs::path& p) {
      auto n = p.lexically_normal();
      return n.has_filename() ? n : n.parent_path();  // "dir/" is "dir"
    };
    return plain(a) == plain(b);
  };
  for (const auto& dir : core::split(searchPath, ":")) {
    if (!dir.empty() && same(dir, binDir)) return;
  }
  w << fmt::format(
      "   [→] {0} is not on your PATH; korvanta finds llama-server there, but to run it yourself "
      "add it:\n"
      "       export PATH=\"{0}:$PATH\"   (in ~/.profile or your shell's start-up file)\n",
      binDir.string());
}

// bin/llama-server becomes a link to exe. Anything there that is not a link was
// put there by someone else and stays.
core::Result<std::string> publishServerLink(const fs::path& binDir, const std::string& exe) {
  if (auto st = core::makeDirs(binDir, 0755); !st) return core::fail(st.error());
  const fs::path link = binDir / "llama-server";
  struct stat st {};
  // lstat examines the entry itself: a link whose target is gone is still a link and may be
  // replaced, while a real file stops the step.
  if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    return core::fail(core::errorf("refusing to replace existing non-symlink {}", link.string()));
  }
  // The new link is made beside the old one and renamed over it, so the server
  // is never missing in between.
  const fs::path next = binDir / fmt::format(".llama-server-{}", ::getpid());
  ::unlink(next.c_str());
  if (::symlink(exe.c_str(), next.c_str()) != 0) {
    return core::fail(
        core::errorf("symlink {} {}: {}", exe, next.string(), core::errnoText(errno)));
  }
  if (::rename(next.c_str(), link.c_str()) != 0) {
    int err = errno;
    ::unlink(next.c_str());
    return core::fail(
        core::errorf("rename {} {}: {}", next.string(), link.string(), core::errnoText(err)));
  }
  return link.string();
}

// Searches depth first and stops at the first match, leaving found empty when there is none.
// Folders that cannot be read are passed over without an error.
void findIn(const fs::path& dir, std::string_view name, std::string& found) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  // Directory order is unspecified, so entries are sorted by name and the same tree gives the same
  // match every time.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::error_code typeErr;
    // Links are not followed, so a link to a folder is not entered and a loop of links cannot trap
    // the search. A link with the wanted name does count as a match.
    const bool isDir = e.symlink_status(typeErr).type() == fs::file_type::directory;
    if (typeErr) continue;
    if (!isDir && e.path().filename() == name) {
      found = e.path().string();
      return;
    }
    if (isDir) {
      findIn(e.path(), name, found);
      if (!found.empty()) return;
    }
  }
}

}  // namespace

// An empty result stands for both "no such file" and "root does not exist", so
// installLlamaCppLinux can call it before the release folder is there. A root that is itself a
// file is compared by its own name.
std::string findFileNamed(const std::string& root, std::string_view name) {
  std::error_code ec;
  auto st = fs::symlink_status(root, ec);
  if (ec) return "";
  if (st.type() != fs::file_type::directory) {
    return fs::path(root).filename() == name ? root : "";
  }
  std::string found;
  findIn(root, name, found);
  return found;
}

// Asks the server for its devices and looks for "CUDA" in any letter case. A CPU-only build can
// exit cleanly too, so the exit status alone would not be enough.
core::Status verifyLlamaCppCUDA(const RepairEnv& env, const std::string& llamaServer) {
  core::Command cmd = commandFor(llamaServer, {"--list-devices"});
  cmd.combineOutput = true;
  cmd.envOverrides = {{"CUDA_VISIBLE_DEVICES", "0"}};
  auto out = core::run(core::Context::withTimeout(env.ctx, kVerifyTimeout), cmd);
  if (out.ok() && core::contains(core::toUpper(out.out), "CUDA")) return {};
  return core::fail(
      core::errorf("CUDA-enabled llama.cpp verification failed: {}", core::trim(out.out)));
}

core::Result<std::string> ensureLlamaCppBuildTools(const RepairEnv& env, std::ostream& w) {
  // Gives cmake's path only if a C++ compiler is found as well, so an empty string means that at
  // least one of the two is missing. It is asked again after the install, whose success alone is
  // not trusted.
  auto available = [] {
    auto cmake = core::lookPath("cmake");
    return !cmake.empty() && !core::lookPath("c++").empty() ? cmake : std::string();
  };
  if (auto cmake = available(); !cmake.empty()) return cmake;
  auto manager = firstOnPath({"apt-get", "dnf", "yum", "pacman"});
  if (!manager) {
    return core::fail(
        core::Error("cmake and a C++ compiler are required to build CUDA-enabled llama.cpp"));
  }
  const std::string& name = manager->first;
  std::vector<std::string> args;
  if (name == "apt-get") {
    args = {"install", "-y", "cmake", "build-essential"};
  } else if (name == "pacman") {
    args = {"-S", "--noconfirm", "cmake", "base-devel"};
  } else {
    args = {"install", "-y", "cmake", "gcc-c++", "make"};
  }
  w << "   [→] Installing llama.cpp CUDA build tools...\n";
  if (auto st = runPrivileged(env, w, name, args); !st) {
    return core::fail(core::wrap(st.error(), "install llama.cpp CUDA build tools"));
  }
  if (auto cmake = available(); !cmake.empty()) return cmake;
  return core::fail(
      core::Error("llama.cpp CUDA build tools are still unavailable after installation"));
}

// Builds only the server target, in a "build" folder inside sourceDir. The toolkit step comes
// first, as it sets the CUDA variables for configuring.
core::Status buildLlamaCppCUDA(const RepairEnv& env, std::ostream& w,
                               const std::string& sourceDir) {
  if (auto st = installCUDAToolkit(env, w); !st) {
    return core::fail(core::wrap(st.error(), "install CUDA toolkit for llama.cpp"));
  }
  auto cmake = ensureLlamaCppBuildTools(env, w);
  if (!cmake) return core::fail(cmake.error());
  const std::string lists = findFileNamed(sourceDir, "CMakeLists.txt");
  if (lists.empty()) {
    return core::fail(core::Error("llama.cpp source archive did not contain CMakeLists.txt"));
  }
  // The archive may hold its sources in a folder of its own, so the source root is wherever
  // CMakeLists.txt was found.
  const std::string root = fs::path(lists).parent_path().string();
  const std::string build = (fs::path(sourceDir) / "build").string();
  if (auto st = runShown(env, w, *cmake,
                         {"-S", root, "-B", build, "-DGGML_CUDA=ON", "-DCMAKE_BUILD_TYPE=Release"});
      !st) {
    return core::fail(core::wrap(st.error(), "configure llama.cpp CUDA build"));
  }
  // Keeps the job count between 1 and 16: 64 processors give 16 jobs, and a count of 0 still gives
  // 1.
  const int jobs = std::clamp(env.cpuCount, 1, kMaxBuildJobs);
  if (auto st = runShown(env, w, *cmake,
                         {"--build", build, "--config", "Release", "--target", "llama-server", "-j",
                          std::to_string(jobs)});
      !st) {
    return core::fail(core::wrap(st.error(), "build llama.cpp with CUDA"));
  }
  return {};
}

core::Status installLlamaCppLinux(const RepairEnv& env, std::ostream& w, std::string_view arch,
                                  bool cuda) {
  const auto suffix = assetSuffix(arch);
  if (!suffix) {
    return core::fail(
        core::errorf("llama.cpp has no supported Linux release asset for architecture {}", arch));
  }
  if (env.home.empty()) {
    return core::fail(
        core::wrap(core::Error("$HOME is not defined"), "could not determine user home directory"));
  }
  const ReleaseClient client{.ctx = env.ctx, .limits = env.archiveLimits};
  auto rel = latestRelease(env, client);
  if (!rel) return core::fail(rel.error());
  auto from = chooseDownload(*rel, arch, *suffix, cuda);
  if (!from) return core::fail(from.error());

  const fs::path root = bench::managedVenvDir(env.home, bench::ManagedVenv::ModelTools);
  // The CUDA build gets a folder of its own, "b1234-cuda" beside "b1234", so a CPU server already
  // on disk is not mistaken for it.
  const fs::path release = root / "llama.cpp" / (rel->tag + (cuda ? "-cuda" : ""));
  std::string exe = findFileNamed(release.string(), "llama-server");
  // A CUDA server left from an earlier run is used again only if it still passes the check;
  // otherwise its folder is removed and it is built anew. A CPU server is reused as soon as its
  // file is found.
  if (cuda && !exe.empty() && !verifyLlamaCppCUDA(env, exe)) {
    if (auto st = removeTree(release); !st) return st;
    exe.clear();
  }
  if (exe.empty()) {
    if (cuda) {
      w << fmt::format("   [→] Building llama.cpp {} with CUDA GPU support...\n", rel->tag);
    } else {
      w << fmt::format("   [→] Downloading llama.cpp {} for Linux {}...\n", rel->tag, arch);
    }
    if (!from->digest) warnUnverified(w, rel->tag, from->url);
    auto installed = installRelease(env, w, client, *from, release, cuda);
    if (!installed) return core::fail(installed.error());
    exe = *installed;
  }
  if (cuda) {
    // Applies to a reused server and a new one alike, and comes before the link is changed, so a
    // build without a working CUDA device is not published.
    if (auto st = verifyLlamaCppCUDA(env, exe); !st) return st;
  }
  auto link = publishServerLink(root / "bin", exe);
  if (!link) return core::fail(link.error());
  w << fmt::format("   {}[✓]{} llama.cpp installed successfully with {} support ({})\n", kGreen,
                   kReset, cuda ? "CUDA" : "CPU", *link);
  notePath(w, root / "bin", core::getEnv("PATH"));
  return {};
}

}  // namespace korvanta::doctor
