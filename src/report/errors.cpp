#include "report/errors.h"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/json_bounds.h"
#include "core/strings.h"

namespace korvanta::report {
namespace {

constexpr std::string_view kRedactedSecret = "[REDACTED_SECRET]";

// The body's "error" field when it is a JSON object with a text there.
std::string errorCode(std::string_view body) {
  if (!core::jsonDepthWithin(body)) return "";
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return "";
  auto it = j.find("error");
  if (it == j.end() || !it->is_string()) return "";
  return core::trim(it->get<std::string>());
}

// One UTF-8 sequence at s[i]: its length and code point, or 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    r = ((c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

int monthIndex(std::string_view m) {
  static constexpr std::array<std::string_view, 12> months = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (size_t i = 0; i < months.size(); ++i) {
    if (months[i] == m) return static_cast<int>(i);
  }
  return -1;
}

bool shortDay(std::string_view d) {
  for (std::string_view n : {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}) {
    if (n == d) return true;
  }
  return false;
}

bool longDay(std::string_view d) {
  for (std::string_view n :
       {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"}) {
    if (n == d) return true;
  }
  return false;
}

// A fixed number of decimal digits.
std::optional<int> digits(std::string_view s, size_t n) {
  if (s.size() != n) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "08:49:37"
bool clock(std::string_view s, std::tm& tm) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  auto h = digits(s.substr(0, 2), 2), m = digits(s.substr(3, 2), 2),
       sec = digits(s.substr(6, 2), 2);
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return false;
  tm.tm_hour = *h;
  tm.tm_min = *m;
  tm.tm_sec = *sec;
  return true;
}

std::optional<core::SystemTime> toTime(std::tm tm, int day, int month, int year) {
  static constexpr std::array<int, 12> days = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 0 || day < 1 || day > days[month]) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 1 && day == 29 && !leap) return std::nullopt;
  tm.tm_mday = day;
  tm.tm_mon = month;
  tm.tm_year = year - 1900;
  time_t t = ::timegm(&tm);
  return std::chrono::system_clock::from_time_t(t);
}

bool gmt(std::string_view zone) { return zone == "GMT" || zone == "UTC"; }

}  // namespace

std::string HTTPStatusError::text() const {
  return fmt::format("korvanta {} failed with status {}: {}", Path, Status, Message);
}

core::Error terminalError(std::string message) {
  return core::Error(std::move(message)).withPayload(terminalUploadError{});
}

core::Error ambiguousError(const core::Error& cause) {
  return core::Error("Korvanta upload outcome is ambiguous and must remain retryable: " +
                     cause.message())
      .withCause(cause)
      .withPayload(ambiguousUploadError{});
}

core::Error retryWaitErrorOf(const core::Error& statusErr, const core::Error& contextErr) {
  const HTTPStatusError* status = core::as<HTTPStatusError>(statusErr);
  retryWaitError payload{status ? *status : HTTPStatusError{}, contextErr};
  // The chain runs through the status error to the context's error, so that
  // callers find either one.
  core::Error chain = statusErr.withCause(contextErr);
  return core::Error(fmt::format("{} while honoring server Retry-After: {}", contextErr.message(),
                                 statusErr.message()))
      .withCause(chain)
      .withPayload(std::move(payload));
}

bool isTerminalUploadError(const core::Error& err) {
  return core::as<terminalUploadError>(err) != nullptr;
}

bool isAmbiguousUploadError(const core::Error& err) {
  return core::as<ambiguousUploadError>(err) != nullptr;
}

std::string statusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string quoteASCII(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    i += n;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

std::optional<core::SystemTime> parseHTTPDate(std::string_view text) {
  std::tm tm{};
  auto parts = core::fields(text);
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (parts.size() == 6 && parts[0].size() == 4 && parts[0].back() == ',' &&
      shortDay(std::string_view(parts[0]).substr(0, 3))) {
    auto day = digits(parts[1], 2);
    auto year = digits(parts[3], 4);
    if (day && year && clock(parts[4], tm) && parts[5] == "GMT") {
      return toTime(tm, *day, monthIndex(parts[2]), *year);
    }
    return std::nullopt;
  }
  // "Sunday, 06-Nov-94 08:49:37 GMT"
  if (parts.size() == 4 && parts[0].size() > 1 && parts[0].back() == ',' &&
      longDay(std::string_view(parts[0]).substr(0, parts[0].size() - 1))) {
    auto dmy = core::split(parts[1], "-");
    if (dmy.size() != 3) return std::nullopt;
    auto day = digits(dmy[0], 2);
    auto yy = digits(dmy[2], 2);
    if (day && yy && clock(parts[2], tm) && gmt(parts[3])) {
      // Two-digit years: 69-99 are 1969-1999, 00-68 are 2000-2068.
      return toTime(tm, *day, monthIndex(dmy[1]), *yy >= 69 ? 1900 + *yy : 2000 + *yy);
    }
    return std::nullopt;
  }
  // "Sun Nov  6 08:49:37 1994"
  if (parts.size() == 5 && shortDay(parts[0])) {
    auto day = parts[2].size() == 1 ? digits(parts[2], 1) : digits(parts[2], 2);
    auto year = digits(parts[4], 4);
    if (day && year && clock(parts[3], tm)) return toTime(tm, *day, monthIndex(parts[1]), *year);
  }
  return std::nullopt;
}

std::chrono::nanoseconds parseRetryAfter(std::string_view header, core::SystemTime now) {
  auto h = core::trimView(header);
  if (h.empty()) return std::chrono::nanoseconds(0);
  if (auto n = core::parseInt(h)) {
    if (*n >= std::numeric_limits<int32_t>::min() && *n <= std::numeric_limits<int32_t>::max()) {
      return *n > 0 ? std::chrono::seconds(*n) : std::chrono::seconds(0);
    }
  }
  if (auto t = parseHTTPDate(h); t && *t > now) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*t - now);
  }
  return std::chrono::nanoseconds(0);
}

HTTPStatusError makeHTTPStatusError(std::string_view path, int statusCode, std::string_view body,
                                    std::string_view retryAfter, core::SystemTime now,
                                    std::initializer_list<std::string_view> secrets) {
  HTTPStatusError e;
  e.Path = std::string(path);
  const std::string text = statusText(statusCode);
  e.Status = text.empty() ? std::to_string(statusCode) : std::to_string(statusCode) + " " + text;
  e.StatusCode = statusCode;
  e.Code = errorCode(body);
  std::string message = core::trim(body);
  for (auto secret : secrets) {
    if (!core::trimView(secret).empty()) {
      message = core::replaceAll(message, secret, kRedactedSecret);
    }
  }
  auto quoted = quoteASCII(message);
  e.Message = quoted.substr(1, quoted.size() - 2);
  e.RetryAfter = parseRetryAfter(retryAfter, now);
  return e;
}

core::Error newHTTPStatusError(std::string_view path, int statusCode, std::string_view body,
                               std::string_view retryAfter, core::SystemTime now,
                               std::initializer_list<std::string_view> secrets) {
  auto e = makeHTTPStatusError(path, statusCode, body, retryAfter, now, secrets);
  auto text = e.text();
  return core::Error(std::move(text)).withPayload(std::move(e));
}

}  // namespace korvanta::report
