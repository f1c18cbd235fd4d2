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

// Answers are capped at what a real one of the requested size can be: a
// listed model takes one or two KiB (id, tags, counters, dates), so a listing
// of n entries gets n times kMaxBytesPerListedModel and some room; one
// repository's details (its files and the Spaces using it) get
// kMaxDetailsBody. A refresh holds a few dozen answers at once, and a hub
// that sends megabytes of nothing must not multiply into gigabytes.
inline constexpr size_t kMaxBytesPerListedModel = 8u << 10;
inline constexpr size_t kMaxDetailsBody = 2u << 20;
constexpr size_t listingBodyLimit(size_t entries) {
  return entries * kMaxBytesPerListedModel + (64u << 10);
}
// The entries each listing asks for, which also set its cap.
inline constexpr int kSearchHuggingFaceEntries = 20;
inline constexpr int kSearchModelScopeEntries = 100;
inline constexpr int kPopularHuggingFaceEntries = 50;
inline constexpr int kPopularModelScopeEntries = 100;
inline constexpr int kOrganizationHuggingFaceEntries = 15;
inline constexpr int kOrganizationModelScopeEntries = 30;
inline constexpr int kCommunityEntries = 200;
// The most models one listing contributes: hub listings are a few dozen
// entries, and a hostile one with a hundred thousand would otherwise go into
// models.yaml and slow every later command.
inline constexpr size_t kMaxModelsPerListing = 1000;
// The most values kept of one answer (see parseAnswer): real answers keep a
// few thousand at most.
inline constexpr size_t kMaxAnswerValues = 16384;
// Parameter counts beyond this (in billions) are not a model's, from a hub
// or from the community list.
inline constexpr double kMaxParamsB = 100000;

// The answer body as JSON, holding only the fields the hub readers look at
// (ids, tasks, sizes, names and the objects around them) and no list entry
// without any of them: what a hostile answer can make the tree cost is
// bounded by those fields, whatever else it carries. An answer nested deeper
// than any real one, or keeping more than kMaxAnswerValues values, is refused
// with the same exception type as the other decoding errors, so every call
// site refuses it the same way.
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
// A GET that accepts JSON, bounded in time and to maxBody bytes; the token,
// when given, as a bearer token.
core::Result<core::http::Response> get(const core::Context& ctx, const std::string& u,
                                       std::chrono::milliseconds timeout, size_t maxBody,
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
