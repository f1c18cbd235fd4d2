// The model list an OpenAI-compatible server answers on /v1/models: readiness
// waits for it, the connector's wait and the dashboard read which model is
// served from it. One reading, so that all three agree on what is served.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanta::domain {

// The trimmed, non-empty ids of a {"data": [{"id": ...}]} document, in order.
// Absent or null parts count as empty; parts of the wrong type, malformed JSON
// and nesting deeper than any real answer are errors.
core::Result<std::vector<std::string>> decodeServedModels(std::string_view body);

// The samples of a Prometheus text page (the server's /metrics), summed per
// metric name with its labels dropped; comments and lines without a number are
// skipped.
std::map<std::string, double> sumMetricSamples(std::string_view text);

}  // namespace korvanta::domain
