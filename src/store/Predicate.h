#pragma once
// A fetch predicate: equality comparisons of keys (attributes or to-one
// relationships) with values, joined by AND. Built in code or parsed from the
// format texts the program uses, with %@ taking the arguments in order:
//   module == %@
//   sectionName == %@ AND module == %@
//   iOSDatabase == TRUE
// Values may also be TRUE/FALSE/YES/NO, NIL/NULL, 'text', "text" or numbers;
// "=" means "==", "&&" means AND, and parentheses group.
#include "core/HVError.h"
#include "core/Plist.h"
#include "store/ManagedObject.h"
#include "store/StoreValue.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hv {

/// A value compared with a key: an attribute value, or an object for a to-one relationship.
using PredicateArgument = std::variant<StoreValue, ManagedObject>;

class Predicate {
public:
    struct Comparison {
        std::string key;
        PredicateArgument value;
    };

    /// key == value.
    static Predicate comparison(std::string key, PredicateArgument value);
    /// Both must hold.
    static Predicate andPredicate(const Predicate& a, const Predicate& b);
    /// Parses a format with its arguments; none with a reason when the text does not
    /// parse or has more %@ than arguments.
    static std::optional<Predicate> predicateWithFormat(std::string_view format,
                                                        std::vector<PredicateArgument> arguments,
                                                        HVError* error = nullptr);
    template <typename... Args>
    static std::optional<Predicate> withFormat(std::string_view format, Args&&... args) {
        return predicateWithFormat(format, {PredicateArgument(std::forward<Args>(args))...});
    }

    const std::vector<Comparison>& comparisons() const { return comparisons_; }

    /// Evaluates against an object of a context (attributes and to-one relationships).
    bool evaluateWithObject(const ManagedObject& object) const;
    /// Evaluates against a property-list dictionary (missing keys are none).
    bool evaluateWithDictionary(const Plist& dictionary) const;

    /// The predicate as text, arguments filled in (for logs).
    std::string predicateFormat() const;

private:
    std::vector<Comparison> comparisons_;
};

}  // namespace hv
