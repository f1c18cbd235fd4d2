// The event loop behind driveWorkload. One thread owns every transfer: epoll
// says which sockets are ready, libcurl's socket interface moves their bytes,
// and each worker's write callback feeds its completion stream, which stamps
// every decoded piece of text on arrival.
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "bench/workload_runner.h"
#include "core/env.h"
#include "core/files.h"
#include "core/http.h"
#include "core/strings.h"

namespace korvanta::bench {
namespace {

using clock = completionClock;

// Tells complete() what a reply means: First is the trial of the completions protocol, Second the
// chat attempt after it, and None a request sent with no negotiation under way.
enum class negotiation { None, First, Second };

// One simulated client with at most one request in flight. libcurl holds raw pointers into this
// object (the private pointer, error buffer, callback data and body), so it must not move once
// start() has set up its handle.
struct worker {
  int index = 0;
  long long request = -1;  // request index in flight or about to be sent
  std::string history;
  std::string prompt;
  std::string body;
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::optional<completionStream> stream;
  clock::time_point start{};
  int status = 0;
  std::string statusText;
  std::string errorBody;
  bool headersDone = false;
  completionProtocol protocol = completionProtocol::Unknown;
  bool multimodal = false;
  negotiation neg = negotiation::None;
  std::optional<core::Error> firstError;
  bool inFlight = false;
  std::string url;
};

std::string opURL(const std::string& url) { return fmt::format("Post {}", core::quote(url)); }

// Puts a libcurl failure into the wording of an HTTP client error. A timeout also carries
// ClientTimeout as its cause, so callers can recognise it without reading the text, and
// headersDone tells whether the server had begun to answer.
core::Error transportError(CURLcode rc, const worker& w, const std::string& url) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return core::errorf("{}: context deadline exceeded (Client.Timeout exceeded while {})",
                          opURL(url), w.headersDone ? "reading body" : "awaiting headers")
          .withCause(core::http::ClientTimeout());
    case CURLE_COULDNT_CONNECT: {
      long osErr = 0;
      curl_easy_getinfo(w.easy, CURLINFO_OS_ERRNO, &osErr);
      return core::errorf("{}: dial tcp: connect: {}", opURL(url),
                          osErr != 0 ? core::errnoText(static_cast<int>(osErr))
                                     : std::string("connection refused"));
    }
    default: {
      std::string why = w.errbuf[0] != 0 ? w.errbuf : curl_easy_strerror(rc);
      if (!why.empty())
        why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      return core::errorf("{}: {}", opURL(url), why);
    }
  }
}

// Requests move from ready_ through issue() and start() into libcurl, and come back through
// drain() and complete(), which queues the worker's next index. waiting_ holds workers that cannot
// send until the protocol is known. ctx and plan are kept by reference and must outlive the loop.
class streamLoop {
 public:
  streamLoop(const core::Context& ctx, const workloadPlan& plan)
      : ctx_(ctx), plan_(plan), state_(completionProtocolFor(plan.Endpoint, plan.Model)) {
    vlm_ = isVLMModel(plan.Model);
    // The trace has one slot per request index, so its order does not depend on which reply
    // arrives first. Samples are appended as they complete.
    out_.Trace.resize(static_cast<size_t>(std::max(plan.Requests, 0)));
    out_.Samples.reserve(out_.Trace.size());
    std::string noProxy = core::getEnv("NO_PROXY");
    if (noProxy.empty()) noProxy = core::getEnv("no_proxy");
    noProxy_ = noProxy + (noProxy.empty() ? "" : ",") + "localhost,127.0.0.1,::1";
  }

  // Easy handles must leave the multi handle before they are freed, and the header list must
  // outlive them because libcurl does not copy it. epfd_ is closed after the multi handle, whose
  // cleanup can still call onSocket. The negotiation lock may still be held after a cancellation;
  // left locked, it would block negotiation for everyone sharing the state.
  ~streamLoop() {
    for (auto& w : workers_) {
      if (w.easy) {
        if (w.inFlight) curl_multi_remove_handle(multi_, w.easy);
        curl_easy_cleanup(w.easy);
      }
    }
    if (multi_) curl_multi_cleanup(multi_);
    if (headers_) curl_slist_free_all(headers_);
    if (epfd_ >= 0) ::close(epfd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (holdingLock_) state_.mu.unlock();
  }

  workloadOutcome run() {
    static std::once_flag once;
    // Global set-up must happen once per process, even when several workloads start on different
    // threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const int W = std::max(plan_.Workers, 1);
    if (!setup(W)) {
      out_.Errors.push_back(core::Error("workload event loop: cannot set up epoll or libcurl"));
      return std::move(out_);
    }
    // Cancellation can come from another thread while epoll_wait sleeps, and writing to the
    // eventfd wakes it. The callback owns a share of the flag, so it can still read it after this
    // object is gone.
    auto wakeID = ctx_.onDone([fd = wakeFd_, alive = alive_] {
      std::lock_guard lock(alive->mu);
      if (alive->on) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
      }
    });
    // Worker i starts with request i and complete() steps by the worker count. With 4 workers and
    // 10 requests, worker 1 sends 1, 5 and 9. This fixed split ties each index to one worker
    // whatever the timing. Workers beyond the request count stay idle.
    for (int i = 0; i < W; ++i) {
      workers_[i].index = i;
      if (i < plan_.Requests) {
        workers_[i].request = i;
        ready_.push_back(i);
      }
    }
    loop();
    ctx_.removeCallback(wakeID);
    {
      // A callback that is already running may outlast its removal. Clearing the flag under the
      // mutex keeps it from writing to a descriptor number that the destructor has closed and the
      // system may have reused.
      std::lock_guard lock(alive_->mu);
      alive_->on = false;
    }
    return std::move(out_);
  }

 private:
  struct aliveFlag {
    std::mutex mu;
    bool on = true;
  };

  // On failure the destructor releases whatever was created, so nothing is undone here.
  bool setup(int W) {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    multi_ = curl_multi_init();
    if (epfd_ < 0 || wakeFd_ < 0 || !multi_) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakeFd_;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &streamLoop::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &streamLoop::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Keep one connection per worker for the next request.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(W + 8));
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    // An empty Expect header stops libcurl from announcing larger bodies with "Expect:
    // 100-continue" and waiting for the reply, which would distort the measured latency.
    headers_ = curl_slist_append(headers_, "Expect:");
    // The only resize: later growth would move the workers and leave libcurl with dangling
    // pointers.
    workers_.resize(static_cast<size_t>(W));
    return true;
  }

  // libcurl calls this when its interest in a socket changes. socketp is null until the socket has
  // been marked through curl_multi_assign, which decides between adding and modifying, since epoll
  // rejects adding a descriptor twice.
  static int onSocket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
    auto* self = static_cast<streamLoop*>(userp);
    epoll_event ev{};
    ev.data.fd = s;
    if (what == CURL_POLL_REMOVE) {
      if (socketp) ::epoll_ctl(self->epfd_, EPOLL_CTL_DEL, s, nullptr);
      curl_multi_assign(self->multi_, s, nullptr);
      return 0;
    }
    ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
    if (socketp) {
      ::epoll_ctl(self->epfd_, EPOLL_CTL_MOD, s, &ev);
    } else {
      ::epoll_ctl(self->epfd_, EPOLL_CTL_ADD, s, &ev);
      curl_multi_assign(self->multi_, s, self);  // any non-null mark: registered
    }
    return 0;
  }

  // Only notes the deadline, because libcurl must not be re-entered from its own callback; loop()
  // acts on it. A negative value cancels the timer, and 0 makes it due on the next pass.
  static int onTimer(CURLM*, long timeoutMS, void* userp) {
    auto* self = static_cast<streamLoop*>(userp);
    if (timeoutMS < 0) {
      self->timer_.reset();
    } else {
      self->timer_ = clock::now() + std::chrono::milliseconds(timeoutMS);
    }
    return 0;
  }

  // Receives one header line per call. "HTTP/1.1 404 Not Found" gives status 404 and the text "404
  // Not Found"; without a reason phrase the text is just the number.
  static size_t onHeader(char* data, size_t size, size_t n, void* userp) {
    auto* w = static_cast<worker*>(userp);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      auto sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
      auto code = core::parseInt(rest.substr(0, rest.find(' ')));
      w->status = code ? static_cast<int>(*code) : 0;
      w->statusText = std::string(rest);
      if (rest.find(' ') == std::string_view::npos) w->statusText = std::to_string(w->status);
      w->headersDone = false;
    } else if (line == "\r\n" || line == "\n") {
      // An interim reply such as 100 also ends in a blank line, but the real headers are still to
      // come, so it does not count.
      w->headersDone = w->status >= 200;
    }
    return len;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* userp) {
    auto* w = static_cast<worker*>(userp);
    const size_t len = size * n;
    std::string_view chunk(data, len);
    if (w->status < 200 || w->status > 299) {
      // The subtraction cannot wrap: once the limit is reached the return of 0 below aborts the
      // transfer, so no further chunk arrives. outcome() looks at the status first and still
      // reports the HTTP error, not the abort.
      w->errorBody.append(chunk.substr(0, kCompletionErrorBodyLimit - w->errorBody.size()));
      return w->errorBody.size() < kCompletionErrorBodyLimit ? len : 0;
    }
    // Returning 0 makes libcurl end the transfer with a write error. outcome() then asks the
    // stream whether it failed or was simply done.
    return w->stream->feed(chunk) ? len : 0;
  }

  void loop() {
    std::vector<epoll_event> events(512);
    for (;;) {
      if (ctx_.cancelled()) {
        cancelAll();
        return;
      }
      while (!ready_.empty()) {
        const int i = ready_.front();
        ready_.pop_front();
        issue(workers_[i]);
      }
      // Waiting workers keep the loop alive even with nothing in flight, since another caller may
      // hold the negotiation lock.
      if (active_ == 0 && waiting_.empty()) return;
      if (timer_ && *timer_ <= clock::now()) {
        // Cleared before the call, because libcurl may set a new deadline through onTimer during
        // it, and a later reset would lose that one.
        timer_.reset();
        int running = 0;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        drain();
        continue;
      }
      int timeout = -1;
      auto until = [&](clock::time_point t) {
        // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning at 0. The earliest
        // deadline wins: 20 ms and 5 ms give 5. Without a deadline the timeout stays -1 and epoll
        // waits for an event.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - clock::now()).count();
        ms = std::max<long long>(ms, 0);
        timeout = timeout < 0 ? static_cast<int>(ms) : std::min(timeout, static_cast<int>(ms));
      };
      if (timer_) until(*timer_);
      if (retryAt_) until(*retryAt_);
      const int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), timeout);
      for (int k = 0; k < n; ++k) {
        const int fd = events[k].data.fd;
        if (fd == wakeFd_) {
          std::uint64_t v;
          // Reading resets the eventfd counter; unread, it would keep epoll_wait returning at
          // once. The cancellation itself is seen at the top of the loop.
          [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
          continue;
        }
        int flags = 0;
        if (events[k].events & EPOLLIN) flags |= CURL_CSELECT_IN;
        if (events[k].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (events[k].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
        int running = 0;
        curl_multi_socket_action(multi_, fd, flags, &running);
      }
      drain();
      if (retryAt_ && *retryAt_ <= clock::now()) {
        retryAt_.reset();
        wakeWaiters();
      }
    }
  }

  void drain() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      worker* w = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &w);
      // The message must be read before the handle is removed, as removal invalidates it. Removal
      // in turn comes before complete(), which may add the same handle again for a fallback or a
      // retry.
      const CURLcode rc = msg->data.result;
      curl_multi_remove_handle(multi_, w->easy);
      w->inFlight = false;
      --active_;
      complete(*w, rc);
    }
  }

  // Records one error per request in flight, ready or waiting. Indexes not yet handed to a worker
  // get none: 4 busy workers out of 10 requests leave 4 errors, not 10. A held negotiation lock is
  // left to the destructor.
  void cancelAll() {
    const core::Error why = ctx_.err().value_or(core::Canceled());
    for (auto& w : workers_) {
      if (w.inFlight) {
        curl_multi_remove_handle(multi_, w.easy);
        w.inFlight = false;
        out_.Errors.push_back(why);
      }
    }
    for (size_t i = 0; i < ready_.size() + waiting_.size(); ++i) out_.Errors.push_back(why);
    ready_.clear();
    waiting_.clear();
    active_ = 0;
  }

  // Picks the protocol for a worker's current request, then sends it or parks the worker in
  // waiting_. Vision models go straight to chat and never negotiate.
  void issue(worker& w) {
    if (auto e = ctx_.err()) {
      out_.Errors.push_back(*e);
      return;
    }
    if (w.prompt.empty()) {
      // First attempt for this index: build and trace the prompt. A retry
      // after a lost endpoint sends the same prompt again.
      w.prompt =
          workloadPromptWithSeed(plan_.Profile, static_cast<std::uint64_t>(w.index),
                                 static_cast<std::uint64_t>(w.request), w.history, plan_.Seed);
      out_.Trace[static_cast<size_t>(w.request)] = promptTraceEntry(
          static_cast<std::uint64_t>(w.request), static_cast<std::uint64_t>(w.index), w.prompt);
    }
    if (vlm_) return start(w, completionProtocol::Chat, true, negotiation::None);
    completionProtocol known = state_.protocol.load();
    if (known != completionProtocol::Unknown) {
      return start(w, known, false, negotiation::None);
    }
    // Must come before try_lock, which a thread may not call on a plain mutex it already holds.
    if (holdingLock_) {
      waiting_.push_back(w.index);  // our own negotiation is under way
      return;
    }
    // Only a try: blocking here would stall every transfer, as they share this thread.
    if (!state_.mu.try_lock()) {
      // Another caller in this process negotiates; look again shortly.
      waiting_.push_back(w.index);
      if (!retryAt_) retryAt_ = clock::now() + std::chrono::milliseconds(5);
      return;
    }
    holdingLock_ = true;
    // Another caller may have settled the protocol between the first look and taking the lock, so
    // it is read again before spending a trial request.
    known = state_.protocol.load();
    if (known != completionProtocol::Unknown) {
      releaseLock();
      return start(w, known, false, negotiation::None);
    }
    start(w, completionProtocol::Completions, false, negotiation::First);
  }

  void start(worker& w, completionProtocol p, bool multimodal, negotiation neg) {
    w.protocol = p;
    w.multimodal = multimodal;
    w.neg = neg;
    w.body = completionRequestBody(plan_.Model, plan_.MaxOutputTokens, w.prompt, p, multimodal);
    w.status = 0;
    w.statusText.clear();
    w.errorBody.clear();
    w.headersDone = false;
    w.errbuf[0] = 0;
    // The handle is made once per worker and reused, so options that never change are set here and
    // only the URL and body are set for each attempt.
    if (!w.easy) {
      w.easy = curl_easy_init();
      curl_easy_setopt(w.easy, CURLOPT_PRIVATE, &w);
      curl_easy_setopt(w.easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(w.easy, CURLOPT_ERRORBUFFER, w.errbuf);
      curl_easy_setopt(w.easy, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(w.easy, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(w.easy, CURLOPT_NOPROXY, noProxy_.c_str());
      curl_easy_setopt(w.easy, CURLOPT_HTTPHEADER, headers_);
      curl_easy_setopt(w.easy, CURLOPT_HEADERFUNCTION, &streamLoop::onHeader);
      curl_easy_setopt(w.easy, CURLOPT_HEADERDATA, &w);
      curl_easy_setopt(w.easy, CURLOPT_WRITEFUNCTION, &streamLoop::onBody);
      curl_easy_setopt(w.easy, CURLOPT_WRITEDATA, &w);
      // The limit covers a whole attempt, from connecting to the last byte, and a fallback or
      // retry gets the full time again. With 0 or less no limit is set.
      if (plan_.RequestTimeout.count() > 0) {
        curl_easy_setopt(w.easy, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(plan_.RequestTimeout.count()));
      }
    }
    w.url = completionRequestURL(plan_.Endpoint, p);
    curl_easy_setopt(w.easy, CURLOPT_URL, w.url.c_str());
    curl_easy_setopt(w.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(w.body.size()));
    // libcurl keeps this pointer without copying, so w.body must stay untouched until the transfer
    // has been removed.
    curl_easy_setopt(w.easy, CURLOPT_POSTFIELDS, w.body.data());
    // Taken before the handle is added, so the measured times include connecting. The stream has
    // to exist by then too, because onBody writes into it.
    w.start = clock::now();
    w.stream.emplace(w.start, plan_.MaxOutputTokens);
    w.inFlight = true;
    ++active_;
    curl_multi_add_handle(multi_, w.easy);
  }

  // The order of the tests matters. A bad HTTP status explains more than the transfer code, and a
  // stream that is already done counts as a success even if the connection then broke or was cut
  // by onBody.
  core::Result<completionSample> outcome(worker& w, CURLcode rc) {
    if (w.status != 0 && (w.status < 200 || w.status > 299)) {
      return core::fail(makeCompletionRequestError(w.status, w.statusText, w.errorBody));
    }
    if (rc != CURLE_OK) {
      if (w.stream->error()) return core::fail(*w.stream->error());
      if (!w.stream->done()) return core::fail(transportError(rc, w, w.url));
    }
    return w.stream->finish(w.prompt, w.protocol, w.multimodal);
  }

  // Ends one attempt. The early returns keep the worker on the same index and prompt; only the
  // code after the switch records a result and moves on.
  void complete(worker& w, CURLcode rc) {
    auto r = outcome(w, rc);
    w.stream.reset();
    switch (w.neg) {
      case negotiation::First:
        if (r) {
          state_.protocol.store(completionProtocol::Completions);
          endNegotiation();
        } else if (completionEndpointUnavailable(r.error())) {
          // The lock stays held across the chat attempt, so nobody else starts a second
          // negotiation. The first error is kept to be reported with the second if chat fails as
          // well.
          w.firstError = r.error();
          return start(w, completionProtocol::Chat, false, negotiation::Second);
        } else {
          // Other errors say nothing about the protocol. It stays unknown, and the next worker
          // released from waiting_ tries again.
          endNegotiation();
        }
        break;
      case negotiation::Second:
        if (r) {
          state_.protocol.store(completionProtocol::Chat);
        } else {
          r = core::fail(completionFallbackError(*w.firstError, r.error()));
        }
        endNegotiation();
        break;
      case negotiation::None:
        if (!vlm_ && !r && completionEndpointUnavailable(r.error())) {
          completionProtocol expected = w.protocol;
          // Forgets the protocol only if it is still the one this request used, so a newer answer
          // stored meanwhile survives. issue() then resends or negotiates afresh.
          state_.protocol.compare_exchange_strong(expected, completionProtocol::Unknown);
          return issue(w);
        }
        break;
    }
    w.neg = negotiation::None;
    w.firstError.reset();
    if (r) {
      // Each worker carries its own conversation: prompt "A" and reply "B" make the history "A\nB"
      // for its next prompt. A failed request leaves the history as it was.
      if (core::equalFold(plan_.Profile, "multi-turn")) {
        w.history = w.prompt + "\n" + r->Text;
      }
      out_.Samples.push_back(std::move(*r));
    } else {
      out_.Errors.push_back(r.error());
    }
    // An empty prompt is the sign for issue() to build and trace a new one; without this the next
    // index would resend the old text.
    w.prompt.clear();
    w.request += static_cast<long long>(workers_.size());
    if (w.request < plan_.Requests) ready_.push_back(w.index);
  }

  void releaseLock() {
    holdingLock_ = false;
    state_.mu.unlock();
  }

  // Unlocks first and then requeues the waiting workers, which read the stored protocol or, if
  // there is none, negotiate in turn.
  void endNegotiation() {
    releaseLock();
    wakeWaiters();
  }

  void wakeWaiters() {
    for (int i : waiting_) ready_.push_back(i);
    waiting_.clear();
  }

  const core::Context& ctx_;
  const workloadPlan& plan_;
  completionProtocolState& state_;
  bool vlm_ = false;
  bool holdingLock_ = false;
  std::string noProxy_;
  workloadOutcome out_;
  std::vector<worker> workers_;
  std::deque<int> ready_;
  std::vector<int> waiting_;
  int active_ = 0;
  int epfd_ = -1;
  int wakeFd_ = -1;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::optional<clock::time_point> timer_;
  std::optional<clock::time_point> retryAt_;
  std::shared_ptr<aliveFlag> alive_ = std::make_shared<aliveFlag>();
};

}  // namespace

workloadOutcome driveWorkload(const core::Context& ctx, const workloadPlan& plan) {
  streamLoop loop(ctx, plan);
  return loop.run();
}

}  // namespace korvanta::bench
