#pragma once
// The table layout of a store file for a model: one table per entity tree named
// "Z" + the upper-case root entity name, with Z_PK, Z_ENT, Z_OPT, a column
// "Z" + upper-case name per attribute and per to-one relationship (holding the
// target's Z_PK; when the target entity has sub-entities, a column
// "Z" + target entity number + name holds the target's Z_ENT), plus the tables
// Z_PRIMARYKEY and Z_METADATA. docs/store-format.md shows the DDL.
#include "store/ManagedObjectModel.h"

#include <string>
#include <vector>

namespace hv {

class StoreSchema {
public:
    struct Column {
        enum class Kind { Attribute, ToOne, ToOneEntity };
        std::string name;
        std::string sqlType;
        Kind kind = Kind::Attribute;
        AttributeType attributeType = AttributeType::Integer64;
    };
    struct Table {
        std::string name;
        const EntityDescription* root = nullptr;
        /// The columns after Z_PK, Z_ENT and Z_OPT, in table order.
        std::vector<Column> columns;
        /// Names of the foreign-key columns that get an index.
        std::vector<std::string> indexedColumns;
    };

    explicit StoreSchema(const ManagedObjectModel& model);

    const std::vector<Table>& tables() const { return tables_; }
    const Table& tableFor(const EntityDescription& entity) const;
    /// Index into tableFor(entity).columns of an attribute of the entity.
    int attributeColumn(const EntityDescription& entity, int attributeIndex) const;
    /// Index of a to-one relationship's key column, or -1 for a to-many relationship.
    int relationshipColumn(const EntityDescription& entity, int relationshipIndex) const;
    /// Index of a to-one relationship's target-entity column, or -1 when it has none.
    int relationshipEntityColumn(const EntityDescription& entity, int relationshipIndex) const;

    static std::string tableNameFor(const EntityDescription& root);
    static std::string sqlTypeFor(AttributeType type);

    std::string createTableSQL(const Table& table) const;
    std::string createIndexSQL(const Table& table, const std::string& column) const;
    /// Every statement that creates an empty store, in order.
    std::vector<std::string> createStatements() const;

    static constexpr const char* kPrimaryKeyTableSQL =
        "CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER)";
    static constexpr const char* kMetadataTableSQL =
        "CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB)";

private:
    struct EntityMap {
        int table = -1;
        std::vector<int> attributeColumns;
        std::vector<int> relationshipColumns;
        std::vector<int> relationshipEntityColumns;
    };
    std::vector<Table> tables_;
    std::vector<EntityMap> entityMaps_;  // by entity number - 1
};

}  // namespace hv
