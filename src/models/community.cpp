// The results service's community list: models others have measured, read
// with the same bounds as a hub answer.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "core/escape.h"
#include "core/http.h"
#include "domain/model_source.h"
#include "models/hub.h"
#include "models/hub_internal.h"

namespace korvanta::models {
namespace {

using detail::field;
using detail::json;
using detail::kCommunityEntries;
using detail::kMaxParamsB;
using detail::listingBodyLimit;
using detail::kMaxModelsPerListing;
using detail::num;
using detail::parseJSON;
using detail::SkippedIDs;
using detail::str;

// Community entries: beyond these the numbers are not a model's.
constexpr double kMaxCommunityContextLength = 1 << 27;

// A whole number that fits an int: absent or null is 0; a fraction or a value
// out of range is nullopt (casting it would be undefined).
std::optional<int> intField(const json& j, const char* key) {
  double v = num(j, key);
  if (!std::isfinite(v) || v != std::trunc(v) || v < std::numeric_limits<int>::min() ||
      v > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(v);
}

}  // namespace

core::Result<std::vector<Model>> FetchUnofficialModels(const core::Context& ctx,
                                                       std::string_view baseURL,
                                                       const HubOptions& o,
                                                       std::ostream* warnings) {
  std::string base(baseURL);
  if (!base.empty() && base.back() == '/') base.pop_back();
  core::http::Request req;
  req.url = base + "/api/v1/leaderboards/vlm?" +
            core::http::encodeQuery({{"size", std::to_string(kCommunityEntries)}});
  req.timeout = o.communityTimeout;
  req.maxBody = listingBodyLimit(kCommunityEntries);
  req.headers.emplace_back("Accept", "application/json");
  auto r = core::http::send(ctx, req);
  if (!r) return core::fail(r.error());
  if (r->status != 200) return core::fail(core::errorf("status code {}", r->status));
  return decodeCommunityModels(r->body, warnings);
}

core::Result<std::vector<Model>> decodeCommunityModels(const std::string& text,
                                                       std::ostream* warnings) {
  auto body = parseJSON(text);
  if (!body) return core::fail(body.error());
  std::vector<Model> out;
  try {
    const json& content = field(*body, "content");
    if (!content.is_null() && !content.is_array()) {
      return core::fail(core::Error("decode community models: content is not a list"));
    }
    std::set<std::string> seen;
    SkippedIDs skipped;
    size_t unbelievable = 0;
    if (content.is_array()) {
      for (const auto& item : content) {
        if (out.size() == kMaxModelsPerListing) break;
        std::string ref = str(item, "sourceRef");
        if (ref.empty()) ref = str(item, "huggingFaceRepo");
        // Read before any entry is skipped: a field of the wrong type fails
        // the whole answer, whatever the entry's id.
        const std::string name = str(item, "modelName");
        if (ref.empty() || !skipped.accept(ref)) continue;
        // An entry with numbers that cannot be true is invalid; it does not
        // take the reference from a later valid entry.
        auto contextLen = intField(item, "contextLength");
        const double params = num(item, "parameterCountBillions");
        if (!contextLen || *contextLen < 0 || *contextLen > kMaxCommunityContextLength ||
            !std::isfinite(params) || params < 0 || params > kMaxParamsB) {
          ++unbelievable;
          continue;
        }
        if (!seen.insert(ref).second) continue;
        Model m;
        m.ID = ref;
        m.Name = core::escapeControl(name);
        m.Publisher = "Community";
        m.Family = "custom";
        m.Official = false;
        m.Enabled = true;
        m.ParamsB = params;
        if (m.ParamsB == 0) m.ParamsB = GuessModelSpecs(ref).paramsB;
        m.ContextLen = *contextLen;
        if (domain::parseModelSourceFold(str(item, "modelSource")) ==
            domain::ModelSource::ModelScope) {
          m.ModelScopeID = ref;
        } else {
          m.HFRepo = ref;
        }
        out.push_back(std::move(m));
      }
    }
    if (warnings) {
      skipped.warn(*warnings, "community");
      if (unbelievable > 0) {
        *warnings << fmt::format(
            "[SYSTEM] Warning: skipped {} community model(s) with a negative, infinite or "
            "out-of-range parameter count or context length\n",
            unbelievable);
      }
    }
  } catch (const json::exception& e) {
    return core::fail(core::Error(e.what()));
  }
  return out;
}

}  // namespace korvanta::models
