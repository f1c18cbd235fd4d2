// The workload loop's two transports (our own HTTP/1.1 connections and
// libcurl) must see the same requests the same way: same samples, same
// failures, same error texts where the texts are ours.
#include "bench/load/workload_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "bench/load/workload_runner.h"
#include "support/fake_openai.h"
#include "support/fake_service.h"

namespace korvanta::bench {
namespace {

using namespace std::chrono_literals;
using testing::FakeOpenAI;
using testing::FakeOpenAIOptions;

// Ten seconds bounds a stuck request, so it ends as an error the test can show. A test that needs
// another limit changes the returned copy.
WorkloadPlan plan(const std::string& endpoint, const std::string& model, int workers, int requests,
                  bool libcurl) {
  WorkloadPlan p;
  p.Endpoint = endpoint;
  p.Model = model;
  p.Workers = workers;
  p.Requests = requests;
  p.MaxOutputTokens = 8;
  p.RequestTimeout = 10s;
  p.Libcurl = libcurl;
  return p;
}

// A bare TCP server for what an HTTP library will not do: claim keep-alive
// and close anyway, or accept and never answer.
class RawServer {
 public:
  // CloseAfterAnswer serves one request per connection. Silent accepts and then neither reads nor
  // closes, so a client can only end by its own timeout.
  enum class Mode { CloseAfterAnswer, Silent };

  // The port is left at zero, so the kernel picks a free one. Listening starts before the thread
  // does, so clients can connect as soon as the constructor returns.
  explicit RawServer(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: stop_ is set first, shutdown wakes the thread blocked in accept, and the
  // join comes before fd_ is closed and held_ is walked, because serve() uses both until it
  // returns.
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  int answered() const { return answered_; }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0 || stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      // The descriptor is kept open because closing it would give the client a connection error
      // instead of silence.
      if (mode_ == Mode::Silent) {
        held_.push_back(c);
        continue;
      }
      std::string in;
      char buf[4096];
      // The whole request is read: closing with unread bytes would reset the
      // connection and could take the answer with it.
      auto complete = [&] {
        // A request is complete when the blank line and the announced number of body bytes are in;
        // without a length header the body counts as empty. With the blank line at offset 100 and
        // a length of 20, 124 bytes are needed. The 16 skips the header name, colon and space.
        const auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        const auto at = in.find("Content-Length: ");
        const size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
        return in.size() >= end + 4 + length;
      };
      while (!complete()) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        // Zero means the client closed, a negative value means an error. Without this exit the
        // loop would spin, since the request can no longer become complete.
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      const std::string body =
          "data: {\"choices\":[{\"text\":\"hi\"}]}\n\n"
          "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1}}\n\n"
          "data: [DONE]\n\n";
      // The length lets a client find the end of the answer without waiting for the close, so it
      // may well keep the connection for its next request.
      const std::string out = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
      [[maybe_unused]] auto w = ::write(c, out.data(), out.size());
      ++answered_;
      ::close(c);  // despite the keep-alive promise
    }
  }

  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Written by the destroying thread and read by the serving one, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  // Filled only by the serving thread and read after the join, so it needs no lock.
  std::vector<int> held_;
};

// Gives an empty string when there are no errors, so it can be streamed into an assertion either
// way.
std::string firstError(const WorkloadOutcome& o) {
  return o.Errors.empty() ? "" : o.Errors.front().message();
}

class BothTransports : public ::testing::TestWithParam<bool> {};

TEST_P(BothTransports, StreamsEveryRequestAndReusesOrRedials) {
  const bool libcurl = GetParam();
  FakeOpenAIOptions o;
  o.tokens = 5;
  o.models = {libcurl ? "t-curl" : "t-plain"};
  FakeOpenAI fake(o);
  auto out =
      driveWorkload(core::Context::background(), plan(fake.url(), o.models[0], 3, 12, libcurl));
  ASSERT_TRUE(out.Errors.empty()) << firstError(out);
  ASSERT_EQ(out.Samples.size(), 12u);
  for (const auto& s : out.Samples) {
    EXPECT_EQ(s.OutputTokens, 5);
    EXPECT_EQ(s.ChunkTimes.size(), 5u);
    EXPECT_GE(s.TTFT.count(), 0);
  }

  // A server that promises keep-alive and closes after every answer.
  RawServer liar(RawServer::Mode::CloseAfterAnswer);
  // Two workers send ten requests to a server that answers one per connection, so a kept
  // connection is closed or about to be. The request has to go out on a new one and yield a
  // sample, not an error.
  out = driveWorkload(core::Context::background(),
                      plan(liar.url(), libcurl ? "liar-curl" : "liar-plain", 2, 10, libcurl));
  EXPECT_TRUE(out.Errors.empty()) << firstError(out);
  EXPECT_EQ(out.Samples.size(), 10u);
}

TEST_P(BothTransports, FailuresNameTheRequest) {
  const bool libcurl = GetParam();
  const std::string tag = libcurl ? "-curl" : "-plain";
  struct Case {
    std::string name;
    FakeOpenAIOptions options;
    // Empty means the transport words the failure itself, so only the prefix with the URL is
    // checked.
    std::string contains;
  } cases[] = {
      {"broken", {}, ""},
      {"malformed", {}, "decode completion chunk: "},
      {"status", {}, "completion request failed with status 503 Service Unavailable: busy"},
  };
  cases[0].options.breakAfter = 2;
  cases[1].options.malformedAfter = 1;
  // Both paths fail alike, so the case does not depend on which one a request takes.
  cases[2].options.fail["/v1/completions"] = {503, "busy"};
  cases[2].options.fail["/v1/chat/completions"] = {503, "busy"};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Protocol state is looked up by endpoint and model; a name for each case and transport keeps
    // the runs apart.
    c.options.models = {c.name + tag};
    FakeOpenAI fake(c.options);
    // The protocol is known, so every request is sent as it is.
    completionProtocolFor(fake.url(), c.options.models[0])
        .protocol.store(CompletionProtocol::Completions);
    auto out = driveWorkload(core::Context::background(),
                             plan(fake.url(), c.options.models[0], 2, 2, libcurl));
    EXPECT_TRUE(out.Samples.empty());
    ASSERT_EQ(out.Errors.size(), 2u);
    const std::string msg = firstError(out);
    if (c.contains.empty()) {
      EXPECT_TRUE(msg.starts_with("Post \"" + fake.url() + "/completions\": ")) << msg;
    } else {
      EXPECT_NE(msg.find(c.contains), std::string::npos) << msg;
    }
  }

  // No protocol is stored for this endpoint, and the error must still name the completions path.
  const std::string closed = testing::closedPortURL() + "/v1";
  auto refused =
      driveWorkload(core::Context::background(), plan(closed, "refused" + tag, 1, 1, libcurl));
  ASSERT_EQ(refused.Errors.size(), 1u);
  EXPECT_NE(firstError(refused).find("Post \"" + closed + "/completions\": dial tcp"),
            std::string::npos)
      << firstError(refused);

  RawServer silent(RawServer::Mode::Silent);
  auto p = plan(silent.url(), "silent" + tag, 1, 1, libcurl);
  completionProtocolFor(p.Endpoint, p.Model).protocol.store(CompletionProtocol::Completions);
  // The server never answers, so this limit alone ends the request; ten seconds would only slow
  // the test.
  p.RequestTimeout = 200ms;
  auto timedOut = driveWorkload(core::Context::background(), p);
  ASSERT_EQ(timedOut.Errors.size(), 1u);
  EXPECT_EQ(firstError(timedOut),
            "Post \"" + silent.url() +
                "/completions\": context deadline exceeded (Client.Timeout exceeded while "
                "awaiting headers)");
}

// With a forward proxy configured, our own connections serve only this
// machine; any other server is left to libcurl, which applies the proxy rules.
TEST(PlainTransport, StepsAsideForAConfiguredProxy) {
  struct Case {
    std::string endpoint;
    bool proxy;
    bool plain;
  } cases[] = {
      {"http://10.1.2.3:8000/v1", false, true},
      {"http://10.1.2.3:8000/v1", true, false},
      {"http://127.0.0.1:8000/v1", true, true},
      {"http://localhost:8000/v1", true, true},
  };
  // One descriptor serves all the cases. Each transport is destroyed at the end of its iteration,
  // before the descriptor is closed.
  const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(epfd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + (c.proxy ? " with proxy" : ""));
    WorkloadPlan p = plan(c.endpoint, "m", 1, 1, false);
    p.HTTPProxyConfigured = c.proxy;
    // Declared before the transport that receives it, so it is destroyed after it.
    std::vector<workloadio::Ended> done;
    auto t = workloadio::makePlainTransport(core::Context::background(), p, 1, epfd, done);
    // A null pointer means the plain transport declines the endpoint.
    EXPECT_EQ(t != nullptr, c.plain);
  }
  ::close(epfd);
}

// Bool() runs each parameterised test with false and then true; the lambda turns these into
// readable test names.
INSTANTIATE_TEST_SUITE_P(Workload, BothTransports, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "libcurl" : "plain"; });

}  // namespace
}  // namespace korvanta::bench
