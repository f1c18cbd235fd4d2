#include "doctor/repair/llama_cpp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "bench/engine/executables.h"
#include "core/env.h"
#include "core/files.h"
#include "doctor/repair/repair.h"
#include "fake_machine.h"
#include "support/env_guard.h"
#include "support/fake_releases.h"

namespace korvanta::doctor {
namespace {

namespace fs = std::filesystem;
using testing::FakeMachine;
namespace kt = korvanta::testing;
using korvanta::testing::FakeReleases;
using korvanta::testing::sha256Hex;
using korvanta::testing::tarGz;

constexpr const char* kServerScript = "#!/bin/sh\necho 'llama-server from the release'\n";

// Builds a release archive in the layout the installer accepts. For tag b4242 the server is at
// "llama-b4242/build/bin/llama-server". The "build/" folder has no entry of its own, so unpacking
// has to create missing parents. The library and the link next to the server show that its
// neighbours are kept too.
std::string goodAsset(const std::string& tag) {
  const std::string top = "llama-" + tag + "/";
  return tarGz({kt::archiveDir(top), kt::archiveDir(top + "build/bin/"),
                kt::archiveFile(top + "build/bin/libggml.so", "not really a library", 0644),
                kt::archiveFile(top + "build/bin/llama-server", kServerScript, 0755),
                kt::archiveSymlink(top + "build/bin/server", "llama-server")});
}

// Folders the installation may leave below the releases folder.
std::vector<std::string> releaseFolder(const FakeMachine& m) {
  std::vector<std::string> names;
  // With an error code the iterator does not throw when the folder is missing, and the loop is
  // simply skipped. An empty result therefore means either an empty releases folder or none at
  // all.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(m.home.join(".venv-model-tools/llama.cpp"), ec)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared with
  // a list.
  std::sort(names.begin(), names.end());
  return names;
}

struct Install {
  core::Status status;
  std::string report;
};

// Runs one installation and hands back its status with everything it printed. The environment is
// made anew on each call, while the machine and the release server belong to the caller, so a
// second call sees the files and hit counters left by the first.
Install install(FakeMachine& m, FakeReleases& rel, bool cuda = false,
                std::string_view arch = "amd64", const ArchiveLimits& limits = {}) {
  auto env = m.repairEnv();
  env.githubAPI = rel.url();
  env.archiveLimits = limits;
  std::ostringstream w;
  auto st = installLlamaCppLinux(env, w, arch, cuda);
  return {st, w.str()};
}

TEST(LlamaCpp, ReleaseIsInstalledAndTheEngineLookupFindsIt) {
  FakeMachine m;
  FakeReleases rel;
  rel.asset = goodAsset(rel.tag);
  // The digest is taken from the exact bytes that are served, so the check passes and the report
  // below contains no warning about an unverified download.
  rel.digest = "sha256:" + sha256Hex(rel.asset);
  auto r = install(m, rel);
  ASSERT_TRUE(r.status) << r.status.error().message() << "\n" << r.report;
  const std::string link = m.home.join(".venv-model-tools/bin/llama-server");
  const std::string exe =
      m.home.join(".venv-model-tools/llama.cpp/b4242/llama-b4242/build/bin/llama-server");
  const std::string bin = m.home.join(".venv-model-tools/bin");
  // The report is compared in full, so an added or reworded line fails here. The PATH advice
  // appears because the bin folder is not on the search path in this test.
  EXPECT_EQ(r.report,
            "   [→] Downloading llama.cpp b4242 for Linux amd64...\n"
            "   \033[32m[✓]\033[0m llama.cpp installed successfully with CPU support (" +
                link +
                ")\n"
                "   [→] " +
                bin +
                " is not on your PATH; korvanta finds llama-server there, but to run it yourself "
                "add it:\n"
                "       export PATH=\"" +
                bin + ":$PATH\"   (in ~/.profile or your shell's start-up file)\n");
  ASSERT_TRUE(fs::is_symlink(link));
  // The link holds the full path into the finished release folder, so it works from whichever
  // folder the server is started in.
  EXPECT_EQ(fs::read_symlink(link).string(), exe);
  EXPECT_EQ(*core::readFile(link), kServerScript);
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_TRUE(fs::is_symlink(fs::path(exe).parent_path() / "server"));
  // The tag folder is the sole entry, so no temporary folder remains after a successful
  // installation.
  EXPECT_EQ(releaseFolder(m), std::vector<std::string>{"b4242"});
  // Others run the server through the link: the release folder is theirs to read.
  EXPECT_EQ(fs::status(m.home.join(".venv-model-tools/llama.cpp/b4242")).permissions(),
            static_cast<fs::perms>(0755));
  EXPECT_EQ(rel.userAgent, "korvanta");
  EXPECT_EQ(rel.accept, "application/vnd.github+json");

  // The benchmark's engine lookup (search path empty of llama-server) finds it.
  auto found = bench::lookPathWithVLLMMetalFallback("llama-server");
  ASSERT_TRUE(found) << found.error().message();
  // The lookup returns the link itself and not the file it points to, so the path it yields stays
  // the same when a newer release moves the link.
  EXPECT_EQ(*found, link);

  // A second run reuses the release folder without downloading it again.
  r = install(m, rel);
  ASSERT_TRUE(r.status) << r.status.error().message();
  // The release record is asked for on both runs, because the tag has to be known before a folder
  // can be reused; the archive is fetched once.
  EXPECT_EQ(rel.assetHits.load(), 1);
  EXPECT_EQ(rel.apiHits.load(), 2);
  EXPECT_FALSE(r.report.contains("Downloading"));
}

TEST(LlamaCpp, HostileArchivesLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::vector<kt::ArchiveEntry> entries;
    std::string message;
  };
  // The message quotes the entry name or link target that was refused. In "llama/../../../escaped"
  // the first ".." cancels "llama" and the other two climb out of the tree, so looking at the
  // start of a name is not enough. The first case puts a valid server ahead of the bad entry,
  // which must not save the installation.
  const std::vector<Case> cases = {
      {"parent climb",
       {kt::archiveFile("llama/build/bin/llama-server", kServerScript, 0755),
        kt::archiveFile("../../escaped", "x")},
       "unsafe path in llama.cpp release archive: \"../../escaped\""},
      {"climb hidden inside the name",
       {kt::archiveFile("llama/../../../escaped", "x")},
       "unsafe path in llama.cpp release archive: \"llama/../../../escaped\""},
      // Folder names carry their trailing slash.
      {"bare parent", {kt::archiveDir("..")}, "unsafe path in llama.cpp release archive: \"../\""},
      {"absolute name",
       {kt::archiveFile("/tmp/korvanta-escaped", "x")},
       "unsafe path in llama.cpp release archive: \"/tmp/korvanta-escaped\""},
      {"link climbing out",
       {kt::archiveSymlink("llama/out", "../../..")},
       "unsafe symlink in llama.cpp release archive: \"../../..\""},
      {"absolute link",
       {kt::archiveSymlink("etc", "/etc")},
       "unsafe symlink in llama.cpp release archive: \"/etc\""},
      // Lexically "self/.." is ".", but through the link to "." it is the
      // folder above the tree.
      {"link through a link to the parent",
       {kt::archiveSymlink("self", "."), kt::archiveSymlink("up", "self/.."),
        kt::archiveFile("up/escaped", "x")},
       "unsafe symlink in llama.cpp release archive: \"self/..\""},
      {"link then a file written through it",
       {kt::archiveSymlink("lnk", "../victim"), kt::archiveFile("lnk/owned", "x")},
       "unsafe symlink in llama.cpp release archive: \"../victim\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    FakeReleases rel;
    // No digest is set, so the archives get past verification and it is the unpacking that has to
    // refuse them.
    rel.asset = tarGz(c.entries);
    // The folder exists beforehand so that a file written into it would show up in the check for
    // emptiness below.
    fs::create_directories(m.home.join(".venv-model-tools/victim"));
    auto r = install(m, rel);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), c.message);
    // Only the (empty) releases folder and the untouched victim remain.
    EXPECT_EQ(releaseFolder(m), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(m.home.join(".venv-model-tools/victim")));
    EXPECT_FALSE(fs::exists(m.home.join(".venv-model-tools/escaped")));
    EXPECT_FALSE(fs::exists("/tmp/korvanta-escaped"));
    // The bin folder is absent as well, so a refused archive stops the installation before that
    // folder is made.
    EXPECT_FALSE(fs::exists(m.home.join(".venv-model-tools/bin")));
  }
}

// Returns a copy with one byte changed; the string is taken by value, so the caller's data stays
// intact. XOR with a non-zero constant is certain to alter the byte. The index must lie inside the
// string.
std::string flipped(std::string data, size_t at) {
  data[at] = static_cast<char>(data[at] ^ 0x5a);
  return data;
}

TEST(LlamaCpp, DamagedOrForgedDownloadsAreRefused) {
  struct Case {
    std::string name;
    std::string asset;
    std::string digest;
    std::string message;
  };
  const std::string good = goodAsset("b4242");
  // The same kind of entries without compression: not what a release ships.
  const std::string plainTar = tarGz({kt::archiveFile("llama-server", "hi", 0755)}, true);
  // A gzip stream ends in eight bytes, a four-byte checksum and then a four-byte length. Cutting
  // four bytes removes the length, and changing the byte at size - 6 hits the checksum, so in both
  // cases the compressed data itself is intact. The 64-digit digest has the right form and gets as
  // far as the comparison, while "sha256:abc" is refused for its form.
  for (const auto& c : std::vector<Case>{
           {"truncated gzip", good.substr(0, good.size() / 2), "",
            "read llama.cpp release archive: "},
           // Only the gzip trailer is missing: the entries all decode.
           {"gzip trailer cut", good.substr(0, good.size() - 4), "",
            "read llama.cpp release archive: unexpected EOF"},
           {"gzip checksum wrong", flipped(good, good.size() - 6), "",
            "read llama.cpp release archive: gzip: incorrect data check"},
           {"digest mismatch", good, "sha256:" + std::string(64, '0'),
            "llama.cpp release asset digest mismatch"},
           // A digest we cannot check is no licence to install unchecked.
           {"another algorithm", good, "md5:" + std::string(32, '0'),
            "llama.cpp release asset digest \"md5:00000000000000000000000000000000\" uses an "
            "unknown algorithm; refusing to install"},
           {"garbage digest", good, "garbage",
            "llama.cpp release asset digest \"garbage\" uses an unknown algorithm; refusing to "
            "install"},
           {"short sha256", good, "sha256:abc",
            "llama.cpp release asset digest \"sha256:abc\" is malformed; refusing to install"},
           {"not gzip", plainTar, "", "open llama.cpp release archive: gzip: invalid header"},
           {"no llama-server", tarGz({kt::archiveFile("README.md", "hello")}), "",
            "llama.cpp release archive did not contain llama-server"},
       }) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    FakeReleases rel;
    rel.asset = c.asset;
    rel.digest = c.digest;
    auto r = install(m, rel);
    ASSERT_FALSE(r.status);
    // Just the beginning is compared, because the text after "read llama.cpp release archive: " in
    // the truncated case comes from wherever decoding stopped.
    EXPECT_TRUE(r.status.error().message().starts_with(c.message)) << r.status.error().message();
    EXPECT_EQ(releaseFolder(m), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(m.home.join(".venv-model-tools/bin/llama-server")));
  }
}

TEST(LlamaCpp, UnpackingIsBoundedAndLeavesNothingBehind) {
  struct Case {
    std::string name;
    std::string asset;
    // Limits that a case does not name keep their default values, so the first case runs with the
    // limits a normal installation uses.
    ArchiveLimits limits;
    std::string message;
  };
  const std::string zeros(4u << 20, '\0');  // gzip makes a few kilobytes of it
  const std::string server = "top/build/bin/llama-server";
  // The second case raises the ratio to 1000 so that the cap of 2000 bytes is what stops its 3000
  // bytes of data. In the third, the folder, the two empty files and the server make four entries
  // against a limit of three, so the count has to be bounded separately from the size.
  for (const auto& c : std::vector<Case>{
           {"far more than the download",
            tarGz({kt::archiveFile(server, kServerScript, 0755), kt::archiveFile("top/z", zeros)}),
            {},
            "llama.cpp release archive unpacks to more than "},
           {"more than the absolute cap",
            tarGz({kt::archiveFile(server, kServerScript, 0755),
                   kt::archiveFile("top/data", std::string(3000, 'x'))}),
            {.ratio = 1000, .maxBytes = 2000},
            "llama.cpp release archive unpacks to more than 2000 bytes; refusing to install"},
           {"too many entries",
            tarGz({kt::archiveDir("top/"), kt::archiveFile("top/a", ""),
                   kt::archiveFile("top/b", ""), kt::archiveFile(server, kServerScript, 0755)}),
            {.maxEntries = 3},
            "llama.cpp release archive has more than 3 entries; refusing to install"},
       }) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    FakeReleases rel;
    rel.asset = c.asset;
    auto r = install(m, rel, false, "amd64", c.limits);
    ASSERT_FALSE(r.status);
    EXPECT_TRUE(r.status.error().message().starts_with(c.message)) << r.status.error().message();
    EXPECT_EQ(releaseFolder(m), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(m.home.join(".venv-model-tools/bin")));
  }
}

// The warning depends on whether the release lists a digest and the PATH note on whether the bin
// folder is on the search path. A missing digest leads to a warning and the installation goes on,
// unlike a digest that is listed but cannot be checked.
TEST(LlamaCpp, WhatTheUserIsToldAboutVerificationAndPATH) {
  struct Case {
    std::string name;
    bool digest, binOnPath;
    bool warned, noted;
  };
  const std::string warning =
      "   \033[1m\033[33m[!] Warning: llama.cpp release b4242 lists no digest for ";
  for (const auto& c : std::vector<Case>{
           {"no digest, bin elsewhere", false, false, true, true},
           {"digest, bin on PATH", true, true, false, false},
       }) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    FakeReleases rel;
    rel.asset = goodAsset(rel.tag);
    if (c.digest) rel.digest = "sha256:" + sha256Hex(rel.asset);
    kt::EnvGuard path;
    if (c.binOnPath) {
      // The entry is added with a trailing slash, although the report names the folder without
      // one. Both spellings must count as the same folder, or the note would appear here.
      path.set("PATH", core::getEnv("PATH") + ":" + m.home.join(".venv-model-tools/bin/"));
    }
    auto r = install(m, rel);
    ASSERT_TRUE(r.status) << r.status.error().message();
    // The expected text stops at "for ", since the report goes on with what the missing digest
    // belongs to; the next check covers the advice after it.
    EXPECT_EQ(r.report.contains(warning), c.warned) << r.report;
    EXPECT_EQ(r.report.contains(
                  "the download could not be verified.\033[0m\n       To verify it yourself, "
                  "download it, run 'sha256sum' on the file and compare the result with the "
                  "checksum shown for it on https://github.com/ggml-org/llama.cpp/releases/"
                  "tag/b4242\n"),
              c.warned);
    EXPECT_EQ(r.report.contains("is not on your PATH"), c.noted);
  }
}

TEST(LlamaCpp, WhatFollowsTheGzipStream) {
  struct Case {
    std::string name, tail;
    std::string message;  // "" = installs
  };
  const std::string good = goodAsset("b4242");
  // The padding fills the file up to a multiple of 10240 bytes: a 700-byte archive gets 9540
  // zeros. An archive that is already a multiple gets a full 10240, so the tail is not empty in
  // either case. Gzip streams may follow one another, so after the first one the reader expects a
  // new header, and other bytes are reported as an invalid one.
  for (const auto& c : std::vector<Case>{
           {"zero padding of a blocked writer", std::string(10240 - good.size() % 10240, '\0'), ""},
           {"a second member", tarGz({kt::archiveFile("extra/notes.txt", "more")}), ""},
           {"garbage", "trailing garbage", "read llama.cpp release archive: gzip: invalid header"},
       }) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    FakeReleases rel;
    rel.asset = good + c.tail;
    auto r = install(m, rel);
    if (c.message.empty()) {
      EXPECT_TRUE(r.status) << r.status.error().message();
    } else {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().message(), c.message);
      EXPECT_EQ(releaseFolder(m), std::vector<std::string>{});
    }
  }
}

TEST(LlamaCpp, FilesKeepOnlySafePermissionsAndExactSizes) {
  FakeMachine m;
  FakeReleases rel;
  const std::string big(200000, 'z');
  // The entries are in a deliberate order: the folder "top/sub/deeper" comes before the link to
  // it, and the link before the file written through it. The sizes matter as well. Tar stores data
  // in blocks of 512 bytes, and 200000 is 390 blocks plus 320 bytes, so the padding of the last
  // block must not end up in the file.
  rel.asset =
      tarGz({kt::archiveFile("top/build/bin/llama-server", kServerScript, 04777),
             kt::archiveFile("top/data.bin", big, 0666), kt::archiveFile("top/empty", "", 0600),
             kt::archiveHardlink("top/hard", "/etc/passwd"), kt::archiveDir("top/sub/deeper"),
             // Links that stay in the tree work, also for what is written through them.
             kt::archiveSymlink("top/lib", "sub/deeper"),
             kt::archiveFile("top/lib/through.txt", "inside")});
  // The repeated bytes compress far beyond what a release does.
  auto r = install(m, rel, false, "amd64", {.ratio = 1000});
  ASSERT_TRUE(r.status) << r.status.error().message();
  const fs::path root = m.home.join(".venv-model-tools/llama.cpp/b4242/top");
  struct stat st {};
  ASSERT_EQ(::stat((root / "build/bin/llama-server").c_str(), &st), 0);
  // The mask keeps the permission bits outside 0755. The archive's 04777 would leave 04022 and
  // fail, while 0755 or anything stricter leaves 0.
  EXPECT_EQ(st.st_mode & ~0755 & 07777, 0u);  // no set-id, no group/other write
  ASSERT_EQ(::stat((root / "data.bin").c_str(), &st), 0);
  // The archive asks for 0666, which has both write bits of 0022 set; 0644 would pass.
  EXPECT_EQ(st.st_mode & 0022, 0u);
  EXPECT_EQ(*core::readFile(root / "data.bin"), big);
  EXPECT_EQ(fs::file_size(root / "empty"), 0u);
  // A hard link entry is left out without failing the installation, so nothing under this name can
  // refer to a file outside the release folder.
  EXPECT_FALSE(fs::exists(root / "hard"));
  EXPECT_TRUE(fs::is_directory(root / "sub/deeper"));
  EXPECT_EQ(*core::readFile(root / "sub/deeper/through.txt"), "inside");
}

TEST(LlamaCpp, RefusalsBeforeAnyDownload) {
  struct Case {
    std::string name;
    std::string arch;
    std::string tag;
    int apiStatus;
    std::string apiBody;
    std::string message;
    int apiHits;
  };
  // An unknown architecture is refused without a query, hence 0 hits, while the other refusals
  // need the answer first. The record of 5 MiB exceeds the limit of 4194304 bytes; the one of 3
  // MiB fits and fails later, in the parser. The 65 nested arrays pass the limit of 64 levels
  // whether or not the object around them is counted. For s390x the architecture itself is
  // accepted, but the listed assets contain no match.
  for (const auto& c : std::vector<Case>{
           {"unknown architecture", "riscv64", "b1", 200, "",
            "llama.cpp has no supported Linux release asset for architecture riscv64", 0},
           {"tag with a slash", "amd64", "b1/../../x", 200, "",
            "invalid llama.cpp release tag \"b1/../../x\"", 1},
           {"tag naming the parent", "amd64", "..", 200, "", "invalid llama.cpp release tag \"..\"",
            1},
           {"empty tag", "amd64", "", 200, "", "invalid llama.cpp release tag \"\"", 1},
           // A tag is a folder name and is printed: plain words only.
           {"tag with control characters", "amd64", "b1\x1b[2J\r", 200, "",
            "invalid llama.cpp release tag \"b1\\x1b[2J\\r\"", 1},
           {"tag with a space", "amd64", "b1 b2", 200, "",
            "invalid llama.cpp release tag \"b1 b2\"", 1},
           // Errors about outside answers stay short, whatever the answer's size.
           {"record over the limit", "amd64", "b1", 200,
            R"({"tag_name": ")" + std::string(5u << 20, 'a') + R"("})",
            "decode llama.cpp release: answer larger than 4194304 bytes", 1},
           {"undecodable huge record", "amd64", "b1", 200,
            R"({"tag_name": ")" + std::string(3u << 20, 'a'),
            "decode llama.cpp release: [json.exception.parse_error.101]", 1},
           {"API error", "amd64", "b1", 403, "{}", "query llama.cpp release: 403 Forbidden", 1},
           {"undecodable record", "amd64", "b1", 200, "{\"tag_name\": 7}",
            "decode llama.cpp release: ", 1},
           {"record nested too deeply", "amd64", "b1", 200,
            R"({"tag_name": "b1", "x": )" + std::string(65, '[') + std::string(65, ']') + "}",
            "decode llama.cpp release: answer nested deeper than 64 levels", 1},
           {"no asset for the architecture", "s390x", "b1", 200,
            R"({"tag_name": "b1", "assets": [{"name": "llama-b1-bin-ubuntu-x64.tar.gz",
                "browser_download_url": "http://127.0.0.1:1/x"}]})",
            "llama.cpp release b1 has no Linux asset for architecture s390x", 1},
       }) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    FakeReleases rel;
    rel.tag = c.tag;
    rel.asset = goodAsset("b1");
    rel.apiStatus = c.apiStatus;
    rel.apiBody = c.apiBody;
    auto r = install(m, rel, false, c.arch);
    ASSERT_FALSE(r.status);
    EXPECT_TRUE(r.status.error().message().starts_with(c.message))
        << r.status.error().message().substr(0, 1000);
    // A JSON parse error can quote the token it stopped at, here about 3 MiB of text, so the
    // message has to be shortened before it reaches the user.
    EXPECT_LT(r.status.error().message().size(), 1024u);
    EXPECT_EQ(rel.apiHits.load(), c.apiHits);
    EXPECT_EQ(rel.assetHits.load(), 0);
    // Even the top folder is missing, so the tag and the record are checked before anything is
    // created in the home folder.
    EXPECT_FALSE(fs::exists(m.home.join(".venv-model-tools")));
  }
}

// A file that the user put at the link's place is kept byte for byte and the installation fails
// with its path. A symbolic link there is treated as the installer's own and is moved to the new
// release.
TEST(LlamaCpp, ExistingNonLinkIsNeverReplaced) {
  FakeMachine m;
  FakeReleases rel;
  rel.asset = goodAsset(rel.tag);
  const std::string mine = m.home.write(".venv-model-tools/bin/llama-server", "my own build", 0755);
  auto r = install(m, rel);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "refusing to replace existing non-symlink " + mine);
  EXPECT_EQ(*core::readFile(mine), "my own build");
  EXPECT_FALSE(fs::is_symlink(mine));

  // An older link is replaced by the new release.
  FakeMachine linked;
  const std::string link = linked.home.join(".venv-model-tools/bin/llama-server");
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink("/old/llama-server", link);
  r = install(linked, rel);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_TRUE(fs::read_symlink(link).string().ends_with(
      "/llama.cpp/b4242/llama-b4242/build/bin/llama-server"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(link).parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u);  // no leftover temporary link
}

// A CUDA build: the source archive is configured and built with fake cmake,
// and the server must list a CUDA device.
struct CUDABuild {
  FakeMachine m;
  FakeReleases rel;
  CUDABuild(const std::string& listDevices, int cpus) {
    // The top folder of the source archive has a name that does not contain the tag, so the source
    // folder cannot be worked out from the tag alone.
    rel.source =
        tarGz({kt::archiveFile("ggml-org-llama.cpp-1a2b3c/CMakeLists.txt", "project(llama)"),
               kt::archiveFile("ggml-org-llama.cpp-1a2b3c/README.md", "")});
    m.tool("c++");
    // The configure call starts with -S, so the fake exits with success and writes nothing. For
    // "--build <folder>" it writes a server script into that folder's bin, with listDevices as its
    // body. The text becomes part of a single-quoted printf format, so it must not contain single
    // quotes or percent signs.
    m.tool("cmake",
           "[ \"$1\" = --build ] || exit 0\n/bin/mkdir -p \"$2/bin\"\nprintf '#!/bin/sh\\n" +
               listDevices +
               "\\n' > \"$2/bin/llama-server\"\n/bin/chmod 755 \"$2/bin/llama-server\"\n");
    // With a toolkit already in place, the run goes on to the build without installing one first.
    m.cudaHome = m.root.path();
    cpuCount = cpus;
  }
  int cpuCount;
  // Does the same as the free install(), but asks for CUDA and sets the number of processors,
  // which decides how many build jobs are started.
  Install run() {
    auto env = m.repairEnv();
    env.githubAPI = rel.url();
    env.cpuCount = cpuCount;
    std::ostringstream w;
    auto st = installLlamaCppLinux(env, w, "amd64", true);
    return {st, w.str()};
  }
  std::vector<std::string> cmakeCalls() {
    std::vector<std::string> out;
    for (auto line : m.calls()) {
      // Inside this struct install() means the member below, not the free function above. It
      // returns the temporary folder, whose random name would otherwise make the expected command
      // lines differ from run to run.
      if (line.starts_with("cmake")) out.push_back(core::replaceAll(line, install(), "$TMP"));
    }
    return out;
  }
  // The temporary folder the build ran in, read back from the log.
  std::string install() {
    for (const auto& line : m.calls()) {
      auto at = line.find("/.install-");
      if (at != std::string::npos) {
        // The path runs from "$HOME" to the end of the folder name. The 16 covers the ten
        // characters of "/.install-" and six random ones: with "$HOME" at 9 and the match at 40,
        // the result is 31 + 16 = 47 characters long.
        return line.substr(line.find("$HOME"), at - line.find("$HOME") + 16);
      }
    }
    return "";
  }
};

TEST(LlamaCpp, CUDABuildFromSourceWithCappedParallelism) {
  struct Case {
    int cpus;
    std::string jobs;
  };
  // The number of jobs follows the processors up to a cap of 16, so 64 processors give "-j 16" and
  // 8 give "-j 8".
  for (const auto& c : std::vector<Case>{{64, "16"}, {8, "8"}}) {
    SCOPED_TRACE(c.cpus);
    CUDABuild b("echo Available devices: CUDA0 NVIDIA L4", c.cpus);
    auto r = b.run();
    ASSERT_TRUE(r.status) << r.status.error().message() << "\n" << r.report;
    EXPECT_EQ(b.cmakeCalls(),
              (std::vector<std::string>{
                  "cmake -S $TMP/ggml-org-llama.cpp-1a2b3c -B $TMP/build -DGGML_CUDA=ON "
                  "-DCMAKE_BUILD_TYPE=Release",
                  "cmake --build $TMP/build --config Release --target llama-server -j " + c.jobs}));
    const std::string link = b.m.home.join(".venv-model-tools/bin/llama-server");
    EXPECT_TRUE(r.report.contains("   [→] Building llama.cpp b4242 with CUDA GPU support...\n"));
    EXPECT_TRUE(
        r.report.contains("llama.cpp installed successfully with CUDA support (" + link + ")\n"));
    // The commands above built in the temporary folder, yet the link points into the release
    // folder, so the result is moved there before it is linked. The "-cuda" suffix keeps this
    // build apart from the CPU release with the same tag.
    EXPECT_EQ(fs::read_symlink(link).string(),
              b.m.home.join(".venv-model-tools/llama.cpp/b4242-cuda/build/bin/llama-server"));
    EXPECT_EQ(releaseFolder(b.m), std::vector<std::string>{"b4242-cuda"});
    EXPECT_EQ(b.rel.sourceHits.load(), 1);
    EXPECT_EQ(b.rel.assetHits.load(), 0);
  }
}

TEST(LlamaCpp, CUDAReleaseThatFailsItsCheckIsRebuilt) {
  CUDABuild b("echo Available devices: CUDA0", 4);
  // A release folder from before whose server sees no CUDA device.
  b.m.home.write(".venv-model-tools/llama.cpp/b4242-cuda/old/llama-server",
                 "#!/bin/sh\necho 'no usable devices'\n", 0755);
  auto r = b.run();
  ASSERT_TRUE(r.status) << r.status.error().message() << "\n" << r.report;
  // The old server sat in a folder that the new build does not create, so its absence shows that
  // the release folder was replaced and not merged.
  EXPECT_FALSE(fs::exists(b.m.home.join(".venv-model-tools/llama.cpp/b4242-cuda/old")));
  EXPECT_EQ(b.rel.sourceHits.load(), 1);

  // A fresh build that still sees no CUDA fails, and the link is not made.
  CUDABuild bad("echo no devices", 4);
  r = bad.run();
  ASSERT_FALSE(r.status);
  // The server's own output ends the message, without its line break, so the user can see what the
  // check got to read.
  EXPECT_EQ(r.status.error().message(), "CUDA-enabled llama.cpp verification failed: no devices");
  EXPECT_FALSE(fs::exists(bad.m.home.join(".venv-model-tools/bin/llama-server")));
  // Unlike a refused archive, a build that fails the check keeps its release folder. That does not
  // make it count as installed, because the first half of this test shows that an existing folder
  // is checked again before use.
  EXPECT_EQ(releaseFolder(bad.m), std::vector<std::string>{"b4242-cuda"});
}

TEST(LlamaCpp, BuildToolsAreInstalledWhenMissing) {
  struct Case {
    std::string manager;
    std::vector<std::string> calls;
  };
  for (const auto& c : std::vector<Case>{
           {"apt-get", {"sudo apt-get install -y cmake build-essential"}},
           {"yum", {"sudo yum install -y cmake gcc-c++ make"}},
           {"pacman", {"sudo pacman -S --noconfirm cmake base-devel"}},
       }) {
    SCOPED_TRACE(c.manager);
    FakeMachine m;
    m.sudo();
    // The install provides both tools.
    m.tool(c.manager, "printf '#!/bin/sh\\n' > " + m.bin.path() +
                          "/cmake; printf '#!/bin/sh\\n' > " + m.bin.path() +
                          "/c++; /bin/chmod 755 " + m.bin.path() + "/cmake " + m.bin.path() +
                          "/c++\n");
    std::ostringstream w;
    auto env = m.repairEnv();
    auto cmake = ensureLlamaCppBuildTools(env, w);
    ASSERT_TRUE(cmake) << cmake.error().message();
    EXPECT_EQ(*cmake, m.bin.path() + "/cmake");
    // Just the first call is compared: the fake sudo logs its own line and then starts the
    // manager, which logs another.
    EXPECT_EQ(m.calls().front(), c.calls.front());
    EXPECT_TRUE(w.str().starts_with("   [→] Installing llama.cpp CUDA build tools...\n"));
  }
  // With neither tools nor a package manager the function says what is required instead of trying
  // an installation.
  FakeMachine none;
  std::ostringstream w;
  auto env = none.repairEnv();
  auto cmake = ensureLlamaCppBuildTools(env, w);
  ASSERT_FALSE(cmake);
  EXPECT_EQ(cmake.error().message(),
            "cmake and a C++ compiler are required to build CUDA-enabled llama.cpp");

  FakeMachine useless;
  useless.sudo();
  // This manager reports success but installs nothing, so the tools have to be looked up again
  // after the installation; the exit status alone would let the build start without cmake.
  useless.tool("dnf");
  env = useless.repairEnv();
  cmake = ensureLlamaCppBuildTools(env, w);
  ASSERT_FALSE(cmake);
  EXPECT_EQ(cmake.error().message(),
            "llama.cpp CUDA build tools are still unavailable after installation");
}

// The walk finishes one folder before it goes on to the next, so "a/z/llama-server" is found ahead
// of "b/llama-server" although it lies deeper. The name must match exactly, including case, which
// rules out "llama-server.sig". No match and a missing root both give an empty string.
TEST(LlamaCpp, FindFileNamedWalksInLexicalOrder) {
  FakeMachine m;
  const std::string root = m.root.path();
  m.root.write("b/llama-server", "");
  m.root.write("a/z/llama-server", "");
  m.root.write("a/llama-server.sig", "");
  // The name "0" sorts ahead of "a", so this folder would be the first hit if folders counted.
  fs::create_directories(m.root.join("0/llama-server"));  // a folder of that name is passed over
  EXPECT_EQ(findFileNamed(root, "llama-server"), root + "/a/z/llama-server");
  EXPECT_EQ(findFileNamed(root, "LLAMA-SERVER"), "");
  EXPECT_EQ(findFileNamed(root + "/missing", "llama-server"), "");
  // "00" also sorts ahead of "a"; following it would turn up the server in "b" first and change
  // the result.
  fs::create_symlink("b", m.root.join("00"));  // a link is not walked into, and is not the name
  EXPECT_EQ(findFileNamed(root, "llama-server"), root + "/a/z/llama-server");
}

}  // namespace
}  // namespace korvanta::doctor
