// What the hub queries, the community list and the registry refresh share: the
// bounded request, the tolerant reading of hub answers, the repository ids
// refused with one warning, and the hub queries the refresh is made of. Not
// part of the package's interface.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "models/model.h"

namespace korvanta::models::detail {

using nlohmann::json;

inline constexpr size_t kMaxHubBody = 16u << 20;
// The most models one listing contributes: hub listings are a few dozen
// entries, and a hostile one with a hundred thousand would otherwise go into
// models.yaml and slow every later command.
inline constexpr size_t kMaxModelsPerListing = 1000;

// The answer body as JSON; an answer nested deeper than any real one is
// refused with the same exception type as the other decoding errors, so every
// call site refuses it the same way.
json parseAnswer(const std::string& body);
// parseAnswer with its exception as an error.
core::Result<json> parseJSON(const std::string& body);

// Repository ids the hubs gave that are not owner/name, kept for one warning.
class SkippedIDs {
 public:
  // Whether id may be used; an invalid one is remembered.
  bool accept(const std::string& id);
  void warn(std::ostream& err, std::string_view where);

 private:
  std::mutex mu_;
  std::vector<std::string> ids_;
};

std::string trimSlash(std::string_view s);
std::string url(std::string_view base, std::string_view path,
                const std::map<std::string, std::string>& query = {});
// A GET that accepts JSON, bounded in time and size; the token, when given,
// as a bearer token.
core::Result<core::http::Response> get(const core::Context& ctx, const std::string& u,
                                       std::chrono::milliseconds timeout,
                                       const std::string& token = "");

// Tolerant field reads: absent or null fields are zero values; a field of the
// wrong type is a decoding error (thrown as json::type_error).
std::string str(const json& j, const char* key);
double num(const json& j, const char* key);
const json& field(const json& j, const char* key);

// The publishers whose recent models the refresh gathers, under their names
// on each hub; a ModelScope mirror's models are not the publisher's own.
struct OrganizationSource {
  std::string_view Name;
  std::string_view HuggingFaceOwner;
  std::string_view ModelScopeOwner;
  bool ModelScopeMirror = false;
};

// The hub queries of the refresh. Popular text and vision models of each hub:
core::Result<std::vector<Model>> popularHuggingFace(const core::Context& ctx, const HubOptions& o,
                                                    SkippedIDs& skipped);
core::Result<std::vector<Model>> popularModelScope(const core::Context& ctx, const HubOptions& o,
                                                   SkippedIDs& skipped);
// One repository's entry, from Hugging Face, else ModelScope.
core::Result<Model> modelDetails(const core::Context& ctx, const HubOptions& o,
                                 std::string_view repo);
// The models one organization publishes; query failures give no models.
std::vector<Model> organizationModels(const core::Context& ctx, const HubOptions& o,
                                      const OrganizationSource& org, SkippedIDs& skipped);

}  // namespace korvanta::models::detail
