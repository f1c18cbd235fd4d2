// The built program's uploads and its login and logout, against loopback fakes
// and in a private application directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/env.h"
#include "core/process.h"
#include "managed_binary.h"
#include "result/result.h"
#include "support/fake_openai.h"
#include "support/fake_results_service.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using e2e::servingQwen;
using testing::ResultsService;
using testing::TempDir;

// Passed to the program through the environment or --api-key, then searched for in its output and,
// after an upload run, in its home directory. It must stay a string that nothing else would print.
constexpr const char* kSecretKey = "kv_e2e_do_not_print_7731";

using testing::allText;

// A private home, no tools on PATH, the hubs and the results service on
// loopback, and the user's key in the environment.
struct UploadSandbox {
  TempDir home;
  TempDir bin;
  ResultsService service;

  std::string app() const { return home.join("app"); }

  // Each call starts a new process and waits for it to end, but the home directory lasts as long
  // as the sandbox, so a key saved by one call is there for the next.
  core::CommandOutput run(std::vector<std::string> args) {
    core::Command cmd;
    cmd.program = e2e::binary();
    cmd.args = std::move(args);
    cmd.envOverrides =
        e2e::privateEnv(home, bin.path(), service.url(), {{"KORVANTA_API_KEY", kSecretKey}});
    // Removed so that values set in the shell running the tests cannot reach the program and
    // change the outcome.
    cmd.envUnset = {"CUDA_VISIBLE_DEVICES", "VIRTUAL_ENV", "KORVANTA_KEY_FILE",
                    "KORVANTA_CLIENT_TOTP_SECRET"};
    return core::run(core::Context::background(), cmd);
  }
};

// The extra flags go after the common ones, so each test states just its own upload options.
std::vector<std::string> uploadBench(const std::string& endpoint, std::vector<std::string> extra) {
  std::vector<std::string> args = {"bench",       "--endpoint",      endpoint,
                                   "--model",     "qwen-qwen3-0.6b", "--pull-model=false",
                                   "--quick-test"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(UploadBinary, RemoteEndpointResultIsRefusedWithoutSendingAnything) {
  UploadSandbox box;
  testing::FakeOpenAI engine(servingQwen());
  auto out = box.run(uploadBench(engine.url(), {"--korvanta-server", box.service.url()}));
  // The refusal is a warning on standard error, not a failure: the benchmark itself succeeded, so
  // the exit code stays 0.
  ASSERT_EQ(out.exitCode, 0) << out.err;
  EXPECT_TRUE(out.out.contains("[4/4] 📤 Uploading result for qwen-qwen3-0.6b to Korvanta (" +
                               box.service.url() + ")..."))
      << out.out;
  EXPECT_TRUE(
      out.err.contains("   [!] Korvanta upload warning for qwen-qwen3-0.6b: Korvanta upload "
                       "requires"))
      << out.err;
  // This service is the very one named by --korvanta-server, so an empty list shows the refusal
  // came before any request to it.
  EXPECT_TRUE(box.service.requests().empty());
  EXPECT_FALSE(fs::exists(box.home.join("app/reports")));
  for (const auto& text : {out.out, out.err, allText(box.home.path())}) {
    EXPECT_FALSE(text.contains(kSecretKey));
  }
  // The result is still printed.
  EXPECT_TRUE(out.out.contains("\"measurementProvenance\":\"remote_endpoint_unverified\""));
}

TEST(UploadBinary, SubmitPostsTheResultToTheNamedServer) {
  UploadSandbox box;
  ResultsService own;
  testing::FakeOpenAI engine(servingQwen());
  // The two trailing slashes must be dropped when the path is joined: the server has to see
  // /api/v1/benchmarks, not ///api/v1/benchmarks.
  auto out = box.run(uploadBench(
      engine.url(), {"--korvanta-submit=false", "--submit", "--server", own.url() + "//"}));
  ASSERT_EQ(out.exitCode, 0) << out.err;
  auto seen = own.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/benchmarks");
  EXPECT_EQ(seen[0].contentType, "application/json");
  auto posted = result::fromJSON(seen[0].body);
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->Model.ID, "qwen-qwen3-0.6b");
  // The sandbox's service is the one set in the environment; it stays untouched because --server
  // names another.
  EXPECT_TRUE(box.service.requests().empty());
}

TEST(LoginBinary, LoginLogoutAndTheMissingKey) {
  UploadSandbox box;
  const std::string keyFile = box.home.join("app/korvanta-key.json");

  auto out = box.run({"login", "--api-key", kSecretKey});
  ASSERT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(out.out,
            "\033[32m[✓] Successfully logged in! Saved API key to " + keyFile + "\033[0m\n");
  EXPECT_EQ(testing::fileMode(keyFile), 0600u);
  EXPECT_EQ(testing::fileMode(box.app()), 0700u);
  EXPECT_FALSE((out.out + out.err).contains(kSecretKey));

  // The second pass finds the key file already gone; logout must still exit 0 with the same
  // message.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    out = box.run({"logout"});
    EXPECT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(out.out, "\033[32m[✓] Successfully logged out. Removed cached API key at " + keyFile +
                           "\033[0m\n");
    EXPECT_FALSE(fs::exists(keyFile));
  }

  // Standard output is a pipe here, so there is nobody to ask.
  out = box.run({"login"});
  // The sandbox sets KORVANTA_API_KEY on this run too, so the failure also shows that login does
  // not take its key from there.
  EXPECT_EQ(out.exitCode, 1);
  EXPECT_EQ(out.err, "API key cannot be empty. Pass --api-key <key> or enter it at the prompt.\n");
  EXPECT_EQ(out.out, "");
  EXPECT_FALSE(fs::exists(keyFile));
}

}  // namespace
}  // namespace korvanta
