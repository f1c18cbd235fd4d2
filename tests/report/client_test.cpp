// The results-service client against loopback fakes of the service.
#include "report/client.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/strings.h"
#include "fixtures.h"
#include "report/errors.h"
#include "support/fake_service.h"

namespace korvanta::report {
namespace {

using korvanta::testing::HttpRequest;
using korvanta::testing::HttpResponse;

using namespace std::chrono_literals;
using namespace testing;

// The clients under test and code() are given this same value, so the codes a test computes can be
// compared with the ones the fake service receives.
constexpr const char* kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// Besides being sent as the key, this value is planted in response bodies so that the tests can
// check that error texts do not repeat it.
constexpr const char* kKey = "kv_live_5f2d0c9a";
// Written in lower case without braces, the form the client takes as canonical. The
// malformed-answer cases use the same digits in upper case and in braces, and both are refused.
constexpr const char* kReportID = "5b6f1c9e-3d2a-4f8b-9c7e-1a2b3c4d5e6f";
// Every fixed client clock returns this instant, which makes client codes and Retry-After dates
// repeatable. 1768471445 leaves 5 when divided by 30, so it lies 5 s into a 30 s code window, and
// moving it by 30 s either way lands in the neighbouring window.
const core::SystemTime kNow = core::SystemTime(std::chrono::seconds(1768471445));

// Gives the digest as 64 lower-case hex digits, to be compared with the digest header as text. The
// width of two in the format keeps leading zeros: the byte 10 becomes "0a", not "a".
std::string sha256(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

// The tests shift t by 30 s to get the codes of the windows before and after the clock's own.
std::string code(core::SystemTime t) { return TOTP(kSecret, t).value(); }

// The exact bytes of an eligible report.
const std::string& eligiblePayload() {
  // Built on the first call and kept, so each test that sends this string and then compares the
  // received body with it works on identical bytes.
  static const std::string p =
      toJSON(BuildReport(completeLocalResult(), "v0.1.1", "PUBLIC", {}, fixedOptions()));
  return p;
}

// The smallest answer the client takes as success. The malformed cases append to it, so that what
// follows the object is their one defect.
std::string accepted() {
  return std::string(R"({"reportId":")") + kReportID + R"(","status":"ACCEPTED"})";
}

// What one request carried.
struct Seen {
  // The handler fills this struct by position, so a reordered field would silently put one
  // header's value under another's name.
  std::string path, body, key, clientCode, sha, contentType, userAgent;
  // Presence is recorded apart from the value, so a test can assert that a header was not sent at
  // all instead of judging by its string.
  bool hasKey = false, hasCode = false;
};

// The fake results service: answers requests in turn from a script; the last
// answer repeats.
struct Service {
  // The tests fill this by position as status, body, headers, codes. In {201, accepted(), {},
  // {early}} the empty braces stand for no extra headers, and the last pair names the one client
  // code that is let in.
  struct Answer {
    int status = 201;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {};
    // Accept only these client codes; others get 401 invalid_client_code.
    std::vector<std::string> codes = {};
  };
  korvanta::testing::FakeService fake;
  // Taken by the request handler, by the Sleep and Say hooks and by requests(), since requests
  // need not be served on the test's own thread.
  std::mutex mu;
  std::vector<Seen> seen;
  // Must hold at least one answer, because the handler computes script.size() - 1, which would
  // wrap around for an empty vector.
  std::vector<Answer> script;

  explicit Service(std::vector<Answer> answers) : script(std::move(answers)) {
    // The handler keeps a pointer to this object, so the Service has to stay where it was built.
    // The mutex member already rules out copying and moving it.
    auto handle = [this](const HttpRequest& req, HttpResponse& res) {
      std::lock_guard lock(mu);
      Seen s{req.path,
             req.body,
             req.header("X-Korvanta-Key"),
             req.header("X-Korvanta-Client-Code"),
             req.header("X-Korvanta-Payload-SHA256"),
             req.header("Content-Type"),
             req.header("User-Agent"),
             req.hasHeader("X-Korvanta-Key"),
             req.hasHeader("X-Korvanta-Client-Code")};
      // seen does not yet contain this request, so its size is the request's zero-based number.
      // With two scripted answers, requests 0, 1, 2 and 3 get answers 0, 1, 1 and 1.
      const Answer& a = script[std::min(seen.size(), script.size() - 1)];
      // Recorded before the client code is checked, so requests refused with 401 also count and
      // also move the script on.
      seen.push_back(s);
      // An empty list lets any code through, or none. With codes {early}, a request carrying the
      // code for kNow gets the 401 below even though the scripted status is 201.
      if (!a.codes.empty() &&
          std::find(a.codes.begin(), a.codes.end(), s.clientCode) == a.codes.end()) {
        res.status = 401;
        res.setContent(R"({"error":"invalid_client_code"})", "application/json");
        return;
      }
      res.status = a.status;
      for (const auto& [k, v] : a.headers) res.setHeader(k, v);
      res.setContent(a.body, "application/json");
    };
    // The pattern takes any path, so a request to a wrong path is still recorded and shows up in
    // the test's path check.
    fake.onPost(".*", handle);
  }

  // Builds a client wired to this service, with a stopped clock and waits that return at once. The
  // Sleep and Say hooks point back into this object, so the client must not be used after the
  // Service is gone. An empty secret means that no client code is sent.
  Client client(std::string secret = "") {
    Client c;
    // The surplus slashes have to be trimmed by the client. Otherwise the received path would not
    // equal "/api/v1/reports".
    c.BaseURL = fake.url() + "//";
    c.ClientSecret = std::move(secret);
    c.Clock = [] { return kNow; };
    // Notes the requested wait instead of sleeping. Returning true tells the client that the wait
    // ran to its end; the cancellation test returns false for one that was cut off.
    c.Sleep = [this](const core::Context&, std::chrono::nanoseconds d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
      return true;
    };
    c.Say = [this](std::string_view line) {
      std::lock_guard lock(mu);
      said.emplace_back(line);
    };
    return c;
  }

  size_t requests() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  // The waits the client asked for, in order. An empty vector after a call means that the client
  // never reached its Sleep hook.
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<std::string> said;
};

// A service that reads each request in full and then hangs up without an
// answer, or answers with raw bytes: the cases no well-behaved server makes.
class RawService {
 public:
  // An empty entry cuts the connection; the last entry repeats.
  explicit RawService(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port stays 0 and the kernel picks a free one at bind. getsockname then writes
    // the chosen port back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order matters: the port is known only after bind, and the || chain stops at the first
    // call that fails.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw service: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and port_ is set. A client that connects before
    // the thread reaches accept waits in the listen queue.
    thread_ = std::thread([this] { serve(); });
  }
  ~RawService() {
    // Set first, so that serve() leaves its loop if it is between connections. If it is blocked in
    // accept, the shutdown wakes it with an error and it returns. The join keeps the thread from
    // outliving the members it uses.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Requests read completely (headers and the whole body).
  int complete() const { return complete_; }

 private:
  // Handles one connection at a time and one request per connection. n counts connections, so a
  // request that breaks off halfway still uses up its entry in replies_.
  void serve() {
    for (int n = 0; !stop_; ++n) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[65536];
      // npos means that the end of the headers has not been seen yet. After that it holds the full
      // size of the request in bytes.
      size_t need = std::string::npos;
      while (need == std::string::npos || in.size() < need) {
        auto got = ::read(c, buf, sizeof buf);
        // The peer closed or the read failed. The request is then not counted as complete, but its
        // scripted reply is still attempted.
        if (got <= 0) break;
        in.append(buf, static_cast<size_t>(got));
        auto end = in.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          // 16 is the length of the searched text, and stoul stops at the carriage return after
          // the digits. Without the header the request ends at the blank line. For headers ending
          // at offset 200 and a length of 50, need becomes 200 + 4 + 50 = 254.
          auto cl = in.find("Content-Length: ");
          size_t length = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
          need = end + 4 + length;
        }
      }
      // Counted before the reply is written or the connection closed, so a test that reads
      // complete() after the client has returned sees this request included.
      if (need != std::string::npos && in.size() >= need) ++complete_;
      // The same clamping as in Service: with replies {"", x}, connection 0 is cut and each later
      // one gets x. The template argument is needed because n is an int and size() is not.
      const std::string& reply = replies_[std::min<size_t>(n, replies_.size() - 1)];
      if (!reply.empty()) {
        [[maybe_unused]] auto w = ::write(c, reply.data(), reply.size());
      }
      ::close(c);
    }
  }
  std::vector<std::string> replies_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it on the test's thread while serve() reads it on its
  // own. complete_ crosses between the threads the other way.
  std::atomic<bool> stop_{false};
  std::atomic<int> complete_{0};
  std::thread thread_;
};

// Computes Content-Length from the body, so the client can tell that the answer is whole.
// "Connection: close" matches serve(), which hangs up after each reply, so the next request needs
// a new connection.
std::string rawReply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Like Service::client, but waits are skipped without being recorded and Say keeps its default.
Client rawClient(const RawService& raw, std::string secret = "") {
  Client c;
  c.BaseURL = raw.url();
  c.ClientSecret = std::move(secret);
  c.Clock = [] { return kNow; };
  c.Sleep = [](const core::Context&, std::chrono::nanoseconds) { return true; };
  return c;
}

const core::Context& bg() {
  static const core::Context ctx = core::Context::background();
  return ctx;
}

TEST(Client, BaseURL) {
  struct Case {
    std::string in, want, error;
  };
  const std::string https =
      "korvanta server URL must use HTTPS unless it targets a numeric loopback IP";
  const std::string invalid = "invalid korvanta server URL";
  // Three groups. The first is accepted: blanks and trailing slashes go, the scheme keeps its
  // case, and an empty string gives the default address. The second is well formed but neither
  // HTTPS nor HTTP to a numeric loopback address; "localhost" is a name and "127.1" a shortened
  // form, so both are refused. The third is malformed or carries a query, a fragment or user
  // information.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", ""},
      {" http://127.0.0.1:8080// ", "http://127.0.0.1:8080", ""},
      {"http://127.9.9.9/base/", "http://127.9.9.9/base", ""},
      {"HTTP://[::1]:9/", "HTTP://[::1]:9", ""},
      {"http://[::ffff:127.0.0.1]:9", "http://[::ffff:127.0.0.1]:9", ""},
      {"https://results.example/", "https://results.example", ""},
      {"", "https://korvanta.ai", ""},
      {"http://localhost:8080", "", https},
      {"http://10.0.0.1", "", https},
      {"http://127.1", "", https},
      {"ftp://127.0.0.1", "", https},
      {"https://results.example/?x=1", "", invalid},
      {"https://results.example/#top", "", invalid},
      {"https://user:pw@results.example", "", invalid},
      {"https:results.example", "", invalid},
      {"https://", "", invalid},
      {"https://:443", "", invalid},
      {"http://127.0.0.1:80a", "", invalid},
      {"https://results example", "", invalid},
      {"results.example", "", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = validatedBaseURL(c.in);
    if (c.error.empty()) {
      // An ASSERT leaves the test here on failure, so *got is not read when it holds an error. It
      // also means that the cases after a failed one do not run.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Client, APIKey) {
  struct Case {
    std::string in, want, error;
  };
  // Pins both edges of each rule. 4096 characters pass and 4097 do not; '!' (0x21) and '~' (0x7e)
  // pass while a space inside the key, 0x7f and bytes above it are refused. Blanks around the key
  // are trimmed first, which turns "  " into a missing key.
  const std::vector<Case> cases = {
      {" kv_abc \n", "kv_abc", ""},
      {"  ", "", "Korvanta API key is required"},
      {std::string(4097, 'k'), "", "Korvanta API key is too long"},
      {std::string(4096, 'k'), std::string(4096, 'k'), ""},
      {"kv abc", "", "Korvanta API key contains an unsupported character"},
      {"kv\x7f", "", "Korvanta API key contains an unsupported character"},
      {"kv\xc3\xa9", "", "Korvanta API key contains an unsupported character"},
      {"~!kv", "~!kv", ""},
  };
  for (const auto& c : cases) {
    // Shortened because two of the keys are over four thousand characters long and would flood a
    // failure message.
    SCOPED_TRACE(c.in.substr(0, 20));
    auto got = normalizeAPIKey(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Client, HTTPStatusErrorText) {
  // One body exercises every step at once: outer blanks are trimmed, the key is replaced, and
  // quotes, the backslash, the newline, the control byte and the non-ASCII letter are escaped. The
  // empty second entry in the list of secrets must not match anything.
  auto e = makeHTTPStatusError("/api/v1/reports", 401,
                               " {\"error\":\" invalid_api_key \",\"key\":\"kv_live_5f2d0c9a\"}\n"
                               "caf\xc3\xa9 \x01 \"x\"\\ ",
                               "", kNow, {kKey, ""});
  EXPECT_EQ(e.Status, "401 Unauthorized");
  EXPECT_EQ(e.StatusCode, 401);
  EXPECT_EQ(e.Code, "");  // the body is not a JSON object as a whole
  EXPECT_EQ(e.Message,
            "{\\\"error\\\":\\\" invalid_api_key \\\",\\\"key\\\":\\\"[REDACTED_SECRET]\\\"}\\n"
            "caf\\u00e9 \\x01 \\\"x\\\"\\\\");
  EXPECT_EQ(e.text(), "korvanta /api/v1/reports failed with status 401 Unauthorized: " + e.Message);

  // 499 has no standard reason phrase, so Status is the bare number. This body is a JSON object as
  // a whole, so its error field is read and trimmed into Code.
  auto coded = makeHTTPStatusError("/p", 499, R"({"error":" invalid_client_code "})", "", kNow, {});
  EXPECT_EQ(coded.Status, "499");
  EXPECT_EQ(coded.Code, "invalid_client_code");
  // A valid character outside ASCII becomes a Unicode escape, while a byte that is not valid UTF-8
  // keeps its own value as \xff.
  EXPECT_EQ(core::quoteASCII("\xf0\x9f\x98\x80\xff\t"), "\"\\U0001f600\\xff\\t\"");
}

TEST(Client, RetryAfter) {
  // kNow is Thu, 15 Jan 2026 10:04:05 GMT.
  struct Case {
    std::string header;
    std::chrono::nanoseconds want;
  };
  // Dates are measured from kNow, so 10:04:07 gives 2 s. Anything unusable gives 0: past or
  // present times, fractions, words, a zone other than GMT, a day that does not exist. Seconds are
  // accepted up to 2147483647, and one more gives 0 instead of a capped wait.
  const std::vector<Case> cases = {
      {"", 0s},
      {" 2 ", 2s},
      {"+7", 7s},
      {"0", 0s},
      {"-5", 0s},
      {"2147483647", 2147483647s},
      {"2147483648", 0s},
      {"1.5", 0s},
      {"soon", 0s},
      {"Thu, 15 Jan 2026 10:04:07 GMT", 2s},
      {"Thursday, 15-Jan-26 10:04:35 GMT", 30s},
      {"Thu Jan 15 10:05:05 2026", 60s},
      {"Thu Jan  1 00:00:00 2026", 0s},
      {"Thu, 15 Jan 2026 10:04:05 GMT", 0s},
      {"Thu, 15 Jan 2026 10:04:07 CET", 0s},
      {"Thu, 30 Feb 2026 10:04:07 GMT", 0s},
      // A year before the clock's range is long past.
      {"Sun, 06 Nov 1094 08:49:37 GMT", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(parseRetryAfter(c.header, kNow), c.want);
  }
  // A year past the clock's range waits as long as the clock reaches.
  EXPECT_GT(parseRetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", kNow), 200 * 365 * 24h);
  // Two-digit years of the obsolete form fold into 1969-2068.
  EXPECT_EQ(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"),
            parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"));
  // This form pads a one-digit day with a blank, hence the two spaces before the 6, and puts the
  // year last.
  EXPECT_EQ(parseHTTPDate("Sun Nov  6 08:49:37 1994"),
            parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"));
  EXPECT_EQ(parseHTTPDate("Monday, 01-Jan-68 00:00:00 GMT"),
            parseHTTPDate("Mon, 01 Jan 2068 00:00:00 GMT"));
}

TEST(Client, UploadsTheExactBytesWithTheirDigest) {
  Service svc({{201, accepted()}});
  // The blanks around the key must be gone by the time it is sent, which the check on s.key shows.
  auto got = svc.client().SubmitReportBytes(bg(), " " + std::string(kKey) + " ", eligiblePayload());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ReportID, kReportID);
  EXPECT_EQ(got->Status, "ACCEPTED");
  // An ASSERT, because seen[0] is read next and would not exist if no request had arrived.
  ASSERT_EQ(svc.seen.size(), 1u);
  const auto& s = svc.seen[0];
  EXPECT_EQ(s.path, "/api/v1/reports");
  EXPECT_EQ(s.body, eligiblePayload());
  EXPECT_EQ(s.sha, sha256(eligiblePayload()));
  EXPECT_EQ(s.key, kKey);
  EXPECT_EQ(s.contentType, "application/json");
  EXPECT_EQ(s.userAgent, "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36");
  EXPECT_FALSE(s.hasCode);  // no client secret configured
}

TEST(Client, SubmitReportSendsTheClientCodeForTheRequestTime) {
  Service svc({{201, accepted()}});
  auto rep = BuildReport(completeLocalResult(), "v0.1.1", "PUBLIC", {}, fixedOptions());
  auto got = svc.client(kSecret).SubmitReport(bg(), kKey, rep);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(svc.seen.size(), 1u);
  // The expected code comes from kNow, the value of the client's Clock, not from the real time of
  // the test run.
  EXPECT_EQ(svc.seen[0].clientCode, code(kNow));
  EXPECT_EQ(svc.seen[0].body, toJSON(rep));
}

TEST(Client, GuestKey) {
  Service svc({{201, R"({"key":" kv_guest_1 "})"}});
  auto key = svc.client().CreateGuestKey(bg(), "korvanta bench report");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, "kv_guest_1");
  ASSERT_EQ(svc.seen.size(), 1u);
  EXPECT_EQ(svc.seen[0].path, "/api/v1/guest-keys");
  EXPECT_EQ(svc.seen[0].body, R"({"intendedUse":"korvanta bench report"})");
  EXPECT_EQ(svc.seen[0].sha, sha256(svc.seen[0].body));
  // A guest key is requested by a caller that has no key yet, so the header must be absent.
  EXPECT_FALSE(svc.seen[0].hasKey);

  // A missing key, a blank one, one with a space inside and a body that is no object all end in
  // the same message, even though the status is 200.
  for (std::string body : {R"({})", R"({"key":"  "})", R"({"key":"a b"})", "null"}) {
    SCOPED_TRACE(body);
    Service bad({{200, body}});
    auto k = bad.client().CreateGuestKey(bg(), "gui-benchmark");
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(), "korvanta guest key response did not include key");
  }
}

TEST(Client, RetryAfterInEachFormIsWaitedOutOnce) {
  struct Case {
    std::string retryAfter;
    std::chrono::nanoseconds wait;
  };
  // The dated forms are counted from 10:04:05, so 10:04:09 means 4 s. The different waits show
  // which header form went wrong.
  const std::vector<Case> cases = {{"2", 2s},
                                   {"Thu, 15 Jan 2026 10:04:09 GMT", 4s},
                                   {"Thursday, 15-Jan-26 10:04:10 GMT", 5s},
                                   {"Thu Jan 15 10:04:11 2026", 6s},
                                   {"", 0s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retryAfter);
    std::vector<std::pair<std::string, std::string>> headers;
    // For the empty case the header is left out altogether, not sent with an empty value.
    if (!c.retryAfter.empty()) headers = {{"Retry-After", c.retryAfter}};
    Service svc({{503, R"({"error":"overloaded"})", headers}, {201, accepted()}});
    auto got = svc.client().SubmitReportBytes(bg(), kKey, eligiblePayload());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(svc.seen.size(), 2u);
    // The retry must carry the same bytes as the first attempt, not a report built afresh.
    EXPECT_EQ(svc.seen[1].body, svc.seen[0].body);
    // With nothing to wait for, the client retries without calling Sleep or Say.
    if (c.wait == 0s) {
      EXPECT_TRUE(svc.waits.empty());
      EXPECT_TRUE(svc.said.empty());
    } else {
      EXPECT_EQ(svc.waits, std::vector<std::chrono::nanoseconds>{c.wait});
      // The user is told why nothing happens for a while.
      EXPECT_EQ(svc.said, std::vector<std::string>{fmt::format(
                              "waiting {} s as the results service asked", c.wait / 1s)});
    }
  }
}

TEST(Client, SecondUnavailableAnswerIsAmbiguous) {
  // The single answer repeats, so the first attempt and its one retry both get 503.
  Service svc({{503, "busy", {{"Retry-After", "2"}}}});
  auto got = svc.client().SubmitReportBytes(bg(), kKey, eligiblePayload());
  ASSERT_FALSE(got);
  EXPECT_EQ(svc.requests(), 2u);
  EXPECT_TRUE(isAmbiguousUploadError(got.error()));
  EXPECT_EQ(got.error().message(),
            "Korvanta upload outcome is ambiguous and must remain retryable: korvanta "
            "/api/v1/reports failed with status 503 Service Unavailable: busy");
  // The ambiguity wraps the cause, so the HTTP status can still be found inside the error.
  const auto* status = core::as<HTTPStatusError>(got.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->StatusCode, 503);
}

TEST(Client, RefusalsAreReturnedAtOnce) {
  struct Case {
    int status;
    std::string body, text;
  };
  const std::vector<Case> cases = {
      {400, R"({"error":"bad_report"})",
       "status 400 Bad Request: {\\\"error\\\":\\\"bad_report\\\"}"},
      {401, std::string(R"({"error":"invalid_api_key","echo":")") + kKey + "\"}",
       "status 401 Unauthorized: "
       "{\\\"error\\\":\\\"invalid_api_key\\\",\\\"echo\\\":\\\"[REDACTED_SECRET]\\\"}"},
      {302, "", "status 302 Found: "},
      {409, "line one\nline two", "status 409 Conflict: line one\\nline two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each answer carries a Location header, so the 302 case also shows that redirects are not
    // followed: the request count stays at one.
    Service svc({{c.status, c.body, {{"Location", "https://elsewhere.example/"}}}});
    auto got = svc.client().SubmitReportBytes(bg(), kKey, eligiblePayload());
    ASSERT_FALSE(got);
    EXPECT_EQ(svc.requests(), 1u);
    // A refusal is neither ambiguous nor terminal: the service did answer, and the report itself
    // was not rejected by the client.
    EXPECT_FALSE(isAmbiguousUploadError(got.error()));
    EXPECT_FALSE(isTerminalUploadError(got.error()));
    EXPECT_EQ(got.error().message(), "korvanta /api/v1/reports failed with " + c.text);
    EXPECT_EQ(got.error().message().find(kKey), std::string::npos);
    ASSERT_NE(core::as<HTTPStatusError>(got.error()), nullptr);
  }
}

TEST(Client, NeighbouringClientCodeWindows) {
  const std::string early = code(kNow - 30s), late = code(kNow + 30s);
  struct Case {
    std::string name;
    std::vector<Service::Answer> script;
    std::vector<std::string> codes;
    std::string error;  // empty: accepted
  };
  const std::string badCode = R"({"error":"invalid_client_code"})";
  // The order of tries is the clock's own window, the earlier one, then the later one. In the last
  // case the earlier window is told that the key is invalid. The later window is still tried, but
  // the key error is the one reported, since it says more than another invalid code.
  const std::vector<Case> cases = {
      {"service clock behind", {{201, accepted(), {}, {early}}}, {code(kNow), early}, ""},
      {"service clock ahead", {{201, accepted(), {}, {late}}}, {code(kNow), early, late}, ""},
      {"no window accepted",
       {{201, accepted(), {}, {"000000"}}},
       {code(kNow), early, late},
       "korvanta /api/v1/reports failed with status 401 Unauthorized: " +
           std::string(R"({\"error\":\"invalid_client_code\"})")},
      {"key refused in a neighbouring window",
       {{401, badCode}, {401, R"({"error":"invalid_api_key"})"}, {401, badCode}},
       {code(kNow), early, late},
       "korvanta /api/v1/reports failed with status 401 Unauthorized: " +
           std::string(R"({\"error\":\"invalid_api_key\"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc(c.script);
    auto got = svc.client(kSecret).SubmitReportBytes(bg(), kKey, eligiblePayload());
    std::vector<std::string> codes;
    for (const auto& s : svc.seen) codes.push_back(s.clientCode);
    EXPECT_EQ(codes, c.codes);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(core::as<HTTPStatusError>(got.error())->StatusCode, 401);
    }
  }
}

TEST(Client, OverloadInANeighbouringWindowEndsTheWindowsAndIsRetried) {
  Service svc({{401, R"({"error":"invalid_client_code"})"}, {429, "slow down"}, {201, accepted()}});
  auto got = svc.client(kSecret).SubmitReportBytes(bg(), kKey, eligiblePayload());
  ASSERT_TRUE(got) << got.error().message();
  // First attempt: own window, then the earlier one answers 429. Second
  // attempt succeeds.
  EXPECT_EQ(svc.requests(), 3u);
}

TEST(Client, WithoutASecretInvalidClientCodeIsPlainRefusal) {
  Service svc({{401, R"({"error":"invalid_client_code"})"}});
  auto got = svc.client().SubmitReportBytes(bg(), kKey, eligiblePayload());
  ASSERT_FALSE(got);
  // Without a secret there are no other codes to try, so one request is all that is made.
  EXPECT_EQ(svc.requests(), 1u);
  EXPECT_NE(got.error().message().find("status 401"), std::string::npos);
}

TEST(Client, MalformedSuccessAnswersAreAmbiguous) {
  struct Case {
    std::string name, body, cause;
  };
  const std::string refusal =
      "Korvanta report response must contain a canonical UUID reportId and status ACCEPTED";
  // Most causes are compared up to the point where the JSON library's own words may follow. The
  // huge case is one valid object followed by blanks, refused for size alone. In the long garbage
  // case the quoted part covers 32 bytes: 5 for the escape sequence and 27 of the 100 letters.
  const std::vector<Case> cases = {
      {"two objects", accepted() + "\n" + accepted(), "Korvanta response contains trailing JSON"},
      {"trailing garbage", accepted() + " ok", "decode trailing Korvanta response data: "},
      {"huge", accepted() + std::string(70000, ' '), "Korvanta response exceeds 65536 bytes"},
      {"upper-case id",
       R"({"reportId":"5B6F1C9E-3D2A-4F8B-9C7E-1A2B3C4D5E6F","status":"ACCEPTED"})", refusal},
      {"braced id", R"({"reportId":"{5b6f1c9e-3d2a-4f8b-9c7e-1a2b3c4d5e6f}","status":"ACCEPTED"})",
       refusal},
      {"lower-case status",
       std::string(R"({"reportId":")") + kReportID + R"(","status":"accepted"})", refusal},
      // What the user reads, not the JSON library's words; escaped and cut short.
      {"not JSON", "<html>",
       R"(the results service sent an answer that is not JSON (first bytes: "<html>"))"},
      {"long garbage", "\x1b[31m" + std::string(100, 'x') + "\n",
       R"(the results service sent an answer that is not JSON (first bytes: "\x1b[31m)" +
           std::string(27, 'x') + "\")"},
      {"id of another type", R"({"reportId":7,"status":"ACCEPTED"})", "cannot decode number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc({{200, c.body}});
    auto got = svc.client().SubmitReportBytes(bg(), kKey, eligiblePayload());
    ASSERT_FALSE(got);
    // A success status with an unreadable body may mean that the report was stored, so the upload
    // is tried once more and then called ambiguous, not failed.
    EXPECT_EQ(svc.requests(), 2u);
    EXPECT_TRUE(isAmbiguousUploadError(got.error()));
    const std::string prefix = "Korvanta upload outcome is ambiguous and must remain retryable: ";
    // rfind with position 0 can match only at the start, so a result of 0 means that the message
    // begins with this text.
    EXPECT_EQ(got.error().message().rfind(prefix + c.cause, 0), 0u) << got.error().message();
  }
  // Padding around the id and status is not held against the answer.
  Service padded(
      {{201, std::string(R"({"reportId":" )") + kReportID + R"( ","status":" ACCEPTED "})"}});
  auto ok = padded.client().SubmitReportBytes(bg(), kKey, eligiblePayload());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->ReportID, kReportID);
}

TEST(Client, HugeErrorBodyIsReadOnlyInPart) {
  Service svc({{400, std::string(1 << 20, 'x')}});
  auto got = svc.client().SubmitReportBytes(bg(), kKey, eligiblePayload());
  ASSERT_FALSE(got);
  const auto* status = core::as<HTTPStatusError>(got.error());
  ASSERT_NE(status, nullptr);
  // Of the 1048576 bytes sent, 4096 end up in the message. The status is still reported as an
  // ordinary error.
  EXPECT_EQ(status->Message, std::string(4096, 'x'));
}

TEST(Client, ConnectionCutAfterTheRequestIsAmbiguous) {
  RawService raw({""});
  auto got = rawClient(raw).SubmitReportBytes(bg(), kKey, eligiblePayload());
  ASSERT_FALSE(got);
  EXPECT_TRUE(isAmbiguousUploadError(got.error()));
  // No answer arrived, so there is no HTTP status to find in the error.
  EXPECT_EQ(core::as<HTTPStatusError>(got.error()), nullptr);
  EXPECT_EQ(raw.complete(), 2);  // read in full, twice: the service may hold it
}

TEST(Client, ConnectionCutThenAcceptedIsSuccess) {
  // The first connection is cut after the request was read, the second is answered. The retry's
  // success replaces the doubt left by the first attempt.
  RawService raw({"", rawReply("201 Created", accepted())});
  auto got = rawClient(raw).SubmitReportBytes(bg(), kKey, eligiblePayload());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(raw.complete(), 2);
}

TEST(Client, NeighbouringWindowCutIsAmbiguous) {
  const std::string badCode = rawReply("401 Unauthorized", R"({"error":"invalid_client_code"})");
  // Three replies per attempt: own window refused, earlier window cut, later window refused. The
  // plain 401 at the end must not hide the cut, because the service may have taken the report in
  // that window.
  RawService raw({badCode, "", badCode, badCode, "", badCode});
  auto got = rawClient(raw, kSecret).SubmitReportBytes(bg(), kKey, eligiblePayload());
  ASSERT_FALSE(got);
  EXPECT_TRUE(isAmbiguousUploadError(got.error()));
  EXPECT_NE(got.error().message().find(
                "adjacent TOTP-window request had an ambiguous transport failure: "),
            std::string::npos)
      << got.error().message();
  // The first attempt's three requests, then the whole second attempt's.
  EXPECT_EQ(raw.complete(), 6);
}

TEST(Client, TerminalAndOversizedReportsAreNeverSent) {
  // This service would accept anything, so the final count of zero requests shows that each
  // refusal came before sending.
  Service svc({{201, accepted()}});
  auto c = svc.client();
  auto r = completeLocalResult();
  // The mark has to survive into the JSON, because the client is handed only the bytes and must
  // find it there.
  r.Benchmark.OutputTokensEstimated = true;
  auto got =
      c.SubmitReportBytes(bg(), kKey, toJSON(BuildReport(r, "v0.1.1", "", {}, fixedOptions())));
  ASSERT_FALSE(got);
  EXPECT_TRUE(isTerminalUploadError(got.error()));
  EXPECT_EQ(got.error().message(),
            "Korvanta upload refuses persisted reports with estimated token measurements");

  // Starts from the eligible report so that size is the one reason left for refusal. The padding
  // alone is 2 * 1048576 = 2097152 characters, which is the limit, and the rest of the report
  // takes it over.
  auto big = nlohmann::ordered_json::parse(eligiblePayload());
  big["labels"]["padding"] = std::string(2u << 20, 'p');
  got = c.SubmitReportBytes(bg(), kKey, big.dump());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Korvanta report payload exceeds 2097152 bytes");

  got = c.SubmitReportBytes(bg(), " ", eligiblePayload());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Korvanta API key is required");

  c.BaseURL = "http://localhost:1";
  got = c.SubmitReportBytes(bg(), kKey, eligiblePayload());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "korvanta server URL must use HTTPS unless it targets a numeric loopback IP");
  // Had the client tried to connect, a failure would have counted as ambiguous. A plain error fits
  // a URL refused beforehand.
  EXPECT_FALSE(isAmbiguousUploadError(got.error()));

  // A new client also restores the working base URL, so the bad secret is the one thing wrong.
  c = svc.client("not base32!");
  got = c.SubmitReportBytes(bg(), kKey, eligiblePayload());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("generate korvanta client code: illegal base32 data", 0),
            0u)
      << got.error().message();
  EXPECT_EQ(svc.requests(), 0u);
}

TEST(Client, CancelledWhileWaitingOutRetryAfter) {
  Service svc({{503, "later", {{"Retry-After", "120"}}}});
  auto c = svc.client();
  auto ctx = core::Context::withCancel(core::Context::background());
  // Cancels the context from inside the wait and returns false, which tells the client that the
  // wait was cut short.
  c.Sleep = [](const core::Context& waitCtx, std::chrono::nanoseconds) {
    waitCtx.cancel();  // the user presses Ctrl-C during the wait
    return false;
  };
  auto got = c.SubmitReportBytes(ctx, kKey, eligiblePayload());
  ASSERT_FALSE(got);
  EXPECT_EQ(svc.requests(), 1u);
  EXPECT_EQ(got.error().message(),
            "context canceled while honoring server Retry-After: korvanta /api/v1/reports failed "
            "with status 503 Service Unavailable: later");
  // One error answers to all of these: the cancellation, the status that led to the wait, and the
  // wait error that joins them.
  EXPECT_TRUE(core::is(got.error(), core::Canceled()));
  const auto* status = core::as<HTTPStatusError>(got.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->RetryAfter, 120s);
  ASSERT_NE(core::as<retryWaitError>(got.error()), nullptr);
}

// A wait longer than the upload has left is not started: the user hears why
// at once instead of after the whole budget.
TEST(Client, RetryAfterBeyondTheDeadlineGivesUpAtOnce) {
  // The second answer would accept the report, so a client that skipped the wait and retried would
  // fail this test by succeeding.
  Service svc({{429, "slow down", {{"Retry-After", "3600"}}}, {201, accepted()}});
  auto ctx = core::Context::withTimeout(core::Context::background(), 30s);
  auto got = svc.client().SubmitReportBytes(ctx, kKey, eligiblePayload());
  ASSERT_FALSE(got);
  EXPECT_EQ(svc.requests(), 1u);
  EXPECT_TRUE(svc.waits.empty());
  EXPECT_TRUE(svc.said.empty());
  // The time left is measured while the test runs, so the checks around it fix only its first
  // digit: shortly after a 30 s timeout is set, 29 whole seconds remain.
  const std::string text = got.error().message();
  EXPECT_TRUE(text.starts_with("the results service asked to wait 3600 s, longer than the 2"))
      << text;
  EXPECT_TRUE(
      text.ends_with(" s left for this upload: korvanta /api/v1/reports failed with "
                     "status 429 Too Many Requests: slow down"))
      << text;
  EXPECT_TRUE(core::is(got.error(), core::DeadlineExceeded()));
  EXPECT_NE(core::as<retryWaitError>(got.error()), nullptr);
  // The error counts as a deadline error even though the context's own deadline has not passed
  // yet.
  EXPECT_FALSE(ctx.cancelled());
}

TEST(Client, DefaultWaitHonoursTheContext) {
  Service svc({{503, "later", {{"Retry-After", "3600"}}}});
  auto c = svc.client();
  c.Sleep = nullptr;  // the real wait, ended by the deadline
  auto ctx = core::Context::withTimeout(core::Context::background(), 2s);
  auto got = c.SubmitReportBytes(ctx, kKey, eligiblePayload());
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::is(got.error(), core::DeadlineExceeded())) << got.error().message();
  EXPECT_EQ(svc.requests(), 1u);
}

TEST(Client, UnreachableServiceIsAmbiguous) {
  // Built by hand, so Clock, Sleep and Say keep their defaults and no secret is set.
  Client c;
  c.BaseURL = korvanta::testing::closedPortURL();
  auto got = c.SubmitReportBytes(bg(), kKey, eligiblePayload());
  ASSERT_FALSE(got);
  // A refused connection is treated like one that was cut: without an answer, the client does not
  // claim that the report was not taken.
  EXPECT_TRUE(isAmbiguousUploadError(got.error()));
}

}  // namespace
}  // namespace korvanta::report
