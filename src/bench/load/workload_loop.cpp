// The event loop behind driveWorkload. One thread owns every transfer: epoll
// says which sockets are ready, the transport moves their bytes, and each
// worker's completion stream stamps every decoded piece of text on arrival.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "bench/load/workload_runner.h"
#include "bench/load/workload_transport.h"
#include "core/strings.h"
#include "domain/workload_profile.h"

namespace korvanta::bench {
namespace {

using Clock = CompletionClock;
using workloadio::Transfer;

constexpr int kIssueBatch = 32;

// Epoll tags of the loop's own descriptors; the transports' tags are small.
constexpr std::uint64_t kWakeTag = 0;
constexpr std::uint64_t kArrivalTag = ~std::uint64_t{0};

enum class Negotiation { None, First, Second };

struct Worker {
  int index = 0;
  long long request = -1;  // request index in flight or about to be sent
  std::string history;
  std::string prompt;
  Transfer xfer;
  std::optional<CompletionStream> stream;
  Clock::time_point start{};
  Clock::time_point due{};  // open loop: when the request in hand was due
  CompletionProtocol protocol = CompletionProtocol::Unknown;
  bool multimodal = false;
  Negotiation neg = Negotiation::None;
  std::optional<core::Error> firstError;
  bool inFlight = false;
};

class StreamLoop {
 public:
  StreamLoop(const core::Context& ctx, const WorkloadPlan& plan)
      : ctx_(ctx), plan_(plan), state_(completionProtocolFor(plan.Endpoint, plan.Model)) {
    vlm_ = isVLMModel(plan.Model);
    if (open_)
      requests_ = std::min<long long>(requests_, static_cast<long long>(plan.Arrivals.size()));
    out_.Trace.resize(static_cast<size_t>(std::max(requests_, 0LL)));
    out_.Samples.reserve(out_.Trace.size());
  }

  ~StreamLoop() {
    transport_.reset();  // closes its connections while the epoll set exists
    if (epfd_ >= 0) ::close(epfd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (arrivalFd_ >= 0) ::close(arrivalFd_);
    if (holdingLock_) state_.mu.unlock();
  }

  WorkloadOutcome run() {
    const int W = std::max(plan_.Workers, 1);
    if (!setup(W)) {
      out_.Errors.push_back(core::Error("workload event loop: cannot set up epoll"));
      return std::move(out_);
    }
    auto wakeID = ctx_.onDone([fd = wakeFd_, alive = alive_] {
      std::lock_guard lock(alive->mu);
      if (alive->on) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
      }
    });
    for (int i = 0; i < W; ++i) {
      workers_[i].index = i;
      if (open_) {
        idle_.push_back(W - 1 - i);
      } else if (i < requests_) {
        workers_[i].request = i;
        ready_.push_back(i);
      }
    }
    if (open_) {
      out_.SentAt.resize(out_.Trace.size());
      out_.Start = t0_ = Clock::now();
    }
    loop();
    ctx_.removeCallback(wakeID);
    {
      std::lock_guard lock(alive_->mu);
      alive_->on = false;
    }
    return std::move(out_);
  }

 private:
  struct AliveFlag {
    std::mutex mu;
    bool on = true;
  };

  bool setup(int W) {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epfd_ < 0 || wakeFd_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
    if (open_) {
      // Arrivals wake the loop through a timer of their own, to the
      // nanosecond and set once per arrival rather than at every sleep. The
      // wait's time-out counts whole milliseconds: a request would go out up
      // to one late, and that delay would count in its TTFT. Without the
      // timer, the time-out does the job.
      arrivalFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
      ev.data.u64 = kArrivalTag;
      if (arrivalFd_ >= 0 && ::epoll_ctl(epfd_, EPOLL_CTL_ADD, arrivalFd_, &ev) != 0) {
        ::close(arrivalFd_);
        arrivalFd_ = -1;
      }
    }
    workers_.resize(static_cast<size_t>(W));
    transport_ = workloadio::makeTransport(ctx_, plan_, W, epfd_, ended_);
    return true;
  }

  void loop() {
    std::vector<epoll_event> events(512);
    for (;;) {
      if (ctx_.cancelled()) {
        cancelAll();
        return;
      }
      admitDue();
      // Requests go out in small batches with a look at the sockets between
      // them: building a thousand prompts at the start takes long enough to
      // stamp the first answers late otherwise.
      for (int batch = 0; !ready_.empty() && batch < kIssueBatch; ++batch) {
        const int i = ready_.front();
        ready_.pop_front();
        issue(workers_[i]);
      }
      if (!ended_.empty()) {
        finishEnded();
        continue;
      }
      if (active_ == 0 && waiting_.empty() && ready_.empty() && !arrivalsLeft()) return;
      const auto due = transport_->due();
      if (due && *due <= Clock::now()) {
        transport_->expire();
        finishEnded();
        continue;
      }
      int timeout = ready_.empty() ? -1 : 0;
      auto until = [&](Clock::time_point t) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
        ms = std::max<long long>(ms, 0);
        timeout = timeout < 0 ? static_cast<int>(ms) : std::min(timeout, static_cast<int>(ms));
      };
      if (due) until(*due);
      if (retryAt_) until(*retryAt_);
      if (arrivalsLeft() && !idle_.empty()) {
        const auto next = t0_ + plan_.Arrivals[static_cast<size_t>(nextDue_)];
        if (!armArrival(next)) until(next);
      }
      const int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), timeout);
      for (int k = 0; k < n; ++k) {
        const std::uint64_t tag = events[k].data.u64;
        if (tag == kWakeTag || tag == kArrivalTag) {
          std::uint64_t v;
          [[maybe_unused]] auto r = ::read(tag == kWakeTag ? wakeFd_ : arrivalFd_, &v, sizeof v);
          if (tag == kArrivalTag) armedFor_.reset();
          continue;
        }
        transport_->event(tag, events[k].events);
      }
      finishEnded();
      if (retryAt_ && *retryAt_ <= Clock::now()) {
        retryAt_.reset();
        wakeWaiters();
      }
    }
  }

  bool arrivalsLeft() const { return open_ && nextDue_ < requests_; }

  // Sets the arrival timer for at (steady_clock is CLOCK_MONOTONIC); false
  // when there is none, and the wait's time-out must do.
  bool armArrival(Clock::time_point at) {
    if (arrivalFd_ < 0) return false;
    if (armedFor_ == at) return true;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    itimerspec due{};
    // Zero would disarm: a moment already past fires at once.
    due.it_value.tv_sec = static_cast<time_t>(std::max<long long>(ns, 1) / 1'000'000'000);
    due.it_value.tv_nsec = static_cast<long>(std::max<long long>(ns, 1) % 1'000'000'000);
    if (::timerfd_settime(arrivalFd_, TFD_TIMER_ABSTIME, &due, nullptr) != 0) return false;
    armedFor_ = at;
    return true;
  }

  // Open loop: every due request takes a free worker, the one used last first
  // (its connection is warm). A request that finds none waits for one, and
  // that wait stays in its latency.
  void admitDue() {
    if (!arrivalsLeft() || idle_.empty()) return;
    const auto now = Clock::now();
    while (arrivalsLeft() && !idle_.empty()) {
      const auto due = t0_ + plan_.Arrivals[static_cast<size_t>(nextDue_)];
      if (due > now) return;
      Worker& w = workers_[static_cast<size_t>(idle_.back())];
      idle_.pop_back();
      w.request = nextDue_++;
      w.due = due;
      ready_.push_back(w.index);
    }
  }

  void finishEnded() {
    // complete() may start new transfers whose immediate failures land here
    // too; they are taken in the next round.
    if (ended_.empty()) return;
    finishing_.clear();
    finishing_.swap(ended_);
    for (auto& e : finishing_) {
      Worker& w = workers_[static_cast<size_t>(e.worker)];
      w.inFlight = false;
      --active_;
      complete(w, std::move(e.err));
    }
  }

  void cancelAll() {
    const core::Error why = ctx_.err().value_or(core::Canceled());
    ended_.clear();
    for (auto& w : workers_) {
      if (w.inFlight) {
        transport_->abort(w.index);
        w.inFlight = false;
        out_.Errors.push_back(why);
      }
    }
    for (size_t i = 0; i < ready_.size() + waiting_.size(); ++i) out_.Errors.push_back(why);
    ready_.clear();
    waiting_.clear();
    active_ = 0;
  }

  void issue(Worker& w) {
    if (auto e = ctx_.err()) {
      out_.Errors.push_back(*e);
      return;
    }
    if (w.prompt.empty()) {
      // First attempt for this index: build and trace the prompt. A retry
      // after a lost endpoint sends the same prompt again. In an open loop
      // which worker sends a request depends on timing, so the prompt must not.
      const auto worker = static_cast<std::uint64_t>(open_ ? 0 : w.index);
      w.prompt =
          workloadPromptWithSeed(plan_.Profile, worker, static_cast<std::uint64_t>(w.request),
                                 open_ ? std::string_view() : w.history, plan_.Seed);
      out_.Trace[static_cast<size_t>(w.request)] =
          promptTraceEntry(static_cast<std::uint64_t>(w.request), worker, w.prompt);
    }
    if (vlm_) return start(w, CompletionProtocol::Chat, true, Negotiation::None);
    CompletionProtocol known = state_.protocol.load();
    if (known != CompletionProtocol::Unknown) {
      return start(w, known, false, Negotiation::None);
    }
    if (holdingLock_) {
      waiting_.push_back(w.index);  // our own negotiation is under way
      return;
    }
    if (!state_.mu.try_lock()) {
      // Another caller in this process negotiates; look again shortly.
      waiting_.push_back(w.index);
      if (!retryAt_) retryAt_ = Clock::now() + std::chrono::milliseconds(5);
      return;
    }
    holdingLock_ = true;
    known = state_.protocol.load();
    if (known != CompletionProtocol::Unknown) {
      releaseLock();
      return start(w, known, false, Negotiation::None);
    }
    start(w, CompletionProtocol::Completions, false, Negotiation::First);
  }

  void start(Worker& w, CompletionProtocol p, bool multimodal, Negotiation neg) {
    w.protocol = p;
    w.multimodal = multimodal;
    w.neg = neg;
    Transfer& t = w.xfer;
    t.body = completionRequestBody(plan_.Model, plan_.MaxOutputTokens, w.prompt, p, multimodal);
    t.url = completionRequestURL(plan_.Endpoint, p);
    t.clearResponse();
    const auto now = Clock::now();
    w.start = open_ ? w.due : now;
    if (open_ && !out_.SentAt[static_cast<size_t>(w.request)]) {
      out_.SentAt[static_cast<size_t>(w.request)] = now;
    }
    w.stream.emplace(w.start, plan_.MaxOutputTokens);
    t.stream = &*w.stream;
    w.inFlight = true;
    out_.PeakInFlight = std::max(out_.PeakInFlight, ++active_);
    transport_->start(w.index, t);
  }

  core::Result<completionSample> outcome(Worker& w, const std::optional<core::Error>& err) {
    const Transfer& t = w.xfer;
    if (t.status != 0 && (t.status < 200 || t.status > 299)) {
      return core::fail(makeCompletionRequestError(t.status, t.statusText, t.errorBody));
    }
    if (err) {
      if (w.stream->error()) return core::fail(*w.stream->error());
      if (!w.stream->done()) return core::fail(*err);
    }
    return w.stream->finish(w.prompt, w.protocol, w.multimodal);
  }

  void complete(Worker& w, std::optional<core::Error> err) {
    auto r = outcome(w, err);
    w.stream.reset();
    switch (w.neg) {
      case Negotiation::First:
        if (r) {
          state_.protocol.store(CompletionProtocol::Completions);
          endNegotiation();
        } else if (completionEndpointUnavailable(r.error())) {
          w.firstError = r.error();
          return start(w, CompletionProtocol::Chat, false, Negotiation::Second);
        } else {
          endNegotiation();
        }
        break;
      case Negotiation::Second:
        if (r) {
          state_.protocol.store(CompletionProtocol::Chat);
        } else {
          r = core::fail(completionFallbackError(*w.firstError, r.error()));
        }
        endNegotiation();
        break;
      case Negotiation::None:
        if (!vlm_ && !r && completionEndpointUnavailable(r.error())) {
          CompletionProtocol expected = w.protocol;
          state_.protocol.compare_exchange_strong(expected, CompletionProtocol::Unknown);
          return issue(w);
        }
        break;
    }
    w.neg = Negotiation::None;
    w.firstError.reset();
    if (r) {
      if (!open_ &&
          domain::parseWorkloadProfileFold(plan_.Profile) == domain::WorkloadProfile::MultiTurn) {
        w.history = w.prompt + "\n" + r->Text;
      }
      out_.Samples.push_back(std::move(*r));
    } else {
      out_.Errors.push_back(r.error());
    }
    w.prompt.clear();
    if (open_) {
      idle_.push_back(w.index);
      return;
    }
    w.request += static_cast<long long>(workers_.size());
    if (w.request < requests_) ready_.push_back(w.index);
  }

  void releaseLock() {
    holdingLock_ = false;
    state_.mu.unlock();
  }

  void endNegotiation() {
    releaseLock();
    wakeWaiters();
  }

  void wakeWaiters() {
    for (int i : waiting_) ready_.push_back(i);
    waiting_.clear();
  }

  const core::Context& ctx_;
  const WorkloadPlan& plan_;
  const bool open_ = !plan_.Arrivals.empty();
  long long requests_ = plan_.Requests;
  long long nextDue_ = 0;   // open loop: the next request to fall due
  std::vector<int> idle_;   // open loop: free workers
  Clock::time_point t0_{};  // open loop: when the schedule started
  completionProtocolState& state_;
  bool vlm_ = false;
  bool holdingLock_ = false;
  WorkloadOutcome out_;
  std::vector<Worker> workers_;
  std::deque<int> ready_;
  std::vector<int> waiting_;
  int active_ = 0;
  int epfd_ = -1;
  int wakeFd_ = -1;
  int arrivalFd_ = -1;                         // open loop: the arrival timer
  std::optional<Clock::time_point> armedFor_;  // what it is set for
  std::unique_ptr<workloadio::Transport> transport_;
  std::vector<workloadio::Ended> ended_;
  std::vector<workloadio::Ended> finishing_;
  std::optional<Clock::time_point> retryAt_;
  std::shared_ptr<AliveFlag> alive_ = std::make_shared<AliveFlag>();
};

}  // namespace

WorkloadOutcome driveWorkload(const core::Context& ctx, const WorkloadPlan& plan) {
  StreamLoop loop(ctx, plan);
  return loop.run();
}

}  // namespace korvanta::bench
