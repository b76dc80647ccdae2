/*
 * Checks the QuickTime metadata reader against fixture files, comparing validity, the stored file
 * name and every text property; each property not listed for a file must stay unset. Further tests
 * count the fetch log lines and feed keys straight into mapToLocalData to check key matching,
 * later-wins and the description text. The last test checks how valueText names an item's value by
 * its data type.
 */
#include "MediaFixtures.h"
#include "TestSupport.h"
#include "media/HVQTMetaData.h"

using namespace hv;
using mediatest::MediaFixtureTest;

class HVQTMetaDataTest : public MediaFixtureTest {};

TEST_F(HVQTMetaDataTest, PropertiesFromRealFiles) {
    using P = const HVQTMetaData::Text& (HVQTMetaData::*)() const;
    struct Case {
        const char* file;
        bool valid;
        std::vector<std::pair<P, const char*>> set;  // every other property stays unset
    };
    const Case cases[] = {
        {"itunes.m4v",
         true,
         {{&HVQTMetaData::title, "Tagged Title"},
          {&HVQTMetaData::album, "An Album"},
          {&HVQTMetaData::year, "2011"},
          {&HVQTMetaData::genre, "Teaching"},
          {&HVQTMetaData::comment, "Tagged comment"},
          {&HVQTMetaData::tracknum, "(Binary)"},
          {&HVQTMetaData::disk, "(Binary)"},
          {&HVQTMetaData::stik, "(Signed Integer (Big-Endian))"},
          {&HVQTMetaData::compilation, "(Signed Integer (Big-Endian))"},
          {&HVQTMetaData::TVShowName, "A Show"},
          {&HVQTMetaData::TVEpisode, "(Signed Integer (Big-Endian))"},  // "tves" is the episode number
          {&HVQTMetaData::copyright, "Makers"},
          {&HVQTMetaData::lyrics, "Line one"}}},
        {"chapters.m4v",
         true,
         {{&HVQTMetaData::title, "Chapter Film"},
          {&HVQTMetaData::comment, "Filed under Books"},
          {&HVQTMetaData::year, "2012"}}},
        {"chapters.mov",
         true,
         {{&HVQTMetaData::title, "Chapter Film"},
          {&HVQTMetaData::comment, "Filed under Books"},
          {&HVQTMetaData::year, "2012"}}},
        {"plain.mp4", true, {}},
        {"notes.txt", false, {}},
        {"picture-named.mp4", false, {}},
        {"truncated.m4v", false, {}},
    };
    // All sixteen text getters. Each case checks every one, so a property missing from a case's
    // set must come back unset.
    const P all[] = {
        &HVQTMetaData::title,     &HVQTMetaData::album,        &HVQTMetaData::year,       &HVQTMetaData::genre,
        &HVQTMetaData::artist,    &HVQTMetaData::disk,         &HVQTMetaData::copyright,  &HVQTMetaData::compilation,
        &HVQTMetaData::tracknum,  &HVQTMetaData::comment,      &HVQTMetaData::TVShowName, &HVQTMetaData::TVSeasonNum,
        &HVQTMetaData::TVEpisode, &HVQTMetaData::TVEposideNum, &HVQTMetaData::stik,       &HVQTMetaData::lyrics};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        HVQTMetaData meta(fixture(c.file));
        meta.fetchQTMetaData();
        // The last three fixtures are expected to be invalid after the fetch, yet each still
        // reports the path it was given.
        EXPECT_EQ(meta.isValidFile(), c.valid);
        EXPECT_EQ(meta.fileName(), fixture(c.file));
        for (const P property : all) {
            // find_if compares member-function pointers, so each getter is looked up in the case's
            // set.
            const auto want =
                std::find_if(c.set.begin(), c.set.end(), [&](const auto& s) { return s.first == property; });
            const auto& got = (meta.*property)();
            if (want == c.set.end()) {
                // The streamed *got is evaluated only when the check fails, that is only when a
                // value is present, so it never reads an empty one.
                EXPECT_FALSE(got) << *got;
            } else {
                // value_or turns a missing value into <unset>, so an unset property fails the
                // comparison with a readable text.
                EXPECT_EQ(got.value_or("<unset>"), want->second);
            }
        }
    }
}

TEST_F(HVQTMetaDataTest, LogLines) {
    hvtest::LogCapture log;
    HVQTMetaData(fixture("plain.mp4")).fetchQTMetaData();
    EXPECT_TRUE(log.contains("fetchQTMetaData: starting init sequence for: " + fixture("plain.mp4")));
    EXPECT_EQ(log.count("fetchQTMetaData: checkpoint 1"), 1u);
    EXPECT_EQ(log.count("fetchQTMetaData: checkpoint 2"), 1u);

    // A file that is no movie stops at the can-open test.
    HVQTMetaData(fixture("notes.txt")).fetchQTMetaData();
    // One log capture spans all three fetches, so counts add up; checkpoint 1 still at one shows
    // notes.txt never reached it.
    EXPECT_EQ(log.count("fetchQTMetaData: checkpoint 1"), 1u);

    // One that passes it but fails to open logs the error.
    hvtest::TempDir dir;
    const std::string path = dir / "noscale.mov";
    // The explicit length 16 keeps the NUL bytes inside the literal, which would otherwise end at
    // the first one; 100 zero bytes follow.
    hvtest::writeFile(path, std::string("\0\0\0\x74moov\0\0\0\x6cmvhd", 16) + std::string(100, '\0'));
    HVQTMetaData broken(path);
    broken.fetchQTMetaData();
    EXPECT_FALSE(broken.isValidFile());
    // The logged line puts the path before movieError, with the error text after it.
    EXPECT_TRUE(log.contains("fetchQTMetaData: file: " + path + " movieError: "));
}

TEST(HVQTMetaDataMapTest, KeysInEitherByteOrderAndLaterValuesWin) {
    // No fetch runs here; values go straight in through mapToLocalData, so isValidFile stays
    // false.
    HVQTMetaData meta("/movies/a.m4v");
    meta.mapToLocalData("\xC2\xA9nam", "First");
    // The reversed key lands in title as well, and because it is mapped later it replaces First.
    meta.mapToLocalData("man\xC2\xA9", "Second");
    meta.mapToLocalData("hsvt", "Show");
    meta.mapToLocalData("yad\xC2\xA9", "2010");
    // The literal is split so ART isn't read into the \xA9 hex escape, which takes every hex digit
    // after it.
    meta.mapToLocalData(
        "\xC2\xA9"
        "ART",
        "ignored: artist is never filled");
    meta.mapToLocalData("tvsn", "ignored too");
    EXPECT_EQ(meta.title(), "Second");
    EXPECT_EQ(meta.TVShowName(), "Show");
    EXPECT_EQ(meta.year(), "2010");
    EXPECT_FALSE(meta.artist());
    EXPECT_FALSE(meta.TVSeasonNum());
    EXPECT_FALSE(meta.isValidFile());

    // Every line after the first is indented by 23 spaces, unset values print (null), and the stik
    // line has a space before its newline.
    const std::string pad(23, ' ');
    EXPECT_EQ(meta.description(), "fileName: /movies/a.m4v\n" + pad + "title: Second\n" + pad + "album: (null)\n" +
                                      pad + "year: 2010\n" + pad + "genre: (null)\n" + pad + "artist: (null)\n" + pad +
                                      "disk: (null)\n" + pad + "copyright: (null)\n" + pad + "compilation: (null)\n" +
                                      pad + "tracknum: (null)\n" + pad + "comment: (null)\n" + pad +
                                      "TVShowName: Show\n" + pad + "TVSeasonNum: (null)\n" + pad +
                                      "TVEpisode: (null)\n" + pad + "TVEposideNum: (null)\n" + pad + "stik: (null) \n" +
                                      pad + "lyrics: (null)\n");
}

// The cases treat type 1 as UTF-8, 2 as UTF-16 with a byte order mark (length 6 keeps its NULs),
// and 3 as Mac Roman turned into UTF-8. Other types are named in parentheses. Invalid UTF-8 or an
// unnamed type gives no text.
TEST(HVQTMetaDataMapTest, ValueTexts) {
    struct Case {
        std::uint32_t type;
        std::string value;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {1, "Caf\xC3\xA9", "Caf\xC3\xA9"},
        {1, "bad \xFF utf-8", std::nullopt},  // not text: no value, the item is passed over
        {2, std::string("\xFE\xFF\0H\0i", 6), "Hi"},
        {3, "Caf\x8E", "Caf\xC3\xA9"},  // Mac Roman
        {0, "\x01\x02", "(Binary)"},
        {4, "", "(undefined)"},
        {21, "\x01", "(Signed Integer (Big-Endian))"},
        {22, "\x01", "(Unsigned Integer (Big-Endian))"},
        {23, "", "(32-bit Float (Big-Endian))"},
        {24, "", "(64-bit Float (Big-Endian))"},
        {25, "", std::nullopt},  // no name for it
        {13, "jpeg bytes", "(undefined)"},
    };
    for (const auto& c : cases) {
        MovieMetadataItem item;
        item.dataType = c.type;
        item.value = c.value;
        EXPECT_EQ(HVQTMetaData::valueText(item), c.text) << c.type;
    }
}
