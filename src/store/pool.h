// A small connection pool: at most maxOpen connections, each used by one caller
// at a time. Every new connection applies the _pragma settings of its address.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "store/sqlite.h"

namespace korvanta::store {

class Pool;

// A borrowed connection, handed back when it goes out of scope.
class Lease {
 public:
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) { o.pool_ = nullptr; }
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Connection& operator*() { return conn_; }
  Connection* operator->() { return &conn_; }

 private:
  friend class Pool;
  Lease(Pool* pool, Connection c) : pool_(pool), conn_(std::move(c)) {}
  Pool* pool_;
  Connection conn_;
};

class Pool {
 public:
  Pool(std::string uri, int maxOpen) : uri_(std::move(uri)), maxOpen_(maxOpen) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits for a free connection (or the context's end) and opens one when the
  // pool is below its limit.
  core::Result<Lease> acquire(const core::Context& ctx);
  // Closes every idle connection; leases still out are closed when returned.
  void close();
  int openCount();

 private:
  friend class Lease;
  void release(Connection c);

  std::string uri_;
  int maxOpen_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Connection> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// The settings "_pragma=busy_timeout(5000)" etc. of a connection address, as
// (name, value) pairs in order. Only plain names and simple values are accepted.
core::Result<std::vector<std::pair<std::string, std::string>>> pragmasOf(std::string_view uri);

}  // namespace korvanta::store
