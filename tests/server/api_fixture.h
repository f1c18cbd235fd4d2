// A running server on 127.0.0.1 and an ephemeral port over an in-memory store,
// and small HTTP helpers for talking to it the way a browser or curl would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/http.h"
#include "core/strings.h"
#include "result/result.h"
#include "server/log_broker.h"
#include "server/server.h"
#include "store/store.h"

namespace korvanta::server::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline result::BenchmarkResult validResult(std::string modelID = "qwen-qwen3-8b") {
  result::BenchmarkResult r;
  r.Host.GPUModel = "RTX 4090";
  r.Host.GPUCount = 1;
  r.Host.VRAMGBPerGPU = 24;
  r.Model.ID = std::move(modelID);
  r.Model.HFRepo = "Qwen/Qwen3-8B";
  r.Model.Quantization = "fp16";
  r.Engine.Name = "vllm";
  r.Engine.ModelSource = "huggingface";
  r.Engine.ModelPullCommand = {"hf", "download", "Qwen/Qwen3-8B"};
  r.Engine.StartCommand = {"vllm", "serve", "Qwen/Qwen3-8B", "--port", "8000"};
  r.Benchmark.Scenario = "natural";
  r.Benchmark.TokensPerSecond = 100;
  r.Benchmark.RequestsPerSecond = 2.5;
  r.Benchmark.TimeToFirstTokenMS = 120;
  r.Benchmark.LatencyP50MS = 700;
  r.Benchmark.LatencyP95MS = 900;
  r.Benchmark.InputTokens = 512;
  r.Benchmark.OutputTokens = 256;
  r.Benchmark.Concurrency = 8;
  r.Benchmark.Repetitions = 16;
  return r;
}

// The launch token of the fixture's server unless a test sets its own.
inline constexpr std::string_view kTestToken = "test-launch-token-0123456789abcdef";

class Api {
 public:
  explicit Api(Options opts = {}) : opts_(std::move(opts)) {
    auto db = store::DB::Open(core::Context::background(), ":memory:");
    if (!db) throw std::runtime_error(db.error().message());
    db_ = std::make_unique<store::DB>(std::move(*db));
    if (!opts_.Broker) opts_.Broker = &broker;
    if (opts_.Token.empty()) opts_.Token = kTestToken;
  }
  ~Api() {
    if (srv_) srv_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  // Listens on address and serves on a thread of its own.
  void start(const std::string& address = "127.0.0.1:0") {
    srv_ = New(*db_, opts_);
    auto ok = srv_->Listen(address);
    ASSERT_TRUE(ok) << ok.error().message();
    thread_ = std::thread([this] { served = srv_->Serve(core::Context::background()); });
  }

  std::string url(const std::string& path) const { return "http://" + srv_->Addr() + path; }
  int port() const {
    auto a = srv_->Addr();
    return std::stoi(a.substr(a.rfind(':') + 1));
  }

  // As the owner's scripts do: with the launch token as a bearer header, unless
  // the test sends its own Authorization or Cookie.
  core::http::Response send(const std::string& method, const std::string& path,
                            const std::string& body = "", const Headers& headers = {}) const {
    Headers withToken = headers;
    bool ownCredentials = false;
    for (const auto& [name, value] : headers) {
      ownCredentials = ownCredentials || core::equalFold(name, "Authorization") ||
                       core::equalFold(name, "Cookie");
    }
    if (!ownCredentials) withToken.emplace_back("Authorization", "Bearer " + opts_.Token);
    return anonymous(method, path, body, withToken);
  }
  // As anyone else does: only the given headers.
  core::http::Response anonymous(const std::string& method, const std::string& path,
                                 const std::string& body = "", const Headers& headers = {}) const {
    core::http::Request req;
    req.method = method;
    req.url = url(path);
    req.body = body;
    req.headers = headers;
    req.timeout = std::chrono::seconds(30);
    auto res = core::http::send(core::Context::background(), req);
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << res.error().message();
      return {};
    }
    return *res;
  }
  core::http::Response get(const std::string& path, const Headers& headers = {}) const {
    return send("GET", path, "", headers);
  }
  core::http::Response post(const std::string& path, const std::string& body,
                            const Headers& headers = {}) const {
    return send("POST", path, body, headers);
  }

  store::DB& db() { return *db_; }
  Server& server() { return *srv_; }
  Options& options() { return opts_; }

  LogBroker broker;
  core::Status served;

 private:
  Options opts_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<Server> srv_;
  std::thread thread_;
};

// Sends text as is over a fresh connection to 127.0.0.1:port and returns
// everything the server answers until it closes the connection.
std::string rawExchange(int port, const std::string& text);

}  // namespace korvanta::server::testing
