/*
 * Checks KDScriptureUtility's book tables, the dictionary parseScripture builds from a reference
 * (values and key order), the fields parseAlbum reads from an album name, and the checks for
 * whether text is a scripture and whether it is Hebrew or Greek. The two helpers flatten a Plist
 * dictionary into text values and into its key order. The cases can then be compared as plain maps
 * and vectors.
 */
#include "TestSupport.h"
#include "media/KDScriptureUtility.h"

#include <map>

using namespace hv;

namespace {

// Flattens a dictionary into key → text. Integers get a leading "#", so integer 43 shows as "#43"
// and stays apart from the string "43". It dereferences dictEntries() unchecked, so it expects a
// dictionary.
std::map<std::string, std::string> texts(const Plist& dict) {
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : *dict.dictEntries())
        out[key] = value.isInteger() ? "#" + std::to_string(value.integerValue()) : value.stringValue();
    return out;
}

// Keys in the order the dictionary holds them, which the tests pin.
std::vector<std::string> keys(const Plist& dict) {
    std::vector<std::string> out;
    for (const auto& [key, value] : *dict.dictEntries()) out.push_back(key);
    return out;
}

}  // namespace

TEST(KDScriptureUtilityTest, Tables) {
    const KDScriptureUtility util;
    ASSERT_EQ(util.bibleBookIndex().size(), 66u);
    ASSERT_EQ(util.bibleSort().size(), 66u);
    ASSERT_EQ(util.bibleAbbrev().size(), 66u);
    ASSERT_EQ(util.bibleAbbrevWithDots().size(), 66u);
    ASSERT_EQ(util.bibleBooksToIgnore().size(), 27u);
    // Spot checks across the table, including the singular Psalm and "Ca" for Song of Solomon.
    const std::tuple<int, const char*, const char*, const char*> books[] = {
        {1, "Genesis", "Ge", "Ge. "},          {9, "1 Samuel", "1Sa", "1Sa. "},     {19, "Psalm", "Ps", "Ps. "},
        {22, "Song of Solomon", "Ca", "Ca. "}, {39, "Malachi", "Mal", "Mal. "},     {40, "Matthew", "Mt", "Mt. "},
        {43, "John", "Joh", "Joh. "},          {50, "Philippians", "Php", "Php. "}, {62, "1 John", "1Jo", "1Jo. "},
        {65, "Jude", "Jude", "Jude "},         {66, "Revelation", "Re", "Re. "},
    };
    // Each spot check goes both ways, number → name and name → number. The dotted abbreviation
    // maps to the full name with a trailing blank; Jude has no dot.
    for (const auto& [number, name, abbreviation, dotted] : books) {
        EXPECT_EQ(util.bibleBookIndex().at(number), name);
        EXPECT_EQ(util.bibleSort().at(name), number);
        EXPECT_EQ(util.bibleAbbrev().at(name), abbreviation);
        EXPECT_EQ(util.bibleAbbrevWithDots().at(dotted), std::string(name) + " ");
    }
    // Round trip over all 66 numbers: number to name and back must give the same number.
    for (int n = 1; n <= 66; ++n) EXPECT_EQ(util.bibleSort().at(util.bibleBookIndex().at(n)), n);
    // The keys come in two shapes, ^Name with no trailing blank and Name followed by a blank, so
    // the test pins the exact strings. Genesis is absent from the 27.
    const std::pair<const char*, const char*> ignored[] = {
        {"^Matthew", "^Mt"},
        {"^1 Corinthians", "^1Co"},
        {"^2 Peter", "^2Pe"},
        {"1 John ", "^1Jo "},
        {"3 John ", "^3Jo "},
        {"Jude ", "^Jude "},
        {"Revelation ", "^Revelation "},
    };
    for (const auto& [key, value] : ignored) EXPECT_EQ(util.bibleBooksToIgnore().at(key), value) << key;
    EXPECT_EQ(util.bibleBooksToIgnore().count("^Genesis"), 0u);
}

TEST(KDScriptureUtilityTest, ParsesReferences) {
    const KDScriptureUtility util;
    // Worked through for John 3:16: book 43, chapter 3 padded to 003 and verse 16 to 016, giving
    // the sort name 43:003:016. Jude 3 has one number, read as the verse with chapter 1. A range
    // keeps its first verse and puts the end, 18, in suffix, which the sort name appends as 01618.
    // A four-digit verse, 1105, stays as is. In whole-chapter mode the leading 01 is dropped from
    // the name, the empty verse pads to 000 and the location points under Chapters.
    struct Case {
        const char* text;
        bool wholeChapter;
        std::map<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"John 3:16",
         false,
         {{"entireString", "John 3:16"},
          {"bookName", "John"},
          {"location", "Bible/Verses/43 John/43.003 John 3"},
          {"chapterNumber", "3"},
          {"verseNumber", "16"},
          {"paddedChapterNumber", "003"},
          {"paddedVerseNumber", "016"},
          {"sortName", "43:003:016"},
          {"bibleBookAbbreviation", "Joh"},
          {"paddedBibleBookNumber", "43"},
          {"bibleBookNumber", "#43"},
          {"iTunesPlaylist", "43 John"},
          {"suffix", ""}}},
        {"Jude 3",
         false,
         {{"bookName", "Jude"},
          {"chapterNumber", "1"},
          {"verseNumber", "3"},
          {"paddedChapterNumber", "001"},
          {"paddedVerseNumber", "003"},
          {"sortName", "65:001:003"}}},
        {"1 Samuel 17:45",
         false,
         {{"bookName", "1 Samuel"},
          {"bibleBookNumber", "#9"},
          {"paddedBibleBookNumber", "09"},
          {"iTunesPlaylist", "09 1 Samuel"},
          {"location", "Bible/Verses/09 1 Samuel/09.017 1 Samuel 17"}}},
        {"John 3:16-18", false, {{"verseNumber", "16"}, {"suffix", "18"}, {"sortName", "43:003:01618"}}},
        {"Psalm 119:1105", false, {{"paddedChapterNumber", "119"}, {"paddedVerseNumber", "1105"}}},
        {"01 Genesis 1",
         true,
         {{"entireString", "01 Genesis 1"},
          {"bookName", "Genesis"},
          {"chapterNumber", "1"},
          {"verseNumber", ""},
          {"paddedChapterNumber", "001"},
          {"paddedVerseNumber", "000"},
          {"location", "Bible/Chapters/01 Genesis"},
          {"sortName", "01:001:000"},
          {"suffix", ""}}},
        // A bare name of several words: the last blank is the chapter, the last word the suffix.
        {"Song of Solomon",
         false,
         {{"bookName", "Song of"}, {"chapterNumber", "1"}, {"verseNumber", ""}, {"paddedVerseNumber", "000"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The result is optional; ASSERT ends this case when parsing fails.
        const auto parsed = util.parseScripture(c.text, c.wholeChapter);
        ASSERT_TRUE(parsed);
        const auto got = texts(*parsed);
        // A key the parse did not produce shows as <missing>, so the failure names it.
        for (const auto& [key, value] : c.expected) EXPECT_EQ(got.count(key) ? got.at(key) : "<missing>", value) << key;
    }
    const auto john = util.parseScripture("John 3:16", false);
    // The full key order for a known book: thirteen keys, from entireString to suffix.
    EXPECT_EQ(keys(*john),
              (std::vector<std::string>{"entireString", "bookName", "location", "chapterNumber", "verseNumber",
                                        "paddedChapterNumber", "paddedVerseNumber", "sortName", "bibleBookAbbreviation",
                                        "paddedBibleBookNumber", "bibleBookNumber", "iTunesPlaylist", "suffix"}));
    // A book not in the tables stops the dictionary after its eighth key.
    const auto unknownBook = util.parseScripture("Song of Solomon", false);
    // The unknown book keeps the keys through sortName only. Its sort name ends with the chapter
    // and verse parts followed by the suffix Solomon.
    EXPECT_EQ(keys(*unknownBook).size(), 8u);
    EXPECT_TRUE(unknownBook->get("sortName")->stringValue().ends_with(":001:000Solomon"));
}

TEST(KDScriptureUtilityTest, UnparsableReferenceIsLogged) {
    const KDScriptureUtility util;
    hvtest::LogCapture log;
    // A bare book name with no number fails in both modes, and each failure logs once, so the same
    // line appears twice.
    EXPECT_FALSE(util.parseScripture("Genesis", false));
    EXPECT_FALSE(util.parseScripture("Genesis", true));
    EXPECT_EQ(log.count("parseScripture: Can't parse this scripture: 'Genesis'"), 2u);
}

// parseAlbum always gives the same five keys in the same order and a day of 01. An
// underscore-joined year and month, w12_01, gives month 01, year 12 and 2012. Trailing text after
// the month or a name with no underscore leaves month 00 and both years empty. The leading letters
// still become the source.
TEST(KDScriptureUtilityTest, IssueNames) {
    const KDScriptureUtility util;
    struct Case {
        const char* text;
        const char* month;
        const char* year;
        const char* fourDigitYear;
        const char* source;
    };
    const Case cases[] = {
        {"w12_01", "01", "12", "2012", "w"},  {"w12", "00", "", "", "w"},     {"km11_09", "09", "11", "2011", "km"},
        {"Sermons", "00", "", "", "Sermons"}, {"w12_01x", "00", "", "", "w"}, {"km1", "00", "", "", "km"},
    };
    for (const auto& c : cases) {
        const Plist album = util.parseAlbum(c.text);
        EXPECT_EQ(keys(album), (std::vector<std::string>{"month", "year", "fourDigitYear", "day", "source"}));
        const auto got = texts(album);
        EXPECT_EQ(got.at("month"), c.month) << c.text;
        EXPECT_EQ(got.at("year"), c.year) << c.text;
        EXPECT_EQ(got.at("fourDigitYear"), c.fourDigitYear) << c.text;
        EXPECT_EQ(got.at("day"), "01") << c.text;
        EXPECT_EQ(got.at("source"), c.source) << c.text;
    }
}

TEST(KDScriptureUtilityTest, ScriptureTests) {
    const KDScriptureUtility util;
    hvtest::LogCapture log;
    // isAScripture finds a book name anywhere in the text and logs each check.
    EXPECT_TRUE(util.isAScripture("Reading from 1 Corinthians 13"));
    EXPECT_FALSE(util.isAScripture("Sermons 2012"));
    EXPECT_TRUE(log.contains("isAScripture: Checking to see if \"Sermons 2012\" is a scripture"));

    EXPECT_TRUE(util.isHebrewScripture("Malachi"));
    EXPECT_FALSE(util.isHebrewScripture("Matthew"));
    // Text that is no book at all counts as Hebrew, like Malachi; Matthew does not.
    EXPECT_TRUE(util.isHebrewScripture("Not a book"));

    const std::pair<const char*, const char*> files[] = {
        {"39 Malachi.m4v", "Hebrew"}, {"40 Matthew.m4v", "Greek"}, {"66 Revelation.m4v", "Greek"},
        {"01 Genesis.m4v", "Hebrew"}, {"ab.m4v", "Hebrew"},        {"4", "Hebrew"},
    };
    // The leading number of a file name decides: 40 and 66 give Greek, while 39, 01, a name with
    // no number and a lone digit give Hebrew.
    for (const auto& [text, expected] : files) EXPECT_EQ(util.isGreekOrHebrewScripture(text), expected) << text;
}
