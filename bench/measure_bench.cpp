// Load-generator check: drives a fast loopback streaming server at several
// concurrency levels and reports, side by side, what the server injected
// (time to first token, gap between tokens) and what the client measured,
// the client's CPU per streamed chunk, its memory growth, and how far its
// chunk stamps are from the server's send times.
//
// The server is a small epoll loop in its own process with pre-formatted
// events; it notes when each event left and what first-token delay each
// request got in shared memory. Every scenario runs in a fresh client process
// so that its peak memory is its own.
//
// The last row runs the built program itself, `korvanta bench --endpoint ...
// --concurrency 1024`, against the same server: warm-up, the level and the
// validation of the winner, with the environment check and everything else the
// command does around them.
//
// The open-loop row offers requests at the rate that keeps, by Little's law,
// as many in flight as the level (Poisson arrivals; the cap on requests in
// flight is a quarter above the level, so that the queue a cap builds at full
// utilisation does not stand in for the client's own lateness). Its in-flight
// count ramps up and down over one answer's time at either end, where fewer
// chunks share a wake-up; so besides CPU per chunk over the whole run, both
// loops are also measured over their steady part: from when the server first
// has 90 % of the level in flight to when it last has, with the client
// thread's CPU time sampled on another thread. Closed and open runs alternate
// (--pairs) and the ratios are summarised as median and range.
//
//   measure_bench                 the standard table (1, 64, 256, 1024), the
//                                 open-loop pairs and the command row
//   measure_bench 1024 256        chosen concurrency levels
//   measure_bench --command       only the command row
//   --rounds N                    requests per worker (default 2)
//   --tokens N                    tokens per answer in the closed/open rows (default 64)
//   --pairs N                     closed/open runs at the last level (default 3)
//   --libcurl                     the libcurl transport instead of our own
//   --korvanta PATH               the program for the command row (default: the one built here)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/load/arrival_schedule.h"
#include "bench/load/workload.h"
#include "bench/load/workload_runner.h"
#include "core/files.h"
#include "core/process.h"
#include "result/result.h"

using namespace korvanta;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Scenario {
  int concurrency = 1024;
  int rounds = 2;
  int tokens = 64;
  std::chrono::microseconds gap = 20ms;   // zero: as fast as the socket takes them
  std::chrono::microseconds ttft = 40ms;  // base; each request gets 0.5x..1.5x of it
  bool libcurl = false;
  bool bare = false;    // a bare epoll+recv reader instead of the real client
  bool open = false;    // open loop: Poisson arrivals keeping ~concurrency in flight
  std::string command;  // the korvanta program to run instead of the client
  int reportFd = -1;    // a Report of the client's CPU per chunk is also written here
  const char* label = "";
};

std::int64_t nowNS() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch())
      .count();
}

// What the server process shares with the client: when every event left, the
// first-token delay of every request and when the server began and ended its
// answer. steady_clock is the system-wide monotonic clock, so both processes
// read the same time line.
struct Shared {
  std::int64_t* sent = nullptr;   // ns, per event id
  std::int64_t* ttft = nullptr;   // ns, per server request number
  std::int64_t* begun = nullptr;  // ns, per server request number
  std::int64_t* ended = nullptr;  // ns, per server request number
  size_t events = 0, requests = 0;
  void* base = nullptr;
  size_t bytes = 0;

  Shared(size_t events_, size_t requests_) : events(events_), requests(requests_) {
    bytes = (events + 3 * requests) * sizeof(std::int64_t);
    base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    sent = static_cast<std::int64_t*>(base);
    ttft = sent + events;
    begun = ttft + requests;
    ended = begun + requests;
  }
  ~Shared() { ::munmap(base, bytes); }
};

class StreamServer {
 public:
  StreamServer(const Scenario& s, Shared& shared) : s_(s), shared_(shared) {
    event_ =
        "data: {\"choices\":[{\"text\":\"e00000000 \",\"index\":0,\"logprobs\":null,"
        "\"finish_reason\":null}],\"created\":1797299382,\"model\":\"bench\","
        "\"system_fingerprint\":\"b4748-c392e5094\",\"object\":\"text_completion\",\"id\":"
        "\"chatcmpl-RcgizjjGjh8tZGLA9aAO9D3fF9yfgdUe\"}\n\n";
    idAt_ = event_.find("e00000000") + 1;
    char head[32];
    std::snprintf(head, sizeof head, "%zx\r\n", event_.size());
    eventHead_ = head;
    const std::string usage =
        "data: {\"choices\":[{\"text\":\"\",\"index\":0,\"finish_reason\":\"length\"}],"
        "\"usage\":{\"completion_tokens\":" +
        std::to_string(s.tokens) +
        ",\"prompt_tokens\":512,\"total_tokens\":" + std::to_string(512 + s.tokens) + "}}\n\n";
    std::snprintf(head, sizeof head, "%zx\r\n", usage.size());
    tail_ = head + usage + "\r\ne\r\ndata: [DONE]\n\n\r\n0\r\n\r\n";  // [DONE] event: 0xe bytes
  }

  // Listens on a loopback port; the caller forks and runs serve() in the child.
  int listen() {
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
    return ntohs(a.sin_port);
  }
  void closeListener() { ::close(lfd_); }

  [[noreturn]] void serve() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    add(lfd_, EPOLLIN);
    std::vector<epoll_event> evs(1024);
    for (;;) {
      // Nanosecond time-outs, so that gaps are what they claim to be.
      timespec wait{1, 0};
      if (!timers_.empty()) {
        const auto ns = std::clamp<std::int64_t>(timers_.top().at - nowNS(), 0, 1'000'000'000);
        wait = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      }
      const int n = ::epoll_pwait2(ep_, evs.data(), static_cast<int>(evs.size()), &wait, nullptr);
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        if (fd == lfd_) {
          accept();
          continue;
        }
        if (evs[i].events & EPOLLIN) readable(fd);
        if (evs[i].events & EPOLLOUT) flush(fd);
      }
      const auto now = nowNS();
      while (!timers_.empty() && timers_.top().at <= now) {
        const int fd = timers_.top().fd;
        timers_.pop();
        if (Conn* c = conn(fd); c && c->streamed >= 0) emit(fd, *c);
      }
    }
  }

 private:
  struct Conn {
    bool open = false;
    std::string in;
    std::string out;
    std::vector<size_t> unsent;  // ids of events still in out
    int streamed = -1;           // events written in the current response; -1: reading a request
    size_t request = 0;          // server request number of the current response
    bool watchingOut = false;
  };
  struct Timer {
    std::int64_t at;
    int fd;
    bool operator>(const Timer& o) const { return at > o.at; }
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

  void accept() {
    for (;;) {
      const int c = ::accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (static_cast<size_t>(c) >= conns_.size()) conns_.resize(static_cast<size_t>(c) + 1);
      conns_[c] = Conn{};
      conns_[c].open = true;
      add(c, EPOLLIN);
    }
  }

  void readable(int fd) {
    Conn* cp = conn(fd);
    if (!cp) return;
    Conn& c = *cp;
    char buf[16384];
    for (;;) {
      const ssize_t r = ::read(fd, buf, sizeof buf);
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
    const auto end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    size_t length = 0;
    for (size_t p = 0; p < end;) {
      const size_t eol = c.in.find("\r\n", p);
      if (strncasecmp(c.in.data() + p, "content-length:", 15) == 0)
        length = std::strtoul(c.in.c_str() + p + 15, nullptr, 10);
      p = eol + 2;
    }
    if (c.in.size() < end + 4 + length) return;
    const bool post = c.in.compare(0, 5, "POST ") == 0;
    const bool models = c.in.compare(0, 15, "GET /v1/models ") == 0;
    c.in.erase(0, end + 4 + length);
    if (!post) {
      // The program's readiness check and the environment check's probes.
      answer(fd, c, models);
      return;
    }
    c.streamed = 0;
    c.out +=
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    // Deterministic spread of first-token delays: 0.5x to 1.5x the base.
    const size_t k = request_++;
    c.request = k;
    if (k < shared_.requests) shared_.begun[k] = nowNS();
    const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(s_.ttft).count() *
                       static_cast<std::int64_t>(5 + (k * 7) % 11) / 10;
    if (k < shared_.requests) shared_.ttft[k] = delay;
    flush(fd);
    timers_.push({nowNS() + delay, fd});
  }

  void answer(int fd, Conn& c, bool models) {
    const std::string body =
        models ? R"({"object":"list","data":[{"id":"bench","object":"model"}]})" : "";
    c.out +=
        std::string(models ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    flush(fd);
  }

  void emit(int fd, Conn& c) {
    // Without a gap, the whole answer goes out at once.
    do {
      if (c.streamed < s_.tokens) {
        const size_t id = next_++;
        char text[16];
        std::snprintf(text, sizeof text, "%08zu", id % 100000000);
        event_.replace(idAt_, 8, text, 8);
        c.out += eventHead_;
        c.out += event_;
        c.out += "\r\n";
        c.unsent.push_back(id);
        ++c.streamed;
      } else {
        c.out += tail_;
        c.streamed = -1;
        if (c.request < shared_.requests) shared_.ended[c.request] = nowNS();
      }
    } while (s_.gap.count() == 0 && c.streamed >= 0);
    if (c.streamed >= 0) {
      timers_.push(
          {nowNS() + std::chrono::duration_cast<std::chrono::nanoseconds>(s_.gap).count(), fd});
    }
    flush(fd);
  }

  // Events count as sent once all their bytes are in the socket.
  void flush(int fd) {
    Conn* cp = conn(fd);
    if (!cp) return;
    Conn& c = *cp;
    size_t off = 0;
    while (off < c.out.size()) {
      const ssize_t w = ::send(fd, c.out.data() + off, c.out.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    c.out.erase(0, off);
    if (c.out.empty() && !c.unsent.empty()) {
      const auto now = nowNS();
      for (size_t id : c.unsent)
        if (id < shared_.events) shared_.sent[id] = now;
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

  const Scenario& s_;
  Shared& shared_;
  size_t next_ = 0, request_ = 0;
  int lfd_ = -1, ep_ = -1;
  std::vector<Conn> conns_;  // by file descriptor
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::string event_, eventHead_, tail_;
  size_t idAt_ = 0;
};

long statusKB(const char* field) {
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
  const auto rank = static_cast<size_t>(std::ceil(p / 100 * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

double ms(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double cpuUS(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec) * 1e6 + static_cast<double>(r.ru_utime.tv_usec);
}
double sysUS(const rusage& r) {
  return static_cast<double>(r.ru_stime.tv_sec) * 1e6 + static_cast<double>(r.ru_stime.tv_usec);
}

// The client thread's CPU time (user and kernel, from the scheduler's own
// account) and its sleeps (voluntary context switches), sampled from another
// thread so that both can be read over any stretch of the run.
class ThreadSampler {
 public:
  struct Sample {
    std::int64_t at = 0;  // steady ns
    double cpu = 0;       // us
    double sleeps = 0;
  };

  ThreadSampler() : status_("/proc/self/task/" + std::to_string(::gettid()) + "/status") {
    ::pthread_getcpuclockid(::pthread_self(), &clock_);
    sample();
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(5ms);
        sample();
      }
    });
  }
  void stop() {
    thread_.request_stop();
    thread_.join();
    sample();
  }
  // Interpolated between samples.
  Sample at(std::int64_t ns) const {
    auto hi = std::lower_bound(samples_.begin(), samples_.end(), ns,
                               [](const Sample& a, std::int64_t t) { return a.at < t; });
    if (hi == samples_.begin()) return samples_.front();
    if (hi == samples_.end()) return samples_.back();
    const auto lo = hi - 1;
    const double f = static_cast<double>(ns - lo->at) / static_cast<double>(hi->at - lo->at);
    return {ns, lo->cpu + f * (hi->cpu - lo->cpu), lo->sleeps + f * (hi->sleeps - lo->sleeps)};
  }

 private:
  void sample() {
    timespec ts{};
    ::clock_gettime(clock_, &ts);
    Sample s{nowNS(), static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3,
             0};
    std::ifstream in(status_);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.sleeps = std::stod(line.substr(24));
    }
    samples_.push_back(s);
  }
  std::string status_;
  clockid_t clock_{};
  std::vector<Sample> samples_;
  std::jthread thread_;
};

// The stretch of a run with the level (nearly) reached: from when the server
// first has 90 % of it in flight to when it last has.
struct Steady {
  std::int64_t from = 0, to = 0;
  double meanInFlight = 0;
  size_t chunks = 0;
};

Steady steadyPart(const Shared& sh, int level) {
  std::vector<std::pair<std::int64_t, int>> steps;
  for (size_t k = 0; k < sh.requests; ++k) {
    if (sh.begun[k]) steps.push_back({sh.begun[k], +1});
    if (sh.ended[k]) steps.push_back({sh.ended[k], -1});
  }
  std::sort(steps.begin(), steps.end());
  const int enough = (level * 9 + 9) / 10;
  Steady st;
  int n = 0;
  for (const auto& [at, d] : steps) {
    n += d;
    if (n >= enough && st.from == 0) st.from = at;
    if (n == enough - 1 && d < 0 && st.from != 0) st.to = at;
  }
  if (st.from == 0 || st.to <= st.from) return Steady{};
  double area = 0;
  n = 0;
  std::int64_t last = st.from;
  for (const auto& [at, d] : steps) {
    const std::int64_t t = std::clamp(at, st.from, st.to);
    area += static_cast<double>(n) * static_cast<double>(t - last);
    last = t;
    n += d;
  }
  st.meanInFlight = area / static_cast<double>(st.to - st.from);
  for (size_t id = 0; id < sh.events; ++id)
    st.chunks += sh.sent[id] >= st.from && sh.sent[id] <= st.to;
  return st;
}

// What a client row reports to the parent for the open/closed comparison.
struct Report {
  double perChunk = 0;        // us, whole run
  double steadyPerChunk = 0;  // us, steady part
  double meanInFlight = 0;    // steady part
};

// The floor under any client: epoll and one recv per readable socket, with no
// HTTP or JSON work at all. What the real client spends above it is its own.
size_t bareReader(int port, int concurrency, int requestsEach) {
  const std::string req =
      "POST /v1/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  struct Peer {
    int fd;
    int left;
    std::string tail;
  };
  std::vector<Peer> peers(static_cast<size_t>(concurrency));
  for (int i = 0; i < concurrency; ++i) {
    Peer& p = peers[static_cast<size_t>(i)];
    p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::fcntl(p.fd, F_SETFL, O_NONBLOCK);
    p.left = requestsEach;
    [[maybe_unused]] auto w = ::send(p.fd, req.data(), req.size(), MSG_NOSIGNAL);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &e);
  }
  int active = concurrency;
  size_t reads = 0;
  std::vector<epoll_event> evs(512);
  char buf[65536];
  while (active > 0) {
    const int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 1000);
    for (int k = 0; k < n; ++k) {
      Peer& p = peers[evs[k].data.u32];
      const ssize_t r = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0) continue;
      ++reads;
      p.tail.append(buf, static_cast<size_t>(r));
      if (p.tail.size() > 8) p.tail.erase(0, p.tail.size() - 8);
      if (p.tail.ends_with("\r\n0\r\n\r\n")) {
        p.tail.clear();
        if (--p.left == 0) {
          --active;
          ::close(p.fd);
        } else {
          [[maybe_unused]] auto w = ::send(p.fd, req.data(), req.size(), MSG_NOSIGNAL);
        }
      }
    }
  }
  ::close(ep);
  return reads;
}

// One scenario in this (fresh) process: start the server process, run the
// client, print one row.
int runScenario(const Scenario& s) {
  const int requests = s.concurrency * s.rounds;
  Shared shared(static_cast<size_t>(requests) * static_cast<size_t>(s.tokens),
                static_cast<size_t>(requests));
  StreamServer server(s, shared);
  const int port = server.listen();
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_NAME, "stream-server");
    server.serve();
  }
  server.closeListener();

  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  bench::WorkloadPlan plan;
  plan.Endpoint = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  plan.Model = "bench";
  plan.Workers = s.open ? s.concurrency * 5 / 4 : s.concurrency;
  plan.Requests = requests;
  plan.MaxOutputTokens = s.tokens;
  plan.RequestTimeout = 120s;
  plan.Libcurl = s.libcurl;
  double rate = 0;
  if (s.open) {
    // Little's law: in flight = rate x time per answer (the mean first-token
    // delay is the base, the gaps follow the first piece).
    const double answer = std::chrono::duration<double>(s.ttft + s.gap * (s.tokens - 1)).count();
    rate = s.concurrency / answer;
    plan.Arrivals = bench::arrivalSchedule(bench::Arrivals::Poisson, rate, requests,
                                           bench::DefaultWorkloadSeed);
  }
  // Measure streaming, not the first request's protocol negotiation (which
  // holds every other worker back until it has finished).
  bench::completionProtocolFor(plan.Endpoint, plan.Model)
      .protocol.store(bench::CompletionProtocol::Completions);

  const long rssBefore = statusKB("VmRSS:");
  rusage before{}, after{};
  std::optional<ThreadSampler> sampler;
  if (s.reportFd >= 0) sampler.emplace();
  ::getrusage(RUSAGE_THREAD, &before);
  const auto t0 = steady::now();
  bench::WorkloadOutcome outcome;
  size_t bareReads = 0;
  if (s.bare) {
    bareReads = bareReader(port, s.concurrency, s.rounds);
  } else {
    outcome = bench::driveWorkload(core::Context::background(), plan);
  }
  const auto t1 = steady::now();
  ::getrusage(RUSAGE_THREAD, &after);
  if (sampler) sampler->stop();
  const long rssPeak = statusKB("VmHWM:");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  const double seconds = std::chrono::duration<double>(t1 - t0).count();
  const double user = cpuUS(after) - cpuUS(before), kernel = sysUS(after) - sysUS(before);
  if (s.bare) {
    const double chunks = static_cast<double>(requests) * s.tokens;
    std::printf("%-22s %5d  %-58s %6.2f = %5.2f + %5.2f   (%zu reads)\n", s.label, s.concurrency,
                "epoll + one recv per readable socket, no parsing", (user + kernel) / chunks,
                user / chunks, kernel / chunks, bareReads);
    return 0;
  }

  std::vector<double> err, ttft, injected, itl;
  size_t chunks = 0;
  std::int64_t tokens = 0;
  for (const auto& sm : outcome.Samples) {
    chunks += sm.ChunkTimes.size();
    tokens += sm.OutputTokens;
    ttft.push_back(ms(sm.TTFT));
    for (auto d : sm.ChunkLatencies) itl.push_back(ms(d));
    for (size_t i = 0; i < sm.ChunkTimes.size() && (i + 1) * 10 <= sm.Text.size(); ++i) {
      const size_t id = std::stoul(sm.Text.substr(i * 10 + 1, 8));
      if (id >= shared.events || shared.sent[id] == 0) continue;
      const auto at =
          std::chrono::duration_cast<std::chrono::nanoseconds>(sm.ChunkTimes[i].time_since_epoch())
              .count();
      err.push_back(static_cast<double>(at - shared.sent[id]) / 1e6);
    }
  }
  for (size_t k = 0; k < shared.requests; ++k)
    if (shared.ttft[k] > 0) injected.push_back(static_cast<double>(shared.ttft[k]) / 1e6);

  double itlMean = 0;
  for (double v : itl) itlMean += v;
  if (!itl.empty()) itlMean /= static_cast<double>(itl.size());
  const double perChunk = chunks ? (user + kernel) / static_cast<double>(chunks) : 0;
  const double perUser = chunks ? user / static_cast<double>(chunks) : 0;
  const double growthMB = static_cast<double>(rssPeak - rssBefore) / 1024.0;

  char cells[128];
  std::snprintf(cells, sizeof cells, "%6.1f/%6.1f %6.1f/%6.1f %5.1f/%5.1f %8.0f %6.2f/%6.2f",
                pct(injected, 50), pct(ttft, 50), pct(injected, 95), pct(ttft, 95),
                std::chrono::duration<double, std::milli>(s.gap).count(), itlMean,
                static_cast<double>(tokens) / seconds, pct(err, 50), pct(err, 95));
  std::printf("%-22s %5d  %-58s %6.2f = %5.2f + %5.2f  +%5.1f MB (peak %5.1f)  %zu ok %zu failed\n",
              s.label, s.concurrency, cells, perChunk, perUser, perChunk - perUser, growthMB,
              static_cast<double>(rssPeak) / 1024.0, outcome.Samples.size(), outcome.Errors.size());
  if (s.gap.count() == 0) {
    std::printf("%-22s %5s  highest sustained chunk rate: %.0f chunks/s (%.0f%% of one core)\n", "",
                "", static_cast<double>(chunks) / seconds, (user + kernel) / seconds / 1e4);
  }
  if (s.open) {
    int late = 0;
    std::vector<double> lateness;
    for (size_t i = 0; i < outcome.SentAt.size(); ++i) {
      if (!outcome.SentAt[i]) continue;
      lateness.push_back(ms(*outcome.SentAt[i] - (outcome.Start + plan.Arrivals[i])));
      late += lateness.back() > 10;
    }
    std::printf(
        "%-22s %5s  offered %.0f requests/s, at most %d in flight (cap %d); sent after due by "
        "p50 %.2f, p99 %.2f, at worst %.1f ms; %d > 10 ms\n",
        "", "", rate, outcome.PeakInFlight, plan.Workers, pct(lateness, 50), pct(lateness, 99),
        pct(lateness, 100), late);
  }
  if (sampler) {
    Report rep;
    rep.perChunk = perChunk;
    const Steady st = steadyPart(shared, s.concurrency);
    double steadySleeps = 0;
    if (st.chunks > 0) {
      const auto a = sampler->at(st.from), b = sampler->at(st.to);
      rep.steadyPerChunk = (b.cpu - a.cpu) / static_cast<double>(st.chunks);
      rep.meanInFlight = st.meanInFlight;
      steadySleeps = 100 * (b.sleeps - a.sleeps) / static_cast<double>(st.chunks);
    }
    const double sleeps = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw);
    std::printf(
        "%-22s %5s  steady part %.2f s: %6.2f us/chunk over %zu chunks, %.0f in flight on "
        "average, %.1f sleeps per 100 chunks (whole run %.1f)\n",
        "", "", static_cast<double>(st.to - st.from) / 1e9, rep.steadyPerChunk, st.chunks,
        rep.meanInFlight, steadySleeps, chunks ? 100 * sleeps / static_cast<double>(chunks) : 0);
    [[maybe_unused]] auto n = ::write(s.reportFd, &rep, sizeof rep);
  }
  if (!outcome.Errors.empty())
    std::printf("  first error: %s\n", outcome.Errors.front().message().c_str());
  return outcome.Errors.empty() ? 0 : 1;
}

// What the program's warm-up, one level and its validation ask for, with room
// to spare: 32 requests at concurrency 1, then 1.25 x the level twice.
size_t commandRequests(int concurrency) {
  return 64 + 3 * static_cast<size_t>(concurrency) * 5 / 4;
}

// The built program end to end. Its CPU is the whole command's (start-up,
// environment check, registry, three workloads) over every chunk the server
// sent it; the TTFT it reports is the validation run's, next to what the server
// injected for those last requests.
int runCommandScenario(const Scenario& s, const std::string& program) {
  const size_t capacity = commandRequests(s.concurrency);
  Shared shared(capacity * static_cast<size_t>(s.tokens), capacity);
  StreamServer server(s, shared);
  const int port = server.listen();
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_NAME, "stream-server");
    server.serve();
  }
  server.closeListener();

  char dirTemplate[] = "/tmp/measure-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dirTemplate) ? dirTemplate : "";
  if (dir.empty() || !core::makeDirs(dir + "/bin")) {
    std::printf("  cannot create a temporary directory\n");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return 1;
  }
  const std::string root = "http://127.0.0.1:" + std::to_string(port);
  core::Command cmd;
  cmd.program = program;
  cmd.args = {"bench",
              "--endpoint",
              root + "/v1",
              "--model",
              "qwen-qwen3-0.6b",
              "--request-model",
              "bench",
              "--pull-model=false",
              "--korvanta-submit=false",
              "--concurrency",
              std::to_string(s.concurrency),
              "--output",
              dir + "/result.json"};
  // A private application directory, no tools to probe, and every outside
  // service on the loopback server (which answers them 404).
  cmd.envOverrides = {{"HOME", dir},
                      {"KORVANTA_HOME", dir + "/app"},
                      {"PATH", dir + "/bin"},
                      {"HF_ENDPOINT", root},
                      {"MODELSCOPE_ENDPOINT", root},
                      {"KORVANTA_SERVER", root},
                      {"OPENROUTER_MODELS_URL", root},
                      {"KORVANTA_GEOIP_URL", root}};
  cmd.envUnset = {"CUDA_VISIBLE_DEVICES", "VIRTUAL_ENV", "KORVANTA_API_KEY",
                  "http_proxy",           "https_proxy", "all_proxy",
                  "HTTP_PROXY",           "HTTPS_PROXY", "ALL_PROXY"};

  rusage before{}, after{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  const auto t0 = steady::now();
  const core::CommandOutput out = core::run(core::Context::background(), cmd);
  const auto t1 = steady::now();
  ::getrusage(RUSAGE_CHILDREN, &after);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  auto text = core::readFile(dir + "/result.json");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  auto res = text ? result::fromJSON(*text)
                  : core::Result<result::BenchmarkResult>(core::fail(text.error()));
  if (!out.ok() || !res) {
    std::printf("%-22s %5d  failed: %s\n%s", s.label, s.concurrency,
                out.ok() ? res.error().message().c_str() : out.status.error().message().c_str(),
                out.err.c_str());
    return 1;
  }

  size_t chunks = 0, requests = 0;
  for (size_t id = 0; id < shared.events; ++id) chunks += shared.sent[id] != 0;
  while (requests < shared.requests && shared.ttft[requests] != 0) ++requests;
  const result::Benchmark& b = res->Benchmark;
  const size_t validated =
      std::min(requests, static_cast<size_t>(b.SuccessfulRequests + b.FailedRequests));
  std::vector<double> injected;
  for (size_t k = requests - validated; k < requests; ++k) {
    injected.push_back(static_cast<double>(shared.ttft[k]) / 1e6);
  }
  const double user = cpuUS(after) - cpuUS(before), kernel = sysUS(after) - sysUS(before);
  const double perChunk = chunks ? (user + kernel) / static_cast<double>(chunks) : 0;
  const double perUser = chunks ? user / static_cast<double>(chunks) : 0;
  const double p50 = pct(injected, 50), p95 = pct(injected, 95);

  char cells[128];
  std::snprintf(cells, sizeof cells, "%6.1f/%6.1f %6.1f/%6.1f %5.1f/%5.1f %8.0f %13s", p50,
                b.TimeToFirstTokenP50MS, p95, b.TimeToFirstTokenP95MS,
                std::chrono::duration<double, std::milli>(s.gap).count(), b.ITLMeanMS,
                b.TokensPerSecond, "-");
  std::printf("%-22s %5d  %-58s %6.2f = %5.2f + %5.2f  peak RSS %5.1f MB\n", s.label, s.concurrency,
              cells, perChunk, perUser, perChunk - perUser,
              static_cast<double>(after.ru_maxrss) / 1024.0);
  std::printf(
      "%-22s %5s  whole command: %.1f s, %zu requests, %zu chunks; validated at %d: %s; "
      "TTFT error p50 %+.1f ms, p95 %+.1f ms\n",
      "", "", std::chrono::duration<double>(t1 - t0).count(), requests, chunks, b.Concurrency,
      b.WinnerValidated ? "yes" : "no", b.TimeToFirstTokenP50MS - p50,
      b.TimeToFirstTokenP95MS - p95);
  return b.WinnerValidated && b.FailedRequests == 0 ? 0 : 1;
}

// report, when given, receives the client's CPU per chunk (zeros when none).
int inChild(Scenario s, Report* report = nullptr) {
  int fds[2] = {-1, -1};
  if (report && ::pipe(fds) == 0) s.reportFd = fds[1];
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int rc = s.command.empty() ? runScenario(s) : runCommandScenario(s, s.command);
    std::fflush(stdout);
    std::_Exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (fds[0] >= 0) {
    ::close(fds[1]);
    Report r;
    *report = ::read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? r : Report{};
    ::close(fds[0]);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> levels;
  int rounds = 2;
  int pairs = 3;
  int tokens = 64;
  bool libcurl = false;
  bool commandOnly = false;
  std::string program = KORVANTA_PROGRAM;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--tokens" && i + 1 < argc) {
      tokens = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--pairs" && i + 1 < argc) {
      pairs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--libcurl") {
      libcurl = true;
    } else if (a == "--command") {
      commandOnly = true;
    } else if (a == "--korvanta" && i + 1 < argc) {
      program = argv[++i];
    } else {
      levels.push_back(std::max(1, std::atoi(argv[i])));
    }
  }
  const bool standard = levels.empty() && !commandOnly;
  if (standard) levels = {1, 64, 256, 1024};

  std::printf("Injected by the server / measured by the client; %d tokens per answer.\n", tokens);
  std::printf("%-22s %5s  %-58s %s\n", "", "conc.",
              "TTFT p50 ms   TTFT p95 ms   ITL mean   tokens/s  stamp err p50/p95 ms",
              "CPU us/chunk = user + kernel   RSS growth");
  int rc = 0;
  Scenario closed;
  closed.rounds = rounds;
  closed.tokens = tokens;
  closed.libcurl = libcurl;
  closed.label = libcurl ? "libcurl, 20 ms gaps" : "20 ms gaps";
  for (size_t i = 0; i + 1 < levels.size(); ++i) {
    closed.concurrency = levels[i];
    rc |= inChild(closed);
  }
  if (!levels.empty()) {
    // The last level alternates with the open loop at the same level, so that
    // a machine whose load changes meanwhile weighs on both alike.
    closed.concurrency = levels.back();
    Scenario open = closed;
    open.open = true;
    open.label = "open loop, 20 ms gaps";
    std::vector<double> whole, steady;
    for (int p = 0; p < pairs; ++p) {
      Report c, o;
      rc |= inChild(closed, &c);
      rc |= inChild(open, &o);
      if (c.perChunk > 0 && o.perChunk > 0) whole.push_back(o.perChunk / c.perChunk);
      if (c.steadyPerChunk > 0 && o.steadyPerChunk > 0)
        steady.push_back(o.steadyPerChunk / c.steadyPerChunk);
    }
    auto summary = [](std::vector<double> v) {
      if (v.empty()) return std::string("-");
      std::sort(v.begin(), v.end());
      char text[64];
      const size_t m = v.size() / 2;
      const double median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
      std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", median, v.front(), v.back());
      return std::string(text);
    };
    std::printf(
        "%-22s %5s  CPU per chunk open / closed loop over %d pairs, median (range): whole run "
        "%s, steady part %s (target <= 1.10)\n",
        "", "", pairs, summary(whole).c_str(), summary(steady).c_str());
  }
  if (standard) {
    Scenario s;
    s.concurrency = 1024;
    s.rounds = rounds;
    s.libcurl = !libcurl;
    s.label = libcurl ? "own client, 20 ms gaps" : "libcurl, 20 ms gaps";
    rc |= inChild(s);
    s.libcurl = false;
    s.bare = true;
    s.label = "floor, 20 ms gaps";
    rc |= inChild(s);
    for (int c : {1, 64}) {
      Scenario fast;
      fast.concurrency = c;
      fast.rounds = c == 1 ? 200 : 8;
      fast.gap = 0us;
      fast.ttft = 0us;
      fast.libcurl = libcurl;
      fast.label = "no gaps (max rate)";
      rc |= inChild(fast);
    }
  }
  if (standard || commandOnly) {
    // 16-token answers keep the program's warm-up (32 requests one after
    // another) to seconds; the level and the validation run at 1024 streams.
    Scenario s;
    s.concurrency = 1024;
    s.tokens = 16;
    s.command = program;
    s.label = "korvanta bench, 16 tok";
    rc |= inChild(s);
  }
  std::printf(
      "Targets at concurrency 1024: stamp error p50 < 1 ms, p95 < 5 ms; CPU <= 3 us per "
      "chunk; RSS growth < 64 MB.\n");
  return rc;
}
