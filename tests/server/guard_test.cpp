// What keeps web pages in the user's browser from using the server: the Host
// check against DNS rebinding, the same-site check on requests that change
// state or start work, and the body limits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "api_fixture.h"
#include "core/strings.h"
#include "support/temp_dir.h"

namespace korvanta::server::testing {
namespace {

size_t storedRows(Api& api) {
  auto stats = api.db().LeaderboardStats(core::Context::background());
  return stats ? static_cast<size_t>(stats->BenchmarkCount) : 999;
}

TEST(Guard, HostHeaderMustNameThisServer) {
  Api api;
  api.start();
  std::string p = std::to_string(api.port());
  struct Case {
    std::string host;
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + p, 200},      {"localhost:" + p, 200},       {"LocalHost:" + p, 200},
      {"[::1]:" + p, 200},          {"evil.example:" + p, 403},    {"evil.example", 403},
      {"127.0.0.1", 403},           {"127.0.0.2:" + p, 403},       {"127.0.0.1:" + p + "0", 403},
      {"localhost.evil:" + p, 403}, {"127.0.0.1:" + p + ".", 403},
  };
  // The refusal says which names work, for the user whose tunnel forwards
  // another port.
  const std::string refusal = "forbidden host: use 127.0.0.1:" + p + " or localhost:" + p +
                              "; an SSH tunnel must forward the same local port\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = api.get("/api/v1/leaderboard", {{"Host", c.host}});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, refusal);
    }
  }
  auto noHost = rawExchange(api.port(), "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(noHost.starts_with("HTTP/1.1 403")) << noHost;
  EXPECT_TRUE(noHost.ends_with("\r\n\r\n" + refusal)) << noHost;
}

TEST(Guard, CrossSiteRequestsCannotStoreOrStart) {
  Api api;
  api.start();
  std::string self = "http://127.0.0.1:" + std::to_string(api.port());
  struct Case {
    std::string name;
    Headers headers;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"curl", {}, true},
      {"own origin", {{"Origin", self}}, true},
      {"own origin by name", {{"Origin", "http://localhost:" + std::to_string(api.port())}}, true},
      {"same-origin fetch", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"typed address", {{"Sec-Fetch-Site", "none"}}, true},
      {"other site", {{"Origin", "http://evil.example"}}, false},
      {"other scheme", {{"Origin", "https://127.0.0.1:" + std::to_string(api.port())}}, false},
      {"opaque origin", {{"Origin", "null"}}, false},
      {"origin with path", {{"Origin", self + "/x"}}, false},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"same-site fetch", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"own origin, cross-site fetch", {{"Origin", self}, {"Sec-Fetch-Site", "cross-site"}}, false},
  };
  size_t allowed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = api.post("/api/v1/benchmarks", result::toJSON(validResult()), c.headers);
    if (c.allowed) {
      EXPECT_EQ(r.status, 201) << r.body;
      ++allowed;
    } else {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "forbidden origin\n");
    }
    EXPECT_EQ(storedRows(api), allowed);
  }
}

// A page of another site may show images and submit forms to loopback: every
// route that starts something refuses it, GET or not, even when the browser
// would send the owner's cookie along (another port of 127.0.0.1 is the same
// site).
TEST(Guard, CrossSiteRulesCoverEveryRouteThatStartsSomethingButNotReads) {
  korvanta::testing::TempDir dir;
  Options o;
  o.KeyFile = dir.join("korvanta-key.json");
  Api api(o);
  api.start();
  Headers evil = {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}};
  struct Case {
    std::string method, path, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/api-key", R"({"key":"stolen"})", 403},
      {"GET", "/api/v1/run-bench", "", 403},
      {"POST", "/api/v1/run-bench", "", 403},
      {"PUT", "/api/v1/leaderboard", "", 403},
      {"GET", "/api/v1/api-key", "", 403},
      {"GET", "/api/v1/select-dir", "", 403},
      {"GET", "/api/v1/doctor", "", 403},
      {"GET", "/api/v1/doctor/network", "", 403},
      {"GET", "/api/v1/fit?includeUnofficial=true", "", 403},
      {"GET", "/api/v1/leaderboard", "", 200},
      {"GET", "/healthz", "", 200},
      {"GET", "/gui", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(api.send(c.method, c.path, c.body, evil).status, c.status);
  }
  EXPECT_EQ(api.get("/api/v1/api-key").body, "{\"key\":\"\"}\n");
}

TEST(Guard, BodyLimits) {
  korvanta::testing::TempDir dir;
  Options o;
  o.KeyFile = dir.join("korvanta-key.json");
  Api api(o);
  api.start();
  std::string result = result::toJSON(validResult());
  std::string keyBody = R"({"key":"k"})";
  struct Case {
    std::string name, path, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"result at the limit", "/api/v1/benchmarks",
       result + std::string(kMaxResultBody - result.size(), ' '), 201},
      {"result over the limit", "/api/v1/benchmarks",
       result + std::string(kMaxResultBody - result.size() + 1, ' '), 413},
      {"key at the limit", "/api/v1/api-key",
       keyBody + std::string(kMaxKeyBody - keyBody.size(), ' '), 200},
      {"key over the limit", "/api/v1/api-key",
       keyBody + std::string(kMaxKeyBody - keyBody.size() + 1, ' '), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = api.post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 413) {
      EXPECT_EQ(r.body, "request body too large\n");
    }
  }
  EXPECT_EQ(storedRows(api), 1u);

  // A body without a stated length is held to the same limits.
  auto chunked = [&](const std::string& path, size_t size) {
    std::string piece(size, ' ');
    char len[32];
    std::snprintf(len, sizeof len, "%zx", size);
    return rawExchange(
        api.port(), "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api.port()) +
                        "\r\nAuthorization: Bearer " + std::string(kTestToken) +
                        "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + len +
                        "\r\n" + piece + "\r\n0\r\n\r\n");
  };
  auto key = chunked("/api/v1/api-key", kMaxKeyBody + 1);
  EXPECT_TRUE(key.starts_with("HTTP/1.1 413")) << key.substr(0, 200);
  auto huge = chunked("/api/v1/benchmarks", 3 * kMaxResultBody);
  EXPECT_TRUE(huge.starts_with("HTTP/1.1 413")) << huge.substr(0, 200);
  auto big = chunked("/api/v1/benchmarks", kMaxResultBody + 1);
  EXPECT_TRUE(big.starts_with("HTTP/1.1 413")) << big.substr(0, 200);
  EXPECT_EQ(storedRows(api), 1u);
}

TEST(Guard, RefusedBodyIsNotReadAsTheNextRequest) {
  Api api;
  api.start();
  std::string host = "Host: 127.0.0.1:" + std::to_string(api.port()) + "\r\n";
  // The body is a complete request of its own; it must never be served.
  std::string smuggled = "GET /healthz HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  auto answer =
      rawExchange(api.port(), "POST /api/v1/benchmarks HTTP/1.1\r\n" + host +
                                  "Origin: http://evil.example\r\nContent-Length: " +
                                  std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
  EXPECT_EQ(answer.find("\r\n\r\nok\n"), std::string::npos) << answer;
}

// Request heads are bounded before any route sees them: a huge one is refused
// once it passes the limit, and one that never ends is cut off, so neither
// holds memory or a worker.
TEST(Guard, RequestHeadsAreBoundedInSizeAndTime) {
  Options o;
  o.Threads = 2;
  o.HeaderTimeout = std::chrono::milliseconds(300);
  Api api(o);
  api.start();
  const std::string start = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(api.port()) + "\r\nConnection: close\r\n";
  auto headers = [](size_t bytes) {
    std::string out;
    for (size_t i = 0; out.size() < bytes; ++i) {
      out += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
    }
    return out;
  };
  auto fits = rawExchange(api.port(), start + headers(kMaxHeaderBytes - 4096) + "\r\n");
  EXPECT_TRUE(fits.starts_with("HTTP/1.1 200")) << fits.substr(0, 200);
  auto huge = rawExchange(api.port(), start + headers(50 * kMaxHeaderBytes) + "\r\n");
  EXPECT_TRUE(huge.starts_with("HTTP/1.1 431")) << huge.substr(0, 200);

  // Clients that send a header byte now and then, more of them than there are
  // workers: each is answered 408 at its time limit and the server goes on.
  std::latch connected(4);
  auto trickle = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(api.port()));
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string text = start + "X-Slow: ";
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      connected.count_down();
      // Until the server answers and closes; a server that never did would
      // keep this going for a minute.
      for (int i = 0; i < 600; ++i) {
        char buf[512];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) answer.append(buf, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    } else {
      connected.count_down();
    }
    ::close(fd);
    return answer;
  };
  std::vector<std::future<std::string>> slow;
  for (int i = 0; i < 4; ++i) slow.push_back(std::async(std::launch::async, trickle));
  connected.wait();
  EXPECT_EQ(api.get("/healthz").body, "ok\n");
  for (auto& f : slow) {
    std::string answer = f.get();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408")) << answer;
  }
}

}  // namespace
}  // namespace korvanta::server::testing
