// Our own HTTP/1.1 connections for the workload loop. Each worker keeps one
// connection and sends its requests on it one after another; a streamed
// piece of text costs one read() and one pass over its bytes, which is what
// lets one thread follow a thousand streams without delaying their stamps.
#include <arpa/inet.h>
#include <fmt/core.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "bench/load/workload_transport.h"
#include "core/files.h"
#include "core/http_wire.h"

namespace korvanta::bench::workloadio {
namespace {

namespace wire = core::http;

struct Conn final : wire::ResponseSink {
  int fd = -1;
  std::uint32_t watching = 0;
  bool busy = false;        // a request is on this connection
  bool connecting = false;  // waiting for connect() to finish
  bool reused = false;      // the request went out on a kept-alive connection
  bool retried = false;
  std::string out;  // request bytes
  size_t sent = 0;
  std::uint64_t seq = 0;  // which request a time-out entry belongs to
  wire::ResponseReader reader;
  Transfer* t = nullptr;

  bool onStatus(int code, std::string_view status) override {
    t->onStatus(code, status);
    return true;
  }
  bool onBody(std::string_view bytes) override { return t->onBody(bytes); }
};

class PlainTransport final : public Transport {
 public:
  PlainTransport(const WorkloadPlan& plan, wire::PlainTarget target, const sockaddr_storage& addr,
                 socklen_t addrLen, int workers, int epfd, std::vector<Ended>& done)
      : plan_(plan),
        target_(std::move(target)),
        epfd_(epfd),
        done_(done),
        conns_(static_cast<size_t>(workers)),
        addr_(addr),
        addrLen_(addrLen) {
    dialName_ = target_.host.find(':') != std::string::npos
                    ? fmt::format("[{}]:{}", target_.host, target_.port)
                    : fmt::format("{}:{}", target_.host, target_.port);
  }

  ~PlainTransport() override {
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }

  void start(int worker, Transfer& t) override {
    Conn& c = conns_[static_cast<size_t>(worker)];
    c.t = &t;
    c.busy = true;
    c.retried = false;
    c.reader.reset();
    c.out.clear();
    // The path is the one thing that differs between the two protocols.
    std::string_view path = std::string_view(t.url).substr(kSchemeLen + target_.authority.size());
    if (path.empty()) path = "/";
    fmt::format_to(std::back_inserter(c.out),
                   "POST {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n"
                   "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                   path, target_.authority, t.body.size());
    c.out += t.body;
    c.sent = 0;
    ++c.seq;
    if (plan_.RequestTimeout.count() > 0) {
      deadlines_.push_back({Clock::now() + plan_.RequestTimeout, worker, c.seq});
    }
    if (c.fd >= 0) {
      c.reused = true;
      send(worker, c);
    } else {
      c.reused = false;
      dial(worker, c);
    }
  }

  void event(std::uint64_t tag, std::uint32_t events) override {
    const int worker = static_cast<int>(tag - 1);
    Conn& c = conns_[static_cast<size_t>(worker)];
    if (c.fd < 0) return;
    if (!c.busy) {
      // An idle kept-alive connection has nothing to say: the server closed
      // it, or sent something that was not asked for. Either way it is done.
      close(c);
      return;
    }
    if (c.connecting) {
      if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return fail(worker, c, dialError(c, err));
      c.connecting = false;
      return send(worker, c);
    }
    if (c.sent < c.out.size() && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      send(worker, c);
      if (!c.busy || c.connecting) return;
    }
    // A server may answer (an error, say) before it has read the whole request.
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) receive(worker, c);
  }

  std::optional<Clock::time_point> due() const override {
    if (deadlines_.empty()) return std::nullopt;
    return deadlines_.front().at;
  }

  void expire() override {
    const auto now = Clock::now();
    // Every request gets the same limit, so deadlines come in start order.
    while (!deadlines_.empty() && deadlines_.front().at <= now) {
      const Deadline d = deadlines_.front();
      deadlines_.pop_front();
      Conn& c = conns_[static_cast<size_t>(d.worker)];
      if (!c.busy || c.seq != d.seq) continue;
      fail(d.worker, c, requestTimeoutError(c.t->url, c.reader.headersDone()));
    }
    // Entries of requests that ended long ago need not wait for their time.
    while (!deadlines_.empty()) {
      const Conn& c = conns_[static_cast<size_t>(deadlines_.front().worker)];
      if (c.busy && c.seq == deadlines_.front().seq) break;
      deadlines_.pop_front();
    }
  }

  void abort(int worker) override {
    Conn& c = conns_[static_cast<size_t>(worker)];
    if (c.busy) close(c);
    c.busy = false;
  }

 private:
  static constexpr size_t kSchemeLen = 7;  // "http://"
  // Full buffers read from one socket in one round of the loop.
  static constexpr int kReadsPerEvent = 4;

  struct Deadline {
    Clock::time_point at;
    int worker;
    std::uint64_t seq;
  };

  void watch(int worker, Conn& c, std::uint32_t events) {
    if (c.watching == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = static_cast<std::uint64_t>(worker) + 1;
    ::epoll_ctl(epfd_, c.watching == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &ev);
    c.watching = events;
  }

  void close(Conn& c) {
    if (c.fd >= 0) ::close(c.fd);  // also leaves the epoll set
    c.fd = -1;
    c.watching = 0;
    c.connecting = false;
  }

  core::Error dialError(const Conn& c, int err) const {
    return core::errorf("{}: dial tcp {}: connect: {}", postOp(c.t->url), dialName_,
                        core::errnoText(err));
  }

  void dial(int worker, Conn& c) {
    c.fd = ::socket(addr_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return fail(worker, c, dialError(c, errno));
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr_), addrLen_) == 0) {
      watch(worker, c, EPOLLIN);
      return send(worker, c);
    }
    if (errno != EINPROGRESS) return fail(worker, c, dialError(c, errno));
    // On this machine's loopback the handshake is usually over by now: send
    // at once rather than after the loop's next wait, which at a thousand
    // new connections would hold the first request back by all the others.
    c.connecting = true;
    send(worker, c);
  }

  // A kept-alive connection the server had already closed: the request did
  // not get anywhere, so it goes out once more on a fresh connection.
  bool redial(int worker, Conn& c) {
    if (!c.reused || c.retried || c.reader.started()) return false;
    c.retried = true;
    c.reused = false;
    c.sent = 0;
    c.reader.reset();
    c.t->clearResponse();
    close(c);
    dial(worker, c);
    return true;
  }

  void send(int worker, Conn& c) {
    while (c.sent < c.out.size()) {
      const ssize_t n =
          ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.connecting = false;
        c.sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch(worker, c, c.connecting ? EPOLLOUT : EPOLLIN | EPOLLOUT);
        return;
      }
      const int err = n < 0 ? errno : EPIPE;
      if (c.connecting) return fail(worker, c, dialError(c, err));
      if (redial(worker, c)) return;
      return fail(
          worker, c,
          core::errorf("{}: write tcp {}: {}", postOp(c.t->url), dialName_, core::errnoText(err)));
    }
    watch(worker, c, EPOLLIN);
  }

  void receive(int worker, Conn& c) {
    for (int reads = 1;; ++reads) {
      const ssize_t n = ::recv(c.fd, buf_, sizeof buf_, MSG_DONTWAIT);
      if (n > 0) {
        auto p = c.reader.feed(std::string_view(buf_, static_cast<size_t>(n)), c);
        if (p.state == wire::ResponseReader::State::More) {
          // "[DONE]" before the body's end: the rest is not waited for, and
          // the connection, its body unfinished, cannot carry another request.
          if (c.t->answered()) return succeed(worker, c, false);
          // More may be waiting; but a server that sends as fast as the
          // socket takes it must not keep the loop here, away from the
          // deadlines and cancellation it looks at between rounds. epoll
          // reports the socket again in the next round.
          if (static_cast<size_t>(n) == sizeof buf_ && reads < kReadsPerEvent) continue;
          return;
        }
        if (p.state == wire::ResponseReader::State::Complete) {
          const bool reusable = c.reader.keepAlive() && p.consumed == static_cast<size_t>(n);
          return succeed(worker, c, reusable);
        }
        return fail(worker, c, core::errorf("{}: {}", postOp(c.t->url), c.reader.error()));
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) {
        const int err = errno;
        if (redial(worker, c)) return;
        return fail(
            worker, c,
            core::errorf("{}: read tcp {}: {}", postOp(c.t->url), dialName_, core::errnoText(err)));
      }
      if (redial(worker, c)) return;
      if (c.reader.eof(c) == wire::ResponseReader::State::Complete) {
        return succeed(worker, c, false);
      }
      return fail(worker, c, core::errorf("{}: {}", postOp(c.t->url), c.reader.error()));
    }
  }

  void succeed(int worker, Conn& c, bool reusable) {
    if (!reusable || c.sent < c.out.size()) close(c);
    c.busy = false;
    c.t = nullptr;
    done_.push_back({worker, std::nullopt});
  }

  void fail(int worker, Conn& c, core::Error err) {
    close(c);
    c.busy = false;
    c.t = nullptr;
    done_.push_back({worker, std::move(err)});
  }

  const WorkloadPlan& plan_;
  wire::PlainTarget target_;
  int epfd_;
  std::vector<Ended>& done_;
  std::vector<Conn> conns_;
  std::deque<Deadline> deadlines_;
  sockaddr_storage addr_{};
  socklen_t addrLen_ = 0;
  std::string dialName_;
  char buf_[64 * 1024];
};

bool loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

Address literalAddress(const wire::PlainTarget& t) {
  Address a;
  if (t.host.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(t.port);
    ::inet_pton(AF_INET6, t.host.c_str(), &in6->sin6_addr);
    a.len = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&a.addr);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(t.port);
    // "localhost" is the IPv4 loopback, as in most hosts files.
    ::inet_pton(AF_INET, t.host == "localhost" ? "127.0.0.1" : t.host.c_str(), &in4->sin_addr);
    a.len = sizeof(sockaddr_in);
  }
  return a;
}

// One lookup for the whole run, on a thread of its own so that a stuck
// resolver can neither outlast the caller's context nor hold it past the limit.
std::optional<Address> lookup(const core::Context& ctx, const wire::PlainTarget& t) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Address> result;
  };
  auto st = std::make_shared<State>();
  std::thread([st, host = t.host, port = t.port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::optional<Address> found;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) == 0 && res) {
      Address a;
      std::memcpy(&a.addr, res->ai_addr, res->ai_addrlen);
      a.len = res->ai_addrlen;
      found = a;
    }
    if (res) ::freeaddrinfo(res);
    std::lock_guard lock(st->mu);
    st->result = found;
    st->done = true;
    st->cv.notify_all();
  }).detach();
  const auto limit = Clock::now() + std::chrono::seconds(10);
  std::unique_lock lock(st->mu);
  while (!st->done && !ctx.cancelled() && Clock::now() < limit) {
    st->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  return st->done ? st->result : std::nullopt;
}

}  // namespace

std::unique_ptr<Transport> makePlainTransport(const core::Context& ctx, const WorkloadPlan& plan,
                                              int workers, int epfd, std::vector<Ended>& done) {
  auto target = wire::parsePlainTarget(plan.Endpoint);
  // A configured proxy is honoured for anything but this machine, and libcurl
  // knows the proxy rules; it also words the failures of a name lookup.
  if (!target || (!loopback(target->host) && plan.HTTPProxyConfigured)) return nullptr;
  std::optional<Address> a =
      target->literal ? std::optional(literalAddress(*target)) : lookup(ctx, *target);
  if (!a) return nullptr;
  return std::make_unique<PlainTransport>(plan, std::move(*target), a->addr, a->len, workers, epfd,
                                          done);
}

}  // namespace korvanta::bench::workloadio
