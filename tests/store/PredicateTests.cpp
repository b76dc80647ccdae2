// The predicate texts: what parses, what does not, and how they judge
// property-list dictionaries (package file entries).
#include "StoreTestSupport.h"
#include "store/Predicate.h"

using namespace hv;

TEST(Predicate, FormatsParseIntoComparisons) {
    struct Case {
        std::string format;
        std::vector<PredicateArgument> args;
        std::string parsed;  // predicateFormat of the result
    };
    // The accepted cases show what gets normalised. TRUE and YES read as 1, false and no read as
    // 0. Lowercase `and` and `&&` print as AND, and extra parentheses drop. -2.5e1 prints as -25,
    // and NULL or a default ManagedObject argument prints as nil. %@ inside quotes stays literal,
    // and arguments beyond the placeholders are ignored, as the 7 with "extra" shows. A doubled
    // single quote, OR, !=, a missing argument, unbalanced quotes or parentheses and 100 nested
    // parentheses are all refused.
    const Case cases[] = {
        {"sectionName == %@", {"Genesis"}, "sectionName == \"Genesis\""},
        {"sectionName == %@ AND module == %@", {"A", ManagedObject()}, "sectionName == \"A\" AND module == nil"},
        {"iOSDatabase == TRUE", {}, "iOSDatabase == 1"},
        {"  a=false  and b == YES && c == no", {}, "a == 0 AND b == 1 AND c == 0"},
        {"((a == 1) AND (b == -2.5e1))", {}, "a == 1 AND b == -25"},
        {"a == 'it''s'", {}, ""},
        {"a == 'x %@ y'", {}, "a == \"x %@ y\""},
        {"a == \"q\\\"q\"", {}, "a == \"q\"q\""},
        {"a == nil AND b == NULL", {}, "a == nil AND b == nil"},
        {"a == %@", {StoreValue(7), StoreValue("extra")}, "a == 7"},
        {"", {}, ""},
        {"a ==", {}, ""},
        {"a == %@", {}, ""},
        {"== 1", {}, ""},
        {"a == 1 OR b == 2", {}, ""},
        {"a != 1", {}, ""},
        {"a == 'open", {}, ""},
        {"(a == 1", {}, ""},
        {"a == 1.2.3", {}, ""},
        {"a == -", {}, ""},
        {"1a == 1", {}, ""},
        {"a == maybe", {}, ""},
        {std::string(100, '(') + "a == 1" + std::string(100, ')'), {}, ""},
    };
    for (const auto& c : cases) {
        HVError error;
        const auto predicate = Predicate::predicateWithFormat(c.format, c.args, &error);
        // An empty expected text marks a format that must fail: no predicate comes back, and the
        // error description carries the parse message.
        if (c.parsed.empty()) {
            EXPECT_FALSE(predicate) << c.format;
            EXPECT_NE(error.description.find("Unable to parse the format string"), std::string::npos) << c.format;
        } else {
            // ASSERT leaves the whole test on a failed parse, so predicateFormat is never called
            // on an empty result.
            ASSERT_TRUE(predicate) << c.format << ": " << error.description;
            EXPECT_EQ(predicate->predicateFormat(), c.parsed) << c.format;
        }
    }
}

// Values match across number kinds (true and 1, 1024 and 1024.0), but not a string "YES" against
// TRUE, nor text differing only in case. A missing key or an array never matches.
TEST(Predicate, JudgesDictionaries) {
    const auto database = *Predicate::withFormat("iOSDatabase == TRUE");
    const auto named = *Predicate::withFormat("fileName == %@ AND fileSize == %@", "Databases/Bible.halvena", 1024);
    struct Case {
        Plist entry;
        bool database, named;
    };
    const Case cases[] = {
        {Plist::dict({{"iOSDatabase", true}, {"fileName", "Databases/Bible.halvena"}, {"fileSize", 1024}}), true, true},
        {Plist::dict({{"iOSDatabase", 1}, {"fileName", "Databases/Bible.halvena"}, {"fileSize", 1024.0}}), true, true},
        {Plist::dict({{"iOSDatabase", false}, {"fileName", "Databases/Bible.halvena"}, {"fileSize", 1025}}), false,
         false},
        {Plist::dict({{"iOSDatabase", "YES"}, {"fileName", "databases/bible.halvena"}, {"fileSize", 1024}}), false,
         false},
        {Plist::dict({{"fileName", "Databases/Bible.halvena"}}), false, false},
        {Plist::array(), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(database.evaluateWithDictionary(c.entry), c.database) << c.entry.toXML();
        EXPECT_EQ(named.evaluateWithDictionary(c.entry), c.named) << c.entry.toXML();
    }
    // A key absent from the dictionary compares equal to nil, so even an empty dictionary passes.
    const auto nothing = *Predicate::withFormat("missing == nil");
    EXPECT_TRUE(nothing.evaluateWithDictionary(Plist::dict()));
    // The joined predicate holds two comparisons, one from each side, and cases[0] satisfies both.
    const auto both = Predicate::andPredicate(database, Predicate::comparison("fileSize", 1024));
    EXPECT_EQ(both.comparisons().size(), 2u);
    EXPECT_TRUE(both.evaluateWithDictionary(cases[0].entry));
}
