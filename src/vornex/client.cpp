/*
 * Fetches the models on offer from the Vornex GraphQL endpoint and returns those marked as
 * available. Client::Models posts the body from modelsRequestBody, checks transport, status and
 * size in that order, then hands the text to decodePayload, which collects models and reported
 * errors side by side. A non-empty error list fails the call even when models came with it;
 * otherwise the models are filtered once more on this side.
 */
#include "vornex/client.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "core/json_bounds.h"
#include "core/strings.h"
#include "settings/settings.h"
#include "vornex/detail.h"

namespace korvanta::vornex {

// The item fields must match the keys decodeModel reads. A field removed here raises no error
// there: its member just keeps its default, and Models filters on name, isAvailable and
// daiAvailable.
const std::string_view kModelsQuery =
    "query Models($pagination: PaginationInput, $filter: ModelFilterInput) {\n"
    "  models(pagination: $pagination, filter: $filter) {\n"
    "    items { id name provider type inputTokenPrice outputTokenPrice cachedReadPrice "
    "usageCount isAvailable daiAvailable }\n"
    "    totalItems totalPages currentPage\n"
    "  }\n"
    "}";

namespace {

using nlohmann::json;

constexpr auto kModelsTimeout = std::chrono::seconds(15);
constexpr size_t kErrorBodyBytes = 4096;

// Field readers with the usual decoding rules: null leaves the zero value, a
// value of another type is an error, unknown keys are ignored.
core::Status readString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return core::fail(detail::jsonTypeError(*it, key, "string"));
  out = it->get<std::string>();
  return {};
}

core::Status readDouble(const json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number()) return core::fail(detail::jsonTypeError(*it, key, "float64"));
  out = it->get<double>();
  return {};
}

core::Status readBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return core::fail(detail::jsonTypeError(*it, key, "bool"));
  out = it->get<bool>();
  return {};
}

core::Status readInt(const json& obj, const char* key, int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return core::fail(detail::jsonTypeError(*it, key, "int"));
  // Unsigned values are clamped to the long long maximum before the cast. Without that,
  // 18446744073709551615 would turn into -1 and pass the range check; clamped, it is above the int
  // maximum and is refused.
  long long v = it->is_number_unsigned()
                    ? static_cast<long long>(std::min<unsigned long long>(
                          it->get<unsigned long long>(),
                          static_cast<unsigned long long>(std::numeric_limits<long long>::max())))
                    : it->get<long long>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return core::fail(detail::jsonTypeError(*it, key, "int"));
  }
  out = static_cast<int>(v);
  return {};
}

// The object under key, or nullptr when absent or null.
core::Result<const json*> child(const json& obj, const char* key, bool array) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (array ? !it->is_array() : !it->is_object()) {
    return core::fail(detail::jsonTypeError(*it, key, array ? "array" : "object"));
  }
  return &*it;
}

core::Result<Model> decodeModel(const json& v) {
  Model m;
  if (v.is_null()) return m;
  if (!v.is_object()) return core::fail(detail::jsonTypeError(v, "items", "Model"));
  // Every reader runs while the list is built, left to right, even after one has failed; the loop
  // then returns the first error in that order.
  for (auto st :
       {readString(v, "id", m.ID), readString(v, "name", m.Name),
        readString(v, "provider", m.Provider), readString(v, "type", m.Type),
        readDouble(v, "inputTokenPrice", m.InputTokenPrice),
        readDouble(v, "outputTokenPrice", m.OutputTokenPrice),
        readDouble(v, "cachedReadPrice", m.CachedReadPrice),
        readString(v, "usageCount", m.UsageCount), readBool(v, "isAvailable", m.IsAvailable),
        readInt(v, "daiAvailable", m.DAIAvailable)}) {
    if (!st) return core::fail(st.error());
  }
  return m;
}

struct Payload {
  std::vector<Model> items;
  std::vector<std::string> errors;
};

// A missing or null data, models or items leaves the model list empty and is not an error, while a
// wrong type at any of these levels is.
core::Result<Payload> decodePayload(std::string_view body) {
  if (auto st = core::checkJSONDepth(body); !st) return core::fail(st.error());
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return core::fail(core::Error(e.what()));
  }
  Payload p;
  if (doc.is_null()) return p;
  if (!doc.is_object()) return core::fail(detail::jsonTypeError(doc, "response", "object"));
  auto data = child(doc, "data", false);
  if (!data) return core::fail(data.error());
  if (*data) {
    auto models = child(**data, "models", false);
    if (!models) return core::fail(models.error());
    if (*models) {
      auto items = child(**models, "items", true);
      if (!items) return core::fail(items.error());
      if (*items) {
        for (const auto& item : **items) {
          auto m = decodeModel(item);
          if (!m) return core::fail(m.error());
          p.items.push_back(std::move(*m));
        }
      }
    }
  }
  auto errors = child(doc, "errors", true);
  if (!errors) return core::fail(errors.error());
  if (*errors) {
    for (const auto& e : **errors) {
      std::string message;
      if (!e.is_null()) {
        if (!e.is_object()) return core::fail(detail::jsonTypeError(e, "errors", "object"));
        if (auto st = readString(e, "message", message); !st) return core::fail(st.error());
      }
      // An entry that is null or has no message still adds an empty string, so the list stays
      // non-empty and Models reports a failure.
      p.errors.push_back(std::move(message));
    }
  }
  return p;
}

}  // namespace

// Ordered JSON keeps the keys as written, query before variables. Nested pairs become objects: the
// pagination part is sent as {"page":1,"pageSize":100}, and only that page is requested.
std::string modelsRequestBody() {
  nlohmann::ordered_json body = {
      {"query", kModelsQuery},
      {"variables",
       {{"pagination", {{"page", 1}, {"pageSize", 100}}},
        {"filter", {{"daiAvailable", 1}, {"isAvailable", true}}}}},
  };
  return body.dump();
}

core::Result<std::vector<Model>> Client::Models(const core::Context& ctx) const {
  std::string url =
      ModelsURL.empty() ? std::string(settings::buildDefaults().vornModelsURL) : ModelsURL;
  if (url.empty()) return core::fail(core::Error(std::string(kModelsAddressUnset)));
  // The type needs its namespace here because the member HTTPClient hides it inside Client.
  vornex::HTTPClient fallback;
  fallback.Timeout = kModelsTimeout;
  const vornex::HTTPClient& client = HTTPClient ? *HTTPClient : fallback;

  core::http::Request req;
  req.method = "POST";
  req.url = url;
  // dump throws when a string is not valid UTF-8; the catch turns that into an ordinary error
  // result.
  try {
    req.body = modelsRequestBody();
  } catch (const nlohmann::json::exception& e) {
    return core::fail(core::wrap(core::Error(e.what()), "create Vornex model request"));
  }
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "korvanta-vornex"}};
  req.maxBody = kMaxModelsBody;
  // An oversized body comes back cut and flagged instead of failing the send, so the status is
  // examined first and a huge error page is still reported by its status.
  req.truncate = true;

  auto resp = client.send(ctx, req);
  if (!resp) return core::fail(core::wrap(resp.error(), "fetch Vornex models from {}", url));
  if (resp->status < 200 || resp->status > 299) {
    std::string_view head = resp->body;
    // Cuts before trimming, so at most 4096 bytes of the body reach the message.
    head = head.substr(0, std::min(head.size(), kErrorBodyBytes));
    return core::fail(core::errorf("Vornex model API returned {}: {}",
                                   detail::displayText(resp->statusText),
                                   detail::displayText(core::trim(head))));
  }
  if (resp->truncated) {
    return core::fail(core::wrap(core::errorf("response body larger than {} bytes", kMaxModelsBody),
                                 "decode Vornex model response"));
  }
  auto payload = decodePayload(resp->body);
  if (!payload) return core::fail(core::wrap(payload.error(), "decode Vornex model response"));
  if (!payload->errors.empty()) {
    return core::fail(
        core::errorf("Vornex model API: {}", detail::displayText(payload->errors.front())));
  }
  std::vector<Model> out;
  for (auto& m : payload->items) {
    // Repeats the filter sent with the request, so the result doesn't depend on the server
    // applying it. daiAvailable must be exactly 1: an entry with 2 is dropped, as is one with a
    // blank name.
    if (m.IsAvailable && m.DAIAvailable == 1 && !core::trim(m.Name).empty()) {
      out.push_back(std::move(m));
    }
  }
  return out;
}

}  // namespace korvanta::vornex
