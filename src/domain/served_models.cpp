/*
 * Reads two kinds of server answer: a JSON model list and a plain-text metrics page. The JSON
 * reader is strict and turns a wrong shape into an error, while the metrics reader passes over
 * lines it can't use.
 */
#include "domain/served_models.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/escape.h"
#include "core/json_bounds.h"
#include "core/strings.h"

namespace korvanta::domain {

core::Result<std::vector<std::string>> decodeServedModels(std::string_view body) {
  // Runs before the parser, so a body nested too deeply is refused without building a document
  // from it.
  if (auto st = core::checkJSONDepth(body); !st) return core::fail(st.error());
  try {
    const auto doc = nlohmann::json::parse(body);
    std::vector<std::string> ids;
    if (doc.is_null()) return ids;
    // The shape errors thrown here and the parser's own end in the same handler below, so callers
    // see a failed result and not an exception.
    if (!doc.is_object()) throw std::runtime_error("expected a JSON object");
    const auto data = doc.find("data");
    if (data == doc.end() || data->is_null()) return ids;
    if (!data->is_array()) throw std::runtime_error("\"data\" is not a list");
    for (const auto& item : *data) {
      if (item.is_null()) continue;
      if (!item.is_object()) throw std::runtime_error("model entry is not an object");
      const auto id = item.find("id");
      if (id == item.end() || id->is_null()) continue;
      if (!id->is_string()) throw std::runtime_error("model \"id\" is not a string");
      if (std::string t = core::trim(id->get<std::string>()); !t.empty()) {
        ids.push_back(std::move(t));
      }
    }
    return ids;
  } catch (const std::exception& e) {
    // The parser quotes the bytes it stopped at, and they are the server's.
    return core::fail(core::Error(core::escapeControl(e.what())));
  }
}

std::map<std::string, double> sumMetricSamples(std::string_view text) {
  std::map<std::string, double> out;
  for (const std::string& raw : core::split(text, "\n")) {
    std::string_view line = core::trimView(raw);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> parts = core::fields(line);
    if (parts.size() < 2) continue;
    auto value = core::parseDouble(parts.back());
    if (!value) continue;
    // Cutting at the brace drops the labels, so x{a="1"} 2 and x{a="2"} 3 add up to 5 under x; a
    // name without a brace is kept whole.
    out[parts.front().substr(0, parts.front().find('{'))] += *value;
  }
  return out;
}

}  // namespace korvanta::domain
