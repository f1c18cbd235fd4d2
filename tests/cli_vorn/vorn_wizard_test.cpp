// The install/configure wizard and the start flow, driven through an input
// stream against loopback services and a scripted manager; the configuration
// and the service definitions land under a temporary root.
#include <gtest/gtest.h>

#include <algorithm>

#include "../vornex/manager/readers.h"
#include "cli/vorn/vorn_cmd.h"
#include "vorn_worker.h"

namespace korvanta::cli {
namespace {

using nlohmann::json;
using vornex::testing::networkModel;
using Worker = testing::VornWorker;

// These paths are relative to the worker's temporary root, which its read, exists and mode helpers
// resolve, so the real /etc and home directory stay untouched.
const std::string kConnectorUnitPath = "etc/systemd/system/vorn.service";
const std::string kModelUnitPath = "etc/systemd/system/vorn-model.service";
const std::string kConfigPath = "home/.vorn/config.json";

// Extra vLLM arguments expected for Qwen3.5-9B. They go between the port and
// --enable-prefix-caching in the command built below, and their order is compared too.
const std::vector<std::string> kQwenArgs = {
    "--language-model-only",     "--reasoning-parser", "qwen3",
    "--enable-auto-tool-choice", "--tool-call-parser", "qwen3_coder"};

// The order here sets the menu numbers the input scripts rely on: 1 is Qwen3.5-9B, 2 is
// Brand-New-7B, and six more from the catalog make the range 1 to 8.
void networkOffers(Worker& w) {
  w.setModels(
      json::array({networkModel("Qwen3.5-9B", "Qwen"), networkModel("Brand-New-7B", "Acme")}));
}

// The words of a unit's line "KEY=..." as systemd reads them.
std::vector<std::string> unitCommand(const std::string& unit, const std::string& key) {
  for (const std::string& line : core::split(unit, "\n")) {
    // The "=" belongs to the match: without it, looking for ExecStart would also accept a line
    // that begins with ExecStartPre.
    if (line.starts_with(key + "=")) {
      auto parsed = vornex::testing::readSystemdCommand(line.substr(key.size() + 1));
      EXPECT_EQ(parsed.problem, "") << line;
      return parsed.words;
    }
  }
  // A missing key gives an empty list, which fails the comparison with the expected words in the
  // calling test.
  return {};
}

// Looks for the complete command text, so a call with one more or one fewer unit name does not
// count.
bool called(const Worker& w, const std::string& call) {
  auto calls = w.calls();
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Comparing parsed JSON leaves key order and spacing free, while an extra or missing key still
// makes a comparison of the whole object fail.
json configFile(const Worker& w) { return json::parse(w.read(kConfigPath)); }

TEST(VornWizard, InteractiveInstallWritesTheConfigurationAndBothServices) {
  Worker w;
  networkOffers(w);
  std::string vllm = w.vllmEnv();
  // One line per step: blank accepts the installation, then comes the key, blank keeps the host
  // name gpu-box, 1 picks Qwen3.5-9B, blank accepts the managed service, and 9001 replaces the
  // default port 8000.
  auto r = w.vorn({"install", "--vllm-path", vllm}, "\nkey-123\n\n1\n\n9001\n");
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");

  // The snapshot directory is the repository name with its slash turned into two dashes:
  // Qwen/Qwen3.5-9B becomes Qwen--Qwen3.5-9B.
  const std::string store = w.dir.join("store/Qwen--Qwen3.5-9B");
  // The input stream is not echoed, so no line break follows a prompt and the next step starts
  // right behind it. The whole transcript is compared, which also fixes the order: the client is
  // installed before the model is resolved and downloaded.
  std::string want =
      "Step 1/6: Vornex connects this machine's local model service to the Vornex network so it "
      "can accept inference work and earn rewards.\n"
      "Install the Vornex client? [Y/n]: "
      "Step 2/6: Enter your Vornex API key.\n"
      "API key: "
      "Step 3/6: Choose a recognizable worker name.\n"
      "Worker name [gpu-box]: "
      "Step 4/6: Select a model supported by Vornex.\n"
      "Vorn-supported models:\n"
      "  [1] Qwen3.5-9B (Qwen, LLM)\n"
      "  [2] Brand-New-7B (Acme, LLM)\n"
      "  [3] qwen3.5-35b (Qwen, LLM)\n"
      "  [4] qwen3.8-27b (Qwen, LLM)\n"
      "  [5] qwen3.8-27b-fp8 (Qwen, LLM)\n"
      "  [6] qwen3-coder-30b-a3b (Qwen, LLM)\n"
      "  [7] minimax-m2.5-awq (QuantTrio, LLM)\n"
      "  [8] minimax-m2.7 (MiniMaxAI, LLM)\n"
      "Select model [1-8]: "
      "Step 5/6: Choose who manages the model service.\n"
      "Start and manage a local vLLM model service? [Y/n]: "
      "Step 6/6: Enter the local model service port.\n"
      "Model port [8000]: "
      "Creating the isolated Vorn client environment...\n"
      "Installing vorn-client...\n"
      "[1/5] Resolved Qwen3.5-9B to Qwen/Qwen3.5-9B on huggingface\n"
      "[2/5] Checking Korvanta model storage and cache\n"
      "[3/5] Downloading model with Korvanta\n"
      "pulling\n"
      "[3/5] Snapshot ready at " +
      store +
      "\n"
      "[4/5] Configuring managed vLLM service with the local model\n"
      "Vorn install completed successfully.\n";
  EXPECT_EQ(r.out, want);

  EXPECT_EQ(configFile(w), json::parse(R"({"server_url": "http://127.0.0.1:8080",
      "api_key": "key-123", "worker_name": "gpu-box", "model_name": "Qwen3.5-9B",
      "model_port": 9001})"));
  // The configuration contains the API key, so just its owner may read it; the two unit files are
  // readable by everyone.
  EXPECT_EQ(w.mode(kConfigPath), 0600u);
  EXPECT_EQ(w.mode(kModelUnitPath), 0644u);
  EXPECT_EQ(w.mode(kConnectorUnitPath), 0644u);

  std::vector<std::string> serve = {vllm,
                                    "serve",
                                    store,
                                    "--trust-remote-code",
                                    "--served-model-name",
                                    "Qwen3.5-9B",
                                    "--host",
                                    "127.0.0.1",
                                    "--port",
                                    "9001"};
  serve.insert(serve.end(), kQwenArgs.begin(), kQwenArgs.end());
  serve.push_back("--enable-prefix-caching");
  EXPECT_EQ(unitCommand(w.read(kModelUnitPath), "ExecStart"), serve);
  const std::string connector = w.read(kConnectorUnitPath);
  // systemd runs ExecStartPre first and does not go on to ExecStart if it fails, so the client
  // connects after the model is served. The port and name must match those of the model unit, and
  // the monitor flag ends the wait early when that unit fails, without using up the 15 minutes.
  EXPECT_EQ(unitCommand(connector, "ExecStartPre"),
            (std::vector<std::string>{"/opt/korvanta/bin/korvanta", "vornex", "wait-model",
                                      "--model-port", "9001", "--model-name", "Qwen3.5-9B",
                                      "--timeout", "15m", "--monitor-model-service"}));
  // With Requires, starting the connector pulls in the model unit as well.
  EXPECT_NE(connector.find("Requires=vorn-model.service\n"), std::string::npos);

  // The sequence matters as much as the commands: systemd has to reload its definitions before it
  // can enable the units just written. Both are then enabled and started in a single call.
  EXPECT_EQ(w.calls(), (std::vector<std::string>{
                           "/usr/bin/python3 -m venv @/home/.vorn/venv",
                           "@/home/.vorn/venv/bin/pip install --upgrade vorn-client==0.1.2",
                           "/bin/systemctl daemon-reload",
                           "/bin/systemctl enable --now vorn-model.service vorn.service"}));
}

TEST(VornWizard, AnswerScripts) {
  // A row states what differs from a successful run without questions answered or services called.
  // A null `config` means that nothing may be written, which covers the refusals and also the
  // declined installation, where the exit code is still 0. In the last row the input ends after
  // the key: the worker name falls back to its default, and the model choice, which has none,
  // fails.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input = "";
    std::map<std::string, std::string> env = {};
    std::string serverURL = "";  // the settings' server address, when not the fixture's
    bool client = false;
    bool modelUnit = false;
    int code = 0;
    std::string errLine = "";  // the whole standard error
    json config = nullptr;     // null: no configuration written
    // False has to hold even when the row installed the unit beforehand: switching from managed to
    // existing must delete the file and not just disable the service.
    bool hasModelUnit = false;
    // Flags and environment values both count as answers. With key, worker name and model
    // supplied, a run asks nothing, and a port left out silently becomes 8000.
    bool asks = true;         // Step lines on standard output
    std::string pulled = "";  // repository the puller got
    // Commands that must occur somewhere among the calls; order and further calls are not checked
    // here.
    std::vector<std::string> mustCall = {};
  } cases[] = {
      {.name = "install declined",
       .args = {"install"},
       .input = "nope\n",
       .errLine = "",
       .asks = true},
      {.name = "configure to an existing server",
       .args = {"configure", "--api-key", "k", "--worker-name", "w1"},
       .input = "\nbrand-new-7b\n\n\n",
       .client = true,
       .config = {{"server_url", "http://127.0.0.1:8080"},
                  {"api_key", "k"},
                  {"worker_name", "w1"},
                  {"model_name", "Brand-New-7B"},
                  {"model_port", 8000}},
       .mustCall = {"/bin/systemctl restart vorn.service"}},
      {.name = "configure away from the managed service",
       .args = {"configure", "--api-key", "k", "--worker-name", "w1", "--model-name", "qwen3.5-9b",
                "--model-service", " Existing "},
       .client = true,
       .modelUnit = true,
       .config = {{"server_url", "http://127.0.0.1:8080"},
                  {"api_key", "k"},
                  {"worker_name", "w1"},
                  {"model_name", "Qwen3.5-9B"},
                  {"model_port", 8000}},
       .asks = false,
       .mustCall = {"/bin/systemctl disable --now vorn-model.service",
                    "/bin/systemctl restart vorn.service"}},
      {.name = "everything given asks nothing, hf spelling",
       .args = {"install", "--api-key", "k", "--worker-name", "w2", "--model-name", "MINIMAX-M2.7",
                "--model-source", "hf", "--model-port", "8100", "--vllm-path", "@V"},
       .config = {{"server_url", "http://127.0.0.1:8080"},
                  {"api_key", "k"},
                  {"worker_name", "w2"},
                  {"model_name", "minimax-m2.7"},
                  {"model_port", 8100}},
       .hasModelUnit = true,
       .asks = false,
       .pulled = "MiniMaxAI/MiniMax-M2.7",
       .mustCall = {"/bin/systemctl enable --now vorn-model.service vorn.service"}},
      {.name = "environment defaults",
       .args = {"install", "--model-service", "existing"},
       .env = {{"VORNEX_API_KEY", " env-key "},
               {"VORN_WORKER_NAME", "env-worker"},
               {"VORN_MODEL_NAME", "qwen3.8-27b"},
               {"VORN_MODEL_PORT", "8200"}},
       .serverURL = "https://vorn.example",
       .config = {{"server_url", "https://vorn.example"},
                  {"api_key", "env-key"},
                  {"worker_name", "env-worker"},
                  {"model_name", "qwen3.8-27b"},
                  {"model_port", 8200}},
       .asks = false,
       .mustCall = {"/bin/systemctl enable --now vorn.service"}},
      {.name = "a port that is no port",
       .args = {"configure", "--api-key", "k"},
       .input = "\n2\ny\neighty\n",
       .client = true,
       .code = 1,
       .errLine = "Vornex configure failed: model port must be a number\n"},
      {.name = "model source local",
       .args = {"install", "--model-source", "local"},
       .code = 2,
       .errLine =
           "Vornex install failed: --model-source must be auto, huggingface, or modelscope\n",
       .asks = false},
      {.name = "model service unknown",
       .args = {"configure", "--model-service", "docker"},
       .code = 2,
       .errLine = "Vornex configure failed: --model-service must be managed or existing\n",
       .asks = false},
      {.name = "model the network does not serve",
       .args = {"install", "--api-key", "k", "--worker-name", "w", "--model-name", "llama-2"},
       .code = 1,
       .errLine = "Vornex install failed: model \"llama-2\" is not currently supported by Vorn\n",
       .asks = false},
      {.name = "server address is no URL",
       .args = {"install", "--api-key", "k", "--worker-name", "w", "--model-name", "qwen3.5-9b",
                "--server-url", "vorn.example:443", "--model-service", "existing"},
       .code = 1,
       .errLine = "Vorn install failed: invalid Vorn configuration: server URL "
                  "\"vorn.example:443\" is invalid\n",
       .asks = false},
      {.name = "no server address configured",
       .args = {"install", "--server-url", " "},
       .code = 1,
       .errLine = "Vornex install failed: the worker network's server address is not set; set "
                  "VORN_SERVER_URL or pass --server-url\n",
       .asks = false},
      {.name = "no model API address configured",
       .args = {"configure", "--models-url", ""},
       .code = 1,
       .errLine = "Vornex configure failed: the worker network's model API address is not set; "
                  "set VORN_MODELS_API\n",
       .asks = false},
      {.name = "answers end early",
       .args = {"install"},
       .input = "y\nkey\n",
       .code = 1,
       .errLine = "Vornex install failed: model selection must be between 1 and 8\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Worker w;
    networkOffers(w);
    // The environment fills in what the flags leave out. In the row using it, the key " env-key "
    // is stored trimmed and the port text "8200" is stored as a number.
    w.env = tc.env;
    if (!tc.serverURL.empty()) w.s.m.serverURL = tc.serverURL;
    if (tc.client) w.client();
    if (tc.modelUnit) w.modelUnit();
    std::string vllm = w.vllmEnv();
    std::vector<std::string> args;
    // The vLLM path belongs to the worker made for this row, so the table can only mark its place
    // with "@V".
    for (const auto& a : tc.args) args.push_back(a == "@V" ? vllm : a);
    auto r = w.vorn(args, tc.input);
    EXPECT_EQ(r.code, tc.code) << r.err;
    // Compared in full, so a successful row must leave standard error empty, and a refused value
    // gives one message without the usage text behind it.
    EXPECT_EQ(r.err, tc.errLine);
    EXPECT_EQ(r.out.find("Step ") != std::string::npos, tc.asks) << r.out;
    if (tc.config.is_null()) {
      EXPECT_FALSE(w.exists(kConfigPath));
      // The connector unit must be missing too: a service without its configuration would be a
      // half-finished installation.
      EXPECT_FALSE(w.exists(kConnectorUnitPath));
    } else {
      ASSERT_TRUE(w.exists(kConfigPath)) << r.out;
      // The stored model name has the list's spelling, whatever case was typed: brand-new-7b is
      // saved as Brand-New-7B, and MINIMAX-M2.7 as minimax-m2.7.
      EXPECT_EQ(configFile(w), tc.config);
      EXPECT_EQ(w.mode(kConfigPath), 0600u);
      EXPECT_TRUE(w.exists(kConnectorUnitPath));
      EXPECT_EQ(w.exists(kModelUnitPath), tc.hasModelUnit);
      EXPECT_TRUE(r.out.ends_with("completed successfully.\n")) << r.out;
    }
    if (tc.pulled.empty()) {
      // Modes that use an existing server, and the runs that fail, must not download a model.
      EXPECT_TRUE(w.pulls.empty());
    } else {
      ASSERT_EQ(w.pulls.size(), 1u);
      EXPECT_EQ(w.pulls[0].Model.HFRepo, tc.pulled);
      // The one row that pulls passes "hf", so this also shows the short spelling being turned
      // into the full source name.
      EXPECT_EQ(w.pulls[0].ModelSource, "huggingface");
    }
    for (const auto& call : tc.mustCall) EXPECT_TRUE(called(w, call)) << call;
  }
}

TEST(VornWizard, StopsBeforeAnythingWithoutRootOrAHostName) {
  // `setup` spoils a single condition of an otherwise complete installation, so the message can be
  // traced to that condition.
  struct Case {
    const char* name;
    std::function<void(Worker&)> setup;
    std::string err;
  } cases[] = {
      {"not root", [](Worker& w) { w.s.m.isRoot = [] { return false; }; },
       "Vornex install failed: this operation requires root privileges; rerun with sudo\n"},
      {"not Debian", [](Worker& w) { w.dir.write("etc/os-release", "ID=fedora\n"); },
       "Vornex install failed: Vornex service management supports Debian-based Linux, macOS, and "
       "Windows\n"},
      {"empty host name", [](Worker& w) { w.hostname = "  "; },
       "Vornex install failed: system hostname is empty\n"},
      {"host name unknown",
       [](Worker& w) {
         w.s.m.hostname = []() -> core::Result<std::string> {
           return core::fail(core::Error("uname failed"));
         };
       },
       "Vornex install failed: could not determine hostname: uname failed\n"},
      {"model API fails",
       [](Worker& w) {
         std::lock_guard lock(w.answers->mu);
         w.answers->modelsStatus = 500;
       },
       "Vornex install failed: could not load supported models: Vornex model API returned 500 "
       "Internal Server Error: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Worker w;
    networkOffers(w);
    // Runs after the models are offered, so that what it changes, such as the API status, is what
    // the command meets.
    tc.setup(w);
    // The worker name is left out on purpose: that is what makes the command look up the host
    // name, and a name of blanks counts as empty.
    auto r = w.vorn({"install", "--api-key", "k", "--model-name", "qwen3.5-9b"}, "\n\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with(tc.err)) << r.err;
    EXPECT_FALSE(w.exists(kConfigPath));
    // Checked along with the missing configuration: these conditions have to be found before the
    // client is installed or a service is touched.
    EXPECT_TRUE(w.calls().empty());
  }
}

// A value no service definition can carry is refused before the client is
// installed or a model downloaded.
TEST(VornWizard, RefusedValuesChangeNothing) {
  // Consists of harmless characters, so its length is the sole reason for refusal: 300 bytes
  // against a limit of 256.
  const std::string longName(300, 'q');
  // The messages quote a bad name in escaped form, with the byte 7 shown as \a, so the error
  // itself cannot disturb the terminal. The reference in the last row is a slash plus 5000
  // letters, 5001 bytes against a limit of 4096.
  struct Case {
    const char* name;
    std::string model;  // offered by the network and asked for
    std::vector<std::string> more;
    std::string err;
  } cases[] = {
      {"control character in the model name",
       "evil\x1b]0;x\x07",
       {},
       "Vorn install failed: model name \"evil\\x1b]0;x\\a\" contains a line break, NUL or "
       "other control character and cannot be written into a service definition\n"},
      {"model name past 256 bytes",
       longName,
       {},
       "Vorn install failed: invalid Vorn configuration: model name is longer than 256 bytes\n"},
      {"model reference past the longest path",
       "Qwen3.5-9B",
       {"--model-ref", "/" + std::string(5000, 'r')},
       "Vorn install failed: model reference is longer than 4096 bytes and cannot be written "
       "into a service definition\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Worker w;
    // The network really offers the bad name. Otherwise the run would stop at "not currently
    // supported" and the later check would not be reached.
    w.setModels(json::array({networkModel(tc.model, "Acme")}));
    std::vector<std::string> args = {"install",       "--api-key",   "k",
                                     "--worker-name", "w",           "--model-name",
                                     tc.model,        "--vllm-path", w.vllmEnv()};
    args.insert(args.end(), tc.more.begin(), tc.more.end());
    auto r = w.vorn(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, tc.err);
    // Installing the client would show up as venv and pip calls, so an empty list proves that the
    // refusal came first.
    EXPECT_TRUE(w.calls().empty()) << core::join(w.calls(), "\n");
    EXPECT_TRUE(w.pulls.empty());
    EXPECT_FALSE(w.exists(kConfigPath));
  }
}

// Reconfiguring keeps what is saved: nothing is asked again and no setting is
// needed for what config.json already holds.
TEST(VornWizard, ConfigureStartsFromTheSavedConfiguration) {
  Worker w;
  networkOffers(w);
  // Without a server address in the settings, a fresh install would be refused, so success here
  // depends on the saved address being used.
  w.s.m.serverURL = "";
  // The values are server address, API key, worker name, model name and port.
  w.config({"https://vorn.example", "saved-key", "rig-7", "Brand-New-7B", 8300});
  w.client();
  auto r = w.vorn({"configure", "--model-service", "existing", "--model-port", "9001"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_EQ(r.out.find("Step "), std::string::npos) << r.out;
  // The port given as a flag replaces the saved 8300; the other four values come through
  // unchanged.
  EXPECT_EQ(configFile(w), json::parse(R"({"server_url": "https://vorn.example",
      "api_key": "saved-key", "worker_name": "rig-7", "model_name": "Brand-New-7B",
      "model_port": 9001})"));
}

// The key is read with the terminal's echo off, and only the key.
TEST(VornWizard, TheKeyIsTypedUnseen) {
  Worker w;
  networkOffers(w);
  std::vector<std::string> events;
  // The returned pointer is null but carries a deleter, which shared_ptr still runs when the last
  // owner lets go. That records "show" at the moment the caller releases its hold, whichever way
  // it leaves the prompt.
  w.s.m.hideTyping = [&events] {
    events.push_back("hide");
    return std::shared_ptr<void>(nullptr, [&events](void*) { events.push_back("show"); });
  };
  auto r = w.vorn({"install", "--model-service", "existing"}, "\nkey-123\n\n1\n\n\n");
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  // A single pair although several questions are asked: the worker name, model and port are typed
  // with the echo on, and it is back before they are read.
  EXPECT_EQ(events, (std::vector<std::string>{"hide", "show"}));
  EXPECT_EQ(configFile(w)["api_key"], "key-123");
  events.clear();
  w.client();
  // A key given as a flag is not prompted for, so the echo must not be switched off at all.
  auto given = w.vorn({"configure", "--api-key", "k2", "--model-service", "existing"}, "\n1\n\n\n");
  ASSERT_EQ(given.code, 0) << given.err << given.out;
  EXPECT_TRUE(events.empty());
}

TEST(VornStart, BothServicesRunningIsSuccess) {
  Worker w;
  // No configuration has been written, so success also shows that the running services are checked
  // before config.json is needed. No model unit is installed either, which leaves the connector as
  // the one service to ask about.
  auto r = w.vorn({"start"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "vorn services are already running\nVorn start completed successfully.\n");
  EXPECT_EQ(w.calls(), (std::vector<std::string>{"/bin/systemctl is-active --quiet vorn.service"}));
}

// The port differs from the default 8000 and the name is in lower case, unlike the network's
// spelling, so the tests can tell a kept value from one that was filled in or looked up again.
const vornex::Config kConfigured = {"http://127.0.0.1:8080", "key-1", "w1", "qwen3.5-9b", 8300};

TEST(VornStart, KeepsTheConfiguredModelFreesTheGPUAndRestartsBothServices) {
  // The recommended source is listed first and is also the default, so the same blank answer means
  // Hugging Face elsewhere and ModelScope in China. In the first row, blank keeps the configured
  // model and 2 picks ModelScope. In the last, the input ends after "yes", and the source falls
  // back to choice 1.
  struct Case {
    const char* name;
    bool china;
    std::string input;
    std::string source;  // pulled from
    std::string repo;    // pulled repository
    std::string prompt;  // the source listing
  } cases[] = {
      {"ModelScope chosen elsewhere", false, "\n2\n", "modelscope", "Qwen/Qwen3.5-9B",
       "Model sources for this host:\n  [1] Hugging Face (recommended)\n  [2] ModelScope\n"},
      {"China recommends ModelScope", true, "y\n\n", "modelscope", "Qwen/Qwen3.5-9B",
       "Model sources for this host:\n  [1] ModelScope (recommended)\n  [2] Hugging Face\n"},
      {"Hugging Face by default", false, "yes\n", "huggingface", "Qwen/Qwen3.5-9B",
       "Model sources for this host:\n  [1] Hugging Face (recommended)\n  [2] ModelScope\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Worker w;
    w.china = tc.china;
    w.config(kConfigured);
    w.client();
    // Needed to get past the first check: with the services running, start would report so and
    // return before doing anything else.
    w.servicesStopped();
    // An empty process list is what lets the run go on without a question about the GPU.
    w.s.m.listGPUProcesses = [] { return core::Result<std::vector<hardware::gpuProcess>>({}); };
    std::string vllm = w.vllmEnv();
    auto r = w.vorn({"start", "--vllm-path", vllm}, tc.input);
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_TRUE(
        r.out.starts_with("Currently configured model: qwen3.5-9b\n"
                          "Use configured model \"qwen3.5-9b\"? [Y/n]: "
                          "[5/6] Checking whether another process is using the GPU.\n"
                          "GPU is available.\n" +
                          tc.prompt + "Select model source [1-2] (default 1): "))
        << r.out;
    EXPECT_TRUE(r.out.ends_with(
        "[4/5] Configuring managed vLLM service with the local model\n"
        "[6/6] Starting qwen3.5-9b on port 8300, then connecting worker w1 to Vorn...\n"
        "Vorn start completed successfully.\n"))
        << r.out;
    ASSERT_EQ(w.pulls.size(), 1u);
    EXPECT_EQ(w.pulls[0].ModelSource, tc.source);
    // A model has a separate identifier for each source, so the field to compare depends on where
    // the pull went.
    EXPECT_EQ(tc.source == "modelscope" ? w.pulls[0].Model.ModelScopeID : w.pulls[0].Model.HFRepo,
              tc.repo);
    auto cfg = kConfigured;
    // Starting with the configured model must leave the saved values as they were.
    EXPECT_EQ(configFile(w), json::parse(*cfg.JSON()));
    EXPECT_EQ(w.mode(kConfigPath), 0600u);
    auto serve = unitCommand(w.read(kModelUnitPath), "ExecStart");
    ASSERT_GE(serve.size(), 10u);
    // Positions in the serve command: the name follows --served-model-name at index 4, and the
    // port follows --port at index 8. The size check above keeps both reads inside the list.
    EXPECT_EQ(serve[5], "qwen3.5-9b");
    EXPECT_EQ(serve[9], "8300");
    // Restarting both units comes last, in one call, after the configuration and the model unit
    // are in place.
    EXPECT_EQ(w.calls().back(), "/bin/systemctl restart vorn-model.service vorn.service");
  }
}

TEST(VornStart, Failures) {
  // `err` and `errEnd` frame the message because the path of the configuration file in between
  // varies from run to run. Empty texts for `outHas` and `errEnd` match trivially, so rows that
  // leave them out check nothing there.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input = "";
    bool config = true;
    std::vector<hardware::gpuProcess> gpu = {};
    int code = 1;
    std::string err;
    std::string outHas = "";
    std::string errEnd = "";
    // The default is a byte the program does not print. An empty string would not work, as find
    // locates it in every text and the check for absence would fail.
    std::string outLacks = "\x01";
  } cases[] = {
      {.name = "GPU busy and declined",
       .args = {"start"},
       .input = "\nn\n",
       .gpu = {{77, "python3", "9000 MiB", 70, "bash", false}},
       .err = "Vorn start failed: GPU is occupied; start cancelled\n",
       .outHas = "  PID 77 (python3), 9000 MiB, parent 70 (bash)\n"},
      {.name = "unknown mode",
       .args = {"start", "--model-service", "cloud"},
       .err = "Vorn start failed: --model-service must be managed or existing\n"},
      {.name = "no configuration: install first, before any model list",
       .args = {"start", "--model-service", "existing"},
       .input = "2\n",
       .config = false,
       .err = "Vorn start failed: read Vorn config ",
       .errEnd = "; run 'korvanta vorn install' first\n",
       .outLacks = "Vorn-supported models"},
      {.name = "refused model name, before the GPU check",
       .args = {"start", "--model-name", "evil\x1b[2J"},
       .err = "Vorn start failed: model name \"evil\\x1b[2J\" contains a line break, NUL or other "
              "control character",
       .outLacks = "[5/6]"},
      {.name = "configured model declined, none picked",
       .args = {"start"},
       .input = "n\n",
       .err = "Vorn start failed: model selection must be between 1 and 8\n",
       .outHas = "Use configured model \"qwen3.5-9b\"? [Y/n]: Vorn-supported models:\n"},
      {.name = "model list unavailable",
       .args = {"start", "--models-url", ""},
       .input = "n\n",
       .err = "Vorn start failed: could not load supported models: the worker network's model API "
              "address is not set; set VORN_MODELS_API\n"},
      {.name = "bad flag",
       .args = {"start", "--model-port", "x"},
       .code = 2,
       .err = "invalid value \"x\" for flag -model-port: parse error\nUsage of vorn start:\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Worker w;
    networkOffers(w);
    // A row without a configuration must be told to install first; the supported models may not be
    // listed before that, even though an answer for the menu is waiting in the input.
    if (tc.config) w.config(kConfigured);
    w.client();
    w.servicesStopped();
    w.s.m.listGPUProcesses = [&tc] {
      return core::Result<std::vector<hardware::gpuProcess>>(tc.gpu);
    };
    // Ending someone's process needs consent, and no row gives it, so a call is recorded as a test
    // failure. It still returns success, which lets the run finish and the remaining checks
    // report.
    w.s.m.terminateGPUProcess = [](const hardware::gpuProcess&) -> core::Status {
      ADD_FAILURE() << "nothing may be stopped";
      return {};
    };
    auto r = w.vorn(tc.args, tc.input);
    EXPECT_EQ(r.code, tc.code);
    EXPECT_TRUE(r.err.starts_with(tc.err)) << r.err;
    EXPECT_NE(r.out.find(tc.outHas), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.ends_with(tc.errEnd)) << r.err;
    EXPECT_EQ(r.out.find(tc.outLacks), std::string::npos) << r.out;
    // Whichever step failed, it must come before the download and before the connector unit is
    // written.
    EXPECT_FALSE(w.exists(kConnectorUnitPath));
    EXPECT_TRUE(w.pulls.empty());
  }
}

TEST(VornStart, ExistingModeRemovesTheManagedService) {
  Worker w;
  networkOffers(w);
  w.config(kConfigured);
  w.client();
  // Installs the managed unit first, so that its absence at the end means start removed it.
  w.modelUnit();
  w.servicesStopped();
  auto r = w.vorn({"start", "--model-service", "existing", "--model-name", "brand-new-7b",
                   "--model-port", "9100"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The complete output has no GPU check and no download steps: with a server run by someone else,
  // neither is this command's business.
  EXPECT_EQ(r.out,
            "[6/6] Starting brand-new-7b on port 9100, then connecting worker w1 to Vorn...\n"
            "Vorn start completed successfully.\n");
  EXPECT_FALSE(w.exists(kModelUnitPath));
  // Start saves the name as typed, unlike the wizard, which replaces it with the spelling from the
  // network's list.
  EXPECT_EQ(configFile(w)["model_name"], "brand-new-7b");
  EXPECT_EQ(configFile(w)["model_port"], 9100);
  EXPECT_TRUE(called(w, "/bin/systemctl disable --now vorn-model.service"));
  // The connector is restarted alone, since the model unit was disabled and no longer exists.
  EXPECT_EQ(w.calls().back(), "/bin/systemctl restart vorn.service");
}

}  // namespace
}  // namespace korvanta::cli
