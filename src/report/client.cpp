/*
 * Sends reports to the results service and fetches guest keys from it. SubmitReportBytes checks
 * key, size, payload, address and secret before the network is used, then makes at most two tries
 * with the same bytes. Each goes through submitOnce to Poster, which adds the headers, limits how
 * much of an answer is read and may repeat a request with the neighbouring time codes. Errors
 * carry the control flow: they record whether the service answered and whether it may have stored
 * the report, and that decides between stopping, waiting and trying again.
 */
#include "report/client.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "core/json_bounds.h"
#include "core/strings.h"
#include "report/validate.h"
#include "settings/settings.h"

namespace korvanta::report {
namespace {

using namespace std::chrono_literals;

// Compared with the code in a 401 answer to tell a rejected key from a rejected client code.
constexpr std::string_view kInvalidAPIKey = "invalid_api_key";

// Gives 64 lower-case hex digits. The buffer fits the largest digest the library knows, and len
// says how much of it was filled.
std::string sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Accepts literal addresses only: inet_pton looks up no names, so "localhost" gives false.
// Brackets are taken off first, which lets "[::1]" from a URL match.
bool numericLoopback(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned char buf[16];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static constexpr unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(buf, buf + 16, loopback)) return true;
    return std::equal(buf, buf + 12, mapped) && buf[12] == 127;
  }
  return false;
}

// Used in two places: such a status ends the repeats in Poster::post, and it makes a failed upload
// count as one that may have been stored.
bool retryableStatus(int code) { return code == 408 || code == 425 || code == 429 || code >= 500; }

// Where the end of the first JSON value in s is (after leading white space),
// npos when it never ends.
size_t firstValueEnd(std::string_view s, size_t i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i >= s.size()) return std::string_view::npos;
  // Returns the position just after the closing quote, or npos when the string is not closed.
  auto skipString = [&](size_t k) -> size_t {  // k at the opening quote
    for (++k; k < s.size(); ++k) {
      if (s[k] == '\\') {
        // Steps over the escaped character, so the quote in \" does not end the string.
        ++k;
      } else if (s[k] == '"') {
        return k + 1;
      }
    }
    return std::string_view::npos;
  };
  if (s[i] == '"') return skipString(i);
  if (s[i] == '{' || s[i] == '[') {
    // Both kinds of bracket share one counter, as only the end is wanted here. A mismatch such as
    // "{]" is cut out as a value of 2 characters and then refused by the parser.
    int depth = 0;
    for (size_t k = i; k < s.size(); ++k) {
      char c = s[k];
      if (c == '"') {
        k = skipString(k);
        if (k == std::string_view::npos) return k;
        // Makes up for the loop's own step. In {"a":1} the string starts at 1 and skipString gives
        // 4; k goes back to 3 and the loop moves it to 4, the colon.
        --k;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return k + 1;
      }
    }
    return std::string_view::npos;
  }
  // A number or a bare word runs to the next white space or JSON punctuation: in "12,3" it ends at
  // 2.
  size_t k = i;
  while (k < s.size() && !std::isspace(static_cast<unsigned char>(s[k])) &&
         std::string_view("{}[],:\"").find(s[k]) == std::string_view::npos) {
    ++k;
  }
  // A stray mark such as "}" counts as one character, so the end lies beyond the start and the
  // parser gets something to refuse.
  return k == i ? i + 1 : k;
}

// What the user sees of an answer that is no JSON at all (an HTML error page
// of a proxy, say): its opening, escaped, instead of the parser's own words.
constexpr size_t kShownAnswerBytes = 32;

// Escaping keeps control characters of a foreign answer out of the terminal, and the cut keeps the
// message to one short line.
core::Error notJSON(std::string_view text) {
  const std::string_view head = core::trimView(text).substr(0, kShownAnswerBytes);
  return core::errorf("the results service sent an answer that is not JSON (first bytes: {})",
                      core::quoteASCII(head));
}

// text: one value cut out of answer, which is what is shown when it is no JSON.
core::Result<nlohmann::json> parseJSON(std::string_view text, std::string_view answer) {
  // The service's answers are shallow; a deep one is refused before any tree.
  if (auto st = core::checkJSONDepth(text); !st) return core::fail(st.error());
  // The last argument turns exceptions off, so bad text comes back as a discarded value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return core::fail(notJSON(answer));
  return j;
}

// A response field that must be a text when present (null counts as absent).
core::Result<std::string> stringField(const nlohmann::json& j, const char* key) {
  // A missing field gives an empty text instead of an error. The callers' own checks then refuse
  // it: submitOnce wants a UUID and CreateGuestKey a usable key.
  if (j.is_null()) return std::string();
  if (!j.is_object()) {
    return core::fail(core::errorf("cannot decode {} into a response object", j.type_name()));
  }
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return core::fail(
        core::errorf("cannot decode {} into string field {}", it->type_name(), core::quote(key)));
  }
  return it->get<std::string>();
}

// Takes the form 8-4-4-4-12 with dashes at 8, 13, 18 and 23. Upper-case digits are refused, as the
// canonical form is lower case.
bool canonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// One answer, its body read up to the limit for its status class.
struct Answer {
  int status = 0;
  std::string body;
  std::string retryAfter;
};

// Performs the POST requests of one call. It keeps references to the client and the context, so
// both must outlive it.
class Poster {
 public:
  Poster(const Client& c, const core::Context& ctx) : c_(c), ctx_(ctx) {}

  core::SystemTime now() const { return c_.Clock ? c_.Clock() : std::chrono::system_clock::now(); }

  // postJSONBytes: one request, repeated with the neighbouring client codes
  // when the service rejects this one's clock step.
  core::Result<nlohmann::json> post(std::string_view path, std::string_view key,
                                    std::string_view body) const {
    auto base = validatedBaseURL(c_.BaseURL);
    if (!base) return core::fail(base.error());
    const std::string url = *base + std::string(path);
    // The time is taken once, so the shifts below are counted from the first code's time and not
    // from whenever the repeat is sent.
    const auto at = now();
    auto first = send(url, key, body, at);
    if (!first) return core::fail(first.error());
    if (first->status >= 200 && first->status < 300) return decodeBoundedJSONResponse(first->body);

    auto firstErr = statusError(path, *first, key);
    const auto* info = core::as<HTTPStatusError>(firstErr);
    // Other codes would only help when the service rejected this one, and without a secret no code
    // was sent at all. Any other failure goes back as it is.
    if (first->status != 401 || info->Code != kInvalidClientCode || !hasSecret()) {
      return core::fail(firstErr);
    }
    // The clocks of client and service may be one step apart.
    std::optional<core::Error> transportErr, invalidKeyErr;
    // If the first code was made for 12:00:10, the repeats use those for 11:59:40 and 12:00:40,
    // which covers a service clock behind or ahead by one step.
    for (auto shift : {-30s, 30s}) {
      auto again = send(url, key, body, at + shift);
      if (!again) {
        // Nothing was sent in this case, so it must not be counted as a transport failure with an
        // unknown outcome.
        if (core::as<ClientCodeFailure>(again.error())) return core::fail(again.error());
        // The loop goes on, because the other step may still be accepted; the first failure is
        // kept for the end.
        if (!transportErr) transportErr = again.error();
        continue;
      }
      if (again->status >= 200 && again->status < 300) {
        return decodeBoundedJSONResponse(again->body);
      }
      auto err = statusError(path, *again, key);
      // The service is busy or failing, so another code would not help. The caller sees the status
      // and decides about waiting.
      if (retryableStatus(again->status)) return core::fail(err);
      // Kept because a rejected key tells the user more than the first complaint about the code.
      if (again->status == 401 && core::as<HTTPStatusError>(err)->Code == kInvalidAPIKey &&
          !invalidKeyErr) {
        invalidKeyErr = err;
      }
    }
    // Checked before the rejected key: a request lost on the way may have been stored, and a plain
    // 401 would hide that.
    if (transportErr) {
      return core::fail(ambiguousError(core::wrap(
          *transportErr, "adjacent TOTP-window request had an ambiguous transport failure")));
    }
    if (invalidKeyErr) return core::fail(*invalidKeyErr);
    return core::fail(firstErr);
  }

 private:
  // An empty mark attached to an error, by which post recognises that no code could be made.
  struct ClientCodeFailure {};

  bool hasSecret() const { return !core::trim(c_.ClientSecret).empty(); }

  core::Error statusError(std::string_view path, const Answer& a, std::string_view key) const {
    return newHTTPStatusError(path, a.status, a.body, a.retryAfter, now(), {key});
  }

  // Performs one exchange. codeTime is separate from now() so that post can ask for the code of
  // another step.
  core::Result<Answer> send(const std::string& url, std::string_view key, std::string_view body,
                            core::SystemTime codeTime) const {
    core::http::Request req;
    req.method = "POST";
    req.url = url;
    req.body = std::string(body);
    req.timeout = c_.HTTP.Timeout;
    // A redirect would carry the key and the report to another address, so a 3xx answer is handed
    // back and ends as a status error.
    req.followRedirects = false;
    req.headers = {{"Content-Type", "application/json"},
                   {"User-Agent", std::string(kUserAgent)},
                   {"X-Korvanta-Payload-SHA256", sha256Hex(body)}};
    // A request for a guest key passes an empty key, and the header is then left out.
    if (!key.empty()) req.headers.emplace_back("X-Korvanta-Key", std::string(key));
    if (hasSecret()) {
      auto code = TOTP(c_.ClientSecret, codeTime);
      if (!code) {
        return core::fail(core::wrap(code.error(), "generate korvanta client code")
                              .withPayload(ClientCodeFailure{}));
      }
      req.headers.emplace_back("X-Korvanta-Client-Code", *code);
    }

    // Bodies are read only up to what their status class allows.
    Answer a;
    // The smaller limit holds until the headers have told the status class.
    size_t limit = kMaxErrorBodyBytes;
    bool capped = false, sawHeaders = false;
    req.onHeaders = [&](const core::http::Response& r) {
      sawHeaders = true;
      a.status = r.status;
      a.retryAfter = r.header("Retry-After").value_or("");
      // The extra byte makes an oversized success visible: decodeBoundedJSONResponse gets one byte
      // more than it allows and refuses, where a body cut at the limit itself would look complete.
      limit = r.status >= 200 && r.status < 300 ? kMaxSuccessBodyBytes + 1 : kMaxErrorBodyBytes;
      return true;
    };
    req.onData = [&](std::string_view chunk) {
      // The body is shorter than the limit on entry, since reaching it ends the transfer, so this
      // does not wrap below zero. With a limit of 10, 8 bytes held and 5 arriving, 2 are taken and
      // the transfer stops.
      size_t room = limit - a.body.size();
      if (chunk.size() >= room) {
        a.body.append(chunk.substr(0, room));
        capped = true;
        return false;
      }
      a.body.append(chunk);
      return true;
    };
    auto resp = c_.HTTP.Send ? c_.HTTP.Send(ctx_, req) : core::http::send(ctx_, req);
    if (!resp) {
      // Stopping at the limit makes the transfer fail on purpose, and the part already read is a
      // usable answer. Other errors, cancellation among them, are passed on.
      if (capped && core::is(resp.error(), core::http::AbortedByCallback())) return a;
      return core::fail(resp.error());
    }
    // The callbacks did not run, so the status, the limit and the cut are applied here to the
    // finished response.
    if (!sawHeaders) {  // a sender that does not stream
      a.status = resp->status;
      a.retryAfter = resp->header("Retry-After").value_or("");
      limit = a.status >= 200 && a.status < 300 ? kMaxSuccessBodyBytes + 1 : kMaxErrorBodyBytes;
      a.body = resp->body.substr(0, limit);
    }
    return a;
  }

  const Client& c_;
  const core::Context& ctx_;
};

// One call of post, which may itself send up to three requests when the client code is rejected.
core::Result<SubmitResponse> submitOnce(const Poster& poster, std::string_view key,
                                        std::string_view payload) {
  auto j = poster.post(kReportsPath, key, payload);
  if (!j) return core::fail(j.error());
  auto id = stringField(*j, "reportId");
  if (!id) return core::fail(id.error());
  auto status = stringField(*j, "status");
  if (!status) return core::fail(status.error());
  SubmitResponse r{core::trim(*id), core::trim(*status)};
  // This error carries no HTTP status, so ambiguous() treats it as a report that may have been
  // stored and a second try follows.
  if (!canonicalUUID(r.ReportID) || r.Status != "ACCEPTED") {
    return core::fail(core::Error(
        "Korvanta report response must contain a canonical UUID reportId and status ACCEPTED"));
  }
  return r;
}

// Whole seconds, rounded up: a wait of 0.2 s is "1 s", never "0 s".
long long seconds(std::chrono::nanoseconds d) {
  return std::chrono::ceil<std::chrono::seconds>(d).count();
}

// A wait the context's deadline would cut short is not started: the user
// learns at once why the upload ends, instead of after the whole budget.
std::optional<core::Error> waitBeyondDeadline(const core::Context& ctx,
                                              const core::Error& statusErr,
                                              std::chrono::nanoseconds wait) {
  // An empty result means the wait may start: there is no deadline, or the time left is enough.
  const auto deadline = ctx.deadline();
  if (!deadline) return std::nullopt;
  const auto left = *deadline - core::Clock::now();
  if (wait <= left) return std::nullopt;
  // The wait is rounded up and the rest down, so the message stays consistent: 10.2 s against 9.8
  // s reads as 11 and 9. A deadline already past shows as 0.
  const long long leftSeconds =
      std::max<long long>(0, std::chrono::floor<std::chrono::seconds>(left).count());
  // Still a Retry-After wait ended by the deadline, only found out early.
  return core::Error(fmt::format("the results service asked to wait {} s, longer than the {} s "
                                 "left for this upload: {}",
                                 seconds(wait), leftSeconds, statusErr.message()))
      .withCause(retryWaitErrorOf(statusErr, core::DeadlineExceeded()));
}

// Whether the service may have stored the report despite the failure.
bool ambiguous(const core::Error& err) {
  if (isAmbiguousUploadError(err)) return true;
  const auto* status = core::as<HTTPStatusError>(err);
  // An error without a status is a lost connection or an unreadable answer, and neither proves a
  // refusal. A status such as 400 does, and gives false.
  return status == nullptr || retryableStatus(status->StatusCode);
}

}  // namespace

std::string defaultBaseURL() { return std::string(settings::buildDefaults().resultsServiceURL); }

// Returns the trimmed address without its trailing slashes, or an error. A blank text means the
// default address, which passes through the same checks.
core::Result<std::string> validatedBaseURL(std::string_view baseURL) {
  std::string text = core::trim(baseURL);
  if (text.empty()) text = defaultBaseURL();
  auto invalid = [] { return core::fail(core::Error("invalid korvanta server URL")); };
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return invalid();
  }
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return invalid();
  const std::string scheme = core::toLower(text.substr(0, colon));
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 &&
               (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return invalid();
  }
  // "scheme:opaque" and anything without an authority has no host.
  if (text.compare(colon + 1, 2, "//") != 0) return invalid();
  // The request path is appended to this text, and after a "?" or "#" it would no longer be part
  // of the path.
  if (text.find_first_of("?#") != std::string::npos) return invalid();
  const size_t authStart = colon + 3;
  // Without a slash find gives npos, and the minimum turns that into the end of the text.
  const size_t authEnd = std::min(text.find('/', authStart), text.size());
  const std::string authority = text.substr(authStart, authEnd - authStart);
  // Text before an "@" is user information and not the host, so such an address is refused as a
  // whole.
  if (authority.find('@') != std::string::npos) return invalid();
  std::string host, port;
  // The colons inside the brackets belong to the IPv6 address, so a port is looked for only after
  // "]". The brackets stay in host, and numericLoopback takes them off.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return invalid();
    host = authority.substr(0, close + 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return invalid();
      port = rest.substr(1);
    }
  } else {
    auto c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string::npos) port = authority.substr(c + 1);
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return invalid();
  }
  if (host.empty() || host == "[]") return invalid();
  if (scheme != "https" && !(scheme == "http" && numericLoopback(host))) {
    return core::fail(
        core::Error("korvanta server URL must use HTTPS unless it targets a numeric loopback IP"));
  }
  return core::trimRight(text, "/");
}

// The key becomes a header value, so it is limited to visible ASCII, 33 to 126; a line break
// inside it would break the header. The length is measured after trimming.
core::Result<std::string> normalizeAPIKey(std::string_view key) {
  std::string k = core::trim(key);
  if (k.empty()) return core::fail(core::Error("Korvanta API key is required"));
  if (k.size() > 4096) return core::fail(core::Error("Korvanta API key is too long"));
  for (unsigned char c : k) {
    if (c <= 32 || c > 126) {
      return core::fail(core::Error("Korvanta API key contains an unsupported character"));
    }
  }
  return k;
}

// Accepts exactly one JSON value with white space around it. The size is checked first, so an
// oversized body is not scanned.
core::Result<nlohmann::json> decodeBoundedJSONResponse(std::string_view body) {
  if (body.size() > kMaxSuccessBodyBytes) {
    return core::fail(core::errorf("Korvanta response exceeds {} bytes", kMaxSuccessBodyBytes));
  }
  size_t end = firstValueEnd(body, 0);
  // A value that does not end is handed over whole, so the parser makes the error.
  if (end == std::string_view::npos) end = body.size();
  auto value = parseJSON(body.substr(0, end), body);
  if (!value) return value;
  std::string_view rest = body.substr(end);
  if (core::trimView(rest).empty()) return value;
  size_t next = firstValueEnd(rest, 0);
  if (next == std::string_view::npos) next = rest.size();
  // The rest is an error in either case; parsing it only picks the message. "{} {}" is reported as
  // trailing JSON, and "{} <html>" as data that cannot be decoded.
  auto trailing = parseJSON(rest.substr(0, next), rest);
  if (trailing) return core::fail(core::Error("Korvanta response contains trailing JSON"));
  return core::fail(core::wrap(trailing.error(), "decode trailing Korvanta response data"));
}

core::Result<std::string> Client::CreateGuestKey(const core::Context& ctx,
                                                 std::string_view intendedUse) const {
  // Invalid UTF-8 in the text would make dump throw; the replace handler puts a replacement
  // character there instead.
  const std::string body = nlohmann::json{{"intendedUse", std::string(intendedUse)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  Poster poster(*this, ctx);
  auto j = poster.post(kGuestKeysPath, "", body);
  if (!j) return core::fail(j.error());
  auto key = stringField(*j, "key");
  if (!key) return core::fail(key.error());
  auto normalized = normalizeAPIKey(*key);
  if (!normalized)
    return core::fail(core::Error("korvanta guest key response did not include key"));
  return *normalized;
}

core::Result<SubmitResponse> Client::SubmitReport(const core::Context& ctx, std::string_view apiKey,
                                                  const Report& report) const {
  return SubmitReportBytes(ctx, apiKey, toJSON(report));
}

// Local faults are reported before anything is sent. After that an error marked ambiguous means
// the report may be stored, and an unmarked one that it was refused.
core::Result<SubmitResponse> Client::SubmitReportBytes(const core::Context& ctx,
                                                       std::string_view apiKey,
                                                       std::string_view payload) const {
  auto key = normalizeAPIKey(apiKey);
  if (!key) return core::fail(key.error());
  // Both tries send this one copy, so what was validated is what goes out, under the same payload
  // hash.
  const std::string bytes(payload);
  if (bytes.size() > kMaxReportPayloadBytes) {
    return core::fail(
        core::errorf("Korvanta report payload exceeds {} bytes", kMaxReportPayloadBytes));
  }
  if (auto s = ValidateReportPayload(bytes); !s) return core::fail(s.error());
  // A bad address or secret fails every attempt before anything is sent: that
  // is no ambiguous outcome, so it is reported as it is.
  if (auto base = validatedBaseURL(BaseURL); !base) return core::fail(base.error());
  if (!core::trim(ClientSecret).empty()) {
    // The code is thrown away; this only shows that the secret can produce one. Each request makes
    // its own for its own time.
    if (auto code = TOTP(ClientSecret, Clock ? Clock() : std::chrono::system_clock::now()); !code) {
      return core::fail(core::wrap(code.error(), "generate korvanta client code"));
    }
  }

  Poster poster(*this, ctx);
  auto first = submitOnce(poster, *key, bytes);
  if (first) return first;
  const core::Error firstErr = first.error();
  // A clear refusal would meet the same bytes again, so there is no second try.
  if (!ambiguous(firstErr)) return core::fail(firstErr);
  // An error that post has already marked is left alone, so the mark is not put on twice.
  auto wrapAmbiguous = [](const core::Error& e) {
    return isAmbiguousUploadError(e) ? e : ambiguousError(e);
  };
  // The first request may have arrived before the cancellation, so the outcome stays open.
  if (ctx.cancelled()) return core::fail(wrapAmbiguous(firstErr));
  // Only a service that named a wait gets one; after other failures the second try follows at
  // once.
  if (const auto* status = core::as<HTTPStatusError>(firstErr);
      status && status->RetryAfter > 0ns) {
    if (auto tooLong = waitBeyondDeadline(ctx, firstErr, status->RetryAfter)) {
      return core::fail(*tooLong);
    }
    if (Say)
      Say(fmt::format("waiting {} s as the results service asked", seconds(status->RetryAfter)));
    // The two have opposite senses: Sleep returns true when the wait was completed, waitFor when
    // the context ended it.
    bool waited = Sleep ? Sleep(ctx, status->RetryAfter) : !ctx.waitFor(status->RetryAfter);
    if (!waited || ctx.cancelled()) {
      return core::fail(retryWaitErrorOf(firstErr, ctx.err().value_or(core::Canceled())));
    }
  }
  auto second = submitOnce(poster, *key, bytes);
  if (second) return second;
  // Marked ambiguous even when the second answer is a clear refusal, because it says nothing about
  // whether the first try was stored.
  return core::fail(wrapAmbiguous(second.error()));
}

}  // namespace korvanta::report
