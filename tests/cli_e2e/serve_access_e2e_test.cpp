// The built `korvanta serve` as its owner and as everyone else: another local
// user is refused on the routes that matter, and a version probe that hangs
// neither keeps health checks waiting nor Ctrl-C from ending the program.
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <regex>

#include "core/files.h"
#include "core/http.h"
#include "managed_binary.h"

namespace korvanta {
namespace {

using bench::testprobe::processEnds;
using e2e::binary;
using testing::TempDir;

// `serve` on a free port with a private home, an `ollama` whose version probe
// never answers (it records its pid, then sleeps) as the only program on PATH,
// and every outside service at a loopback stand-in.
class Serve {
 public:
  Serve() {
    bin_.write("ollama",
               "#!/bin/sh\necho $$ > '" + home_.join("probe.pid") + ".tmp'\n/bin/mv '" +
                   home_.join("probe.pid") + ".tmp' '" + home_.join("probe.pid") +
                   "'\nexec /bin/sleep 600\n",
               0755);
    core::Command cmd;
    cmd.program = binary();
    cmd.args = {"serve", "--addr", "127.0.0.1:0"};
    cmd.envOverrides =
        e2e::privateEnv(home_, bin_.path(), hub_.url(), {{"KORVANTA_GEOIP_URL", hub_.url()}});
    cmd.envUnset = {"KORVANTA_DASHBOARD_TOKEN"};
    cmd.onStdout = [this](std::string_view chunk) {
      std::lock_guard g(mu_);
      out_ += chunk;
      cv_.notify_all();
    };
    cmd.onStderr = [this](std::string_view chunk) {
      std::lock_guard g(mu_);
      err_ += chunk;
    };
    cmd.onExit = [this](const core::Status&) {
      std::lock_guard g(mu_);
      exited_ = true;
      cv_.notify_all();
    };
    auto p = core::Process::start(core::Context::background(), cmd);
    if (!p) throw std::runtime_error(p.error().message());
    proc_ = std::move(*p);
    // "Korvanta API on http://ADDR (dashboard: URL; scripts send "Authorization: Bearer TOKEN")"
    static const std::regex line(R"(Korvanta API on http://(127\.0\.0\.1:\d+) .*Bearer (\w+))");
    std::unique_lock lock(mu_);
    std::smatch m;
    cv_.wait(lock, [&] { return std::regex_search(out_, m, line) || exited_; });
    if (!std::regex_search(out_, m, line)) throw std::runtime_error("serve ended:\n" + err_);
    addr = m[1];
    token = m[2];
  }
  ~Serve() {
    if (!proc_) return;
    proc_->stop(std::chrono::milliseconds(0));
    // Joins the process's threads while the lock and the condition its
    // callbacks use still exist.
    proc_.reset();
  }

  core::http::Response get(const std::string& path, std::chrono::milliseconds timeout) const {
    core::http::Request req;
    req.url = "http://" + addr + path;
    req.headers = {{"Authorization", "Bearer " + token}};
    req.timeout = timeout;
    auto res = core::http::send(core::Context::background(), req);
    if (!res) return {.status = 0, .statusText = "", .headers = {}, .body = res.error().message()};
    return *res;
  }
  // The pid of the hung probe, once it runs.
  pid_t probe() const {
    const std::string file = home_.join("probe.pid");
    for (int i = 0; i < 3000 && !core::isFile(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  core::Process& process() { return *proc_; }
  std::string err() {
    std::lock_guard g(mu_);
    return err_;
  }

  std::string addr, token;

 private:
  TempDir home_, bin_;
  testing::FakeService hub_;
  std::unique_ptr<core::Process> proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool exited_ = false;
};

// As uid 65534 (nobody), with nothing but the address: what any local account
// can do. Run through setpriv, the way an administrator would try it.
TEST(ServeBinary, AnotherLocalUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a request as another user needs root";
  const std::string setpriv = core::lookPath("setpriv"), bash = core::lookPath("bash");
  if (setpriv.empty() || bash.empty()) GTEST_SKIP() << "setpriv or bash is not installed";
  Serve serve;
  ASSERT_EQ(serve.get("/api/v1/api-key", std::chrono::seconds(30)).status, 200) << serve.err();

  const std::string port = serve.addr.substr(serve.addr.rfind(':') + 1);
  auto as65534 = [&](const std::string& method, const std::string& path, const std::string& body) {
    core::Command cmd;
    cmd.program = setpriv;
    cmd.dir = "/";
    cmd.args = {"--reuid=65534",
                "--regid=65534",
                "--clear-groups",
                bash,
                "-c",
                "exec 3<>/dev/tcp/127.0.0.1/" + port + " && printf '%s' \"$1\" >&3 && cat <&3",
                "request",
                method + " " + path + " HTTP/1.1\r\nHost: " + serve.addr +
                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body};
    return core::run(
        core::Context::withTimeout(core::Context::background(), std::chrono::minutes(1)), cmd);
  };
  struct Case {
    std::string method, path, body;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/api-key", ""},
      {"POST", "/api/v1/api-key", R"({"key":"attacker"})"},
      {"GET", "/api/v1/run-bench?model=m&storageDir=/tmp/x", ""},
      {"GET", "/api/v1/doctor", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto out = as65534(c.method, c.path, c.body);
    ASSERT_TRUE(out.ok()) << out.status.error().message() << "\n" << out.err;
    EXPECT_TRUE(out.out.starts_with("HTTP/1.1 401")) << out.out;
    EXPECT_NE(out.out.find("open the address that `korvanta gui` printed"), std::string::npos);
  }
  // The same user still reads what is public.
  auto health = as65534("GET", "/healthz", "");
  EXPECT_TRUE(health.out.starts_with("HTTP/1.1 200")) << health.out;
  EXPECT_EQ(serve.get("/api/v1/api-key", std::chrono::seconds(30)).body, "{\"key\":\"\"}\n");
}

// An `ollama` whose --version never answers: health checks keep answering at
// once, and Ctrl-C ends the program and the probe without waiting for it.
TEST(ServeBinary, AHungVersionProbeHoldsNothingUp) {
  Serve serve;
  auto doctor = std::async(std::launch::async,
                           [&] { return serve.get("/api/v1/doctor", std::chrono::seconds(60)); });
  const pid_t probe = serve.probe();
  ASSERT_GT(probe, 0) << serve.err();

  auto health = serve.get("/healthz", std::chrono::seconds(1));
  EXPECT_EQ(health.status, 200) << health.body;

  const auto interrupted = std::chrono::steady_clock::now();
  ::kill(serve.process().pid(), SIGINT);
  (void)serve.process().wait();
  const auto took = std::chrono::steady_clock::now() - interrupted;
  EXPECT_LT(took, std::chrono::seconds(2)) << serve.err();
  EXPECT_TRUE(processEnds(probe));
  (void)doctor.get();
}

}  // namespace
}  // namespace korvanta
