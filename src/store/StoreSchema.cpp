/*
 * Builds the relational layout of a store from a managed object model and produces the SQL that
 * creates it. The constructor works in two passes. The first pass makes one Table per root entity,
 * gathering the columns of its whole subentity tree. The second pass records, for every entity,
 * where each of its attributes and relationships sits in its table's columns. The lookup methods
 * read that per-entity map, and createStatements turns the tables into DDL.
 */
#include "store/StoreSchema.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace hv {

namespace {
// Uppercases byte by byte; the cast to unsigned char keeps bytes above 127 valid arguments to
// std::toupper.
std::string upper(const std::string& s) {
    std::string out = s;
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Linear search by exact name, giving the position in table.columns, or -1 when absent.
int findColumn(const StoreSchema::Table& table, const std::string& name) {
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        if (table.columns[i].name == name) return static_cast<int>(i);
    }
    return -1;
}
}  // namespace

std::string StoreSchema::tableNameFor(const EntityDescription& root) { return "Z" + upper(root.name()); }

// Any type not listed in the switch, and any value outside the enum, gets BLOB.
std::string StoreSchema::sqlTypeFor(AttributeType type) {
    switch (type) {
        case AttributeType::Integer16:
        case AttributeType::Integer32:
        case AttributeType::Integer64:
        case AttributeType::Boolean:
            return "INTEGER";
        case AttributeType::Double:
            return "FLOAT";
        case AttributeType::String:
            return "VARCHAR";
        case AttributeType::Date:
            return "TIMESTAMP";
    }
    return "BLOB";
}

// Entities with a superentity are skipped in the first loop, because their root's tree already
// covers them.
StoreSchema::StoreSchema(const ManagedObjectModel& model) {
    const auto entities = model.entities();
    // Sized to the entity count and indexed by entityNumber() - 1, so entity numbers are expected
    // to run from 1 to that count.
    entityMaps_.resize(entities.size());
    for (const EntityDescription* root : entities) {
        if (root->superentity()) continue;
        Table table;
        table.name = tableNameFor(*root);
        table.root = root;
        const int tableIndex = static_cast<int>(tables_.size());
        // Columns of the whole tree: each entity's own properties, root first.
        for (const EntityDescription* e : root->selfAndSubentities()) {
            for (std::size_t a = e->ownAttributeStart(); a < e->attributes().size(); ++a) {
                const auto& attr = e->attributes()[a];
                const std::string name = "Z" + upper(attr.name);
                // Subentities in one tree may declare the same attribute name; they then share a
                // single column, whose SQL type comes from the first declaration seen.
                if (findColumn(table, name) < 0) {
                    table.columns.push_back({name, sqlTypeFor(attr.type), Column::Kind::Attribute, attr.type});
                }
            }
            for (std::size_t r = e->ownRelationshipStart(); r < e->relationships().size(); ++r) {
                const auto& rel = e->relationships()[r];
                if (rel.toMany) continue;
                const std::string name = "Z" + upper(rel.name);
                // A repeated to-one name skips both its key column and its entity column, so
                // neither is added twice.
                if (findColumn(table, name) >= 0) continue;
                table.columns.push_back({name, "INTEGER", Column::Kind::ToOne});
                table.indexedColumns.push_back(name);
                // For a relationship named "folder" whose destination is entity 3 and has
                // subentities, this adds "ZFOLDER" and then "Z3FOLDER".
                if (!rel.destination->subentities().empty()) {
                    table.columns.push_back({fmt::format("Z{}{}", rel.destination->entityNumber(), upper(rel.name)),
                                             "INTEGER", Column::Kind::ToOneEntity});
                }
            }
        }
        tables_.push_back(std::move(table));
        for (const EntityDescription* e : root->selfAndSubentities()) {
            entityMaps_[e->entityNumber() - 1].table = tableIndex;
        }
    }
    // Runs over all attributes and relationships, inherited ones included, so the indexes match
    // the entity's own attributes() and relationships() order; every entity's table was set by the
    // first pass.
    for (const EntityDescription* e : entities) {
        EntityMap& map = entityMaps_[e->entityNumber() - 1];
        const Table& table = tables_[map.table];
        for (const auto& attr : e->attributes())
            map.attributeColumns.push_back(findColumn(table, "Z" + upper(attr.name)));
        for (const auto& rel : e->relationships()) {
            if (rel.toMany) {
                map.relationshipColumns.push_back(-1);
                map.relationshipEntityColumns.push_back(-1);
                continue;
            }
            map.relationshipColumns.push_back(findColumn(table, "Z" + upper(rel.name)));
            map.relationshipEntityColumns.push_back(
                rel.destination->subentities().empty()
                    ? -1
                    : findColumn(table, fmt::format("Z{}{}", rel.destination->entityNumber(), upper(rel.name))));
        }
    }
}

const StoreSchema::Table& StoreSchema::tableFor(const EntityDescription& entity) const {
    return tables_[entityMaps_[entity.entityNumber() - 1].table];
}

int StoreSchema::attributeColumn(const EntityDescription& entity, int attributeIndex) const {
    return entityMaps_[entity.entityNumber() - 1].attributeColumns[attributeIndex];
}

int StoreSchema::relationshipColumn(const EntityDescription& entity, int relationshipIndex) const {
    return entityMaps_[entity.entityNumber() - 1].relationshipColumns[relationshipIndex];
}

int StoreSchema::relationshipEntityColumn(const EntityDescription& entity, int relationshipIndex) const {
    return entityMaps_[entity.entityNumber() - 1].relationshipEntityColumns[relationshipIndex];
}

std::string StoreSchema::createTableSQL(const Table& table) const {
    std::string sql =
        fmt::format("CREATE TABLE {} ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER", table.name);
    for (const auto& c : table.columns) sql += fmt::format(", {} {}", c.name, c.sqlType);
    return sql + " )";
}

std::string StoreSchema::createIndexSQL(const Table& table, const std::string& column) const {
    return fmt::format("CREATE INDEX IF NOT EXISTS {0}_{1}_INDEX ON {0} ({1})", table.name, column);
}

// Each table comes before its indexes, and the two fixed tables come last.
std::vector<std::string> StoreSchema::createStatements() const {
    std::vector<std::string> out;
    for (const auto& table : tables_) {
        out.push_back(createTableSQL(table));
        for (const auto& column : table.indexedColumns) out.push_back(createIndexSQL(table, column));
    }
    out.emplace_back(kPrimaryKeyTableSQL);
    out.emplace_back(kMetadataTableSQL);
    return out;
}

}  // namespace hv
