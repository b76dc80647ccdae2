#pragma once
#include <string>

namespace hv {

class KDUtility {
public:
    /// Finder colour label 0..7 of a "file://" URL, from the FinderInfo extended
    /// attribute; 0 for other URLs, unreadable files and unlabelled files.
    static int finderLabelForURL(const std::string& url);
    /// The same for a plain path.
    static int finderLabelForPath(const std::string& path);
    /// Sets the label (tests and tools); false when the attribute cannot be written.
    static bool setFinderLabelForPath(const std::string& path, int label);
};

/// Whitespace helpers over the Unicode whitespace-and-newline set.
class KDCategories {
public:
    /// Drops trailing whitespace and newlines.
    static std::string stringByTruncatingWhiteSpace(const std::string& s);
    /// Drops trailing, then leading whitespace and newlines.
    static std::string stringByTrimmingWhitespace(const std::string& s);
};

class HVAdditions {
public:
    /// Creates an empty file "<bundle id>.XXXXXX" in $TMPDIR (or /tmp) and returns
    /// its path, or an empty string when it cannot be created. The caller owns it.
    static std::string newTmpFilePath();
};

/// Decodes %XX escapes of a URL path.
std::string percentDecode(const std::string& text);

}  // namespace hv
