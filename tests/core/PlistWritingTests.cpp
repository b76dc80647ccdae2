// Writing property lists: the XML laid out exactly as libplist lays out the same
// values (libplist reading our text and writing it again must give it back byte
// for byte), and files written in pieces holding the same text.
#include "TestSupport.h"
#include "core/Plist.h"

#include <plist/plist.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

using namespace hv;

namespace {

// Checks that toXML produces text libplist reads and writes back unchanged, and that for most
// cases fromBytes rebuilds an equal value. Each case's text is passed through rewrittenByLibplist
// and compared. Dates are compared with the text libplist writes from its own date node, and with
// fixed texts spanning years 1 to 9999. A large dictionary is also saved with writeFile and
// compared with toXML. The at helper builds a Plist::Date from microseconds on the Date clock, and
// nested wraps a value in arrays.
Plist::Date at(std::int64_t micros) {
    return Plist::Date(std::chrono::duration_cast<Plist::Date::duration>(std::chrono::microseconds(micros)));
}

// libplist's own XML for what it reads from ours.
std::string rewrittenByLibplist(const std::string& xml) {
    // A null node after plist_from_xml means libplist rejected the text. The marker string then
    // makes the caller's comparison fail with a readable message instead of dereferencing null.
    plist_t node = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
    if (!node) return "<libplist could not read it>";
    char* out = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &out, &length);
    // The explicit length keeps exactly the bytes libplist produced. A null out, when writing
    // fails, gives an empty string. Both libplist allocations are then released.
    std::string result(out ? out : "", out ? length : 0);
    plist_to_xml_free(out);
    plist_free(node);
    return result;
}

// Wraps value in depth single-element arrays: depth 2 gives [[value]], and depth 0 returns it
// unchanged. This puts data at several indentation levels.
Plist nested(Plist value, int depth) {
    for (int i = 0; i < depth; ++i) value = Plist::array({std::move(value)});
    return value;
}

}  // namespace

TEST(PlistWritingTest, LaidOutAsLibplistLaysItOut) {
    Plist::Bytes bytes;
    // 200 bytes, each i*7 reduced modulo 256 by the cast (i = 40 gives 280, stored as 24), so the
    // data is not all one value.
    for (int i = 0; i < 200; ++i) bytes.bytes.push_back(static_cast<std::uint8_t>(i * 7));
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // readBackAlike is false where libplist must still reproduce the text, but reading it back is
    // not expected to compare equal to the value written.
    struct Case {
        const char* what;
        Plist value;
        bool readBackAlike = true;  // the text reads back as the same value
    };
    const Case cases[] = {
        {"escapes", Plist::dict({{"k&<>", Plist("a&b<c>d\"e'f\tg\nh ]]> \u263A")}, {"empty", Plist("")}})},
        {"carriage returns, which readers take as line feeds", Plist("a\rb\r\nc"), false},
        {"integers", Plist::array({Plist(0), Plist(-5), Plist(std::numeric_limits<std::int64_t>::min()),
                                   Plist(std::numeric_limits<std::int64_t>::max())})},
        {"reals",
         Plist::array({Plist(1.5), Plist(0.1), Plist(-2.0), Plist(1e300), Plist(1.0 / 3), Plist(0.0), Plist(-0.0),
                       Plist(1e16), Plist(1e17), Plist(5e-324), Plist(inf), Plist(-inf), Plist(12345.678)})},
        {"not a number", Plist(nan), false},
        {"whole-second dates",
         Plist::array({Plist(at(978307200000000)), Plist(at(0)), Plist(at(1'600'000'000'000'000))})},
        {"booleans and empties", Plist::dict({{"t", Plist(true)},
                                              {"f", Plist(false)},
                                              {"d", Plist::dict()},
                                              {"a", Plist::array()},
                                              {"data", Plist(Plist::Bytes{})}})},
        {"nothing", Plist(), false},
        {"data at every depth",
         Plist::array({Plist(bytes), nested(Plist(bytes), 1), nested(Plist(bytes), 4), nested(Plist(bytes), 7),
                       nested(Plist(bytes), 8), nested(Plist(bytes), 11)})},
        {"a key twice", Plist::dict({{"a", Plist(1)}, {"b", Plist(2)}, {"a", Plist(3)}}), false},
        {"a scalar alone", Plist("top")},
    };
    for (const auto& c : cases) {
        const std::string xml = c.value.toXML();
        // The first check always runs. The second, which rebuilds the value with our own reader,
        // runs only for cases marked readBackAlike.
        EXPECT_EQ(rewrittenByLibplist(xml), xml) << c.what;
        if (c.readBackAlike) {
            EXPECT_EQ(Plist::fromBytes(xml), c.value) << c.what;
        }
    }
    // A key given twice: the value read back for "a" is the later one, 3.
    EXPECT_EQ(Plist::fromBytes(Plist::dict({{"a", Plist(1)}, {"b", Plist(2)}, {"a", Plist(3)}}).toXML()),
              Plist::dict({{"a", Plist(3)}, {"b", Plist(2)}}));
}

// Within libplist's 32-bit count (1901 to 2038), dates are written in whole seconds
// since 2001, a fraction dropped toward zero, as libplist writes the same instant.
TEST(PlistWritingTest, DatesAsLibplistWritesThem) {
    // Seconds from the Date clock's epoch to the start of 2001, the point libplist counts dates
    // from.
    constexpr std::int64_t k2001 = 978307200;
    for (const std::int64_t micros :
         {k2001 * 1'000'000, std::int64_t{0}, k2001 * 1'000'000 + 10'999'999, k2001 * 1'000'000 - 500'000,
          std::int64_t{499'999}, std::int64_t{-500'000}, std::int64_t{2'000'000'000'000'000}}) {
        // Splits micros into libplist's seconds-since-2001 and microseconds. C++ division
        // truncates toward zero, so a negative remainder borrows a second. For -500000, sec is
        // -k2001 and usec -500000, which become -k2001 - 1 and 500000.
        std::int64_t sec = micros / 1'000'000 - k2001, usec = micros % 1'000'000;
        if (usec < 0) usec += 1'000'000, sec -= 1;
        // Every case fits int32 after subtracting k2001; the largest, 2e9 seconds, gives
        // 1021692800.
        plist_t node = plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(usec));
        char* out = nullptr;
        uint32_t length = 0;
        plist_to_xml(node, &out, &length);
        // Our text must match libplist's for the same instant, with the fraction dropped. k2001 s
        // plus 10.999999 s is written 10 s past 2001.
        EXPECT_EQ(Plist(at(micros)).toXML(), std::string(out, length)) << micros;
        plist_to_xml_free(out);
        plist_free(node);
    }
}

// Every second of years 1 to 9999 is written as read, also where libplist's 32-bit
// count (1901 to 2038) would wrap; outside those years the nearest one is written.
TEST(PlistWritingTest, DatesOfYears1To9999AreWrittenAsRead) {
    for (const char* text : {"0001-01-01T00:00:00Z", "0001-12-31T23:59:59Z", "1005-03-13T07:06:40Z",
                             "1600-02-29T12:00:00Z", "1901-12-13T20:45:51Z", "2038-01-19T03:14:08Z",
                             "2096-10-02T07:06:40Z", "2262-04-11T23:47:17Z", "9999-12-31T23:59:59Z"}) {
        // A complete document in our writer's own layout, so toXML of what was read must reproduce
        // every byte, not just the date.
        const std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<date>" +
            std::string(text) + "</date>\n</plist>\n";
        const auto read = Plist::fromBytes(xml);
        // Stops the case before dereferencing an empty read result.
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(read->toXML(), xml) << text;
    }
    // First and last whole seconds of years 1 and 9999 on the Date clock. Instants beyond them are
    // written as the nearest end.
    constexpr std::int64_t kYear1 = -62135596800, kYear9999End = 253402300799;
    EXPECT_EQ(Plist::dateText(at((kYear1 - 1) * 1'000'000)), "0001-01-01T00:00:00Z");
    EXPECT_EQ(Plist::dateText(at((kYear9999End + 1) * 1'000'000)), "9999-12-31T23:59:59Z");
    // Even the smallest int64 microsecond count clamps to year 1 rather than overflowing.
    EXPECT_EQ(Plist::dateText(at(std::numeric_limits<std::int64_t>::min())), "0001-01-01T00:00:00Z");
    // A fraction inside the last second is dropped, not rounded up into year 10000.
    EXPECT_EQ(Plist::dateText(at(kYear9999End * 1'000'000 + 999'999)), "9999-12-31T23:59:59Z");
}

TEST(PlistWritingTest, AFileWrittenInPiecesHoldsTheWholeText) {
    hvtest::TempDir dir;
    // Large enough to be written in many pieces.
    Plist::ArrayItems files;
    for (int i = 0; i < 3000; ++i) {
        files.push_back(Plist::dict({{"fileName", Plist("Folder/file " + std::to_string(i) + " & more.m4v")},
                                     {"fileSize", Plist(i)},
                                     {"fileModificationDate", Plist(at(std::int64_t{1'600'000'000} * 1'000'000))}}));
    }
    const Plist package = Plist::dict({{"files", Plist(std::move(files))}, {"name", Plist("Big")}});
    ASSERT_TRUE(package.writeFile(dir / "big.plist"));
    const std::string written = hvtest::readFile(dir / "big.plist");
    // Confirms the file reached the size the comment above relies on; 3000 entries with name, size
    // and date exceed 256 KiB.
    EXPECT_GT(written.size(), 256u * 1024);
    // The pieces together hold exactly toXML's text, and that text reads back as the same value.
    EXPECT_EQ(written, package.toXML());
    EXPECT_EQ(Plist::fromBytes(written), package);
}
