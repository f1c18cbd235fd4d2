// The dashboard's environment card (host, tools, engines) and the reachability
// of the three outside sites, both the doctor's findings as JSON; and the fit
// table.
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "doctor/inventory.h"
#include "domain/engine.h"
#include "domain/model_source.h"
#include "fit/fit.h"
#include "hardware/scan.h"
#include "server/internal.h"

namespace korvanta::server {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

json status(std::string_view s, std::string_view detail) {
  return json{{"status", s}, {"detail", detail}};
}

// What a probe that ran into its time limit shows in place of its finding.
constexpr std::string_view kTimedOut = "timed out";

// The order of the tests matters. A timeout is reported first, before an empty path can be taken
// for a missing Python. The version is then looked at only once a path is known, and it is
// dereferenced only after the test for its absence.
json pythonStatus(const doctor::PythonFinding& python) {
  if (python.timedOut) return status("ERROR", kTimedOut);
  if (python.path.empty()) return status("MISSING", "Not found on PATH");
  // A Python that was found but gave no version still counts as OK, and the path alone is shown.
  // Only a version that was read and judged too old gives ERROR.
  if (!python.version) return status("OK", python.path);
  if (python.versionOK) return status("OK", fmt::format("{} ({})", python.path, *python.version));
  return status("ERROR", fmt::format("Python version {} is too old (requires >=3.9). Please "
                                     "upgrade/reinstall.",
                                     *python.version));
}

// Builds the command line shown beside a fit row. The source is compared as text, not parsed, so
// "hf" differs from the default name and yields " --model-source hf" at the end.
std::string benchCommand(std::string_view id, std::string_view quant, std::string_view source) {
  std::string cmd = fmt::format("./korvanta bench --model {} --quantization {}", id, quant);
  // Only the default spelling goes without the flag ("hf" is written out).
  if (source != domain::modelSourceName(domain::ModelSource::HuggingFace)) {
    cmd += fmt::format(" --model-source {}", source);
  }
  return cmd;
}

// Picks the model's identifier for the given source: the ModelScope or Hugging Face repository, or
// the plain model ID for a local one.
std::string modelRepo(const models::Model& m, std::string_view source) {
  // A source name that does not parse is treated as Hugging Face. That case breaks out to the
  // final return, which therefore serves both the known and the unknown name.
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

// The doctor's own findings, read-only: the dashboard never creates an
// environment or repairs an engine. Every probe shares one time limit, so a
// hung tool costs one limit and leaves the rest of the answer intact.
void Server::Impl::doctor(const Request&, Response& res) {
  // Created once and passed to both the Python and the engine search, so the time the first one
  // uses is taken from the second.
  const core::Context ctx = probeContext();
  const hardware::Host host = doctor::hostOrFallback(opts.ScanHost);
  const auto summary = doctor::summarizeHost(host);
  json out;
  out["host"] = json{
      {"OS", summary.os}, {"CPU", summary.cpu}, {"Memory", summary.memory}, {"GPU", summary.gpu}};

  json deps;
  deps["Python"] = pythonStatus(doctor::findPython(ctx, opts.Doctor, host.OS));
  for (const auto& tool : doctor::findDownloadTools(opts.Doctor)) {
    // An empty path is the sign that a tool was not found; there is no timeout case here as there
    // is for Python.
    deps[tool.name] = tool.path.empty() ? status("MISSING", "Not found") : status("OK", tool.path);
  }
  out["deps"] = deps;

  json engines;
  for (const auto& e : doctor::findEngines(ctx, opts.Doctor, host)) {
    // The status depends on the path alone. An engine that was found but hung when asked for its
    // version is still "OK", with "timed out" in the version field, whereas a Python probe that
    // times out is an ERROR.
    engines[std::string(domain::engineName(e.kind))] =
        json{{"status", e.path.empty() ? "MISSING" : "OK"},
             {"path", e.path},
             {"version", e.timedOut ? std::string(kTimedOut) : e.version}};
  }
  out["engines"] = engines;
  writeJSON(res, 200, out);
}

void Server::Impl::network(const Request&, Response& res) {
  // These names are matched by index to the URLs passed to reachAll below, so both lists must keep
  // the same order and length. Adding a site to one means adding it to the other.
  const std::vector<std::string> names = {"HuggingFace", "ModelScope", "Korvanta"};
  const auto reached = doctor::reachAll(
      probeContext(), opts.Doctor, {opts.HuggingFaceURL, opts.ModelScopeURL, opts.ResultsServiceURL});
  json out = json::object();
  for (size_t i = 0; i < names.size(); ++i) {
    out[names[i]] =
        json{{"connected", reached[i].reachable}, {"latency", reached[i].latency.count()}};
  }
  writeJSON(res, 200, out);
}

void Server::Impl::fitTable(const Request& req, Response& res) {
  // The host scan and the registry are both required: without either there is nothing to estimate,
  // so the request ends with a 500. The community list further down is optional and its failure
  // costs only a warning.
  if (!opts.ScanHost) return writeError(res, 500, "host scan is not configured");
  auto host = opts.ScanHost();
  if (!host) return writeError(res, 500, host.error().message());
  if (!opts.LoadRegistry) return writeError(res, 500, "model registry is not configured");
  auto registry = opts.LoadRegistry();
  if (!registry) return writeError(res, 500, registry.error().message());

  std::string source = req.get_param_value("modelSource");
  if (source.empty()) source = domain::modelSourceName(domain::ModelSource::HuggingFace);
  // A copy, so that community models can be appended without touching the loaded registry.
  std::vector<models::Model> list = registry->Models;
  if (req.get_param_value("includeUnofficial") == "true") {
    auto extra = opts.FetchUnofficialModels
                     ? opts.FetchUnofficialModels(probeContext())
                     : core::Result<std::vector<models::Model>>(
                           core::fail(core::Error("community model list is not configured")));
    if (extra) {
      list.insert(list.end(), extra->begin(), extra->end());
    } else {
      // The table is still answered with the registry's own models; the failure is reported
      // through warn and not in the response.
      warn(fmt::format("[SYSTEM] Warning: Failed to fetch unofficial models: {}\n",
                       extra.error().message()));
    }
  }

  // Starts as an explicit array so that a table without rows is written as [] and not as null.
  ordered_json rows = ordered_json::array();
  for (const auto& m : list) {
    // Applies to appended community models as well as registry ones: a disabled model, or one the
    // chosen source does not offer, gets no rows at all.
    if (!m.Enabled || !models::ModelAvailableForSource(source, m)) continue;
    for (const auto& q : fit::kDashboardQuantizations) {
      // One estimate per model and quantization, all against the same scanned host. With 3 models
      // left after the filter, the table has 3 times as many rows as there are dashboard
      // quantizations, including those that do not fit.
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
