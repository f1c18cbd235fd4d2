/*
 * Decodes the OpenRouter model list by hand, checking the type of each field it reads, and
 * converts per-token price strings into prices per million tokens. The text is checked for nesting
 * depth, parsed, then walked entry by entry. A missing or null list gives an empty result, while a
 * wrong type met in the walk discards the prices gathered so far.
 */
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/json_bounds.h"
#include "core/strings.h"
#include "pricing/pricing.h"

namespace korvanta::pricing {
namespace {

using nlohmann::json;

// A string field as a typed decoder reads it: absent or null is "", any other
// non-string is a decoding error.
core::Result<std::string> stringField(const json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return core::fail(core::errorf("decode openrouter models: {}.{} is {}, not a string", where,
                                   key, it->type_name()));
  }
  return it->get<std::string>();
}

// Scales a per-token price to a million tokens: "0.0000025" gives 2.5. Rounding to nine decimals
// removes the binary noise that the multiplication can leave.
core::Result<double> perMillion(const std::string& text, std::string_view id) {
  auto v = core::parseDouble(text);
  if (!v) {
    return core::fail(
        core::errorf("parse openrouter price {} of {}: invalid syntax", core::quote(text), id));
  }
  return std::round(*v * 1'000'000 * 1e9) / 1e9;
}

}  // namespace

core::Result<std::vector<Price>> DecodeOpenRouterPrices(
    std::string_view body, const std::map<std::string, std::string>& openRouterToModel,
    core::SystemTime now) {
  // Has to come before the parse, so that excessive nesting is refused before a tree is built from
  // it.
  if (auto st = core::checkJSONDepth(body); !st) {
    return core::fail(core::wrap(st.error(), "decode openrouter models"));
  }
  // With exceptions turned off, a syntax error shows up as a discarded value, tested next.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    return core::fail(core::Error("decode openrouter models: invalid JSON"));
  }
  std::vector<Price> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return core::fail(
        core::errorf("decode openrouter models: document is {}, not an object", doc.type_name()));
  }
  auto data = doc.find("data");
  if (data == doc.end() || data->is_null()) return out;
  if (!data->is_array()) {
    return core::fail(
        core::errorf("decode openrouter models: data is {}, not a list", data->type_name()));
  }
  for (const json& entry : *data) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) {
      return core::fail(
          core::errorf("decode openrouter models: entry is {}, not an object", entry.type_name()));
    }
    auto id = stringField(entry, "id", "data[]");
    if (!id) return core::fail(id.error());
    std::string prompt, completion;
    if (auto p = entry.find("pricing"); p != entry.end() && !p->is_null()) {
      if (!p->is_object()) {
        return core::fail(core::errorf("decode openrouter models: pricing of {} is not an object",
                                       core::quote(*id)));
      }
      auto pr = stringField(*p, "prompt", "pricing");
      if (!pr) return core::fail(pr.error());
      auto co = stringField(*p, "completion", "pricing");
      if (!co) return core::fail(co.error());
      prompt = std::move(*pr);
      completion = std::move(*co);
    }
    // Entries outside the registry are skipped only after their field types were checked, but
    // before their prices are parsed: a price of the wrong type fails the call for an unmapped
    // model too, an unparsable string does not.
    auto mapped = openRouterToModel.find(*id);
    if (mapped == openRouterToModel.end()) continue;
    auto in = perMillion(prompt, *id);
    if (!in) return core::fail(in.error());
    auto outPrice = perMillion(completion, *id);
    if (!outPrice) return core::fail(outPrice.error());
    out.push_back(Price{mapped->second, *id, *in, *outPrice, now});
  }
  return out;
}

}  // namespace korvanta::pricing
