/*
 * Checks how the wait for an inference server ends and how a failed start is explained. The pure
 * functions come first: they pick a cause out of captured output, word the errors, match model
 * names and choose a time limit. The WaitForModels tests then run the polling loop against local
 * servers that answer late, answer badly or stay silent. Output reaches the code through an
 * OutputSource, a function that is called again whenever fresh text is wanted, so a test can make
 * a failure appear halfway through a wait. Most of the expected values are complete messages, so
 * wording is part of the contract.
 */
#include "bench/engine/readiness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "bench/input/input.h"
#include "support/fake_service.h"

namespace korvanta::bench {
namespace {

using korvanta::testing::HttpRequest;
using korvanta::testing::HttpResponse;

using namespace std::chrono_literals;

// The model list a llama.cpp server returns once its model is loaded.
constexpr std::string_view kModelList =
    R"({"object":"list","data":[{"id":"tiny-llama","object":"model","created":1797299382,)"
    R"("owned_by":"llamacpp","meta":{"vocab_type":1,"n_vocab":32000,"n_ctx_train":2048,)"
    R"("n_embd":64,"n_params":4178240,"size":8357120}}]})";
// The 503 body served while a model is loading; the wait must treat it as "not yet" and carry on,
// so tests use it to keep a server unready.
constexpr std::string_view kLoading =
    R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})";

// Shared by several tests because the same line must come through unchanged by each route: root
// cause, captured error and ended wait.
const std::string kOOMLine =
    "torch.OutOfMemoryError: CUDA out of memory. Tried to allocate 2.00 GiB. GPU 0 has a total "
    "capacity of 23.55 GiB";

// Yields the same text on each call, as a log that has stopped growing would. The lambda owns its
// copy, so the source may outlive the string it was made from.
OutputSource fixedOutput(std::string text) {
  return [text = std::move(text)] { return text; };
}

// The result is a bare cause without a prefix, or nullopt when no line explains the failure.
TEST(VllmStartupRootCause, PicksTheExplainingLineFromTheBottom) {
  struct Case {
    std::string name, output;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"exception above warnings and an INFO line",
       "INFO 01-01 loading\n"
       "(EngineCore_0 pid=42) " +
           kOOMLine +
           "\n"
           "WARNING 01-01 RuntimeError: not the cause\n"
           "INFO 01-01 shutting down\n\n",
       kOOMLine},
      {"escape sequences removed", "\x1b[1;31mValueError: unsupported dtype\x1b[0m\nINFO done",
       "ValueError: unsupported dtype"},
      {"exception preferred over a lower engine failure phrase",
       "OSError: weights missing\nERROR failed to load model\n", "OSError: weights missing"},
      {"engine failure phrase without an exception",
       "INFO x\nERROR Engine core initialization failed. See root cause above.\nINFO y",
       "Engine core initialization failed. See root cause above."},
      {"ulimit hint skipped",
       "TypeError: real\nOSError: too many open files; consider increasing "
       "with ulimit -n\n",
       "TypeError: real"},
      {"nothing that explains", "INFO starting\nWARNING slow\n", std::nullopt},
      {"llama.cpp could not bind its port",
       "main: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: 8000\n"
       "srv    operator(): operator(): cleaning up before exit...\n",
       "port 8000 is in use by another program"},
      {"uvicorn could not bind its port",
       "ERROR:    [Errno 98] error while attempting to bind on address ('127.0.0.1', 8012): "
       "address already in use\nINFO:     Waiting for application shutdown.\n",
       "port 8012 is in use by another program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vllmStartupRootCause(c.output), c.want);
  }
}

TEST(VllmStartupRootCause, LongLineCutTo500BytesAndEllipsis) {
  // "RuntimeError: " is 14 bytes, so 786 more make 800. The result is the first 500 bytes plus
  // three dots, 503 in all.
  const std::string line = "RuntimeError: " + std::string(786, 'x');
  ASSERT_EQ(line.size(), 800u);
  EXPECT_EQ(vllmStartupRootCause("INFO a\n" + line + "\nINFO b"), line.substr(0, 500) + "...");
}

// This check runs while the server may still be coming up, so nullopt means "no failure seen, keep
// waiting" rather than "healthy".
TEST(CapturedVLLMStartupError, ReportsMemoryRejectionMismatchOrRootCause) {
  struct Case {
    std::string name;
    OutputSource output;
    std::optional<std::string> want;
  };
  // Memory figures are reformatted to two decimals, 10.5 becoming 10.50 and 0.9 becoming 0.90,
  // while other causes are quoted as they were printed. A null source counts as having no output
  // and must not be called.
  const std::vector<Case> cases = {
      {"memory rejection",
       fixedOutput("ValueError: Free memory on device cuda:0 (10.5/23.55 GiB) on startup is less "
                   "than desired GPU memory utilization (0.9, 21.2 GiB)."),
       "inference server startup failed: cuda:0 has 10.50/23.55 GiB free, below requested GPU "
       "memory utilization 0.90"},
      {"flashinfer mismatch",
       fixedOutput("INFO x\nRuntimeError: flashinfer-cubin 0.4.0 does not match flashinfer 0.4.1\n"
                   "INFO y"),
       "inference server startup failed: RuntimeError: flashinfer-cubin 0.4.0 does not match "
       "flashinfer 0.4.1"},
      {"root cause", fixedOutput("INFO a\n" + kOOMLine + "\nINFO b"),
       "inference server startup failed: " + kOOMLine},
      {"still starting", fixedOutput("INFO Loading weights\n"), std::nullopt},
      {"no output source", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = capturedVLLMStartupError(c.output);
    // Fatal on a mismatch, so that the dereference of c.want below is reached only when it holds a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->message(), *c.want);
    }
  }
}

// Covers the message for a server that never became ready. A root cause in the output replaces the
// last poll error entirely; a line that is merely unusual is appended to it.
TEST(VllmReadinessError, ExplainsWithOutputWhenItCan) {
  const core::Error status404("models request failed with status 404 Not Found");
  struct Case {
    std::string name;
    std::optional<core::Error> last;
    OutputSource output;
    std::string want;
  };
  // Blank output such as " \n" is treated like none. INFO and debug lines are routine and skipped,
  // which is why "Loading safetensors 3/4" is reported although an INFO line follows it.
  const std::vector<Case> cases = {
      {"nothing known", std::nullopt, nullptr, "inference server did not become ready"},
      {"last error, empty output", status404, fixedOutput(" \n"),
       "inference server did not become ready: models request failed with status 404 Not Found"},
      {"last non-routine output line", status404,
       fixedOutput("Loading safetensors 3/4\nINFO 12:00 still here\n\n"),
       "inference server did not become ready: models request failed with status 404 Not Found; "
       "last startup output: Loading safetensors 3/4"},
      {"only routine lines", std::nullopt, fixedOutput("INFO a\ndebug b\n"),
       "inference server did not become ready"},
      {"root cause", status404, fixedOutput("AssertionError: bad shape\nINFO exit"),
       "inference server startup failed: AssertionError: bad shape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vllmReadinessError(c.last, c.output).message(), c.want);
  }
}

// Here the process is known to have ended. With a root cause the exit status moves into the
// closing parentheses; without one, the exit itself is the headline and a telling output line may
// follow.
TEST(ServerExitedError, NamesTheExitAndExplainsItByTheSameRules) {
  const core::Error exit("exit status 139");
  struct Case {
    std::string name;
    OutputSource output;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no output", nullptr, "inference server startup failed: server exited (exit status 139)"},
      {"last non-routine line",
       fixedOutput("INFO starting\nFatal Python error: Segmentation fault\n"
                   "INFO bye\n"),
       "inference server startup failed: server exited (exit status 139); last startup output: "
       "Fatal Python error: Segmentation fault"},
      {"root cause", fixedOutput("RuntimeError: CUDA error: no kernel image\nINFO exit\n"),
       "inference server startup failed: RuntimeError: CUDA error: no kernel image (server "
       "exited: exit status 139)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Error err = serverExitedError(exit, c.output);
    EXPECT_EQ(err.message(), c.want);
    // The original exit error must stay reachable as the cause, so callers can inspect it without
    // parsing the message. The null check is fatal because the next line dereferences the pointer.
    ASSERT_NE(err.cause(), nullptr);
    EXPECT_EQ(err.cause()->message(), "exit status 139");
  }
}

// Adds the third argument, the command that was started, which lets the message name the program,
// its version and the option it refused.
TEST(ServerExitedError, NamesTheCauseNotMerelyTheLastLine) {
  const core::Error exit("exit status 1");
  // The arguments matter to the second case: the server complains only about the value "on", and
  // finding "on" after "--flash-attn" in this list is what turns it into a named option.
  const EngineStart llama{"llama-server",
                          "b4748 (c392e5094)",
                          {"--model", "m.gguf", "--port", "8000", "--flash-attn", "on"}};
  struct Case {
    std::string name;
    std::string output;
    EngineStart started;
    std::string want;
  };
  // An empty version is worded as "unknown". When no single root cause is found, lines that carry
  // a reason are joined with " | " in the order printed, so "failed to open" and "out of memory"
  // are both kept while the generic "error loading model" between them is dropped. A default
  // EngineStart must work too, as the last case shows.
  const std::vector<Case> cases = {
      {"bind failure above the clean-up line",
       "build: 4748 (c392e5094)\n"
       "main: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: 8000\n"
       "srv    operator(): operator(): cleaning up before exit...\n",
       llama,
       "inference server startup failed: port 8000 is in use by another program (server exited: "
       "exit status 1)"},
      {"refused value names its option and the version found", "error: invalid argument: on\n",
       llama,
       "inference server startup failed: llama-server (version b4748 (c392e5094)) refused option "
       "\"--flash-attn on\": error: invalid argument: on (server exited: exit status 1)"},
      {"refused option, version unknown",
       "usage: vllm serve [-h] ...\nvllm serve: error: unrecognized arguments: --bogus\n",
       {"vllm", "", {"serve", "m", "--bogus"}},
       "inference server startup failed: vllm (version unknown) refused option \"--bogus\": vllm "
       "serve: error: unrecognized arguments: --bogus (server exited: exit status 1)"},
      {"lines carrying a cause, in order",
       "loading model\n"
       "gguf_init_from_file: failed to open 'm.gguf': No such file or directory\n"
       "llama_model_load: error loading model\n"
       "ggml_backend: out of memory allocating 2 GiB\n"
       "srv    operator(): operator(): cleaning up before exit...\n",
       llama,
       "inference server startup failed: server exited (exit status 1); startup output: "
       "gguf_init_from_file: failed to open 'm.gguf': No such file or directory | ggml_backend: "
       "out of memory allocating 2 GiB"},
      {"permission",
       "open /models/m.gguf: permission denied\nbye\n",
       {},
       "inference server startup failed: server exited (exit status 1); startup output: open "
       "/models/m.gguf: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Error err = serverExitedError(exit, fixedOutput(c.output), c.started);
    EXPECT_EQ(err.message(), c.want);
    ASSERT_NE(err.cause(), nullptr);
    EXPECT_EQ(err.cause()->message(), "exit status 1");
  }
}

// The name returned is the server's own spelling, since that is what it advertised and what later
// requests have to use.
TEST(SelectServedModelName, ExactMatchFirstThenAdvertisedSpellingIgnoringCase) {
  struct Case {
    std::string name;
    std::string configured;
    std::vector<std::string> candidates, advertised;
    std::string want;  // a name, or the error text
  };
  // Exact matches are tried for the whole candidate list before case is ignored. In the second
  // case "Qwen" equals "QWEN" only without regard to case, but the later " qwen ", once trimmed,
  // equals "qwen" exactly and wins. Blank candidates are skipped instead of matching anything.
  const std::vector<Case> cases = {
      {"case-insensitive returns advertised spelling",
       "qwen/qwen3-8b",
       {"qwen/qwen3-8b"},
       {"Qwen/Qwen3-8B"},
       "Qwen/Qwen3-8B"},
      {"exact match beats an earlier case-insensitive one",
       "Qwen",
       {"Qwen", " qwen "},
       {"QWEN", "qwen"},
       "qwen"},
      {"later candidate, blank ones skipped",
       "x",
       {"", "  ", "/models/x", "org/x"},
       {"a", "org/x"},
       "org/x"},
      {"no match",
       " my-model ",
       {"my-model"},
       {"a", "b"},
       R"(inference server does not advertise requested model "my-model"; available models: a, b)"},
      {"nothing advertised", "m", {"m"}, {}, "inference server advertised no models"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = selectServedModelName(c.configured, c.candidates, c.advertised);
    // Folds success and failure into one string, so a single column of the table can hold either a
    // name or an error text.
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

// The limit is 300 seconds by default and 900 for models that load slowly.
TEST(StartupReadinessTimeout, LargeOrQuantizedModelsGetLonger) {
  struct Case {
    std::string name;
    double paramsB;
    std::string repo, quantization;
    std::chrono::seconds want;
  };
  // Any one sign is enough: a GGUF or AWQ quantization even on a small model, 20 billion
  // parameters, or a size read from the repository name. "QwQ-32B" with ParamsB left at 0 shows
  // the last of these.
  const std::vector<Case> cases = {
      {"7B GGUF Q4_K_M", 7, "Qwen/Qwen2.5-7B-Instruct-GGUF", "Q4_K_M", 900s},
      {"7B unquantized", 7, "Qwen/Qwen2.5-7B-Instruct", "", 300s},
      {"20B", 20, "x/y", "bf16", 900s},
      {"32B in the repository name", 0, "Qwen/QwQ-32B", "", 900s},
      {"AWQ", 1.5, "x/y", "AWQ", 900s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Input in;
    in.Model.ParamsB = c.paramsB;
    in.Model.HFRepo = c.repo;
    in.Quantization = c.quantization;
    EXPECT_EQ(startupReadinessTimeout(in), c.want);
  }
}

TEST(WaitForModels, PollsUntilTheModelListAnswers) {
  testing::FakeService svc;
  // Atomic because the handler may run on another thread than the test body.
  std::atomic<int> calls{0};
  svc.onGet("/v1/models", [&](const HttpRequest&, HttpResponse& res) {
    // The first poll gets a 404, which is a server not yet serving the route, not a reason to give
    // up; the second gets the list.
    if (calls++ == 0) {
      res.status = 404;
      res.setContent("not yet", "text/plain");
      return;
    }
    res.setContent(std::string(kModelList), "application/json");
  });
  auto ids =
      waitForModelsWithStartupOutputTimeout(core::Context::background(), kReadinessRequestTimeout,
                                            svc.url() + "/v1", fixedOutput("INFO loading"), 300s);
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, std::vector<std::string>{"tiny-llama"});
  // Exactly two requests: one failed poll, one good one, and none after the answer is known.
  EXPECT_EQ(calls.load(), 2);
}

// When the limit runs out, the error must say what the last poll saw, not just that time passed.
TEST(WaitForModels, DeadlineReportsTheLastPollFailure) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    OutputSource output;
    std::string want;
  };
  // A 200 response is not enough to be ready. In the last case the only ID is two blanks, which is
  // discarded, so the list counts as empty.
  const std::vector<Case> cases = {
      {"404 with output", 404, "", fixedOutput("INFO a\nLoading weights\nINFO b"),
       "inference server did not become ready: models request failed with status 404 Not Found; "
       "last startup output: Loading weights"},
      {"404 without output", 404, "", nullptr,
       "inference server did not become ready: models request failed with status 404 Not Found"},
      {"empty list", 200, R"({"object":"list","data":[{"id":"  "}]})", nullptr,
       "inference server did not become ready: models response contained no model IDs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeService svc;
    svc.onGet("/v1/models", [&](const HttpRequest&, HttpResponse& res) {
      res.status = c.status;
      res.setContent(c.body, "application/json");
    });
    // The limit of 300 ms is kept short because these servers never become ready and each case has
    // to wait it out.
    auto ids = waitForModelsWithStartupOutputTimeout(
        core::Context::background(), kReadinessRequestTimeout, svc.url() + "/v1", c.output, 300ms);
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().message(), c.want);
  }
}

TEST(WaitForModels, UndecodableListIsRemembered) {
  testing::FakeService svc;
  svc.onGet("/v1/models",
            [](const HttpRequest&, HttpResponse& res) { res.setContent("<html>", "text/html"); });
  auto ids = waitForModelsWithStartupOutputTimeout(
      core::Context::background(), kReadinessRequestTimeout, svc.url() + "/v1", nullptr, 300ms);
  ASSERT_FALSE(ids);
  // Only the beginning is compared, since the rest of the message comes from the JSON decoder.
  EXPECT_TRUE(ids.error().message().starts_with(
      "inference server did not become ready: decode models response: "))
      << ids.error().message();
}

// Accepts connections into its backlog and never answers them.
class SilentListener {
 public:
  // The socket listens but accept() is never called. The kernel still completes the handshake for
  // connections in the backlog, so a client connects, sends its request and then waits for a reply
  // that does not come.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays 0 from the zero initialisation, so the kernel picks a free port and parallel
    // runs do not collide.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order is fixed: bind assigns the port, listen opens the backlog, and getsockname then
    // writes the chosen port back into addr.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // A fatal ASSERT returns from the enclosing function and cannot be used in a constructor, so
      // the failure is recorded without leaving it.
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The request timeout of 200 ms is below the overall limit of 300 ms. At least one request can
// therefore time out on its own and be remembered as the last poll failure, which the final
// message must mention.
TEST(WaitForModels, ServerThatNeverAnswersEndsWithTheRequestTimeout) {
  SilentListener silent;
  auto ids = waitForModelsWithStartupOutputTimeout(core::Context::background(), 200ms,
                                                   silent.url() + "/v1", nullptr, 300ms);
  ASSERT_FALSE(ids);
  EXPECT_TRUE(ids.error().message().starts_with("inference server did not become ready: "))
      << ids.error().message();
  EXPECT_NE(ids.error().message().find("Client.Timeout exceeded"), std::string::npos)
      << ids.error().message();
}

TEST(WaitForModels, OutOfMemoryInOutputEndsTheWaitWhileServerKeepsRunning) {
  testing::FakeService svc;
  std::atomic<int> polls{0};
  svc.onGet("/v1/models", [&](const HttpRequest&, HttpResponse& res) {
    ++polls;
    res.status = 503;
    res.setContent(std::string(kLoading), "application/json");
  });
  // The failure shows up in the output only after the server has been polled.
  OutputSource output = [&]() -> std::string {
    // Tying the text to the poll counter fixes the order of events without sleeping: output is
    // clean until the server has been asked once, and shows the exception from then on.
    if (polls.load() == 0) return "INFO Loading model weights\n";
    return "INFO Loading model weights\n(EngineCore pid=7) " + kOOMLine +
           "\nWARNING leaked semaphore\nINFO still serving\n";
  };
  // A 300-second limit: only the output can end this wait within the test.
  auto ids = waitForModelsWithStartupOutputTimeout(
      core::Context::background(), kReadinessRequestTimeout, svc.url() + "/v1", output, 300s);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().message(), "inference server startup failed: " + kOOMLine);
  // One poll only: after the first 503 the output is read again and ends the wait before a second
  // request goes out, although the server would still answer.
  EXPECT_EQ(polls.load(), 1);
}

// Differs from the test above in that the poll never returns, so output has to be watched while a
// request is pending and not just between requests.
TEST(WaitForModels, OutOfMemoryInOutputEndsAPollTheServerNeverAnswers) {
  SilentListener silent;
  std::atomic<int> reads{0};
  // Clean when first read before the poll; the exception appears while it hangs.
  OutputSource output = [&]() -> std::string {
    // The first read must be clean, or the wait would end before a request was sent and the
    // hanging poll would go untested.
    if (reads++ == 0) return "INFO Loading model weights\n";
    return "INFO Loading model weights\n" + kOOMLine + "\n";
  };
  // Neither the request timeout nor the limit can end this wait within the test.
  auto ids = waitForModelsWithStartupOutputTimeout(
      core::Context::background(), kReadinessRequestTimeout, silent.url() + "/v1", output, 300s);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().message(), "inference server startup failed: " + kOOMLine);
}

TEST(WaitForModels, CancellationEndsTheWait) {
  testing::FakeService svc;
  core::Context ctx = core::Context::withCancel(core::Context::background());
  svc.onGet("/v1/models", [&](const HttpRequest&, HttpResponse& res) {
    // Cancelling from inside the handler guarantees that a request is in flight at that moment, so
    // the cancellation always arrives in the middle of the wait.
    ctx.cancel();
    res.status = 503;
    res.setContent(std::string(kLoading), "application/json");
  });
  auto ids = waitForModels(ctx, kReadinessRequestTimeout, svc.url() + "/v1");
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().message(), "inference server did not become ready: context canceled");
  // The message alone is not enough: callers tell a cancelled wait from a failed server by looking
  // for Canceled in the error chain.
  EXPECT_TRUE(core::is(ids.error(), core::Canceled()));
}

}  // namespace
}  // namespace korvanta::bench
