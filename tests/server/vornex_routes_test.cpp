// The worker-network panel's routes over a scripted controller: present only
// while the connector is enabled, their JSON, status codes and messages, and
// the action route's local-only rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>

#include "api_fixture.h"
#include "vornex_fixture.h"

namespace korvanta::server::testing {
namespace {

using korvanta::testing::FakeService;
using nlohmann::json;

// The options share ownership of the controller, but the controller's `run` and `runWithEnv`
// lambdas hold a raw pointer to the world. The world must therefore outlive the Api, which is why
// each test declares it first.
Options vornexOptions(const VornexWorld& w) {
  Options o;
  o.VornexEnabled = true;
  o.Vornex = w.controller;
  return o;
}

TEST(VornexRoutes, ExistOnlyWhileTheConnectorIsEnabled) {
  VornexWorld w;
  Options o = vornexOptions(w);
  // The controller stays set, so the 404s below come from the flag alone and not from a null
  // controller.
  o.VornexEnabled = false;
  Api api(o);
  api.start();
  for (std::string path : {"/api/v1/vornex/status", "/api/v1/vornex/models"}) {
    SCOPED_TRACE(path);
    auto r = api.get(path);
    EXPECT_EQ(r.status, 404);
    // The plain-text body, newline included, is what tells an absent route from a panel error,
    // which would be a JSON object.
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  EXPECT_EQ(api.post("/api/v1/vornex/action", R"({"action":"start"})").status, 404);
  EXPECT_TRUE(w.tools.calls().empty());
}

TEST(VornexRoutes, OtherMethodsAreNotAllowed) {
  VornexWorld w;
  Api api(vornexOptions(w));
  api.start();
  struct Case {
    std::string method, path;
  };
  // The two read routes are sent writing methods, and the action route is sent anything but POST.
  const std::vector<Case> cases = {{"POST", "/api/v1/vornex/status"},
                                   {"DELETE", "/api/v1/vornex/models"},
                                   {"GET", "/api/v1/vornex/action"},
                                   {"PUT", "/api/v1/vornex/action"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Requests other than GET carry a well-formed action, so the 405 cannot be blamed on the body,
    // and the empty call list at the end shows that no `stop` got through.
    auto r = api.send(c.method, c.path, c.method == "GET" ? "" : R"({"action":"stop"})");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "method not allowed\n");
  }
  EXPECT_TRUE(w.tools.calls().empty());
}

TEST(VornexRoutes, StatusOfAFreshMachine) {
  VornexWorld w;
  Api api(vornexOptions(w));
  api.start();
  auto r = api.get("/api/v1/vornex/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  // Compared as text rather than parsed, so the field order and the closing newline are checked
  // too. No command is scripted and neither the config nor the unit file exists, which is the
  // state reported as "not-installed".
  EXPECT_EQ(r.body,
            R"({"supported":true,"installed":false,"requiresRoot":false,"platform":"linux",)"
            R"("backend":"vllm","managedVLLM":false,)"
            R"("connector":{"active":false,"state":"not-installed","enabled":false},)"
            R"("vllm":{"active":false,"state":"not-installed","enabled":false}})"
            "\n");
}

TEST(VornexRoutes, StatusOfARunningWorker) {
  FakeService vllm;
  // Only two metrics are served. The counters left out must still appear as keys in the usage
  // object checked below.
  serveVLLM(vllm, R"({"data":[{"id":"qwen3.5-9b"}]})",
            "vllm:num_requests_running 1\nvllm:kv_cache_usage_perc 0.5\n");
  VornexWorld w;
  // The config's model port is the fake server's own port, so the usage figures are read from the
  // fake over loopback.
  w.writeConfig(vllm.port());
  w.tools.on("systemctl is-active vorn.service", {"active\n"});
  w.tools.on("systemctl is-enabled vorn.service", {"enabled\n"});
  Api api(vornexOptions(w));
  api.start();
  auto r = api.get("/api/v1/vornex/status");
  ASSERT_EQ(r.status, 200);
  auto doc = json::parse(r.body);
  EXPECT_EQ(doc["installed"], true);
  EXPECT_EQ(doc["workerName"], "rig-1");
  EXPECT_EQ(doc["modelName"], "qwen3.5-9b");
  EXPECT_EQ(doc["modelPort"], vllm.port());
  EXPECT_EQ(doc["serverURL"], "https://vorn.example");
  EXPECT_EQ(doc["connector"], json::parse(R"({"active":true,"state":"active","enabled":true})"));
  const json& u = doc["usage"];
  std::vector<std::string> keys;  // in the order they are written
  // The default json type sorts object keys, which would hide the order on the wire. The second
  // parse into `ordered_json` keeps it.
  auto ordered = nlohmann::ordered_json::parse(r.body);
  for (const auto& [k, v] : ordered["usage"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"reachable", "endpoint", "models", "requestsRunning",
                                            "requestsWaiting", "kvCacheUsagePercent",
                                            "promptTokensTotal", "generationTokensTotal",
                                            "successfulRequestsTotal", "checkedAt"}));
  EXPECT_EQ(u["models"], json::parse(R"(["qwen3.5-9b"])"));
  EXPECT_EQ(u["requestsRunning"], 1);
  // The metric is a fraction and the panel shows a percentage: 0.5 becomes 50.0.
  EXPECT_EQ(u["kvCacheUsagePercent"], 50.0);
}

TEST(VornexRoutes, ModelsAreTheNetworksFollowedByTheCatalogs) {
  FakeService network;
  std::string seenBody;
  network.server().Post("/graphql", [&](const httplib::Request& req, httplib::Response& res) {
    seenBody = req.body;
    // m2 is the entry that must be dropped: it says it is available, but its daiAvailable is 2. m3
    // leaves out its prices and type to show that a sparse entry is still listed, and its angle
    // brackets exercise the escaping.
    res.set_content(
        R"({"data":{"models":{"items":[
          {"id":"m1","name":"Qwen3.5-9B","provider":"Qwen","type":"LLM","inputTokenPrice":0.1,
           "outputTokenPrice":0.4,"cachedReadPrice":0.01,"usageCount":"12","isAvailable":true,
           "daiAvailable":1},
          {"id":"m2","name":"busy-model","isAvailable":true,"daiAvailable":2},
          {"id":"m3","name":"new <model>","provider":"Lab","isAvailable":true,"daiAvailable":1}
        ]}}})",
        "application/json");
  });
  VornexWorld w;
  w.controller->modelClient.ModelsURL = network.url() + "/graphql";
  Api api(vornexOptions(w));
  api.start();
  auto r = api.get("/api/v1/vornex/models");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(core::contains(seenBody, "\"daiAvailable\":1"));
  // Checked on the raw body, because parsing turns the escape back into "<" and the difference
  // would be lost.
  EXPECT_TRUE(core::contains(r.body, "new \\u003cmodel\\u003e"));
  auto list = json::parse(r.body);
  // An ASSERT, since the lines below index up to `list[7]` and must not run on a shorter list.
  ASSERT_EQ(list.size(), 8u);  // two from the network, six catalog models it did not list
  EXPECT_EQ(list[0], json::parse(R"({"id":"m1","name":"Qwen3.5-9B","provider":"Qwen",
      "type":"LLM","inputTokenPrice":0.1,"outputTokenPrice":0.4,"cachedReadPrice":0.01,
      "usageCount":"12","isAvailable":true,"daiAvailable":1})"));
  EXPECT_EQ(list[1]["name"], "new <model>");
  std::vector<std::string> names;
  // The first two entries are the network's, so the catalog part starts at index 2. The catalog
  // spelling "qwen3.5-9b" must not come back there, as the network already listed "Qwen3.5-9B":
  // names are matched without regard to case.
  for (size_t i = 2; i < list.size(); ++i) names.push_back(list[i]["name"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"qwen3.5-35b", "qwen3.8-27b", "qwen3.8-27b-fp8",
                                      "qwen3-coder-30b-a3b", "minimax-m2.5-awq", "minimax-m2.7"}));
  // A catalog entry has the same fields as a network one, with an empty id and usage count and
  // zero prices, so readers need no special case for missing keys.
  EXPECT_EQ(list[7], json::parse(R"({"id":"","name":"minimax-m2.7","provider":"MiniMaxAI",
      "type":"LLM","inputTokenPrice":0.0,"outputTokenPrice":0.0,"cachedReadPrice":0.0,
      "usageCount":"","isAvailable":true,"daiAvailable":1})"));
}

TEST(VornexRoutes, ModelListFailuresAreBadGateway) {
  FakeService network;
  // The failure arrives with HTTP status 200 and only an `errors` array in the body, so the client
  // has to look inside the answer to notice it.
  network.server().Post("/graphql", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"errors":[{"message":"rate limited"}]})", "application/json");
  });
  struct Case {
    std::string name, modelsURL, error;
  };
  const std::vector<Case> cases = {
      {"no address", "", "the worker network's model API address is not set; set VORN_MODELS_API"},
      {"API error", network.url() + "/graphql", "Vornex model API: rate limited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VornexWorld w;
    w.controller->modelClient.ModelsURL = c.modelsURL;
    Api api(vornexOptions(w));
    api.start();
    auto r = api.get("/api/v1/vornex/models");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, (json{{"error", c.error}}.dump() + "\n"));
  }
}

// Each case pairs a request body with the one command it must lead to. The action is trimmed and
// lower-cased (" START " runs `start`), engine and modelService ignore case, and an empty engine
// is accepted. The upgrade names no worker, model or port, so those flags come from the config on
// disk, and it yields the same command line as the install that spells them out. Neither the
// stored key nor "k2" appears among the arguments.
TEST(VornexRoutes, EachActionAnswersWithItsOutput) {
  struct Case {
    std::string body;
    std::string command;  // what the controller runs
  };
  const std::string install =
      "/opt/korvanta/korvanta vorn install --model-service=existing "
      "--server-url=https://vorn.example --models-url= --worker-name=rig-1 "
      "--model-name=qwen3.5-9b --model-port=8000";
  const std::vector<Case> cases = {
      {R"({"action":" START ","engine":""})", "systemctl start --no-block vorn.service"},
      {R"({"action":"stop","engine":"vLLM"})", "systemctl stop vorn.service"},
      {R"({"action":"upgrade","modelService":"Existing"})", install},
      {R"({"action":"install","apiKey":"k2","workerName":"rig-1","modelName":"qwen3.5-9b",
          "modelPort":8000,"serverURL":"https://vorn.example","modelService":"existing",
          "modelRef":"","vllmPath":null,"modelsURL":""})",
       install},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    VornexWorld w;
    w.writeConfig(8000);
    // The tools answer by exact command line and fail on anything else, so a single changed flag
    // turns the 200 into an error. The angle brackets check that command output is escaped in the
    // reply.
    w.tools.on(c.command, {"done <ok>\n"});
    Api api(vornexOptions(w));
    api.start();
    auto r = api.post("/api/v1/vornex/action", c.body,
                      {{"Origin", "http://127.0.0.1:" + std::to_string(api.port())}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"ok\",\"output\":\"done \\u003cok\\u003e\\n\"}\n");
    // Comparing the whole list also proves that nothing else ran before or after the command.
    EXPECT_EQ(w.tools.calls(), std::vector<std::string>{c.command});
  }
}

TEST(VornexRoutes, FailedActionsAnswerTheErrorWithTheOutput) {
  struct Case {
    std::string body, error, output;
  };
  // Only the `stop` case reaches a command. The other two are refused on their fields, so their
  // output is empty yet still present in the reply.
  const std::vector<Case> cases = {
      {R"({"action":"start","engine":"SGLang"})",
       "Vornex currently supports vLLM as its only reasoning backend", ""},
      {R"({"action":"stop"})", "systemctl stop failed: exit status 3", "unit busy\n"},
      {R"({"action":"restart"})", "unsupported Vornex action \"restart\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    VornexWorld w;
    // With `ok` false the scripted tool returns its output along with "exit status 3". The
    // controller puts the failed step in front of that error and passes the output on, so the user
    // sees both.
    w.tools.on("systemctl stop vorn.service", {"unit busy\n", false});
    Api api(vornexOptions(w));
    api.start();
    auto r = api.post("/api/v1/vornex/action", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, json({{"error", c.error}, {"output", c.output}}).dump() + "\n");
  }
}

TEST(VornexRoutes, BadBodiesAreRefusedWithTheReason) {
  VornexWorld w;
  Api api(vornexOptions(w));
  api.start();
  struct Case {
    std::string body, error;
  };
  // Field names are matched exactly, so "Action" is unknown even beside a valid "action". Numbers
  // are not converted from strings or rounded, and 4294967297 is 2^32 + 1, which would turn into
  // port 1 if it were cut to 32 bits instead of refused.
  const std::vector<Case> cases = {
      {R"({"action":"start","force":true})", "json: unknown field \"force\""},
      {R"({"action":"start","Action":"stop"})", "json: unknown field \"Action\""},
      {R"({"action":7})", "json: cannot unmarshal number into field action of type string"},
      {R"({"action":"start","modelPort":"8000"})",
       "json: cannot unmarshal string into field modelPort of type int"},
      {R"({"action":"start","modelPort":80.5})",
       "json: cannot unmarshal number into field modelPort of type int"},
      {R"({"action":"start","modelPort":4294967297})",
       "json: cannot unmarshal number into field modelPort of type int"},
      {R"(["start"])", "json: cannot unmarshal array into the action request"},
      {"", "json: empty request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = api.post("/api/v1/vornex/action", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, (json{{"error", c.error}}.dump() + "\n"));
  }
  auto broken = api.post("/api/v1/vornex/action", R"({"action":)");
  EXPECT_EQ(broken.status, 400);
  // Only the start is compared, because the rest of the text is the JSON parser's own wording.
  EXPECT_TRUE(json::parse(broken.body)["error"].get<std::string>().starts_with("json: parse error"))
      << broken.body;
  EXPECT_TRUE(w.tools.calls().empty());
}

// Body problems are refused before the body is read, and in the panel's own
// form: a JSON object with the reason.
TEST(VornexRoutes, BodyProblemsAnswerJSON) {
  VornexWorld w;
  Api api(vornexOptions(w));
  api.start();
  // The head stops before the blank line that ends HTTP headers, so each case can add its own
  // length header and then close the head itself.
  const std::string head =
      "POST /api/v1/vornex/action HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api.port()) +
      "\r\nAuthorization: Bearer " + std::string(kTestToken) + "\r\nConnection: close\r\n";
  // One byte past the limit, the smallest body that has to be refused.
  const std::string big(kMaxResultBody + 1, ' ');
  char bigLen[32];
  // Chunk sizes are written in hexadecimal, unlike Content-Length: one byte over 1 MiB is 1048577
  // there and 100001 here.
  std::snprintf(bigLen, sizeof bigLen, "%zx", big.size());
  struct Case {
    std::string name, request;
    int status;
    std::string error;
  };
  // The over-long Content-Length case sends no body bytes at all, so a server that waited for them
  // before deciding would not give this answer.
  const std::vector<Case> cases = {
      // Without a stated length or chunks a request has no body (what follows
      // the head is not read as one): answered at once, in the panel's form.
      {"no stated length", head + "\r\n{\"action\":\"stop\"}", 400, "json: empty request body"},
      {"stated length over 1 MiB",
       head + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n", 413,
       "request body too large"},
      {"invalid stated length", head + "Content-Length: -5\r\n\r\n", 400, "invalid Content-Length"},
      {"chunked over 1 MiB",
       head + "Transfer-Encoding: chunked\r\n\r\n" + bigLen + "\r\n" + big + "\r\n0\r\n\r\n", 413,
       "request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = rawExchange(api.port(), c.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status)))
        << answer.substr(0, 200);
    EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << answer;
    // The body must follow the blank line directly and be the last thing sent, so a second answer
    // or stray bytes would fail here.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + json{{"error", c.error}}.dump() + "\n")) << answer;
  }
  EXPECT_TRUE(w.tools.calls().empty());
}

TEST(VornexRoutes, ActionsFromAnotherSiteAreRefused) {
  VornexWorld w;
  w.tools.on("systemctl stop vorn.service", {"stopped\n"});
  Api api(vornexOptions(w));
  api.start();
  std::string self = "http://127.0.0.1:" + std::to_string(api.port());
  struct Case {
    std::string name;
    Headers headers;
    int status;
  };
  // A matching host is not enough, since the port is part of the origin. Sec-Fetch-Site refuses a
  // request even without an Origin header, while a request with neither header, as command-line
  // clients send, is let through.
  const std::vector<Case> cases = {
      {"other site", {{"Origin", "http://evil.example"}}, 403},
      {"same host, other port", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"the dashboard", {{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"no origin", {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = api.post("/api/v1/vornex/action", R"({"action":"stop"})", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"request origin does not match the local GUI\"}\n");
    }
  }
  // Two of the five cases are allowed, so two commands ran; the refused ones stopped before the
  // controller.
  EXPECT_EQ(w.tools.calls().size(), 2u);
}

TEST(VornexGuard, OnlyThisHostAndItsOwnPage) {
  struct Case {
    std::string remote, host;
    // Kept optional so that an absent header and a blank one are separate cases; both are allowed.
    std::optional<std::string> origin;
    std::string error;  // "" when allowed
  };
  const std::string notLocal = "Vornex lifecycle actions are allowed only from the local host";
  const std::string foreign = "request origin does not match the local GUI";
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1:8082", std::nullopt, ""},
      {"127.0.0.1:51234", "127.0.0.1:8082", "http://127.0.0.1:8082", ""},
      {"::1", "LOCALHOST:8082", "http://localhost:8082", ""},
      {"[::1]:51234", "[::1]:8082", "  ", ""},
      {"::ffff:127.0.0.1", "127.0.0.1:8082", std::nullopt, ""},
      {"192.168.1.20", "127.0.0.1:8082", std::nullopt, notLocal},
      {"::ffff:10.0.0.1", "127.0.0.1:8082", std::nullopt, notLocal},
      {"localhost", "127.0.0.1:8082", std::nullopt, notLocal},
      {"", "127.0.0.1:8082", std::nullopt, notLocal},
      {"127.0.0.1", "127.0.0.1:8082", "http://evil.example", foreign},
      {"127.0.0.1", "127.0.0.1:8082", "null", foreign},
      {"127.0.0.1", "127.0.0.1:8082", "http://127.0.0.1:9999", foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + " " + c.origin.value_or("(no origin)"));
    auto ok = requireLocalMutation(c.remote, c.host, c.origin);
    EXPECT_EQ(ok ? "" : ok.error().message(), c.error);
  }
}

// The install is held open inside its command while a stop is sent, and a counter shared by both
// scripted commands records whether they were ever inside at the same time.
TEST(VornexRoutes, ASecondActionWaitsForTheFirst) {
  VornexWorld w;
  std::promise<void> installRunning;
  std::promise<void> releaseInstall;
  std::shared_future<void> release = releaseInstall.get_future().share();
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlapped{false};
  w.controller->runWithEnv = [&](const core::Context&, const vornexEnv&, const std::string&,
                                 const std::vector<std::string>&) -> vornexOutput {
    // `fetch_add` returns the count before the addition, so anything but 0 means the other
    // action's command is still running.
    if (inFlight.fetch_add(1) != 0) overlapped = true;
    // A promise can be set only once; a second install command would throw here.
    installRunning.set_value();
    release.wait();
    inFlight.fetch_sub(1);
    return {"installed\n", {}};
  };
  w.controller->run = [&](const core::Context&, const std::string&,
                          const std::vector<std::string>& args) -> vornexOutput {
    // Status queries fail like an unknown unit and are not counted, because they may run alongside
    // the install.
    if (args.front() != "stop") return {"", core::fail(core::Error("exit status 3"))};  // status
    if (inFlight.fetch_add(1) != 0) overlapped = true;
    inFlight.fetch_sub(1);
    return {"stopped\n", {}};
  };
  Api api(vornexOptions(w));
  api.start();
  // `std::launch::async` is needed: a deferred call would not start until `get()`, and the wait
  // below would never end.
  auto install = std::async(std::launch::async, [&] {
    return api.post("/api/v1/vornex/action",
                    R"({"action":"install","apiKey":"k","workerName":"w","modelName":"m",
                        "modelPort":8000,"serverURL":"https://vorn.example"})");
  });
  // The stop is sent only once the install's command is running, which fixes which action comes
  // first.
  installRunning.get_future().wait();
  auto stop = std::async(std::launch::async,
                         [&] { return api.post("/api/v1/vornex/action", R"({"action":"stop"})"); });
  // Status and the model list take no lock: they answer while the install runs.
  EXPECT_EQ(api.get("/api/v1/vornex/status").status, 200);
  // This has to come before `install.get()`, which would otherwise wait forever on the held
  // command. The status check above is an EXPECT for the same reason: leaving the test early would
  // skip the release, and the futures' destructors would block.
  releaseInstall.set_value();
  auto first = install.get();
  auto second = stop.get();
  EXPECT_EQ(first.body, "{\"status\":\"ok\",\"output\":\"installed\\n\"}\n");
  EXPECT_EQ(second.body, "{\"status\":\"ok\",\"output\":\"stopped\\n\"}\n");
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace korvanta::server::testing
