// How an upload failed, so that callers keep or discard a stored report
// correctly: terminal (will never be accepted as sent: discard or fix it),
// ambiguous (the service may already hold it: keep the exact bytes and send them
// again), or a plain HTTP refusal (read its status).
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace korvanta::report {

// The service's code for a client code (TOTP) it does not accept.
inline constexpr std::string_view kInvalidClientCode = "invalid_client_code";

// A non-2xx answer of the results service.
struct HTTPStatusError {
  std::string Path;
  std::string Status;  // "401 Unauthorized", or "499" for a code without a standard text
  int StatusCode = 0;
  std::string Code;     // the body's machine-readable "error" field, trimmed
  std::string Message;  // the body, secrets redacted, escaped to printable ASCII
  std::chrono::nanoseconds RetryAfter{0};

  // "korvanta PATH failed with status STATUS: MESSAGE"
  std::string text() const;
};

// Payloads that mark the other two kinds.
struct terminalUploadError {};
struct ambiguousUploadError {};
// The context ended while waiting out a Retry-After. The error's cause chain
// holds both the status error and the context's error.
struct retryWaitError {
  HTTPStatusError Status;
  core::Error ContextErr;
};

core::Error terminalError(std::string message);
// "Korvanta upload outcome is ambiguous and must remain retryable: CAUSE"
core::Error ambiguousError(const core::Error& cause);
core::Error retryWaitErrorOf(const core::Error& statusErr, const core::Error& contextErr);

bool isTerminalUploadError(const core::Error& err);
bool isAmbiguousUploadError(const core::Error& err);
// The service refused the API key itself (401). A 401 "invalid_client_code" is
// a clock or build problem of the client code, never a reason to touch a key.
bool isKeyRefused(const core::Error& err);

// Builds the error of a non-2xx answer: the body trimmed, every non-blank secret
// replaced by "[REDACTED_SECRET]", escaped as an ASCII string literal without
// its quotes; the Retry-After header read relative to now.
core::Error newHTTPStatusError(std::string_view path, int statusCode, std::string_view body,
                               std::string_view retryAfter, core::SystemTime now,
                               std::initializer_list<std::string_view> secrets);
HTTPStatusError makeHTTPStatusError(std::string_view path, int statusCode, std::string_view body,
                                    std::string_view retryAfter, core::SystemTime now,
                                    std::initializer_list<std::string_view> secrets);

// Seconds as a 32-bit decimal integer, or an HTTP date in any of its three
// forms; 0 for anything else, for the past, and for no header.
std::chrono::nanoseconds parseRetryAfter(std::string_view header, core::SystemTime now);
// The three HTTP/1.1 date forms (fixed-length GMT, RFC 850, asctime).
std::optional<core::SystemTime> parseHTTPDate(std::string_view text);

}  // namespace korvanta::report
