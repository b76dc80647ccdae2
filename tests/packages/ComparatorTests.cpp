/*
 * Checks HVFileComparator against a five-byte file. It covers whether the file on disk differs
 * from a package entry by size alone or by size and SHA-256 digest, and what text explains the
 * difference. Each case builds an entry with details(), then runs doesFileNeedUpdating with the
 * default, false and true flags and reasonForFailure with and without the digest. A second test
 * uses a sparse file larger than 32 bits can count, and reads the log lines written on a mismatch.
 */
#include "TestSupport.h"
#include "packages/HVFileComparator.h"
#include "packages/HVPackageConstants.h"
#include "packages/HashValue.h"

#include <unistd.h>

using namespace hv;
using hvtest::writeFile;

namespace {
// Passing nullopt leaves the size or digest key out entirely, so a missing key and a value of the
// wrong type can be tested apart.
Plist details(std::optional<Plist> size, std::optional<Plist> hash) {
    Plist e = Plist::dict({{kFileNameKey, "Books/f.m4v"}});
    if (size) e.set(kFileSizeKey, *size);
    if (hash) e.set(kFileHashKey, *hash);
    return e;
}
}  // namespace

TEST(FileComparatorTest, SizeDigestAndReasons) {
    hvtest::TempDir dir;
    const std::string file = dir / "f.m4v";
    writeFile(file, "hello");
    // The expected digest text comes from HashValue itself, so these cases test the comparison and
    // not the hashing.
    const std::string hello = HashValue::sha256HashWithData("hello").description();
    const std::string world = HashValue::sha256HashWithData("world").description();
    std::string upper = hello;
    // upper is the same digest in capitals. The case using it expects a mismatch, so digests are
    // compared as exact strings.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Plist five(std::int64_t{5});

    struct Case {
        const char* what;
        std::string path;
        Plist entry;
        bool sizeCheck;  // needs updating by size
        bool hashCheck;  // needs updating by size and digest
        std::optional<std::string> reasonWithHash;
        std::optional<std::string> reasonWithoutHash;
    };
    const std::string sizeReason5 = "File sizes are different. Expecting (package size): ";
    // Taken together, the flags show several rules. The default third argument acts like false. An
    // unusable digest never forces an update but still yields a reason. A size stored as text
    // reads as missing and prints "(null)", while a real 5.0 equals 5. A directory at the path
    // counts as no file.
    const Case cases[] = {
        {"match", file, details(five, Plist(hello)), false, false, std::nullopt, std::nullopt},
        {"same size, other contents", file, details(five, Plist(world)), false, true,
         "File hashes are different. Expecting (package hash): " + world + " but the file hash on disk is: " + hello,
         std::nullopt},
        {"digest compared as exact text", file, details(five, Plist(upper)), false, true,
         "File hashes are different. Expecting (package hash): " + upper + " but the file hash on disk is: " + hello,
         std::nullopt},
        {"empty digest", file, details(five, Plist("")), false, false,
         "Asked to compare the hash but the package doesn't have one.", std::nullopt},
        {"no digest", file, details(five, std::nullopt), false, false,
         "Asked to compare the hash but the package doesn't have one.", std::nullopt},
        {"digest of another type", file, details(five, Plist(7)), false, false,
         "Asked to compare the hash but the package doesn't have one.", std::nullopt},
        {"no size", file, details(std::nullopt, Plist(hello)), true, true,
         sizeReason5 + "(null) but the file size on disk is: 5",
         sizeReason5 + "(null) but the file size on disk is: 5"},
        {"other size", file, details(Plist(6), Plist(hello)), true, true,
         sizeReason5 + "6 but the file size on disk is: 5", sizeReason5 + "6 but the file size on disk is: 5"},
        {"size as text", file, details(Plist("5"), Plist(hello)), true, true,
         sizeReason5 + "(null) but the file size on disk is: 5",
         sizeReason5 + "(null) but the file size on disk is: 5"},
        {"size as a whole real", file, details(Plist(5.0), Plist(hello)), false, false, std::nullopt, std::nullopt},
        {"missing file", dir / "gone.m4v", details(five, Plist(hello)), true, true,
         "File does not exist: " + dir / "gone.m4v", "File does not exist: " + dir / "gone.m4v"},
        {"a folder is not the file", dir.path(), details(five, Plist(hello)), true, true,
         "File does not exist: " + dir.path(), "File does not exist: " + dir.path()},
    };
    for (const auto& c : cases) {
        // Streaming c.what labels each failed expectation with its case name.
        EXPECT_EQ(HVFileComparator::doesFileNeedUpdating(c.path, c.entry), c.sizeCheck) << c.what;
        EXPECT_EQ(HVFileComparator::doesFileNeedUpdating(c.path, c.entry, false), c.sizeCheck) << c.what;
        EXPECT_EQ(HVFileComparator::doesFileNeedUpdating(c.path, c.entry, true), c.hashCheck) << c.what;
        EXPECT_EQ(HVFileComparator::reasonForFailure(c.path, c.entry, true), c.reasonWithHash) << c.what;
        EXPECT_EQ(HVFileComparator::reasonForFailure(c.path, c.entry, false), c.reasonWithoutHash) << c.what;
    }
}

TEST(FileComparatorTest, LargeSizesAndLogLines) {
    hvtest::TempDir dir;
    const std::string big = dir / "big.m4v";
    writeFile(big, "");
    // truncate makes a sparse file of 5000000001 bytes without writing any data. A match here
    // needs both sizes held in 64 bits.
    ASSERT_EQ(::truncate(big.c_str(), 5000000001), 0);
    EXPECT_FALSE(HVFileComparator::doesFileNeedUpdating(big, details(Plist(std::int64_t{5000000001}), std::nullopt)));

    // LogCapture collects the log lines written from here on, for the contains checks below.
    hvtest::LogCapture log;
    // For a missing file the log prints existingSize as (null). For the large file below it prints
    // the full 64-bit size.
    EXPECT_TRUE(HVFileComparator::doesFileNeedUpdating(dir / "gone", details(Plist(12), std::nullopt)));
    EXPECT_TRUE(log.contains("HVFileComparator: doesFileNeedUpdating: Inspecting: " + dir / "gone"));
    EXPECT_TRUE(log.contains("HVFileComparator: doesFileNeedUpdating: File size is different for: " + dir / "gone" +
                             " existingSize: (null) packageSize: 12"));
    EXPECT_TRUE(HVFileComparator::doesFileNeedUpdating(big, details(Plist(12), std::nullopt)));
    EXPECT_TRUE(log.contains("File size is different for: " + big + " existingSize: 5000000001 packageSize: 12"));
}
