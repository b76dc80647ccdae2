/*
 * Tests how sharing-package property lists are written, read and checked, using an external
 * plistlib oracle script run through python3 as the reference reader and writer. Packages are
 * built with makePackage, stored with write, parsed with read or fromBytes, and inspected through
 * fileEntries and the typed accessors, which return nullopt or false when a value has the wrong
 * type. Round trips in both directions confirm that write drops editor-only and false-flag keys.
 * Hostile or malformed files must come back as a dictionary that is empty or partial, with the
 * reason in HVError. Entry file names are mapped to local paths or refused with a message.
 */
#include "PackageTestSupport.h"
#include "TestSupport.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVSafePath.h"
#include "packages/HVSharingPackageFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace hv;
using hvtest::readFile;
using hvtest::writeFile;
using pkgtest::dateAt;
namespace fs = std::filesystem;

namespace {
// Builds a dictionary Plist by calling set once for each pair, in the order given.
Plist entry(std::initializer_list<std::pair<std::string, Plist>> values) {
    Plist e = Plist::dict();
    for (const auto& [k, v] : values) e.set(k, v);
    return e;
}

// The standard property-list XML prologue and DOCTYPE that come before the plist element in the
// hand-written fixtures below.
const std::string kXMLHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
}  // namespace

TEST(SharingPackageFileTest, WrittenPackageIsReadByPlistlib) {
    hvtest::TempDir dir;
    Plist::ArrayItems files;
    // An editor row carries keys that never reach the file.
    files.push_back(entry({{kFileNameKey, "Databases/Main.halvena"},
                           {kFileSizeKey, Plist(std::int64_t{4096})},
                           {kFileModificationDateKey, Plist(dateAt(1300000000))},
                           {kFileHashKey, std::string(64, 'a')},
                           {kFileTitleKey, "Main"},
                           {kFileiOSDatabaseKey, true},
                           {kFileRelativePathKey, "Databases/Main.halvena"},
                           {kFileShouldiOSSyncKey, false}}));
    // This row has non-ASCII and XML-special characters in its name and a size above 32 bits. Its
    // false iOSDatabase flag is absent from the expected dump, while the true shouldiOSSync flag
    // stays.
    files.push_back(entry({{kFileNameKey, "Books/Ünïcode & <odd>.m4v"},
                           {kFileSizeKey, Plist(std::int64_t{5000000000})},
                           {kFileHashKey, std::string(64, '0')},
                           {kFileTitleKey, "Odd"},
                           {kFileReleaseDateKey, Plist(dateAt(946684800))},
                           {kFileShouldiOSSyncKey, true},
                           {kFileiOSDatabaseKey, false}}));
    // The empty fourth argument is the target root smart directory. Because it is empty, no such
    // key appears in the dump, as PresenceRulesOnWrite also checks.
    const Plist package = HVSharingPackageFile::makePackage("Mine", kSmartCopyLastYear, true, "", std::move(files));
    const std::string path = dir / "Mine.sharingpackage";
    ASSERT_TRUE(HVSharingPackageFile::write(path, package));

    // The oracle prints JSON with sorted keys and dates as "date:" strings. For example,
    // dateAt(1300000000) shows as 2011-03-13T07:06:40Z. The expected output also shows that
    // relativePath and both false flags never reach the file.
    const auto dump = hvtest::runCommand(pkgtest::oracle() + " dump " + hvtest::shellQuoted(path));
    ASSERT_EQ(dump.status, 0);
    EXPECT_EQ(dump.output,
              "{\"files\": [{\"fileModificationDate\": \"date:2011-03-13T07:06:40Z\", \"fileName\": "
              "\"Databases/Main.halvena\", \"fileSize\": 4096, \"hash\": \"" +
                  std::string(64, 'a') +
                  "\", \"iOSDatabase\": true, \"title\": \"Main\"}, {\"fileName\": \"Books/Ünïcode & <odd>.m4v\", "
                  "\"fileSize\": 5000000000, \"hash\": \"" +
                  std::string(64, '0') +
                  "\", \"releaseDate\": \"date:2000-01-01T00:00:00Z\", \"shouldiOSSync\": true, \"title\": \"Odd\"}], "
                  "\"iOSSmartCopy\": \"Last Year\", \"name\": \"Mine\", \"shouldAddiOSDatabaseToPackage\": true}\n");

    // Keys are stored sorted, as the platform's writer stores them.
    const auto keys = hvtest::runCommand(pkgtest::oracle() + " keys " + hvtest::shellQuoted(path));
    // The listing walks the file in stored order: "files", then each entry's keys, then the
    // remaining root keys. So alphabetical order holds within each dictionary.
    EXPECT_EQ(keys.output,
              "[\"files\", \"fileModificationDate\", \"fileName\", \"fileSize\", \"hash\", \"iOSDatabase\", "
              "\"title\", \"fileName\", \"fileSize\", \"hash\", \"releaseDate\", \"shouldiOSSync\", \"title\", "
              "\"iOSSmartCopy\", \"name\", \"shouldAddiOSDatabaseToPackage\"]\n");
    // The package must be written as XML, not in the binary form.
    EXPECT_TRUE(readFile(path).starts_with("<?xml"));
    // The atomic write leaves nothing else behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The oracle's "write" command creates a package with known values, which our reader must decode
// with the right types.
TEST(SharingPackageFileTest, PlistlibPackageIsReadByUs) {
    hvtest::TempDir dir;
    const std::string path = dir / "Python.sharingpackage";
    ASSERT_EQ(hvtest::runCommand(pkgtest::oracle() + " write " + hvtest::shellQuoted(path)).status, 0);

    HVError error;
    const Plist package = HVSharingPackageFile::read(path, &error);
    using F = HVSharingPackageFile;
    EXPECT_EQ(F::stringValue(package, kPackageNameKey), "Python Package ü");
    EXPECT_EQ(F::stringValue(package, kPackageSmartCopyKey), "Last 3 Months");
    // ASSERT rather than EXPECT, so the dereference on the next line never runs on a null result.
    ASSERT_TRUE(package.get(kPackageShouldAddiOSDatabaseKey));
    EXPECT_TRUE(package.get(kPackageShouldAddiOSDatabaseKey)->isBool());
    // The value is stored as a real boolean false, so flagValue returns false rather than treating
    // the key's presence as true.
    EXPECT_FALSE(F::flagValue(package, kPackageShouldAddiOSDatabaseKey));
    EXPECT_EQ(F::stringValue(package, kPackageTargetRootSmartDirKey), "Books");

    const auto entries = F::fileEntries(package);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(F::flagValue(*entries[0], kFileiOSDatabaseKey));
    EXPECT_TRUE(F::isDatabaseEntry(*entries[0]));
    EXPECT_EQ(F::dateValue(*entries[0], kFileModificationDateKey), dateAt(1300000000));
    EXPECT_EQ(F::integerValue(*entries[1], kFileSizeKey), 5000000000);
    // 946684799 is one second before the 2000-01-01 instant used in the first test. This checks
    // second-level precision on read.
    EXPECT_EQ(F::dateValue(*entries[1], kFileModificationDateKey), dateAt(946684799));
    EXPECT_EQ(F::dateValue(*entries[1], kFileReleaseDateKey), dateAt(1262304000));
    EXPECT_TRUE(F::flagValue(*entries[1], kFileShouldiOSSyncKey));
    EXPECT_EQ(F::stringValue(*entries[1], kFileNameKey), "Books/Big & <odd> name.m4v");
    EXPECT_EQ(F::stringValue(*entries[1], kFileHashKey), std::string(64, '0'));

    // The expected value of the unknown "extra" key: arrays nested in arrays plus a dictionary.
    // Read keeps keys it does not know, with their structure intact.
    const Plist nested = Plist::array({Plist::array({Plist(1), Plist(2), Plist::array({Plist(3)})}),
                                       Plist::dict({{"nested", Plist::array({Plist(true), Plist(false)})}})});
    ASSERT_TRUE(entries[1]->get("extra"));
    EXPECT_EQ(*entries[1]->get("extra"), nested);

    // Written back by us, plistlib reads the same values.
    const std::string again = dir / "Again.sharingpackage";
    // Writing the parsed package and comparing the two oracle dumps proves that read-then-write
    // loses no value, including the unknown "extra" key.
    ASSERT_TRUE(F::write(again, package));
    EXPECT_EQ(hvtest::runCommand(pkgtest::oracle() + " dump " + hvtest::shellQuoted(again)).output,
              hvtest::runCommand(pkgtest::oracle() + " dump " + hvtest::shellQuoted(path)).output);
}

// normalizedEntry is the per-row filter applied on write. Each case pairs an editor row with what
// must be stored.
TEST(SharingPackageFileTest, PresenceRulesOnWrite) {
    struct Case {
        const char* what;
        Plist row;
        Plist written;
    };
    // A flag that is not a boolean, even a string like "YES", is dropped rather than converted.
    const Case cases[] = {
        {"flags false are left out", entry({{kFileShouldiOSSyncKey, false}, {kFileiOSDatabaseKey, false}}),
         Plist::dict()},
        {"flags true stay", entry({{kFileShouldiOSSyncKey, true}, {kFileiOSDatabaseKey, true}}),
         entry({{kFileiOSDatabaseKey, true}, {kFileShouldiOSSyncKey, true}})},
        {"a flag of another type is dropped", entry({{kFileShouldiOSSyncKey, "YES"}}), Plist::dict()},
        {"relativePath never", entry({{kFileRelativePathKey, "a/b"}, {kFileNameKey, "a/b"}}),
         entry({{kFileNameKey, "a/b"}})},
    };
    for (const auto& c : cases) EXPECT_EQ(HVSharingPackageFile::normalizedEntry(c.row), c.written) << c.what;

    // makePackage adds no target key at all when given an empty target.
    EXPECT_EQ(HVSharingPackageFile::makePackage("n", "All", false, "", {}).get(kPackageTargetRootSmartDirKey), nullptr);
    Plist withEmptyTarget = HVSharingPackageFile::makePackage("n", "All", false, "", {});
    withEmptyTarget.set(kPackageTargetRootSmartDirKey, "");
    // An empty target set directly on the package is still removed by normalizedPackage, so an
    // empty string never reaches the file.
    EXPECT_EQ(HVSharingPackageFile::normalizedPackage(withEmptyTarget).get(kPackageTargetRootSmartDirKey), nullptr);
    EXPECT_EQ(HVSharingPackageFile::normalizedPackage(HVSharingPackageFile::makePackage("n", "All", false, "Books", {}))
                  .get(kPackageTargetRootSmartDirKey)
                  ->stringValue(),
              "Books");
}

// Every hostile input must read as a dictionary without crashing or hanging. The table gives how
// many file entries and root keys survive.
TEST(SharingPackageFileTest, HostilePackagesReadAsEmptyOrPartly) {
    std::string deep;
    // 100000 unclosed array openings probe the parser's nesting limit.
    for (int i = 0; i < 100000; ++i) deep += "<array>";
    const std::string plistStart = kXMLHead + "<plist version=\"1.0\">";
    struct Case {
        const char* what;
        std::string content;
        size_t entries;
        // A zero default means the whole file was rejected. A value of 1 means the root dictionary
        // was kept with only its "files" key.
        size_t rootKeys = 0;
    };
    // Only "files without dictionaries" keeps an entry: the single dict element, while the string,
    // integer and array elements are skipped. Both entity cases must be rejected outright rather
    // than expanded.
    const Case cases[] = {
        {"empty file", "", 0},
        {"not a property list", "hello, world", 0},
        {"truncated", plistStart + "<dict><key>files</key><array><dict><key>fileName</key>", 0},
        {"root is an array", plistStart + "<array><dict/></array></plist>", 0},
        {"root is a string", plistStart + "<string>files</string></plist>", 0},
        {"files is not an array", plistStart + "<dict><key>files</key><string>x</string></dict></plist>", 0, 1},
        {"files without dictionaries",
         plistStart + "<dict><key>files</key><array><string>a</string><integer>1</integer><dict/><array/></array>"
                      "</dict></plist>",
         1, 1},
        {"nesting bomb", plistStart + "<dict><key>files</key>" + deep, 0},
        {"binary garbage", std::string("bplist00\xff\xff\xff\xff\x00\x01\x02", 15), 0},
        {"entity bomb",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n<!ENTITY a \"aaaaaaaaaaaaaaaa\">\n"
         "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n"
         "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">\n]>\n"
         "<plist version=\"1.0\"><dict><key>name</key><string>&d;&d;&d;&d;</string><key>files</key><array><dict/>"
         "</array></dict></plist>",
         0},
        {"external entity",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n"
         "<plist version=\"1.0\"><dict><key>name</key><string>&x;</string><key>files</key><array><dict/></array>"
         "</dict></plist>",
         0},
    };
    hvtest::TempDir dir;
    for (const auto& c : cases) {
        // The same path is reused, and writeFile replaces the previous case's content each time.
        const std::string path = dir / "hostile.sharingpackage";
        writeFile(path, c.content);
        HVError error;
        const Plist package = HVSharingPackageFile::read(path, &error);
        EXPECT_TRUE(package.isDict()) << c.what;
        EXPECT_EQ(HVSharingPackageFile::fileEntries(package).size(), c.entries) << c.what;
        // package.size() counts root keys, so a rejected file must leave no key at all.
        EXPECT_EQ(package.size(), c.rootKeys) << c.what;
        // The name must not contain "root:", the text that opens a typical /etc/passwd. This
        // checks that the external entity's file content never ends up in the name.
        EXPECT_EQ(HVSharingPackageFile::stringValue(package, kPackageNameKey).value_or("").find("root:"),
                  std::string::npos)
            << c.what;
    }

    // libplist aborts on binary dictionary keys with a NUL (ASCII and UTF-16 forms): refused before it sees them.
    for (const char* key : {"file\\0Name", "\\u00fc\\0"}) {
        const std::string path = dir / "nul-key.sharingpackage";
        // plistlib writes a binary package whose entry key contains a NUL. The backslash escapes
        // are interpreted by Python, so the key holds a real NUL byte.
        ASSERT_EQ(hvtest::runCommand(
                      std::string("python3 -c 'import plistlib,sys; open(sys.argv[1],\"wb\").write(plistlib.dumps("
                                  "{\"files\": [{\"") +
                      key + "\": 1}]}, fmt=plistlib.FMT_BINARY))' " + hvtest::shellQuoted(path))
                      .status,
                  0);
        HVError error;
        EXPECT_EQ(HVSharingPackageFile::read(path, &error).size(), 0u) << key;
        EXPECT_EQ(error.description, "property list has a key with a NUL character") << key;
    }

    // Missing, too large, and a folder: empty, with the reason.
    HVError error;
    // A missing file reads as empty and reports errno ENOENT in error.code.
    EXPECT_EQ(HVSharingPackageFile::read(dir / "missing.sharingpackage", &error).size(), 0u);
    EXPECT_EQ(error.code, ENOENT);
    const std::string huge = dir / "huge.sharingpackage";
    writeFile(huge, plistStart);
    // truncate extends the file to one byte over kMaxFileBytes without writing data, so the size
    // limit must be checked before the content is parsed.
    ASSERT_EQ(::truncate(huge.c_str(), HVSharingPackageFile::kMaxFileBytes + 1), 0);
    EXPECT_EQ(HVSharingPackageFile::read(huge, &error).size(), 0u);
    EXPECT_EQ(error.code, EFBIG);
    // A directory path is refused with EISDIR.
    EXPECT_EQ(HVSharingPackageFile::read(dir.path(), &error).size(), 0u);
    EXPECT_EQ(error.code, EISDIR);
    // A FIFO posing as a package would block a plain read forever.
    const std::string fifo = dir / "fifo.sharingpackage";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(HVSharingPackageFile::read(fifo, &error).size(), 0u);
    // A FIFO is refused with EINVAL instead of being opened for reading.
    EXPECT_EQ(error.code, EINVAL);
}

// localPathForEntry resolves under the home directory, so these tests run with the TempHome
// fixture and compare against its at() paths.
class SharingPackageFileHomeTest : public hvtest::TempHome {};

TEST_F(SharingPackageFileHomeTest, WrongTypesAreAbsentAndUnsafeNamesRefused) {
    // Every value in the first entry has the wrong type: an integer name, a string size, data for
    // the hash, a string date and a string flag.
    const std::string text = kXMLHead +
                             "<plist version=\"1.0\"><dict><key>files</key><array>"
                             "<dict><key>fileName</key><integer>7</integer><key>fileSize</key><string>12</string>"
                             "<key>hash</key><data>AAAA</data><key>fileModificationDate</key><string>2011</string>"
                             "<key>iOSDatabase</key><string>YES</string></dict>"
                             "<dict><key>fileName</key><string>../../etc/passwd</string></dict>"
                             "<dict><key>fileName</key><string>/etc/passwd</string></dict>"
                             "<dict><key>fileName</key><string>Databases/../../x.halvena</string></dict>"
                             "<dict><key>fileName</key><string>Books/ok.m4v</string></dict>"
                             "</array></dict></plist>";
    const Plist package = HVSharingPackageFile::fromBytes(text);
    const auto entries = HVSharingPackageFile::fileEntries(package);
    // All five dictionaries count as entries despite bad values; names are only checked later, in
    // localPathForEntry.
    ASSERT_EQ(entries.size(), 5u);
    using F = HVSharingPackageFile;
    EXPECT_EQ(F::stringValue(*entries[0], kFileNameKey), std::nullopt);
    EXPECT_EQ(F::integerValue(*entries[0], kFileSizeKey), std::nullopt);
    EXPECT_EQ(F::stringValue(*entries[0], kFileHashKey), std::nullopt);
    EXPECT_EQ(F::dateValue(*entries[0], kFileModificationDateKey), std::nullopt);
    EXPECT_FALSE(F::flagValue(*entries[0], kFileiOSDatabaseKey));

    // These are the expected messages for entries 0 to 3, in order. Entry 0 has "no file name"
    // because its integer name reads as absent.
    const std::vector<std::string> refusals = {
        "The entry has no file name.",
        "Refusing unsafe file name \"../../etc/passwd\": it has a \"..\" component",
        "Refusing unsafe file name \"/etc/passwd\": it is an absolute path",
        "Refusing unsafe file name \"Databases/../../x.halvena\": it has a \"..\" component",
    };
    for (size_t i = 0; i < refusals.size(); ++i) {
        HVError error;
        EXPECT_EQ(F::localPathForEntry(*entries[i], &error), std::nullopt) << i;
        EXPECT_EQ(error.description, refusals[i]);
    }
    // A Books/ name maps under Halvena/Media, while a Databases/ name maps under
    // Halvena/Databases.
    EXPECT_EQ(F::localPathForEntry(*entries[4]), at("Halvena/Media/Books/ok.m4v"));
    EXPECT_EQ(F::localPathForEntry(entry({{kFileNameKey, "Databases/Main.halvena"}})),
              at("Halvena/Databases/Main.halvena"));
}

// Stress test with a 32 MiB name string and 100000 entries, which must all be parsed without
// truncation.
TEST(SharingPackageFileTest, HundredThousandEntriesAndHugeStrings) {
    const std::string huge(32 * 1024 * 1024, 'x');
    std::string text =
        kXMLHead + "<plist version=\"1.0\"><dict><key>name</key><string>" + huge + "</string><key>files</key><array>";
    for (int i = 0; i < 100000; ++i) {
        text += "<dict><key>fileName</key><string>Books/f" + std::to_string(i) +
                ".m4v</string><key>fileSize</key><integer>" + std::to_string(i) + "</integer></dict>";
    }
    text += "</array></dict></plist>";
    const Plist package = HVSharingPackageFile::fromBytes(text);
    const auto entries = HVSharingPackageFile::fileEntries(package);
    ASSERT_EQ(entries.size(), 100000u);
    // The last entry's size of 99999 confirms that entries keep their file order and none are
    // lost.
    EXPECT_EQ(HVSharingPackageFile::integerValue(*entries.back(), kFileSizeKey), 99999);
    // The huge name is returned whole, not cut off.
    EXPECT_EQ(HVSharingPackageFile::stringValue(package, kPackageNameKey), huge);
    // A huge name is refused by the path check, not truncated into something else.
    EXPECT_TRUE(HVSafePath::refusalReason(huge));
}
