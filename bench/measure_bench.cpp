// Load-generator check: drives a fast loopback streaming server at high
// concurrency and reports how far the client's recorded chunk times are from
// the server's send times, the client's CPU per streamed chunk and its memory
// growth. The server is a small epoll loop on its own thread that writes one
// SSE event per HTTP chunk on a fixed schedule and notes when each was sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/workload_runner.h"
#include "core/strings.h"

using namespace korvanta;
using steady = std::chrono::steady_clock;

namespace {

struct Settings {
  int concurrency = 1024;
  int rounds = 2;
  int tokens = 64;
  std::chrono::milliseconds gap{20};
};

class StreamServer {
 public:
  StreamServer(const Settings& s, size_t totalEvents) : s_(s), sent_(totalEvents) {}

  int start() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4096);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    add(lfd_, EPOLLIN);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "stream-server");
      loop();
    });
    return ntohs(a.sin_port);
  }

  void stop() {
    stop_ = true;
    thread_.join();
  }

  // Send time of each event id (steady clock), 0 when never sent.
  const std::vector<steady::time_point>& sent() const { return sent_; }

 private:
  struct Conn {
    bool open = false;
    std::string in;
    std::string out;
    std::vector<size_t> unsent;  // ids of events still in out
    int streamed = -1;           // events written in the current response; -1: reading a request
    bool watchingOut = false;
  };

  Conn* conn(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= conns_.size() || !conns_[fd].open) return nullptr;
    return &conns_[fd];
  }

  void add(int fd, uint32_t ev) {
    epoll_event e{};
    e.events = ev;
    e.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }

  void loop() {
    std::vector<epoll_event> evs(1024);
    while (!stop_) {
      int timeout = 50;
      if (!timers_.empty()) {
        auto ms =
            std::chrono::ceil<std::chrono::microseconds>(timers_.front().first - steady::now())
                .count();
        timeout = static_cast<int>(std::clamp<long long>((ms + 999) / 1000, 0, 50));
      }
      int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), timeout);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == lfd_) {
          for (;;) {
            int c = ::accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (static_cast<size_t>(c) >= conns_.size()) conns_.resize(static_cast<size_t>(c) + 1);
            conns_[c] = Conn{};
            conns_[c].open = true;
            add(c, EPOLLIN);
          }
          continue;
        }
        if (evs[i].events & EPOLLIN) readable(fd);
        if (evs[i].events & EPOLLOUT) flush(fd);
      }
      const auto now = steady::now();
      while (!timers_.empty() && timers_.front().first <= now) {
        int fd = timers_.front().second;
        timers_.pop_front();
        if (Conn* c = conn(fd); c && c->streamed >= 0) emit(fd, *c);
      }
    }
    for (size_t fd = 0; fd < conns_.size(); ++fd)
      if (conns_[fd].open) ::close(static_cast<int>(fd));
    ::close(lfd_);
    ::close(ep_);
  }

  void readable(int fd) {
    Conn* cp = conn(fd);
    if (!cp) return;
    Conn& c = *cp;
    char buf[16384];
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        c.in.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(fd);
        c = Conn{};
        return;
      }
      break;
    }
    if (c.streamed >= 0) return;
    auto end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    size_t length = 0;
    auto lower = core::toLower(c.in.substr(0, end));
    if (auto p = lower.find("content-length:"); p != std::string::npos) {
      length = std::stoul(lower.substr(p + 15));
    }
    if (c.in.size() < end + 4 + length) return;
    c.in.erase(0, end + 4 + length);
    c.streamed = 0;
    c.out +=
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    emit(fd, c);
  }

  void chunk(Conn& c, std::string_view data) {
    char head[32];
    std::snprintf(head, sizeof head, "%zx\r\n", data.size());
    c.out += head;
    c.out += data;
    c.out += "\r\n";
  }

  void emit(int fd, Conn& c) {
    if (c.streamed < s_.tokens) {
      const size_t id = next_++;
      char text[16];
      std::snprintf(text, sizeof text, "%08zu", id);
      event_.replace(idAt_, 8, text, 8);
      c.out += eventHead_;
      c.out += event_;
      c.out += "\r\n";
      c.unsent.push_back(id);
      ++c.streamed;
      timers_.push_back({steady::now() + s_.gap, fd});
    } else {
      chunk(c,
            "data: {\"choices\":[{\"text\":\"\",\"index\":0,\"finish_reason\":\"length\"}],"
            "\"usage\":{\"completion_tokens\":" +
                std::to_string(s_.tokens) + ",\"prompt_tokens\":512,\"total_tokens\":" +
                std::to_string(512 + s_.tokens) + "}}\n\n");
      chunk(c, "data: [DONE]\n\n");
      c.out += "0\r\n\r\n";
      c.streamed = -1;
    }
    flush(fd);
  }

  // Events count as sent once all their bytes are in the socket; the client
  // reads the same steady clock, so the difference is the client's delay.
  void flush(int fd) {
    Conn* cp = conn(fd);
    if (!cp) return;
    Conn& c = *cp;
    while (!c.out.empty()) {
      ssize_t w = ::write(fd, c.out.data(), c.out.size());
      if (w <= 0) break;
      c.out.erase(0, static_cast<size_t>(w));
    }
    if (c.out.empty() && !c.unsent.empty()) {
      const auto now = steady::now();
      for (size_t id : c.unsent)
        if (id < sent_.size()) sent_[id] = now;
      c.unsent.clear();
    }
    const bool wantOut = !c.out.empty();
    if (wantOut != c.watchingOut) {
      c.watchingOut = wantOut;
      epoll_event e{};
      e.events = EPOLLIN | (wantOut ? static_cast<uint32_t>(EPOLLOUT) : 0u);
      e.data.fd = fd;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &e);
    }
  }

  Settings s_;
  std::vector<steady::time_point> sent_;
  size_t next_ = 0;
  int lfd_ = -1, ep_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<Conn> conns_;  // by file descriptor
  // Every due time is now + gap, so the queue is already in time order.
  std::deque<std::pair<steady::time_point, int>> timers_;
  // One text event with an 8-digit id at idAt_, and its HTTP chunk header.
  std::string event_ =
      "data: {\"choices\":[{\"text\":\"e00000000 \",\"index\":0,\"logprobs\":null,"
      "\"finish_reason\":null}],\"created\":1797299382,\"model\":\"bench\","
      "\"system_fingerprint\":\"b4748-c392e5094\",\"object\":\"text_completion\",\"id\":"
      "\"chatcmpl-RcgizjjGjh8tZGLA9aAO9D3fF9yfgdUe\"}\n\n";
  size_t idAt_ = event_.find("e00000000") + 1;
  std::string eventHead_ = fmt::format("{:x}\r\n", event_.size());
};

long rssKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return 0;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t idx = static_cast<size_t>(std::max(0.0, std::ceil(p / 100 * v.size()) - 1));
  return v[std::min(idx, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (argc > 1) s.concurrency = std::atoi(argv[1]);
  if (argc > 2) s.rounds = std::atoi(argv[2]);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  const int requests = s.concurrency * s.rounds;
  StreamServer server(s, static_cast<size_t>(requests) * s.tokens);
  const int port = server.start();

  bench::workloadPlan plan;
  plan.Endpoint = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  plan.Model = "bench";
  plan.Workers = s.concurrency;
  plan.Requests = requests;
  plan.MaxOutputTokens = s.tokens;
  plan.RequestTimeout = std::chrono::seconds(120);

  // Measure streaming, not the first request's protocol negotiation (which
  // holds every other worker back until it has finished).
  bench::completionProtocolFor(plan.Endpoint, plan.Model)
      .protocol.store(bench::completionProtocol::Completions);

  const long rssBefore = rssKB("VmRSS:");
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  const auto t0 = steady::now();
  auto outcome = bench::driveWorkload(core::Context::background(), plan);
  const auto t1 = steady::now();
  ::getrusage(RUSAGE_THREAD, &after);
  const long rssPeak = rssKB("VmHWM:");
  server.stop();

  std::vector<double> errorsMS;
  size_t chunks = 0;
  for (const auto& sm : outcome.Samples) {
    chunks += sm.ChunkTimes.size();
    for (size_t i = 0; i < sm.ChunkTimes.size() && (i + 1) * 10 <= sm.Text.size(); ++i) {
      const size_t id = std::stoul(sm.Text.substr(i * 10 + 1, 8));
      if (id >= server.sent().size()) continue;
      errorsMS.push_back(
          std::chrono::duration<double, std::milli>(sm.ChunkTimes[i] - server.sent()[id]).count());
    }
  }
  auto cpu = [](const rusage& r) {
    return r.ru_utime.tv_sec * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_sec * 1e6 +
           r.ru_stime.tv_usec;
  };
  const double cpuUS = cpu(after) - cpu(before);
  const double perChunk = chunks ? cpuUS / static_cast<double>(chunks) : 0;
  const double p50 = pct(errorsMS, 50), p95 = pct(errorsMS, 95);
  const double growthMB = static_cast<double>(rssPeak - rssBefore) / 1024.0;

  std::printf("concurrency %d, %d requests x %d tokens, %lld ms gaps: %zu ok, %zu failed, %.2f s\n",
              s.concurrency, requests, s.tokens, static_cast<long long>(s.gap.count()),
              outcome.Samples.size(), outcome.Errors.size(),
              std::chrono::duration<double>(t1 - t0).count());
  if (!outcome.Errors.empty())
    std::printf("first error: %s\n", outcome.Errors[0].message().c_str());
  std::printf("timing error p50 %.3f ms (target < 1, ratio %.2f)\n", p50, p50 / 1.0);
  std::printf("timing error p95 %.3f ms (target < 5, ratio %.2f)\n", p95, p95 / 5.0);
  std::printf("client CPU per chunk %.2f us over %zu chunks (target <= 3, ratio %.2f)\n", perChunk,
              chunks, perChunk / 3.0);
  // Kernel time is mostly the socket calls per chunk; user time is libcurl
  // and decoding.
  const double sysUS = (after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1e6 +
                       static_cast<double>(after.ru_stime.tv_usec - before.ru_stime.tv_usec);
  if (chunks)
    std::printf("  of which kernel %.2f us, user %.2f us\n", sysUS / static_cast<double>(chunks),
                perChunk - sysUS / static_cast<double>(chunks));
  std::printf("RSS growth %.1f MB, client and server together (target < 64, ratio %.2f)\n",
              growthMB, growthMB / 64.0);
  return outcome.Errors.empty() ? 0 : 1;
}
