#pragma once
// How a title is filed in an iOS database: its display title, section and two
// category levels, derived from the package (root) name, the file name and the
// movie's metadata.
#include "media/KDScriptureUtility.h"

#include <optional>
#include <string>

namespace hv {

struct HVMediaCategories {
    std::string title;
    std::optional<std::string> sectionName;
    std::optional<std::string> mainCategory;
    std::optional<std::string> subCategory;

    /// Files a movie. `metadataTitle` and `metadataYear` are the movie's own texts
    /// (none when absent). Where a name or text is too short for the positions a rule
    /// reads, or a date does not parse, the values that depend on it stay empty and
    /// the reason is logged.
    static HVMediaCategories forMovie(const std::string& root, const std::string& absolutePath,
                                      const std::string& relativePath, const std::optional<std::string>& metadataTitle,
                                      const std::optional<std::string>& metadataYear,
                                      const KDScriptureUtility& scripture);
    /// Files a picture: named after its file, listed under its folder.
    static HVMediaCategories forPicture(const std::string& relativePath);

    /// The full month name, in the current locale, of a date text in one of the
    /// shapes the media use (ISO 8601, M/D/YYYY, a bare year); none when it does not parse.
    static std::optional<std::string> monthNameOfDateText(const std::string& dateText);
};

/// Orders package file names as the generator walks them: case- and
/// width-insensitive, digit runs by value, and a fixed order for names that are
/// still equal under those rules.
class HVFileNameOrder {
public:
    HVFileNameOrder();
    ~HVFileNameOrder();
    HVFileNameOrder(const HVFileNameOrder&) = delete;
    HVFileNameOrder& operator=(const HVFileNameOrder&) = delete;
    bool operator()(const std::string& a, const std::string& b) const { return compare(a, b) < 0; }
    int compare(const std::string& a, const std::string& b) const;

private:
    struct Impl;
    Impl* impl_;
};

/// Characters of text counted as UTF-16 units, as the media tools count them:
/// the substring at [start, start+length), or none when text is too short.
std::optional<std::string> utf16Substring(const std::string& text, std::size_t start, std::size_t length);
/// Number of UTF-16 units of text.
std::size_t utf16Length(const std::string& text);

}  // namespace hv
