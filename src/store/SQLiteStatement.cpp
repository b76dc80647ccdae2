/*
 * Wraps one prepared SQLite statement. The constructor prepares it and keeps the result code in
 * rc_. If preparation fails, the handle stays null, step returns false and errorMessage reports
 * that code. Callers bind values, then call step once per row or run to finish the statement, read
 * the columns, and reset it for reuse with fresh bindings. The static exec runs SQL text directly
 * on a connection.
 */
#include "store/SQLiteStatement.h"

namespace hv {

SQLiteStatement::SQLiteStatement(sqlite3* db, std::string_view sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc_ != SQLITE_OK) {
        // The handle is finalized and nulled on failure, and sqlite3_finalize accepts a null
        // handle.
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

SQLiteStatement::~SQLiteStatement() { sqlite3_finalize(stmt_); }

// copyText decides whether SQLite copies the string. Without a copy, the StoreValue's text must
// stay alive and unchanged while it is bound. Booleans bind as integers through integerValue.
void SQLiteStatement::bind(int index, const StoreValue& value, bool copyText) {
    switch (value.type()) {
        case StoreValue::Type::None:
            sqlite3_bind_null(stmt_, index);
            break;
        case StoreValue::Type::String:
            bindText(index, *value.stringPtr(), copyText);
            break;
        case StoreValue::Type::Integer:
        case StoreValue::Type::Boolean:
            bindInt(index, *value.integerValue());
            break;
        case StoreValue::Type::Double:
            sqlite3_bind_double(stmt_, index, *value.doubleValue());
            break;
        case StoreValue::Type::Date:
            // Dates are bound as doubles, in seconds since the reference date.
            sqlite3_bind_double(stmt_, index, StoreValue::secondsSinceReferenceDate(*value.dateValue()));
            break;
    }
}

void SQLiteStatement::bindInt(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void SQLiteStatement::bindText(int index, std::string_view value, bool copy) {
    sqlite3_bind_text64(stmt_, index, value.data(), value.size(), copy ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8);
}

void SQLiteStatement::bindBlob(int index, std::string_view value) {
    // Blobs are always copied (SQLITE_TRANSIENT), so the source may change right after the call.
    sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT);
}

bool SQLiteStatement::step() {
    if (!stmt_) return false;
    rc_ = sqlite3_step(stmt_);
    // Only SQLITE_ROW returns true. SQLITE_DONE and errors both return false, and rc_ keeps which
    // one it was.
    return rc_ == SQLITE_ROW;
}

bool SQLiteStatement::run() {
    // Steps past every row, discarding them, then reports through done() how the statement ended.
    while (step()) {
    }
    return done();
}

void SQLiteStatement::reset() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    // Bindings are cleared as well, so a reused statement carries no value from its last use. rc_
    // goes back to OK so that an old code is not reported.
    sqlite3_clear_bindings(stmt_);
    rc_ = SQLITE_OK;
}

int SQLiteStatement::columnCount() const { return sqlite3_column_count(stmt_); }
int SQLiteStatement::columnType(int column) const { return sqlite3_column_type(stmt_, column); }
std::int64_t SQLiteStatement::columnInt(int column) const { return sqlite3_column_int64(stmt_, column); }
double SQLiteStatement::columnDouble(int column) const { return sqlite3_column_double(stmt_, column); }

std::string SQLiteStatement::columnText(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // The length comes from sqlite3_column_bytes after the text call, so embedded zero bytes are
    // kept; a NULL column gives an empty string.
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

std::string SQLiteStatement::columnBlob(int column) const {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

std::string SQLiteStatement::errorMessage() const {
    std::string text = sqlite3_errstr(rc_);
    // The connection's own message is preferred when it holds an error, since it is more specific
    // than the generic text for rc_.
    if (db_ && sqlite3_errcode(db_) != SQLITE_OK) text = sqlite3_errmsg(db_);
    return text;
}

bool SQLiteStatement::exec(sqlite3* db, const std::string& sql, std::string* errorMessage) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    // The message SQLite allocates is copied and then released with sqlite3_free, which also
    // accepts null.
    if (rc != SQLITE_OK && errorMessage) *errorMessage = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return rc == SQLITE_OK;
}

}  // namespace hv
