/*
 * Opens a SQLite file as an object store for a model and its table schema, and gives row-level
 * reads, inserts, updates, key reservation and transactions. open runs check, which either
 * initializes an empty writable file or reads the stored metadata. It then runs findMissing, which
 * lists the DDL the file lacks, and migrates when the stored version is older or something is
 * missing. The connection, the statement caches and the inBatch_ flag are shared by all later
 * calls. While a batch is open, each save transaction becomes a savepoint inside the batch's
 * single outer transaction.
 */
#include "store/PersistentStore.h"

#include "core/HVLog.h"
#include "store/SQLiteStatement.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>

namespace hv {
namespace fs = std::filesystem;

namespace {

// Builds 32 random hex digits with a dash before digits 8, 12, 16 and 20, giving the 36-character
// 8-4-4-4-12 form.
std::string newUUID() {
    std::random_device device;
    // Two 32-bit device draws are combined into one 64-bit seed, the first shifted into the high
    // half.
    std::mt19937_64 gen((static_cast<std::uint64_t>(device()) << 32) ^ device());
    std::uniform_int_distribution<int> nibble(0, 15);
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 32; ++i) {
        int v = nibble(gen);
        if (i == 12) v = 4;            // version 4
        // For example a drawn 13 keeps its low two bits and becomes 9, so this digit is always one
        // of 8 to B.
        if (i == 16) v = 8 | (v & 3);  // variant 10xx
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back(hex[v]);
    }
    return out;
}

// Turns one result column into a value according to the schema column's kind and attribute type. A
// SQL NULL, or a storage class that does not fit the type, yields an empty value rather than an
// error.
StoreValue decodeColumn(const SQLiteStatement& st, int column, const StoreSchema::Column& info) {
    const int type = st.columnType(column);
    if (type == SQLITE_NULL) return {};
    const bool numeric = type == SQLITE_INTEGER || type == SQLITE_FLOAT;
    if (info.kind != StoreSchema::Column::Kind::Attribute) {
        // Columns that are not attributes only accept integers; anything else reads as empty.
        return type == SQLITE_INTEGER ? StoreValue(st.columnInt(column)) : StoreValue();
    }
    switch (info.attributeType) {
        case AttributeType::Integer16:
        case AttributeType::Integer32:
        case AttributeType::Integer64:
            if (type == SQLITE_INTEGER) return StoreValue(st.columnInt(column));
            // A real stored in an integer column is converted through StoreValue's integerValue.
            return type == SQLITE_FLOAT ? StoreValue(StoreValue(st.columnDouble(column)).integerValue()) : StoreValue();
        case AttributeType::Boolean:
            // Read as a double so that any nonzero number, integer or real, is true; 0.5 gives
            // true.
            return numeric ? StoreValue(st.columnDouble(column) != 0.0) : StoreValue();
        case AttributeType::Double:
            return numeric ? StoreValue(st.columnDouble(column)) : StoreValue();
        case AttributeType::Date:
            if (!numeric) return StoreValue();
            // A number the date conversion rejects reads as empty.
            if (const auto date = StoreValue::dateFromReferenceSeconds(st.columnDouble(column)))
                return StoreValue(*date);
            return StoreValue();
        case AttributeType::String:
            // Only blobs are refused; integers and reals come back in SQLite's text form.
            return type == SQLITE_BLOB ? StoreValue() : StoreValue(st.columnText(column));
    }
    return {};
}

// Used to embed entity names as SQL literals in the key-table inserts.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Opens the path, fsyncs it and closes it; false when either the open or the fsync fails.
bool syncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Syncing the parent folder as well makes the file's directory entry durable; a bare file name has
// no parent, so the current folder is synced.
bool syncFileAndFolder(const std::string& path) {
    const std::string folder = fs::path(path).parent_path().string();
    return syncPath(path, O_RDONLY) && syncPath(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY);
}

}  // namespace

PersistentStore::~PersistentStore() { close(); }

// Statements are finalized before the connection is closed; db_ becomes null, which later calls
// treat as a removed store.
void PersistentStore::close() {
    insertStatements_.clear();
    statements_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

// Prefixes the message with the store's path; always returns false.
bool PersistentStore::fail(HVError* error, int code, const std::string& what) const {
    if (error) *error = HVError{kObjectStoreErrorDomain, code, fmt::format("{}: {}", path_, what)};
    return false;
}

std::shared_ptr<PersistentStore> PersistentStore::open(const std::string& path,
                                                       std::shared_ptr<const ManagedObjectModel> model,
                                                       std::shared_ptr<const StoreSchema> schema,
                                                       const StoreOptions& options, HVError* error) {
    std::shared_ptr<PersistentStore> store(new PersistentStore);
    store->path_ = path;
    std::error_code ec;
    // Errors are collected into ec, so an unresolvable path does not throw.
    store->canonicalPath_ = fs::weakly_canonical(fs::absolute(path, ec), ec).string();
    store->model_ = std::move(model);
    store->schema_ = std::move(schema);

    // The connection belongs to this store and is used by one thread at a time
    // (the coordinator's), so SQLite's own locking is not needed.
    store->readOnly_ = options.readOnly;
    const int mode = options.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const int rc = sqlite3_open_v2(path.c_str(), &store->db_, mode | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite may hand back a handle even when opening fails, so the message comes from the
        // handle when there is one; close then releases it.
        const std::string why = store->db_ ? sqlite3_errmsg(store->db_) : sqlite3_errstr(rc);
        store->close();
        store->fail(error, kStoreOpenError, why);
        return nullptr;
    }
    // Waits up to five seconds for locks held by other connections before a statement fails as
    // busy.
    sqlite3_busy_timeout(store->db_, 5000);
    // Store files come from other machines: no schema-defined functions, no writes
    // through the schema that could corrupt the file.
    sqlite3_db_config(store->db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(store->db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    if (!store->check(error)) {
        store->close();
        return nullptr;
    }

    // Only collects the DDL; nothing is written until migrate runs.
    std::vector<std::string> missing;
    if (!store->findMissing(missing, error)) {
        store->close();
        return nullptr;
    }
    const int current = store->model_->versionNumber();
    // A newer store is refused in every mode, read-only included.
    if (store->modelVersion_ > current) {
        store->fail(error, kStoreNewerVersionError,
                    fmt::format("the store was written with model version {}; this program reads up to version {}",
                                store->modelVersion_, current));
        store->close();
        return nullptr;
    }
    // Store version 2 with model version 3 migrates, and so does a store at the current version
    // that lacks a table or column; a current, complete store opens as it is.
    if (store->modelVersion_ < current || !missing.empty()) {
        // Migration needs write access and both options; otherwise the store is refused.
        if (options.readOnly || !options.migratePersistentStoresAutomatically ||
            !options.inferMappingModelAutomatically) {
            store->fail(error, kStoreIncompatibleError,
                        fmt::format("the store (model version {}) does not match model version {} and migration "
                                    "was not requested",
                                    store->modelVersion_, current));
            store->close();
            return nullptr;
        }
        if (!store->migrate(missing, error)) {
            store->close();
            return nullptr;
        }
    }
    return store;
}

bool PersistentStore::check(HVError* error) {
    // A whole-file check up front, so a damaged store is refused here rather than
    // failing some later fetch.
    {
        // The argument 1 limits the report to one row, which is the text ok for a sound file.
        SQLiteStatement st(db_, "PRAGMA quick_check(1)");
        if (!st.ok()) return fail(error, kStoreNotAStoreError, st.errorMessage());
        if (!st.step()) return fail(error, kStoreNotAStoreError, st.errorMessage());
        const std::string verdict = st.columnText(0);
        if (verdict != "ok") return fail(error, kStoreNotAStoreError, "damaged database: " + verdict);
    }
    // Keep the store one self-contained file (it is copied and served as it is).
    if (!readOnly_) SQLiteStatement::exec(db_, "PRAGMA journal_mode=DELETE");

    std::set<std::string> tables;
    {
        SQLiteStatement st(db_, "SELECT name FROM sqlite_master WHERE type = 'table'");
        while (st.step()) tables.insert(st.columnText(0));
        if (!st.done()) return fail(error, kStoreNotAStoreError, st.errorMessage());
    }
    // A writable empty file is made into a new store at the current model version.
    if (tables.empty()) {
        // Reading never turns an empty file into a store.
        if (readOnly_) return fail(error, kStoreNotAStoreError, "not an object store (empty)");
        return initialize(error);
    }
    if (!tables.count("Z_METADATA")) return fail(error, kStoreNotAStoreError, "not an object store (no Z_METADATA)");
    return readMetadata(error);
}

// Creates every table and one key row per entity with Z_MAX 0, then writes the metadata and
// commits, all in a single immediate transaction.
bool PersistentStore::initialize(HVError* error) {
    identifier_ = newUUID();
    modelVersion_ = model_->versionNumber();
    std::string sql = "BEGIN IMMEDIATE;";
    for (const auto& statement : schema_->createStatements()) sql += statement + ";";
    for (const EntityDescription* e : model_->entities()) {
        sql +=
            fmt::format("INSERT INTO Z_PRIMARYKEY (Z_ENT, Z_NAME, Z_SUPER, Z_MAX) VALUES ({}, {}, {}, 0);",
                        e->entityNumber(), quoted(e->name()), e->superentity() ? e->superentity()->entityNumber() : 0);
    }
    std::string message;
    // The statements run as one script, so a failure partway leaves the transaction open; it is
    // rolled back here.
    if (!SQLiteStatement::exec(db_, sql, &message)) {
        SQLiteStatement::exec(db_, "ROLLBACK");
        return fail(error, kStoreOpenError, "cannot create the store: " + message);
    }
    // A failed metadata write or commit rolls back the tables too, leaving the file without them.
    if (!writeMetadata(error) || !commitTransaction(error)) {
        rollbackTransaction();
        return false;
    }
    return true;
}

bool PersistentStore::readMetadata(HVError* error) {
    // Only the row with the lowest Z_VERSION is read.
    SQLiteStatement st(db_, "SELECT Z_VERSION, Z_UUID, Z_PLIST FROM Z_METADATA ORDER BY Z_VERSION LIMIT 1");
    if (!st.ok()) return fail(error, kStoreNotAStoreError, "unreadable metadata: " + st.errorMessage());
    if (!st.step()) return fail(error, kStoreNotAStoreError, "no metadata row");
    const std::string uuid = st.columnText(1);
    HVError plistError;
    auto plist = Plist::fromBytes(st.columnBlob(2), &plistError);
    if (!plist || !plist->isDict()) return fail(error, kStoreNotAStoreError, "unreadable metadata property list");
    metadata_ = *plist;
    const Plist* type = metadata_.get(kStoreTypeKey);
    // A missing or non-string type is accepted; only a different type string is refused.
    if (type && type->isString() && type->stringValue() != kSQLiteStoreType) {
        return fail(error, kStoreNotAStoreError, "store type " + type->stringValue());
    }
    const Plist* storeUUID = metadata_.get(kStoreUUIDKey);
    // The identifier comes from the property list's UUID, then the Z_UUID column, and as a last
    // resort a new UUID.
    identifier_ = storeUUID && storeUUID->isString() ? storeUUID->stringValue() : uuid;
    if (identifier_.empty()) identifier_ = newUUID();

    // The version is the first of the identifiers; a store from before versions
    // were recorded counts as version 0.
    modelVersion_ = 0;
    if (const Plist* ids = metadata_.get(kModelVersionIdentifiersKey)) {
        const auto* items = ids->arrayItems();
        const std::string text = items && !items->empty() ? items->front().stringValue() : std::string();
        // One to nine decimal digits are accepted, so stoi cannot overflow: "12" gives 12, while
        // "v2" or an empty text is refused. With no identifiers key at all, the version stays 0.
        if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
            return fail(error, kStoreNotAStoreError, "unknown model version identifier");
        }
        modelVersion_ = std::stoi(text);
    }
    return true;
}

// Sets the type, identifier and version keys, then replaces every metadata row with a single row
// at Z_VERSION 1. It opens no transaction of its own; initialize and migrate call it inside
// theirs.
bool PersistentStore::writeMetadata(HVError* error) {
    metadata_.set(kStoreTypeKey, kSQLiteStoreType);
    metadata_.set(kStoreUUIDKey, identifier_);
    metadata_.set(kModelVersionIdentifiersKey, Plist::array({Plist(std::to_string(modelVersion_))}));
    SQLiteStatement clear(db_, "DELETE FROM Z_METADATA");
    SQLiteStatement st(db_, "INSERT INTO Z_METADATA (Z_VERSION, Z_UUID, Z_PLIST) VALUES (1, ?, ?)");
    if (!clear.ok() || !clear.run() || !st.ok()) return fail(error, kStoreOpenError, "cannot write metadata");
    st.bindText(1, identifier_);
    st.bindBlob(2, metadata_.toXML());
    if (!st.run()) return fail(error, kStoreOpenError, "cannot write metadata: " + st.errorMessage());
    return true;
}

// Compares the schema with the file. A missing table gets its CREATE and index statements. An
// existing table must have Z_PK as an INTEGER primary key plus Z_ENT and Z_OPT, and any absent
// columns are added. Columns present with another type, or present only in the file, are left as
// they are.
bool PersistentStore::findMissing(std::vector<std::string>& statements, HVError* error) {
    std::set<std::string> tables;
    {
        SQLiteStatement st(db_, "SELECT name FROM sqlite_master WHERE type = 'table'");
        while (st.step()) tables.insert(st.columnText(0));
    }
    for (const auto& table : schema_->tables()) {
        if (!tables.count(table.name)) {
            statements.push_back(schema_->createTableSQL(table));
            for (const auto& c : table.indexedColumns) statements.push_back(schema_->createIndexSQL(table, c));
            continue;
        }
        std::map<std::string, std::pair<std::string, int>> columns;  // name -> (type, pk)
        SQLiteStatement info(db_, fmt::format("PRAGMA table_info({})", table.name));
        while (info.step()) columns[info.columnText(1)] = {info.columnText(2), static_cast<int>(info.columnInt(5))};
        const auto pk = columns.find("Z_PK");
        if (pk == columns.end() || pk->second.second != 1 || pk->second.first != "INTEGER" || !columns.count("Z_ENT") ||
            !columns.count("Z_OPT")) {
            return fail(error, kStoreNotAStoreError, fmt::format("table {} lacks Z_PK, Z_ENT or Z_OPT", table.name));
        }
        bool added = false;
        for (const auto& c : table.columns) {
            if (columns.count(c.name)) continue;
            statements.push_back(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table.name, c.name, c.sqlType));
            added = true;
        }
        // The index statements are queued again for a table only when a column was added to it.
        if (added) {
            for (const auto& c : table.indexedColumns) statements.push_back(schema_->createIndexSQL(table, c));
        }
    }
    // Queued before the key rows below, so the table exists when they are inserted.
    if (!tables.count("Z_PRIMARYKEY")) statements.emplace_back(StoreSchema::kPrimaryKeyTableSQL);
    std::set<int> keyed;
    if (tables.count("Z_PRIMARYKEY")) {
        SQLiteStatement st(db_, "SELECT Z_ENT FROM Z_PRIMARYKEY");
        while (st.step()) keyed.insert(static_cast<int>(st.columnInt(0)));
    }
    // Every entity without a key row gets one.
    for (const EntityDescription* e : model_->entities()) {
        if (keyed.count(e->entityNumber())) continue;
        // A new key row starts above the keys already in its table.
        const std::string max =
            e->superentity() ? "0"
                             : fmt::format("(SELECT IFNULL(MAX(Z_PK), 0) FROM {})", StoreSchema::tableNameFor(*e));
        statements.push_back(fmt::format(
            "INSERT INTO Z_PRIMARYKEY (Z_ENT, Z_NAME, Z_SUPER, Z_MAX) VALUES ({}, {}, {}, {})", e->entityNumber(),
            quoted(e->name()), e->superentity() ? e->superentity()->entityNumber() : 0, max));
    }
    return true;
}

// Runs every queued statement, raises the version and writes the metadata in one immediate
// transaction. Any failure rolls the whole transaction back.
bool PersistentStore::migrate(const std::vector<std::string>& statements, HVError* error) {
    HVLog("PersistentStore: migrate: {} from model version {} to {}", path_, modelVersion_, model_->versionNumber());
    std::string message;
    if (!SQLiteStatement::exec(db_, "BEGIN IMMEDIATE", &message)) {
        return fail(error, kStoreMigrationError, "cannot migrate: " + message);
    }
    for (const auto& sql : statements) {
        if (!SQLiteStatement::exec(db_, sql, &message)) {
            rollbackTransaction();
            return fail(error, kStoreMigrationError, "cannot migrate: " + message);
        }
    }
    const int old = modelVersion_;
    modelVersion_ = model_->versionNumber();
    if (!writeMetadata(error) || !commitTransaction(error)) {
        rollbackTransaction();
        // Restored so that the version in memory matches the file after the rollback.
        modelVersion_ = old;
        return fail(error, kStoreMigrationError, "cannot migrate: metadata not written");
    }
    return true;
}

// Keyed by SQL text, created on first use and reset on every fetch. A statement that failed to
// prepare stays cached, so callers check ok().
SQLiteStatement& PersistentStore::cachedStatement(const std::string& sql) {
    auto& slot = statements_[sql];
    if (!slot) slot = std::make_unique<SQLiteStatement>(db_, sql);
    slot->reset();
    return *slot;
}

// Selects Z_PK, Z_ENT, Z_OPT and the table's columns, limited to the given entity numbers, ANDed
// with the optional condition and ordered by Z_PK. Each row is decoded and handed to the sink. For
// example {3, 5} with the condition ZNAME = ? gives WHERE Z_ENT IN (3, 5) AND (ZNAME = ?) ORDER BY
// Z_PK.
bool PersistentStore::selectRows(const StoreSchema::Table& table, const std::vector<int>& entityNumbers,
                                 const std::string& condition, const std::vector<StoreValue>& binds,
                                 const std::function<void(Row&&)>& sink, HVError* error) {
    if (!db_) return fail(error, kStoreFetchError, "the store was removed");
    std::string sql = "SELECT Z_PK, Z_ENT, Z_OPT";
    for (const auto& c : table.columns) sql += ", " + c.name;
    sql += " FROM " + table.name + " WHERE Z_ENT IN (";
    for (std::size_t i = 0; i < entityNumbers.size(); ++i) sql += (i ? ", " : "") + std::to_string(entityNumbers[i]);
    sql += ")";
    if (!condition.empty()) sql += " AND (" + condition + ")";
    sql += " ORDER BY Z_PK";
    SQLiteStatement& st = cachedStatement(sql);
    if (!st.ok()) return fail(error, kStoreFetchError, st.errorMessage());
    // Binds fill the condition's placeholders in order, starting at 1.
    for (std::size_t i = 0; i < binds.size(); ++i) st.bind(static_cast<int>(i) + 1, binds[i]);
    while (st.step()) {
        Row row;
        row.pk = st.columnInt(0);
        row.entityNumber = static_cast<int>(st.columnInt(1));
        row.opt = st.columnInt(2);
        row.columns.reserve(table.columns.size());
        for (std::size_t c = 0; c < table.columns.size(); ++c) {
            // Table columns follow the three fixed columns, so schema column c is result column c
            // + 3.
            row.columns.push_back(decodeColumn(st, static_cast<int>(c) + 3, table.columns[c]));
        }
        sink(std::move(row));
    }
    // done tells the end of the rows apart from a step that failed.
    if (!st.done()) return fail(error, kStoreFetchError, st.errorMessage());
    st.reset();
    return true;
}

bool PersistentStore::beginTransaction(HVError* error) {
    std::string message;
    if (!db_) return fail(error, kStoreSaveError, "the store was removed");
    // Inside a batch a save becomes a savepoint, so it can roll back alone without ending the
    // batch.
    if (!SQLiteStatement::exec(db_, inBatch_ ? "SAVEPOINT hv_save" : "BEGIN IMMEDIATE", &message)) {
        return fail(error, kStoreSaveError, message);
    }
    return true;
}

bool PersistentStore::commitTransaction(HVError* error) {
    std::string message;
    // Inside a batch, releasing folds the save into the outer transaction; it reaches the file
    // only when commitBatch commits.
    if (!SQLiteStatement::exec(db_, inBatch_ ? "RELEASE hv_save" : "COMMIT", &message)) {
        return fail(error, kStoreSaveError, message);
    }
    return true;
}

void PersistentStore::rollbackTransaction() {
    // Autocommit means no transaction is open, for example after a failed BEGIN, so there is
    // nothing to undo.
    if (!db_ || sqlite3_get_autocommit(db_)) return;
    if (inBatch_) {
        // ROLLBACK TO keeps the savepoint open, so RELEASE follows to remove it.
        SQLiteStatement::exec(db_, "ROLLBACK TO hv_save; RELEASE hv_save");
    } else {
        SQLiteStatement::exec(db_, "ROLLBACK");
    }
}

// Opens one outer transaction with per-commit syncing turned off; batches do not nest.
bool PersistentStore::beginBatch(HVError* error) {
    std::string message;
    if (!db_) return fail(error, kStoreSaveError, "the store was removed");
    if (inBatch_) return fail(error, kStoreSaveError, "a batch is already open");
    if (!SQLiteStatement::exec(db_, "PRAGMA synchronous=OFF; BEGIN IMMEDIATE", &message)) {
        SQLiteStatement::exec(db_, "PRAGMA synchronous=FULL");
        return fail(error, kStoreSaveError, message);
    }
    inBatch_ = true;
    return true;
}

// Commits the outer transaction, or rolls it back if the commit fails. Either way it clears
// inBatch_ and restores full syncing.
bool PersistentStore::commitBatch(HVError* error) {
    if (!inBatch_) return fail(error, kStoreSaveError, "no batch is open");
    // db_ is null when the store was closed while the batch was open.
    if (!db_) {
        inBatch_ = false;
        return fail(error, kStoreSaveError, "the store was removed");
    }
    std::string message;
    const bool committed = SQLiteStatement::exec(db_, "COMMIT", &message);
    if (!committed) {
        SQLiteStatement::exec(db_, "ROLLBACK");
    }
    inBatch_ = false;
    SQLiteStatement::exec(db_, "PRAGMA synchronous=FULL");
    if (!committed) return fail(error, kStoreSaveError, message);
    // One flush of the file and of its folder instead of several per commit.
    if (!syncFileAndFolder(path_)) return fail(error, kStoreSaveError, "cannot flush the file to disk");
    return true;
}

// Does nothing outside a batch; otherwise undoes any open transaction and restores full syncing.
void PersistentStore::cancelBatch() {
    if (!inBatch_) return;
    if (db_ && !sqlite3_get_autocommit(db_)) SQLiteStatement::exec(db_, "ROLLBACK");
    inBatch_ = false;
    if (db_) SQLiteStatement::exec(db_, "PRAGMA synchronous=FULL");
}

// Takes the larger of the root's Z_MAX and the table's highest Z_PK, advances Z_MAX by count and
// returns the first key of the block. Z_MAX 10, highest key 14 and count 3 give 14, store 17 and
// return 15, reserving 15 to 17. Only the root's row is read and updated.
std::optional<std::int64_t> PersistentStore::reservePrimaryKeys(const EntityDescription& root, std::int64_t count,
                                                                HVError* error) {
    const auto& table = schema_->tableFor(root);
    // Never trust Z_MAX alone: keys already in the table must not be handed out again.
    SQLiteStatement& st =
        cachedStatement(fmt::format("SELECT MAX(IFNULL((SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_ENT = {0}), 0), "
                                    "IFNULL((SELECT Z_PK FROM {1} ORDER BY Z_PK DESC LIMIT 1), 0))",
                                    root.entityNumber(), table.name));
    if (!st.ok() || !st.step()) {
        fail(error, kStoreSaveError, st.errorMessage());
        return std::nullopt;
    }
    const std::int64_t max = st.columnInt(0);
    st.reset();
    // A negative maximum is refused, and the block must stay below half the int64 range.
    if (max < 0 || max > INT64_MAX / 2 - count) {
        fail(error, kStoreSaveError, "primary keys exhausted");
        return std::nullopt;
    }
    SQLiteStatement& update = cachedStatement("UPDATE Z_PRIMARYKEY SET Z_MAX = ? WHERE Z_ENT = ?");
    update.bindInt(1, max + count);
    update.bindInt(2, root.entityNumber());
    if (!update.ok() || !update.run()) {
        fail(error, kStoreSaveError, update.errorMessage());
        return std::nullopt;
    }
    return max + 1;
}

bool PersistentStore::insertRow(const StoreSchema::Table& table, const Row& row, HVError* error) {
    // A generation inserts thousands of rows: prepare each table's statement once.
    auto& slot = insertStatements_[&table];
    if (!slot) {
        std::string sql = "INSERT INTO " + table.name + " (Z_PK, Z_ENT, Z_OPT";
        for (const auto& c : table.columns) sql += ", " + c.name;
        sql += ") VALUES (?, ?, ?";
        for (std::size_t i = 0; i < table.columns.size(); ++i) sql += ", ?";
        sql += ")";
        slot = std::make_unique<SQLiteStatement>(db_, sql);
    }
    SQLiteStatement& st = *slot;
    if (!st.ok()) return fail(error, kStoreSaveError, st.errorMessage());
    st.reset();
    st.bindInt(1, row.pk);
    st.bindInt(2, row.entityNumber);
    st.bindInt(3, row.opt);
    // The row outlives the step: its texts need no copy.
    for (std::size_t i = 0; i < row.columns.size(); ++i) st.bind(static_cast<int>(i) + 4, row.columns[i], false);
    if (!st.run()) return fail(error, kStoreSaveError, st.errorMessage());
    return true;
}

// Rewrites Z_OPT and every column of the row chosen by Z_PK; the statement is cached by its SQL
// text.
bool PersistentStore::updateRow(const StoreSchema::Table& table, const Row& row, HVError* error) {
    std::string sql = "UPDATE " + table.name + " SET Z_OPT = ?";
    for (const auto& c : table.columns) sql += ", " + c.name + " = ?";
    sql += " WHERE Z_PK = ?";
    SQLiteStatement& st = cachedStatement(sql);
    if (!st.ok()) return fail(error, kStoreSaveError, st.errorMessage());
    st.bindInt(1, row.opt);
    for (std::size_t i = 0; i < row.columns.size(); ++i) st.bind(static_cast<int>(i) + 2, row.columns[i]);
    st.bindInt(static_cast<int>(row.columns.size()) + 2, row.pk);
    if (!st.run()) return fail(error, kStoreSaveError, st.errorMessage());
    // Exactly one changed row is expected; zero means no row has that key.
    if (sqlite3_changes(db_) != 1)
        return fail(error, kStoreSaveError, fmt::format("row {} of {} is gone", row.pk, table.name));
    return true;
}

}  // namespace hv
