// The built program's serve and gui as a user starts them: a private
// application directory, no GPU tools, no outside services, and a fake
// browser opener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/files.h"
#include "core/http.h"
#include "core/process.h"
#include "core/strings.h"
#include "result/result.h"
#include "support/fake_exe.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace korvanta::cli {
namespace {

using nlohmann::json;

// A port that was free a moment ago.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0 from the zero initialisation, so bind lets the kernel pick an unused one and
  // getsockname reads the choice back. ntohs then turns it into host byte order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Being able to create an IPv6 socket does not mean that ::1 is configured, so only a successful
// bind to it counts. Port 0 keeps the probe from clashing with a port in use.
bool ipv6LoopbackAvailable() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

result::BenchmarkResult sampleResult() {
  result::BenchmarkResult r;
  r.Host.GPUModel = "RTX 4090";
  r.Host.GPUCount = 1;
  r.Host.VRAMGBPerGPU = 24;
  // The storing test later looks for this ID in the dashboard page.
  r.Model.ID = "qwen-qwen3-8b";
  r.Model.HFRepo = "Qwen/Qwen3-8B";
  r.Model.Quantization = "fp16";
  r.Engine.Name = "vllm";
  r.Engine.ModelSource = "huggingface";
  r.Benchmark.Scenario = "natural";
  r.Benchmark.TokensPerSecond = 321.5;
  r.Benchmark.Concurrency = 8;
  r.Benchmark.Repetitions = 16;
  return r;
}

// The program running with a private home, nothing on PATH but the fakes and
// every outside address pointing at a closed port.
struct Program {
  // home and bin are declared before proc and so are destroyed after it.
  testing::TempDir home;
  testing::FakeBin bin{true};
  // One address for all outside services: connections to it fail on this machine, so no result
  // depends on the network.
  std::string closed = testing::closedPortURL();
  std::unique_ptr<core::Process> proc;
  // Guards out, which the output callback appends to while the test reads it.
  std::mutex mu;
  std::condition_variable cv;
  std::string out;

  core::Command command(std::vector<std::string> args) {
    core::Command cmd;
    cmd.program = KORVANTA_BINARY;
    cmd.args = std::move(args);
    // KORVANTA_HOME is the app folder inside the private home, which is why the tests look for the
    // database and the launch page under app/. PATH holds the fake folder alone, so a command
    // found there is one the test added.
    cmd.envOverrides = {{"HOME", home.path()},          {"KORVANTA_HOME", home.join("app")},
                        {"PATH", bin.path()},           {"OPENROUTER_MODELS_URL", closed},
                        {"KORVANTA_SERVER", closed},    {"HF_ENDPOINT", closed},
                        {"MODELSCOPE_ENDPOINT", closed}};
    return cmd;
  }

  // For runs that end by themselves, such as a refused address. A server that came up would keep
  // this call waiting.
  core::CommandOutput runToEnd(std::vector<std::string> args) {
    return core::run(core::Context::background(), command(std::move(args)));
  }

  // Returns nothing because a fatal gtest assertion can only be used in a function returning void.
  void start(std::vector<std::string> args) {
    auto cmd = command(std::move(args));
    // Set before the process starts, so its first output is not missed. A chunk may end in the
    // middle of a line, so chunks are joined and searches run over the whole text.
    cmd.onStdout = [this](std::string_view chunk) {
      std::lock_guard lock(mu);
      out += chunk;
      cv.notify_all();
    };
    auto p = core::Process::start(core::Context::background(), cmd);
    ASSERT_TRUE(p) << p.error().message();
    proc = std::move(*p);
  }

  // Waits for text on standard output; false when the program ended first or
  // it did not come in a generous time.
  bool waitForOutput(const std::string& text) {
    std::unique_lock lock(mu);
    // The wait also ends when the program has ended, so the text is searched for once more to tell
    // the two apart. The lock is held again by then.
    return cv.wait_for(lock, std::chrono::seconds(60), [&] {
      return out.find(text) != std::string::npos || !proc->running();
    }) && out.find(text) != std::string::npos;
  }

  // Hands out a copy made under the lock, so the caller can compare it while the program is still
  // printing.
  std::string output() {
    std::lock_guard lock(mu);
    return out;
  }

  // An interrupt ends the server normally.
  core::Status stop() {
    ::kill(proc->pid(), SIGTERM);
    // The tests require this status to be true, so the program has to handle SIGTERM and exit
    // normally instead of being killed by it.
    return proc->wait();
  }
};

core::http::Response request(const std::string& method, const std::string& url,
                             const std::string& body = "",
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
  core::http::Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.headers = std::move(headers);
  req.timeout = std::chrono::seconds(60);
  auto r = core::http::send(core::Context::background(), req);
  // ADD_FAILURE marks the test as failed without ending it, so callers get an empty response and
  // their own checks still run.
  if (!r) {
    ADD_FAILURE() << method << " " << url << ": " << r.error().message();
    return {};
  }
  return *r;
}

// serve says nothing when it is up; ask until it answers.
bool awaitHealthy(const std::string& base, core::Process& proc) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A server that ends during startup stops the loop at once instead of using up the full minute.
  while (std::chrono::steady_clock::now() < until && proc.running()) {
    // Calls the HTTP client directly: refused connections are expected while the server starts,
    // and request() would record each as a test failure.
    auto r =
        core::http::get(core::Context::background(), base + "/healthz", std::chrono::seconds(5));
    if (r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(ServeBinary, RefusesPublicAddresses) {
  Program p;
  struct Case {
    std::string addr, reason;
  };
  for (const auto& c :
       std::vector<Case>{{"0.0.0.0:8080", "the host is not a loopback address"},
                         {":8080", "wildcard binds expose Korvanta on every network interface"}}) {
    SCOPED_TRACE(c.addr);
    auto r = p.runToEnd({"serve", "--addr", c.addr});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // Compares the reason and the start of the warning only; the rest of the message varies with
    // neither case.
    EXPECT_TRUE(r.err.starts_with("refusing non-loopback bind " + core::quote(c.addr) + ": " +
                                  c.reason + "\nWarning: "))
        << r.err;
  }
}

TEST(ServeBinary, StoresResultsAndRefusesOtherSites) {
  Program p;
  int port = freePort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  p.start({"serve", "--addr", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(awaitHealthy(base, *p.proc));
  EXPECT_EQ(request("GET", base + "/healthz").body, "ok\n");

  auto fit = request("GET", base + "/api/v1/fit");
  ASSERT_EQ(fit.status, 200) << fit.body;
  auto rows = json::parse(fit.body);
  ASSERT_TRUE(rows.is_array());
  // Rows are expected even though the program finds no GPU tools on its PATH.
  ASSERT_FALSE(rows.empty());
  EXPECT_TRUE(rows[0].contains("BenchCommand"));

  std::string body = result::toJSON(sampleResult());
  // The same body is accepted further down, so the 403 can only come from the foreign Origin.
  auto refused =
      request("POST", base + "/api/v1/benchmarks", body, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(refused.status, 403);
  auto rebound = request("GET", base + "/api/v1/leaderboard", "",
                         {{"Host", "evil.example:" + std::to_string(port)}});
  EXPECT_EQ(rebound.status, 403);
  // Still empty, so the refused POST stored nothing.
  EXPECT_EQ(request("GET", base + "/api/v1/leaderboard").body, "[]\n");

  auto created = request("POST", base + "/api/v1/benchmarks", body);
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = json::parse(created.body)["id"];
  auto board = json::parse(request("GET", base + "/api/v1/leaderboard").body);
  ASSERT_EQ(board.size(), 1u);
  // The ID answered to the POST is the one the leaderboard lists, so a client can find its own
  // row.
  EXPECT_EQ(board[0]["ID"], id);
  EXPECT_NE(request("GET", base + "/").body.find("qwen-qwen3-8b"), std::string::npos);

  // Stopped before the output is compared: regex_match must cover the whole text, so a line
  // printed while serving or shutting down would fail it. The back-reference requires the same
  // token in the dashboard link and the header hint.
  EXPECT_TRUE(p.stop());
  // The one line it prints: where it listens and the launch token.
  const std::regex said("Korvanta API on " + base + " \\(dashboard: " + base +
                        "/gui\\?token=([0-9a-f]{64}); scripts send \"Authorization: Bearer "
                        "\\1\"\\)\n");
  EXPECT_TRUE(std::regex_match(p.output(), said)) << p.output();
  struct stat st {};
  // No --db was given, so the database belongs in the application directory.
  EXPECT_EQ(::stat(p.home.join("app/korvanta.db").c_str(), &st), 0);
}

TEST(ServeBinary, IPv6Loopback) {
  if (!ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  Program p;
  int port = freePort();
  // The brackets keep the colons of the address apart from the port, and the same text works as
  // flag value and in the URL.
  std::string addr = "[::1]:" + std::to_string(port);
  p.start({"serve", "--addr", addr});
  ASSERT_TRUE(awaitHealthy("http://" + addr, *p.proc));
  EXPECT_TRUE(p.stop());
}

TEST(GuiBinary, BannerBrowserAndDashboard) {
  Program p;
  std::string fifo = p.bin.dir().join("opened");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The fake browser writes its first argument with no newline, so the pipe carries exactly what
  // it was given.
  p.bin.add("xdg-open", "printf '%s' \"$1\" > '" + fifo + "'\n");
  // Opening a FIFO for reading blocks until a writer opens it, so the reader needs its own thread.
  // It reads to the end of input, which comes when the opener closes the pipe.
  auto opened = std::async(std::launch::async, [&] {
    std::ifstream in(fifo);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  });
  // Port 0 lets the system choose, so the real port has to be read from the banner.
  p.start({"gui", "--addr", "127.0.0.1:0"});
  ASSERT_TRUE(p.waitForOutput("Opening browser to Dashboard")) << p.output();
  ASSERT_TRUE(p.waitForOutput("\033[0m\n\n")) << p.output();

  std::string out = p.output();
  std::string banner = "\033[1m\033[36m🚀 Starting Korvanta GUI Dashboard on 127.0.0.1:";
  ASSERT_TRUE(out.starts_with(banner)) << out;
  std::string port = out.substr(banner.size(), out.find(' ', banner.size()) - banner.size());
  EXPECT_GT(std::stoi(port), 0);
  std::smatch token;
  ASSERT_TRUE(std::regex_search(out, token, std::regex("\\?token=([0-9a-f]{64})"))) << out;
  std::string url = "http://127.0.0.1:" + port + "/gui?token=" + token[1].str();
  // Port and token are the only parts that vary. With both known, the whole output can be compared
  // exactly.
  EXPECT_EQ(out, banner + port + " (DB: " + p.home.join("app/korvanta.db") + ")...\033[0m\n" +
                     "\n\033[1m\033[32m🌐 Opening browser to Dashboard: " + url + "\033[0m\n\n");

  if (opened.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Opening and closing the write end gives the reader its end of input. Without that, the
    // destructor of the std::async future would wait for the reader forever.
    std::ofstream(fifo) << "";
    FAIL() << "the browser opener never ran";
  }
  // The opener gets a file only the owner can read that forwards to the
  // address: a command line would show the token to every local user.
  const std::string launchPage = p.home.join("app/gui-launch.html");
  EXPECT_EQ(opened.get(), "file://" + launchPage);
  struct stat st {};
  ASSERT_EQ(::stat(launchPage.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream forward(launchPage);
  std::string html((std::istreambuf_iterator<char>(forward)), {});
  // A meta refresh with a delay of zero seconds, which moves the browser on to the address with
  // the token.
  EXPECT_NE(html.find("content=\"0;url=" + url + "\""), std::string::npos) << html;
  auto page = request("GET", url);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type").value_or(""), "text/html; charset=utf-8");
  EXPECT_TRUE(page.header("set-cookie").has_value());
  EXPECT_TRUE(p.stop());
  // The page contains the token, so it must not outlast the server.
  EXPECT_FALSE(core::isFile(launchPage));
}

}  // namespace
}  // namespace korvanta::cli
