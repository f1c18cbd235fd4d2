// The environment card, the reachability check and the fit table.
#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "api_fixture.h"
#include "fit/fit.h"
#include "hardware/scan.h"
#include "support/fake_exe.h"
#include "support/fake_service.h"

namespace korvanta::server::testing {
namespace {

using korvanta::testing::FakeBin;
using korvanta::testing::FakeService;
using nlohmann::json;

// The one machine that most tests here scan. Expected values are computed from it too, so a change
// here moves both sides of those comparisons, but not the literal strings such as "32 cores" or
// "Driver: 550.54".
hardware::Host gpuHost() {
  hardware::Host h;
  h.GPUModel = "NVIDIA GeForce RTX 4090";
  h.GPUCount = 1;
  h.VRAMGBPerGPU = 24;
  h.TotalVRAMGB = 24;
  h.GPUs.push_back({0, h.GPUModel, 24, "550.54"});
  h.DriverVersion = "550.54";
  h.CPUModel = "AMD Ryzen 9 7950X";
  h.CPUCores = 32;
  h.RAMGB = 64;
  h.OS = "linux";
  return h;
}

// ---- doctor ----

Options doctorOptions(const std::map<std::string, std::string>& onPath) {
  // Replaces the scan, the PATH lookup and the version probe, so that the answer does not depend
  // on the machine running the tests. findPython is left alone; tests that check the Python entry
  // set it themselves.
  Options o;
  o.ScanHost = [] { return core::Result<hardware::Host>(gpuHost()); };
  // The map is captured by value because callers pass a temporary that is gone by the time a
  // request runs the lookup.
  o.Doctor.lookPath = [onPath](const std::string& name) -> core::Result<std::string> {
    if (auto it = onPath.find(name); it != onPath.end()) return it->second;
    return core::fail(core::Error("exec: \"" + name + "\": executable file not found in $PATH"));
  };
  // Echoes the executable's path, which lets a test see that the path found by lookPath is the one
  // probed.
  o.Doctor.engineVersion = [](const core::Context&, const std::string&, const std::string& exe,
                              const hardware::Host&) { return "version of " + exe; };
  return o;
}

TEST(Doctor, AHostWithoutGPUNamesNoDriver) {
  auto o = doctorOptions({});
  // Clears each field that speaks of a GPU, the driver version included, so nothing is left for
  // the summary to pick up.
  o.ScanHost = [] {
    hardware::Host h = gpuHost();
    h.GPUModel.clear();
    h.GPUCount = 0;
    h.GPUs.clear();
    h.VRAMGBPerGPU = h.TotalVRAMGB = 0;
    h.DriverVersion.clear();
    return core::Result<hardware::Host>(h);
  };
  Api api(o);
  api.start();
  auto r = api.get("/api/v1/doctor");
  ASSERT_EQ(r.status, 200);
  // A missing key becomes an empty string here and fails the next check, instead of passing the
  // search for "Driver" unnoticed.
  std::string gpu = json::parse(r.body)["host"].value("GPU", "");
  EXPECT_FALSE(gpu.empty());
  EXPECT_EQ(gpu.find("Driver"), std::string::npos) << gpu;
}

TEST(Doctor, HostToolsAndEngines) {
  // The engine shown as llama.cpp is looked up by the name of its binary, llama-server. Whatever
  // is not in this map must come out as MISSING.
  auto o = doctorOptions({{"vllm", "/opt/venv/bin/vllm"},
                          {"llama-server", "/usr/bin/llama-server"},
                          {"modelscope", "/usr/bin/modelscope"}});
  o.Doctor.findPython = [](const core::Context&, std::string_view) {
    return core::Result<std::string>(core::fail(core::Error("none")));
  };
  Api api(o);
  api.start();
  auto r = api.get("/api/v1/doctor");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  auto doc = json::parse(r.body);
  // Whole objects are compared, so an added or dropped key fails as well as a wrong value.
  EXPECT_EQ(doc["host"],
            (json{{"OS", "linux"},
                  {"CPU", "AMD Ryzen 9 7950X (32 cores)"},
                  {"Memory", hardware::FormattedMemorySummary(gpuHost())},
                  {"GPU", hardware::FormattedGPUSummary(gpuHost()) + " (Driver: 550.54)"}}));
  EXPECT_EQ(doc["deps"],
            (json{{"Python", {{"status", "MISSING"}, {"detail", "Not found on PATH"}}},
                  {"modelscope", {{"status", "OK"}, {"detail", "/usr/bin/modelscope"}}},
                  {"huggingface-cli", {{"status", "MISSING"}, {"detail", "Not found"}}}}));
  // A missing engine keeps its path and version keys, with empty strings, so a reader of the
  // answer finds the same shape for each engine.
  EXPECT_EQ(doc["engines"],
            (json{{"vllm",
                   {{"status", "OK"},
                    {"path", "/opt/venv/bin/vllm"},
                    {"version", "version of /opt/venv/bin/vllm"}}},
                  {"sglang", {{"status", "MISSING"}, {"path", ""}, {"version", ""}}},
                  {"llama.cpp",
                   {{"status", "OK"},
                    {"path", "/usr/bin/llama-server"},
                    {"version", "version of /usr/bin/llama-server"}}},
                  {"ollama", {{"status", "MISSING"}, {"path", ""}, {"version", ""}}}}));
}

TEST(Doctor, PythonVersions) {
  FakeBin bin;
  struct Case {
    std::string name, script, status, detail;
  };
  std::string py = bin.path() + "/python3";
  // The minor version has to be compared as a number: as text "3.11" sorts before "3.9" and a
  // recent Python would be called too old. An interpreter that was found but fails to tell its
  // version still counts as OK, and then the detail is the bare path.
  const std::vector<Case> cases = {
      {"recent", "echo 'Python 3.11.4'", "OK", py + " (Python 3.11.4)"},
      {"too old", "echo 'Python 3.8.10'", "ERROR",
       "Python version Python 3.8.10 is too old (requires >=3.9). Please upgrade/reinstall."},
      {"fails to run", "exit 3", "OK", py},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row puts its script under the same name, so py stays the right path. The row's server
    // is gone at the end of the iteration, before the next script is written.
    bin.add("python3", c.script + "\n");
    auto o = doctorOptions({});
    o.Doctor.findPython = [py](const core::Context&, std::string_view) {
      return core::Result<std::string>(py);
    };
    Api api(o);
    api.start();
    auto doc = json::parse(api.get("/api/v1/doctor").body);
    EXPECT_EQ(doc["deps"]["Python"], (json{{"status", c.status}, {"detail", c.detail}}));
  }
}

TEST(Doctor, FailedScanFallsBackToTheRunningSystem) {
  auto o = doctorOptions({});
  // A failed scan must not fail the request: the host card is still filled, with the system and
  // the core count taken from the running process's machine and "unknown" for the CPU model.
  o.ScanHost = [] { return core::Result<hardware::Host>(core::fail(core::Error("no scan"))); };
  Api api(o);
  api.start();
  auto doc = json::parse(api.get("/api/v1/doctor").body);
  EXPECT_EQ(doc["host"]["OS"], hardware::runtimeOS());
  EXPECT_EQ(doc["host"]["CPU"],
            "unknown (" + std::to_string(hardware::usableCPUCount()) + " cores)");
}

// An engine whose version probe never answers (an `ollama` that sleeps): the
// probe ends at the time limit and says so, the rest of the answer is there.
TEST(Doctor, HungProbesEndAtTheTimeLimit) {
  auto o = doctorOptions({{"ollama", "/usr/bin/ollama"}, {"vllm", "/opt/venv/bin/vllm"}});
  // Only ollama hangs. The vllm branch would give "0.9" if it had any time left, so "timed out" in
  // its entry below shows that the limit is shared and not granted anew to each probe.
  o.Doctor.engineVersion = [](const core::Context& ctx, const std::string& name, const std::string&,
                              const hardware::Host&) -> std::string {
    if (name != "ollama") return ctx.cancelled() ? "" : "0.9";
    ctx.wait();
    return "";
  };
  // Hands back the context's own error, which the route reports as ERROR with "timed out". An
  // ordinary failure to find Python, as in HostToolsAndEngines, gives MISSING instead.
  o.Doctor.findPython = [](const core::Context& ctx, std::string_view) {
    ctx.wait();
    return core::Result<std::string>(core::fail(*ctx.err()));
  };
  o.ProbeTimeLimit = std::chrono::milliseconds(300);
  Api api(o);
  api.start();
  auto doc = json::parse(api.get("/api/v1/doctor").body);
  EXPECT_EQ(doc["deps"]["Python"], (json{{"status", "ERROR"}, {"detail", "timed out"}}));
  // The status stays OK because the executable was found on the PATH; only its version is lost to
  // the time limit.
  EXPECT_EQ(doc["engines"]["ollama"],
            (json{{"status", "OK"}, {"path", "/usr/bin/ollama"}, {"version", "timed out"}}));
  // The limit is the whole answer's: what comes after a hung probe has no time
  // left either.
  EXPECT_EQ(doc["engines"]["vllm"]["version"], "timed out");
  EXPECT_EQ(doc["host"]["OS"], "linux");
}

// However often the page asks while a probe hangs, the probing routes hold a
// few workers at most: health and the leaderboard answer at once, the extra
// checks are refused, and the server's stop ends the hung probes.
TEST(Doctor, HungProbesLeaveTheServerAnswering) {
  // These three are declared before the server because its probes use them by reference: the
  // server is destroyed first and joins its thread while they still exist.
  std::mutex mu;
  std::condition_variable cv;
  int hung = 0;
  auto o = doctorOptions({{"ollama", "/usr/bin/ollama"}});
  o.Doctor.engineVersion = [&](const core::Context& ctx, const std::string&, const std::string&,
                               const hardware::Host&) -> std::string {
    {
      // The lock is given up before the wait below. Held across it, it would keep the second probe
      // from counting itself, and hung would never reach 2.
      std::lock_guard lock(mu);
      ++hung;
      cv.notify_all();
    }
    ctx.wait();
    return "";
  };
  o.Threads = 8;  // two of them for probes
  Api api(o);
  api.start();
  std::vector<std::future<core::http::Response>> loads;
  // Ten requests against two probing workers: two hang and eight are refused. Each runs on a
  // thread of its own, as a hung request blocks its caller.
  for (int i = 0; i < 10; ++i) {
    loads.push_back(std::async(std::launch::async, [&] { return api.get("/api/v1/doctor"); }));
  }
  {
    std::unique_lock lock(mu);
    // Goes on only when both probing workers are known to be inside a probe, so the requests below
    // really meet a server whose probes hang.
    cv.wait(lock, [&] { return hung == 2; });
  }
  int refused = 0;
  for (const std::string path : {"/healthz", "/api/v1/leaderboard"}) {
    SCOPED_TRACE(path);
    // Built by hand for its one-second limit; the fixture's helpers allow 30 seconds, which would
    // let a slow answer pass. No token is sent, as both routes are open.
    core::http::Request req;
    req.url = api.url(path);
    req.timeout = std::chrono::seconds(1);
    auto res = core::http::send(core::Context::background(), req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
  }
  // The eight beyond the probing workers are answered at once; the server
  // stops only when they have been, so that none is still on its way in.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A wait of zero seconds only asks whether a future is ready, so counting never blocks on the
  // two hung requests.
  auto answered = [&] {
    return std::count_if(loads.begin(), loads.end(), [](const auto& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  };
  while (answered() < 8 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Ends the context the two hung probes wait on. Without it the get calls below would sit until
  // the requests' own 30-second limit.
  api.server().Stop();
  for (auto& f : loads) {
    auto res = f.get();
    // Only the refusals answer 503 by this count; the two requests that were cut off by the stop
    // must end some other way.
    if (res.status == 503) ++refused;
  }
  EXPECT_EQ(refused, 8);
  std::lock_guard lock(mu);
  // Still two at the end: a refused check never got as far as starting a probe.
  EXPECT_EQ(hung, 2);
}

// ---- network ----

// Holds every arrival until all three sites have been asked: a check that asks
// one site after another never gets there.
struct AllAtOnce {
  // The count and the flag are written under this mutex, as arrivals come from different threads.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool together = true;
  void arrive() {
    std::unique_lock lock(mu);
    ++arrived;
    // The third arrival finds the condition already true and does not sleep, so it has to wake the
    // other two on its way through.
    cv.notify_all();
    // Waiting releases the lock, which is what lets the others arrive. The time limit turns a
    // one-by-one check into a false flag instead of a test that never ends.
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 3; })) {
      together = false;
    }
  }
};

// The doctor's probe is asked for each site's host and port, all at once, and
// its answer is the site's entry.
TEST(Network, AsksTheDoctorsProbeForTheThreeSitesAtOnce) {
  AllAtOnce gate;
  std::mutex mu;
  std::vector<std::string> asked;
  Options o;
  // The three addresses differ in form on purpose: a trailing slash, a bare host, and a port with
  // a path. The probe should be handed 443 where https gives no port, 8080 where one is written,
  // and no path.
  o.HuggingFaceURL = "https://hub.example/";
  o.ModelScopeURL = "https://scope.example";
  o.ResultsServiceURL = "http://results.example:8080/api";
  o.Doctor.reach = [&](const core::Context&, std::string_view hostPort) {
    {
      // A separate lock, released before the gate. Kept while waiting there, it would hold back
      // the other probes and the three could never meet.
      std::lock_guard lock(mu);
      asked.emplace_back(hostPort);
    }
    gate.arrive();
    // A default Reachability stands for an unreachable site; it comes out below as not connected
    // with a latency of 0.
    if (hostPort == "scope.example:443") return doctor::Reachability{};
    return doctor::Reachability{.reachable = true, .latency = std::chrono::milliseconds(12)};
  };
  Api api(o);
  api.start();
  auto r = api.get("/api/v1/doctor/network");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(gate.together);
  // The probes run side by side, so the order in which they were recorded is down to chance.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"hub.example:443", "results.example:8080",
                                             "scope.example:443"}));
  // Pins the exact text: site names in alphabetical order, latency as whole milliseconds and a
  // newline at the end.
  EXPECT_EQ(r.body,
            "{\"HuggingFace\":{\"connected\":true,\"latency\":12},\"Korvanta\":{\"connected\":"
            "true,\"latency\":12},\"ModelScope\":{\"connected\":false,\"latency\":0}}\n");
}

// Any site that takes a connection counts, whatever it would answer.
TEST(Network, ListeningSitesAreConnected) {
  FakeService hub, results;
  results.onGet("/",
                [](const korvanta::testing::HttpRequest&, korvanta::testing::HttpResponse& res) {
                  res.status = 503;  // down for maintenance, but there
                });
  Options o;
  o.HuggingFaceURL = hub.url() + "/";
  // One service plays two of the sites, which must still give two entries.
  o.ModelScopeURL = hub.url();
  o.ResultsServiceURL = results.url();
  // Uses the real connection check in place of a fake, against services on this machine.
  o.Doctor.reach = doctor::checkHostConnectivity;
  Api api(o);
  api.start();
  auto doc = json::parse(api.get("/api/v1/doctor/network").body);
  // The size is checked first because looking up an absent name in a non-const json object below
  // would add it as null.
  ASSERT_EQ(doc.size(), 3u);
  for (const std::string name : {"HuggingFace", "ModelScope", "Korvanta"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(doc[name]["connected"], true);
    EXPECT_TRUE(doc[name]["latency"].is_number_integer());
    // A local connection can take less than a millisecond, so 0 is a valid latency here.
    EXPECT_GE(doc[name]["latency"].get<long long>(), 0);
  }
}

TEST(Network, UnreachableSitesAreNotConnected) {
  Options o;
  o.HuggingFaceURL = korvanta::testing::closedPortURL();
  o.ModelScopeURL = korvanta::testing::closedPortURL();
  // An empty address is no error: the site keeps its entry and is reported as not connected.
  o.ResultsServiceURL = "";
  o.Doctor.reach = doctor::checkHostConnectivity;
  Api api(o);
  api.start();
  auto r = api.get("/api/v1/doctor/network");
  EXPECT_EQ(r.body,
            "{\"HuggingFace\":{\"connected\":false,\"latency\":0},\"Korvanta\":{\"connected\":"
            "false,\"latency\":0},\"ModelScope\":{\"connected\":false,\"latency\":0}}\n");
}

// ---- fit ----

models::Model model(std::string id, std::string hf, std::string ms, double params,
                    bool enabled = true) {
  // An empty ms means the model has no ModelScope source. Official is set for every model made
  // here, the community one included.
  models::Model m;
  m.ID = std::move(id);
  m.Name = m.ID;
  m.HFRepo = std::move(hf);
  m.ModelScopeID = std::move(ms);
  m.ParamsB = params;
  m.ContextLen = 32768;
  m.Enabled = enabled;
  m.Official = true;
  return m;
}

// The stream is kept by address, so the caller has to declare it before the Api that writes to it.
Options fitOptions(std::ostream& err) {
  Options o;
  o.ScanHost = [] { return core::Result<hardware::Host>(gpuHost()); };
  o.LoadRegistry = [] {
    // Each model covers one case: available from both sources, from Hugging Face only, and
    // disabled. The two repositories of the first differ in name, so a test can tell which was
    // used.
    return core::Result<models::Registry>(
        models::Registry{{model("qwen-qwen3-8b", "Qwen/Qwen3-8B", "Qwen/Qwen3-8B-MS", 8),
                          model("hf-only-0.6b", "Org/Small-0.6B", "", 0.6),
                          model("off-7b", "Org/Off-7B", "Org/Off-7B", 7, false)}});
  };
  o.FetchUnofficialModels = [](const core::Context&) {
    return core::Result<std::vector<models::Model>>(
        std::vector<models::Model>{model("community-x-7b", "someone/X-7B", "", 7)});
  };
  o.Err = &err;
  return o;
}

// Reduces each row to "model/quantization" and keeps the order, so that one comparison checks
// which rows are there and how they are sorted.
std::vector<std::string> rowKeys(const json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r["ModelID"].get<std::string>() + "/" + r["Quantization"].get<std::string>());
  return out;
}

TEST(Fit, RowsPerSource) {
  std::ostringstream err;
  Api api(fitOptions(err));
  api.start();
  struct Case {
    std::string query;
    std::vector<std::string> rows;
    std::string command, repo;  // of the first row
  };
  const std::vector<std::string> q = {"fp16", "Q4_K_M", "int8", "int4"};
  // Models on the outside, quantizations on the inside: two ids give eight keys, the four of the
  // first model before the four of the second.
  auto rows = [&](std::vector<std::string> ids) {
    std::vector<std::string> out;
    for (const auto& id : ids)
      for (const auto& x : q) out.push_back(id + "/" + x);
    return out;
  };
  // The disabled off-7b appears in no list. The modelscope source drops the model without an id
  // there, while local keeps it and shows the model's own id as the repository. The command names
  // a source only when the query did, and "yes" does not switch on the unofficial models; only
  // "true" does.
  const std::vector<Case> cases = {
      {"", rows({"qwen-qwen3-8b", "hf-only-0.6b"}),
       "./korvanta bench --model qwen-qwen3-8b --quantization fp16", "Qwen/Qwen3-8B"},
      {"?modelSource=modelscope", rows({"qwen-qwen3-8b"}),
       "./korvanta bench --model qwen-qwen3-8b --quantization fp16 --model-source modelscope",
       "Qwen/Qwen3-8B-MS"},
      {"?modelSource=local", rows({"qwen-qwen3-8b", "hf-only-0.6b"}),
       "./korvanta bench --model qwen-qwen3-8b --quantization fp16 --model-source local",
       "qwen-qwen3-8b"},
      {"?includeUnofficial=true", rows({"qwen-qwen3-8b", "hf-only-0.6b", "community-x-7b"}),
       "./korvanta bench --model qwen-qwen3-8b --quantization fp16", "Qwen/Qwen3-8B"},
      {"?includeUnofficial=yes", rows({"qwen-qwen3-8b", "hf-only-0.6b"}),
       "./korvanta bench --model qwen-qwen3-8b --quantization fp16", "Qwen/Qwen3-8B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = api.get("/api/v1/fit" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    auto doc = json::parse(r.body);
    EXPECT_EQ(rowKeys(doc), c.rows);
    EXPECT_EQ(doc[0]["BenchCommand"], c.command);
    EXPECT_EQ(doc[0]["ModelRepo"], c.repo);
  }
  // No query above, the one that fetches unofficial models included, may leave a warning.
  EXPECT_EQ(err.str(), "");
}

TEST(Fit, RowHoldsTheEstimateInFieldOrder) {
  std::ostringstream err;
  Api api(fitOptions(err));
  api.start();
  auto r = api.get("/api/v1/fit");
  // The plain json type sorts its keys, which would hide a change in field order; the ordered one
  // keeps them as they were sent.
  auto doc = nlohmann::ordered_json::parse(r.body);
  auto m = model("qwen-qwen3-8b", "Qwen/Qwen3-8B", "Qwen/Qwen3-8B-MS", 8);
  auto want = fit::EstimateWithOptions("int8", false, "", "", m, gpuHost());
  // Index 2 is the first model's third quantization, after fp16 and Q4_K_M. The estimate above is
  // made for that same model, host and int8, so the two must agree field by field.
  const auto& row = doc[2];
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ModelID", "Quantization", "Fits", "FitLevel", "FitScore",
                                      "RequiredVRAMGB", "AvailableVRAMGB", "MaxContextLen",
                                      "Reason", "BenchCommand", "ModelSource", "ModelRepo"}));
  EXPECT_EQ(row["Quantization"], "int8");
  EXPECT_EQ(row["Fits"], want.Fits);
  // The level travels as its name, not as the enum's number.
  EXPECT_EQ(row["FitLevel"], std::string(fit::levelName(want.FitLevel)));
  EXPECT_EQ(row["FitScore"], want.FitScore);
  EXPECT_EQ(row["RequiredVRAMGB"], want.RequiredVRAMGB);
  EXPECT_EQ(row["AvailableVRAMGB"], want.AvailableVRAMGB);
  EXPECT_EQ(row["MaxContextLen"], want.MaxContextLen);
  EXPECT_EQ(row["Reason"], want.Reason);
  EXPECT_EQ(row["ModelSource"], "huggingface");
}

TEST(Fit, FailuresOfTheInputs) {
  std::ostringstream err;
  auto o = fitOptions(err);
  o.FetchUnofficialModels = [](const core::Context&) {
    return core::Result<std::vector<models::Model>>(
        core::fail(core::Error("results service unreachable")));
  };
  // Only the first load fails. The counter sits behind a shared pointer because the options are
  // copied on their way into the server, and each copy of the lambda must count on the same
  // number.
  o.LoadRegistry = [n = std::make_shared<int>(0)]() -> core::Result<models::Registry> {
    if ((*n)++ == 0) return core::fail(core::Error("open model registry x: bad yaml"));
    return models::Registry{{model("qwen-qwen3-8b", "Qwen/Qwen3-8B", "", 8)}};
  };
  Api api(o);
  api.start();
  // This request has to come first, as it uses up the failing load. The next one succeeding shows
  // that the registry is loaded again and the failure is not kept.
  auto broken = api.get("/api/v1/fit");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "open model registry x: bad yaml\n");
  auto partial = api.get("/api/v1/fit?includeUnofficial=true");
  EXPECT_EQ(partial.status, 200);
  // One registered model in four quantizations. The failed fetch only costs the unofficial rows,
  // not the whole answer.
  EXPECT_EQ(json::parse(partial.body).size(), 4u);
  // The complete text of the stream: the failed fetch warns once, and the registry error went into
  // its response without a line here.
  EXPECT_EQ(err.str(),
            "[SYSTEM] Warning: Failed to fetch unofficial models: results service unreachable\n");
}

}  // namespace
}  // namespace korvanta::server::testing
