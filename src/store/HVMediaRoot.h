#pragma once
// Common base of media modules: title, section, sort index, layout flag.
#include "store/ManagedObject.h"

#include <cstdint>
#include <optional>
#include <string>

namespace hv {

class ManagedObjectContext;

class HVMediaRoot : public ManagedObject {
public:
    static constexpr const char* kEntityName = "HVMediaRoot";

    HVMediaRoot() = default;
    /// The object as this type when its entity is HVMediaRoot or below; empty otherwise.
    static HVMediaRoot cast(const ManagedObject& object);

    std::optional<std::string> title() const { return stringForKey("title"); }
    void setTitle(std::optional<std::string> value) { setValueForKey("title", value); }
    std::optional<std::string> sectionName() const { return stringForKey("sectionName"); }
    void setSectionName(std::optional<std::string> value) { setValueForKey("sectionName", value); }
    std::optional<bool> useTwoLevelsOnly() const { return boolForKey("useTwoLevelsOnly"); }
    void setUseTwoLevelsOnly(std::optional<bool> value) { setValueForKey("useTwoLevelsOnly", value); }
    std::optional<std::int64_t> sortIndex() const { return integerForKey("sortIndex"); }
    void setSortIndex(std::optional<std::int64_t> value) { setValueForKey("sortIndex", value); }

protected:
    explicit HVMediaRoot(ManagedObject object) : ManagedObject(std::move(object)) {}
};

}  // namespace hv
