/*
 * Keeps the shared state behind Context handles and carries an ending from parent to child.
 * Whether by cancel(), a parent's end or a passed deadline, every ending goes through
 * State::finish, which records the first reason, wakes the waiters and runs the registered
 * callbacks. A child registers such a callback with its parent through onDone, holding only weak
 * references, and takes it back when its state is destroyed. Deadlines are queued on one
 * background thread, which calls finish when they pass.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace korvanta::core {

const Error& Canceled() {
  static const Error e = Error::sentinel("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::sentinel("context deadline exceeded");
  return e;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::map<CallbackId, std::function<void()>> callbacks;
  CallbackId nextId = 1;
  // Detaches this state from its parent when it goes away first.
  std::function<void()> detach;

  ~State() {
    if (detach) detach();
  }

  // The first ending wins: a cancel() after a passed deadline leaves err as it was. The callbacks
  // are swapped out under the lock and run after it is released, because a child's callback locks
  // this same mutex to read err.
  void finish(const Error& why) {
    std::map<CallbackId, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = why;
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
  }
};

namespace {

// One thread for all deadlines: contexts with a deadline register here and are
// finished when it passes, so callbacks fire on time even if nobody polls.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // Never deleted, since the detached thread goes on using the mutex and queue until the process
    // ends.
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }

  void add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{when, std::move(s)});
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  // Sleeps until the earliest deadline, then looks at the top again, as add() may have queued an
  // earlier one meanwhile. The lock is dropped around finish so that a callback can itself create
  // a context with a deadline.
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      lock.unlock();
      state->finish(DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  bool started_ = false;
};

}  // namespace

Context Context::background() { return Context(nullptr); }

Context Context::withCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  if (parent.state_) {
    {
      std::lock_guard lock(parent.state_->mu);
      s->deadline = parent.state_->deadline;
    }
    std::weak_ptr<State> weak = s;
    // Passes on the parent's own reason, so a child of a timed-out context reports
    // DeadlineExceeded, not Canceled. If the parent has already ended, onDone runs this at once
    // and returns 0, an id no callback has, so the later erase does nothing.
    auto id = parent.onDone([weak, parent_state = std::weak_ptr<State>(parent.state_)] {
      auto child = weak.lock();
      auto p = parent_state.lock();
      if (!child) return;
      Error why = Canceled();
      if (p) {
        std::lock_guard lock(p->mu);
        if (p->err) why = *p->err;
      }
      child->finish(why);
    });
    std::weak_ptr<State> parentWeak = parent.state_;
    s->detach = [parentWeak, id] {
      if (auto p = parentWeak.lock()) {
        std::lock_guard lock(p->mu);
        p->callbacks.erase(id);
      }
    };
  }
  return Context(s);
}

Context Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = withCancel(parent);
  bool sooner = false;
  {
    std::lock_guard lock(c.state_->mu);
    // A child can only shorten the deadline: with a parent due in 5 s, asking for 10 s keeps 5 s
    // and queues nothing, as the parent's end reaches the child anyway.
    if (!c.state_->deadline || deadline < *c.state_->deadline) {
      c.state_->deadline = deadline;
      sooner = true;
    }
  }
  if (sooner) {
    if (Clock::now() >= deadline) {
      c.state_->finish(DeadlineExceeded());
    } else {
      DeadlineTimer::instance().add(deadline, c.state_);
    }
  }
  return c;
}

Context Context::withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

void Context::cancel() const {
  if (state_) state_->finish(Canceled());
}

bool Context::cancelled() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::waitFor(Clock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->done; });
}

void Context::wait() const {
  if (!state_) {
    // A background context never ends; block forever like a nil Done channel.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

Context::CallbackId Context::onDone(std::function<void()> fn) const {
  if (!state_) return 0;
  {
    std::lock_guard lock(state_->mu);
    // Checking done and storing fn under one lock means finish cannot slip in between and miss the
    // callback.
    if (!state_->done) {
      auto id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeCallback(CallbackId id) const {
  if (!state_ || id == 0) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

}  // namespace korvanta::core
