/*
 * Tests hv::Regex's static helpers: isMatchedByRegex searches anywhere in a subject,
 * stringByMatching returns one capture by number, and captureComponentsMatchedByRegex returns all
 * of them. Compiled patterns are kept in a shared cache, and compileCount exposes how many
 * compiles happened. The tests use that count to show repeated use does not recompile and that a
 * pattern used in between other patterns is not evicted. Threaded tests share the cache and check
 * that a match's captures stay correct while other threads compile and evict patterns.
 */
#include "core/Regex.h"

#include <gtest/gtest.h>

#include <thread>

using hv::Regex;

TEST(RegexTest, IsMatchedSearchesAnywhere) {
    EXPECT_TRUE(Regex::isMatchedByRegex("01 Genesis", "\\d\\d "));
    EXPECT_TRUE(Regex::isMatchedByRegex("Chapter 12 and 13", "\\d\\d "));
    EXPECT_FALSE(Regex::isMatchedByRegex("Genesis", "\\d\\d "));
    EXPECT_FALSE(Regex::isMatchedByRegex("ab\ncd", "b.c"));       // "." does not cross a line end
    EXPECT_FALSE(Regex::isMatchedByRegex("ab\ncd", "^cd"));       // "^" anchors at the whole string only
    EXPECT_FALSE(Regex::isMatchedByRegex("GENESIS", "genesis"));  // case-sensitive
}

TEST(RegexTest, CaptureByNumber) {
    // Group 1 of an anchored pattern: only the two digits between "w" and "_".
    EXPECT_EQ(Regex::stringByMatching("w12_01", "^w(\\d\\d)_(\\d\\d)$", 1), "12");
    EXPECT_EQ(Regex::stringByMatching("w12_01", "^w(\\d\\d)_(\\d\\d)$", 2), "01");
    // Group 0 is the whole match.
    EXPECT_EQ(Regex::stringByMatching("w12_01", "^w(\\d\\d)_(\\d\\d)$", 0), "w12_01");
    // The second group needs two digits, so "1" fails the whole match and no group is returned.
    EXPECT_EQ(Regex::stringByMatching("w12_1", "^w(\\d\\d)_(\\d\\d)$", 1), std::nullopt);
    EXPECT_EQ(Regex::stringByMatching("ac", "a(b)?c", 1), std::nullopt);  // group took no part
    EXPECT_EQ(Regex::stringByMatching("abc", "a(b)c", 7), std::nullopt);  // no such group
}

TEST(RegexTest, CaptureComponents) {
    // The "(?:...)" group does not capture, so there are four capturing groups; the whole match
    // makes five entries.
    const std::string pattern = "^(\\d+)(?:-(\\d+))?(x)?(y)?$";
    const auto parts = Regex::captureComponentsMatchedByRegex("12-34y", pattern);
    ASSERT_EQ(parts.size(), 5u);
    // The unmatched x group appears as an empty string instead of being dropped, so group numbers
    // keep their positions.
    EXPECT_EQ(parts, (std::vector<std::string>{"12-34y", "12", "34", "", "y"}));
    // Even when only the first group matches, all five entries are present.
    EXPECT_EQ(Regex::captureComponentsMatchedByRegex("7", pattern).size(), 5u);
    // No match gives an empty vector, not five empty strings.
    EXPECT_TRUE(Regex::captureComponentsMatchedByRegex("nope", pattern).empty());
}

TEST(RegexTest, NonAsciiSubjectsMapBackToTheirText) {
    // Offsets are UTF-16 inside ICU; the captured text must still be the right characters.
    EXPECT_EQ(Regex::stringByMatching("Jérémie 😀 12", "(\\d+)$", 1), "12");
    // \S+ must stop at the space and return the emoji and accented letters whole.
    EXPECT_EQ(Regex::stringByMatching("😀Ésaïe 3", "^(\\S+) ", 1), "😀Ésaïe");
}

TEST(RegexTest, BadPatternThrows) { EXPECT_THROW(Regex::isMatchedByRegex("x", "(unclosed"), hv::RegexCompileError); }

TEST(RegexTest, CacheAvoidsRecompilingAndEvictsLeastRecentlyUsed) {
    const std::string hot = "^hot-(\\d+)$";
    // Compiles hot once so the baseline count already includes it.
    Regex::isMatchedByRegex("hot-1", hot);
    const auto before = Regex::compileCount();
    // A hundred further uses of the cached pattern compile nothing.
    for (int i = 0; i < 100; ++i) Regex::isMatchedByRegex("hot-1", hot);
    EXPECT_EQ(Regex::compileCount(), before);
    // Flood the cache with 200 other patterns, touching the hot one in between: it stays.
    for (int i = 0; i < 200; ++i) {
        Regex::isMatchedByRegex("x", "flood" + std::to_string(i));
        Regex::isMatchedByRegex("hot-1", hot);
    }
    // Each flood pattern is new and compiles once. Because hot is used after every flood pattern,
    // it is never the least recently used. Any eviction and recompile of it would push the count
    // past before + 200.
    EXPECT_EQ(Regex::compileCount(), before + 200);
}

TEST(RegexTest, SafeFromManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 500; ++i) {
                // Each thread's subject carries its own number 10 + t. A capture leaking from
                // another thread's match would show up as a wrong year.
                const std::string subject = "w" + std::to_string(10 + t) + "_0" + std::to_string(i % 10);
                const auto year = Regex::stringByMatching(subject, "^w(\\d\\d)_(\\d\\d)$", 1);
                if (year != std::to_string(10 + t)) ++wrong;
                // Cycles 70 patterns so threads keep compiling and touching the shared cache
                // concurrently.
                Regex::isMatchedByRegex(subject, "p" + std::to_string(i % 70));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A match's groups are read after the search, while other threads flood the cache:
// the pattern the match uses may be evicted meanwhile and must stay alive for it.
TEST(RegexTest, AMatchOutlivesItsPatternsEvictionFromTheCache) {
    // 30 capturing groups: a full match yields 31 components counting the whole subject.
    std::string pattern = "^";
    std::string subject;
    for (int g = 0; g < 30; ++g) {
        pattern += "(a)";
        subject += "a";
    }
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            // Each evicting thread compiles a never-seen pattern on every pass until stop, pushing
            // older entries out of the cache.
            for (int i = 0; !stop; ++i)
                Regex::isMatchedByRegex("x", "evict" + std::to_string(t) + "_" + std::to_string(i));
        });
    }
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                if (Regex::captureComponentsMatchedByRegex(subject, pattern).size() != 31) ++wrong;
            }
        });
    }
    // Readers, at index 3 onward, are joined first. Only then is stop set and the evictors joined,
    // since they loop until stop.
    for (size_t t = 3; t < threads.size(); ++t) threads[t].join();
    stop = true;
    for (size_t t = 0; t < 3; ++t) threads[t].join();
    EXPECT_EQ(wrong.load(), 0);
}
