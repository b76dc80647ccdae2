/*
 * Tests how package entries are built from files under a temporary home. buildFileDictionary makes
 * one entry per file with a relative name, size, modification date, SHA-256 digest, title and
 * release date, and may reuse a digest from a cached entry. SetUp creates the app's folders and
 * uses ffmpeg to make a short H.264 movie carrying a title and a year, then fixes its modification
 * time so cache rows can match it. Other tests cover package read-back hitting the cache, missing
 * files, FIFOs and databases, ordered and cancellable batch builds, and finding a database in a
 * package.
 */
#include "PackageTestSupport.h"
#include "TestSupport.h"
#include "core/HVAppSettings.h"
#include "core/HVDesktopUtil.h"
#include "packages/HVDesktopUtil+Packages.h"
#include "packages/HVFileDigest.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVPackageEntryBuilder.h"
#include "packages/HVSharingPackageFile.h"

#include <ctime>
#include <filesystem>
#include <set>

using namespace hv;
using hvtest::writeFile;
using pkgtest::dateAt;
namespace fs = std::filesystem;
using F = HVSharingPackageFile;

namespace {
// A fixed epoch second used as the movie's modification time. SetUp adds a half-second fraction on
// top of it.
constexpr std::int64_t kMovieTime = 1300000000;

// The digest as coreutils computes it.
std::string sha256sum(const std::string& path) {
    // The first 64 characters of sha256sum's output are the hex digest.
    return hvtest::runCommand("sha256sum " + hvtest::shellQuoted(path)).output.substr(0, 64);
}

// mktime reads tm as local time, and tm_isdst = -1 lets it pick daylight saving itself. The result
// is local midnight of that day, floored to the Plist date resolution.
Plist::Date localMidnight(int year, int month, int day) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = -1;
    return std::chrono::floor<Plist::Date::duration>(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

// Builds a cache or entry dictionary holding only the keys given, so each case can leave out
// exactly what it tests.
Plist row(std::initializer_list<std::pair<std::string, Plist>> values) {
    Plist e = Plist::dict();
    for (const auto& [k, v] : values) e.set(k, v);
    return e;
}
}  // namespace

class EntryBuilderTest : public hvtest::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        // This runs after TempHome::SetUp so the app folders are created inside the temporary
        // home.
        HVAppSettings::checkDiskStructure();
        movie_ = at("Halvena/Media/Books/Movie.m4v");
        fs::create_directories(fs::path(movie_).parent_path());
        // 2>&1 folds ffmpeg's errors into output, which the assertion prints if the encode fails.
        const auto made = hvtest::runCommand(
            "ffmpeg -v error -y -f lavfi -i color=c=black:s=16x16:d=0.2 -c:v libx264 "
            "-metadata title='Movie Title' -metadata date=2011 " +
            hvtest::shellQuoted(movie_) + " 2>&1");
        ASSERT_EQ(made.status, 0) << made.output;
        // The half-second fraction lets tests show that entries record the date as
        // dateAt(kMovieTime), without the fraction.
        pkgtest::setModified(movie_, kMovieTime, 500000000);
    }
    std::string movie_;
};

TEST_F(EntryBuilderTest, FreshEntryFromFileAndMetadata) {
    hvtest::LogCapture log;
    const Plist cache = row({{kFileTitleKey, "Cached title"}});
    // This cache has no date or size, so the digest is computed, which the log check below
    // confirms, and the file's metadata is read.
    const Plist entry = HVDesktopUtil::buildFileDictionary(movie_, &cache);
    EXPECT_EQ(F::stringValue(entry, kFileNameKey), "Books/Movie.m4v");
    EXPECT_EQ(F::integerValue(entry, kFileSizeKey), static_cast<std::int64_t>(fs::file_size(movie_)));
    EXPECT_EQ(F::dateValue(entry, kFileModificationDateKey), dateAt(kMovieTime));
    EXPECT_EQ(F::stringValue(entry, kFileHashKey), sha256sum(movie_));
    // The metadata title replaces the cached one; the year becomes the release date.
    EXPECT_EQ(F::stringValue(entry, kFileTitleKey), "Movie Title");
    // A year-only metadata date becomes January 1 at local midnight.
    EXPECT_EQ(F::dateValue(entry, kFileReleaseDateKey), localMidnight(2011, 1, 1));
    // An ordinary media file gets neither iOS key.
    EXPECT_EQ(entry.get(kFileShouldiOSSyncKey), nullptr);
    EXPECT_EQ(entry.get(kFileiOSDatabaseKey), nullptr);
    EXPECT_TRUE(log.contains("buildFileDictionary: generating hash"));

    // A release date in the cache wins over the metadata's.
    const Plist dated = row({{kFileReleaseDateKey, Plist(dateAt(1000000000))}});
    EXPECT_EQ(F::dateValue(HVDesktopUtil::buildFileDictionary(movie_, &dated), kFileReleaseDateKey),
              dateAt(1000000000));
}

TEST_F(EntryBuilderTest, DigestCache) {
    struct Case {
        const char* what;
        Plist cache;
        std::string hash;  // "" = the file's real digest
        std::string title;
        bool cached;  // "using cached hash" logged
        bool metadataRead;
    };
    const Plist size(static_cast<std::int64_t>(fs::file_size(movie_)));
    const Plist date(dateAt(kMovieTime));
    // The table shows the reuse rule. The cached digest and title are kept only when both the date
    // and the size match the file, and then no metadata is read. A missing or empty cached digest
    // is computed but still takes the cached path, with the title falling back to the file name.
    // Any mismatch, or a date stored as text, rebuilds everything with the metadata title.
    const Case cases[] = {
        {"same date and size keep a stale digest",
         row({{kFileModificationDateKey, date}, {kFileSizeKey, size}, {kFileHashKey, "stale"}, {kFileTitleKey, "C"}}),
         "stale", "C", true, false},
        {"same date and size without a digest compute it but read no metadata",
         row({{kFileModificationDateKey, date}, {kFileSizeKey, size}, {kFileTitleKey, "C"}}), "", "C", true, false},
        {"same date and size with an empty digest compute it",
         row({{kFileModificationDateKey, date}, {kFileSizeKey, size}, {kFileHashKey, ""}}), "", "Movie.m4v", true,
         false},
        {"same date, another size recomputes",
         row({{kFileModificationDateKey, date},
              {kFileSizeKey, Plist(size.integerValue() + 1)},
              {kFileHashKey, "stale"}}),
         "", "Movie Title", false, true},
        {"same date, no size recomputes", row({{kFileModificationDateKey, date}, {kFileHashKey, "stale"}}), "",
         "Movie Title", false, true},
        {"another date recomputes",
         row({{kFileModificationDateKey, Plist(dateAt(kMovieTime - 1))},
              {kFileSizeKey, size},
              {kFileHashKey, "stale"}}),
         "", "Movie Title", false, true},
        {"a date of another type is no date",
         row({{kFileModificationDateKey, "2011"}, {kFileSizeKey, size}, {kFileHashKey, "stale"}}), "", "Movie Title",
         false, true},
        {"no cache", Plist(), "", "Movie Title", false, true},
    };
    const std::string digest = sha256sum(movie_);
    for (const auto& c : cases) {
        hvtest::LogCapture log;
        // A None plist stands for no cache and is passed as a null pointer.
        const Plist entry = HVDesktopUtil::buildFileDictionary(movie_, c.cache.isNone() ? nullptr : &c.cache);
        EXPECT_EQ(F::stringValue(entry, kFileHashKey), c.hash.empty() ? digest : c.hash) << c.what;
        EXPECT_EQ(F::stringValue(entry, kFileTitleKey), c.title) << c.what;
        EXPECT_EQ(log.contains("buildFileDictionary: using cached hash"), c.cached) << c.what;
        EXPECT_EQ(log.contains("fetchQTMetaData: starting init sequence"), c.metadataRead) << c.what;
        // Every case records the file's own date, whatever the cache held.
        EXPECT_EQ(F::dateValue(entry, kFileModificationDateKey), dateAt(kMovieTime)) << c.what;
    }
}

TEST_F(EntryBuilderTest, PackageReadBackHitsTheCache) {
    // The file's time has a fraction of a second; the package keeps whole seconds.
    const Plist first = HVDesktopUtil::buildFileDictionary(movie_, nullptr);
    const std::string path = at("Halvena/Packages/P.sharingpackage");
    ASSERT_TRUE(F::write(path, F::makePackage("P", kSmartCopyManual, false, "", {first})));
    const Plist package = F::read(path);
    const auto entries = F::fileEntries(package);
    ASSERT_EQ(entries.size(), 1u);
    hvtest::LogCapture log;
    // The entry read from the package equals the first one, and the reuse log shows its
    // whole-second date still matched the file.
    EXPECT_EQ(HVDesktopUtil::buildFileDictionary(movie_, entries[0]), first);
    EXPECT_TRUE(log.contains("buildFileDictionary: using cached hash"));
}

TEST_F(EntryBuilderTest, UnreadableFilesAndDatabases) {
    // A missing file: the digest of empty contents, no size and no date.
    const Plist missing = HVDesktopUtil::buildFileDictionary(at("Halvena/Media/Books/gone.m4v"), nullptr);
    EXPECT_EQ(F::stringValue(missing, kFileNameKey), "Books/gone.m4v");
    EXPECT_EQ(F::stringValue(missing, kFileHashKey), HVFileDigest::emptySHA256Text());
    // Without metadata the title falls back to the file name.
    EXPECT_EQ(F::stringValue(missing, kFileTitleKey), "gone.m4v");
    EXPECT_EQ(missing.get(kFileSizeKey), nullptr);
    EXPECT_EQ(missing.get(kFileModificationDateKey), nullptr);

    // A FIFO is refused at once rather than read forever.
    const std::string fifo = at("Halvena/Media/Books/pipe.m4v");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(F::stringValue(HVDesktopUtil::buildFileDictionary(fifo, nullptr), kFileHashKey),
              HVFileDigest::emptySHA256Text());

    const std::string database = at("Halvena/Databases/Main.halvena");
    // This file is flagged as a database. Its title is the file name and its digest is computed
    // like any other file's.
    writeFile(database, "SQLite format 3");
    const Plist entry = HVDesktopUtil::buildFileDictionary(database, nullptr);
    EXPECT_EQ(F::stringValue(entry, kFileNameKey), "Databases/Main.halvena");
    EXPECT_TRUE(F::flagValue(entry, kFileiOSDatabaseKey));
    EXPECT_EQ(F::stringValue(entry, kFileTitleKey), "Main.halvena");
    EXPECT_EQ(F::stringValue(entry, kFileHashKey), sha256sum(database));
}

TEST_F(EntryBuilderTest, BatchInListOrderWithProgressAndCancel) {
    std::vector<HVPackageEntryRequest> requests;
    // 24 files of 1, 40001 and so on up to 920001 bytes, each of a different letter, so every
    // entry differs and the files take different times.
    for (int i = 0; i < 24; ++i) {
        const std::string path = at("Halvena/Media/Batch/file" + std::to_string(i) + ".bin");
        writeFile(path, std::string(static_cast<size_t>(i) * 40000 + 1, static_cast<char>('a' + i)));
        requests.push_back({path, std::nullopt});
    }
    // This cache has the movie's date and a digest but no size, so the movie is fully read again.
    requests.push_back({movie_, row({{kFileModificationDateKey, Plist(dateAt(kMovieTime))}, {kFileHashKey, "c"}})});

    // Expected entries come from one-at-a-time buildFileDictionary calls in request order.
    std::vector<Plist> expected;
    for (const auto& r : requests)
        expected.push_back(HVDesktopUtil::buildFileDictionary(r.path, r.cache ? &*r.cache : nullptr));

    // One worker and three workers must give identical results.
    for (unsigned workers : {1u, 3u}) {
        std::set<size_t> seen;
        size_t lastFinished = 0;
        const auto entries = HVPackageEntryBuilder::buildEntries(
            requests, workers, [&](size_t finished, size_t total, size_t index, const Plist& entry) {
                EXPECT_EQ(total, requests.size());
                EXPECT_EQ(finished, lastFinished + 1);
                lastFinished = finished;
                EXPECT_EQ(entry, expected[index]);
                seen.insert(index);
            });
        ASSERT_TRUE(entries) << workers;
        EXPECT_EQ(*entries, expected) << workers;
        EXPECT_EQ(seen.size(), requests.size()) << workers;

        // Cancelled after a few files: nothing is returned and the rest are never started.
        std::atomic<bool> cancel{false};
        size_t startedAtCancel = 0;
        hvtest::LogCapture log;
        const auto cancelled = HVPackageEntryBuilder::buildEntries(
            requests, workers,
            [&](size_t finished, size_t, size_t, const Plist&) {
                // The flag is set inside the fourth progress call, and startedAtCancel counts the
                // files whose hashing had begun by then.
                if (finished != 4) return;
                cancel = true;
                startedAtCancel = log.count("buildFileDictionary: generating hash");
            },
            &cancel);
        EXPECT_FALSE(cancelled) << workers;
        // At most the files already under way when the flag was set still finish.
        EXPECT_LE(log.count("buildFileDictionary: generating hash"), startedAtCancel + workers) << workers;
        if (workers == 1) {
            // With one worker no other file is in flight, so exactly the four finished files were
            // started.
            EXPECT_EQ(log.count("buildFileDictionary: generating hash"), 4u);
        }

        // Cancelled before the start: no file is read at all.
        hvtest::LogCapture quiet;
        // cancel is still true from the run above, so this call begins already cancelled. An empty
        // callback is allowed.
        EXPECT_FALSE(HVPackageEntryBuilder::buildEntries(requests, workers, {}, &cancel)) << workers;
        EXPECT_EQ(quiet.count("buildFileDictionary:"), 0u) << workers;
    }
    // An empty request list succeeds with an empty vector. The one-element fallback in value_or
    // would make a nullopt result fail the size check.
    EXPECT_EQ(HVPackageEntryBuilder::buildEntries({}, 2).value_or(std::vector<Plist>{Plist()}).size(), 0u);
}

// Sizes a package claims only order the work: the largest a package can hold,
// a negative one and a size hint alike give the entries of the files as they are.
TEST_F(EntryBuilderTest, ClaimedSizesOnlyOrderTheWork) {
    std::vector<HVPackageEntryRequest> requests;
    // Extreme and negative claims must still give the same entries as the plain builds.
    const std::int64_t claims[] = {INT64_MAX, INT64_MAX, -5, INT64_MIN, 3};
    for (std::size_t i = 0; i < std::size(claims); ++i) {
        const std::string path = at("Halvena/Media/Claims/file" + std::to_string(i) + ".bin");
        writeFile(path, std::string(100 + i, 'x'));
        // Even indices put the claim in a cache row next to the digest "claimed". Odd indices pass
        // it as the request's third field.
        if (i % 2 == 0) {
            requests.push_back({path, row({{kFileSizeKey, Plist(claims[i])}, {kFileHashKey, "claimed"}})});
        } else {
            requests.push_back({path, std::nullopt, claims[i]});
        }
    }
    std::vector<Plist> expected;
    for (const auto& r : requests)
        expected.push_back(HVDesktopUtil::buildFileDictionary(r.path, r.cache ? &*r.cache : nullptr));
    const auto entries = HVPackageEntryBuilder::buildEntries(requests, 2);
    ASSERT_TRUE(entries);
    EXPECT_EQ(*entries, expected);
    for (std::size_t i = 0; i < entries->size(); ++i) {
        EXPECT_EQ(F::integerValue((*entries)[i], kFileSizeKey), static_cast<std::int64_t>(100 + i));
        // No cache row also has a date and no claim equals the real 100 + i bytes, so "claimed" is
        // never reused and every digest matches the file.
        EXPECT_EQ(F::stringValue((*entries)[i], kFileHashKey), sha256sum(requests[i].path));
    }
}

TEST_F(EntryBuilderTest, PackageContainsDatabase) {
    writeFile(at("Halvena/Databases/Here.halvena"), "db");
    const auto db = [](const char* name, Plist flag) {
        return row({{kFileNameKey, name}, {kFileiOSDatabaseKey, flag}});
    };
    struct Case {
        const char* what;
        Plist::ArrayItems files;
        bool contains;
    };
    // The result depends on the last entry whose flag is a real boolean. Its name must lead to an
    // existing file under the app folder, and a name that climbs out with .. is refused.
    const Case cases[] = {
        {"database present", {db("Databases/Here.halvena", true), row({{kFileNameKey, "Books/a.m4v"}})}, true},
        {"database missing", {db("Databases/Gone.halvena", true)}, false},
        {"no marked entry", {row({{kFileNameKey, "Databases/Here.halvena"}})}, false},
        {"mark of another type", {db("Databases/Here.halvena", "YES")}, false},
        {"the last marked entry counts",
         {db("Databases/Here.halvena", true), db("Databases/Gone.halvena", true)},
         false},
        {"an unsafe name is refused even when the file exists", {db("../../../../../../etc/passwd", true)}, false},
    };
    const std::string path = at("Halvena/Packages/T.sharingpackage");
    for (const auto& c : cases) {
        // The package is rewritten to the same path for each case.
        ASSERT_TRUE(F::write(path, F::makePackage("T", kSmartCopyAll, true, "", c.files)));
        EXPECT_EQ(HVDesktopUtil::doesSharingPackageContainiOSDatabase(path), c.contains) << c.what;
    }
    // A package file that does not exist gives false.
    EXPECT_FALSE(HVDesktopUtil::doesSharingPackageContainiOSDatabase(at("Halvena/Packages/None.sharingpackage")));
}
