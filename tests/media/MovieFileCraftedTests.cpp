// The reader on crafted byte buffers: layouts real writers rarely make, and damaged
// or hostile files, which must be refused or read in part, never crash or hang.
#include "BoxBuilder.h"
#include "media/MemoryByteSource.h"
#include "media/MovieFile.h"

#include <gtest/gtest.h>

using namespace hv;
using namespace mediatest;

namespace {

// Opens the bytes from memory; error, when given, receives the reason a file is refused.
std::shared_ptr<const MovieFile> open(const std::string& bytes, HVError* error = nullptr) {
    return MovieFile::openSource(MemoryByteSource(bytes), error);
}

// Chapter names in order, for comparing against a list.
std::vector<std::string> names(const MovieFile& movie) {
    std::vector<std::string> out;
    for (const auto& c : movie.chapters()) out.push_back(c.name);
    return out;
}

// Three chapters with lengths 1000, 1500 and 500 at scale 1000; the tests expect their starts to
// be the running sums 0, 1000 and 2500.
CraftedMovie threeChapters() {
    CraftedMovie m;
    m.chapters = {{1000, "One"}, {1500, "Two"}, {500, "Three"}};
    return m;
}

// Replaces the first occurrence of `from` (which must exist) in `bytes`.
std::string patched(std::string bytes, const std::string& from, const std::string& to) {
    const size_t at = bytes.find(from);
    // A missing pattern fails the test, but the bytes come back unchanged so the case still runs.
    EXPECT_NE(at, std::string::npos) << "pattern not found";
    if (at != std::string::npos) bytes.replace(at, from.size(), to);
    return bytes;
}

}  // namespace

// The same three chapters, stored three ways, must read back alike. The movie duration of 1800 at
// scale 600 is 3 s.
TEST(MovieFileCraftedTest, ChapterTrackLayouts) {
    struct Case {
        const char* label;
        bool wide;
        bool oneChunk;
    };
    for (const Case c : {Case{"stco, chunk per sample", false, false}, Case{"co64", true, false},
                         Case{"all samples in one chunk", false, true}}) {
        SCOPED_TRACE(c.label);
        CraftedMovie m = threeChapters();
        m.wideOffsets = c.wide;
        m.oneChunk = c.oneChunk;
        const auto movie = open(m.bytes());
        ASSERT_TRUE(movie);
        EXPECT_EQ(names(*movie), (std::vector<std::string>{"One", "Two", "Three"}));
        EXPECT_EQ(movie->chapters()[1].startTime, MovieTime::make(1000, 1000));
        EXPECT_EQ(movie->chapters()[2].startTime, MovieTime::make(2500, 1000));
        EXPECT_EQ(movie->duration().timeValue, 1800);
        EXPECT_EQ(movie->duration().timeScale, 600);
    }
}

TEST(MovieFileCraftedTest, HeaderVersionsAndBoxSizes) {
    CraftedMovie m = threeChapters();
    // A duration needing more than 32 bits requires the version 1 header with 64-bit fields.
    m.mvhdVersion = 1;
    m.movieDuration = 0x123456789ULL;  // needs the 64-bit field
    const auto wide = open(m.bytes());
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->duration().timeValue, 0x123456789LL);

    // The movie box with a 64-bit size, and with size 0 (runs to the end of the file).
    const std::string plain = threeChapters().bytes();
    // A box starts 4 bytes before its type, at its size field, and its payload follows the 8-byte
    // header. Only the first "moov" in the bytes is found.
    const size_t moovAt = plain.find("moov") - 4;
    const std::string moovPayload = plain.substr(moovAt + 8);
    // Both rebuilt forms of the box must give the same three chapters.
    for (const std::string& moov : {largeBox("moov", moovPayload), be32(0) + "moov" + moovPayload}) {
        const auto movie = open(plain.substr(0, moovAt) + moov);
        ASSERT_TRUE(movie);
        EXPECT_EQ(movie->chapterCount(), 3u);
    }
    // An all-ones duration means "unknown length".
    m.movieDuration = ~0ULL;
    const auto unknown = open(m.bytes());
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->duration().flags & MovieTime::kIndefinite);
}

// Metadata in three forms in one movie (user data texts, the iTunes item list, QuickTime keys)
// read into one list in that order, each item tagged with its storage.
TEST(MovieFileCraftedTest, MetadataForms) {
    CraftedMovie m;
    // Each key entry holds its own size (8 header bytes plus the name), the mdta namespace and the
    // name, after a count of 2.
    const std::string keys = fullBox(
        "keys", 0, 0, be32(2) + be32(8 + 25) + "mdta" + "com.apple.quicktime.title" + be32(8 + 4) + "mdta" + "year");
    // Items in ilst point at keys by 1-based index: 1 names the title, while 9 points past the two
    // keys and is left out of the results.
    const std::string keyed =
        box("meta", fullBox("hdlr", 0, 0, be32(0) + "mdta" + std::string(13, '\0')) + keys +
                        box("ilst", box(std::string(be32(1)), box("data", be32(1) + be32(0) + "Keyed")) +
                                        box(std::string(be32(9)), box("data", be32(1) + be32(0) + "no key"))));
    // A freeform item takes its key from the name box, MOOD, not from the mean domain.
    const std::string freeform = box("----", fullBox("mean", 0, 0, "com.apple.iTunes") + fullBox("name", 0, 0, "MOOD") +
                                                 box("data", be32(1) + be32(0) + "calm"));
    // The two user data texts differ only in their language code, which decides how the text is
    // read; the expected data types are 3 and 1.
    m.udta = userDataText("\xA9nam", 0, "Caf\x8E") +  // Mac language: Mac Roman text
             userDataText(
                 "\xA9"
                 "cmt",
                 0x55C4, "Unicode \xE2\x9C\x93") +  // packed ISO language: UTF-8
             itunesMeta(ilstItem("\xA9"
                                 "day",
                                 1, "2013") +
                        freeform + ilstItem("covr", 13, std::string(100, 'x')));
    std::string bytes = m.bytes();
    // The keyed form sits directly in moov.
    const size_t moovAt = bytes.find("moov") - 4;
    // The old movie payload plus the keyed meta box is wrapped in a new moov box, so its size
    // covers the added bytes.
    bytes = bytes.substr(0, moovAt) + box("moov", bytes.substr(moovAt + 8) + keyed);
    const auto movie = open(bytes);
    ASSERT_TRUE(movie);
    struct Want {
        std::string key;
        std::uint32_t type;
        std::string value;
        MovieMetadataItem::Storage storage;
    };
    // Keys whose first byte is high come back with that byte converted to UTF-8.
    const Want want[] = {
        {"\xC2\xA9nam", 3, "Caf\x8E", MovieMetadataItem::Storage::UserData},
        {"\xC2\xA9"
         "cmt",
         1, "Unicode \xE2\x9C\x93", MovieMetadataItem::Storage::UserData},
        {"\xC2\xA9"
         "day",
         1, "2013", MovieMetadataItem::Storage::ITunes},
        {"MOOD", 1, "calm", MovieMetadataItem::Storage::ITunes},
        {"covr", 13, "", MovieMetadataItem::Storage::ITunes},  // long binary values are not kept
        {"com.apple.quicktime.title", 1, "Keyed", MovieMetadataItem::Storage::QuickTimeKeys},
    };
    const auto& items = movie->metadataItems();
    ASSERT_EQ(items.size(), std::size(want));
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].key, want[i].key) << i;
        EXPECT_EQ(items[i].dataType, want[i].type) << i;
        EXPECT_EQ(items[i].value, want[i].value) << i;
        EXPECT_EQ(items[i].storage, want[i].storage) << i;
    }
    // The cover's value is dropped, but valueSize still records its 100 bytes.
    EXPECT_EQ(items[4].valueSize, 100u);
}

TEST(MovieFileCraftedTest, NeroListServesWhenThereIsNoChapterTrack) {
    CraftedMovie m;
    // Nero times count 100 ns units, so 25000000 is 2.5 s.
    m.udta = chpl({{0, "Start"}, {25000000, "Later"}});
    const auto movie = open(m.bytes());
    ASSERT_TRUE(movie);
    EXPECT_EQ(names(*movie), (std::vector<std::string>{"Start", "Later"}));
    EXPECT_EQ(movie->chapters()[1].startTime.seconds(), 2.5);

    // The text track wins when both are there.
    CraftedMovie both = threeChapters();
    both.udta = m.udta;
    EXPECT_EQ(open(both.bytes())->chapterCount(), 3u);
}

TEST(MovieFileCraftedTest, ChapterIndexInAndOutOfTimeOrder) {
    // In order the index is searched; a list out of order (a damaged file) still
    // gives the last chapter that starts at or before the time. Units of 100 ns.
    const auto at = [](double seconds) { return MovieTime::make(static_cast<std::int64_t>(seconds * 1000), 1000); };
    CraftedMovie ordered;
    ordered.udta = chpl({{0, "A"}, {10000000, "B"}, {10000000, "B2"}, {30000000, "C"}});
    const auto movie = open(ordered.bytes());
    ASSERT_TRUE(movie);
    // Before the first chapter the index is 0. At 1 s two chapters start together and the later
    // one, index 2, is chosen. From 3 s on it stays at 3.
    const std::pair<double, std::size_t> inOrder[] = {{-1, 0}, {0, 0}, {0.999, 0}, {1, 2}, {2.9, 2}, {3, 3}, {99, 3}};
    for (const auto& [t, index] : inOrder) EXPECT_EQ(movie->chapterIndexForTime(at(t)), index) << t;

    CraftedMovie shuffled;
    shuffled.udta = chpl({{20000000, "Late"}, {0, "First"}, {10000000, "Middle"}});
    const auto damaged = open(shuffled.bytes());
    ASSERT_TRUE(damaged);
    // Out of order, 2.5 s gives index 2, Middle, not Late at index 0. Middle starts at 1 s and is
    // the last chapter in list order to have started by then.
    const std::pair<double, std::size_t> outOfOrder[] = {{0.5, 1}, {1.5, 2}, {2.5, 2}};
    for (const auto& [t, index] : outOfOrder) EXPECT_EQ(damaged->chapterIndexForTime(at(t)), index) << t;
}

TEST(MovieFileCraftedTest, EveryTruncationIsRefused) {
    // The movie box is last, so every cut damages it.
    const std::string full = threeChapters().bytes();
    // Every proper prefix, from the empty one on, must fail both the quick check and the full
    // open; only the whole file opens.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        const std::string head = full.substr(0, cut);
        EXPECT_FALSE(MovieFile::canOpenSource(MemoryByteSource(head))) << cut;
        EXPECT_FALSE(open(head)) << cut;
    }
    EXPECT_TRUE(open(full));
}

TEST(MovieFileCraftedTest, CutMediaDataLosesOnlyTheChaptersInIt) {
    // Movie box first, samples after it: a cut inside the samples keeps the chapters before it.
    const std::string moovLast = threeChapters().bytes();
    // Offsets of the size fields, 4 bytes before each type.
    const size_t mdatAt = moovLast.find("mdat") - 4;
    const size_t moovAt = moovLast.find("moov") - 4;
    const std::string ftyp = moovLast.substr(0, mdatAt);
    const std::string mdat = moovLast.substr(mdatAt, moovAt - mdatAt);
    const std::string moov = moovLast.substr(moovAt);
    // Chunk offsets shift by the size of the movie box now in front of the samples.
    CraftedMovie shifted = threeChapters();
    std::string moovFirst = ftyp + moov + mdat;
    std::string table;
    // The new offsets point past the ftyp box, the movie box and the 8-byte mdat header, then 0, 5
    // and 10 bytes into the sample data.
    for (const std::uint32_t offset : {0u, 5u, 10u})
        table += be32(static_cast<std::uint32_t>(ftyp.size() + moov.size() + 8 + offset));
    // The new table goes right after the stco version, flags and count of 3.
    moovFirst = patched(moovFirst, "stco" + be32(0) + be32(3), "stco" + be32(0) + be32(3) + table);
    // 12 + 12 skips the stco type, version and flags, count and the inserted table, so the next 12
    // bytes are the three old 4-byte offsets. Inserting and erasing the same length leaves every
    // box size, and so moov.size(), valid.
    moovFirst.erase(moovFirst.find("stco") + 12 + 12, 12);  // drop the old table
    ASSERT_EQ(names(*open(moovFirst)), (std::vector<std::string>{"One", "Two", "Three"}));
    // Every cut inside the sample data must still open, and the names read must be a leading part
    // of One, Two, Three.
    for (size_t cut = ftyp.size() + moov.size(); cut < moovFirst.size(); ++cut) {
        const auto movie = open(moovFirst.substr(0, cut));
        ASSERT_TRUE(movie) << cut;
        const auto got = names(*movie);
        const std::vector<std::string> all{"One", "Two", "Three"};
        ASSERT_LE(got.size(), all.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << cut;
    }
}

TEST(MovieFileCraftedTest, HostileFilesAreRefusedOrReadInPart) {
    const std::string good = threeChapters().bytes();
    const std::string goodMoov = good.substr(good.find("moov") - 4);
    const size_t firstSample = good.find("mdat") + 4;
    // Whatever fits in the data, far below the stated counts.
    constexpr size_t kSomeChapters = SIZE_MAX;
    struct Case {
        const char* label;
        std::string bytes;
        bool opens;
        size_t chapters;
    };
    // Box sizes that do not fit, a bad time scale or duration, and a missing or unknown movie
    // header are refused. Stated counts far beyond the stored entries are read only as far as the
    // data goes, so the three real chapters remain. Offsets past the end, a zero media scale and
    // zero samples per chunk open with no chapters.
    std::vector<Case> cases = {
        {"empty", "", false, 0},
        {"size smaller than its header", be32(4) + "moov" + goodMoov.substr(8), false, 0},
        {"size larger than the file",
         be32(static_cast<std::uint32_t>(goodMoov.size() + 1)) + "moov" + goodMoov.substr(8), false, 0},
        {"64-bit size that overflows", be32(1) + "moov" + be64(~0ULL) + goodMoov.substr(8), false, 0},
        {"64-bit size below its header", be32(1) + "moov" + be64(12) + goodMoov.substr(8), false, 0},
        {"time scale 0", patched(good, mvhd(600, 1800), mvhd(0, 1800)), false, 0},
        {"time scale beyond 31 bits", patched(good, mvhd(600, 1800), mvhd(0x80000000u, 1800)), false, 0},
        {"duration beyond 63 bits", patched(good, mvhd(600, 1800, 0), mvhd(600, 0x8000000000000000ULL, 1)), false, 0},
        {"no movie header", patched(good, "mvhd", "xxxx"), false, 0},
        {"unknown header version", patched(good, "mvhd" + std::string(1, '\0'), "mvhd\x07"), false, 0},
        {"chunk offsets past the end",
         patched(good, "stco" + be32(0) + be32(3) + be32(static_cast<std::uint32_t>(firstSample)),
                 "stco" + be32(0) + be32(3) + be32(0xFFFFFFF0u)),
         true, 0},
        {"more samples stated than stored",
         patched(good, "stsz" + be32(0) + be32(0) + be32(3), "stsz" + be32(0) + be32(0) + be32(0xFFFFFFFFu)), true, 3},
        {"more time entries stated than stored",
         patched(good, "stts" + be32(0) + be32(3), "stts" + be32(0) + be32(0xFFFFFFFFu)), true, 3},
        {"more chunks stated than stored",
         patched(good, "stco" + be32(0) + be32(3), "stco" + be32(0) + be32(0xFFFFFFFFu)), true, 3},
        {"chapter media scale 0",
         patched(good, be32(1000) + be32(0) + be32(0) + "\0\0\0", be32(0) + be32(0) + be32(0) + "\0\0\0"), true, 0},
        {"samples per chunk 0",
         patched(good, "stsc" + be32(0) + be32(1) + be32(1) + be32(1), "stsc" + be32(0) + be32(1) + be32(1) + be32(0)),
         true, 0},
    };
    // A constant sample size with four billion samples and as many times: bounded by
    // the chapter cap, each one past the end of the data.
    {
        CraftedMovie m = threeChapters();
        std::string bytes = m.bytes();
        // A constant size of 7 replaces the per-sample sizes, and the time and chunk entries each
        // claim 0xFFFFFFFF samples, so the expected count is only bounded.
        bytes = patched(bytes, "stsz" + be32(0) + be32(0) + be32(3), "stsz" + be32(0) + be32(7) + be32(0xFFFFFFFFu));
        bytes = patched(bytes, "stts" + be32(0) + be32(3) + be32(1) + be32(1000),
                        "stts" + be32(0) + be32(3) + be32(0xFFFFFFFFu) + be32(1));
        bytes = patched(bytes, "stsc" + be32(0) + be32(1) + be32(1) + be32(1),
                        "stsc" + be32(0) + be32(1) + be32(1) + be32(0xFFFFFFFFu));
        cases.push_back({"four billion samples", bytes, true, kSomeChapters});
    }
    // A Nero list promising 255 chapters with data for one.
    {
        CraftedMovie m;
        m.udta = chpl({{0, "Only"}});
        // The count byte in front of the first start time goes from 1 to 0xFF; only the one stored
        // chapter is read.
        cases.push_back({"chapter count larger than its data",
                         patched(m.bytes(), std::string(1, '\x01') + be64(0), std::string(1, '\xFF') + be64(0)), true,
                         1});
    }
    // A refused file must leave a description in error. An opened one must report the expected
    // count, or for the sentinel fewer chapters than the file has bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HVError error;
        const auto movie = open(c.bytes, &error);
        EXPECT_EQ(static_cast<bool>(movie), c.opens) << error.description;
        if (movie && c.chapters == kSomeChapters) {
            EXPECT_LT(movie->chapterCount(), c.bytes.size());
        } else if (movie) {
            EXPECT_EQ(movie->chapterCount(), c.chapters);
        } else {
            EXPECT_FALSE(error.description.empty());
        }
    }
}

TEST(MovieFileCraftedTest, DeepNestingAndBoxFloods) {
    // A hundred thousand nested boxes in front of the movie, and a movie box holding a
    // hundred thousand empty boxes: walked without recursion, read in full.
    const std::string good = threeChapters().bytes();
    const size_t moovAt = good.find("moov") - 4;
    constexpr size_t kDepth = 100000;
    std::string nested;
    nested.reserve(kDepth * 8);
    for (size_t i = 0; i < kDepth; ++i)
        nested += be32(static_cast<std::uint32_t>(8 * (kDepth - i))) + (i % 2 ? "trak" : "udta");
    // The nest sits in a free box ahead of the movie box.
    const std::string deepFirst = good.substr(0, moovAt) + box("free", nested) + good.substr(moovAt);
    const auto deep = open(deepFirst);
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->chapterCount(), 3u);

    std::string flood;
    // A hundred thousand empty 8-byte udta boxes come before the real payload.
    for (size_t i = 0; i < kDepth; ++i) flood += be32(8) + "udta";
    const std::string moovPayload = good.substr(moovAt + 8);
    const auto flooded = open(good.substr(0, moovAt) + box("moov", flood + moovPayload));
    ASSERT_TRUE(flooded);
    EXPECT_EQ(flooded->chapterCount(), 3u);

    // Nesting inside the movie box itself, where the reader descends.
    const std::string deepInside = good.substr(0, moovAt) + box("moov", box("udta", nested) + moovPayload);
    // This case only has to open.
    EXPECT_TRUE(open(deepInside));
}
