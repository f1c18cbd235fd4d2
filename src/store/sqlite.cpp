/*
 * Wraps SQLite connections and prepared statements in movable owners that turn result codes into
 * errors. A Connection prepares a Statement, whose parameters are bound before step or run
 * executes it, and columns are read while step reports a row. Each error carries the extended
 * result code as its payload. Each connection is opened without SQLite's own mutex, so it and its
 * statements must not be used by two threads at once; the pool's leases provide for that.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

namespace korvanta::store {
namespace {

// Copies the message at once, because SQLite owns that text and a later call on the connection may
// replace it.
core::Error errorFor(sqlite3* db, int rc) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return core::Error(std::move(text)).withPayload(SQLiteError{code});
}

// Connections of one shared-cache in-memory database lock each other out with
// SQLITE_LOCKED, which the busy handler never sees; give those the same patience
// the busy timeout gives file databases.
constexpr auto kSharedCachePatience = std::chrono::milliseconds(5000);

}  // namespace

core::Result<Connection> Connection::open(const std::string& uri) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      uri.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    core::Error err = errorFor(db, rc);
    // SQLite can hand out a handle even when opening fails, so it must be closed here, after the
    // error has been read from it.
    sqlite3_close_v2(db);
    return core::fail(err);
  }
  // Makes calls return extended codes. Statement::step depends on this to recognize
  // SQLITE_LOCKED_SHAREDCACHE, which would otherwise arrive as plain SQLITE_LOCKED.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // With statements still open, sqlite3_close_v2 postpones the real close until the last one is
    // finalized.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}
Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

core::Error Connection::lastError() const {
  return errorFor(db_, db_ != nullptr ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE);
}

core::Status Connection::exec(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return core::fail(st.error());
  return st->run();
}

core::Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // Passes the length because a string_view need not end in a zero byte. Only the first statement
  // in the text is compiled, so callers must pass statements one by one.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return core::fail(errorFor(db_, rc));
  return Statement(db_, st);
}

core::Status Connection::setBusyTimeout(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return core::fail(errorFor(db_, rc));
  return {};
}

Statement::Statement(Statement&& o) noexcept : db_(o.db_), st_(o.st_) {
  o.db_ = nullptr;
  o.st_ = nullptr;
}
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (st_ != nullptr) sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = o.st_;
    o.db_ = nullptr;
    o.st_ = nullptr;
  }
  return *this;
}
Statement::~Statement() {
  if (st_ != nullptr) sqlite3_finalize(st_);
}

core::Status Statement::bind(int index, const Value& v) {
  int rc = std::visit(
      [&](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return sqlite3_bind_null(st_, index);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return sqlite3_bind_int64(st_, index, x);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(st_, index, x);
        } else {
          // SQLITE_TRANSIENT makes SQLite copy the text, so callers may bind a temporary string.
          return sqlite3_bind_text(st_, index, x.data(), static_cast<int>(x.size()),
                                   SQLITE_TRANSIENT);
        }
      },
      v);
  if (rc != SQLITE_OK) return core::fail(errorFor(db_, rc));
  return {};
}

// Retries a shared-cache lock itself, resetting the statement before each new attempt. The pauses
// are 1, 2, 4, 8, 16 and then 32 ms for each further try, until kSharedCachePatience has passed.
core::Result<bool> Statement::step() {
  auto start = std::chrono::steady_clock::now();
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    if (rc == SQLITE_LOCKED_SHAREDCACHE &&
        std::chrono::steady_clock::now() - start < kSharedCachePatience) {
      sqlite3_reset(st_);
      std::this_thread::sleep_for(pause);
      if (pause < std::chrono::milliseconds(20)) pause *= 2;
      continue;
    }
    // Read before the reset, which could change the connection's error state. The reset then ends
    // the failed execution, so the statement does not stay active.
    core::Error err = errorFor(db_, rc);
    sqlite3_reset(st_);
    return core::fail(err);
  }
}

core::Status Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return core::fail(more.error());
    if (!*more) return {};
  }
}

core::Status Statement::reset() {
  int rc = sqlite3_reset(st_);
  if (rc != SQLITE_OK) return core::fail(errorFor(db_, rc));
  // sqlite3_reset keeps the bound values; clearing them makes a parameter not bound again read as
  // NULL.
  sqlite3_clear_bindings(st_);
  return {};
}

bool Statement::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

std::string Statement::text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (p == nullptr) return {};
  // The byte count is asked for after the conversion to text, so it matches the UTF-8 form and
  // keeps embedded zero bytes.
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

double Statement::real(int col) const { return sqlite3_column_double(st_, col); }

std::int64_t Statement::integer(int col) const { return sqlite3_column_int64(st_, col); }

std::optional<double> Statement::optionalReal(int col) const {
  // The type is tested before the value is read, as a missing value would otherwise come back as
  // 0.
  if (isNull(col)) return std::nullopt;
  return real(col);
}

}  // namespace korvanta::store
