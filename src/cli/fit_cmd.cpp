/*
 * Lists which models fit this machine, as a table or as JSON. fitCommand parses the flags into a
 * FitRequest, scans the host, and has loadFitRegistry load the models, refresh them if needed and
 * add the optional unofficial and Vornex data. collectFitResults then estimates each model that
 * the request admits, sortFitResults orders the rows, and one of the two writers prints them. The
 * request stays unchanged after parsing, and the registry has to be complete before collection,
 * because the rows copy their repository and Vornex fields from it.
 */
#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <set>
#include <variant>

#include "bench/files/quantization.h"
#include "cli/commands.h"
#include "cli/fit_rows.h"
#include "core/ansi.h"
#include "core/escape.h"
#include "core/flags.h"
#include "core/strings.h"
#include "domain/model_source.h"
#include "models/hub.h"

namespace korvanta::cli {
namespace {

using core::ansi::kBoldCyan;
using core::ansi::kBoldGreen;
using core::ansi::kBoldYellow;
using core::ansi::kGreen;
using core::ansi::kRed;
using core::ansi::kReset;
using core::ansi::kYellow;

// Both members are views, so they must point at text that outlives the call, as the literals and
// colour constants in statusFor do.
struct Status {
  std::string_view label, colour;
};

Status statusFor(fit::FitLevel level) {
  switch (level) {
    case fit::FitLevel::Optimal:
      return {"OPTIMAL", kBoldGreen};
    case fit::FitLevel::Recommended:
      return {"RECOMMENDED", kGreen};
    case fit::FitLevel::Tight:
      return {"TIGHT", kYellow};
    case fit::FitLevel::Minimal:
      return {"MINIMAL", kBoldYellow};
    // A level without its own case is shown as unsuitable.
    default:
      return {"UNSUITABLE", kRed};
  }
}

// Width is counted in bytes and longer text is never cut. "TIGHT" padded to 12 gets 7 spaces.
std::string pad(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

std::optional<fit::Result> fitResultForQuantizationWithOptions(std::string_view quantization,
                                                               bool includeRAM,
                                                               const models::Model& model,
                                                               const hardware::Host& host) {
  // Resolving comes first because the model or host may call for another name than the one asked
  // for. A changed name is estimated directly, even when the request was "auto"; only an "auto"
  // that comes back unchanged searches the candidate list.
  std::string resolved = bench::ResolveModelQuantization(quantization, model, host);
  if (resolved != quantization) {
    return fit::EstimateWithOptions(resolved, includeRAM, "", "", model, host);
  }
  if (quantization == "auto") {
    return fit::BestQuantizationWithOptions(fit::kAutoQuantizations, includeRAM, "", "", model,
                                            host);
  }
  return fit::EstimateWithOptions(quantization, includeRAM, "", "", model, host);
}

std::string buildBenchCommand(std::string_view modelID, std::string_view quantization,
                              std::string_view source) {
  std::string cmd =
      fmt::format("./korvanta bench --model {} --quantization {}", modelID, quantization);
  // The source flag is left out for Hugging Face. With "modelscope", model M and fp16 the result
  // is "./korvanta bench --model M --quantization fp16 --model-source modelscope".
  if (!source.empty() && domain::parseModelSource(source) != domain::ModelSource::HuggingFace) {
    cmd += fmt::format(" --model-source {}", source);
  }
  return cmd;
}

// Best effort: when the list cannot be fetched, a warning is written and the registry stays as it
// was, so the fit rows are still printed.
void markVornexModels(const core::Context& ctx, const Runner& r, models::Registry& registry,
                      std::ostream& err) {
  if (!r.Settings.connectorEnabled || !r.VornexModels) return;
  // Caps the wait for the list at 15 seconds, so a slow service delays the command but does not
  // hold it up indefinitely.
  auto limited = core::Context::withTimeout(ctx, std::chrono::seconds(15));
  auto list = r.VornexModels(limited);
  if (!list) {
    err << "Warning: Vornex model list unavailable: " << list.error().message() << "\n";
    return;
  }
  std::vector<std::string> names;
  for (const auto& m : *list) names.push_back(m.Name);
  registry.MarkVornexSupport(names);
}

void sortFitResults(std::vector<fit::Result>& results, bool connector) {
  // Larger models come first. Among models of equal size, an enabled connector puts those
  // available on Vornex ahead, then the ID decides. With A unavailable and B available at the same
  // size, B leads when the connector is on and A when it is off.
  std::stable_sort(results.begin(), results.end(),
                   [connector](const fit::Result& a, const fit::Result& b) {
                     if (a.ParamsB != b.ParamsB) return a.ParamsB > b.ParamsB;
                     // Rows of one model compare equal, so the stable sort keeps their
                     // quantizations in the order they were collected.
                     if (a.ModelID == b.ModelID) return false;
                     if (connector && a.VornexAvailable != b.VornexAvailable) {
                       return a.VornexAvailable;
                     }
                     return a.ModelID < b.ModelID;
                   });
}

void printFitTable(const std::vector<fit::Result>& results, bool benchCmd, bool connector,
                   std::ostream& out) {
  if (results.empty()) {
    out << "No models to display.\n";
    return;
  }
  // Starting widths are at least as long as the headings; the loop widens each column to its
  // longest value, so it has to finish before the header is built.
  size_t wModel = 5, wQuant = 5, wSource = 6, wRepo = 4, wVornex = 7;
  for (const auto& r : results) {
    wModel = std::max(wModel, r.ModelID.size());
    wQuant = std::max(wQuant, r.Quantization.size());
    wSource = std::max(wSource, r.ModelSource.size());
    wRepo = std::max(wRepo, r.ModelRepo.size());
    wVornex = std::max(wVornex, r.VornexModelName.size());
  }
  out << "\n" << kBoldCyan << "🗳️  Model Fit Suitability Checker" << kReset << "\n";
  out << std::string(89, '=') << "\n";
  std::string header = pad("MODEL", wModel) + "  " + pad("QUANT", wQuant) + "  " +
                       pad("SOURCE", wSource) + "  " + pad("REPO", wRepo) + "  " +
                       pad("REQUIRED", 10) + "  " + pad("AVAILABLE", 11) + "  ";
  // The rows below add this column under the same condition and at the same place; changing one
  // without the other shifts the columns after it.
  if (connector) header += pad("VORNEX", wVornex) + "  ";
  header += pad("STATUS", 12) + "  REASON / BENCH COMMAND";
  out << header << "\n";
  // The rule grows with the columns but is at least 90 wide. Widths of 20, 6, 11 and 25 give 62 +
  // 64 = 126 without the connector; the starting widths give 84, which is raised to 90. The
  // explicit size_t lets the int literal and the sum share one type.
  size_t sepWidth =
      std::max<size_t>(90, wModel + wQuant + wSource + wRepo + 64 + (connector ? wVornex : 0));
  std::string sep(sepWidth, '-');
  out << sep << "\n";
  for (const auto& r : results) {
    auto st = statusFor(r.FitLevel);
    std::string row = pad(r.ModelID, wModel) + "  " + pad(r.Quantization, wQuant) + "  " +
                      pad(r.ModelSource, wSource) + "  " + pad(r.ModelRepo, wRepo) + "  " +
                      pad(fmt::format("{:.2f} GB", r.RequiredVRAMGB), 10) + "  " +
                      pad(fmt::format("{:.2f} GB", r.AvailableVRAMGB), 11) + "  ";
    if (connector) {
      row += pad(r.VornexModelName.empty() ? "-" : r.VornexModelName, wVornex) + "  ";
    }
    // The label is padded before the colour codes are added, since pad would count their bytes and
    // leave the column too narrow.
    row += std::string(st.colour) + pad(st.label, 12) + std::string(kReset) + "  ";
    // The command replaces the reason only for rows that fit; the others still explain themselves.
    if (benchCmd && r.Fits && !r.BenchCommand.empty()) {
      row += "Run: " + r.BenchCommand;
    } else {
      row += r.Reason;
    }
    out << row << "\n";
  }
  out << sep << "\n\n";
}

namespace {

// What the user asked fit for, as given on the command line.
struct FitRequest {
  bool asJSON = false;
  // Empty only until parsing fills it; the default "fp16" comes from the flag.
  std::string quantization;
  bool allQuantizations = false;
  bool benchCmd = false;
  // The source as typed. It filters models and goes into the rows and the bench command, while
  // sourceKind, parsed from the same text, selects the repository field.
  std::string source;
  domain::ModelSource sourceKind = domain::ModelSource::HuggingFace;
  bool unofficial = false;
  bool includeRAM = false;
  bool refresh = false;
  // Set by either --show-all or --include-unsuitable.
  bool keepUnfit = false;
};

// The request, or the exit code when the arguments are refused.
std::variant<FitRequest, int> parseFitRequest(const Args& args, std::ostream& err) {
  core::FlagSet fs("fit");
  fs.setOutput(err);
  auto* asJSON = fs.Bool("json", false, "print JSON");
  auto* quant = fs.String("quantization", "fp16", "quantization");
  auto* allQuants =
      fs.Bool("all-quantizations", false, "list every supported quantization for official models");
  auto* benchCmd = fs.Bool("bench-cmd", false, "print the next benchmark command for each fit row");
  auto* source =
      fs.String("model-source", "huggingface", "model source: huggingface, modelscope, or local");
  auto* unofficial = fs.Bool("include-unofficial", false,
                             "fetch unofficial models from remote server to join fit check");
  auto* includeRAM = fs.Bool("include-ram", false,
                             "include system RAM alongside GPU VRAM when evaluating model fit");
  auto* refresh = fs.Bool("refresh", false,
                          "force manual refresh of the fit models list from online model hubs");
  auto* showAll = fs.Bool("show-all", false,
                          "show all models including unsuitable ones that exceed VRAM capacity");
  auto* includeUnsuitable =
      fs.Bool("include-unsuitable", false, "include unsuitable models that exceed VRAM capacity");
  if (!fs.parse(args)) return 2;
  // Refused here with exit code 2, so the later steps can rely on a known source.
  const auto sourceKind = domain::parseModelSource(*source);
  if (!sourceKind) {
    err << "--model-source must be huggingface, modelscope, or local\n";
    return 2;
  }
  const auto& rest = fs.args();
  // "fit refresh" and "fit update" work like --refresh; only the first positional word is looked
  // at.
  const bool positionalRefresh = !rest.empty() && (rest[0] == "refresh" || rest[0] == "update");
  // The values are copied out of the flag set, which ends with this function.
  return FitRequest{.asJSON = *asJSON,
                    .quantization = *quant,
                    .allQuantizations = *allQuants,
                    .benchCmd = *benchCmd,
                    .source = *source,
                    .sourceKind = *sourceKind,
                    .unofficial = *unofficial,
                    .includeRAM = *includeRAM,
                    .refresh = *refresh || positionalRefresh,
                    .keepUnfit = *showAll || *includeUnsuitable};
}

// The registry, refreshed from the hubs when asked (or empty), joined by the
// unofficial models when asked; the message is written and nullopt returned
// when it cannot be loaded.
std::optional<models::Registry> loadFitRegistry(const core::Context& ctx, const Runner& r,
                                                const FitRequest& q, std::ostream& out,
                                                std::ostream& err) {
  auto registry = r.LoadRegistry();
  if (!registry) {
    err << registry.error().message() << "\n";
    return std::nullopt;
  }
  // An empty registry is refreshed even without the flag, as there would be nothing to list.
  if (q.refresh || registry->Models.empty()) {
    out << kBoldCyan << "[SYSTEM] Refreshing fit models list online..." << kReset << "\n";
    models::UpdateRegistryFromHubs(ctx, err, models::HubOptions::fromSettings(r.Settings),
                                   r.Settings);
    out << kGreen << "[SYSTEM] Fit models list refreshed online." << kReset << "\n\n";
    // The update does not return the new list here, so the registry is loaded again to pick it up.
    // This second load can fail too and is checked the same way.
    registry = r.LoadRegistry();
    if (!registry) {
      err << registry.error().message() << "\n";
      return std::nullopt;
    }
  }
  // The extra models join only this run's registry in memory. A failed fetch is a warning, and the
  // models already loaded are still used.
  if (q.unofficial) {
    auto extra = models::FetchUnofficialModels(ctx, r.Settings.resultsServiceURL,
                                               models::HubOptions::fromSettings(r.Settings), &err);
    if (!extra) {
      // Control characters are escaped so that text in the message cannot act on the terminal.
      err << "Warning: Failed to fetch unofficial models: "
          << core::escapeControl(extra.error().message()) << "\n";
    } else {
      registry->Models.insert(registry->Models.end(), extra->begin(), extra->end());
    }
  }
  // Runs after the unofficial models are appended so that they can be marked as well.
  markVornexModels(ctx, r, *registry, err);
  // The move avoids copying the whole model list into the returned optional.
  return std::move(*registry);
}

// One row per model and resolved quantization that the request lists.
std::vector<fit::Result> collectFitResults(const FitRequest& q, const models::Registry& registry,
                                           const hardware::Host& host) {
  std::vector<fit::Result> results;
  for (const auto& m : registry.Models) {
    // Disabled models are never listed, and --all-quantizations covers official models only.
    if (!m.Enabled || (q.allQuantizations && !m.Official)) continue;
    if (!models::ModelAvailableForSource(q.source, m)) continue;
    std::vector<std::string> quants =
        q.allQuantizations ? fit::kAutoQuantizations : std::vector<std::string>{q.quantization};
    // A repository that comes in one fixed quantization overrides whatever was requested,
    // including the full list.
    if (auto fixed = bench::RepositoryQuantization(m); !fixed.empty()) quants = {fixed};
    // Several requested quantizations can resolve to the same one (a GGUF
    // repository maps them all onto its ladder): list each outcome once.
    std::set<std::string> listed;
    for (const auto& quant : quants) {
      auto res = fitResultForQuantizationWithOptions(quant, q.includeRAM, m, host);
      // Drops models without an estimate, and those that do not fit unless the request keeps them.
      // This comes before the duplicate test, so a dropped result does not block a later one with
      // the same name.
      if (!res || !(res->Fits || q.keepUnfit)) continue;
      if (!listed.insert(res->Quantization).second) continue;
      res->ModelSource = q.source;
      // The repository shown depends on the source: each hub has its own identifier for the model,
      // and a local one is shown by its registry ID.
      switch (q.sourceKind) {
        case domain::ModelSource::ModelScope:
          res->ModelRepo = m.ModelScopeID;
          break;
        case domain::ModelSource::Local:
          res->ModelRepo = m.ID;
          break;
        case domain::ModelSource::HuggingFace:
          res->ModelRepo = m.HFRepo;
          break;
      }
      res->VornexAvailable = m.VornexAvailable;
      res->VornexModelName = m.VornexModelName;
      if (q.benchCmd && res->Fits) {
        // Uses the quantization the estimate settled on, not the one requested, so a request for
        // "auto" yields a command naming the chosen one.
        res->BenchCommand = buildBenchCommand(m.ID, res->Quantization, q.source);
      }
      results.push_back(std::move(*res));
    }
  }
  return results;
}

int writeFitJSON(const std::vector<fit::Result>& results, std::ostream& out, std::ostream& err) {
  // No rows are written as null, not as an empty array; consumers of the JSON have to accept both
  // forms.
  if (results.empty()) {
    out << "null\n";
    return 0;
  }
  std::string json = "[";
  for (size_t i = 0; i < results.size(); ++i) {
    if (i) json += ",";
    json += fit::toJSON(results[i]);
  }
  out << json << "]\n";
  // Flushing here lets the message name the JSON. The resulting code 1 then makes finishOutput
  // return at once, so the failure is reported only once.
  return outputFailed(out, err, "write JSON") ? 1 : 0;
}

}  // namespace

int fitCommand(const Runner& r, const core::Context& ctx, const Args& args, std::ostream& out,
               std::ostream& err) {
  auto parsed = parseFitRequest(args, err);
  // An int in the variant means the arguments were refused and the message is already written.
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const FitRequest& q = std::get<FitRequest>(parsed);
  // Both callbacks are needed below and may be unset in a runner, so this is tested before either
  // is called.
  if (!r.ScanHost || !r.LoadRegistry) {
    err << "fit is not configured\n";
    return 1;
  }
  // Scanning comes before the registry, so a failed scan ends the command before any refresh over
  // the network.
  auto host = r.ScanHost();
  if (!host) {
    err << host.error().message() << "\n";
    return 1;
  }
  auto registry = loadFitRegistry(ctx, r, q, out, err);
  if (!registry) return 1;
  auto results = collectFitResults(q, *registry, *host);
  sortFitResults(results, r.Settings.connectorEnabled);
  if (q.asJSON) return writeFitJSON(results, out, err);
  printFitTable(results, q.benchCmd, r.Settings.connectorEnabled, out);
  return 0;
}

}  // namespace korvanta::cli
