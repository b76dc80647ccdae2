/*
 * Checks that HVSafePath refuses names that could resolve outside a root folder and joins the
 * others under it. One table drives both refusalReason and join. Each accepted name must join as
 * root, slash, name. Each refused one must give no path and an error in kSafePathErrorDomain that
 * quotes the name and ends with the same reason.
 */
#include "packages/HVSafePath.h"

#include <gtest/gtest.h>

using namespace hv;

TEST(SafePathTest, AcceptsOnlyNamesThatStayInsideTheRoot) {
    struct Case {
        std::string name;
        const char* refusal;  // nullptr = accepted
    };
    // Where a name breaks several rules, one reason wins: "//server/share" is called absolute
    // rather than having an empty component, and the 16-byte string keeps its NUL, which is
    // reported before its ".." parts.
    const Case cases[] = {
        {"Books/Movie.m4v", nullptr},
        {"Movie.m4v", nullptr},
        {"Databases/Main.halvena", nullptr},
        {"Bible/01 Genesis/01001 – Anfang.m4v", nullptr},
        {"a/..b/c..", nullptr},
        {"...", nullptr},
        {".hidden/file", nullptr},
        {"", "the name is empty"},
        {"/etc/passwd", "it is an absolute path"},
        {"//server/share", "it is an absolute path"},
        {"..", "it has a \"..\" component"},
        {"../x", "it has a \"..\" component"},
        {"Books/../../x", "it has a \"..\" component"},
        {"Books/..", "it has a \"..\" component"},
        {"./Books/a.m4v", "it has a \".\" component"},
        {"Books/./a.m4v", "it has a \".\" component"},
        {"Books//a.m4v", "it has an empty path component"},
        {"Books/", "it has an empty path component"},
        {std::string("Books/a\0/../../x", 16), "it contains a NUL character"},
        {"Books\\..\\..\\x", "it contains a backslash"},
        {"C:\\Windows", "it contains a backslash"},
        {std::string(HVSafePath::kMaxNameLength + 1, 'a'), "the name is too long"},
    };
    for (const auto& c : cases) {
        const auto reason = HVSafePath::refusalReason(c.name);
        HVError error;
        // The same name goes through both calls, so the reason text and the join result are
        // checked against each other for every case.
        const auto joined = HVSafePath::join("/media/root", c.name, &error);
        if (c.refusal == nullptr) {
            // Googletest evaluates the streamed message only when the check fails, so *reason is
            // read only when a reason exists.
            EXPECT_FALSE(reason) << c.name << ": " << *reason;
            EXPECT_EQ(joined, "/media/root/" + c.name);
        } else {
            // value_or turns an unexpected acceptance into the word "accepted", so a failure shows
            // it next to the expected reason.
            EXPECT_EQ(reason.value_or("accepted"), c.refusal) << c.name;
            EXPECT_FALSE(joined) << c.name;
            EXPECT_EQ(error.domain, kSafePathErrorDomain);
            EXPECT_TRUE(error.description.starts_with("Refusing unsafe file name \"")) << error.description;
            EXPECT_TRUE(error.description.ends_with(c.refusal)) << error.description;
        }
    }
}

TEST(SafePathTest, RootsAndMessages) {
    // A trailing slash on the root is not doubled, and "/" as the root gives "/a" rather than
    // "//a".
    EXPECT_EQ(HVSafePath::join("/root/", "a/b"), "/root/a/b");
    EXPECT_EQ(HVSafePath::join("/", "a"), "/a");
    HVError error;
    EXPECT_FALSE(HVSafePath::join("", "a", &error));
    EXPECT_EQ(error.description, "Refusing unsafe file name \"a\": there is no root folder to resolve it in");
    // Control characters in a hostile name cannot break the log line that shows it.
    EXPECT_FALSE(HVSafePath::join("/r", std::string("../x\n2026 forged\0", 17), &error));
    // Here too the NUL is the reason given although the name starts with "..". The newline and the
    // NUL appear as \x0a and \x00 escapes inside the quotes.
    EXPECT_EQ(error.description,
              "Refusing unsafe file name \"../x\\x0a2026 forged\\x00\": it contains a NUL character");
}
