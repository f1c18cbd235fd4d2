// The managed model service preparation: hub choice, freeing the GPU, the
// name-to-repository mapping, vLLM, the download and the serve arguments.
#include "vornex/manager/model_service.h"

#include <gtest/gtest.h>

#include "worker_fixture.h"

namespace korvanta::vornex {
namespace {

using testing::Worker;
namespace fs = std::filesystem;

// "@" in expectations stands for the temporary root.
std::string at(const Worker& w, std::string text) {
  // Replaces each "@" in the text, so an expected string cannot hold a literal "@". Text without
  // one comes back unchanged, which lets a value such as /usr/local/bin/vllm pass through the same
  // helper.
  return core::replaceAll(text, "@", w.dir.path());
}

// Runs selectVornexModelSource on a table of requests and typed answers, with a new Worker for
// each row. A named hub is settled without a question. "auto" and an empty request print a menu
// whose first entry depends on the host's location.
TEST(VornModelSource, OffersTheHostsHubFirst) {
  struct Case {
    const char* name;
    // Letter case and surrounding spaces do not matter: " HF " must give "huggingface" and
    // "ModelScope" must give "modelscope".
    std::string requested;
    bool china;
    // The text fed in as the user's input. "\n" is an empty line and "" is end of input. Both must
    // take the default, entry 1, so a run without a terminal still gets an answer.
    std::string answer;
    std::string want;  // "!" + error
    // True when the menu must appear. This is separate from success: the answer "3" fails after
    // the menu was shown, while "local" fails before any question.
    bool asks;
  } cases[] = {
      {"huggingface as given", "huggingface", false, "", "huggingface", false},
      {"hf spelling", " HF ", true, "", "huggingface", false},
      {"modelscope as given", "ModelScope", false, "", "modelscope", false},
      {"auto elsewhere, default", "auto", false, "\n", "huggingface", true},
      {"empty elsewhere, second", "", false, "2\n", "modelscope", true},
      {"auto in China, end of input", "auto", true, "", "modelscope", true},
      {"auto in China, first", "auto", true, "1\n", "modelscope", true},
      {"auto in China, second", "auto", true, "2\n", "huggingface", true},
      {"bad choice", "auto", false, "3\n", "!model source selection must be 1 or 2", true},
      {"local is no hub", "local", false, "",
       "!--model-source must be auto, huggingface, or modelscope", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Worker w;
    w.china = tc.china;
    std::istringstream in(tc.answer);
    std::ostringstream out;
    auto got = selectVornexModelSource(in, out, tc.requested, w.s.m);
    // Folds value and error into one string, so a row that should succeed but fails shows its
    // message in the test output. The "!" keeps an error text from passing for a hub name.
    EXPECT_EQ(got ? *got : "!" + got.error().message(), tc.want);
    // A source that is named or refused outright must write nothing at all, so the menu check
    // below is skipped for it.
    if (!tc.asks) {
      EXPECT_EQ(out.str(), "");
      continue;
    }
    // The numbers follow the order shown, not a fixed hub. The answer "2" therefore means
    // ModelScope elsewhere but Hugging Face in China, as the two rows with "2\n" expect.
    std::string first = tc.china ? "ModelScope" : "Hugging Face";
    std::string second = tc.china ? "Hugging Face" : "ModelScope";
    // The whole output is compared. The prompt must end without a line break, and the error for a
    // bad choice must be returned rather than printed here.
    EXPECT_EQ(out.str(), "Model sources for this host:\n  [1] " + first + " (recommended)\n  [2] " +
                             second + "\nSelect model source [1-2] (default 1): ");
  }
}

// Drives clearOccupiedGPUs with replaced list and terminate operations, so no real process is
// touched. Each row fixes three results together: the returned error, the exact dialogue, and the
// process ids handed to termination.
TEST(VornClearGPU, AsksBeforeStoppingEveryProcess) {
  // The fields are id, name, memory, parent id, parent name and a protection flag. The flag on the
  // second entry changes two texts: the listing gains "protected system process", and the stop
  // message speaks of a "protected parent".
  const std::vector<hardware::gpuProcess> procs = {
      {4242, "python3", "20000 MiB", 4000, "bash", false},
      {5151, "Xorg", "300 MiB", 1, "systemd", true},
  };
  // Ends right after the prompt with no line break. Lines about stopped processes follow it
  // directly, which is why the rows append them with a plain +.
  const std::string listing =
      "GPU is occupied by:\n"
      "  PID 4242 (python3), 20000 MiB, parent 4000 (bash)\n"
      "  PID 5151 (Xorg), 300 MiB, parent 1 (systemd), protected system process\n"
      "Force-stop these processes and continue? [y/N]: ";
  // The defaults describe a machine where listing works, finds nothing, and termination is
  // available. A row names just what differs, and designated initializers need the fields in this
  // declaration order.
  struct Case {
    const char* name;
    // When false, the test installs no listing operation. The row then expects success with empty
    // output, not even "GPU is available.", because nothing was inspected.
    bool list = true;
    std::vector<hardware::gpuProcess> found = {};
    std::string listError = "";
    bool terminate = true;
    // The process id whose stop is refused. The default 0 matches neither process in the table, so
    // it means that no stop fails.
    int failOn = 0;
    int goneOn = 0;  // exited (or its id reused) while the user was asked
    // Consent needs a clear yes: "y" and "YES" go on, while an empty line, "n" or "sure" cancels
    // with nothing stopped.
    std::string answer = "";
    std::string out = "";
    std::string want = "";  // error, "" = success
    // The ids for which termination was tried, in order. A refused or already exited process is
    // listed too, so {4242, 5151} does not mean that both were stopped.
    std::vector<int> stopped = {};
  } cases[] = {
      {.name = "no listing operation", .list = false},
      {.name = "listing fails",
       .listError = "nvidia-smi exploded",
       .want = "inspect GPU processes: nvidia-smi exploded"},
      {.name = "free GPU", .out = "GPU is available.\n"},
      {.name = "declined",
       .found = procs,
       .answer = "\n",
       .out = listing,
       .want = "GPU is occupied; start cancelled"},
      {.name = "other answer",
       .found = procs,
       .answer = "sure\n",
       .out = listing,
       .want = "GPU is occupied; start cancelled"},
      {.name = "no termination here",
       .found = procs,
       .terminate = false,
       .answer = "y\n",
       .out = listing,
       .want = "GPU process termination is unavailable on this platform"},
      {.name = "stops each in order",
       .found = procs,
       .answer = "YES\n",
       .out = listing +
              "Stopped GPU process 4242 and the processes it started; parent 4000 was not "
              "touched.\n"
              "Stopped GPU process 5151; protected parent 1 was not touched.\n",
       .stopped = {4242, 5151}},
      {.name = "gone while asked",
       .found = procs,
       .goneOn = 4242,
       .answer = "y\n",
       .out = listing + "GPU process 4242 had already exited; nothing was stopped.\n"
                        "Stopped GPU process 5151; protected parent 1 was not touched.\n",
       .stopped = {4242, 5151}},
      {.name = "names that would rewrite the list",
       .found = {{4242, "evil\r  PID 1 (init), 0 MiB, parent 0 ()\x1b[2K", "5 MiB", 4000,
                  "sh\nGPU is available.", false}},
       .answer = "n\n",
       .out = "GPU is occupied by:\n"
              "  PID 4242 (evil\\r  PID 1 (init), 0 MiB, parent 0 ()\\x1b[2K), 5 MiB, parent 4000 "
              "(sh\\nGPU is available.)\n"
              "Force-stop these processes and continue? [y/N]: ",
       .want = "GPU is occupied; start cancelled"},
      {.name = "a stop fails",
       .found = procs,
       .failOn = 5151,
       .answer = "y\n",
       .out = listing +
              "Stopped GPU process 4242 and the processes it started; parent 4000 was not "
              "touched.\n",
       .want = "stop GPU process 5151: operation not permitted",
       .stopped = {4242, 5151}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Worker w;
    std::vector<int> stopped;
    if (tc.list) {
      // Holds tc by reference, which is enough because the operation is called within this same
      // loop pass.
      w.s.m.listGPUProcesses = [&tc]() -> core::Result<std::vector<hardware::gpuProcess>> {
        if (!tc.listError.empty()) return core::fail(core::Error(tc.listError));
        return tc.found;
      };
    }
    // Without this the operation stays as the fixture left it. The row expects the listing and the
    // question first, and the error about the platform after the user agreed.
    if (tc.terminate) {
      w.s.m.terminateGPUProcess = [&](const hardware::gpuProcess& p) -> core::Status {
        // Recorded before the outcome is chosen, so the failing attempt on 5151 still shows up in
        // the expected list.
        stopped.push_back(p.PID);
        // An ordinary error ends the run and is returned with the process id in front. The line
        // for 4242, stopped before it, stays in the output.
        if (p.PID == tc.failOn) return core::fail(core::Error("operation not permitted"));
        // ProcessExited is told apart from other errors. The process is reported as already gone,
        // the loop goes on to 5151, and the call as a whole succeeds.
        if (p.PID == tc.goneOn) return core::fail(hardware::ProcessExited());
        return {};
      };
    }
    std::istringstream in(tc.answer);
    std::ostringstream out;
    auto st = w.s.m.clearOccupiedGPUs(in, out);
    EXPECT_EQ(st ? "" : st.error().message(), tc.want);
    // An exact match also covers the row with control characters in names. A carriage return or
    // escape byte must appear as visible text such as \r or \x1b, since printed raw it could
    // overwrite the list the user is about to approve.
    EXPECT_EQ(out.str(), tc.out);
    EXPECT_EQ(stopped, tc.stopped);
  }
}

// The two hubs carry different owners, Org and OrgMS, so a test can tell which repository was
// taken. The vllm_args must reach the serve command unchanged and in this order.
const char* kCustomCatalog = R"({"version": 2, "models": [
  {"name": "tiny-chat", "aliases": ["Tiny-Chat-1B"], "huggingface": "Org/Tiny-Chat-1B",
   "modelscope": "OrgMS/Tiny-Chat-1B", "vllm_args": ["--max-model-len", "4096", "--enable-expert-parallel"]}]})";

// Follows prepareVornexModelService from a network name to the serve command. The sources of the
// mapping are a given reference, the built-in or remote catalog, the registry, and a search on the
// hubs. The download itself is replaced, and its recorded input is checked.
TEST(VornPrepare, MapsTheNetworkNameToARepositoryAndServesTheDownload) {
  struct Case {
    const char* name;
    std::string model;
    // An explicit repository replaces the mapped one, with surrounding spaces removed. The engine
    // arguments are still looked up by model name, so the "reference given" row keeps the qwen3
    // flags.
    std::string ref = "";
    std::string source = "huggingface";
    bool china = false;
    std::string catalog = "";  // remote catalog; "" = built-in
    // Installs a registry holding one llama entry. The discovery rows set it too: the name must be
    // missing from a registry that loads, because one that cannot load ends the preparation before
    // any search.
    bool registry = false;
    // The hub's search reply, by default an empty result. A hit must match the name after the
    // owner: "someone/unrelated" is passed over and "acme/Unknown-Chat-3B" is taken.
    std::string huggingFace = "[]";
    std::string modelScope = R"({"data":{"models":[]}})";
    // Expectations: the puller's input, the lines written, the extra arguments.
    std::string hfRepo = "";
    // Checked whichever hub is used. A Hugging Face download from the catalog still carries the
    // ModelScope id, while the rows that pull from ModelScope expect an empty Hugging Face
    // repository.
    std::string modelScopeID = "";
    // The hub really used, in its normal spelling: "hf" becomes "huggingface". Discovery can
    // override the request, as in the row that asks for huggingface but finds the model just on
    // ModelScope.
    std::string pulledSource = "";
    std::string publisher = "";
    std::string lines = "";
    // Flags that belong to the model, taken from the catalog. Registry and discovered models have
    // none, so their serve command holds the common arguments alone.
    std::vector<std::string> extra = {};
  } cases[] = {
      {.name = "built-in catalog, Hugging Face",
       .model = "qwen3.5-9b",
       .hfRepo = "Qwen/Qwen3.5-9B",
       .modelScopeID = "Qwen/Qwen3.5-9B",
       .pulledSource = "huggingface",
       .publisher = "Qwen",
       .lines = "[1/5] Resolved qwen3.5-9b to Qwen/Qwen3.5-9B on huggingface\n",
       .extra = {"--language-model-only", "--reasoning-parser", "qwen3",
                 "--enable-auto-tool-choice", "--tool-call-parser", "qwen3_coder"}},
      {.name = "built-in catalog by alias, ModelScope",
       .model = "MiniMax-M2.7",
       .source = "modelscope",
       .modelScopeID = "MiniMax/MiniMax-M2.7",
       .pulledSource = "modelscope",
       .publisher = "MiniMaxAI",
       .lines = "[1/5] Resolved MiniMax-M2.7 to MiniMax/MiniMax-M2.7 on modelscope\n",
       .extra = {"--max-model-len", "32768", "--reasoning-parser", "minimax_m2_append_think",
                 "--enable-auto-tool-choice", "--tool-call-parser", "minimax_m2"}},
      {.name = "auto in China takes ModelScope",
       .model = "qwen3.5-9b",
       .source = "auto",
       .china = true,
       .modelScopeID = "Qwen/Qwen3.5-9B",
       .pulledSource = "modelscope",
       .publisher = "Qwen",
       .lines = "[1/5] Resolved qwen3.5-9b to Qwen/Qwen3.5-9B on modelscope\n",
       .extra = {"--language-model-only", "--reasoning-parser", "qwen3",
                 "--enable-auto-tool-choice", "--tool-call-parser", "qwen3_coder"}},
      {.name = "remote catalog",
       .model = "tiny-chat",
       .source = "hf",
       .catalog = kCustomCatalog,
       .hfRepo = "Org/Tiny-Chat-1B",
       .modelScopeID = "OrgMS/Tiny-Chat-1B",
       .pulledSource = "huggingface",
       .publisher = "Org",
       .lines = "[1/5] Resolved tiny-chat to Org/Tiny-Chat-1B on huggingface\n",
       .extra = {"--max-model-len", "4096", "--enable-expert-parallel"}},
      {.name = "registry entry",
       .model = "llama-3.1-8b-instruct",
       .registry = true,
       .hfRepo = "meta-llama/Llama-3.1-8B-Instruct",
       .modelScopeID = "LLM-Research/Meta-Llama-3.1-8B-Instruct",
       .pulledSource = "huggingface",
       .publisher = "Meta",
       .lines = "[1/5] Resolved llama-3.1-8b-instruct to meta-llama/Llama-3.1-8B-Instruct on "
                "huggingface\n"},
      {.name = "hub discovery on Hugging Face",
       .model = "Unknown-Chat-3B",
       .registry = true,
       .huggingFace = R"([{"id": "someone/unrelated"}, {"id": "acme/Unknown-Chat-3B"}])",
       .hfRepo = "acme/Unknown-Chat-3B",
       .pulledSource = "huggingface",
       .publisher = "acme",
       .lines = "No local mapping for Unknown-Chat-3B; searching Hugging Face and ModelScope...\n"
                "Discovered acme/Unknown-Chat-3B on huggingface.\n"
                "[1/5] Resolved Unknown-Chat-3B to acme/Unknown-Chat-3B on huggingface\n"},
      {.name = "hub discovery on ModelScope",
       .model = "Unknown-Chat-3B",
       .registry = true,
       .modelScope = R"({"data":{"models":[{"id": "acme-ms/Unknown-Chat-3B"}]}})",
       .modelScopeID = "acme-ms/Unknown-Chat-3B",
       .pulledSource = "modelscope",
       .publisher = "acme-ms",
       .lines = "No local mapping for Unknown-Chat-3B; searching Hugging Face and ModelScope...\n"
                "Discovered acme-ms/Unknown-Chat-3B on modelscope.\n"
                "[1/5] Resolved Unknown-Chat-3B to acme-ms/Unknown-Chat-3B on modelscope\n"},
      {.name = "reference given",
       .model = "qwen3.5-9b",
       .ref = " mirror/Qwen3.5-9B-Custom ",
       .hfRepo = "mirror/Qwen3.5-9B-Custom",
       .pulledSource = "huggingface",
       .lines = "[1/5] Resolved qwen3.5-9b to mirror/Qwen3.5-9B-Custom on huggingface\n",
       .extra = {"--language-model-only", "--reasoning-parser", "qwen3",
                 "--enable-auto-tool-choice", "--tool-call-parser", "qwen3_coder"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Worker w;
    w.china = tc.china;
    w.setCatalog(tc.catalog);
    w.setHubs(tc.huggingFace, tc.modelScope);
    if (tc.registry) {
      models::Registry reg;
      models::Model llama;
      llama.ID = "meta-llama-3.1-8b-instruct";
      // The requested "llama-3.1-8b-instruct" equals this name apart from letter case, while the
      // ID above has an extra "meta-" in front. The row therefore shows that a lookup need not
      // equal the ID.
      llama.Name = "Llama-3.1-8B-Instruct";
      llama.Publisher = "Meta";
      llama.HFRepo = "meta-llama/Llama-3.1-8B-Instruct";
      llama.ModelScopeID = "LLM-Research/Meta-Llama-3.1-8B-Instruct";
      llama.ParamsB = 8;
      llama.Enabled = true;
      reg.Models = {llama};
      w.registry = reg;
    }
    std::string vllm = w.vllmEnv();
    std::ostringstream out;
    auto svc = prepareVornexModelService(core::Context::background(), out,
                                         {tc.model, tc.ref, tc.source, 8123, vllm}, w.s.m);
    // Everything below dereferences svc, so a failure must end the test here. The text written so
    // far is added to show which step was reached.
    ASSERT_TRUE(svc) << svc.error().message() << "\n" << out.str();
    // Guards the access to pulls[0] and also proves that the model is fetched once, not retried or
    // fetched from both hubs.
    ASSERT_EQ(w.pulls.size(), 1u);
    const bench::Input& in = w.pulls[0];
    EXPECT_EQ(in.Model.HFRepo, tc.hfRepo);
    EXPECT_EQ(in.Model.ModelScopeID, tc.modelScopeID);
    EXPECT_EQ(in.Model.Publisher, tc.publisher);
    EXPECT_EQ(in.ModelSource, tc.pulledSource);
    EXPECT_EQ(in.Quantization, "fp16");
    EXPECT_TRUE(in.PullModel && in.ManageModelCache);
    EXPECT_EQ(in.CachePolicy, bench::CachePolicy::Keep);
    EXPECT_EQ(in.MinFreeDiskGB, 5);
    EXPECT_EQ(in.EngineName, "vllm");
    EXPECT_EQ(in.LogMode, bench::LogMode::Detail);
    // The input describes a download, so it must name no endpoint, no model to request there and
    // no local path.
    EXPECT_TRUE(in.Endpoint.empty() && in.RequestModel.empty() && in.LocalModelPath.empty());

    std::string repo = tc.pulledSource == "modelscope" ? tc.modelScopeID : tc.hfRepo;
    // The slash in a repository name becomes "--", which keeps the snapshot in a single folder:
    // Qwen/Qwen3.5-9B is stored as store/Qwen--Qwen3.5-9B.
    std::string store = w.dir.join("store/" + core::replaceAll(repo, "/", "--"));
    EXPECT_EQ(out.str(), tc.lines +
                             "[2/5] Checking Korvanta model storage and cache\n"
                             "[3/5] Downloading model with Korvanta\n"
                             "pulling\n"
                             "[3/5] Snapshot ready at " +
                             store +
                             "\n"
                             "[4/5] Configuring managed vLLM service with the local model\n");
    // The model is loaded from the local snapshot but served under the name that was requested,
    // not the repository name, so clients can keep using the network name. The port is the 8123
    // passed in above.
    std::vector<std::string> args = {
        "serve",  store,    "--trust-remote-code", "--served-model-name",
        tc.model, "--host", "127.0.0.1",           "--port",
        "8123"};
    // The model's own flags go between the common arguments and the prefix caching flag. The
    // vectors are compared in order, so moving a flag fails the test.
    args.insert(args.end(), tc.extra.begin(), tc.extra.end());
    args.push_back("--enable-prefix-caching");
    EXPECT_EQ(svc->Args, args);
    EXPECT_EQ(svc->Executable, vllm);
    // Stays false even after a ModelScope download: vLLM is handed a local directory and has no
    // hub to contact.
    EXPECT_FALSE(svc->UseModelScope);
  }
}

// A reference that names an existing directory skips the hub choice, storage and download. The
// output jumps from step 1 to step 4 and the puller must not run.
TEST(VornPrepare, ServesAnExistingDirectoryWithoutDownloading) {
  Worker w;
  std::string vllm = w.vllmEnv();
  w.dir.write("weights/Qwen3.5-9B/config.json", "{}");
  std::ostringstream out;
  // A relative reference is made absolute: the service runs elsewhere.
  auto cwd = fs::current_path();
  // The working directory belongs to the whole process. It is changed just for this call, so that
  // the relative reference resolves inside the temporary root.
  fs::current_path(w.dir.path());
  auto svc =
      prepareVornexModelService(core::Context::background(), out,
                                {"qwen3.5-9b", "weights/Qwen3.5-9B", "auto", 8000, vllm}, w.s.m);
  // Restored before the first ASSERT, because a failing ASSERT returns from the function and would
  // leave later tests running in the temporary directory.
  fs::current_path(cwd);
  ASSERT_TRUE(svc) << svc.error().message();
  const std::string dir = w.dir.join("weights/Qwen3.5-9B");
  EXPECT_TRUE(w.pulls.empty());
  EXPECT_EQ(out.str(), "[1/5] Using existing local model at " + dir +
                           "\n[4/5] Configuring managed vLLM service with the local model\n");
  // Guards the index and the back() call below, which would be undefined on a vector that is too
  // short.
  ASSERT_GE(svc->Args.size(), 2u);
  EXPECT_EQ(svc->Args[1], dir);
  EXPECT_EQ(svc->Args.back(), "--enable-prefix-caching");
  EXPECT_TRUE(w.calls().empty());  // a local model needs no download support
}

// Checks the complete error text for each stage that can stop the preparation: loading the
// registry, searching the hubs, checking a local path and downloading. The messages for an
// unresolved name must tell the user about --model-ref.
TEST(VornPrepare, ReportsWhyAModelCannotBePrepared) {
  struct Case {
    const char* name;
    std::string model;
    std::string ref = "";
    // True installs an empty registry, which loads but has no match and so leads on to the hub
    // search. False leaves loading to fail, and the error must then name the registry rather than
    // the hubs.
    bool registry = true;
    bool pullFails = false;
    std::string want;  // "@" = the temporary root
  } cases[] = {
      {.name = "registry cannot load",
       .model = "unknown-chat",
       .registry = false,
       .want = "resolve local model for \"unknown-chat\": open model registry: broken; use "
               "--model-ref to specify it"},
      {.name = "no hub has it",
       .model = "unknown-chat",
       .want = "discover Vornex model \"unknown-chat\": no exact model match for "
               "\"unknown-chat\" (Hugging Face: not found; ModelScope: not found); use "
               "--model-ref to specify it"},
      {.name = "reference is a file",
       .model = "qwen3.5-9b",
       .ref = "@/weights.bin",
       .want = "local model path @/weights.bin is not a directory"},
      {.name = "download fails",
       .model = "qwen3.5-9b",
       .pullFails = true,
       .want = "download Vornex model \"qwen3.5-9b\": download model: disk full"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Worker w;
    if (tc.registry) w.registry = models::Registry{};
    // Written for each row, though just one refers to it. An existing path that is a file must be
    // rejected as a local path, not tried as a repository name.
    w.dir.write("weights.bin", "x");
    if (tc.pullFails) {
      // Replaces the fixture's puller. Its message must come back with the requested model name
      // put in front.
      w.s.m.modelPuller = [](std::ostream&, const bench::Input&) -> core::Result<std::string> {
        return core::fail(core::Error("download model: disk full"));
      };
    }
    std::ostringstream out;
    auto svc = prepareVornexModelService(
        core::Context::background(), out,
        {tc.model, at(w, tc.ref), "huggingface", 8000, w.vllmEnv()}, w.s.m);
    ASSERT_FALSE(svc);
    // The root is filled in for both the reference and the expected text, since the error repeats
    // the path as it was given.
    EXPECT_EQ(svc.error().message(), at(w, tc.want));
  }
}

// Covers the search order of resolveVornexVLLM: a given path, the managed environment under the
// home directory, the search path, and last an installation. A given path that is unusable is an
// error and must not lead to an installation.
TEST(VornVLLM, FindsOrInstallsTheEngine) {
  struct Case {
    const char* name;
    // Passed to the Worker, so the rules of each platform are tested on whatever host runs the
    // test. Just the linux rows reach an installation; darwin and windows end with instructions.
    std::string goos = "linux";
    std::string path = "";                // "@" = root
    std::vector<std::string> files = {};  // created executable; a trailing "/" makes a folder
    std::vector<std::string> plainFiles = {};
    bool onPath = false;
    bool noHome = false;
    bool installs = false;  // the repair creates the managed executable
    // Empty means that the repair reports success. That alone is not enough: if the executable is
    // still absent afterwards, the call must fail and name the expected path.
    std::string fixError = "";
    bool noRepair = false;
    std::string want;  // path, or "!" + error
    std::string out = "";
    // One entry for each repair that ran, starting with the model source passed to the call. An
    // empty list proves that no installation was tried.
    std::vector<std::string> fixes = {};
  } cases[] = {
      {.name = "given executable",
       .path = "@/opt/vllm",
       .files = {"opt/vllm"},
       .want = "@/opt/vllm"},
      {.name = "given path missing",
       .path = "@/opt/vllm",
       .want = "!vLLM executable \"@/opt/vllm\" is unavailable: stat @/opt/vllm: no such file or "
               "directory"},
      {.name = "given directory",
       .path = "@/opt/vllm",
       .files = {"opt/vllm/"},
       .want = "!vLLM path \"@/opt/vllm\" is not executable"},
      {.name = "given file without execute bit",
       .path = "@/opt/vllm",
       .plainFiles = {"opt/vllm"},
       .want = "!vLLM path \"@/opt/vllm\" is not executable"},
      {.name = "windows needs no execute bit",
       .goos = "windows",
       .path = "@/opt/vllm.exe",
       .plainFiles = {"opt/vllm.exe"},
       .want = "@/opt/vllm.exe"},
      {.name = "managed environment",
       .files = {"home/.venv-vllm/bin/vllm"},
       .onPath = true,
       .want = "@/home/.venv-vllm/bin/vllm"},
      {.name = "managed file not executable, search path",
       .plainFiles = {"home/.venv-vllm/bin/vllm"},
       .onPath = true,
       .want = "/usr/local/bin/vllm"},
      {.name = "no home",
       .noHome = true,
       .want = "!locate managed vLLM environment: $HOME is not defined"},
      {.name = "macOS installs nothing",
       .goos = "darwin",
       .want = "!managed vLLM on macOS requires an existing Apple Silicon CPU/vLLM-Metal build; "
               "install it first and pass --vllm-path, or use --model-service=existing"},
      {.name = "Windows installs nothing",
       .goos = "windows",
       .want = "!managed vLLM on native Windows requires an installed community vLLM build; pass "
               "--vllm-path, use WSL2, or use --model-service=existing"},
      {.name = "installs into the managed environment",
       .installs = true,
       .want = "@/home/.venv-vllm/bin/vllm",
       .out = "vLLM is not installed; installing the latest compatible vLLM engine...\nrepairing\n",
       .fixes = {"modelscope vllm false"}},
      {.name = "install fails",
       .fixError = "pip exploded",
       .want = "!install managed vLLM engine: pip exploded",
       .out = "vLLM is not installed; installing the latest compatible vLLM engine...\nrepairing\n",
       .fixes = {"modelscope vllm false"}},
      {.name = "install leaves no executable",
       .want = "!vLLM installation completed but executable was not found at "
               "@/home/.venv-vllm/bin/vllm",
       .out = "vLLM is not installed; installing the latest compatible vLLM engine...\nrepairing\n",
       .fixes = {"modelscope vllm false"}},
      {.name = "no repair wired",
       .noRepair = true,
       .want = "!install managed vLLM engine: dependency repair is not configured",
       .out = "vLLM is not installed; installing the latest compatible vLLM engine...\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Worker w(tc.goos);
    for (const auto& f : tc.files) {
      if (f.ends_with('/')) {
        fs::create_directories(w.dir.join(f));
      } else {
        // Mode 0755 makes the file count as executable. The plain files below get 0644, so on
        // linux they are refused or passed over, while windows accepts them.
        w.dir.write(f, "#!/bin/sh\n", 0755);
      }
    }
    for (const auto& f : tc.plainFiles) w.dir.write(f, "x", 0644);
    // An entry in the simulated search path, so the file need not exist on the host. The "managed
    // environment" row sets it as well, to show that the managed copy wins.
    if (tc.onPath) w.s.tools->paths["vllm"] = "/usr/local/bin/vllm";
    if (tc.noHome) {
      w.s.m.prep.homeDir = []() -> core::Result<std::string> {
        return core::fail(core::Error("$HOME is not defined"));
      };
    }
    if (tc.installs) {
      // Runs as part of the simulated repair, so the file is absent at the first look and present
      // when the call checks again.
      w.fixEffect = [&w] { w.dir.write("home/.venv-vllm/bin/vllm", "#!/bin/sh\n", 0755); };
    }
    w.fixError = tc.fixError;
    // The announcement is still printed, because the absent operation is noticed only when the
    // repair is due. The "repairing" line must then be missing.
    if (tc.noRepair) w.s.m.prep.fixDependencies = nullptr;
    std::ostringstream out;
    auto got = resolveVornexVLLM(out, at(w, tc.path), "modelscope", w.s.m);
    EXPECT_EQ(got ? *got : "!" + got.error().message(), at(w, tc.want));
    EXPECT_EQ(out.str(), tc.out);
    EXPECT_EQ(w.fixes, tc.fixes);
  }
}

// ensureVornexModelSource probes for the hub's Python module with an import and runs pip just when
// that fails. Both use the python beside the given vLLM, so the module lands in the environment
// that holds the engine.
TEST(VornVLLM, InstallsTheHubModuleInTheEngineEnvironment) {
  struct Case {
    const char* name;
    std::string source;
    bool python = true;
    bool pythonDir = false;
    bool importFails = false;
    bool pipFails = false;
    // The exact commands in order. With the module present there is one probe and no pip call;
    // without a usable python there are none.
    std::vector<std::string> calls;
    std::string out = "";
    std::string want = "";
  } cases[] = {
      {.name = "local needs nothing", .source = "local", .calls = {}},
      {.name = "module present",
       .source = "hf",
       .calls = {"@/env/bin/python -c import huggingface_hub"}},
      {.name = "module installed",
       .source = "modelscope",
       .importFails = true,
       .calls = {"@/env/bin/python -c import modelscope",
                 "@/env/bin/python -m pip install --upgrade modelscope"},
       .out = "[SYSTEM] ModelScope download dependency is missing; installing it in the vLLM "
              "environment...\n"},
      {.name = "install fails",
       .source = "huggingface",
       .importFails = true,
       .pipFails = true,
       .calls = {"@/env/bin/python -c import huggingface_hub",
                 "@/env/bin/python -m pip install --upgrade huggingface_hub"},
       .out = "[SYSTEM] Hugging Face download dependency is missing; installing it in the vLLM "
              "environment...\n",
       .want = "install Hugging Face support: @/env/bin/python -m pip install --upgrade "
               "huggingface_hub failed: exit status 1"},
      {.name = "no python beside vLLM",
       .source = "huggingface",
       .python = false,
       .calls = {},
       .want = "Hugging Face model downloads require vLLM in a virtual environment; use "
               "Korvanta's managed vLLM"},
      {.name = "python is a folder",
       .source = "modelscope",
       .pythonDir = true,
       .calls = {},
       .want = "ModelScope model downloads require vLLM in a virtual environment; use "
               "Korvanta's managed vLLM"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Worker w;
    std::string vllm = w.dir.write("env/bin/vllm", "#!/bin/sh\n", 0755);
    // Checked before the python flag, which is true by default. A folder of that name must be
    // treated like a missing interpreter.
    if (tc.pythonDir) {
      fs::create_directories(w.dir.join("env/bin/python"));
    } else if (tc.python) {
      w.dir.write("env/bin/python", "#!/bin/sh\n", 0755);
    }
    const std::string py = w.dir.join("env/bin/python");
    // Replies are keyed by the full command line and hold the output and a failure flag. The
    // module name differs from the source name for Hugging Face, where it is huggingface_hub.
    if (tc.importFails)
      w.s.tools->replies[py + " -c import " +
                         (tc.source == "modelscope" ? "modelscope" : "huggingface_hub")] = {
          "Traceback\n", true};
    if (tc.pipFails) {
      w.s.tools->replies[py + " -m pip install --upgrade huggingface_hub"] = {"no network\n", true};
    }
    std::ostringstream out;
    auto st = ensureVornexModelSource(out, vllm, tc.source, w.s.m);
    EXPECT_EQ(st ? "" : st.error().message(), at(w, tc.want));
    // The expected commands are compared with "@" still in place, unlike the error text above, so
    // calls() has to report the root in that form.
    EXPECT_EQ(w.calls(), tc.calls);
    // Output of a failed pip run must reach the user after the announcement. The "Traceback" from
    // the failed import must not, since a missing module is an expected state.
    EXPECT_EQ(out.str(), tc.out + (tc.pipFails ? "no network\n" : ""));
  }
}

// The download runs the hub tool the preparation installed beside vLLM, which
// is not on the search path when --vllm-path names an environment elsewhere.
TEST(VornVLLM, DownloadsWithTheHubToolOfTheEngineEnvironment) {
  struct Case {
    const char* name;
    std::string goos = "linux";
    std::vector<std::string> files;  // under env/bin (env/Scripts on Windows)
    // The tool name the download would normally run. For huggingface-cli the newer hf is taken
    // first if present, and the old name is the fallback.
    std::string tool;
    // An empty result covers an environment that holds other programs, such as pip, but not the
    // wanted tool.
    std::string want;  // "" = none in the environment
  } cases[] = {
      {.name = "hf preferred",
       .files = {"hf", "huggingface-cli"},
       .tool = "huggingface-cli",
       .want = "@/env/bin/hf"},
      {.name = "older huggingface_hub",
       .files = {"huggingface-cli"},
       .tool = "huggingface-cli",
       .want = "@/env/bin/huggingface-cli"},
      {.name = "modelscope",
       .files = {"modelscope"},
       .tool = "modelscope",
       .want = "@/env/bin/modelscope"},
      {.name = "none there", .files = {"pip"}, .tool = "huggingface-cli", .want = ""},
      {.name = "windows scripts",
       .goos = "windows",
       .files = {"hf.exe"},
       .tool = "huggingface-cli",
       .want = "@/env/Scripts\\hf.exe"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Worker w;
    // Windows paths are made here with the host's files named as the manager
    // spells them ("Scripts\\hf.exe").
    const std::string bin = tc.goos == "windows" ? "env/Scripts\\" : "env/bin/";
    for (const auto& f : tc.files) w.dir.write(bin + f, "#!/bin/sh\n", 0755);
    // This file is not created. The function needs the path just to find the folder the tools are
    // in.
    const std::string vllm = w.dir.join(bin + (tc.goos == "windows" ? "vllm.exe" : "vllm"));
    EXPECT_EQ(downloadToolBesideVLLM(tc.goos, vllm, tc.tool),
              tc.want.empty() ? "" : at(w, tc.want));
  }
  // Without a vLLM path there is no folder to look in, so the answer must be empty rather than a
  // name relative to the working directory.
  EXPECT_EQ(downloadToolBesideVLLM("linux", "", "huggingface-cli"), "");
}

}  // namespace
}  // namespace korvanta::vornex
