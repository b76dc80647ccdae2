/*
 * Files each movie or picture of a package into a title, a section and two category levels. The
 * rules are chosen by the package root name and read fixed UTF-16 positions of file names and
 * metadata texts. forMovie passes a year and a date text to fileByIssueDate, which turns the date
 * into a month section through monthNameOfDateText. Unmatched roots fall back to the folder and
 * the first letter. HVFileNameOrder keeps two ICU collators behind one mutex and falls back to
 * byte order.
 */
#include "database/HVMediaCategories.h"

#include "core/HVLog.h"
#include "core/Regex.h"
#include "packages/HVReleaseDate.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <filesystem>
#include <mutex>

namespace hv {
namespace fs = std::filesystem;

namespace {
std::string lastComponentWithoutExtension(const std::string& path) { return fs::path(path).stem().string(); }

std::string lastComponent(const std::string& path) { return fs::path(path).filename().string(); }

// The folder directly holding the file: "a/b/c.m4v" gives "b", and a name with no folder gives an
// empty string.
std::string parentFolderName(const std::string& path) { return fs::path(path).parent_path().filename().string(); }

// The leading decimal number of text, as a string's intValue reads it (0 for none).
int leadingNumber(const std::string& text) {
    // Reads digits up to the first non-digit: "12ab" gives 12, while "ab" and "" give 0.
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
    }
    return value;
}

void fileByIssueDate(HVMediaCategories& result, const std::string& year, const std::string& dateText,
                     const std::string& relativePath) {
    // The year becomes the main category even when no month is found; only the section and
    // subcategory then stay unset.
    result.mainCategory = year;
    const auto month = HVMediaCategories::monthNameOfDateText(dateText);
    if (!month) {
        HVLog("HViOSDatabaseGeneratorUtil: makeHVMediaFromFile: no month in date text \"{}\" of {}", dateText,
              relativePath);
        return;
    }
    result.subCategory = *month;
    // A date text of 05/15/2023 with year 2023 gives subCategory "May" and section "May 2023" in
    // an English locale.
    result.sectionName = *month + " " + year;
}
}  // namespace

std::size_t utf16Length(const std::string& text) {
    // Counts UTF-16 code units, so a character outside the Basic Multilingual Plane counts as 2.
    return static_cast<std::size_t>(icu::UnicodeString::fromUTF8(text).length());
}

std::optional<std::string> utf16Substring(const std::string& text, std::size_t start, std::size_t length) {
    const auto u = icu::UnicodeString::fromUTF8(text);
    // The end may reach the text's length exactly: "abc" with start 1 and length 2 gives "bc", but
    // start 2 and length 2 gives none.
    if (start + length > static_cast<std::size_t>(u.length())) return std::nullopt;
    std::string out;
    u.tempSubString(static_cast<int32_t>(start), static_cast<int32_t>(length)).toUTF8String(out);
    return out;
}

std::optional<std::string> HVMediaCategories::monthNameOfDateText(const std::string& dateText) {
    const auto date = HVReleaseDate::dateFromMetadataYear(dateText);
    if (!date) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // MMMM is the full month name in the default locale; if the formatter cannot be built, the
    // result is none.
    icu::SimpleDateFormat format(icu::UnicodeString("MMMM"), icu::Locale::getDefault(), status);
    if (U_FAILURE(status)) return std::nullopt;
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
    icu::UnicodeString text;
    format.format(static_cast<UDate>(millis), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

HVMediaCategories HVMediaCategories::forMovie(const std::string& root, const std::string& absolutePath,
                                              const std::string& relativePath,
                                              const std::optional<std::string>& metadataTitle,
                                              const std::optional<std::string>& metadataYear,
                                              const KDScriptureUtility& scripture) {
    HVMediaCategories result;
    result.title = metadataTitle ? *metadataTitle : lastComponentWithoutExtension(relativePath);

    if (root == "Bible") {
        const std::string base = lastComponentWithoutExtension(absolutePath);
        result.mainCategory = scripture.isGreekOrHebrewScripture(base);
        const auto firstTwo = utf16Substring(base, 0, 2);
        const auto& books = scripture.bibleBookIndex();
        // The book number comes from the first two UTF-16 units, so "01..." looks up 1. A name
        // shorter than two units is read whole instead.
        if (const auto it = books.find(leadingNumber(firstTwo.value_or(base))); it != books.end()) {
            result.sectionName = it->second;
            result.subCategory = it->second;
        } else {
            HVLog("HViOSDatabaseGeneratorUtil: makeHVMediaFromFile: no book number at the start of {}", base);
        }
        if (metadataTitle && Regex::isMatchedByRegex(*metadataTitle, "\\d\\d ")) {
            // Drops the title's first three UTF-16 units whenever the pattern matches, so "01
            // Genesis" becomes "Genesis".
            result.title = utf16Substring(*metadataTitle, 3, utf16Length(*metadataTitle) - 3).value_or("");
        }
    } else if (root == "Watchtower") {
        const auto year = metadataYear ? utf16Substring(*metadataYear, 0, 4) : std::nullopt;
        const std::string title = metadataTitle.value_or("");
        // With no metadata year, or an empty one, the issue date is read from the title itself.
        if (!metadataYear || metadataYear->empty()) {
            // Titles of the form "wYY MM/DD ...".
            const auto yy = utf16Substring(title, 1, 2);
            const auto monthDay = utf16Substring(title, 4, 5);
            if (yy && monthDay) {
                const std::string fullYear = "20" + *yy;
                // For "w23 05/15 ...", yy is "23" and monthDay is "05/15", giving year "2023" and
                // date text "05/15/2023".
                fileByIssueDate(result, fullYear, *monthDay + "/" + fullYear, relativePath);
            } else {
                HVLog("HViOSDatabaseGeneratorUtil: makeHVMediaFromFile: title \"{}\" too short for an issue date",
                      title);
            }
        } else if (!year) {
            HVLog("HViOSDatabaseGeneratorUtil: makeHVMediaFromFile: year \"{}\" too short", *metadataYear);
        } else if (const auto dateText = utf16Substring(title, 0, 10)) {
            fileByIssueDate(result, *year, *dateText, relativePath);
        } else {
            // A title shorter than ten units still gets its year as main category, but no section.
            result.mainCategory = *year;
            HVLog("HViOSDatabaseGeneratorUtil: makeHVMediaFromFile: title \"{}\" too short for an issue date", title);
        }
    } else if (root == "Books" || root == "Brochures") {
        result.sectionName = parentFolderName(relativePath);
        result.subCategory = result.sectionName;
        result.mainCategory = root;
    } else if (root == "KM" || root == "Kingdom Ministry") {
        const auto year = metadataYear ? utf16Substring(*metadataYear, 0, 4) : std::nullopt;
        if (year) {
            // The whole metadata year text, not just its first four units, is parsed for the
            // month.
            fileByIssueDate(result, *year, *metadataYear, relativePath);
        } else {
            const std::string base = lastComponentWithoutExtension(absolutePath);
            // Without a metadata year, the year is read from units 12 to 15 of the base name and
            // the month from 16 and 17. The day is fixed at 1, so year 2010 and month 03 give
            // "03/1/2010".
            const auto fileYear = utf16Substring(base, 12, 4);
            const auto fileMonth = utf16Substring(base, 16, 2);
            if (fileYear && fileMonth) {
                fileByIssueDate(result, *fileYear, *fileMonth + "/1/" + *fileYear, relativePath);
            } else {
                HVLog("HViOSDatabaseGeneratorUtil: makeHVMediaFromFile: name \"{}\" too short for an issue date", base);
            }
        }
    } else {
        result.sectionName = parentFolderName(relativePath);
        // The main category is the file name's first UTF-16 unit, or empty for an empty name.
        // subCategory is set to an empty string, not left unset.
        result.mainCategory = utf16Substring(lastComponent(relativePath), 0, 1).value_or("");
        result.subCategory = std::string();
    }
    return result;
}

HVMediaCategories HVMediaCategories::forPicture(const std::string& relativePath) {
    HVMediaCategories result;
    result.title = lastComponentWithoutExtension(relativePath);
    result.sectionName = parentFolderName(relativePath);
    result.mainCategory = result.sectionName;
    result.subCategory = std::string();
    return result;
}

struct HVFileNameOrder::Impl {
    std::unique_ptr<icu::Collator> loose;  // case, width insensitive, numeric
    std::unique_ptr<icu::Collator> exact;  // the forced order among loosely equal names
    std::mutex mutex;                      // collators are not safe to share between threads
};

HVFileNameOrder::HVFileNameOrder() : impl_(new Impl) {
    UErrorCode status = U_ZERO_ERROR;
    // Both collators use the root locale, so the order does not change with the user's language.
    impl_->loose.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    impl_->exact.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status)) {
        // Secondary strength ignores case and width but keeps accents. Numeric collation compares
        // digit runs by value, so "file2" sorts before "file10".
        impl_->loose->setStrength(icu::Collator::SECONDARY);
        impl_->loose->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        // Identical strength separates names the loose collator calls equal, such as "A.m4v" and
        // "a.m4v", fixing one order among them.
        impl_->exact->setStrength(icu::Collator::IDENTICAL);
        impl_->exact->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
}

HVFileNameOrder::~HVFileNameOrder() { delete impl_; }

int HVFileNameOrder::compare(const std::string& a, const std::string& b) const {
    // One lock per call puts every comparison through the shared collators one at a time.
    std::lock_guard lock(impl_->mutex);
    UErrorCode status = U_ZERO_ERROR;
    if (impl_->loose) {
        const auto order = impl_->loose->compareUTF8(a, b, status);
        if (U_SUCCESS(status) && order != UCOL_EQUAL) return order == UCOL_LESS ? -1 : 1;
        status = U_ZERO_ERROR;
        const auto forced = impl_->exact->compareUTF8(a, b, status);
        if (U_SUCCESS(status) && forced != UCOL_EQUAL) return forced == UCOL_LESS ? -1 : 1;
    }
    // Reached when the collators were not made, when a comparison failed, or when both call the
    // names equal. Byte order then decides, and only identical strings give 0.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace hv
