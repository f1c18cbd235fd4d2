// Who gets in: the routes that read a secret, start a process, a download, a
// benchmark or an outbound request, or change a file answer only to the launch
// token (bearer header, the address's query, or the cookie that query leaves);
// the read-only pages and result collection stay open.
#include <nlohmann/json.hpp>

#include "api_fixture.h"
#include "server/access.h"
#include "support/temp_dir.h"
#include "vornex_fixture.h"

namespace korvanta::server::testing {
namespace {

constexpr std::string_view kStoredKey = "stored-secret-key";

struct Protected {
  std::string method, path, body;
};

const std::vector<Protected>& protectedRoutes() {
  static const std::vector<Protected> routes = {
      {"GET", "/api/v1/api-key", ""},
      {"POST", "/api/v1/api-key", R"({"key":"overwritten"})"},
      {"GET", "/api/v1/run-bench?model=m&storageDir=/tmp/elsewhere", ""},
      {"GET", "/api/v1/select-dir", ""},
      {"GET", "/api/v1/doctor", ""},
      {"GET", "/api/v1/doctor/network", ""},
      {"GET", "/api/v1/fit?includeUnofficial=true", ""},
      {"GET", "/api/v1/vornex/status", ""},
      {"GET", "/api/v1/vornex/models", ""},
      {"POST", "/api/v1/vornex/action",
       R"({"action":"install","modelService":"managed","vllmPath":"/home/other/bin/vllm"})"},
  };
  return routes;
}

// A server with every route present and something to steal or start behind
// each: a stored key, a benchmark run, the worker-network controller.
struct World {
  korvanta::testing::TempDir dir;
  VornexWorld vornex;
  std::atomic<int> runs{0};
  std::unique_ptr<Api> api;

  World() {
    Options o;
    o.KeyFile = dir.join("korvanta-key.json");
    o.VornexEnabled = true;
    o.Vornex = vornex.controller;
    o.ModelStorageDir = [] { return core::Result<std::string>("/tmp/models"); };
    o.RunBench = [this](const core::Context&, const RunBenchRequest&) { ++runs; };
    EXPECT_TRUE(writeHostKey(o.KeyFile, kStoredKey));
    api = std::make_unique<Api>(o);
    api->start();
  }
  std::string cookie() const {
    return tokenCookieName(api->port()) + "=" + std::string(kTestToken);
  }
};

TEST(Access, EveryRouteThatMattersNeedsTheLaunchToken) {
  World w;
  Api& api = *w.api;
  struct Way {
    std::string name;
    Headers headers;
  };
  const std::vector<Way> refused = {
      {"nothing", {}},
      {"wrong bearer", {{"Authorization", "Bearer not-the-token"}}},
      {"token of another length", {{"Authorization", "Bearer test-launch-token"}}},
      {"cookie of another port's server", {{"Cookie", "korvanta_token_1=" + std::string(kTestToken)}}},
      {"basic credentials", {{"Authorization", "Basic " + std::string(kTestToken)}}},
  };
  for (const auto& r : protectedRoutes()) {
    for (const auto& way : refused) {
      SCOPED_TRACE(r.method + " " + r.path + " with " + way.name);
      auto res = api.anonymous(r.method, r.path, r.body, way.headers);
      EXPECT_EQ(res.status, 401);
      EXPECT_NE(res.body.find("open the address that `korvanta gui` printed"), std::string::npos)
          << res.body;
      EXPECT_EQ(res.body.find('\n'), res.body.size() - 1) << "one line: " << res.body;
      EXPECT_EQ(res.body.find(kStoredKey), std::string::npos);
    }
  }
  // Nothing was read, written, started or run.
  EXPECT_EQ(readHostKey(w.dir.join("korvanta-key.json")), kStoredKey);
  EXPECT_EQ(w.runs, 0);
  EXPECT_TRUE(w.vornex.tools.calls().empty());

  const std::vector<Way> allowed = {
      {"bearer", {{"Authorization", "Bearer " + std::string(kTestToken)}}},
      {"cookie", {{"Cookie", "theme=dark; " + w.cookie()}}},
  };
  for (const auto& r : protectedRoutes()) {
    if (r.method != "GET") continue;  // nothing is changed on purpose
    for (const auto& way : allowed) {
      SCOPED_TRACE(r.method + " " + r.path + " with " + way.name);
      EXPECT_NE(api.anonymous(r.method, r.path, r.body, way.headers).status, 401);
    }
  }
  EXPECT_EQ(api.get("/api/v1/api-key").body, "{\"key\":\"" + std::string(kStoredKey) + "\"}\n");
  EXPECT_EQ(w.runs, 2);
}

TEST(Access, ReadOnlyPagesAndResultCollectionStayOpen) {
  World w;
  Api& api = *w.api;
  const std::vector<std::string> open = {"/",
                                         "/gui",
                                         "/healthz",
                                         "/api/v1/leaderboard",
                                         "/assets/xterm/xterm.js",
                                         "/api/v1/fit",
                                         "/api/v1/fit?includeUnofficial=false"};
  for (const auto& path : open) {
    SCOPED_TRACE(path);
    auto res = api.anonymous("GET", path);
    EXPECT_NE(res.status, 401) << res.body;
    EXPECT_FALSE(res.header("set-cookie").has_value());
  }
  // What `bench --submit --server` sends through a tunnel from another machine.
  EXPECT_EQ(api.anonymous("POST", "/api/v1/benchmarks", result::toJSON(validResult())).status, 201);
}

TEST(Access, TheTokenInTheAddressBecomesACookieOnlyThisServerGets) {
  World w;
  Api& api = *w.api;
  auto res = api.anonymous("GET", "/gui?token=" + std::string(kTestToken));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("set-cookie"), w.cookie() + "; HttpOnly; SameSite=Strict; Path=/");
  // Scripts with the bearer header get it too; a wrong token gets nothing.
  EXPECT_TRUE(api.get("/api/v1/leaderboard").header("set-cookie").has_value());
  EXPECT_FALSE(api.anonymous("GET", "/gui?token=guess").header("set-cookie").has_value());
  EXPECT_FALSE(
      api.anonymous("GET", "/gui", "", {{"Cookie", w.cookie()}}).header("set-cookie").has_value());
  EXPECT_EQ(api.anonymous("GET", "/api/v1/doctor?token=guess").status, 401);
}

TEST(Access, LaunchTokens) {
  auto a = newLaunchToken(), b = newLaunchToken();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 64u);  // 256 bits
  EXPECT_TRUE(checkLaunchToken(*a));

  struct Case {
    std::string token;
    bool ok;
  };
  const std::vector<Case> cases = {
      {std::string(32, 'x'), true},
      {"AZaz09-._~AZaz09-._~AZaz09-._~AZ", true},
      {std::string(31, 'x'), false},
      {std::string(31, 'x') + ";", false},
      {std::string(32, 'x') + " y", false},
      {std::string(32, 'x') + "&admin=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(checkLaunchToken(c.token).has_value(), c.ok);
  }
  EXPECT_TRUE(tokensEqual("abc", "abc"));
  EXPECT_FALSE(tokensEqual("abd", "abc"));
  EXPECT_FALSE(tokensEqual("ab", "abc"));
  EXPECT_FALSE(tokensEqual("", ""));  // a server without a token lets nobody in

  // A server given no token draws its own and says where to go with it.
  auto db = store::DB::Open(core::Context::background(), ":memory:");
  ASSERT_TRUE(db);
  LogBroker broker;
  Options o;
  o.Broker = &broker;
  auto srv = New(*db, o);
  ASSERT_TRUE(srv->Listen("127.0.0.1:0"));
  EXPECT_EQ(srv->Token().size(), 64u);
  EXPECT_EQ(srv->OwnerURL("/gui"), "http://" + srv->Addr() + "/gui?token=" + srv->Token());
}

}  // namespace
}  // namespace korvanta::server::testing
