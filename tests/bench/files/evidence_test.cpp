/*
 * Exercises the code that pins a benchmark to exact model and engine bytes: SHA-256 hashing, the
 * canonical model manifest, architecture and path lookup, the hub revision query and the size
 * count. The tests build real files in throwaway folders and put a shell script in place of git,
 * then compare results and error texts exactly. The later ReproducibilityEvidence tests join the
 * pieces: populateReproducibilityEvidence takes an Input, finds the model on disk, hashes its
 * content, settles a revision and hashes the engine binary, writing the results back into the same
 * Input. Expected manifests and digests are worked out here on their own, so a change to the
 * manifest format shows up as a failure.
 */
#include "bench/files/evidence.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bench/files/hashing.h"
#include "bench/files/model_size.h"
#include "support/fake_exe.h"

namespace korvanta::bench {
namespace {
namespace fs = std::filesystem;

// SHA-256 of zero bytes, of "a" and of "abc", in lower-case hex. They are written out so that the
// manifest tests do not depend on sha256Hex being right.
constexpr const char* kShaEmpty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kShaA = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
constexpr const char* kShaAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class Scratch {
 public:
  Scratch() {
    // mkdtemp overwrites the trailing X characters in place, so the template has to be a mutable
    // string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "evidence-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    // remove_all deletes symlinks themselves and does not follow them.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& path() const { return root_; }
  // Creates the parent folders first and replaces an existing file of that name. The stream is a
  // temporary that closes at the end of its statement, so the bytes can be read back as soon as
  // the path is returned.
  fs::path write(const fs::path& rel, std::string_view data) const {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << data;
    return root_ / rel;
  }

 private:
  fs::path root_;
};

// Restates the tree digest independently: a version line, a count line, then the manifest lines,
// with a newline after the last one too. For one file the hashed text is
// "korvanta-model-tree-v1\nfiles 1\nfile 3 sha256 ... path ...\n". Changing any part of this
// layout changes the content hashes of existing models.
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
  // The system error text is expected in lower case, so the usual strerror wording with a capital
  // N would not match.
  EXPECT_EQ(missing.error().message(),
            "open " + (s.path() / "nope").string() + ": no such file or directory");
}

TEST(Hashing, LargeFileSpanningManyReadsMatchesOneShotDigest) {
  Scratch s;
  std::string data(3 * (1 << 20) + 12345, '\0');
  // The size is 3,158,073 bytes, which is not a whole number of MiB, so the last read is a short
  // one. The pattern repeats every 251 bytes, a prime, so blocks of a power-of-two size differ
  // from their neighbours and a swapped or repeated buffer changes the digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  auto path = s.write("big", data).string();
  auto got = hashFile(path);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->sha256, sha256Hex(data));
  EXPECT_EQ(got->bytes, data.size());
  // A single file with threads to spare is read ahead on a second one.
  for (unsigned threads : {1u, 2u}) {
    auto viaSet = hashFiles({path}, core::Context::background(), {}, threads);
    ASSERT_TRUE(viaSet.has_value());
    EXPECT_EQ(viaSet->front().sha256, got->sha256);
  }
}

TEST(Hashing, ManyFilesOnThreadsKeepTheirOrder) {
  Scratch s;
  std::vector<std::string> paths;
  std::vector<std::string> want;
  std::vector<std::uint64_t> sizes;
  for (int i = 0; i < 9; ++i) {
    // Sizes run from 0 to 560,000 bytes and each file has its own letter. Since the work per file
    // differs, threads may finish out of order, yet result i must still belong to path i.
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

  // The bad path goes in the middle, at index 3, and one failure must fail the whole call with an
  // error naming that path. Sizes are passed empty because the old list no longer lines up with
  // the paths.
  paths.insert(paths.begin() + 3, (s.path() / "missing").string());
  auto failed = hashFiles(paths, core::Context::background(), {}, 2);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("missing"), std::string::npos);
}

TEST(Hashing, CancelledContextStopsHashing) {
  Scratch s;
  auto ctx = core::Context::withCancel(core::Context::background());
  // Cancelled before hashing starts, so even two tiny, readable files must give the Canceled error
  // and not digests.
  ctx.cancel();
  auto got = hashFiles({s.write("a", "a").string(), s.write("b", "b").string()}, ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(core::is(got.error(), core::Canceled()));
}

// Names are compared one folder level at a time. Folder "b" sorts before "b.txt" because it is a
// prefix of it, so b/c.txt comes first; sorting whole path strings would reverse them, as '.'
// (0x2E) is below '/' (0x2F). The order feeds the digest, so it must not depend on the locale or
// on directory listing order. An empty folder adds no line.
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

// A link to a file is listed under the link's own name with the size and hash of its target, here
// 3 bytes for weights.bin. A link to a folder and a dangling link are left out without an error.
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

// Manifest lines are split by spaces and newlines, so names holding blanks, control characters or
// backslashes are refused. One such name fails the whole model even though ok.bin is fine. The
// first field is the raw name on disk and the second its escaped form in the message, so a real
// tab appears there as \t.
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
  // The order tried is model_type, then text_config.model_type, then the first of architectures.
  // Values are trimmed and a blank one falls through to the next key: " " in the second case gives
  // way to "gemma3_text". A wrong type, an empty list or unparsable text yields an empty string,
  // not an error.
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
    EXPECT_EQ(modelArchitecture((s.path() / "m" / "config.json").string()), c.want);
  }
  EXPECT_EQ(modelArchitecture("/nonexistent/model"), "");
}

TEST(ModelPathCandidates, InPreferenceOrder) {
  Input in;
  // The argument after "serve" comes first, and the program is recognised despite its folder and
  // upper case. Then follow the local path, the cache folder and the values of flags. --model-path
  // and --local-dir end their commands without a value, and the expected list holds empty strings,
  // so code using the candidates must cope with blanks.
  in.StartCommand = {"/opt/venv/bin/VLLM", "serve",       "/models/served", "--model",
                     "/models/flag",       "--model-path"};
  in.LocalModelPath = "/models/local";
  in.ModelCacheDir = "/models/cache";
  in.ModelPullCommand = {"modelscope", "download", "--local_dir", "/models/ms", "--local-dir"};
  EXPECT_EQ(modelPathCandidates(in),
            (std::vector<std::string>{"/models/served", "/models/local", "/models/cache",
                                      "/models/flag", "", "", "/models/ms"}));

  // With another program the word after "serve" is not taken as a model path, so "x" is absent
  // from the front and the local path leads.
  in.StartCommand = {"llama-server", "serve", "x"};
  EXPECT_EQ(modelPathCandidates(in).front(), "/models/local");
}

// Forty hex digits in mixed case; the tests expect it back unchanged, so the lookup must not
// change its case.
constexpr const char* kRevision = "0123456789abcdef0123456789ABCDEF01234567";

// A fake git that records its arguments and prints what the test asks for.
struct FakeGit {
  // Must stay declared before argsFile, whose initializer calls bin.dir(); members are initialized
  // in declaration order.
  korvanta::testing::FakeBin bin{true};
  std::string argsFile = bin.dir().join("git-args");
  explicit FakeGit(std::string_view script) {
    // Arguments are recorded before the test's script runs, so a script that exits with an error
    // still leaves the file that called() looks for. The redirect truncates, so only the latest
    // call is kept.
    bin.add("git", fmt::format("echo \"$@\" > {}\n{}", argsFile, script));
  }
  bool called() const { return fs::exists(argsFile); }
  std::string args() const {
    std::ifstream f(argsFile);
    std::string line;
    std::getline(f, line);
    return line;
  }
};

TEST(HubHEADRevision, AsksTheHubOfTheModelSource) {
  FakeGit git(fmt::format("printf '{}\\tHEAD\\n'", kRevision));
  // The first base ends in a slash and the second does not, yet the wanted URLs have a single
  // slash before the repository.
  HubWebBases hubs{"https://hf.test/", "https://ms.test"};
  struct Case {
    std::string source, wantArgs;
  };
  // An empty source and "HF" both use HFRepo. ModelScope uses its own ID and adds ".git" to the
  // URL.
  for (const Case& c : {Case{"", "ls-remote https://hf.test/Org/Model HEAD"},
                        Case{"HF", "ls-remote https://hf.test/Org/Model HEAD"},
                        Case{"ModelScope", "ls-remote https://ms.test/MsOrg/Model.git HEAD"}}) {
    SCOPED_TRACE(c.source);
    Input in;
    in.ModelSource = c.source;
    in.Model.HFRepo = "Org/Model";
    in.Model.ModelScopeID = "MsOrg/Model";
    auto got = hubHEADRevision(core::Context::background(), in, hubs);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, kRevision);
    EXPECT_EQ(git.args(), c.wantArgs);
  }
}

TEST(HubHEADRevision, RejectsAnythingButAFullCommitHash) {
  struct Case {
    std::string script, message;
  };
  // Length is checked before the digits: "0123abc" counts as no revision at all, while the
  // 40-character value ending in "g" reaches hex decoding and gets an error naming the bad
  // character. A git failure reports its exit status.
  for (const Case& c : {
           Case{"true", "model repository returned no immutable HEAD revision"},
           Case{"echo 0123abc HEAD", "model repository returned no immutable HEAD revision"},
           Case{"echo 0123456789abcdef0123456789abcdef0123456g HEAD",
                "model repository returned invalid HEAD revision: encoding/hex: invalid byte: "
                "U+0067 'g'"},
           Case{"echo fatal >&2; exit 128", "resolve immutable model revision: exit status 128"},
       }) {
    SCOPED_TRACE(c.script);
    FakeGit git(c.script);
    Input in;
    in.Model.HFRepo = "org/m";
    auto got = hubHEADRevision(core::Context::background(), in, HubWebBases{});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
  }
  // A ModelScope source without a ModelScope ID must fail and not fall back to the Hugging Face
  // repository, which might hold different content.
  Input noRepo;
  noRepo.ModelSource = "modelscope";
  noRepo.Model.HFRepo = "org/m";
  EXPECT_EQ(hubHEADRevision(core::Context::background(), noRepo, HubWebBases{}).error().message(),
            "model repository is unavailable for revision lookup");
}

TEST(HubWebBases, ComeFromTheSettings) {
  EXPECT_EQ(HubWebBases{}.huggingFace, "https://huggingface.co");
  EXPECT_EQ(HubWebBases{}.modelScope, "https://modelscope.cn");
  settings::Settings s;
  s.huggingFaceEndpoint = "http://127.0.0.1:9/hf";
  s.modelScopeEndpoint = "http://127.0.0.1:9/ms";
  auto b = HubWebBases::fromSettings(s);
  EXPECT_EQ(b.huggingFace, "http://127.0.0.1:9/hf");
  EXPECT_EQ(b.modelScope, "http://127.0.0.1:9/ms");
}

TEST(ReproducibilityEvidence, LocalModelIsPinnedByItsContentWithoutAHub) {
  Scratch s;
  FakeGit git("exit 1");
  s.write("model/config.json", R"({"model_type":"llama"})");
  s.write("model/w.bin", "abc");
  std::string engine = git.bin.add("llama-server", "exit 0");
  Input in;
  in.ModelSource = "Local";
  in.LocalModelPath = (s.path() / "model").string();
  // No lookup is passed here, so the bare engine name has to resolve through the default search to
  // the script added above.
  in.StartCommand = {"llama-server", "--port", "1"};

  auto st = populateReproducibilityEvidence(core::Context::background(), &in);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto content = modelContentEvidence(in.LocalModelPath).value();
  EXPECT_EQ(in.ModelContentSHA256, content.sha256);
  // A local model has no hub commit, so its content hash doubles as the revision.
  EXPECT_EQ(in.ModelRevision, content.sha256);
  EXPECT_EQ(in.ModelContentFileCount, 2);
  EXPECT_EQ(in.Model.Architecture, "llama");
  EXPECT_EQ(in.EngineBinarySHA256, fileSHA256(engine).value());
  EXPECT_FALSE(git.called());
}

TEST(ReproducibilityEvidence, HubModelGetsTheHubRevisionAndKeepsItsArchitecture) {
  Scratch s;
  FakeGit git(fmt::format("echo {} HEAD", kRevision));
  s.write("cache/config.json", R"({"model_type":"qwen2"})");
  Input in;
  in.Model.HFRepo = "Qwen/Qwen2";
  in.Model.Architecture = "Qwen2ForCausalLM";
  in.ModelCacheDir = (s.path() / "cache").string();
  // The path after "serve" does not exist, so the search moves on to ModelCacheDir, whose single
  // file gives the count of 1.
  in.StartCommand = {"vllm", "serve", (s.path() / "missing").string()};
  std::string engine = s.write("bin/vllm", "binary").string();
  auto lookup = [&](const std::string& name) -> core::Result<std::string> {
    EXPECT_EQ(name, "vllm");
    return engine;
  };
  auto st = populateReproducibilityEvidence(core::Context::background(), &in, lookup);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(in.ModelRevision, kRevision);
  EXPECT_EQ(in.ModelContentFileCount, 1);
  // An architecture already set wins over the "qwen2" in config.json, which only fills a blank.
  EXPECT_EQ(in.Model.Architecture, "Qwen2ForCausalLM");
  EXPECT_EQ(in.EngineBinarySHA256, sha256Hex("binary"));

  // The second run reuses the filled Input. A revision that is already set is trimmed and kept,
  // and the hub's commit does not replace it.
  in.ModelRevision = "  pinned-by-user ";
  ASSERT_TRUE(populateReproducibilityEvidence(core::Context::background(), &in, lookup));
  EXPECT_EQ(in.ModelRevision, "pinned-by-user");
}

TEST(ReproducibilityEvidence, FailuresSayWhatIsMissing) {
  Scratch s;
  s.write("m/ok.bin", "a");
  korvanta::testing::FakeBin bin(true);
  struct Case {
    std::string what;
    std::function<void(Input&)> edit;
    std::string message;
    // Whether the content hash is already stored when the call fails. The model is hashed before
    // the engine is looked up, and an engine failure does not undo it, so callers can see a partly
    // filled Input.
    bool modelPinned;
  };
  const std::vector<Case> cases = {
      {"no model on disk", [&](Input& in) { in.LocalModelPath = (s.path() / "gone").string(); },
       "downloaded model path is unavailable for content hashing", false},
      {"unrepresentable file name", [&](Input&) { s.write("m/with blank.bin", "x"); },
       "model file path \"with blank.bin\" cannot be represented in the canonical manifest", false},
      {"no start command", [](Input& in) { in.StartCommand.clear(); },
       "engine start command is unavailable for binary hashing", true},
      {"engine not installed", [](Input& in) { in.StartCommand = {"no-such-engine"}; },
       "resolve engine binary \"no-such-engine\": exec: \"no-such-engine\": executable file not "
       "found in $PATH",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Input in;
    in.ModelSource = "local";
    in.LocalModelPath = (s.path() / "m").string();
    in.StartCommand = {"engine"};
    c.edit(in);
    auto st = populateReproducibilityEvidence(core::Context::background(), &in);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(!in.ModelContentSHA256.empty(), c.modelPinned);
    EXPECT_TRUE(in.EngineBinarySHA256.empty());
    // The folder is shared by the cases, so the badly named file must go or the engine cases after
    // it would fail on the model instead. Removing a file that is not there is not an error.
    fs::remove(s.path() / "m" / "with blank.bin");
  }
  EXPECT_EQ(populateReproducibilityEvidence(core::Context::background(), nullptr).error().message(),
            "benchmark input is required");
}

TEST(ModelDiskSize, TwoLinksToOneWeightFileCountOnce) {
  Scratch s;
  auto blob = s.write("blobs/w", std::string(1000, 'w'));
  s.write("snap/config.json", "{}");
  fs::create_symlink(blob, s.path() / "snap" / "a.safetensors");
  fs::create_symlink(blob, s.path() / "snap" / "b.safetensors");
  // 1000 bytes for the shared blob plus 2 for "{}". Counting per link would give 2002.
  EXPECT_EQ(modelDiskSize((s.path() / "snap").string()).value(), 1002);
  // The manifest, in contrast, lists every name a file is reachable under.
  EXPECT_EQ(modelContentEvidence((s.path() / "snap").string())->manifest.size(), 3u);
}

}  // namespace
}  // namespace korvanta::bench
