// The quick scan of package files behind the library pages: it must take the layout
// packages are written in (or the pages lose their speed without anyone noticing), and
// whatever it takes it must read as the property-list reader does.
#include "core/Plist.h"
#include "net/server/HVPackageScan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using hv::HVPackageScan;
using hv::Plist;

// What the pages take from a property list, by the reader's own rules.
std::optional<std::vector<HVPackageScan::Entry>> byReader(const std::string& text) {
    // Refuses (nullopt) unless the whole text parses to a dictionary whose "files" value is an
    // array. A scan that takes a text this refuses fails the tests below, because each taken
    // result is compared with this one.
    const auto plist = Plist::fromBytes(text);
    if (!plist || !plist->isDict()) return std::nullopt;
    const Plist* files = plist->get("files");
    if (!files || !files->arrayItems()) return std::nullopt;
    std::vector<HVPackageScan::Entry> out;
    // Items are read in array order, and expectSame compares entries by position, so the scan must
    // also keep this order.
    for (const Plist& item : *files->arrayItems()) {
        const Plist* name = item.get("fileName");
        // A bad item is skipped rather than refusing the whole text. In the case with an integer
        // fileName followed by `plain`, for example, the result has one entry.
        if (!item.isDict() || !name || !name->stringPtr()) continue;
        HVPackageScan::Entry e;
        e.fileName = *name->stringPtr();
        // A title of another type, such as the integer 5 in one case below, leaves e.title as
        // Entry sets it.
        if (const Plist* t = item.get("title"); t && t->stringPtr()) e.title = *t->stringPtr();
        // Only an integer counts as a size, so the string "5" in one case below leaves e.size as
        // Entry sets it.
        if (const Plist* s = item.get("fileSize"); s && s->isInteger()) e.size = s->integerValue();
        const Plist* d = item.get("iOSDatabase");
        // The flag follows whatever boolValue gives for the value's type. The scan therefore has
        // to agree with the reader on the string, integer and dictionary values tried below, not
        // only on true and false.
        e.database = d && d->boolValue();
        out.push_back(e);
    }
    return out;
}

// ASSERT_EQ on the counts stops before the loop could index past the shorter list. Each message
// carries the text so that a failure names its case.
void expectSame(const std::vector<HVPackageScan::Entry>& a, const std::vector<HVPackageScan::Entry>& b,
                const std::string& text) {
    ASSERT_EQ(a.size(), b.size()) << text;
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].fileName, b[i].fileName) << text;
        EXPECT_EQ(a[i].title, b[i].title) << text;
        EXPECT_EQ(a[i].size, b[i].size) << text;
        EXPECT_EQ(a[i].database, b[i].database) << text;
    }
}

// The declaration and doctype that written packages begin with. package() puts them in front of
// each case, so the cases meet the layout the scan is built to take.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n";

// Builds a package whose root dictionary holds "name", then `around`, then "files" with `item`
// inside its array. For example, passing "<key>files</key><array/>" as `around` gives a second
// "files" key, which is one of the declined cases.
std::string package(const std::string& item, const std::string& around = "") {
    return kHead + "<dict>\n\t<key>name</key>\n\t<string>P</string>\n" + around + "\t<key>files</key>\n\t<array>\n" +
           item + "\t</array>\n</dict>\n</plist>\n";
}

// The text comes from toXML rather than being written by hand, so the scan is tested on the exact
// layout the writer produces.
TEST(HVPackageScan, TakesPackagesAsOurWriterLaysThemOut) {
    Plist::ArrayItems files;
    files.push_back(Plist::dict({{"fileName", "Databases/P.halvena"}, {"iOSDatabase", true}, {"fileSize", 3000}}));
    // Markup characters and quotes in the name and title, a size beyond 32 bits, a long hash, a
    // date, a false flag and nested arrays and dictionaries. The scan must pass over all of them
    // and keep only the four fields.
    files.push_back(Plist::dict({{"fileName", "Bible/01 Genèse <1> & \"2\" 'x'.m4v"},
                                 {"title", "Genèse 𝄞 ]] >"},
                                 {"fileSize", std::int64_t{12345678901}},
                                 {"hash", std::string(64, 'a')},
                                 {"fileModificationDate", Plist(Plist::Date(std::chrono::seconds(1700000000)))},
                                 {"shouldiOSSync", false},
                                 {"chapters", Plist::array({Plist::dict({{"t", 1}}), Plist::array({})})}}));
    // An empty title and a negative size are still taken as they stand.
    files.push_back(Plist::dict({{"fileName", "x.pdf"}, {"title", ""}, {"fileSize", -1}}));
    // Without a fileName this item is dropped, which is why four items give three entries.
    files.push_back(Plist::dict({{"title", "no file name"}}));
    // The extra empty dictionary beside "files" puts one more value the scan has to step over into
    // the root.
    const Plist root = Plist::dict({{"name", "P"}, {"files", Plist(std::move(files))}, {"empty", Plist::dict({})}});
    const std::string text = root.toXML();
    const auto scanned = HVPackageScan::entries(text);
    // This is an ASSERT rather than an EXPECT because the checks below dereference and index the
    // result.
    ASSERT_TRUE(scanned) << text;
    ASSERT_EQ(scanned->size(), 3u);
    expectSame(*scanned, *byReader(text), text);
    // Beyond agreeing with the reader, the title must come out with its entities decoded and its
    // character outside the basic plane intact. The size must keep all 64 bits.
    EXPECT_EQ((*scanned)[1].title, "Genèse 𝄞 ]] >");
    EXPECT_EQ((*scanned)[1].size, 12345678901);
}

// Each text is either declined or read as the reader reads it; those marked taken
// must be taken.
TEST(HVPackageScan, ReadsWhatItTakesAsTheReaderDoes) {
    // `taken` is compared for equality with whether the scan returns a value. A case marked false
    // must therefore be declined, not merely allowed to be.
    struct Case {
        std::string text;
        bool taken;
    };
    // A minimal item with only a fileName, indented with tabs and ending in a newline as the
    // writer lays items out.
    const std::string plain = "\t\t<dict><key>fileName</key><string>a.m4v</string></dict>\n";
    // The cases marked true cover entity escapes, an empty string element, non-string titles,
    // sizes and names, non-boolean flags, a negative size, a bare plist without declaration and
    // one led by whitespace. The cases marked false are XML constructs, byte sequences, duplicate
    // keys, malformed numbers and dates, and broken structure, all of which the scan must leave to
    // the full reader.
    const Case cases[] = {
        {package(plain), true},
        {package("<dict><key>fileName</key><string>a&amp;b&lt;&gt;&quot;&apos;</string></dict>"), true},
        {package("<dict><key>fileName</key><string/><key>title</key><integer>5</integer></dict>"), true},
        {package("<dict><key>fileName</key><string>a</string><key>fileSize</key><string>5</string></dict>"), true},
        {package("<dict><key>fileName</key><integer>1</integer></dict>" + plain), true},
        {package("<dict><key>fileName</key><string>a</string><key>iOSDatabase</key><string>Yes</string></dict>"), true},
        {package("<dict><key>fileName</key><string>a</string><key>iOSDatabase</key><integer>0</integer></dict>"), true},
        {package("<dict><key>fileName</key><string>a</string><key>iOSDatabase</key><dict/></dict>"), true},
        {package("<dict><key>fileName</key><string>a</string><key>fileSize</key><integer>-42</integer></dict>"), true},
        {"<plist><dict><key>files</key><array/></dict></plist>", true},
        {"  \n<plist version=\"1.0\"><dict><key>files</key><array>" + plain + "</array></dict></plist>", true},
        // Left to the reader, which reads some and refuses others.
        {" " + package(plain), false},  // a declaration not at the start
        {package(plain + "<!-- note -->"), false},
        {package("<dict><key>fileName</key><string>a&#65;</string></dict>"), false},
        {package("<dict><key>fileName</key><string>a&nbsp;</string></dict>"), false},
        {package("<dict><key>fileName</key><string>a\r\nb</string></dict>"), false},
        {package("<dict><key>fileName</key><string><![CDATA[x]]></string></dict>"), false},
        {package("<dict><key>fileName</key><string>a]]>b</string></dict>"), false},
        {package("<dict><key>fileName</key><string>a\x01</string></dict>"), false},
        {package("<dict><key>fileName</key><string>a\xff</string></dict>"), false},
        {package("<dict><key>fileName</key><string>\xed\xa0\x80</string></dict>"), false},
        {package("<dict><key>fileName</key><string>\xef\xbf\xbe</string></dict>"), false},
        {package("<dict><key>fileName</key><string>\xc0\xaf</string></dict>"), false},
        {package("<dict><key>fileName</key><string>a</string><key>fileName</key><string>b</string></dict>"), false},
        {package("<dict><key>fileName</key><string>a</string><key>fileSize</key><integer> 5</integer></dict>"), false},
        {package("<dict><key>fileName</key><string>a</string><key>fileSize</key><integer>0x10</integer></dict>"),
         false},
        {package("<dict><key>fileName</key><string>a</string><key>fileSize</key><integer>99999999999999999999"
                 "</integer></dict>"),
         false},
        {package("<dict><key>fileName</key><string>a</string><key>fileSize</key><integer>x</integer></dict>"), false},
        {package("<dict><key>fileName</key><string>a</string><key>fileSize</key><real>5</real></dict>"), false},
        {package("<dict><key>fileName</key><string>a</string><key>d</key><date>2023-02-29T00:00:00Z</date></dict>"),
         false},
        {package("<dict><key>fileName</key><string>a</string><key>d</key><date>2023-02-28T24:00:00Z</date></dict>"),
         false},
        {package("<dict><key>fileName</key><string>a</string><key>d</key><data>AA==</data></dict>"), false},
        {package("<dict><key>fileName</key><string>a</string><key>x</key></dict>"), false},
        {package("<dict><key>fileName</key><string>a</string><key>x</key><dictx/></dict>"), false},
        {package("<dict><key>fileName</key><string>a</string><key>title</key><array ></array></dict>"), false},
        {package("<dict><key>fileName</key><string>a</string></dict>\n<string>not a dict</string>"), false},
        {package("<dict><key>fileName</key><string>a</string><key>x</key><string attr=\"1\">b</string></dict>"), false},
        {package("<dict><key>fileName</key><string>a</string></dict>", "<key>files</key><array/>"), false},
        {package(plain) + "<plist/>", false},
        {package(plain) + "junk", false},
        {package("<dict><key>fileName</key><string>a</string>"), false},
        {"<plist><array/></plist>", false},
        {"<plist><dict><key>name</key><string>P</string></dict></plist>", false},
        {"<plist><dict><key>files</key><string>x</string></dict></plist>", false},
        {"bplist00", false},
        {"", false},
    };
    // Every case runs even after one fails, since the checks inside are EXPECTs except for the one
    // below.
    for (const auto& c : cases) {
        const auto scanned = HVPackageScan::entries(c.text);
        EXPECT_EQ(scanned.has_value(), c.taken) << c.text;
        // A declined text needs no comparison, because the pages then fall back to the reader.
        if (!scanned) continue;
        const auto read = byReader(c.text);
        // An ASSERT here returns from the whole test body, so the cases after it are not run.
        ASSERT_TRUE(read) << "taken, but the reader refuses: " << c.text;
        expectSame(*scanned, *read, c.text);
    }
}

}  // namespace
