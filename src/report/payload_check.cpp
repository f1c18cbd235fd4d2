// The submission rules applied to a report document exactly as it will be sent:
// a stored report may have been written by an older build or changed on disk.
#include <fmt/core.h>

#include <limits>
#include <stdexcept>

#include "core/json_bounds.h"
#include "core/strings.h"
#include "report/errors.h"
#include "report/validate.h"
#include "result/result_json.h"

namespace korvanta::report {
namespace {

using Doc = nlohmann::json;

// The part of a report document the rules read.
struct PayloadSubset {
  std::string ClientRunID;
  std::string ModelSource;
  std::string ModelRevision;
  std::string LocalPathHash;
  std::string EngineVersion;
  Reproducibility Repro;
  std::string Eligibility;
  std::string Provenance;
  result::Benchmark Metrics;
  // This and the four fields below come from rawMetadata.reproducibility, a different object from
  // the top-level reproducibility section that fills Repro.
  std::string EngineBinaryCoverage;
  std::string ModelRevisionCoverage;
  std::string ModelContentCoverage;
  std::string ModelManifestVersion;
  int64_t ModelContentFileCount = 0;
};

// Throws the JSON library's own type error, so a field of the wrong kind leaves decodeSubset the
// same way as malformed JSON and ends in the one handler in ValidateReportPayload.
[[noreturn]] void typeError(const std::string& key, const Doc& v, const char* want) {
  throw Doc::type_error::create(302,
                                "cannot decode " + std::string(v.type_name()) + " into " + want +
                                    " field " + core::quote(key),
                                &v);
}

// Absent and null keys keep the zero value; a value of another type is an error.
const Doc* field(const Doc& obj, const char* key) {
  auto it = obj.find(key);
  // The pointer refers into obj, so it may be used only while the parsed document lives; the
  // readers below copy values out.
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

void readString(const Doc& obj, const char* key, std::string& out) {
  if (const Doc* v = field(obj, key)) {
    if (!v->is_string()) typeError(key, *v, "string");
    out = v->get<std::string>();
  }
}

// The range is checked before the cast, so a number that does not fit is an error and not a
// wrapped value. With a 32-bit Int, 2147483647 is accepted and 2147483648 refused. 1.0 is refused
// too: a float matches neither branch and fits stays false.
template <typename Int>
void readInt(const Doc& obj, const char* key, Int& out) {
  if (const Doc* v = field(obj, key)) {
    bool fits = false;
    if (v->is_number_unsigned()) {
      // Both sides are unsigned here, so 18446744073709551615 compares as itself and not as -1.
      fits = v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<Int>::max());
    } else if (v->is_number_integer()) {
      auto n = v->get<int64_t>();
      fits = n >= std::numeric_limits<Int>::min() && n <= std::numeric_limits<Int>::max();
    }
    if (!fits) typeError(key, *v, "integer");
    out = static_cast<Int>(v->get<int64_t>());
  }
}

const Doc* object(const Doc& obj, const char* key) {
  const Doc* v = field(obj, key);
  if (v != nullptr && !v->is_object()) typeError(key, *v, "object");
  return v;
}

// Reads the fields the rules need and ignores other keys. A missing key leaves the field at its
// starting value, so it is the rules in ValidateReportPayload, not this decoder, that refuse an
// incomplete document.
PayloadSubset decodeSubset(std::string_view payload) {
  PayloadSubset s;
  // The stored file may have been edited; a deep one is refused before any tree.
  if (!core::jsonDepthWithin(payload)) {
    throw std::runtime_error(fmt::format("nested deeper than {} levels", core::kMaxJSONDepth));
  }
  const Doc doc = Doc::parse(payload);
  // A document that is just null gives an empty subset, which the clientRunId rule then refuses.
  if (doc.is_null()) return s;
  if (!doc.is_object()) typeError("report", doc, "object");
  readString(doc, "clientRunId", s.ClientRunID);
  if (const Doc* m = object(doc, "model")) {
    readString(*m, "source", s.ModelSource);
    readString(*m, "revision", s.ModelRevision);
    readString(*m, "localPathHash", s.LocalPathHash);
  }
  if (const Doc* e = object(doc, "engine")) readString(*e, "version", s.EngineVersion);
  // Reproducibility starts with schema version 1. Without this reset, a document that lacks
  // protocolSchemaVersion would be judged as version 1 instead of 0.
  s.Repro.ProtocolSchemaVersion = 0;
  if (const Doc* p = object(doc, "reproducibility")) {
    readInt(*p, "protocolSchemaVersion", s.Repro.ProtocolSchemaVersion);
    readInt(*p, "workloadSeed", s.Repro.WorkloadSeed);
    readString(*p, "corpusVersion", s.Repro.CorpusVersion);
    readString(*p, "corpusSha256", s.Repro.CorpusSHA256);
    readString(*p, "requestProtocol", s.Repro.RequestProtocol);
    readString(*p, "generatorVersion", s.Repro.GeneratorVersion);
    readString(*p, "promptTraceSha256", s.Repro.PromptTraceSHA256);
    readString(*p, "modelContentSha256", s.Repro.ModelContentSHA256);
    readString(*p, "engineBinarySha256", s.Repro.EngineBinarySHA256);
  }
  if (const Doc* raw = object(doc, "rawMetadata")) {
    readString(*raw, "measurementEligibility", s.Eligibility);
    readString(*raw, "measurementProvenance", s.Provenance);
    if (const Doc* metrics = object(*raw, "benchmarkMetrics")) {
      result::from_json(nlohmann::ordered_json(*metrics), s.Metrics);
    }
    if (const Doc* rp = object(*raw, "reproducibility")) {
      readString(*rp, "engineBinaryCoverage", s.EngineBinaryCoverage);
      readString(*rp, "modelRevisionCoverage", s.ModelRevisionCoverage);
      readString(*rp, "modelContentCoverage", s.ModelContentCoverage);
      readString(*rp, "modelManifestVersion", s.ModelManifestVersion);
      readInt(*rp, "modelContentFileCount", s.ModelContentFileCount);
    }
  }
  return s;
}

}  // namespace

// Applies the rules in order and reports the first one broken. A payload that cannot be decoded
// gives an error from errorf, a broken rule one from terminalError; a new rule has to keep to that
// split.
core::Status ValidateReportPayload(std::string_view payload) {
  PayloadSubset s;
  try {
    s = decodeSubset(payload);
  } catch (const std::exception& e) {
    return core::fail(core::errorf("decode persisted Korvanta report payload: {}", e.what()));
  }
  if (core::trim(s.ClientRunID).empty()) {
    return core::fail(terminalError("persisted Korvanta report payload is missing clientRunId"));
  }
  // One of the three marks is enough: even if the eligibility text says otherwise, a set flag in
  // the metrics still refuses the document.
  if (s.Eligibility == "UNRANKED_ESTIMATED_TOKENS" || s.Metrics.InputTokensEstimated ||
      s.Metrics.OutputTokensEstimated) {
    return core::fail(terminalError(
        "Korvanta upload refuses persisted reports with estimated token measurements"));
  }
  if (core::trim(s.EngineVersion).empty()) {
    return core::fail(terminalError("Korvanta upload requires a captured nonblank engine version"));
  }
  // A failure keeps its message but is wrapped anew as a terminalError, like the other rules.
  if (auto st = validateSubmissionMetadata(s.Provenance, s.ModelSource, s.ModelRevision, s.Metrics,
                                           s.Repro);
      !st) {
    return core::fail(terminalError(st.error().message()));
  }
  // The source matches in any case, the hash only exactly: with modelContentSha256 "ab12",
  // localPathHash must be "sha256:ab12". Other sources skip this rule.
  if (core::equalFold(s.ModelSource, "LOCAL") &&
      s.LocalPathHash != "sha256:" + s.Repro.ModelContentSHA256) {
    return core::fail(terminalError(
        "Korvanta upload requires LOCAL model.localPathHash to equal sha256:modelContentSha256"));
  }
  // All five conditions must hold. A missing file count stays 0 and is refused here, so a manifest
  // that covers no files cannot pass.
  if (s.ModelManifestVersion != result::kContentManifestVersion || s.ModelContentFileCount <= 0 ||
      s.ModelRevisionCoverage != kModelRevisionCoverage ||
      s.ModelContentCoverage != kModelContentCoverage ||
      s.EngineBinaryCoverage != result::kBinaryCoverageFullFile) {
    return core::fail(terminalError(
        "Korvanta upload requires complete local model and engine provenance coverage"));
  }
  return {};
}

}  // namespace korvanta::report
