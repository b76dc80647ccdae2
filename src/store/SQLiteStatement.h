#pragma once
// A prepared SQLite statement with typed binding, freed on destruction. The
// object store layer uses it for all its SQL.
#include "store/StoreValue.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace hv {

class SQLiteStatement {
public:
    /// Prepares `sql` on `db`; ok() tells whether that worked, errorMessage() why not.
    SQLiteStatement(sqlite3* db, std::string_view sql);
    ~SQLiteStatement();
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    /// Binds a value to the 1-based parameter; dates bind as seconds since the reference date.
    /// With copyText false, text is bound in place and must stay unchanged until the
    /// statement has run.
    void bind(int index, const StoreValue& value, bool copyText = true);
    void bindInt(int index, std::int64_t value);
    void bindText(int index, std::string_view value, bool copy = true);
    void bindBlob(int index, std::string_view value);

    /// One step: true while a row is available; done() tells whether the statement
    /// finished without error afterwards.
    bool step();
    bool done() const { return rc_ == SQLITE_DONE; }
    /// Runs to completion; true when no error occurred.
    bool run();
    void reset();

    int columnCount() const;
    int columnType(int column) const;
    std::int64_t columnInt(int column) const;
    double columnDouble(int column) const;
    std::string columnText(int column) const;
    std::string columnBlob(int column) const;

    int resultCode() const { return rc_; }
    std::string errorMessage() const;

    /// Runs one or more statements without results.
    static bool exec(sqlite3* db, const std::string& sql, std::string* errorMessage = nullptr);

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

}  // namespace hv
