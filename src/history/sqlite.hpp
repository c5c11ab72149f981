#pragma once

// A thin hold on SQLite's C interface for the history: a connection and its statements as owning
// values, and errors as the library's own text. Nothing here knows the history's tables.

#include "platform/result.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvant::history::sql {

// SQLite's message for a failure, with the file name where it helps ("database is locked").
using Failure = std::string;
template <class T>
using SqlResult = BasicResult<T, Failure>;

class Statement;

class Database {
 public:
  // `flags` as for sqlite3_open_v2; the connection is used by one thread at a time, so it needs
  // no mutex of its own.
  static SqlResult<Database> open(const std::string& path, int flags);

  // Runs statements that return no rows of interest; the first failure ends it.
  std::optional<Failure> exec(const char* sql);
  // The first column of the first row of a query, as an integer or as text (none on failure:
  // `last_failure` says why).
  SqlResult<std::int64_t> integer(const char* sql);
  std::optional<std::string> text(const char* sql);
  // A statement kept for the connection's whole life (`persistent`), or one used once or twice.
  SqlResult<Statement> prepare(std::string_view sql, bool persistent = true);
  void busy_timeout(std::chrono::milliseconds wait);
  bool read_only() const;
  Failure last_failure() const;
  sqlite3* handle() const { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  explicit Database(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Closer> db_;
};

// A prepared statement. Columns and parameters are 0- and 1-based as in SQLite.
class Statement {
 public:
  // No statement yet: to be assigned a prepared one.
  Statement() = default;

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind_blob(int index, std::string_view bytes);
  Statement& bind_null(int index);

  // SQLITE_ROW, SQLITE_DONE or the failure's code.
  int step();
  // Steps to the end; the failure when the statement did not finish.
  std::optional<Failure> run();
  // Ready to run again, its parameters cleared.
  void reset();

  bool is_null(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  std::string_view text(int column) const;
  std::string_view blob(int column) const;

 private:
  friend class Database;
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };
  explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
  std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

// Resets a statement when the scope that ran it ends, whatever way it ends, so that it holds no
// read snapshot and no lock in between.
class Resetting {
 public:
  explicit Resetting(Statement& statement) : statement_(statement) {}
  ~Resetting() { statement_.reset(); }
  Resetting(const Resetting&) = delete;
  Resetting& operator=(const Resetting&) = delete;

 private:
  Statement& statement_;
};

}  // namespace quorvant::history::sql
