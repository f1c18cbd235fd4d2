// Thin RAII layer over the SQLite C API: one connection, one prepared statement.
// Values only ever reach SQL through bind(); statement text is always fixed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvanta::store {

// Payload of every error raised by SQLite: its extended result code.
struct SQLiteError {
  int code = 0;
  int primary() const { return code & 0xff; }
};

// A value bound to a statement parameter.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class Statement;

class Connection {
 public:
  // uri is a "file:" address; its query may carry _pragma=name(value) settings.
  static core::Result<Connection> open(const std::string& uri);

  Connection() = default;
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  core::Status exec(std::string_view sql);
  core::Result<Statement> prepare(std::string_view sql);
  // How long a write waits for another connection's lock.
  core::Status setBusyTimeout(int ms);

  sqlite3* handle() const { return db_; }
  // The last failure as an Error carrying SQLiteError.
  core::Error lastError() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Parameters are 1-based like SQLite's own.
  core::Status bind(int index, const Value& v);
  // True when a row is available, false when done.
  core::Result<bool> step();
  // Runs to completion, ignoring any rows.
  core::Status run();
  core::Status reset();

  bool isNull(int col) const;
  std::string text(int col) const;  // NULL reads as ""
  double real(int col) const;       // NULL reads as 0
  std::int64_t integer(int col) const;
  std::optional<double> optionalReal(int col) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

}  // namespace korvanta::store
