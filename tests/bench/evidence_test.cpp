/*
 * Checks the evidence recorded about a model's files: SHA-256 digests, a manifest with one line
 * per file, a digest over that manifest, and the architecture named in config.json. Each test
 * builds a small tree in its own scratch folder and compares against published digests or against
 * a hash assembled independently here. The manifest is meant to be canonical, so ordering, link
 * handling and refused file names are pinned down exactly. A change in any of them would alter the
 * digest of an unchanged model.
 */
#include "bench/evidence.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bench/hashing.h"

namespace korvanta::bench {
namespace {
namespace fs = std::filesystem;

// SHA-256 of the empty string, of "a" and of "abc". They are written out so that the expected
// manifests do not depend on the hashing code under test.
constexpr const char* kShaEmpty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kShaA = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
constexpr const char* kShaAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class Scratch {
 public:
  Scratch() {
    // mkdtemp replaces the six X's in place, so it needs a writable string and not a path's
    // constant buffer.
    std::string tmpl = (fs::temp_directory_path() / "evidence-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code overload is used because an exception leaving a destructor would end the test
    // program.
    fs::remove_all(root_, ec);
  }
  const fs::path& path() const { return root_; }
  fs::path write(const fs::path& rel, std::string_view data) const {
    fs::create_directories((root_ / rel).parent_path());
    // The stream is a temporary, closed and flushed at the end of the statement, so the file is
    // complete before its path is returned. Binary mode keeps the bytes as given.
    std::ofstream(root_ / rel, std::ios::binary) << data;
    return root_ / rel;
  }

 private:
  fs::path root_;
};

// Rebuilds the hashed text by hand: a version line, the number of files, then each manifest line,
// all ended by a newline. For one file it starts "korvanta-model-tree-v1\nfiles 1\n". The format
// is repeated here on purpose, so that changing it in the code fails the tests.
std::string contentHash(const std::vector<std::string>& lines) {
  std::string text = "korvanta-model-tree-v1\nfiles " + std::to_string(lines.size()) + "\n";
  for (const auto& l : lines) text += l + "\n";
  return sha256Hex(text);
}

TEST(Hashing, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), kShaEmpty);
  EXPECT_EQ(sha256Hex("abc"), kShaAbc);
  Scratch s;
  EXPECT_EQ(fileSHA256(s.write("f", "abc").string()).value(), kShaAbc);
  auto missing = fileSHA256((s.path() / "nope").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + (s.path() / "nope").string() + ": no such file or directory");
}

TEST(Hashing, LargeFileSpanningManyReadsMatchesOneShotDigest) {
  Scratch s;
  std::string data(3 * (1 << 20) + 12345, '\0');
  // The pattern repeats every 251 bytes, a prime, so it never lines up with read buffers whose
  // size is a power of two. A block that was lost, repeated or swapped would change the digest.
  // The file has 3,158,073 bytes, which leaves a partial block at the end.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  auto got = hashFile(s.write("big", data).string());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->sha256, sha256Hex(data));
  EXPECT_EQ(got->bytes, data.size());
}

TEST(Hashing, ManyFilesOnThreadsKeepTheirOrder) {
  Scratch s;
  std::vector<std::string> paths;
  std::vector<std::string> want;
  std::vector<std::uint64_t> sizes;
  for (int i = 0; i < 9; ++i) {
    // Sizes run from 0 to 560,000 bytes, so with several threads the small files may finish first.
    // Results must still come back in the order of the paths.
    std::string data(static_cast<std::size_t>(i) * 70000, static_cast<char>('a' + i));
    paths.push_back(s.write("f" + std::to_string(i), data).string());
    want.push_back(sha256Hex(data));
    sizes.push_back(data.size());
  }
  for (unsigned threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    auto got = hashFiles(paths, core::Context::background(), sizes, threads);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*got)[i].sha256, want[i]);
  }

  // After this insertion the paths no longer line up with want and sizes, which is why the next
  // call passes no sizes. One unreadable file fails the whole batch, and the error names it.
  paths.insert(paths.begin() + 3, (s.path() / "missing").string());
  auto failed = hashFiles(paths, core::Context::background(), {}, 2);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("missing"), std::string::npos);
}

TEST(Hashing, CancelledContextStopsHashing) {
  Scratch s;
  auto ctx = core::Context::withCancel(core::Context::background());
  // Cancelled before hashing starts, so the outcome does not depend on timing.
  ctx.cancel();
  auto got = hashFiles({s.write("a", "a").string(), s.write("b", "b").string()}, ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(core::is(got.error(), core::Canceled()));
}

// Sorting is by entry name within each folder, not by full path. Folder "b" comes before "b.txt",
// so b/c.txt is listed first; comparing whole paths would reverse them, because '.' sorts before
// '/'. The empty folder adds no line.
TEST(ModelContent, WalksDepthFirstInByteOrder) {
  Scratch s;
  s.write("m/b.txt", "abc");
  s.write("m/b/c.txt", "a");
  s.write("m/a.txt", "");
  s.write("m/B.txt", "a");  // upper case sorts before lower case in byte order
  fs::create_directories(s.path() / "m" / "empty-dir");
  auto got = modelContentEvidence((s.path() / "m").string());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<std::string> want = {
      std::string("file 1 sha256 ") + kShaA + " path B.txt",
      std::string("file 0 sha256 ") + kShaEmpty + " path a.txt",
      std::string("file 1 sha256 ") + kShaA + " path b/c.txt",
      std::string("file 3 sha256 ") + kShaAbc + " path b.txt",
  };
  EXPECT_EQ(got->manifest, want);
  EXPECT_EQ(got->sha256, contentHash(want));
}

TEST(ModelContent, SingleFileIsListedByItsName) {
  Scratch s;
  auto file = s.write("dir/model-Q4_K_M.gguf", "abc");
  auto got = modelContentEvidence(file.string());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<std::string> want = {std::string("file 3 sha256 ") + kShaAbc +
                                   " path model-Q4_K_M.gguf"};
  EXPECT_EQ(got->manifest, want);
  EXPECT_EQ(got->sha256, contentHash(want));
}

// A link to a file is listed under the link's own name with the size and digest of its target,
// which suits caches that keep weights as links to blobs. Folder links and dangling links are left
// out without an error.
TEST(ModelContent, LinksToFilesCountLinksToFoldersDoNot) {
  Scratch s;
  auto target = s.write("elsewhere/blob", "abc");
  s.write("elsewhere/dir/inner", "a");
  s.write("m/real", "a");
  fs::create_symlink(target, s.path() / "m" / "weights.bin");
  fs::create_directory_symlink(s.path() / "elsewhere" / "dir", s.path() / "m" / "linked-dir");
  fs::create_symlink(s.path() / "nowhere", s.path() / "m" / "dangling");
  auto got = modelContentEvidence((s.path() / "m").string());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->manifest, (std::vector<std::string>{
                               std::string("file 1 sha256 ") + kShaA + " path real",
                               std::string("file 3 sha256 ") + kShaAbc + " path weights.bin",
                           }));
}

// Manifest lines are separated by newlines and their fields by blanks, so such names would make a
// line ambiguous. One bad name fails the whole model, even beside the valid ok.bin, and the error
// shows it quoted with escapes.
TEST(ModelContent, PathsThatTheManifestCannotHoldFail) {
  struct Case {
    std::string name, quoted;
  };
  for (const Case& c :
       {Case{"sub/with blank.bin", "\"sub/with blank.bin\""}, Case{"tab\there", "\"tab\\there\""},
        Case{"line\nbreak", "\"line\\nbreak\""}, Case{"carriage\rreturn", "\"carriage\\rreturn\""},
        Case{"back\\slash", "\"back\\\\slash\""}}) {
    SCOPED_TRACE(c.quoted);
    Scratch s;
    s.write("m/ok.bin", "a");
    s.write("m/" + c.name, "a");
    auto got = modelContentEvidence((s.path() / "m").string());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "model file path " + c.quoted + " cannot be represented in the canonical manifest");
  }
}

TEST(ModelArchitecture, FirstNonBlankOfTheKnownKeys) {
  struct Case {
    std::string config, want;
  };
  // The order is model_type, then text_config.model_type, then the first entry of architectures.
  // Values are trimmed, and a blank one passes the turn to the next key. A number, an empty list
  // or invalid JSON gives an empty string, not an error.
  for (const Case& c : {
           Case{R"({"model_type":" qwen2 ","architectures":["Qwen2ForCausalLM"]})", "qwen2"},
           Case{R"({"model_type":" ","text_config":{"model_type":"gemma3_text"}})", "gemma3_text"},
           Case{R"({"text_config":{"model_type":""},"architectures":[" LlamaForCausalLM "]})",
                "LlamaForCausalLM"},
           Case{R"({"architectures":[]})", ""},
           Case{R"({"model_type":5})", ""},
           Case{"not json", ""},
       }) {
    SCOPED_TRACE(c.config);
    Scratch s;
    s.write("m/config.json", c.config);
    EXPECT_EQ(modelArchitecture((s.path() / "m").string()), c.want);
    // The model path may be the folder or a file inside it, and both have to give the same answer.
    EXPECT_EQ(modelArchitecture((s.path() / "m" / "config.json").string()), c.want);
  }
  EXPECT_EQ(modelArchitecture("/nonexistent/model"), "");
}

}  // namespace
}  // namespace korvanta::bench
