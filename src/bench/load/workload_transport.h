// The workload event loop's two ways of moving bytes. Plain http:// servers
// reached without a proxy (the usual case: an engine on this machine or the
// next) get our own HTTP/1.1 connections, which cost one read per streamed
// piece; everything else (https, proxies) goes through libcurl's multi
// interface. Both run on the loop's
// one thread and its epoll set.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/load/completion.h"
#include "bench/load/workload_runner.h"
#include "core/context.h"
#include "core/error.h"

namespace korvanta::bench::workloadio {

using Clock = CompletionClock;

// One request on the wire and what came back of it.
struct Transfer {
  std::string url;
  std::string body;
  CompletionStream* stream = nullptr;
  int status = 0;
  std::string statusText;
  std::string errorBody;

  void clearResponse() {
    status = 0;
    statusText.clear();
    errorBody.clear();
  }
  void onStatus(int code, std::string_view text) {
    status = code;
    statusText.assign(text);
  }
  // False stops the transfer: the error body is full, or the stream failed.
  bool onBody(std::string_view bytes) {
    if (status < 200 || status > 299) {
      errorBody.append(bytes.substr(0, kCompletionErrorBodyLimit - errorBody.size()));
      return errorBody.size() < kCompletionErrorBodyLimit;
    }
    return stream->feed(bytes);
  }
  // The stream said "[DONE]": the request is over whether or not the body
  // has ended.
  bool answered() const { return status >= 200 && status <= 299 && stream->done(); }
};

// A transfer that ended, with the transport's error if it did not end cleanly.
struct Ended {
  int worker = 0;
  std::optional<core::Error> err;
};

// Descriptors in the loop's epoll set carry a transport's tag, a small
// positive number; 0 and ~0 are the loop's own wake-up and arrival timer.
class Transport {
 public:
  virtual ~Transport() = default;
  // Starts sending worker's transfer; its end is appended to the loop's list.
  virtual void start(int worker, Transfer& t) = 0;
  virtual void event(std::uint64_t tag, std::uint32_t events) = 0;
  // When expire() must run next (time-outs), if anything waits for it.
  virtual std::optional<Clock::time_point> due() const = 0;
  virtual void expire() = 0;
  // Drops the worker's transfer without reporting it.
  virtual void abort(int worker) = 0;
};

// "Post \"URL\"", the start of every transport error.
std::string postOp(const std::string& url);
// The request's own time limit ran out.
core::Error requestTimeoutError(const std::string& url, bool headersDone);

// Null when the endpoint is not a plain http:// address reachable without a
// proxy, or its name does not resolve.
std::unique_ptr<Transport> makePlainTransport(const core::Context& ctx, const WorkloadPlan& plan,
                                              int workers, int epfd, std::vector<Ended>& done);
std::unique_ptr<Transport> makeCurlTransport(const WorkloadPlan& plan, int workers, int epfd,
                                             std::vector<Ended>& done);
// Plain connections when the endpoint allows them, libcurl otherwise.
std::unique_ptr<Transport> makeTransport(const core::Context& ctx, const WorkloadPlan& plan,
                                         int workers, int epfd, std::vector<Ended>& done);

}  // namespace korvanta::bench::workloadio
