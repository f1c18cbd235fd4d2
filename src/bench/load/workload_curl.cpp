// The libcurl transport of the workload loop: epoll says which sockets are
// ready and libcurl's socket interface moves their bytes.
#include <curl/curl.h>
#include <sys/epoll.h>

#include <mutex>

#include "bench/load/workload_transport.h"
#include "core/files.h"
#include "core/http.h"
#include "core/http_wire.h"

namespace korvanta::bench::workloadio {
namespace {

// One worker's reusable libcurl state. libcurl keeps raw pointers to this struct and to errbuf, so
// a Handle must not move once its easy handle exists.
struct Handle {
  CURL* easy = nullptr;
  Transfer* t = nullptr;
  int worker = 0;
  bool inFlight = false;
  bool headersDone = false;
  int interim = 0;
  bool tooManyInterim = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

// Runs one easy handle per worker under a single multi handle. start() hands a transfer to
// libcurl; event() and expire() drive it; libcurl calls back to adjust the epoll set, the timer
// and the response; drain() then appends finished transfers to the caller's list. No result is
// returned directly.
class CurlTransport final : public Transport {
 public:
  CurlTransport(const WorkloadPlan& plan, int workers, int epfd, std::vector<Ended>& done)
      : plan_(plan), epfd_(epfd), done_(done), handles_(static_cast<size_t>(workers)) {
    // libcurl's global setup belongs to the process, so later transports skip it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // Loopback never goes through a proxy; libcurl reads the proxy variables
    // for any other server.
    bypassProxy_ = core::http::bypassesProxy(plan.Endpoint);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlTransport::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlTransport::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Keep one connection per worker for the next request.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(workers + 8));
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    // An empty value stops libcurl from adding "Expect: 100-continue", which could hold a larger
    // body back while it waits for the server's go-ahead.
    headers_ = curl_slist_append(headers_, "Expect:");
  }

  // Transfers leave the multi handle before their easy handles are freed, and the header list goes
  // last because the easy handles refer to it. Closing connections can call onSocket, so the epoll
  // descriptor must still be open here.
  ~CurlTransport() override {
    for (auto& h : handles_) {
      if (!h.easy) continue;
      if (h.inFlight) curl_multi_remove_handle(multi_, h.easy);
      curl_easy_cleanup(h.easy);
    }
    if (multi_) curl_multi_cleanup(multi_);
    if (headers_) curl_slist_free_all(headers_);
  }

  void start(int worker, Transfer& t) override {
    Handle& h = handles_[static_cast<size_t>(worker)];
    h.t = &t;
    h.worker = worker;
    h.headersDone = false;
    h.interim = 0;
    h.tooManyInterim = false;
    h.errbuf[0] = 0;
    // Options persist on an easy handle, so the fixed ones are set once and later requests change
    // only the URL and body.
    if (!h.easy) {
      h.easy = curl_easy_init();
      curl_easy_setopt(h.easy, CURLOPT_PRIVATE, &h);
      curl_easy_setopt(h.easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h.easy, CURLOPT_ERRORBUFFER, h.errbuf);
      curl_easy_setopt(h.easy, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(h.easy, CURLOPT_FOLLOWLOCATION, 0L);
      if (bypassProxy_) curl_easy_setopt(h.easy, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(h.easy, CURLOPT_HTTPHEADER, headers_);
      curl_easy_setopt(h.easy, CURLOPT_HEADERFUNCTION, &CurlTransport::onHeader);
      curl_easy_setopt(h.easy, CURLOPT_HEADERDATA, &h);
      curl_easy_setopt(h.easy, CURLOPT_WRITEFUNCTION, &CurlTransport::onBody);
      curl_easy_setopt(h.easy, CURLOPT_WRITEDATA, &h);
      // A count of zero or less keeps libcurl's default, which sets no limit on the whole
      // transfer.
      if (plan_.RequestTimeout.count() > 0) {
        curl_easy_setopt(h.easy, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(plan_.RequestTimeout.count()));
      }
    }
    curl_easy_setopt(h.easy, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(h.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    // libcurl does not copy these bytes: t.body must stay unchanged until the transfer ends or is
    // aborted.
    curl_easy_setopt(h.easy, CURLOPT_POSTFIELDS, t.body.data());
    h.inFlight = true;
    curl_multi_add_handle(multi_, h.easy);
  }

  // Undoes the tag made in onSocket: tag 8 means socket 7.
  void event(std::uint64_t tag, std::uint32_t events) override {
    int flags = 0;
    if (events & EPOLLIN) flags |= CURL_CSELECT_IN;
    if (events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
    if (events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
    int running = 0;
    curl_multi_socket_action(multi_, static_cast<curl_socket_t>(tag - 1), flags, &running);
    drain();
  }

  std::optional<Clock::time_point> due() const override { return timer_; }

  // The timer is cleared before the call because libcurl may set a new one through onTimer while
  // it runs; clearing afterwards would lose that deadline and could stall the transfer.
  void expire() override {
    timer_.reset();
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    drain();
  }

  // Adds no Ended entry, so the caller must do its own accounting for an aborted worker. A worker
  // with nothing in flight is left alone.
  void abort(int worker) override {
    Handle& h = handles_[static_cast<size_t>(worker)];
    if (!h.inFlight) return;
    curl_multi_remove_handle(multi_, h.easy);
    h.inFlight = false;
  }

 private:
  // socketp is null until curl_multi_assign marks the socket, which tells a first registration
  // (ADD) from a change of interest (MOD).
  static int onSocket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
    auto* self = static_cast<CurlTransport*>(userp);
    if (what == CURL_POLL_REMOVE) {
      if (socketp) ::epoll_ctl(self->epfd_, EPOLL_CTL_DEL, s, nullptr);
      curl_multi_assign(self->multi_, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    // Shifted by one because the loop reserves tag 0 for its wake descriptor, and 0 is also a
    // valid descriptor number.
    ev.data.u64 = static_cast<std::uint64_t>(s) + 1;
    ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
    if (socketp) {
      ::epoll_ctl(self->epfd_, EPOLL_CTL_MOD, s, &ev);
    } else {
      ::epoll_ctl(self->epfd_, EPOLL_CTL_ADD, s, &ev);
      curl_multi_assign(self->multi_, s, self);  // any non-null mark: registered
    }
    return 0;
  }

  // libcurl keeps one timer per multi handle, so each call replaces the last. A negative value
  // cancels it; 0 makes it due at once.
  static int onTimer(CURLM*, long timeoutMS, void* userp) {
    auto* self = static_cast<CurlTransport*>(userp);
    if (timeoutMS < 0) {
      self->timer_.reset();
    } else {
      self->timer_ = Clock::now() + std::chrono::milliseconds(timeoutMS);
    }
    return 0;
  }

  // Called once per header line. "HTTP/1.1 200 OK" leaves rest as "200 OK" and code as 200; a line
  // without a reason phrase passes just "200" as the status text. Returning less than len makes
  // libcurl fail the transfer.
  static size_t onHeader(char* data, size_t size, size_t n, void* userp) {
    auto* h = static_cast<Handle*>(userp);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      const auto sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
      int code = 0;
      for (char c : rest.substr(0, rest.find(' '))) {
        if (c < '0' || c > '9') break;
        code = code * 10 + (c - '0');
      }
      h->headersDone = false;
      // 101 is final rather than interim, so it is passed on as the request's status.
      if (code >= 100 && code < 200 && code != 101) {
        // Interim answers are not the request's status; a peer that keeps
        // sending them fails the request instead of holding it.
        if (++h->interim > core::http::kMaxInterimResponses) {
          h->tooManyInterim = true;
          return 0;
        }
        return len;
      }
      h->t->onStatus(code, rest.find(' ') == std::string_view::npos ? std::to_string(code)
                                                                    : std::string(rest));
    } else if (line == "\r\n" || line == "\n") {
      // The blank line after an interim block does not count while the status is below 200.
      // errorFor() passes this flag on when a request times out.
      h->headersDone = h->t->status >= 200;
    }
    return len;
  }

  // Returning 0 ends the transfer with a write error, even after a complete answer. The loop's
  // outcome() allows for this: it drops the transport error when the stream is done.
  static size_t onBody(char* data, size_t size, size_t n, void* userp) {
    auto* h = static_cast<Handle*>(userp);
    const size_t len = size * n;
    // Stopping at "[DONE]" closes the connection: whatever the server still
    // holds back of the body is not waited for.
    if (!h->t->onBody(std::string_view(data, len)) || h->t->answered()) return 0;
    return len;
  }

  void drain() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Handle* h = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &h);
      // Copied first, since removing the handle invalidates msg.
      const CURLcode rc = msg->data.result;
      // The easy handle must leave the multi handle before start() can add it again for the
      // worker's next request.
      curl_multi_remove_handle(multi_, h->easy);
      h->inFlight = false;
      Ended e{h->worker, std::nullopt};
      if (rc != CURLE_OK) e.err = errorFor(rc, *h);
      done_.push_back(std::move(e));
    }
  }

  core::Error errorFor(CURLcode rc, const Handle& h) {
    const std::string& url = h.t->url;
    // Checked first, because onHeader's refusal reaches here only as a generic write error.
    if (h.tooManyInterim) return core::errorf("{}: too many interim responses", postOp(url));
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        return requestTimeoutError(url, h.headersDone);
      case CURLE_COULDNT_CONNECT: {
        long osErr = 0;
        curl_easy_getinfo(h.easy, CURLINFO_OS_ERRNO, &osErr);
        return core::errorf("{}: dial tcp: connect: {}", postOp(url),
                            osErr != 0 ? core::errnoText(static_cast<int>(osErr))
                                       : std::string("connection refused"));
      }
      default: {
        // errbuf usually has more detail than the code's fixed text. start() empties it, so a
        // message from an earlier request cannot show up here.
        std::string why = h.errbuf[0] != 0 ? h.errbuf : curl_easy_strerror(rc);
        if (!why.empty())
          why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
        return core::errorf("{}: {}", postOp(url), why);
      }
    }
  }

  const WorkloadPlan& plan_;
  int epfd_;
  std::vector<Ended>& done_;
  // Sized once in the constructor and never resized, which keeps the pointers given to libcurl
  // valid.
  std::vector<Handle> handles_;
  bool bypassProxy_ = false;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::optional<Clock::time_point> timer_;
};

}  // namespace

// The transport keeps references to plan and done and uses epfd without closing it, so all three
// must outlive it.
std::unique_ptr<Transport> makeCurlTransport(const WorkloadPlan& plan, int workers, int epfd,
                                             std::vector<Ended>& done) {
  return std::make_unique<CurlTransport>(plan, workers, epfd, done);
}

}  // namespace korvanta::bench::workloadio
