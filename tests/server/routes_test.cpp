// The route table over a real listener: methods, status codes, bodies and the
// store behind them.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "api_fixture.h"
#include "core/strings.h"
#include "support/fake_exe.h"
#include "support/temp_dir.h"

namespace korvanta::server::testing {
namespace {

using nlohmann::json;

// Paths must match exactly: "/healthz/" with its trailing slash is a 404, while "/healthz" itself
// answers GET and POST alike.
TEST(Routes, HealthAndUnknownPaths) {
  Api api;
  api.start();
  struct Case {
    std::string method, path;
    int status;
    std::string body, contentType;
  };
  const std::vector<Case> cases = {
      {"GET", "/healthz", 200, "ok\n", "text/plain; charset=utf-8"},
      {"POST", "/healthz", 200, "ok\n", "text/plain; charset=utf-8"},
      {"GET", "/nope", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"DELETE", "/api/v1/nope", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/healthz/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = api.send(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // A missing header becomes an empty string, so it fails the comparison and the mismatch is
    // reported with the case.
    EXPECT_EQ(r.header("content-type").value_or(""), c.contentType);
  }
  for (const std::string path : {"/", "/gui"}) {
    auto r = api.get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("content-type").value_or(""), "text/html; charset=utf-8");
    // Only a marker is looked for, so the markup of the page can change without breaking this
    // test.
    EXPECT_NE(r.body.find("<html"), std::string::npos);
  }
}

// A method a route does not take is refused at once with the ones it does, and
// a request that may carry a body but states no length has none: it is
// answered at once, not after waiting for a body that never comes.
TEST(Routes, MethodsAndBodilessRequestsAreAnsweredAtOnce) {
  Api api;
  api.start();
  struct Case {
    std::string method, path, body;
    int status;
    std::string allow, answer;
  };
  // The allow column is compared as a whole string, so the order counts: "GET, POST" would not
  // match "POST, GET".
  const std::vector<Case> cases = {
      {"PUT", "/api/v1/leaderboard", "[]", 405, "GET", "method not allowed\n"},
      {"DELETE", "/gui", "", 405, "GET", "method not allowed\n"},
      {"POST", "/api/v1/doctor", "{}", 405, "GET", "method not allowed\n"},
      {"PATCH", "/api/v1/run-bench", "{}", 405, "GET, POST", "method not allowed\n"},
      {"GET", "/api/v1/benchmarks", "", 405, "POST", "method not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = api.send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("allow").value_or(""), c.allow);
    EXPECT_EQ(r.body, c.answer);
  }
  // Sent by hand: the client neither closes its side nor says the length.
  std::string host = "Host: 127.0.0.1:" + std::to_string(api.port()) + "\r\n";
  // host already ends in a line break, so the "\r\n" added here is the blank line that closes the
  // headers. rawExchange returns only when the connection ends, so a server waiting for a body
  // would hold the test up here.
  auto health = rawExchange(api.port(), "POST /healthz HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  // The blank line in the suffix ties it to the end of the headers: nothing may stand between them
  // and the "ok".
  EXPECT_TRUE(health.ends_with("\r\n\r\nok\n")) << health;
  // Saving a key needs a JSON body, and an empty one is not JSON, hence the 400. The token is
  // written into the text because this request does not go through the HTTP client.
  auto key =
      rawExchange(api.port(), "POST /api/v1/api-key HTTP/1.1\r\n" + host +
                                  "Authorization: Bearer " + std::string(kTestToken) + "\r\n\r\n");
  EXPECT_TRUE(key.starts_with("HTTP/1.1 400")) << key;
}

TEST(Routes, StoredResultShowsInLeaderboardAndPage) {
  Api api;
  api.start();
  auto created = api.post("/api/v1/benchmarks", result::toJSON(validResult("qwen-<b>&co")),
                          {{"Content-Type", "application/json"}});
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.header("content-type").value_or(""), "application/json");
  // Kept to compare with the row's ID below, which shows that the answer to the POST names the row
  // that was stored.
  auto id = json::parse(created.body).at("id").get<std::string>();
  EXPECT_EQ(id.size(), 32u);

  auto board = api.get("/api/v1/leaderboard");
  ASSERT_EQ(board.status, 200);
  ASSERT_EQ(board.body.back(), '\n');
  // Markup characters never appear raw in JSON the browser may render.
  EXPECT_NE(board.body.find("\"ModelID\":\"qwen-\\u003cb\\u003e\\u0026co\""), std::string::npos)
      << board.body;
  // Covers the whole body and not just the model name, so no other field may carry a raw < either.
  EXPECT_EQ(board.body.find('<'), std::string::npos);
  auto rows = json::parse(board.body);
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row["ID"], id);
  EXPECT_EQ(row["ModelID"], "qwen-<b>&co");
  EXPECT_EQ(row["GPUModel"], "RTX 4090");
  EXPECT_EQ(row["TokensPerSecond"], 100.0);
  EXPECT_EQ(row["Concurrency"], 8);
  // The key is there with a null value, which a reader can tell apart from a profit of 0.
  EXPECT_TRUE(row["ProfitPerDay"].is_null());
  EXPECT_TRUE(row["CreatedAt"].is_string());
  // These keys come out sorted and serve only for the count at the end, which catches a field that
  // the list below does not name.
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want = {
      "ID",           "GPUModel",        "VRAMGBPerGPU",      "ModelID",
      "Quantization", "EngineName",      "ModelSource",       "ModelPullCommand",
      "StartCommand", "TokensPerSecond", "RequestsPerSecond", "TimeToFirstTokenMS",
      "LatencyP50MS", "LatencyP95MS",    "InputTokens",       "OutputTokens",
      "Concurrency",  "Repetitions",     "RevenuePerHour",    "ProfitPerHour",
      "ProfitPerDay", "CreatedAt",       "ServerCounters"};
  // json sorts keys; the order on the wire is checked on the raw text.
  size_t last = 0;
  // Each key must lie beyond the one before it. The opening quote is part of the search text, so
  // "ID" cannot match inside "ModelID". The body opens with an array, so even the first key lies
  // past the starting value 0.
  for (const auto& k : want) {
    size_t at = board.body.find("\"" + k + "\":");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }
  EXPECT_EQ(keys.size(), want.size());

  auto page = api.get("/");
  EXPECT_NE(page.body.find("qwen-&lt;b&gt;&amp;co"), std::string::npos) << page.body;
  // Looks for the tail of the raw name rather than for <b> alone, which the page's own markup
  // might contain.
  EXPECT_EQ(page.body.find("<b>&co"), std::string::npos);
}

// A refused request must also leave nothing behind: the last request finds the leaderboard still
// empty after all the cases.
TEST(Routes, BenchmarksRefusesOtherMethodsAndBadResults) {
  Api api;
  api.start();
  // Without an engine name the result still turns into well-formed JSON but fails validation. The
  // expected text is taken from Validate() itself, so a new wording there needs no change here.
  auto invalid = validResult();
  invalid.Engine.Name = "";
  struct Case {
    std::string name, method, body;
    int status;
    std::string wantBody;
  };
  const std::vector<Case> cases = {
      {"get", "GET", "", 405, "method not allowed\n"},
      {"put", "PUT", result::toJSON(validResult()), 405, "method not allowed\n"},
      {"not json", "POST", "{oops", 400, ""},
      {"invalid result", "POST", result::toJSON(invalid), 400,
       invalid.Validate().error().message() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = api.send(c.method, "/api/v1/benchmarks", c.body);
    EXPECT_EQ(r.status, c.status);
    // An empty wantBody leaves the text unchecked. It is used for the malformed JSON, where only
    // the status and the content type count.
    if (!c.wantBody.empty()) {
      EXPECT_EQ(r.body, c.wantBody);
    }
    EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8");
  }
  // With no rows the answer is an empty array, not null, so a reader can loop over it without a
  // special case.
  EXPECT_EQ(api.get("/api/v1/leaderboard").body, "[]\n");
}

// What the charts read: every trial of a stored result, the winner and the
// limits the run was held to.
TEST(Routes, AStoredResultGivesItsTrials) {
  Api api;
  api.start();
  auto r = validResult("sweep-model");
  // Both limits come back in the SLO object; the one that is 0 is written as 0.0 and not left out.
  r.Benchmark.TTFTSLOMS = 2000;
  r.Benchmark.LatencySLOMS = 0;
  for (const std::string profile : {"throughput", "latency"}) {
    for (int c : {1, 4, 16}) {
      result::BenchmarkTrial t;
      t.Profile = profile;
      t.Phase = "coarse";
      t.Benchmark = r.Benchmark;
      t.Benchmark.Concurrency = c;
      // The figures are derived from the concurrency so that each trial can be recognized later: 4
      // gives 40 tokens per second and 104 ms, 16 gives 160 and 116 ms.
      t.Benchmark.TokensPerSecond = 10.0 * c;
      t.Benchmark.TimeToFirstTokenP95MS = 100.0 + c;
      // Of the six trials only "latency" at 16 fails, and only "throughput" at 4 is selected. That
      // one has to come back as the winner.
      t.Success = c != 16 || profile == "throughput";
      t.Selected = profile == "throughput" && c == 4;
      r.BenchmarkResults.push_back(t);
    }
  }
  // Goes straight into the store, so the test depends only on how a result is read back, not on
  // the POST route.
  auto id = api.db().InsertBenchmark(core::Context::background(), r);
  ASSERT_TRUE(id) << id.error().message();

  auto got = api.get("/api/v1/result?id=" + *id);
  ASSERT_EQ(got.status, 200) << got.body;
  auto doc = json::parse(got.body);
  EXPECT_EQ(doc["ModelID"], "sweep-model");
  EXPECT_EQ(doc["SLO"], (json{{"TTFTP95MS", 2000.0}, {"LatencyP95MS", 0.0}}));
  EXPECT_EQ(doc["Winner"]["Profile"], "throughput");
  EXPECT_EQ(doc["Winner"]["Concurrency"], 4);
  EXPECT_EQ(doc["Winner"]["TokensPerSecond"], 40.0);
  ASSERT_EQ(doc["Trials"].size(), 6u);
  // Trials keep the order in which they were added, so index 5 is the last one, "latency" at 16:
  // 10.0 * 16 = 160 and 100 + 16 = 116. The 900 comes with the benchmark that each trial copies.
  // MeetsSLO is expected to be false although 116 lies below the limit of 2000. The comparison is
  // between JSON objects, so the order of the keys does not matter.
  EXPECT_EQ(doc["Trials"][5], (json{{"Profile", "latency"},
                                    {"Concurrency", 16},
                                    {"TokensPerSecond", 160.0},
                                    {"TTFTP95MS", 116.0},
                                    {"LatencyP95MS", 900.0},
                                    {"Phase", "coarse"},
                                    {"Success", false},
                                    {"MeetsSLO", false},
                                    {"Selected", false}}));

  struct Case {
    std::string query;
    int status;
  };
  // A missing and an empty id are both bad requests, while an id that names no stored result is
  // not found.
  for (const auto& c : std::vector<Case>{{"", 400}, {"?id=", 400}, {"?id=0123", 404}}) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(api.get("/api/v1/result" + c.query).status, c.status);
  }
}

TEST(Routes, LeaderboardFilters) {
  Api api;
  api.start();
  auto small = validResult("small");
  small.Host.VRAMGBPerGPU = 8;
  small.Host.GPUModel = "RTX 3070";
  ASSERT_TRUE(api.db().InsertBenchmark(core::Context::background(), small));
  auto big = validResult("big");
  // The optional must hold a value before -> may be used on it. Only "big" gets counters, which is
  // what lets verified=1 tell the two results apart.
  big.Benchmark.ServerCounters = result::ServerCounters{};
  big.Benchmark.ServerCounters->Verdict = "verified";
  ASSERT_TRUE(api.db().InsertBenchmark(core::Context::background(), big));
  struct Case {
    std::string query;
    std::vector<std::string> models;
  };
  // verified=0 is not the reverse of verified=1: it switches the filter off and both results come
  // back. The %20 has to be decoded before the GPU name is compared.
  const std::vector<Case> cases = {
      {"", {"big", "small"}},
      {"?min_vram_gb=16", {"big"}},
      {"?min_vram_gb=lots", {"big", "small"}},  // not a number: no minimum
      {"?gpu_model=RTX%203070", {"small"}},
      {"?model_id=big", {"big"}},
      {"?model_id=none", {}},
      {"?verified=1", {"big"}},
      {"?verified=0", {"big", "small"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = api.get("/api/v1/leaderboard" + c.query);
    ASSERT_EQ(r.status, 200);
    std::vector<std::string> got;
    for (const auto& row : json::parse(r.body)) got.push_back(row["ModelID"]);
    // Sorting makes the check independent of the ranking on the board, so the expected lists must
    // be written in alphabetical order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.models);
  }
}

TEST(Routes, HostKeyFile) {
  korvanta::testing::TempDir dir;
  Options o;
  // Nothing in this test creates the "home" folder. Saving the key has to do that, and the
  // folder's mode is checked below.
  o.KeyFile = dir.join("home/korvanta-key.json");
  Api api(o);
  api.start();

  auto empty = api.get("/api/v1/api-key");
  EXPECT_EQ(empty.status, 200);
  // A key file that does not exist is no error: the answer is a 200 with an empty key.
  EXPECT_EQ(empty.body, "{\"key\":\"\"}\n");

  auto saved = api.post("/api/v1/api-key", R"({"key":"kv_secret<1>"})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "{\"status\":\"ok\"}\n");
  // The word struct is needed because the function stat hides the type of the same name.
  struct stat fileInfo {
  }, dirInfo{};
  ASSERT_EQ(::stat(o.KeyFile.c_str(), &fileInfo), 0);
  ASSERT_EQ(::stat(dir.join("home").c_str(), &dirInfo), 0);
  // The mask drops the file type, which st_mode carries as well. What is left must give access to
  // the owner alone, for the file and for its folder.
  EXPECT_EQ(fileInfo.st_mode & 0777, 0600u);
  EXPECT_EQ(dirInfo.st_mode & 0777, 0700u);
  std::ifstream in(o.KeyFile);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.starts_with("{\n  \"key\": \"kv_secret<1>\",\n  \"createdAt\": \"")) << text;
  EXPECT_TRUE(text.ends_with("\"\n}\n")) << text;
  EXPECT_EQ(api.get("/api/v1/api-key").body, "{\"key\":\"kv_secret\\u003c1\\u003e\"}\n");

  struct Case {
    std::string method, body;
    int status;
    std::string wantBody;
  };
  // The three POST bodies fail in different ways: one is not JSON, one has a number as its key,
  // one is an array where an object is needed. The 405 text of this route begins with a capital M,
  // unlike that of the routes tested above.
  const std::vector<Case> cases = {
      {"PUT", R"({"key":"x"})", 405, "Method not allowed\n"},
      {"DELETE", "", 405, "Method not allowed\n"},
      {"POST", "not json", 400, ""},
      {"POST", R"({"key":42})", 400, ""},
      {"POST", "[1]", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto r = api.send(c.method, "/api/v1/api-key", c.body);
    EXPECT_EQ(r.status, c.status);
    if (!c.wantBody.empty()) {
      EXPECT_EQ(r.body, c.wantBody);
    }
  }
  // Refused writes left the stored key alone.
  EXPECT_EQ(api.get("/api/v1/api-key").body, "{\"key\":\"kv_secret\\u003c1\\u003e\"}\n");
}

// The file may hold a guest key the program obtained itself: the form must not
// show it as the user's (it would come back as one and never be replaced),
// while a key without a mark, or marked as the user's, is shown.
TEST(Routes, AGuestKeyIsNotOfferedAsTheUsersKey) {
  struct Case {
    std::string file, shown;
  };
  const std::vector<Case> cases = {
      {R"({"key":"guest-1","createdAt":"2026-01-01T00:00:00Z","kind":"guest"})", ""},
      {R"({"key":"mine","kind":"user"})", "mine"},
      {R"({"key":"mine"})", "mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Declared before api, so the folder outlives the server that reads from it: locals are
    // destroyed in reverse order. Each case gets a new server because the path is handed over at
    // construction.
    korvanta::testing::TempDir dir;
    Options o;
    o.KeyFile = dir.write("korvanta-key.json", c.file);
    Api api(o);
    api.start();
    EXPECT_EQ(api.get("/api/v1/api-key").body, "{\"key\":\"" + c.shown + "\"}\n");
  }
}

// A file that cannot be parsed gives the same answer as a missing one, so the page still gets a
// usable reply.
TEST(Routes, UnreadableKeyFileReadsAsNoKey) {
  korvanta::testing::TempDir dir;
  Options o;
  o.KeyFile = dir.write("korvanta-key.json", "{broken");
  Api api(o);
  api.start();
  EXPECT_EQ(api.get("/api/v1/api-key").body, "{\"key\":\"\"}\n");
}

TEST(Routes, FolderPicker) {
  korvanta::testing::FakeBin bin(true);
  // The fake command prints a path only if its second argument holds the title of the dialog. The
  // shell's printf makes one backslash out of two, so the output is C:\models with blanks around
  // it and a CRLF, all of which must be trimmed. JSON then doubles the backslash again.
  bin.add(
      "powershell",
      "case \"$2\" in *'Select Model Storage Directory'*) printf '  C:\\\\models \\r\\n';; esac\n");
  struct Case {
    std::string os, want;
  };
  // The fake command is there for all three systems, so the empty path on linux and darwin comes
  // from the OS setting and not from a missing program.
  for (const auto& c : std::vector<Case>{{"linux", "{\"path\":\"\"}\n"},
                                         {"darwin", "{\"path\":\"\"}\n"},
                                         {"windows", "{\"path\":\"C:\\\\models\"}\n"}}) {
    SCOPED_TRACE(c.os);
    Options o;
    o.OS = c.os;
    Api api(o);
    api.start();
    auto r = api.get("/api/v1/select-dir");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
  }
}

TEST(Routes, KeepsServingAfterHandlerFailures) {
  Options o;
  int calls = 0;
  // The first call throws and later ones return an error. A plain int will do as the counter
  // because the requests are sent one after the other.
  o.ScanHost = [&]() -> core::Result<hardware::Host> {
    if (++calls == 1) throw std::runtime_error("scanner exploded");
    return core::fail(core::Error("nvidia-smi hung"));
  };
  Api api(o);
  api.start();
  auto thrown = api.get("/api/v1/fit");
  EXPECT_EQ(thrown.status, 500);
  // The text of an exception is kept from the client, which gets a general message. The text of a
  // returned error, in the second request, is passed on.
  EXPECT_EQ(thrown.body, "internal server error\n");
  auto failed = api.get("/api/v1/fit");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "nvidia-smi hung\n");
  EXPECT_EQ(api.get("/healthz").body, "ok\n");
}

TEST(Routes, TwoHundredConcurrentLeaderboardReads) {
  Api api;
  api.start();
  ASSERT_TRUE(api.db().InsertBenchmark(core::Context::background(), validResult()));
  constexpr int kClients = 200;
  // Each thread writes only to its own index and the vectors keep their size, so no lock is
  // needed.
  std::vector<int> statuses(kClients, 0);
  std::vector<size_t> rows(kClients, 0);
  {
    // The inner block ends the life of the jthreads, and their destructors join. Without it the
    // counts below could run while clients are still writing.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      // i is captured by value because the loop changes it while the threads run.
      clients.emplace_back([&, i] {
        auto r = api.get("/api/v1/leaderboard");
        statuses[i] = r.status;
        if (r.status == 200) rows[i] = json::parse(r.body).size();
      });
    }
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), kClients);
  // Entries start at 0 and stay there when a request fails, so only an answer with exactly one row
  // is counted.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), 1u), kClients);
}

}  // namespace
}  // namespace korvanta::server::testing
