/*
 * Lends SQLite connections to callers and opens them on demand up to a limit. A caller gets an
 * idle connection if there is one, else a newly opened and configured one, else it waits until a
 * connection is returned, an opening fails, the pool closes or its context ends. The Lease
 * destructor gives the connection back through release. The counters, the idle list and the closed
 * flag are shared under mu_, and open_ counts idle, lent and currently opening connections
 * together.
 */
#include "store/pool.h"

#include "core/strings.h"

namespace korvanta::store {
namespace {

bool plainWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

core::Result<Connection> openConfigured(const std::string& uri) {
  // The address's settings are applied as PRAGMA statements; they come from a
  // path the user may write, so anything beyond name(value) words is refused.
  auto pragmas = pragmasOf(uri);
  if (!pragmas) return core::fail(pragmas.error());
  auto conn = Connection::open(uri);
  if (!conn) return core::fail(conn.error());
  // Settings run in address order, so a busy timeout listed first is already in force for those
  // after it.
  for (const auto& [name, value] : *pragmas) {
    if (name == "busy_timeout") {
      auto ms = core::parseInt(value);
      if (!ms) return core::fail(core::errorf("invalid busy_timeout {}", core::quote(value)));
      auto st = conn->setBusyTimeout(static_cast<int>(*ms));
      if (!st) return core::fail(st.error());
      continue;
    }
    auto st = conn->exec("PRAGMA " + name + " = " + value);
    if (!st) return core::fail(st.error());
  }
  return conn;
}

}  // namespace

core::Result<std::vector<std::pair<std::string, std::string>>> pragmasOf(std::string_view uri) {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = uri.find('?');
  if (q == std::string_view::npos) return out;
  for (const std::string& part : core::split(uri.substr(q + 1), "&")) {
    constexpr std::string_view key = "_pragma=";
    if (!part.starts_with(key)) continue;
    std::string_view p = std::string_view(part).substr(key.size());
    auto open = p.find('(');
    if (open == std::string_view::npos || !p.ends_with(")")) {
      return core::fail(core::errorf("invalid database setting {}", core::quote(part)));
    }
    std::string name(p.substr(0, open));
    // For "busy_timeout(5000)" the bracket is at 12 and the size is 18, so the value takes 18 - 12
    // - 2 = 4 characters: "5000".
    std::string value(p.substr(open + 1, p.size() - open - 2));
    if (!plainWord(name) || !plainWord(value)) {
      return core::fail(core::errorf("invalid database setting {}", core::quote(part)));
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

core::Result<Lease> Pool::acquire(const core::Context& ctx) {
  // Wake the waiter when the context ends, so a full pool cannot outlive it.
  auto id = ctx.onDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  struct Unregister {
    const core::Context& ctx;
    core::Context::CallbackId id;
    ~Unregister() { ctx.removeCallback(id); }
  } unregister{ctx, id};

  std::unique_lock lk(mu_);
  for (;;) {
    if (auto err = ctx.err()) return core::fail(*err);
    if (closed_) return core::fail(core::Error("sql: database is closed"));
    if (!idle_.empty()) {
      Connection c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
    if (open_ < maxOpen_) {
      // The slot is reserved before unlocking, so callers arriving during the slow open cannot
      // exceed maxOpen_. A failed open gives the slot back and wakes one waiter, who may then try.
      ++open_;
      lk.unlock();
      auto c = openConfigured(uri_);
      if (!c) {
        lk.lock();
        --open_;
        cv_.notify_one();
        return core::fail(c.error());
      }
      return Lease(this, std::move(*c));
    }
    cv_.wait(lk);
  }
}

void Pool::release(Connection c) {
  std::lock_guard lk(mu_);
  if (closed_) {
    --open_;
    return;  // c closes here
  }
  idle_.push_back(std::move(c));
  cv_.notify_one();
}

void Pool::close() {
  // Declared outside the locked block so that the connections close after mu_ is released. With
  // three open and two idle, open_ drops to 1, and release counts down the last one.
  std::vector<Connection> doomed;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    doomed.swap(idle_);
    cv_.notify_all();
  }
}

int Pool::openCount() {
  std::lock_guard lk(mu_);
  return open_;
}

Lease::~Lease() {
  if (pool_ != nullptr) pool_->release(std::move(conn_));
}

}  // namespace korvanta::store
