// The results-service client: guest keys and report uploads. It guards against
// its own failures: a report is checked again on the exact bytes sent, every
// request carries the SHA-256 of its body (the service detects corruption and
// de-duplicates by it), answers are size-limited and strictly decoded, and every
// failure is classified (report/errors.h) so that no report is lost or sent
// twice by mistake. Requests may carry a time-based client code by which the
// service recognises the client build.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/time.h"
#include "report/errors.h"
#include "report/report.h"

namespace korvanta::report {

inline constexpr std::string_view kGuestKeysPath = "/api/v1/guest-keys";
inline constexpr std::string_view kReportsPath = "/api/v1/reports";
inline constexpr size_t kMaxReportPayloadBytes = 2u << 20;
inline constexpr size_t kMaxSuccessBodyBytes = 64u << 10;
inline constexpr size_t kMaxErrorBodyBytes = 4096;
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36";

using SendFunc = std::function<core::Result<core::http::Response>(const core::Context&,
                                                                  const core::http::Request&)>;

struct HTTPClient {
  std::chrono::milliseconds Timeout{30000};
  SendFunc Send;  // empty: core::http::send
};

struct SubmitResponse {
  std::string ReportID;
  std::string Status;
};

// A plain value; concurrent calls are safe when Send is.
struct Client {
  // The results service; empty means the build's default.
  std::string BaseURL;
  // Base32 TOTP secret; empty means no client code is sent.
  std::string ClientSecret;
  HTTPClient HTTP;
  // Empty: the system clock.
  std::function<core::SystemTime()> Clock;
  // Waits d unless ctx ends first (then returns false). Empty: ctx.waitFor.
  std::function<bool(const core::Context&, std::chrono::nanoseconds)> Sleep;
  // A line for the user when the client is about to keep them waiting (a
  // Retry-After); empty: nothing is said.
  std::function<void(std::string_view)> Say;

  core::Result<std::string> CreateGuestKey(const core::Context& ctx,
                                           std::string_view intendedUse) const;
  core::Result<SubmitResponse> SubmitReport(const core::Context& ctx, std::string_view apiKey,
                                            const Report& report) const;
  // payload: the document exactly as it is sent (callers may have stored it).
  core::Result<SubmitResponse> SubmitReportBytes(const core::Context& ctx, std::string_view apiKey,
                                                 std::string_view payload) const;
};

// The results service used when no address is configured (a build setting).
std::string defaultBaseURL();
// The secret of the build's own client credential; empty when the build has none.
std::string builtInClientSecret();

// The trimmed base URL without trailing "/": https, or http for a numeric
// loopback address only.
core::Result<std::string> validatedBaseURL(std::string_view baseURL);
core::Result<std::string> normalizeAPIKey(std::string_view key);

// The six-digit RFC 6238 code (HMAC-SHA-1, 30-second steps) for a base32 secret.
core::Result<std::string> TOTP(std::string_view secret, core::SystemTime t);
// Unscrambles a hex-encoded credential by XOR with the passphrase (the build's
// own when empty); invalid hex gives "".
std::string DecodeTOTPSecret(std::string_view hexText, std::string_view passphrase);

// One JSON value and nothing after it but white space, read from at most 64 KiB.
core::Result<nlohmann::json> decodeBoundedJSONResponse(std::string_view body);

}  // namespace korvanta::report
