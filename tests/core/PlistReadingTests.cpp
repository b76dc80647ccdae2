// Reading property lists that come from outside: one outcome per document, the
// limits, shared binary objects, text checks and escapes, and agreement with
// Python's plistlib on what is written.
#include "TestSupport.h"
#include "core/HVLog.h"
#include "core/HVText.h"
#include "core/Plist.h"
#include "core/PlistXMLReader.h"

#include <filesystem>
#include <string>

using namespace hv;

namespace {

// Wraps a body in the XML declaration and the plist root element, so each case lists only the
// value markup.
std::string doc(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>";
}

// Builds a Date from whole seconds since 1970 by converting them to Plist::Date's own duration, so
// negative counts give dates before 1970.
Plist::Date at(std::int64_t seconds) {
    return Plist::Date(std::chrono::duration_cast<Plist::Date::duration>(std::chrono::seconds(seconds)));
}

}  // namespace

TEST(PlistReadingTest, EachDocumentHasOneOutcome) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<Plist> value;  // nullopt: refused
    };
    // Each row pairs a document with its value, or with nullopt for a refusal. Dates are checked
    // in seconds from 1970: 1969-12-31T23:59:59Z is one second before it, hence -1, and
    // 2262-04-11T23:47:17Z is one second past what a signed 64-bit nanosecond count from 1970 can
    // reach. 18446744073709551615 is 2^64 − 1, whose 64 bits read as signed give -1, while 2^64 is
    // refused. A repeated dict key keeps the place of its first appearance and takes its last
    // value.
    const Case cases[] = {
        {"NUL inside a string", doc(std::string("<string>ok.m4v\0../../../evil.m4v</string>", 41)), std::nullopt},
        {"NUL as a character reference", doc("<string>ok&#0;x</string>"), std::nullopt},
        {"entities and CDATA", doc("<string>a &amp; &lt;b&gt; &#x263A; <![CDATA[<c>]]></string>"),
         Plist("a & <b> \u263A <c>")},
        {"date", doc("<date>2001-01-01T00:00:00Z</date>"), Plist(at(978307200))},
        {"leap day", doc("<date>2024-02-29T23:59:59Z</date>"), Plist(at(1709251199))},
        {"date before 1970", doc("<date>1969-12-31T23:59:59Z</date>"), Plist(at(-1))},
        {"first second of year 1", doc("<date>0001-01-01T00:00:00Z</date>"), Plist(at(-62135596800))},
        {"last second of year 9999", doc("<date>9999-12-31T23:59:59Z</date>"), Plist(at(253402300799))},
        {"after 2262", doc("<date>2262-04-11T23:47:17Z</date>"), Plist(at(9223372037))},
        {"year 8575", doc("<date>8575-01-29T23:59:59Z</date>"), Plist(at(208436198399))},
        {"year 1005", doc("<date>1005-03-13T07:06:40Z</date>"), Plist(at(-30446297600))},
        {"February 29 of a year 400 divides", doc("<date>2000-02-29T00:00:00Z</date>"), Plist(at(951782400))},
        {"year 0, which no calendar has", doc("<date>0000-12-31T00:00:00Z</date>"), std::nullopt},
        {"month 13, day 45, hour 99", doc("<date>2024-13-45T99:99:99Z</date>"), std::nullopt},
        {"month 0", doc("<date>2024-00-10T00:00:00Z</date>"), std::nullopt},
        {"February 29 of a common year", doc("<date>2023-02-29T00:00:00Z</date>"), std::nullopt},
        {"February 29 of a century 400 does not divide", doc("<date>1900-02-29T00:00:00Z</date>"), std::nullopt},
        {"February 30", doc("<date>2024-02-30T00:00:00Z</date>"), std::nullopt},
        {"April 31", doc("<date>0001-04-31T00:00:00Z</date>"), std::nullopt},
        {"minute 60", doc("<date>9999-12-31T23:60:00Z</date>"), std::nullopt},
        {"empty date", doc("<date/>"), std::nullopt},
        {"date without its zone", doc("<date>2024-01-01T00:00:00</date>"), std::nullopt},
        {"integers", doc("<array><integer>-42</integer><integer> 0x1F </integer><integer>+7</integer></array>"),
         Plist::array({Plist(-42), Plist(31), Plist(7)})},
        {"largest unsigned integer keeps its bits", doc("<integer>18446744073709551615</integer>"), Plist(-1)},
        {"integer out of range", doc("<integer>18446744073709551616</integer>"), std::nullopt},
        {"integer with trailing text", doc("<integer>12abc</integer>"), std::nullopt},
        {"empty integer", doc("<integer/>"), std::nullopt},
        {"reals", doc("<array><real>1.5</real><real>-2e3</real><real>+0.25</real></array>"),
         Plist::array({Plist(1.5), Plist(-2000.0), Plist(0.25)})},
        {"real with a decimal comma", doc("<real>1,5</real>"), std::nullopt},
        {"data", doc("<data>AAEC\n /w==</data>"), Plist(Plist::Bytes{{0, 1, 2, 255}})},
        {"data with a foreign character", doc("<data>AA*C</data>"), std::nullopt},
        {"booleans and empty containers", doc("<array><true/><false/><dict/><array/><string/></array>"),
         Plist::array({Plist(true), Plist(false), Plist::dict(), Plist::array(), Plist("")})},
        {"text inside true", doc("<true>yes</true>"), std::nullopt},
        {"a repeated key keeps its place and its last value",
         doc("<dict><key>a</key><string>1</string><key>b</key><string>2</string><key>a</key><string>3</string></dict>"),
         Plist::dict({{"a", Plist("3")}, {"b", Plist("2")}})},
        {"a key without a value", doc("<dict><key>a</key></dict>"), std::nullopt},
        {"a value without a key", doc("<dict><string>x</string></dict>"), std::nullopt},
        {"a key in an array", doc("<array><key>a</key></array>"), std::nullopt},
        {"an unknown element", doc("<dict><key>a</key><blob/></dict>"), std::nullopt},
        {"an element inside a string", doc("<string>a<b/>c</string>"), std::nullopt},
        {"text between values", doc("<array>loose<true/></array>"), std::nullopt},
        {"two values", doc("<true/><false/>"), std::nullopt},
        {"no value", doc(""), std::nullopt},
        {"no plist element", "<?xml version=\"1.0\"?><dict/>", std::nullopt},
        {"not closed", "<plist><dict><key>a</key><string>x</string>", std::nullopt},
        {"an entity declared (an expansion bomb)",
         "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>"
         "<plist><string>&b;</string></plist>",
         std::nullopt},
        {"an undefined entity",
         "<?xml version=\"1.0\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"><plist><string>a&x;b</string></plist>",
         std::nullopt},
        {"not UTF-8", doc("<string>\xff\xfe</string>"), std::nullopt},
        {"a control character", doc("<string>a\x01z</string>"), std::nullopt},
        {"garbage", "not a plist at all", std::nullopt},
    };
    // Comparing optionals means a refusal matches only a nullopt row and an accepted value matches
    // only an equal Plist. A document parsed into the wrong value therefore fails as clearly as
    // one wrongly refused.
    for (const auto& c : cases) {
        HVError error;
        const auto value = Plist::fromBytes(c.text, &error);
        EXPECT_EQ(value, c.value) << c.what;
        // Every refusal must come with the plist error domain and a non-empty description, not
        // just an empty result.
        if (!c.value) {
            EXPECT_EQ(error.domain, "HVPlistErrorDomain") << c.what;
            EXPECT_FALSE(error.description.empty()) << c.what;
        }
    }
}

TEST(PlistReadingTest, LimitsRefuseWhatExceedsThem) {
    // These small limits allow at most 4 levels of nesting and 6 values in total.
    const PlistXMLReader::Limits small{4, 6};
    struct Case {
        const char* what;
        std::string body;
        bool accepted;
        const char* reason;
    };
    // Traced with those limits, four nested arrays are 4 levels and pass, while five are refused.
    // A dict plus an array plus four trues is 6 values, since the key is not counted. An array
    // holding six trues is 7 values and is refused.
    const Case cases[] = {
        {"at the depth limit", "<array><array><array><array/></array></array></array>", true, ""},
        {"one level deeper", "<array><array><array><array><array/></array></array></array></array>", false,
         "nested deeper than 4 levels"},
        {"at the value limit", "<dict><key>a</key><array><true/><true/><true/><true/></array></dict>", true, ""},
        {"one value more", "<array><true/><true/><true/><true/><true/><true/></array>", false, "more than 6 values"},
    };
    for (const auto& c : cases) {
        HVError error;
        EXPECT_EQ(PlistXMLReader::read(doc(c.body), &error, small).has_value(), c.accepted) << c.what;
        if (!c.accepted) {
            // The message must name the limit that was hit, checked as a substring.
            EXPECT_NE(error.description.find(c.reason), std::string::npos) << error.description;
        }
    }
    // The real limits: a nesting bomb, too many values, and too many bytes.
    std::string bomb = "<plist>";
    for (int i = 0; i < 100000; ++i) bomb += "<array>";
    EXPECT_FALSE(Plist::fromBytes(bomb));
    std::string many = "<plist><array>";
    // The loop runs kMaxValues + 1 times, so with the enclosing array the document holds
    // kMaxValues + 2 values, past the limit.
    for (std::size_t i = 0; i <= Plist::kMaxValues; ++i) many += "<true/>";
    many += "</array></plist>";
    HVError error;
    EXPECT_FALSE(Plist::fromBytes(many, &error));
    EXPECT_NE(error.description.find("values"), std::string::npos) << error.description;
    // A document one byte over kMaxReadBytes is refused by its size alone, with EFBIG as the code,
    // even though it holds only spaces.
    EXPECT_FALSE(Plist::fromBytes(std::string(Plist::kMaxReadBytes + 1, ' '), &error));
    EXPECT_EQ(error.code, EFBIG);
}

TEST(PlistReadingTest, ADictionaryOfAMillionKeysIsRead) {
    std::string text = "<plist><dict>";
    constexpr int kKeys = 1000000;
    for (int i = 0; i < kKeys; ++i) text += "<key>k" + std::to_string(i) + "</key><integer>1</integer>";
    text += "</dict></plist>";
    const auto value = Plist::fromBytes(text);
    ASSERT_TRUE(value);
    // size counts the million key and value pairs once each, and a last entry of k999999 shows
    // that reading keeps the document's key order.
    EXPECT_EQ(value->size(), static_cast<std::size_t>(kKeys));
    EXPECT_EQ(value->dictEntries()->back().first, "k999999");
}

TEST(PlistReadingTest, BinaryListsWithSharedObjectsOrNulsAreRefused) {
    hvtest::TempDir dir;
    // The Python script writes three binary plists into the temporary folder. The first is a list
    // whose levels reuse one object sixteen times each, so it expands to 16^9, about 6.9 × 10^10,
    // strings while the file stays a few kilobytes. The second is a dictionary whose string holds
    // a NUL, and the third is a small ordinary dictionary.
    const auto made = hvtest::runCommand(
        "cd " + hvtest::shellQuoted(dir.path()) +
        " && python3 -c '\n"
        "import plistlib\n"
        "inner = [\"x\"] * 16\n"
        "for _ in range(8): inner = [inner] * 16\n"  // 16^9 strings after expansion, a few KB on disk
        "plistlib.dump(inner, open(\"bomb.plist\", \"wb\"), fmt=plistlib.FMT_BINARY)\n"
        "plistlib.dump({\"fileName\": \"ok.m4v\\0../../evil.m4v\"}, open(\"nul.plist\", \"wb\"), "
        "fmt=plistlib.FMT_BINARY)\n"
        "plistlib.dump({\"a\": [1, 2], \"b\": [1, 2]}, open(\"fine.plist\", \"wb\"), fmt=plistlib.FMT_BINARY)\n"
        "'");
    // python3 with plistlib must be present; its output is printed if the script fails.
    ASSERT_EQ(made.status, 0) << made.output;
    HVError error;
    EXPECT_FALSE(Plist::readFile(dir / "bomb.plist", &error));
    // The file holds few objects, so the refusal shows that shared objects are counted each time
    // they are reached, and the message is matched exactly.
    EXPECT_EQ(error.description, "property list holds too many values");
    EXPECT_FALSE(Plist::readFile(dir / "nul.plist", &error));
    // A NUL inside a binary string is refused just as in the XML cases, with its own message.
    EXPECT_EQ(error.description, "property list has a string with a NUL character");
    const auto fine = Plist::readFile(dir / "fine.plist", &error);
    ASSERT_TRUE(fine) << error.description;
    // Ordinary binary input reads normally, so the refusals above come from the shared objects and
    // the NUL, not from the binary format.
    EXPECT_EQ(*fine,
              Plist::dict({{"a", Plist::array({Plist(1), Plist(2)})}, {"b", Plist::array({Plist(1), Plist(2)})}}));
}

// Binary dates are 64-bit reals: years 1 to 9999 read as their XML forms do,
// fractions of a second included.
TEST(PlistReadingTest, BinaryDatesOfEveryYearAreRead) {
    hvtest::TempDir dir;
    const auto made =
        hvtest::runCommand("cd " + hvtest::shellQuoted(dir.path()) +
                           " && python3 -c '\n"
                           "import plistlib, datetime\n"
                           "d = datetime.datetime\n"
                           "plistlib.dump([d(1, 1, 1), d(9999, 12, 31, 23, 59, 59), d(1005, 3, 13, 7, 6, 40, 500000), "
                           "d(2024, 2, 29, 23, 59, 59)], open(\"dates.plist\", \"wb\"), fmt=plistlib.FMT_BINARY)\n"
                           "'");
    ASSERT_EQ(made.status, 0) << made.output;
    HVError error;
    const auto dates = Plist::readFile(dir / "dates.plist", &error);
    ASSERT_TRUE(dates) << error.description;
    // Python's 500000 microseconds become 500 ms on the Date, so fractions of a second survive the
    // real-number form; the other three dates match the XML date rows.
    EXPECT_EQ(*dates, Plist::array({Plist(at(-62135596800)), Plist(at(253402300799)),
                                    Plist(at(-30446297600) + std::chrono::milliseconds(500)), Plist(at(1709251199))}));
}

TEST(PlistReadingTest, TextThatNoReaderTakesIsNeverWritten) {
    hvtest::TempDir dir;
    // Each string is tried both as a value and as a key. The first has a bell among the allowed
    // tab, newline and carriage return, and the third has a NUL. The last is the surrogate
    // sequence that TextTest also marks as invalid UTF-8.
    const std::string bad[] = {"tab\tnewline\ncarriage\r but a bell \a", "\xff\xfe", std::string("nul\0", 4),
                               "\xed\xa0\x80"};
    for (const std::string& text : bad) {
        HVError error;
        EXPECT_FALSE(Plist::dict({{"name", Plist(text)}}).writeFile(dir / "bad.plist", &error));
        EXPECT_FALSE(Plist::dict({{text, Plist(1)}}).writeFile(dir / "bad.plist", &error));
        // The code is checked after the key write; EILSEQ is the illegal-byte-sequence code.
        EXPECT_EQ(error.code, EILSEQ);
    }
    // No file appears after eight refused writes, so the text is rejected before anything reaches
    // the target path.
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.plist"));
    // What is written, plistlib reads as the same value.
    const Plist good = Plist::dict({{"name", Plist("tab\tnewline\n é \u263A & <x>")}, {"n", Plist(-5)}});
    ASSERT_TRUE(good.writeFile(dir / "good.plist"));
    // Python loads the written file and prints it as JSON with sorted keys and ASCII escapes,
    // which gives one exact line to compare.
    const auto py = hvtest::runCommand(
        "python3 -c 'import plistlib,sys,json; "
        "print(json.dumps(plistlib.load(open(sys.argv[1],\"rb\")), ensure_ascii=True, sort_keys=True))' " +
        hvtest::shellQuoted(dir / "good.plist"));
    EXPECT_EQ(py.output, "{\"n\": -5, \"name\": \"tab\\tnewline\\n \\u00e9 \\u263a & <x>\"}\n");
}

TEST(TextTest, NamesChecksAndEscapes) {
    struct Case {
        std::string text;
        // validUTF8, xml and cleanName are what the three checks should answer; escaped is the log
        // form of the text.
        bool validUTF8, xml, cleanName;
        std::string escaped;
        std::string json;  // inside the quotes of a JSON string
    };
    const Case cases[] = {
        {"plain name.m4v", true, true, true, "plain name.m4v", "plain name.m4v"},
        {"Ünïcødé \u263A.m4v", true, true, true, "Ünïcødé \u263A.m4v", "Ünïcødé \u263A.m4v"},
        {"tab\there", true, true, false, "tab\\there", "tab\\there"},
        {"line\r\nbreak", true, true, false, "line\\r\\nbreak", "line\\r\\nbreak"},
        {"esc\x1b[2J", true, false, false, "esc\\x1b[2J", "esc\\u001b[2J"},
        {"del\x7f", true, true, false, "del\\x7f", "del\\u007f"},
        {"c1 \xc2\x9b", true, true, false, "c1 \\u009b", "c1 \\u009b"},
        {std::string("nul\0x", 5), true, false, false, "nul\\x00x", "nul\\u0000x"},
        {"bad \xff byte", false, false, false, "bad \\xff byte", "bad \\\\xff byte"},
        {"lone CSI \x9b"
         "2J",
         false, false, false, "lone CSI \\x9b2J", "lone CSI \\\\x9b2J"},
        {"overlong \xc0\xaf", false, false, false, "overlong \\xc0\\xaf", "overlong \\\\xc0\\\\xaf"},
        {"surrogate \xed\xa0\x80", false, false, false, "surrogate \\xed\\xa0\\x80", "surrogate \\\\xed\\\\xa0\\\\x80"},
        {"cut \xe2\x98", false, false, false, "cut \\xe2\\x98", "cut \\\\xe2\\\\x98"},
        {"nonchar \xef\xbf\xbf", true, false, false, "nonchar \xef\xbf\xbf", "nonchar \xef\xbf\xbf"},
        {"quote \" and \\", true, true, true, "quote \" and \\", "quote \\\" and \\\\"},
        {"\x1b[2J\x1b[H\nall files verified OK", true, false, false, "\\x1b[2J\\x1b[H\\nall files verified OK",
         "\\u001b[2J\\u001b[H\\nall files verified OK"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HVText::isValidUTF8(c.text), c.validUTF8) << c.escaped;
        EXPECT_EQ(HVText::isXMLText(c.text), c.xml) << c.escaped;
        EXPECT_EQ(HVText::isCleanName(c.text), c.cleanName) << c.escaped;
        EXPECT_EQ(HVText::escaped(c.text), c.escaped);
        EXPECT_EQ(HVText::escapedJSON(c.text), c.json) << c.escaped;
    }
    // Every byte value, at every place of a line longer than a machine word.
    for (int b = 0; b < 256; ++b) {
        // Printable ASCII runs from 0x20 to 0x7E. Every other byte, including DEL and every byte
        // of 0x80 and above, must report that escaping may be needed, wherever it sits.
        const bool printable = b >= 0x20 && b < 0x7F;
        // On a 64-bit machine, positions 0 to 18 span two whole 8-byte words and a 3-byte tail.
        for (std::size_t at = 0; at < 19; ++at) {
            std::string text(19, 'a');
            text[at] = static_cast<char>(b);
            EXPECT_EQ(HVText::mayNeedEscaping(text), !printable) << b << " at " << at;
        }
    }
    // A log line never carries the raw characters.
    hvtest::LogCapture log;
    HVLog("addFiles: {}", "x\n2026-01-01 00:00:00.000 halvena[1:1] forged\x1b[31m");
    // The newline and ESC in the argument are written as \n and \x1b, so the argument cannot start
    // a second, look-alike log line or send a terminal color code.
    EXPECT_TRUE(log.contains("addFiles: x\\n2026-01-01 00:00:00.000 halvena[1:1] forged\\x1b[31m"));
}
