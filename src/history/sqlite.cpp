/*
 * Wraps SQLite's C calls in two owning values: a Database opens the connection and prepares
 * statements, and a Statement is bound, stepped, read by column and reset before it runs again.
 * Errors are texts taken from the connection, which keeps only the latest one, so they are copied
 * out before the next call. Views of text and blob columns point into SQLite's own memory and end
 * with the next step or reset of their statement.
 */
#include "history/sqlite.hpp"

namespace quorvant::history::sql {

SqlResult<Database> Database::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before the code is checked, so that a handle from a failed open is closed too.
  Database database(db);
  if (code != SQLITE_OK) {
    // A handle comes back even on failure (null only when memory ran out), with the message.
    return Failure(db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
  }
  // Extended codes tell a locked file from a busy one in the messages.
  sqlite3_extended_result_codes(db, 1);
  return database;
}

std::optional<Failure> Database::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
  // The message is SQLite's allocation: it is copied first and then freed, and freeing null does
  // nothing.
  Failure failure = message ? message : last_failure();
  sqlite3_free(message);
  return failure;
}

SqlResult<std::int64_t> Database::integer(const char* sql) {
  auto statement = prepare(sql, false);
  if (!statement) return statement.error();
  if (statement.value().step() != SQLITE_ROW) return last_failure();
  return statement.value().integer(0);
}

std::optional<std::string> Database::text(const char* sql) {
  auto statement = prepare(sql, false);
  if (!statement || statement.value().step() != SQLITE_ROW) return std::nullopt;
  // Copied because the column's bytes go when the statement is finalized at the end of this
  // function.
  return std::string(statement.value().text(0));
}

SqlResult<Statement> Database::prepare(std::string_view sql, bool persistent) {
  sqlite3_stmt* statement = nullptr;
  // The length is passed, so `sql` needs no terminating zero. Only the first statement in the text
  // is compiled.
  const int code = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                      persistent ? SQLITE_PREPARE_PERSISTENT : 0, &statement, nullptr);
  if (code != SQLITE_OK) return last_failure();
  return Statement(statement);
}

void Database::busy_timeout(std::chrono::milliseconds wait) {
  sqlite3_busy_timeout(db_.get(), static_cast<int>(wait.count()));
}

// SQLite answers 1 for read-only, 0 for writable and -1 for an unknown database name, hence the
// comparison.
bool Database::read_only() const { return sqlite3_db_readonly(db_.get(), "main") == 1; }

Failure Database::last_failure() const { return sqlite3_errmsg(db_.get()); }

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(statement_.get(), index, value);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  sqlite3_bind_double(statement_.get(), index, value);
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may end
// before the statement runs.
Statement& Statement::bind(int index, std::string_view text) {
  sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

// A view whose data pointer is null binds NULL, not an empty blob, which a NOT NULL column
// refuses.
Statement& Statement::bind_blob(int index, std::string_view bytes) {
  sqlite3_bind_blob64(statement_.get(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind_null(int index) {
  sqlite3_bind_null(statement_.get(), index);
  return *this;
}

int Statement::step() { return sqlite3_step(statement_.get()); }

std::optional<Failure> Statement::run() {
  int code = SQLITE_ROW;
  while (code == SQLITE_ROW) code = step();
  if (code == SQLITE_DONE) return std::nullopt;
  return Failure(sqlite3_errmsg(sqlite3_db_handle(statement_.get())));
}

// sqlite3_reset alone keeps the bound values; without the clearing, a parameter left unbound in
// the next run would repeat the previous row's value.
void Statement::reset() {
  sqlite3_reset(statement_.get());
  sqlite3_clear_bindings(statement_.get());
}

bool Statement::is_null(int column) const { return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL; }

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_.get(), column); }

double Statement::real(int column) const { return sqlite3_column_double(statement_.get(), column); }

// The text is asked for before its size, because fetching it may convert the value to UTF-8 and
// change its length.
std::string_view Statement::text(int column) const {
  const auto* bytes = sqlite3_column_text(statement_.get(), column);
  const int size = sqlite3_column_bytes(statement_.get(), column);
  return bytes ? std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size))
               : std::string_view();
}

// SQLite gives a null pointer for an empty blob as for NULL, so both read as an empty view;
// is_null tells them apart.
std::string_view Statement::blob(int column) const {
  const void* bytes = sqlite3_column_blob(statement_.get(), column);
  const int size = sqlite3_column_bytes(statement_.get(), column);
  return bytes ? std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(size)) : std::string_view();
}

}  // namespace quorvant::history::sql
