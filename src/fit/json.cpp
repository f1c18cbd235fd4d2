/*
 * Converts fit results to and from JSON through the to_json and from_json hooks that
 * nlohmann::json finds by argument type. Levels travel as their names rather than numbers. The
 * writer leaves out several fields when they hold their defaults, and the reader starts from a
 * default Result, so omitted fields come back with the same values.
 */
#include "core/json_writer.h"
#include "fit/fit.h"
#include "fit/fit_json.h"

namespace korvanta::fit {
namespace {

using ojson = nlohmann::ordered_json;

// A missing key or a null leaves out as it was; a value of the wrong type throws from get_to.
template <typename T>
void readOptional(const ojson& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

void to_json(ojson& j, FitLevel level) { j = std::string(levelName(level)); }

void from_json(const ojson& j, FitLevel& level) {
  auto parsed = parseFitLevel(j.get<std::string>());
  if (!parsed) {
    // This type derives from nlohmann::json::exception, so the catch in fromJSON also handles
    // unknown level names.
    throw ojson::other_error::create(501, "unknown fit level " + j.get<std::string>(), &j);
  }
  level = *parsed;
}

void to_json(ojson& j, const Result& r) {
  // The ordered object keeps insertion order, so the order of the assignments below is the order
  // of keys in the output.
  j = ojson::object();
  j["model_id"] = r.ModelID;
  if (!r.ModelName.empty()) j["model_name"] = r.ModelName;
  if (r.ParamsB != 0) j["params_b"] = core::jsonNumber(r.ParamsB);
  if (r.Official) j["official"] = true;
  if (r.Distilled) j["distilled"] = true;
  j["fits"] = r.Fits;
  j["fit_level"] = r.FitLevel;
  j["fit_score"] = r.FitScore;
  j["quantization"] = r.Quantization;
  j["required_vram_gb"] = core::jsonNumber(r.RequiredVRAMGB);
  j["available_vram_gb"] = core::jsonNumber(r.AvailableVRAMGB);
  j["free_vram_gb"] = core::jsonNumber(r.FreeVRAMGB);
  if (r.MaxContextLen != 0) j["max_context_len"] = r.MaxContextLen;
  j["reason"] = r.Reason;
  if (!r.BenchCommand.empty()) j["bench_command"] = r.BenchCommand;
  if (!r.ModelSource.empty()) j["model_source"] = r.ModelSource;
  if (!r.ModelRepo.empty()) j["model_repo"] = r.ModelRepo;
  if (r.VornexAvailable) j["vornex_available"] = true;
  if (!r.VornexModelName.empty()) j["vornex_model_name"] = r.VornexModelName;
}

void from_json(const ojson& j, Result& r) {
  // Without this reset, keys absent from the document would keep values from an earlier use of r.
  r = Result{};
  readOptional(j, "model_id", r.ModelID);
  readOptional(j, "model_name", r.ModelName);
  readOptional(j, "params_b", r.ParamsB);
  readOptional(j, "official", r.Official);
  readOptional(j, "distilled", r.Distilled);
  readOptional(j, "fits", r.Fits);
  readOptional(j, "fit_level", r.FitLevel);
  readOptional(j, "fit_score", r.FitScore);
  readOptional(j, "quantization", r.Quantization);
  readOptional(j, "required_vram_gb", r.RequiredVRAMGB);
  readOptional(j, "available_vram_gb", r.AvailableVRAMGB);
  readOptional(j, "free_vram_gb", r.FreeVRAMGB);
  readOptional(j, "max_context_len", r.MaxContextLen);
  readOptional(j, "reason", r.Reason);
  readOptional(j, "bench_command", r.BenchCommand);
  readOptional(j, "model_source", r.ModelSource);
  readOptional(j, "model_repo", r.ModelRepo);
  readOptional(j, "vornex_available", r.VornexAvailable);
  readOptional(j, "vornex_model_name", r.VornexModelName);
}

std::string toJSON(const Result& r) {
  ojson j = r;
  // Invalid UTF-8 in a string is replaced instead of making dump throw; -1 selects output without
  // line breaks.
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

core::Result<Result> fromJSON(std::string_view text) {
  try {
    // Syntax errors and fields of the wrong shape both throw here and become one decode error.
    return ojson::parse(text).get<Result>();
  } catch (const nlohmann::json::exception& e) {
    return core::fail(core::errorf("decode fit result: {}", e.what()));
  }
}

}  // namespace korvanta::fit
