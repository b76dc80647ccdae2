#pragma once
// One open SQLite store file of a coordinator. The coordinator opens it (creating,
// checking and, when allowed, migrating the file) and closes it on removal; the
// context reads and writes rows through it. One connection per store per
// coordinator; like its coordinator it is used from one thread at a time.
#include "core/HVError.h"
#include "core/Plist.h"
#include "store/ManagedObjectModel.h"
#include "store/StoreSchema.h"
#include "store/StoreValue.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace hv {

class SQLiteStatement;

/// Options for adding a store. A store written with an older model version (or
/// missing tables or columns the model has) is brought up to date in place only
/// when both are true; otherwise it is refused.
struct StoreOptions {
    bool migratePersistentStoresAutomatically = false;
    bool inferMappingModelAutomatically = false;
    /// Opens an existing store for reading only: the file is never created,
    /// initialised, migrated or otherwise changed, and saves fail.
    bool readOnly = false;
};

/// Error domain and codes of the object store.
inline constexpr const char* kObjectStoreErrorDomain = "HVObjectStoreErrorDomain";
enum ObjectStoreErrorCode {
    kStoreOpenError = 1,          // the file cannot be opened or created
    kStoreNotAStoreError = 2,     // not SQLite, damaged, or not an object store
    kStoreNewerVersionError = 3,  // written by a newer model version
    kStoreIncompatibleError = 4,  // needs migration, which the options do not allow
    kStoreMigrationError = 5,     // migration failed; the file is unchanged
    kStoreAlreadyAddedError = 6,  // the coordinator already has this file
    kStoreSaveError = 7,
    kStoreFetchError = 8,
};

class PersistentStore {
public:
    /// The type of every store here.
    static constexpr const char* kSQLiteStoreType = "SQLite";
    /// Metadata keys.
    static constexpr const char* kStoreTypeKey = "NSStoreType";
    static constexpr const char* kStoreUUIDKey = "NSStoreUUID";
    static constexpr const char* kModelVersionIdentifiersKey = "NSStoreModelVersionIdentifiers";

    ~PersistentStore();
    PersistentStore(const PersistentStore&) = delete;
    PersistentStore& operator=(const PersistentStore&) = delete;

    /// The path the store was added with, and its absolute, normalised form.
    const std::string& path() const { return path_; }
    const std::string& canonicalPath() const { return canonicalPath_; }
    /// The store's identity (a UUID written when the file was created).
    const std::string& identifier() const { return identifier_; }
    /// The metadata property list (store type, identity, model version).
    const Plist& metadata() const { return metadata_; }
    /// The model version the file is written with (after any migration).
    int modelVersion() const { return modelVersion_; }
    std::string type() const { return kSQLiteStoreType; }
    /// False once removed from its coordinator.
    bool isOpen() const { return db_ != nullptr; }

    // Row access for the context.

    /// One row of an entity table: key, entity number, version and the values of
    /// the table's columns (attributes typed, relationship columns as integers).
    struct Row {
        std::int64_t pk = 0;
        int entityNumber = 0;
        std::int64_t opt = 0;
        std::vector<StoreValue> columns;
    };
    /// Reads the rows of `table` whose Z_ENT is one of `entityNumbers` and that meet
    /// `condition` (SQL over the table's columns, `?` bound to `binds`), by Z_PK.
    bool selectRows(const StoreSchema::Table& table, const std::vector<int>& entityNumbers,
                    const std::string& condition, const std::vector<StoreValue>& binds,
                    const std::function<void(Row&&)>& sink, HVError* error);
    /// One save: a transaction of its own, or a savepoint inside an open batch.
    bool beginTransaction(HVError* error);
    bool commitTransaction(HVError* error);
    void rollbackTransaction();

    /// A batch makes many saves one transaction of the file: each save is written
    /// at once (so the rows do not pile up for the end) but none reaches the disk
    /// before commitBatch, which commits and then flushes the file once. Meant for
    /// a store that nothing relies on until the batch ends, such as a new database
    /// being filled: until then the file is written without waiting for the disk.
    bool beginBatch(HVError* error);
    bool commitBatch(HVError* error);
    /// Throws away every save of the batch; objects saved in it are stale afterwards.
    void cancelBatch();
    bool inBatch() const { return inBatch_; }
    /// Reserves `count` keys for the tree of `root`; returns the first. Inside a transaction.
    std::optional<std::int64_t> reservePrimaryKeys(const EntityDescription& root, std::int64_t count, HVError* error);
    bool insertRow(const StoreSchema::Table& table, const Row& row, HVError* error);
    bool updateRow(const StoreSchema::Table& table, const Row& row, HVError* error);

    const StoreSchema& schema() const { return *schema_; }
    const ManagedObjectModel& model() const { return *model_; }

private:
    friend class PersistentStoreCoordinator;
    PersistentStore() = default;
    /// Opens, creates or migrates the file at path; none with the reason on failure.
    static std::shared_ptr<PersistentStore> open(const std::string& path,
                                                 std::shared_ptr<const ManagedObjectModel> model,
                                                 std::shared_ptr<const StoreSchema> schema, const StoreOptions& options,
                                                 HVError* error);
    void close();

    bool check(HVError* error);
    bool initialize(HVError* error);
    bool readMetadata(HVError* error);
    bool writeMetadata(HVError* error);
    /// What the file lacks of the model's tables, columns and key rows.
    bool findMissing(std::vector<std::string>& statements, HVError* error);
    bool migrate(const std::vector<std::string>& statements, HVError* error);
    bool fail(HVError* error, int code, const std::string& what) const;
    SQLiteStatement& cachedStatement(const std::string& sql);

    std::string path_;
    std::string canonicalPath_;
    std::string identifier_;
    Plist metadata_;
    int modelVersion_ = 0;
    sqlite3* db_ = nullptr;
    bool inBatch_ = false;
    bool readOnly_ = false;
    std::shared_ptr<const ManagedObjectModel> model_;
    std::shared_ptr<const StoreSchema> schema_;
    std::map<std::string, std::unique_ptr<SQLiteStatement>> statements_;
    std::unordered_map<const StoreSchema::Table*, std::unique_ptr<SQLiteStatement>> insertStatements_;
};

}  // namespace hv
