#pragma once
// The entries of a sharing package as the library pages need them, read straight from
// the XML text. Packages come in the plain layout our writer (and plistlib) gives
// them, and reading such a text here costs a fraction of building the whole property
// list through expat, which a page of two thousand titles is made in the time of.
// Whatever is outside that plain layout (comments, character references, carriage
// returns, <data>, <real>, a key repeated, odd numbers or dates...) is declined
// rather than guessed at, and the caller reads the file as a property list: for a
// text it accepts, the scan gives what the property list would.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv {

class HVPackageScan {
public:
    struct Entry {
        std::string fileName;
        /// Empty when the entry has no title string.
        std::string title;
        /// Its "fileSize" when that is an integer, else -1.
        std::int64_t size = -1;
        /// "iOSDatabase" read as a property list's boolValue().
        bool database = false;
    };

    /// The dictionaries of the "files" array that have a string "fileName", in order;
    /// none when the text is not in the plain layout (read it as a property list then).
    static std::optional<std::vector<Entry>> entries(std::string_view text);
};

}  // namespace hv
