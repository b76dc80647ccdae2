/*
 * Checks how media files get their title, section, main category and sub category from the top
 * folder they sit under, how pictures are named, and the order used for file names. The fixture
 * pins the ICU default locale to US English for each test and restores the previous one
 * afterwards, so month names in the expected texts are the English ones.
 */
#include "TestSupport.h"
#include "database/HVMediaCategories.h"

#include <unicode/locid.h>

#include <algorithm>

using namespace hv;

namespace {
class CategoriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        UErrorCode status = U_ZERO_ERROR;
        saved_ = icu::Locale::getDefault();
        icu::Locale::setDefault(icu::Locale::getUS(), status);
    }
    void TearDown() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(saved_, status);
    }
    KDScriptureUtility scripture;
    icu::Locale saved_;
};

using Text = std::optional<std::string>;
}  // namespace

// A missing title falls back to the file name without its extension. Dates come from the title, a
// full year text or the digits at the end of the file name. A title that is too short, or a
// two-digit year even beside a title holding a full date, gives no date and leaves all three
// categories empty. Under Talks, the section is the folder and the main category is the first
// letter of the file name.
TEST_F(CategoriesTest, RulesByRoot) {
    struct Case {
        const char* root;
        const char* rel;
        Text title, year;
        // expected
        const char* wantTitle;
        Text section, main, sub;
    };
    const Case cases[] = {
        {"Bible", "Bible/40 Matthew.m4v", "40 Matthew", {}, "Matthew", "Matthew", "Greek", "Matthew"},
        {"Bible", "Bible/01 Genesis/01001.m4v", {}, {}, "01001", "Genesis", "Hebrew", "Genesis"},
        {"Bible", "Bible/Intro.m4v", "Introduction", {}, "Introduction", {}, "Hebrew", {}},
        {"Watchtower",
         "Watchtower/w12_01.m4v",
         "w12 01/15 Keep Awake",
         {},
         "w12 01/15 Keep Awake",
         "January 2012",
         "2012",
         "January"},
        {"Watchtower", "Watchtower/w11.m4v", "2011-03-15 Study", "2011-03-15T00:00:00Z", "2011-03-15 Study",
         "March 2011", "2011", "March"},
        {"Watchtower", "Watchtower/short.m4v", "w1", {}, "w1", {}, {}, {}},
        {"Watchtower", "Watchtower/yy.m4v", "2011-03-15 Study", "11", "2011-03-15 Study", {}, {}, {}},
        {"Books", "Books/Some Title/c.m4v", "Chapter 1", {}, "Chapter 1", "Some Title", "Books", "Some Title"},
        {"Brochures", "Brochures/b.m4v", {}, {}, "b", "Brochures", "Brochures", "Brochures"},
        {"KM", "KM/km_E_INTRO__201203.m4v", {}, {}, "km_E_INTRO__201203", "March 2012", "2012", "March"},
        {"Kingdom Ministry", "Kingdom Ministry/x.m4v", "Service", "2011-09-01", "Service", "September 2011", "2011",
         "September"},
        {"KM", "KM/km_short.m4v", {}, {}, "km_short", {}, {}, {}},
        {"Talks", "Talks/Assembly/zeal.m4v", {}, {}, "zeal", "Assembly", "z", ""},
    };
    for (const auto& c : cases) {
        const auto got =
            HVMediaCategories::forMovie(c.root, std::string("/media/") + c.rel, c.rel, c.title, c.year, scripture);
        EXPECT_EQ(got.title, c.wantTitle) << c.rel;
        EXPECT_EQ(got.sectionName, c.section) << c.rel;
        EXPECT_EQ(got.mainCategory, c.main) << c.rel;
        EXPECT_EQ(got.subCategory, c.sub) << c.rel;
    }
}

// A picture takes its file stem as its title and its folder as both section and main category,
// with an empty sub category.
TEST_F(CategoriesTest, Pictures) {
    const auto got = HVMediaCategories::forPicture("Brochures/Maps/Israel.png");
    EXPECT_EQ(got.title, "Israel");
    EXPECT_EQ(got.sectionName, "Maps");
    EXPECT_EQ(got.mainCategory, "Maps");
    EXPECT_EQ(got.subCategory, "");
}

// std::ref hands std::sort a reference wrapper, so this one HVFileNameOrder object does the
// comparing instead of copies of it. The b names show that case is ignored and that digit runs
// compare by value: b1, B2, b10.
TEST(FileNameOrderTest, CaseWidthAndNumbers) {
    std::vector<std::string> names = {
        "Books/b10.m4v", "Books/B2.m4v", "Books/a.m4v", "Books/A.m4v", "Books/\xEF\xBD\x81.m4v" /* fullwidth a */,
        "Books/b1.m4v"};
    HVFileNameOrder order;
    std::sort(names.begin(), names.end(), std::ref(order));
    // The three spellings of "a" come first, in a fixed order; digit runs compare by value.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 3, names.end()),
              (std::vector<std::string>{"Books/b1.m4v", "Books/B2.m4v", "Books/b10.m4v"}));
    // compare returns -1 when the left name comes first, so each adjacent pair among the first
    // four names must be strictly ordered.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(order.compare(names[i], names[i + 1]), -1);
    // The forced order is total and stable: same answer either way round.
    EXPECT_EQ(order.compare("Books/a.m4v", "Books/A.m4v"), -order.compare("Books/A.m4v", "Books/a.m4v"));
    EXPECT_EQ(order.compare("x", "x"), 0);
}
