/*
 * Checks the text, path, file, calendar and folder helpers that the rest of the program relies on,
 * mostly as tables of input and expected output run in a loop. Each row streams its input into the
 * failure message, so a broken row names itself. Tests that touch the disk work inside an
 * hvtest::TempDir. The release filter test installs a ManualClock as the shared clock and must
 * clear it again before that clock goes out of scope.
 */
#include "TestSupport.h"
#include "core/HVDesktopUtil.h"
#include "core/HVText.h"
#include "core/HVUtil.h"
#include "core/KDUtility.h"

#include "core/Clock.h"

#include <sys/stat.h>

#include <bit>
#include <cstdio>
#include <filesystem>
#include <vector>

using namespace hv;
using hvtest::readFile;
using hvtest::writeFile;
namespace fs = std::filesystem;

// Sizes are floats, and each step up divides by 1024 with GB as the top unit, so 3 * 1024^4 bytes
// reads 3072.0 GB rather than moving to a larger unit. 1048575 bytes is just under 1024 KB, so it
// stays at the KB level and only rounds to 1024.0 when printed.
TEST(HVUtilTest, FileSizeTexts) {
    const std::pair<float, const char*> cases[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741824.0f, "1.0 GB"},
        {5.5f * 1073741824.0f, "5.5 GB"},
        {1099511627776.0f * 3, "3072.0 GB"},
    };
    for (const auto& [size, text] : cases) EXPECT_EQ(HVUtil::stringFromFileSize(size), text) << size;
    // Rounded as printf rounds, halfway cases and odd values included, whatever makes the text.
    const auto printed = [](float size) {
        char buffer[64];
        // One format per level: bytes show no decimals, and the larger units show one.
        const char* unit[] = {"%1.0f bytes", "%1.1f KB", "%1.1f MB", "%1.1f GB"};
        int level = 0;
        float value = size;
        // Written as !(value < 1024) so that a NaN would also climb to the GB cap instead of
        // stopping at bytes.
        while (level < 3 && !(value < 1024.0f)) {
            // Multiplying by 1/1024, an exact power of two, gives exactly the float that a
            // division by 1024 would.
            value = value * (1.0f / 1024.0f);
            ++level;
        }
        // snprintf takes a double, so the float is widened first. Halfway values such as 0.5 and
        // 2.5 round however the C library rounds them, and the test only demands that the helper
        // agrees.
        std::snprintf(buffer, sizeof buffer, unit[level], static_cast<double>(value));
        return std::string(buffer);
    };
    // Hand-picked edges: halves for rounding ties, KB values near a one-decimal tie, a negative
    // and a negative zero that stay at the bytes level, and a value far past the GB level.
    std::vector<float> sizes = {0.5f, 1.5f, 2.5f, 1023.5f, 1075.2f, 1126.4f, 1177.6f, -3.0f, -0.0f, 5e30f};
    // Walks a span of raw bit patterns reinterpreted as floats with std::bit_cast, adding
    // thousands of values that no hand-picked list would include.
    for (std::uint32_t bits = 0x3f000000; bits < 0x7f000000; bits += 0x10001)
        sizes.push_back(std::bit_cast<float>(bits));
    // Whole byte counts across the bytes and KB levels, every seventh one below 300000.
    for (int n = 0; n < 300000; n += 7) sizes.push_back(static_cast<float>(n));
    // ASSERT stops at the first mismatch, so one wrong rounding rule does not flood the output
    // with thousands of failures.
    for (const float size : sizes) ASSERT_EQ(HVUtil::stringFromFileSize(size), printed(size)) << size;
}

// Trailing slashes are ignored before the last name is taken, so "/a/b/" and "a/b//" both give
// "b". A path made only of slashes, or an empty path, gives an empty string.
TEST(HVUtilTest, LastPathComponent) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"/", ""},
        {"//", ""},
        {"name", "name"},
        {"a/b", "b"},
        {"/a/b", "b"},
        {"/a/b/", "b"},
        {"a/b//", "b"},
        {"/top", "top"},
        {"top/", "top"},
        {"a/.hidden", ".hidden"},
        {"a b/c d.m4v", "c d.m4v"},
    };
    for (const auto& [path, last] : cases) EXPECT_EQ(HVUtil::lastPathComponent(path), last) << path;
}

// Unreserved characters (letters, digits, - . _ ~) always pass through, and the second argument
// adds more characters to keep. Everything else, '%' included, becomes %XX in upper-case hex byte
// by byte, so the two bytes of a UTF-8 letter become two escapes.
TEST(HVTextTest, PercentEscapedKeepsUnreservedAndTheGivenCharacters) {
    const std::string subDelims = "!$&'()*+,;=:@";
    const struct {
        std::string text, kept, escaped;
    } cases[] = {
        {"", "/", ""},
        {"AZaz09-._~", "", "AZaz09-._~"},
        {"a/b c", "/", "a/b%20c"},
        {"a/b c", "", "a%2Fb%20c"},
        {"100%?#", "/", "100%25%3F%23"},
        {"\xc3\xa9\x7f\xff", "", "%C3%A9%7F%FF"},
        {std::string("a\0b", 3), "/", "a%00b"},
        {subDelims, subDelims, subDelims},
        {subDelims, "/", "%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40"},
        {"/x y/" + subDelims, "/" + subDelims, "/x%20y/" + subDelims},
    };
    // The std::string("a\0b", 3) row needs its explicit length, because a plain literal would stop
    // at the NUL and never test its %00 escape. The sub-delimiters are escaped whenever they are
    // not in the kept set.
    for (const auto& c : cases) EXPECT_EQ(HVText::percentEscaped(c.text, c.kept), c.escaped) << c.text << " " << c.kept;
}

TEST(HVTextTest, ASCIICaseOnlyFoldsAToZ) {
    // The neighbours of A-Z and a-z ("@[`{") and bytes of UTF-8 stay as they are.
    const struct {
        std::string text, lowered;
    } cases[] = {
        {"", ""},
        {"Content-Length", "content-length"},
        {"@AZ[`az{", "@az[`az{"},
        {"\xc3\x89T\xc3\xa9", "\xc3\x89t\xc3\xa9"},
    };
    // Each row checks both directions: lowering gives the expected text, and the original compares
    // equal to it when case is ignored.
    for (const auto& c : cases) {
        EXPECT_EQ(HVText::asciiLowercased(c.text), c.lowered) << c.text;
        EXPECT_TRUE(HVText::equalsIgnoringASCIICase(c.text, c.lowered)) << c.text;
    }
    // Each pair below differs only in the bit that separates upper from lower case in A-Z, but
    // none of them are ASCII letters, so only a fold limited to A-Z keeps them apart. The last
    // pair shows that texts of different lengths are never equal.
    EXPECT_FALSE(HVText::equalsIgnoringASCIICase("@", "`"));
    EXPECT_FALSE(HVText::equalsIgnoringASCIICase("[", "{"));
    EXPECT_FALSE(HVText::equalsIgnoringASCIICase("\xc3\x89", "\xc3\xa9"));
    EXPECT_FALSE(HVText::equalsIgnoringASCIICase("chunked", "chunk"));
}

// A visible hour forces minutes and seconds to show, even as zeros: 3600 gives 1 h 0 m 0 s, and
// 90000 gives 25 h because hours never roll into days. Without hours, zero seconds are dropped, so
// 120 gives 2 m. Fractions are cut rather than rounded (59.9 gives 59 s), and negatives read 0 s.
// With a threshold of 10, the leftover 5 s of 65 disappear, and so does a whole 5 s.
TEST(HVUtilTest, DurationTexts) {
    struct Case {
        double seconds;
        double threshold;
        const char* text;
    };
    const Case cases[] = {
        {3725, 0, "1 h 2 m 5 s"}, {120, 0, "2 m"}, {65, 0, "1 m 5 s"},       {0, 0, "0 s"},
        {59, 0, "59 s"},          {60, 0, "1 m"},  {3600, 0, "1 h 0 m 0 s"}, {90000, 0, "25 h 0 m 0 s"},
        {65, 10, "1 m"},          {5, 10, "0 s"},  {59.9, 0, "59 s"},        {-5, 0, "0 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(HVUtil::niceiOSStringFromTime(c.seconds, c.threshold), c.text) << c.seconds;
}

// Copying over a longer file must leave no tail of the old contents, and a target inside folders
// that do not exist yet gets those folders created.
TEST(HVUtilTest, CopyFileReplacesAndCreatesFolders) {
    hvtest::TempDir dir;
    writeFile(dir / "src.txt", "new contents");
    writeFile(dir / "old.txt", "old contents that are longer");
    EXPECT_TRUE(HVUtil::copyFile(dir / "src.txt", dir / "old.txt"));
    EXPECT_EQ(readFile(dir / "old.txt"), "new contents");
    EXPECT_TRUE(HVUtil::copyFile(dir / "src.txt", dir / "a/b/c/new.txt"));
    EXPECT_EQ(readFile(dir / "a/b/c/new.txt"), "new contents");
    // No stray temporary files are left beside the targets.
    size_t entries = 0;
    // Only names beginning with a dot are counted, and only in the top folder; the folders created
    // for a/b/c are not searched.
    for (auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename().string()[0] == '.';
    EXPECT_EQ(entries, 0u);
}

// Every failing call must leave the existing target exactly as it was. The calls with an empty
// path also log a warning, which LogCapture collects.
TEST(HVUtilTest, CopyFileFailuresLeaveTargetIntact) {
    hvtest::TempDir dir;
    writeFile(dir / "target.txt", "keep me");
    hvtest::LogCapture log;
    EXPECT_FALSE(HVUtil::copyFile("", dir / "target.txt"));
    EXPECT_FALSE(HVUtil::copyFile(dir / "target.txt", ""));
    EXPECT_TRUE(log.contains("HVUtil: copyFile: WARNING: sourceFileName:"));
    // A missing source fails without touching the old target.
    EXPECT_FALSE(HVUtil::copyFile(dir / "missing.txt", dir / "target.txt"));
    EXPECT_EQ(readFile(dir / "target.txt"), "keep me");
    // A source that cannot be copied part-way (a pipe) leaves the old target whole.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(HVUtil::copyFile(dir / "pipe", dir / "target.txt"));
    EXPECT_EQ(readFile(dir / "target.txt"), "keep me");
    // An unreadable source fails the same way (root reads everything, so only check as a user).
    if (::geteuid() != 0) {
        writeFile(dir / "secret.txt", "x");
        ::chmod((dir / "secret.txt").c_str(), 0);
        EXPECT_FALSE(HVUtil::copyFile(dir / "secret.txt", dir / "target.txt"));
        EXPECT_EQ(readFile(dir / "target.txt"), "keep me");
    }
}

// The destination folder is replaced, not merged: a file that was only in the old destination is
// gone afterwards.
TEST(HVUtilTest, CopyFolderOverFolder) {
    hvtest::TempDir dir;
    writeFile(dir / "src/one.txt", "1");
    writeFile(dir / "dst/old.txt", "old");
    EXPECT_TRUE(HVUtil::copyFile(dir / "src", dir / "dst"));
    EXPECT_TRUE(fs::exists(dir / "dst/one.txt"));
    EXPECT_FALSE(fs::exists(dir / "dst/old.txt"));
}

TEST(HVUtilTest, RemoveFileIfExists) {
    hvtest::TempDir dir;
    writeFile(dir / "x", "1");
    HVUtil::removeFileIfExists(dir / "x");
    EXPECT_FALSE(fs::exists(dir / "x"));
    HVUtil::removeFileIfExists(dir / "x");  // absent: nothing happens
}

// Truncating removes trailing whitespace only, while trimming removes it from both ends. Both
// treat Unicode spaces such as no-break space and line separator as whitespace, and a non-ASCII
// letter such as é is kept.
TEST(KDCategoriesTest, Whitespace) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        // input, truncated, trimmed
        {"  a b  ", "  a b", "a b"},
        {"\t\n x\r\n", "\t\n x", "x"},
        {"   ", "", ""},
        {"", "", ""},
        {"\xC2\xA0name\xE2\x80\xA8", "\xC2\xA0name", "name"},  // no-break space, line separator
        {"caf\xC3\xA9 ", "caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& [in, truncated, trimmed] : cases) {
        EXPECT_EQ(KDCategories::stringByTruncatingWhiteSpace(in), truncated);
        EXPECT_EQ(KDCategories::stringByTrimmingWhitespace(in), trimmed);
    }
}

// Labels are read back from a path or from a file URL, whose %20 is decoded. A file without a
// label, a missing file and a URL with another scheme all read 0.
TEST(KDUtilityTest, FinderLabel) {
    hvtest::TempDir dir;
    writeFile(dir / "plain.m4v", "x");
    writeFile(dir / "with space.m4v", "x");
    EXPECT_EQ(KDUtility::finderLabelForURL("file://" + (dir / "plain.m4v")), 0);
    // setFinderLabelForPath returns false where the file system cannot store the label, and the
    // rest of the test is then skipped rather than failed.
    if (!KDUtility::setFinderLabelForPath(dir / "with space.m4v", 6)) GTEST_SKIP() << "no user xattrs on this fs";
    EXPECT_EQ(KDUtility::finderLabelForURL("file://" + dir.path() + "/with%20space.m4v"), 6);
    EXPECT_EQ(KDUtility::finderLabelForPath(dir / "with space.m4v"), 6);
    EXPECT_EQ(KDUtility::finderLabelForURL("http://host" + dir.path() + "/with%20space.m4v"), 0);
    EXPECT_EQ(KDUtility::finderLabelForURL("file://" + (dir / "missing")), 0);
}

// Each call creates the file as well as naming it, so two calls must give different names and both
// files must exist and be empty. The name is a fixed prefix followed by six more characters, and
// the test removes both files itself.
TEST(HVAdditionsTest, NewTmpFilePathIsUniqueAndEmpty) {
    const std::string a = HVAdditions::newTmpFilePath();
    const std::string b = HVAdditions::newTmpFilePath();
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    EXPECT_TRUE(fs::is_regular_file(a));
    EXPECT_EQ(fs::file_size(a), 0u);
    const std::string name = fs::path(a).filename().string();
    EXPECT_TRUE(name.starts_with("org.halvena.Halvena."));
    EXPECT_EQ(name.size(), std::string("org.halvena.Halvena.").size() + 6);
    fs::remove(a);
    fs::remove(b);
}

namespace {
// Noon keeps the time point hours away from midnight, so a daylight-saving shift cannot move it
// onto a neighbouring day. tm_isdst = -1 lets mktime decide whether daylight saving applies.
std::chrono::system_clock::time_point localNoon(int y, int m, int d) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}
// Like localNoon but with a chosen hour and minute, for cases that must sit close to midnight.
std::chrono::system_clock::time_point localTime(int y, int m, int d, int h, int min) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = min;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}
}  // namespace

// Days are counted between local calendar dates, not as whole 24-hour spans. Two minutes across
// midnight make 1, a later start gives a negative count, and the leap year 2024 gives 366.
TEST(CalendarTest, CountsCalendarDaysNotPeriods) {
    // 23:59 to 00:01 the next day is one calendar day.
    EXPECT_EQ(NSCalendar_Categories::daysWithinEraFromDate(localTime(2026, 3, 1, 23, 59), localTime(2026, 3, 2, 0, 1)),
              1);
    EXPECT_EQ(NSCalendar_Categories::daysWithinEraFromDate(localNoon(2026, 3, 2), localNoon(2026, 3, 1)), -1);
    EXPECT_EQ(NSCalendar_Categories::daysWithinEraFromDate(localNoon(2024, 1, 1), localNoon(2025, 1, 1)), 366);
}

// The shared clock is pinned to noon on a fixed day so that "now" cannot move during the table.
// Each criterion keeps its last day and drops the next one: 90 and 91 for three months, 365 and
// 366 for a year. All and any unknown text keep everything, a date in the future passes, and a
// missing date passes only with All.
TEST(ReleaseFilterTest, CriteriaTable) {
    ManualClock clock;
    clock.setWallTime(localNoon(2026, 12, 12));
    Clock::setShared(&clock);
    // Steps of 24 hours back from noon stay near noon even across a daylight-saving change, so
    // each offset lands on the intended calendar day.
    const auto daysAgo = [](int days) { return localNoon(2026, 12, 12) - std::chrono::hours(24 * days); };
    struct Case {
        const char* criterion;
        int days;
        bool expected;
    };
    const Case cases[] = {
        {"Last 3 Months", 90, true},    {"Last 3 Months", 91, false}, {"Last 9 Months", 270, true},
        {"Last 9 Months", 271, false},  {"Last Year", 365, true},     {"Last Year", 366, false},
        {"Last 2 Years", 730, true},    {"Last 2 Years", 731, false}, {"All", 5000, true},
        {"Something else", 5000, true}, {"Last 3 Months", -30, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HVDesktopUtil::shouldSyncTitle("t", daysAgo(c.days), c.criterion), c.expected)
            << c.criterion << " " << c.days;
    }
    EXPECT_TRUE(HVDesktopUtil::shouldSyncTitle("t", std::nullopt, "All"));
    EXPECT_FALSE(HVDesktopUtil::shouldSyncTitle("t", std::nullopt, "Last Year"));
    // The pointer must be cleared before the local ManualClock is destroyed. EXPECT failures do
    // not return early, so this line is reached even when a row fails.
    Clock::setShared(nullptr);
}

// The drive pages' pickers open in the last used folder while it is there, else on
// the first drive mounted below a drive folder, else at home.
TEST(DrivePickerTest, StartsAtTheLastFolderThenADriveThenHome) {
    hvtest::TempDir dir;
    const std::string media = dir / "media", runMedia = dir / "run-media-ann", home = dir / "home";
    // The cdrom folder exists but appears in no mount table, so it never counts as a drive.
    for (const std::string& folder :
         {media + "/ann/USB STICK", media + "/cdrom", runMedia + "/CARD", home, dir.path() + "/Last Used"}) {
        std::filesystem::create_directories(folder);
    }
    const std::vector<std::string> roots{media, runMedia};
    // Laid out like the mount table: device, mount point, type, options. A space in a mount point
    // is written as the octal escape \040 and must be decoded to match the real folder "USB
    // STICK".
    const std::string table =
        "sysfs /sys sysfs rw 0 0\n"
        "/dev/sda1 / ext4 rw 0 0\n"
        "/dev/sdb1 " +
        media +
        "/ann/USB\\040STICK vfat rw 0 0\n"
        "/dev/sdc1 " +
        runMedia + "/CARD exfat rw 0 0\n";
    // A table whose only drive is below the second root.
    const std::string onlyCard = "/dev/sda1 / ext4 rw 0 0\n/dev/sdc1 " + runMedia + "/CARD exfat rw 0 0\n";
    struct Case {
        const char* what;
        std::string lastUsed, mounts, expected;
    };
    // A last folder given as a file URL is decoded and returned with its trailing slash. One that
    // no longer exists, or a relative one, is passed over. The root filesystem and sysfs lines lie
    // below neither root and are never picked.
    const Case cases[] = {
        {"the last used folder, as a file URL", "file://" + dir.path() + "/Last%20Used/", table,
         dir.path() + "/Last Used/"},
        {"the last used folder, as a path", dir.path() + "/Last Used", table, dir.path() + "/Last Used"},
        {"a last folder that is gone: the first drive", "file://" + dir.path() + "/Gone/", table,
         media + "/ann/USB STICK"},
        {"no last folder: the first drive", "", table, media + "/ann/USB STICK"},
        {"a drive below /run/media/$USER", "", onlyCard, runMedia + "/CARD"},
        {"an empty mount folder is no drive", "", "/dev/sda1 / ext4 rw 0 0\n", home},
        {"a mount point gone since", "", "/dev/sdd1 " + media + "/gone vfat rw 0 0\n", home},
        {"a relative last folder", "Last Used", "", home},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HVDesktopUtil::drivePickerStartFolder(c.lastUsed, c.mounts, roots, home), c.expected) << c.what;
    }
}
