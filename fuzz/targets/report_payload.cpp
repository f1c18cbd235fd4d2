// What the report code reads back from outside: a stored report document
// before it is sent again (the upload log may have been edited), the results
// service's answers and error bodies, and its Retry-After header.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "report/client.h"
#include "report/errors.h"
#include "report/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvanta;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)report::ValidateReportPayload(text);
  (void)report::decodeBoundedJSONResponse(text);
  const core::SystemTime now{std::chrono::seconds(1'765'000'000)};
  const auto header = text.substr(0, 64);
  (void)report::makeHTTPStatusError("/v1/benchmarks", 429, text, header, now, {"sk-secret"}).text();
  return 0;
}
