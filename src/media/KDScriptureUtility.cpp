/*
 * Keeps the Bible's books in lookup tables built from one fixed list and parses texts against
 * them. A reference is split by a regex into book, chapter, verse and suffix; the numbers are
 * padded, the book is numbered from the tables, and all of it is returned as a dictionary. Issue
 * names are split into year and month, and a leading number or a book name decides Hebrew or
 * Greek. The setters replace tables wholesale, and every parser reads the current tables, so
 * replaced tables change the numbers and abbreviations in results.
 */
#include "media/KDScriptureUtility.h"

#include "core/HVLog.h"
#include "core/KDUtility.h"
#include "core/Regex.h"

#include <fmt/format.h>

namespace hv {
namespace {

struct Book {
    const char* name;
    const char* abbreviation;
};

// Canonical order; the number of a book is its position + 1.
constexpr Book kBooks[66] = {
    {"Genesis", "Ge"},
    {"Exodus", "Ex"},
    {"Leviticus", "Le"},
    {"Numbers", "Nu"},
    {"Deuteronomy", "De"},
    {"Joshua", "Jos"},
    {"Judges", "Jg"},
    {"Ruth", "Ru"},
    {"1 Samuel", "1Sa"},
    {"2 Samuel", "2Sa"},
    {"1 Kings", "1Ki"},
    {"2 Kings", "2Ki"},
    {"1 Chronicles", "1Ch"},
    {"2 Chronicles", "2Ch"},
    {"Ezra", "Ezr"},
    {"Nehemiah", "Ne"},
    {"Esther", "Es"},
    {"Job", "Job"},
    {"Psalm", "Ps"},
    {"Proverbs", "Pr"},
    {"Ecclesiastes", "Ec"},
    {"Song of Solomon", "Ca"},
    {"Isaiah", "Isa"},
    {"Jeremiah", "Jer"},
    {"Lamentations", "La"},
    {"Ezekiel", "Eze"},
    {"Daniel", "Da"},
    {"Hosea", "Ho"},
    {"Joel", "Joe"},
    {"Amos", "Am"},
    {"Obadiah", "Ob"},
    {"Jonah", "Jon"},
    {"Micah", "Mic"},
    {"Nahum", "Na"},
    {"Habakkuk", "Hab"},
    {"Zephaniah", "Zep"},
    {"Haggai", "Hag"},
    {"Zechariah", "Zec"},
    {"Malachi", "Mal"},
    {"Matthew", "Mt"},
    {"Mark", "Mr"},
    {"Luke", "Lu"},
    {"John", "Joh"},
    {"Acts", "Ac"},
    {"Romans", "Ro"},
    {"1 Corinthians", "1Co"},
    {"2 Corinthians", "2Co"},
    {"Galatians", "Ga"},
    {"Ephesians", "Eph"},
    {"Philippians", "Php"},
    {"Colossians", "Col"},
    {"1 Thessalonians", "1Th"},
    {"2 Thessalonians", "2Th"},
    {"1 Timothy", "1Ti"},
    {"2 Timothy", "2Ti"},
    {"Titus", "Tit"},
    {"Philemon", "Phm"},
    {"Hebrews", "Heb"},
    {"James", "Jas"},
    {"1 Peter", "1Pe"},
    {"2 Peter", "2Pe"},
    {"1 John", "1Jo"},
    {"2 John", "2Jo"},
    {"3 John", "3Jo"},
    {"Jude", "Jude"},
    {"Revelation", "Re"},
};

// Book 40 is the first Greek-scripture book; books 62 to 66 get a differently shaped pattern in
// the ignore table.
constexpr int kFirstGreekBook = 40;
constexpr int kFirstOfLastFiveBooks = 62;

// The book is an optional 1 to 3 prefix followed by letters, dots and blanks; then come chapter
// digits, optional colons, verse digits, an optional comma or dash, and any suffix text up to the
// end.
const char* const kVersePattern = "^([1-3]*\\s*[a-zA-Z.\\s]+)([0-9 ]+):*([0-9 ]*)[,-]*\\s*([,0-9a-z A-Z.'\\*]*)$";
// Leading digits before the book, as in "01 Genesis 1", are matched but not captured; the chapter
// number must end the text.
const char* const kWholeChapterPattern = "^\\d*\\s*([1-3]*\\s*[a-zA-Z.\\s]+)([0-9 ]+)$";

// A chapter or verse number padded to three digits; "000" for anything but digits
// (blanks at either end are allowed, blanks inside are not). Longer numbers keep
// every digit.
std::string padded(const std::string& number) {
    // Example: " 16 " gives "016", "0007" gives "007", "0000" keeps its last zero and gives "000",
    // "1234" stays "1234", and "1 6" gives "000".
    const std::string digits = KDCategories::stringByTrimmingWhitespace(number);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return "000";
    std::string value = digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1));
    if (value.size() < 3) value.insert(0, 3 - value.size(), '0');
    return value;
}

}  // namespace

KDScriptureUtility::KDScriptureUtility() {
    for (int i = 0; i < 66; ++i) {
        const int number = i + 1;
        const std::string name = kBooks[i].name;
        const std::string abbreviation = kBooks[i].abbreviation;
        // Each number maps to one name and back, so the index and sort tables are inverses of each
        // other.
        bibleBookIndex_[number] = name;
        bibleSort_[name] = number;
        bibleAbbrev_[name] = abbreviation;
        // Jude is its own abbreviation and takes no dot.
        bibleAbbrevWithDots_[abbreviation + (name == "Jude" ? "" : ".") + " "] = name + " ";
        // Books 40 to 61 map a start-anchored name to a start-anchored abbreviation, "^Matthew" to
        // "^Mt".
        if (number >= kFirstGreekBook && number < kFirstOfLastFiveBooks) {
            bibleBooksToIgnore_["^" + name] = "^" + abbreviation;
        } else if (number >= kFirstOfLastFiveBooks) {
            // The last five books are keyed with a trailing blank instead of a start anchor, and
            // Revelation keeps its full name in the pattern.
            bibleBooksToIgnore_[name + " "] = "^" + (name == "Revelation" ? name : abbreviation) + " ";
        }
    }
}

std::optional<Plist> KDScriptureUtility::parseScripture(const std::string& text, bool isWholeChapter) const {
    const auto parts =
        Regex::captureComponentsMatchedByRegex(text, isWholeChapter ? kWholeChapterPattern : kVersePattern);
    // Fewer than three parts means no match, since the whole match, the book and the chapter are
    // all needed.
    if (parts.size() < 3) {
        HVLog("parseScripture: Can't parse this scripture: '{}'", text);
        return std::nullopt;
    }
    const std::string entireString = KDCategories::stringByTrimmingWhitespace(parts[0]);
    const std::string bookName = KDCategories::stringByTrimmingWhitespace(parts[1]);
    std::string chapter = KDCategories::stringByTrimmingWhitespace(parts[2]);
    std::string verse;
    std::string suffix;
    if (!isWholeChapter) {
        // Verse and suffix stay untrimmed here; padded trims its own copy.
        verse = parts.size() > 3 ? parts[3] : "";
        suffix = parts.size() > 4 ? parts[4] : "";
        if (verse.empty()) {
            // A one-chapter book: the number given is the verse.
            verse = chapter;
            chapter = "1";
        }
    }
    const std::string paddedChapter = padded(chapter);
    const std::string paddedVerse = padded(verse);

    const auto sort = bibleSort_.find(bookName);
    // A book missing from the sort table gets number 0 and the padded book "00"; numbers up to 9
    // get a leading zero, so Genesis is "01" and John is "43".
    const int bookNumber = sort == bibleSort_.end() ? 0 : sort->second;
    const std::string paddedBook = bookNumber <= 9 ? fmt::format("0{}", bookNumber) : std::to_string(bookNumber);

    const std::string playlist = fmt::format("{} {}", paddedBook, bookName);
    // Example: "John 3:16" gives "43:003:016"; a suffix is appended directly after the padded
    // verse.
    const std::string sortName = fmt::format("{}:{}:{}{}", paddedBook, paddedChapter, paddedVerse, suffix);
    // Verse example: "Bible/Verses/43 John/43.003 John 3". The whole path is trimmed, not just its
    // parts.
    const std::string location = isWholeChapter ? fmt::format("Bible/Chapters/{} {}", paddedBook, bookName)
                                                : KDCategories::stringByTrimmingWhitespace(fmt::format(
                                                      "Bible/Verses/{} {}/{}.{} {} {}", paddedBook, bookName,
                                                      paddedBook, paddedChapter, bookName, chapter));

    Plist result = Plist::dict({
        {"entireString", entireString},
        {"bookName", bookName},
        {"location", location},
        {"chapterNumber", chapter},
        {"verseNumber", verse},
        {"paddedChapterNumber", paddedChapter},
        {"paddedVerseNumber", paddedVerse},
        {"sortName", sortName},
    });
    // The dictionary ends where the first value is missing: without an
    // abbreviation, nothing after it.
    const auto abbreviation = bibleAbbrev_.find(bookName);
    if (abbreviation == bibleAbbrev_.end()) return result;
    result.set("bibleBookAbbreviation", abbreviation->second);
    // The sort check matters only after the tables were replaced so that a name has an
    // abbreviation but no number.
    if (sort == bibleSort_.end()) return result;
    result.set("paddedBibleBookNumber", paddedBook);
    result.set("bibleBookNumber", bookNumber);
    result.set("iTunesPlaylist", playlist);
    result.set("suffix", suffix);
    return result;
}

Plist KDScriptureUtility::parseAlbum(const std::string& text) const {
    std::optional<std::string> year;
    std::optional<std::string> month;
    std::string source;
    // Only the prefix decides the source; a text such as "w12" that lacks the "_MM" part still
    // gets source "w", but an empty year and month "00".
    if (Regex::isMatchedByRegex(text, "^w\\d")) {
        year = Regex::stringByMatching(text, "^w(\\d\\d)_(\\d\\d)$", 1);
        month = Regex::stringByMatching(text, "^w(\\d\\d)_(\\d\\d)$", 2);
        source = "w";
    } else if (Regex::isMatchedByRegex(text, "^km\\d")) {
        year = Regex::stringByMatching(text, "^km(\\d\\d)_(\\d\\d)$", 1);
        month = Regex::stringByMatching(text, "^km(\\d\\d)_(\\d\\d)$", 2);
        source = "km";
    } else {
        source = text;
    }
    // Years are read as 20xx: "12" gives fourDigitYear "2012"; without a year it stays empty.
    const std::string y = year.value_or("");
    return Plist::dict({
        {"month", month.value_or("00")},
        {"year", y},
        {"fourDigitYear", y.empty() ? std::string() : "20" + y},
        {"day", "01"},
        {"source", source},
    });
}

bool KDScriptureUtility::isAScripture(const std::string& text) const {
    HVLog("isAScripture: Checking to see if \"{}\" is a scripture", text);
    // Each book name is passed as the regex pattern and may match anywhere in the text; names are
    // tried in the map's alphabetical order, and the first hit returns true.
    for (const auto& [name, number] : bibleSort_) {
        if (Regex::isMatchedByRegex(text, name)) return true;
    }
    return false;
}

bool KDScriptureUtility::isHebrewScripture(const std::string& bookName) const {
    const auto it = bibleSort_.find(bookName);
    // A name not in the tables counts as number 0, which is below 40.
    return (it == bibleSort_.end() ? 0 : it->second) < kFirstGreekBook;
}

std::string KDScriptureUtility::isGreekOrHebrewScripture(const std::string& text) const {
    // The leading number of the first two characters, as a text's intValue reads it.
    const std::string head = text.substr(0, 2);
    int value = 0;
    size_t i = 0;
    while (i < head.size() && head[i] == ' ') ++i;
    bool negative = false;
    if (i < head.size() && (head[i] == '-' || head[i] == '+')) negative = head[i++] == '-';
    // Example: "43 John" reads 43, "5 Jude" reads 5, and "Ge" reads 0, since only the first two
    // characters are examined.
    for (; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) value = value * 10 + (head[i] - '0');
    if (negative) value = -value;
    // So 40 and above is Greek; 0 to 39, which includes any text without leading digits, is
    // Hebrew.
    return value < kFirstGreekBook ? "Hebrew" : "Greek";
}

}  // namespace hv
