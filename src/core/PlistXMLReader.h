#pragma once
// Reads the Apple XML property-list format in one pass over expat's tokens, in
// time and memory linear in the input. Property lists arrive from peers and
// drives, so anything that is not a well-formed property list is refused whole:
// a raw NUL, an unknown element, a malformed number or date, a dictionary key
// without its value, entity declarations, more nesting or more values than the
// limits allow.
#include "core/HVError.h"
#include "core/Plist.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace hv {

class PlistXMLReader {
public:
    struct Limits {
        int maxDepth = Plist::kMaxDepth;
        std::size_t maxValues = Plist::kMaxValues;
    };

    /// The document's value; nullopt (error set, domain "HVPlistErrorDomain")
    /// when the text is refused.
    static std::optional<Plist> read(std::string_view text, HVError* error, Limits limits);
    static std::optional<Plist> read(std::string_view text, HVError* error = nullptr);
};

}  // namespace hv
