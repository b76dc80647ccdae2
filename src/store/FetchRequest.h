#pragma once
// What to fetch: an entity (with its sub-entities), an optional predicate and sort
// order; for dictionary results also the properties and whether to drop duplicates.
#include "store/Predicate.h"
#include "store/StoreValue.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hv {

struct SortDescriptor {
    std::string key;
    bool ascending = true;
};

struct FetchRequest {
    std::string entityName;
    std::optional<Predicate> predicate;
    /// Applied in order; ties keep store order (stores in the order added, rows by key).
    std::vector<SortDescriptor> sortDescriptors;
    /// Dictionary fetches: the attributes to return.
    std::vector<std::string> propertiesToFetch;
    /// Dictionary fetches: keep only the first dictionary of each distinct set of values.
    bool returnsDistinctResults = false;
};

/// One dictionary result: property name to value (none when unset).
using StoreDictionary = std::map<std::string, StoreValue>;

}  // namespace hv
