// The dashboard's environment card (host, tools, engines), the reachability of
// the three outside sites, and the fit table.
#include <fmt/format.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/process.h"
#include "core/strings.h"
#include "domain/model_source.h"
#include "fit/fit.h"
#include "hardware/scan.h"
#include "server/internal.h"

namespace korvanta::server {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

hardware::Host fallbackHost() {
  hardware::Host h;
  h.OS = hardware::runtimeOS();
  h.CPUModel = "unknown";
  h.CPUCores = hardware::usableCPUCount();
  return h;
}

json status(std::string_view s, std::string_view detail) {
  return json{{"status", s}, {"detail", detail}};
}

struct Target {
  std::string name;
  std::string url;
};

// HEAD, then GET when HEAD gets no answer at all: any status means the site is
// reachable. Latency from before the first attempt, in whole milliseconds.
json probe(const core::Context& ctx, const Target& t, std::chrono::milliseconds timeout) {
  json out{{"connected", false}, {"latency", 0}};
  std::string base = core::trimRight(core::trim(t.url), "/");
  if (base.empty()) return out;
  auto start = std::chrono::steady_clock::now();
  for (const char* method : {"HEAD", "GET"}) {
    core::http::Request req;
    req.method = method;
    req.url = base + "/";
    req.headers = {{"User-Agent", "Korvanta/0.1.0"}};
    req.timeout = timeout;
    req.maxBody = 64u << 10;
    req.truncate = true;
    if (core::http::send(ctx, req)) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      return json{{"connected", true}, {"latency", ms.count()}};
    }
  }
  return out;
}

std::string benchCommand(std::string_view id, std::string_view quant, std::string_view source) {
  std::string cmd = fmt::format("./korvanta bench --model {} --quantization {}", id, quant);
  // Only the default spelling goes without the flag ("hf" is written out).
  if (source != domain::modelSourceName(domain::ModelSource::HuggingFace)) {
    cmd += fmt::format(" --model-source {}", source);
  }
  return cmd;
}

std::string modelRepo(const models::Model& m, std::string_view source) {
  switch (domain::parseModelSource(source).value_or(domain::ModelSource::HuggingFace)) {
    case domain::ModelSource::ModelScope:
      return m.ModelScopeID;
    case domain::ModelSource::Local:
      return m.ID;
    case domain::ModelSource::HuggingFace:
      break;
  }
  return m.HFRepo;
}

}  // namespace

void Server::Impl::doctor(const Request&, Response& res) {
  hardware::Host host = fallbackHost();
  if (opts.ScanHost) {
    if (auto scanned = opts.ScanHost()) host = *scanned;
  }
  json out;
  out["host"] = json{{"OS", host.OS},
                     {"CPU", fmt::format("{} ({} cores)", host.CPUModel, host.CPUCores)},
                     {"Memory", hardware::FormattedMemorySummary(host)},
                     {"GPU", fmt::format("{} (Driver: {})", hardware::FormattedGPUSummary(host),
                                         host.DriverVersion)}};

  json deps;
  auto python = opts.ResolveWorkingPython
                    ? opts.ResolveWorkingPython()
                    : core::Result<std::string>(core::fail(core::Error("not configured")));
  if (!python) {
    deps["Python"] = status("MISSING", "Not found on PATH");
  } else {
    auto ctx = core::Context::withTimeout(life, std::chrono::seconds(15));
    core::Command cmd;
    cmd.program = *python;
    cmd.args = {"--version"};
    cmd.combineOutput = true;
    auto ran = core::run(ctx, cmd);
    std::string version = core::trim(ran.out);
    if (!ran.ok()) {
      deps["Python"] = status("OK", *python);
    } else if (!opts.CheckPythonVersionMin || opts.CheckPythonVersionMin(version).first) {
      deps["Python"] = status("OK", fmt::format("{} ({})", *python, version));
    } else {
      deps["Python"] =
          status("ERROR", fmt::format("Python version {} is too old (requires >=3.9). Please "
                                      "upgrade/reinstall.",
                                      version));
    }
  }
  auto lookPath = [&](const std::string& name) -> core::Result<std::string> {
    if (!opts.LookPath) return core::fail(core::Error("not configured"));
    return opts.LookPath(name);
  };
  for (auto source : {domain::ModelSource::ModelScope, domain::ModelSource::HuggingFace}) {
    const std::string tool(domain::modelSourceTool(source));
    auto path = lookPath(tool);
    deps[tool] = path ? status("OK", *path) : status("MISSING", "Not found");
  }
  out["deps"] = deps;

  json engines;
  for (auto [name, program] :
       {std::pair{"vllm", "vllm"}, std::pair{"sglang", "sglang"},
        std::pair{"llama.cpp", "llama-server"}, std::pair{"ollama", "ollama"}}) {
    json e{{"status", "MISSING"}, {"path", ""}, {"version", ""}};
    if (auto path = lookPath(program)) {
      e["status"] = "OK";
      e["path"] = *path;
      if (opts.DetectEngineVersion) e["version"] = opts.DetectEngineVersion(*path);
    }
    engines[name] = e;
  }
  out["engines"] = engines;
  writeJSON(res, 200, out);
}

void Server::Impl::network(const Request&, Response& res) {
  std::vector<Target> targets = {{"HuggingFace", opts.HuggingFaceURL},
                                 {"ModelScope", opts.ModelScopeURL},
                                 {"Korvanta", opts.ResultsServiceURL}};
  std::vector<std::future<json>> pending;
  for (const auto& t : targets) {
    pending.push_back(
        std::async(std::launch::async, [this, t] { return probe(life, t, opts.NetworkTimeout); }));
  }
  json out = json::object();
  for (size_t i = 0; i < targets.size(); ++i) out[targets[i].name] = pending[i].get();
  writeJSON(res, 200, out);
}

void Server::Impl::fitTable(const Request& req, Response& res) {
  if (!opts.ScanHost) return writeError(res, 500, "host scan is not configured");
  auto host = opts.ScanHost();
  if (!host) return writeError(res, 500, host.error().message());
  if (!opts.LoadRegistry) return writeError(res, 500, "model registry is not configured");
  auto registry = opts.LoadRegistry();
  if (!registry) return writeError(res, 500, registry.error().message());

  std::string source = req.get_param_value("modelSource");
  if (source.empty()) source = domain::modelSourceName(domain::ModelSource::HuggingFace);
  std::vector<models::Model> list = registry->Models;
  if (req.get_param_value("includeUnofficial") == "true") {
    auto extra = opts.FetchUnofficialModels
                     ? opts.FetchUnofficialModels(life)
                     : core::Result<std::vector<models::Model>>(
                           core::fail(core::Error("community model list is not configured")));
    if (extra) {
      list.insert(list.end(), extra->begin(), extra->end());
    } else {
      warn(fmt::format("[SYSTEM] Warning: Failed to fetch unofficial models: {}\n",
                       extra.error().message()));
    }
  }

  ordered_json rows = ordered_json::array();
  for (const auto& m : list) {
    if (!m.Enabled || !models::ModelAvailableForSource(source, m)) continue;
    for (const auto& q : fit::kDashboardQuantizations) {
      auto r = fit::EstimateWithOptions(q, false, "", "", m, *host);
      rows.push_back(ordered_json{{"ModelID", m.ID},
                                  {"Quantization", q},
                                  {"Fits", r.Fits},
                                  {"FitLevel", fit::levelName(r.FitLevel)},
                                  {"FitScore", r.FitScore},
                                  {"RequiredVRAMGB", r.RequiredVRAMGB},
                                  {"AvailableVRAMGB", r.AvailableVRAMGB},
                                  {"MaxContextLen", r.MaxContextLen},
                                  {"Reason", r.Reason},
                                  {"BenchCommand", benchCommand(m.ID, q, source)},
                                  {"ModelSource", source},
                                  {"ModelRepo", modelRepo(m, source)}});
    }
  }
  writeJSON(res, 200, rows);
}

}  // namespace korvanta::server
