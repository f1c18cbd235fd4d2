// The live log of a dashboard run: the run itself works on its own thread and
// writes to standard error; this side forwards what the capture broadcasts to
// the browser as server-sent events, one line per event.
#include <fmt/core.h>

#include <algorithm>
#include <atomic>

#include "core/strings.h"
#include "core/utf8.h"
#include "server/internal.h"

namespace korvanta::server {

RunBenchRequest parseRunBenchRequest(
    const std::function<std::string(const std::string& name)>& param) {
  RunBenchRequest r;
  r.Model = param("model");
  r.Quant = param("quant");
  r.Source = param("source");
  r.Engine = param("engine");
  r.Submit = param("submit") == "true";
  r.Quick = param("quick") == "true";
  r.Adaptive = param("adaptive") != "false";
  r.APIKey = param("apiKey");
  r.SaveKey = param("saveKey") != "false";
  r.StorageDir = param("storageDir");
  r.WorkloadProfile = param("workloadProfile");
  r.InputPrice = core::parseDouble(param("inputPrice")).value_or(0);
  r.OutputPrice = core::parseDouble(param("outputPrice")).value_or(0);
  r.GPUCost = core::parseDouble(param("gpuCost")).value_or(0);
  r.Utilization = core::parseDouble(param("utilization")).value_or(0);
  if (r.Utilization == 0) r.Utilization = 60;
  r.InOutRatio = param("inOutRatio");
  if (r.InOutRatio.empty()) r.InOutRatio = "1:1";
  return r;
}

std::vector<LogLine> logLines(std::string_view piece) {
  std::vector<LogLine> out;
  auto add = [&](std::string_view text, bool replaces) {
    if (!text.empty()) out.push_back({core::toValidUTF8(text), replaces});
  };
  size_t start = 0;
  for (size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != '\n' && piece[i] != '\r') continue;
    bool lone = piece[i] == '\r' && (i + 1 == piece.size() || piece[i + 1] != '\n');
    add(piece.substr(start, i - start), lone);
    if (piece[i] == '\r' && !lone) ++i;
    start = i + 1;
  }
  add(piece.substr(std::min(start, piece.size())), false);
  return out;
}

namespace {

constexpr auto kPoll = std::chrono::milliseconds(100);
// A comment line keeps proxies quiet and shows a vanished browser.
constexpr auto kHeartbeat = std::chrono::seconds(1);

struct RunStream {
  std::shared_ptr<LogQueue> queue = std::make_shared<LogQueue>();
  core::Context ctx = core::Context::background();  // the request's: ends with the stream
  RunBenchRequest params;
  std::string failure;  // set when the run cannot start
  std::atomic<bool> done{false};
  std::atomic<bool> released{false};
};

// A replacing line is a "progress" event: its text is a log line like any
// other, only its place on the terminal differs.
bool sendLines(httplib::DataSink& sink, std::string_view piece) {
  for (const auto& line : logLines(piece)) {
    std::string event = (line.replaces ? "event: progress\ndata: " : "data: ") + line.text + "\n\n";
    if (!sink.write(event.data(), event.size())) return false;
  }
  return true;
}

}  // namespace

void Server::Impl::runBench(const Request& req, Response& res) {
  auto st = std::make_shared<RunStream>();
  st->ctx = core::Context::withCancel(life);
  st->params = parseRunBenchRequest([&](const std::string& k) { return req.get_param_value(k); });
  // Without a model a run would set out to download one named "".
  if (core::trim(st->params.Model).empty()) return writeError(res, 400, "model is required");
  broker.Register(st->queue);
  if (st->params.StorageDir.empty()) {
    auto dir = opts.ModelStorageDir
                   ? opts.ModelStorageDir()
                   : core::Result<std::string>(core::fail(core::Error("not configured")));
    if (dir) {
      st->params.StorageDir = *dir;
    } else {
      st->failure = fmt::format("[SYSTEM] Failed to resolve model storage directory: {}\n",
                                dir.error().message());
      warn(st->failure);
    }
  }
  if (st->failure.empty() && !opts.RunBench) {
    st->failure = "[SYSTEM] Benchmark runs are not configured.\n";
  }

  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  auto release = [this, st](bool) {
    if (st->released.exchange(true)) return;
    st->ctx.cancel();
    broker.Unregister(st->queue);
  };
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, st, release](size_t, httplib::DataSink& sink) {
        if (!st->failure.empty()) {
          sendLines(sink, st->failure);
          release(true);
          sink.done();
          return true;
        }
        startTask([st, run = opts.RunBench] {
          run(st->ctx, st->params);
          st->done = true;
        });
        auto lastWrite = std::chrono::steady_clock::now();
        std::string piece;
        bool open = true;
        while (open && !st->done && !life.cancelled()) {
          switch (st->queue->next(kPoll, piece)) {
            case LogQueue::Wait::Piece:
              open = sendLines(sink, piece);
              lastWrite = std::chrono::steady_clock::now();
              break;
            case LogQueue::Wait::Closed:
              open = false;
              break;
            case LogQueue::Wait::Timeout:
              if (std::chrono::steady_clock::now() - lastWrite >= kHeartbeat) {
                open = sink.write(": keep-alive\n\n", 14);
                lastWrite = std::chrono::steady_clock::now();
              }
              open = open && sink.is_writable();
              break;
          }
        }
        if (open && st->done) {
          // What the run wrote last may still be on its way through the capture.
          auto until = std::chrono::steady_clock::now() + kPoll;
          for (auto now = until - kPoll; open && now < until;
               now = std::chrono::steady_clock::now()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
            auto w = st->queue->next(left, piece);
            if (w != LogQueue::Wait::Piece) break;
            open = sendLines(sink, piece);
          }
        }
        release(true);
        if (open) sink.done();
        return open;
      },
      release);
}

}  // namespace korvanta::server
