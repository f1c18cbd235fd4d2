// HTTP client over libcurl: a total timeout per request, redirects only when
// asked, bounded body reads, streaming callbacks, bound to a Context.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace korvanta::core::http {

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Whole request, connect to last byte. Zero = no limit (the Context still binds).
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{0};
  bool followRedirects = false;
  // Body bytes kept at most; more fails with "response body too large" unless
  // truncate is set, in which case the rest is dropped and truncated is reported.
  size_t maxBody = 8u << 20;
  bool truncate = false;
  // Streaming: when set, body bytes go here instead of Response::body. Return
  // false to abort the transfer (reported as "aborted by callback").
  std::function<bool(std::string_view)> onData;
  // Called once the final response's status and headers are in, before any body
  // byte: lets a streaming caller see the status first. Return false to abort.
  std::function<bool(const Response&)> onHeaders;
};

struct Response {
  int status = 0;
  std::string statusText;  // "404 Not Found" (code and reason, Go's resp.Status)
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  bool truncated = false;
  std::optional<std::string> header(std::string_view name) const;
};

// Causes of the transport errors below, for is().
const Error& ClientTimeout();      // "Client.Timeout exceeded"
const Error& BodyTooLarge();       // "response body too large"
const Error& AbortedByCallback();  // "aborted by callback"
// The request's own timeout or its Context's deadline ended it.
bool isTimeout(const Error& err);

// Transport failures (connection refused, timeout, cancelled, body too large).
// A response with any status code is not an error here. A timeout's message
// contains "Client.Timeout exceeded"; a cancelled one is caused by the
// Context's error.
Result<Response> send(const Context& ctx, const Request& req);

inline Result<Response> get(const Context& ctx, const std::string& url,
                            std::chrono::milliseconds timeout) {
  Request r;
  r.url = url;
  r.timeout = timeout;
  return send(ctx, r);
}

// Calls onLine for every line of a streamed body (without the trailing "\n" or
// "\r\n"); a line longer than maxLine fails the request. Return false to stop.
struct LineReader {
  explicit LineReader(size_t maxLine, std::function<bool(std::string_view)> onLine)
      : maxLine_(maxLine), onLine_(std::move(onLine)) {}
  // Feed a chunk; false when the callback stopped or a line was too long.
  bool feed(std::string_view chunk);
  // Delivers a last unterminated line.
  bool finish();
  bool tooLong() const { return tooLong_; }

 private:
  size_t maxLine_;
  std::function<bool(std::string_view)> onLine_;
  std::string pending_;
  bool tooLong_ = false;
};

// Whether url names this machine (localhost, 127.0.0.1, ::1). Such requests
// never go through a proxy; for any other host libcurl reads the usual proxy
// variables (http_proxy, NO_PROXY, ...) itself, so the program does not.
bool bypassesProxy(std::string_view url);

// Go url.QueryEscape ("a b" -> "a+b", "/" -> "%2F").
std::string queryEscape(std::string_view s);
// "k1=v1&k2=v2" with keys sorted alphabetically (Go's url.Values.Encode).
std::string encodeQuery(const std::map<std::string, std::string>& values);

// The standard reason phrase of a status code, "" when it has none.
std::string_view statusText(int code);

}  // namespace korvanta::core::http
