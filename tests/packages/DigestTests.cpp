/*
 * Tests HashValue and HVFileDigest. It checks digests of fixed inputs against known MD5 and
 * SHA-256 hex strings, equality and archiving of HashValue through a property-list file, and
 * digests of files read in chunks against the sha256sum and md5sum tools. It also covers failure
 * on a missing path, a directory, a FIFO and a cancelled read. Files are filled with seeded random
 * bytes, so every run hashes the same data.
 */
#include "PackageTestSupport.h"
#include "TestSupport.h"
#include "packages/HVFileDigest.h"
#include "packages/HashValue.h"

#include <sys/stat.h>

#include <random>

using namespace hv;
using hvtest::writeFile;

namespace {
// The tools print the digest, a space and the path; the text before the first space is the hex
// digest alone.
std::string oracle(const char* tool, const std::string& path) {
    const std::string output = hvtest::runCommand(std::string(tool) + " " + hvtest::shellQuoted(path)).output;
    return output.substr(0, output.find(' '));
}

std::string randomBytes(size_t n, unsigned seed) {
    // The same seed gives the same bytes. Each byte is the low 8 bits of one mt19937 draw.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}
}  // namespace

TEST(HashValueTest, KnownDigestsAndTextForm) {
    struct Case {
        std::string data;
        const char* md5;
        const char* sha256;
    };
    // The inputs are empty data, plain text, and a pair that starts with a NUL byte, so a zero
    // byte is hashed as data and not taken as an end.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        // Bytes below 0x10 keep their leading zero ("01", "00", "0d").
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string("\0\xff", 2), "d07d34efac6328007ad67c7e0a985e00",
         "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
    };
    for (const auto& c : cases) {
        // Both kinds share one buffer of kBufferSize bytes: MD5 fills the first 16 and SHA-256 the
        // first 32.
        const HashValue md5 = HashValue::md5HashWithData(c.data);
        const HashValue sha = HashValue::sha256HashWithData(c.data);
        EXPECT_EQ(md5.description(), c.md5);
        EXPECT_EQ(sha.description(), c.sha256);
        EXPECT_EQ(md5.type(), HashValue::kMD5);
        EXPECT_EQ(sha.type(), HashValue::kSHA256);
        // Bytes past the digest are zero.
        for (size_t i = 16; i < HashValue::kBufferSize; ++i) EXPECT_EQ(md5.value()[i], 0);
        for (size_t i = 32; i < HashValue::kBufferSize; ++i) EXPECT_EQ(sha.value()[i], 0);
    }
}

TEST(HashValueTest, EqualityCopyAndArchive) {
    const HashValue sha = HashValue::sha256HashWithData("abc");
    const HashValue copy = sha;
    EXPECT_EQ(copy, sha);
    EXPECT_EQ(copy.description(), sha.description());

    // Same bytes, other type: different values. So are values differing past the digest.
    EXPECT_NE(HashValue(sha.value(), HashValue::kMD5), sha);
    HashValue::Buffer tail = sha.value();
    // Byte 47 is the last byte of the buffer, past SHA-256's 32 digest bytes. Equality compares
    // the whole buffer and the type, while description prints only the digest bytes.
    tail[47] = 1;
    EXPECT_NE(HashValue(tail, HashValue::kSHA256), sha);
    EXPECT_EQ(HashValue(tail, HashValue::kSHA256).description(), sha.description());
    // A type id with no known digest gives an empty description.
    EXPECT_EQ(HashValue(tail, 7).description(), "");

    // The archived form survives a property-list file.
    hvtest::TempDir dir;
    const Plist archive = sha.encodeWithCoder();
    // The archive is a dictionary holding the raw 48-byte buffer as data and the type as an
    // integer, where SHA-256 is stored as 1.
    ASSERT_TRUE(archive.get("value") && archive.get("value")->isData());
    EXPECT_EQ(archive.get("value")->dataPtr()->bytes.size(), 48u);
    EXPECT_EQ(archive.get("type")->integerValue(), 1);
    ASSERT_TRUE(archive.writeFile(dir / "hash.plist"));
    // The round trip through a written file must restore an equal value, buffer and type alike.
    EXPECT_EQ(HashValue::initWithCoder(*Plist::readFile(dir / "hash.plist")), sha);

    struct Bad {
        const char* what;
        Plist archive;
    };
    // Each archive here is refused. The out-of-range type is 2 to the 40th, which does not fit in
    // 32 bits.
    const Bad bad[] = {
        {"no value", Plist::dict({{"type", Plist(1)}})},
        {"value not data", Plist::dict({{"value", "abc"}, {"type", Plist(1)}})},
        {"type not an integer", Plist::dict({{"value", Plist(Plist::Bytes{{1, 2}})}, {"type", "1"}})},
        {"type out of range",
         Plist::dict({{"value", Plist(Plist::Bytes{{1, 2}})}, {"type", Plist(std::int64_t{1} << 40)}})},
        {"not a dictionary", Plist("x")},
    };
    for (const auto& b : bad) EXPECT_FALSE(HashValue::initWithCoder(b.archive)) << b.what;
    // A short or long buffer is cut or padded to 48 bytes.
    const auto shortValue =
        HashValue::initWithCoder(Plist::dict({{"value", Plist(Plist::Bytes{{0xab}})}, {"type", Plist(0)}}));
    ASSERT_TRUE(shortValue);
    // The single byte is followed by zero padding, and this type prints 16 bytes as 32 hex digits.
    EXPECT_EQ(shortValue->description(), "ab000000000000000000000000000000");
    const auto longValue = HashValue::initWithCoder(
        Plist::dict({{"value", Plist(Plist::Bytes{std::vector<std::uint8_t>(100, 0xee)})}, {"type", Plist(1)}}));
    ASSERT_TRUE(longValue);
    // Of 100 bytes only the first 48 are kept, so the buffer's last byte is still 0xee.
    EXPECT_EQ(longValue->value()[47], 0xee);
}

TEST(FileDigestTest, StreamedDigestsMatchCoreutils) {
    hvtest::TempDir dir;
    const size_t chunk = HVFileDigest::kChunkSize;
    // The sizes sit around the chunk boundary (one below, equal, one above, several chunks plus a
    // remainder) to test carrying state between reads. 55 and 64 straddle where both hashes need a
    // second 64-byte block for padding.
    const size_t sizes[] = {0, 1, 55, 64, chunk - 1, chunk, chunk + 1, 3 * chunk + 7};
    const std::int32_t both[] = {HashValue::kSHA256, HashValue::kMD5};
    unsigned seed = 1;
    for (const size_t size : sizes) {
        const std::string path = dir / ("f" + std::to_string(size));
        writeFile(path, randomBytes(size, seed++));
        HVError error;
        // Results come back in the order of the requested types: SHA-256 first, then MD5.
        const auto digests = HVFileDigest::digestsOfFile(path, both, &error);
        ASSERT_TRUE(digests) << size << error.description;
        ASSERT_EQ(digests->size(), 2u);
        EXPECT_EQ((*digests)[0].description(), oracle("sha256sum", path)) << size;
        EXPECT_EQ((*digests)[1].description(), oracle("md5sum", path)) << size;
        EXPECT_EQ(HVFileDigest::sha256TextOfFile(path), oracle("sha256sum", path)) << size;
    }
}

TEST(FileDigestTest, UnreadableAndCancelled) {
    hvtest::TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        std::string path;
        int code;
    };
    // Each unreadable path expects its own errno. For the FIFO, opening it for reading with no
    // writer would block, so an error return shows it was refused first.
    const Case cases[] = {{dir / "missing", ENOENT}, {dir.path(), EISDIR}, {fifo, EINVAL}};
    for (const auto& c : cases) {
        HVError error;
        EXPECT_FALSE(HVFileDigest::sha256OfFile(c.path, &error)) << c.path;
        EXPECT_EQ(error.code, c.code) << c.path;
        // Unreadable counts as empty contents.
        EXPECT_EQ(HVFileDigest::sha256TextOfFile(c.path),
                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    }

    writeFile(dir / "big", std::string(3 * HVFileDigest::kChunkSize, 'x'));
    // The flag is set before the call on a file of three chunks, and the call must fail with
    // ECANCELED rather than return a digest.
    std::atomic<bool> cancel{true};
    HVError error;
    EXPECT_FALSE(HVFileDigest::sha256OfFile(dir / "big", &error, &cancel));
    EXPECT_EQ(error.code, ECANCELED);
}
