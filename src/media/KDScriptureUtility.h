#pragma once
// The 66 books of the Bible with their names and abbreviations, and parsers for
// scripture references ("John 3:16"), publication issue names ("w12_01") and the
// book number at the start of a media file name.
#include "core/Plist.h"

#include <map>
#include <optional>
#include <string>

namespace hv {

class KDScriptureUtility {
public:
    using BookIndex = std::map<int, std::string>;
    using BookSort = std::map<std::string, int>;
    using TextTable = std::map<std::string, std::string>;

    /// An instance with the five book tables.
    KDScriptureUtility();

    /// Book number (1-66) -> book name.
    const BookIndex& bibleBookIndex() const { return bibleBookIndex_; }
    /// Book name -> book number.
    const BookSort& bibleSort() const { return bibleSort_; }
    /// Book name -> abbreviation ("Genesis" -> "Ge").
    const TextTable& bibleAbbrev() const { return bibleAbbrev_; }
    /// Dotted abbreviation with a trailing blank -> name with a trailing blank ("Ge. " -> "Genesis ").
    const TextTable& bibleAbbrevWithDots() const { return bibleAbbrevWithDots_; }
    /// The 27 Greek-scripture books as pattern pairs ("^Matthew" -> "^Mt", "Jude " -> "^Jude ").
    const TextTable& bibleBooksToIgnore() const { return bibleBooksToIgnore_; }
    void setBibleBookIndex(BookIndex table) { bibleBookIndex_ = std::move(table); }
    void setBibleSort(BookSort table) { bibleSort_ = std::move(table); }
    void setBibleAbbrev(TextTable table) { bibleAbbrev_ = std::move(table); }
    void setBibleAbbrevWithDots(TextTable table) { bibleAbbrevWithDots_ = std::move(table); }
    void setBibleBooksToIgnore(TextTable table) { bibleBooksToIgnore_ = std::move(table); }

    /// Parses one reference: a verse reference ("John 3:16", "Jude 3") or, with
    /// isWholeChapter, a chapter ("01 Genesis 1"). A dictionary with the keys entireString,
    /// bookName, location, chapterNumber, verseNumber, paddedChapterNumber,
    /// paddedVerseNumber, sortName, bibleBookAbbreviation, paddedBibleBookNumber,
    /// bibleBookNumber (integer), iTunesPlaylist and suffix, in that order; only the
    /// first eight for a book not in the tables. None (and a log line) for no match.
    std::optional<Plist> parseScripture(const std::string& text, bool isWholeChapter) const;
    /// Parses a Watchtower ("w12_01") or Kingdom Ministry ("km11_09") issue name into
    /// month, year, fourDigitYear, day and source.
    Plist parseAlbum(const std::string& text) const;
    /// Whether the text contains any book name.
    bool isAScripture(const std::string& text) const;
    /// Whether the book is one of books 1-39; a name not in the tables counts as Hebrew.
    bool isHebrewScripture(const std::string& bookName) const;
    /// "Hebrew" when the text's first two characters read as a number below 40
    /// (non-digits read as 0), else "Greek".
    std::string isGreekOrHebrewScripture(const std::string& text) const;

private:
    BookIndex bibleBookIndex_;
    BookSort bibleSort_;
    TextTable bibleAbbrev_;
    TextTable bibleAbbrevWithDots_;
    TextTable bibleBooksToIgnore_;
};

}  // namespace hv
