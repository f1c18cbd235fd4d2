/*
 * Turns a failed answer of the results service into an error whose payload type tells callers how
 * to treat the stored report, and recognises such errors again by looking for that payload. An
 * HTTP refusal starts in newHTTPStatusError, which has makeHTTPStatusError read the code, redact
 * the message and work out the wait, then attaches the result as payload. Date headers go from
 * parseRetryAfter through parseHTTPDate to toTime, and a text that fits no form ends as a wait of
 * zero. The functions share no mutable state, and the current time is passed in by the caller.
 */
#include "report/errors.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/json_bounds.h"
#include "core/strings.h"

namespace korvanta::report {
namespace {

constexpr std::string_view kRedactedSecret = "[REDACTED_SECRET]";

// The body's "error" field when it is a JSON object with a text there.
std::string errorCode(std::string_view body) {
  // The nesting check comes before the parser, so a body nested too deeply gives no code instead
  // of being parsed.
  if (!core::jsonDepthWithin(body)) return "";
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so leaves at the next test.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return "";
  auto it = j.find("error");
  if (it == j.end() || !it->is_string()) return "";
  return core::trim(it->get<std::string>());
}

// Matching is case-sensitive. The -1 for an unknown name is passed on unchecked by parseHTTPDate;
// toTime rejects it.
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
  // The exact length rules out signs and padding, and as callers ask for at most four digits, v
  // cannot overflow.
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
  // Second 60 is let through for leap seconds; timegm later carries it into the next minute, so
  // 23:59:60 becomes 00:00:00 of the following day.
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return false;
  tm.tm_hour = *h;
  tm.tm_min = *m;
  tm.tm_sec = *sec;
  return true;
}

std::optional<core::SystemTime> toTime(std::tm tm, int day, int month, int year) {
  static constexpr std::array<int, 12> days = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested first because -1 would index before the table. February has 29 days there,
  // so the leap-year test below must follow: 29 February passes for 2000 but not for 1900.
  if (month < 0 || day < 1 || day > days[month]) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 1 && day == 29 && !leap) return std::nullopt;
  tm.tm_mday = day;
  tm.tm_mon = month;
  tm.tm_year = year - 1900;
  // The clock counts nanoseconds from 1970, about 292 years either way; a year
  // outside that (a four-digit year can be 1094 or 9999) is clamped rather than
  // converted with an overflow.
  using std::chrono::duration_cast, std::chrono::seconds;
  // The margin of one second keeps both limits inside the clock's range when they are converted
  // back to its finer unit.
  constexpr time_t earliest =
      duration_cast<seconds>(core::SystemTime::min().time_since_epoch()).count() + 1;
  constexpr time_t latest =
      duration_cast<seconds>(core::SystemTime::max().time_since_epoch()).count() - 1;
  // timegm reads the fields as UTC, so the machine's time zone does not shift the result.
  return std::chrono::system_clock::from_time_t(std::clamp(::timegm(&tm), earliest, latest));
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
  // When statusErr carries no HTTPStatusError, the payload holds a default one with StatusCode 0.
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

bool isKeyRefused(const core::Error& err) {
  const auto* status = core::as<HTTPStatusError>(err);
  // A 401 whose body has no readable code has an empty Code and therefore counts as a refused key.
  return status != nullptr && status->StatusCode == 401 && status->Code != kInvalidClientCode;
}

bool isTerminalUploadError(const core::Error& err) {
  return core::as<terminalUploadError>(err) != nullptr;
}

bool isAmbiguousUploadError(const core::Error& err) {
  return core::as<ambiguousUploadError>(err) != nullptr;
}

// The number of fields and the weekday's spelling select one of three forms. The weekday is not
// compared with the date itself.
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
    // This form pads a one-digit day with a space, which the splitting drops, so "6" arrives with
    // one character and "16" with two.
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
    // A number outside 32 bits falls through to the date parser, which refuses it, so 4294967296
    // gives no wait. The largest accepted value, 2147483647 seconds, still fits in 64-bit
    // nanoseconds.
    if (*n >= std::numeric_limits<int32_t>::min() && *n <= std::numeric_limits<int32_t>::max()) {
      return *n > 0 ? std::chrono::seconds(*n) : std::chrono::seconds(0);
    }
  }
  // Only a date later than now gives a wait: 08:49:37 read at 08:49:07 on the same day gives 30
  // seconds.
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
  const std::string text(core::http::statusText(statusCode));
  e.Status = text.empty() ? std::to_string(statusCode) : std::to_string(statusCode) + " " + text;
  e.StatusCode = statusCode;
  e.Code = errorCode(body);
  std::string message = core::trim(body);
  for (auto secret : secrets) {
    // A blank secret is skipped, since replacing an empty or white-space text would damage the
    // message without hiding anything. Redaction has to precede the quoting below, because
    // escaping can change a secret's characters so that it no longer matches.
    if (!core::trimView(secret).empty()) {
      message = core::replaceAll(message, secret, kRedactedSecret);
    }
  }
  auto quoted = core::quoteASCII(message);
  // Drops the quote that quoteASCII puts at each end.
  e.Message = quoted.substr(1, quoted.size() - 2);
  e.RetryAfter = parseRetryAfter(retryAfter, now);
  return e;
}

core::Error newHTTPStatusError(std::string_view path, int statusCode, std::string_view body,
                               std::string_view retryAfter, core::SystemTime now,
                               std::initializer_list<std::string_view> secrets) {
  auto e = makeHTTPStatusError(path, statusCode, body, retryAfter, now, secrets);
  // The text is built before e is moved into the payload, as it reads e's fields.
  auto text = e.text();
  return core::Error(std::move(text)).withPayload(std::move(e));
}

}  // namespace korvanta::report
