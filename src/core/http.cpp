/*
 * Performs an HTTP request with libcurl and turns the outcome into a Response or an error worded
 * like Go's. The send function sets up one transfer and drives it in a loop, while the header and
 * body callbacks fill a shared Transfer record and note there why they stopped early. After the
 * loop, those notes are read before libcurl's own result code, which cannot tell the reasons
 * apart. A Context ending on another thread wakes the loop through a small shared object. The rest
 * splits streamed bodies into lines, encodes query strings and supplies reason phrases.
 */
#include "core/http.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include "core/files.h"
#include "core/http_wire.h"
#include "core/strings.h"

namespace korvanta::core::http {

// Attached as the cause in send's timeout branch, so isTimeout recognises it without reading the
// message.
const Error& ClientTimeout() {
  static const Error e = Error::sentinel("Client.Timeout exceeded");
  return e;
}

const Error& BodyTooLarge() {
  static const Error e = Error::sentinel("response body too large");
  return e;
}

const Error& AbortedByCallback() {
  static const Error e = Error::sentinel("aborted by callback");
  return e;
}

bool isTimeout(const Error& err) { return is(err, ClientTimeout()) || is(err, DeadlineExceeded()); }

std::optional<std::string> Response::header(std::string_view name) const {
  // Stored names were lower-cased by onHeader, so lowering the wanted name is enough. When a
  // header is repeated, the first one received is returned.
  auto want = toLower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return std::nullopt;
}

namespace {

void globalInit() {
  // Requests may start on several threads; call_once makes the others wait until the first has
  // finished initialising libcurl.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "GET" -> "Get", as net/http names the operation in its errors.
std::string opName(std::string_view method) {
  std::string m = toLower(method.empty() ? "GET" : method);
  m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

// The URL as shown in errors: a password in it is masked.
std::string shownURL(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto start = scheme + 3;
  auto end = url.find_first_of("/?#", start);
  // The search for "@" ends where the path, query or fragment begins, so an "@" in a path is not
  // mistaken for credentials. Taking the last one masks a password that itself contains "@" in
  // full.
  auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

// Yields "example.org:443" for an https URL without a port, since the scheme's default is filled
// in. Empty when the URL does not parse.
std::string hostPort(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = std::string(host) + ":" + port;
    }
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

// Compares the host's spelling and resolves nothing; a URL that does not parse counts as not
// loopback. Guessing the scheme lets "localhost:8080/x" parse too. The dot in ".localhost" keeps
// "notlocalhost" from matching, and libcurl returns an IPv6 host in its brackets.
bool bypassesProxy(std::string_view url) {
  CURLU* u = curl_url();
  bool loopback = false;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
      const std::string h = toLower(host);
      loopback = h == "localhost" || h.ends_with(".localhost") || h == "127.0.0.1" || h == "[::1]";
    }
    curl_free(host);
  }
  curl_url_cleanup(u);
  return loopback;
}

namespace {

// State shared between send and the libcurl callbacks. A callback can stop a transfer just by
// returning a short count, which libcurl reports as a write error, so the flags record the actual
// reason for send.
struct Transfer {
  const Request* req = nullptr;
  Response resp;
  bool headersDone = false;
  bool tooLarge = false;
  bool abortedByCallback = false;
  // Counted over the whole transfer; a new status line clears the headers but not this.
  int interim = 0;
  bool tooManyInterim = false;
};

// libcurl passes one complete header line per call. Returning anything but the line's length
// aborts the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (interim 1xx or a followed redirect) starts over.
    t->resp.headers.clear();
    t->headersDone = false;
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    // From "HTTP/1.1 404 Not Found" this takes 404, and the reason is what follows the next space.
    // A code that does not parse becomes status 0.
    auto code = parseInt(rest.substr(0, rest.find(' ')));
    t->resp.status = code ? static_cast<int>(*code) : 0;
    auto reasonAt = rest.find(' ');
    std::string reason = reasonAt == std::string_view::npos ? "" : trim(rest.substr(reasonAt + 1));
    // HTTP/2 has no reason phrase, so the standard one is filled in and statusText still reads
    // "404 Not Found".
    if (reason.empty()) reason = std::string(statusText(t->resp.status));
    t->resp.statusText = std::to_string(t->resp.status) + (reason.empty() ? "" : " " + reason);
    // 101 is left out because it is a final answer, with no further response behind it. The
    // counter is last in the condition, so it advances for interim responses alone.
    if (t->resp.status >= 100 && t->resp.status < 200 && t->resp.status != 101 &&
        ++t->interim > kMaxInterimResponses) {
      t->tooManyInterim = true;
      return 0;
    }
    return len;
  }
  if (line.empty()) {
    // The blank line ends a header block. After an interim one such as 103 the real response is
    // still to come, so the caller's hook must not run yet.
    if (t->resp.status >= 200 || t->resp.status == 101) {
      t->headersDone = true;
      if (t->req->onHeaders && !t->req->onHeaders(t->resp)) {
        t->abortedByCallback = true;
        return 0;
      }
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(toLower(trim(line.substr(0, colon))),
                                 trim(line.substr(colon + 1)));
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  std::string_view chunk(data, len);
  // Streamed data is not collected, so maxBody and truncate do not apply to it.
  if (t->req->onData) {
    if (!t->req->onData(chunk)) {
      t->abortedByCallback = true;
      return 0;
    }
    return len;
  }
  auto& body = t->resp.body;
  // The body held so far is at most maxBody, so the subtraction below cannot wrap. With a limit of
  // 10, 8 bytes held and 5 arriving, truncate keeps 2 more; otherwise the request fails. A body of
  // exactly 10 bytes passes untruncated.
  if (body.size() + len > t->req->maxBody) {
    if (t->req->truncate) {
      body.append(chunk.substr(0, t->req->maxBody - body.size()));
      t->resp.truncated = true;
    } else {
      t->tooLarge = true;
    }
    return 0;  // nothing more is wanted
  }
  body.append(chunk);
  return len;
}

// Wakes the transfer loop when the Context ends; outlives the loop because a
// Context callback may still run after it was removed.
struct Waker {
  std::mutex mu;
  // Guarded by mu; null once the loop has ended, which tells a late callback that there is nothing
  // left to wake.
  CURLM* multi = nullptr;
};

// Owns the libcurl handles on every return path of send. The easy handle leaves the multi handle
// before either is cleaned up, and the header list goes last because libcurl uses it without
// copying.
struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  ~Handles() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
};

}  // namespace

Result<Response> send(const Context& ctx, const Request& req) {
  globalInit();
  const std::string op = opName(req.method);
  const std::string shown = shownURL(req.url);
  auto fault = [&](const std::string& what) { return errorf("{} {}: {}", op, quote(shown), what); };
  // A Context that has already ended fails here, before any connection is made. Wrapping keeps its
  // error as the cause.
  if (auto e = ctx.err()) return fail(wrap(*e, "{} {}", op, quote(shown)));

  Handles h;
  h.easy = curl_easy_init();
  h.multi = curl_multi_init();
  if (!h.easy || !h.multi) return fail(fault("cannot create a transfer"));
  CURL* e = h.easy;
  Transfer t;
  t.req = &req;
  // libcurl writes its detailed message here during the transfer, so the buffer has to live as
  // long as the handle is in use.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Stops libcurl from using signals for its timeouts, which is not workable in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Addresses may come from users or servers: nothing but HTTP(S), ever.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  // The "stopped after 10 redirects" message below repeats this number; change both together.
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  if (req.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(req.timeout.count()));
  // Left at zero, libcurl's own connect limit of 300 seconds applies, not an unlimited wait.
  if (req.connectTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(req.connectTimeout.count()));
  }
  // Loopback never goes through a proxy, whatever the environment says; other
  // hosts follow libcurl's own reading of the proxy variables.
  if (bypassesProxy(req.url)) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");

  const std::string method = [&] {
    std::string m;
    for (char c : req.method.empty() ? std::string("GET") : req.method) {
      m += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return m;
  }();
  if (method == "HEAD") {
    // Without this libcurl would wait for the body that a HEAD response announces but does not
    // carry.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // The explicit size lets a body contain zero bytes and makes an empty POST send length 0.
    // libcurl does not copy the data, so req.body must stay unchanged until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    // Setting post fields switches libcurl to POST; the custom name restores PUT, PATCH, or even a
    // GET that has a body.
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  bool hasContentType = false, hasEncoding = false;
  for (const auto& [k, v] : req.headers) {
    hasContentType |= equalFold(k, "Content-Type");
    hasEncoding |= equalFold(k, "Accept-Encoding");
    // libcurl reads "Name:" as a request to remove a header; "Name;" is its form for sending one
    // with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    h.headers = curl_slist_append(h.headers, line.c_str());
  }
  // Send only what the caller asked for: no implied form type, no 100-continue wait.
  if (!hasContentType) h.headers = curl_slist_append(h.headers, "Content-Type:");
  h.headers = curl_slist_append(h.headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  // With this set libcurl decompresses the body itself, so maxBody counts decoded bytes. A caller
  // who sends Accept-Encoding gets the body as it came and decodes it.
  if (!hasEncoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  curl_multi_add_handle(h.multi, e);
  auto waker = std::make_shared<Waker>();
  waker->multi = h.multi;
  // The callback holds a weak reference, so running after send has returned it finds no Waker and
  // does nothing. curl_multi_wakeup may be called from another thread.
  auto callbackId = ctx.onDone([w = std::weak_ptr<Waker>(waker)] {
    if (auto s = w.lock()) {
      std::lock_guard lock(s->mu);
      if (s->multi) curl_multi_wakeup(s->multi);
    }
  });

  bool cancelled = false;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h.multi, &running);
    if (mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    // Tested before cancellation, so a transfer that finished in this pass keeps its result even
    // if the Context ended meanwhile.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      }
      break;
    }
    if (ctx.cancelled()) {
      cancelled = true;
      break;
    }
    // Sleeps until there is socket activity, a libcurl timer, a wakeup or one second passes. A
    // wakeup sent just before the call is remembered and makes it return at once, so a
    // cancellation is not missed in between.
    curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
  }
  // Removing the callback does not stop one already running. Clearing the pointer under the lock
  // waits for it and must happen before the multi handle is destroyed on return.
  ctx.removeCallback(callbackId);
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }

  if (cancelled) {
    auto why = ctx.err().value_or(Canceled());
    return fail(wrap(why, "{} {}", op, quote(shown)));
  }
  // These come before the result code, since each of them would otherwise appear as a plain write
  // error.
  if (t.tooLarge) return fail(BodyTooLarge());
  if (t.tooManyInterim) return fail(fault("too many interim responses"));
  if (t.abortedByCallback) return fail(AbortedByCallback());
  // Cutting the body at maxBody also ends in a write error, but for truncate that is the intended
  // outcome; resp.truncated still reports it.
  if (rc == CURLE_WRITE_ERROR && t.resp.truncated) rc = CURLE_OK;
  if (rc == CURLE_OK) return std::move(t.resp);

  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: {
      // Distinguishes a server that did not answer from one that stalled partway through the body.
      auto stage = t.headersDone ? "reading body" : "awaiting headers";
      return fail(
          fault(fmt::format("context deadline exceeded (Client.Timeout exceeded while {})", stage))
              .withCause(ClientTimeout()));
    }
    case CURLE_COULDNT_CONNECT: {
      long osErr = 0;
      // The system's errno gives the precise reason, such as an unreachable network; the fixed
      // text is used when libcurl recorded none.
      curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErr);
      std::string why = osErr != 0 ? errnoText(static_cast<int>(osErr)) : "connection refused";
      return fail(fault(fmt::format("dial tcp {}: connect: {}", hostPort(req.url), why)));
    }
    case CURLE_COULDNT_RESOLVE_HOST: {
      // Drops the port from "example.org:443". The last colon is used because an IPv6 host
      // contains colons itself.
      auto hp = hostPort(req.url);
      return fail(
          fault(fmt::format("dial tcp: lookup {}: no such host", hp.substr(0, hp.rfind(':')))));
    }
    case CURLE_TOO_MANY_REDIRECTS:
      return fail(fault("stopped after 10 redirects"));
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return fail(fault(fmt::format("unsupported or malformed URL {}", quote(shown))));
    default: {
      // The buffer usually holds more detail than the generic text for the code, which serves when
      // it is empty.
      std::string why = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
      if (!why.empty())
        why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      return fail(fault(why));
    }
  }
}

// Joins chunks that split lines: feeding "ab\r\ncd" delivers "ab" and holds "cd", and a following
// "e\n" delivers "cde". The views passed to onLine_ point into pending_ and are valid just during
// the call, so the callback must copy what it keeps.
bool LineReader::feed(std::string_view chunk) {
  pending_.append(chunk);
  size_t start = 0;
  bool ok = true;
  for (;;) {
    auto nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(pending_.data() + start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > maxLine_) {
      tooLong_ = true;
      ok = false;
      break;
    }
    if (!onLine_(line)) {
      // tooLong_ stays false here, which lets a caller tell its own stop from an oversized line.
      ok = false;
      break;
    }
  }
  // Removes all consumed lines in one step rather than shifting the buffer after each.
  pending_.erase(0, start);
  // Bounds the memory used for a line that has not ended. With maxLine_ 4, five pending bytes may
  // be "abcd\r" and are still allowed; six cannot become a valid line.
  if (ok && pending_.size() > maxLine_ + 1) {  // room for a "\r" before the "\n"
    tooLong_ = true;
    ok = false;
  }
  return ok;
}

// Call once the body is complete. The buffer is emptied before delivery, so a second call does
// nothing and returns true.
bool LineReader::finish() {
  if (pending_.empty()) return true;
  std::string line = std::move(pending_);
  pending_.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > maxLine_) {
    tooLong_ = true;
    return false;
  }
  return onLine_(line);
}

std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps bytes above 127 positive, so both hex indexes stay within 0 to 15.
  // UTF-8 text is escaped byte by byte: "é" becomes "%C3%A9".
  for (unsigned char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string encodeQuery(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    // Testing for emptiness is enough, as every pair adds at least its "=". The values b=2 and
    // a="x y" give "a=x+y&b=2".
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

// The views refer to string literals, so they stay valid for the whole run. onHeader falls back on
// this table and omits the reason when the result is empty, as for 299.
std::string_view statusText(int code) {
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

}  // namespace korvanta::core::http
