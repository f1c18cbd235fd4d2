/*
 * Gives the bench command its input checks, its one interactive question and its printed output.
 * The functions keep no state between calls and do not call one another; each works on the streams
 * and values it is handed. The host reduction reports failure through its Result, the two batch
 * printers through a Status read from the stream after the last write, and the upgrade prompt
 * turns a missing answer into a no. Only the prompt starts a thread, which can still be running
 * after the function has returned.
 */
#include <fmt/core.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "cli/bench_cmd.h"
#include "core/ansi.h"
#include "core/http.h"
#include "core/strings.h"
#include "domain/workload_profile.h"
#include "hardware/visible.h"
#include "models/model.h"

namespace korvanta::cli {

namespace {
using core::ansi::kBold;
using core::ansi::kBoldCyan;
using core::ansi::kBoldGreen;
using core::ansi::kReset;
using core::ansi::kYellow;
}  // namespace

bool validWorkloadProfile(std::string_view profile) {
  return domain::parseWorkloadProfile(profile).has_value();
}

// Changes are made on a copy, so the caller keeps the full host. A visibility value that cannot be
// resolved comes back as an error rather than as "all GPUs".
core::Result<hardware::Host> hostForModelSelection(
    const hardware::Host& host, const std::optional<std::string>& cudaVisibleDevices) {
  auto visible = hardware::VisibleGPUCount(host.GPUCount, cudaVisibleDevices);
  if (!visible) return core::fail(visible.error());
  if (*visible == host.GPUCount) return host;
  hardware::Host h = host;
  // The memory figures are zeroed together with the list and the count, so a fit check sees a host
  // without GPUs whichever field it looks at.
  if (*visible == 0) {
    h.GPUs.clear();
    h.GPUCount = 0;
    h.VRAMGBPerGPU = 0;
    h.TotalVRAMGB = 0;
    return h;
  }
  h.GPUCount = *visible;
  // The per-GPU figure is preferred: 2 visible of 8 GPUs with 24 GB each give a total of 48.
  // Without it the known total is shared out evenly, so 100 GB over 4 GPUs with 1 visible gives
  // 25. The count test keeps that division from dividing by zero.
  if (host.VRAMGBPerGPU > 0) {
    h.TotalVRAMGB = host.VRAMGBPerGPU * *visible;
  } else if (host.GPUCount > 0) {
    h.TotalVRAMGB = host.TotalVRAMGB * *visible / host.GPUCount;
  }
  return h;
}

bool promptEngineUpgrade(std::istream& in, std::ostream& out, std::string_view engine,
                         std::chrono::milliseconds timeout) {
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    // done ends the wait whatever the reader got; read tells a real line from end of input or a
    // stream error.
    bool done = false;
    bool read = false;
    std::string line;
  };
  auto answer = std::make_shared<Answer>();
  out << fmt::format(
      "[SYSTEM] Upgrade the installed {} engine before benchmarking? Type y + Enter to upgrade "
      "[y/N] (default 'N' in 10s): ",
      engine);
  // The prompt ends without a newline, so it has to be flushed or the user could face a silent
  // wait.
  out.flush();
  // The read cannot be interrupted, so the reader owns its share of the answer
  // and is left behind when nobody answers in time.
  std::thread([answer, &in] {
    // Read into a local before taking the mutex: getline can block indefinitely, and wait_for must
    // get the mutex back before it can return at the timeout.
    std::string line;
    bool ok = static_cast<bool>(std::getline(in, line));
    std::lock_guard lock(answer->mu);
    answer->line = std::move(line);
    answer->read = ok;
    answer->done = true;
    answer->cv.notify_all();
  }).detach();
  std::unique_lock lock(answer->mu);
  // The predicate is tested under the lock, so an answer stored before the wait begins is not
  // missed and a spurious wakeup does not count as one.
  if (!answer->cv.wait_for(lock, timeout, [&] { return answer->done; })) {
    out << "\n[SYSTEM] Timeout reached (10s). Keeping the currently installed engine.\n";
    return false;
  }
  // "y", "Y" and " y " upgrade; "yes", an empty line or a closed input keeps the engine.
  if (answer->read && core::equalFold(core::trim(answer->line), "y")) {
    out << "[SYSTEM] Upgrading engine...\n";
    return true;
  }
  out << "[SYSTEM] Keeping the currently installed engine.\n";
  return false;
}

void printModelBenchError(std::ostream& w, std::string_view modelName, const core::Error& err,
                          const models::HubOptions& hubs) {
  w << fmt::format("[!] Error benchmarking model {}: {}\n", modelName, err.message());
  // The error is classified by its text alone, lowered so that "Not Found" matches too. Other
  // errors get just the line above.
  auto text = core::toLower(err.message());
  bool lookupProblem = core::contains(text, "404") || core::contains(text, "not found") ||
                       core::contains(text, "exit status 1") ||
                       core::contains(text, "no modelscope_id");
  if (!lookupProblem) return;
  w << "\n💡 Helpful Suggestions:\n";
  // A name without a slash cannot be a full repository path, so Qwen3-32B is answered with the
  // example Qwen/Qwen3-32B. With a slash the advice is about spelling.
  if (modelName.find('/') == std::string_view::npos) {
    w << fmt::format(
        "  1. It looks like '--model={}' is missing an Organization/Publisher prefix.\n",
        modelName);
    w << fmt::format(
        "     ModelScope and Hugging Face require the full repository path, e.g. "
        "'--model=Qwen/{}'\n",
        modelName);
  } else {
    w << fmt::format(
        "  1. Verify that the repository path '--model={}' exists and is spelled correctly.\n",
        modelName);
  }
  w << "  2. Popular publisher org prefixes:\n"
       "     • Qwen / Alibaba:     Qwen/Qwen3-32B, Qwen/Qwen2.5-7B-Instruct\n"
       "     • ZhipuAI:           ZhipuAI/glm-4-9b\n"
       "     • DeepSeek:          deepseek-ai/DeepSeek-R1-Distill-Qwen-14B\n"
       "     • Meta / Llama:      meta-llama/Llama-3.1-8B\n"
       "     • Google:            google/gemma-2-9b\n"
       "     • Microsoft:         microsoft/Phi-3-mini-4k-instruct\n"
       "     • MiniMax:           MiniMax/MiniMax-Text-01\n"
       "     • Tencent:           Tencent-Hunyuan/Hunyuan3D-1\n";
  // Escaped because the name becomes a query value, where a raw "&" would cut it short.
  const auto query = core::http::queryEscape(modelName);
  w << "  3. Search for the model's exact repository path online:\n";
  w << fmt::format("     • ModelScope:   {}/search?search={}\n", hubs.modelScope, query);
  w << fmt::format("     • Hugging Face: {}/models?search={}\n", hubs.huggingFace, query);
  w << "\n";
}

core::Status printBatchReports(std::ostream& w, const std::vector<result::BenchmarkResult>& results,
                               const std::vector<std::string>& reportURLs) {
  w << kBoldCyan << "📊 Final Benchmark Reports" << kReset << "\n";
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    w << "\n"
      << kBold << fmt::format("Report {}/{}: {}", i + 1, results.size(), r.Model.ID) << kReset
      << "\n";
    w << result::toJSONIndent(r) << "\n";
    // URLs are matched to results by index, and a list shorter than the results is allowed: the
    // remaining reports show as unavailable.
    const std::string url = i < reportURLs.size() ? reportURLs[i] : "";
    if (!url.empty()) {
      w << fmt::format("{}Online Report:{} {}\n", kBoldGreen, kReset, url);
    } else {
      w << fmt::format("{}Online Report:{} unavailable\n", kYellow, kReset);
    }
  }
  // Stream error bits stay set once raised, so one test after the loop also covers the earlier
  // writes.
  if (!w) return core::fail(core::Error("write batch reports: output error"));
  return {};
}

core::Status printSimpleBatchReports(std::ostream& w,
                                     const std::vector<result::BenchmarkResult>& results,
                                     const std::vector<std::string>& reportURLs) {
  w << "Results:\n";
  w << "MODEL\tQUANTIZATION\tTOKENS/S\tCONCURRENCY\tREPORT\n";
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    // A missing and an empty URL both print as "local", so a row keeps its five columns.
    const std::string url =
        i < reportURLs.size() && !reportURLs[i].empty() ? reportURLs[i] : "local";
    w << fmt::format("{}\t{}\t{:.2f}\t{}\t{}\n", r.Model.ID, r.Model.Quantization,
                     r.Benchmark.TokensPerSecond, r.Benchmark.Concurrency, url);
  }
  if (!w) return core::fail(core::Error("write batch reports: output error"));
  return {};
}

}  // namespace korvanta::cli
