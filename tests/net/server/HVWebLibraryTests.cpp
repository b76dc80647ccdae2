// The library's web pages on the sharing server: which packages they offer, how a
// package's titles are laid out and linked, the chapters a player lists, and that
// names from files reach the page as text.
#include "ServerTestSupport.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "net/server/HTTPNonces.h"
#include "net/server/HVActivityRecord.h"
#include "net/server/HVCustomHTTPConnection.h"
#include "net/server/HVUserCenter.h"
#include "net/server/HVWebLibrary.h"
#include "store/HVMedia.h"
#include "store/HVMediaModel.h"
#include "store/HVMediaModule.h"
#include "store/ManagedObjectContext.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace {

using namespace hv;
using hvtest::RawClient;

// Each name goes through three escapers. Text for the page escapes markup and quotes. The path
// form keeps "/" so folders survive. The component form also encodes "/", as in Bible%2F01 against
// Bible/01.
TEST(HVWebLibraryEscaping, NamesBecomeTextAndURLs) {
    struct Case {
        std::string in, html, path, component;
    };
    // Each byte that is not ASCII is percent-encoded on its own: è becomes %C3%A8. The HTML form
    // leaves ?, # and % as they are, because they only matter in URLs.
    const Case cases[] = {
        {"Plain-name_1.m4v", "Plain-name_1.m4v", "Plain-name_1.m4v", "Plain-name_1.m4v"},
        {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;",
         "%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E", "%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E"},
        {"Tom & \"Jerry\" 'n'", "Tom &amp; &quot;Jerry&quot; &#39;n&#39;", "Tom%20%26%20%22Jerry%22%20%27n%27",
         "Tom%20%26%20%22Jerry%22%20%27n%27"},
        {"Bible/01 Genèse?#%.m4v", "Bible/01 Genèse?#%.m4v", "Bible/01%20Gen%C3%A8se%3F%23%25.m4v",
         "Bible%2F01%20Gen%C3%A8se%3F%23%25.m4v"},
        // Control characters and bytes that are not UTF-8 are shown, never passed on.
        {"a\nb\x1b[2J\xff", "a\\nb\\x1b[2J\\xff", "a%0Ab%1B%5B2J%FF", "a%0Ab%1B%5B2J%FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HVWebLibrary::escapeHTML(c.in), c.html) << c.in;
        EXPECT_EQ(HVWebLibrary::escapeURLPath(c.in), c.path) << c.in;
        EXPECT_EQ(HVWebLibrary::escapeURLComponent(c.in), c.component) << c.in;
    }
}

// What a request path asks for, decoded; refused (none) where no page or link fits.
TEST(HVWebLibraryPaths, RequestsFromURIs) {
    using Kind = HVWebLibrary::PageRequest::Kind;
    // A missing kind means the URI is refused. `index` and `start` are only read by a Player
    // request and stay 0 and none otherwise.
    struct Case {
        std::string uri;
        std::optional<Kind> kind;
        std::string package;
        std::size_t index;
        std::optional<double> start;
    };
    // The trailing slash is optional for a package. %2F decodes into the package name, so "a/b" is
    // one name. A t that is negative or not finite gives no start. Refused are "+1", an index too
    // large to hold, broken or NUL percent escapes, and a raw NUL byte.
    const Case cases[] = {
        {"/", Kind::Library, "", 0, {}},
        {"/?t=5", Kind::Library, "", 0, {}},
        {"/library/Shared/", Kind::Package, "Shared", 0, {}},
        {"/library/Shared", Kind::Package, "Shared", 0, {}},
        {"/library/Wei%3Crd%3E%20%26%20Co/", Kind::Package, "Wei<rd> & Co", 0, {}},
        {"/library/a%2Fb/", Kind::Package, "a/b", 0, {}},
        {"/library/S/play/12?x=1&t=61.5", Kind::Player, "S", 12, 61.5},
        {"/library/S/play/3?t=-1", Kind::Player, "S", 3, {}},
        {"/library/S/play/3?t=inf", Kind::Player, "S", 3, {}},
        {"/library/", std::nullopt, "", 0, {}},
        {"/library//", std::nullopt, "", 0, {}},
        {"/library/S/play/", std::nullopt, "", 0, {}},
        {"/library/S/play/+1", std::nullopt, "", 0, {}},
        {"/library/S/play/99999999999999999999999", std::nullopt, "", 0, {}},
        {"/library/S/other", std::nullopt, "", 0, {}},
        {"/library/a%2/", std::nullopt, "", 0, {}},
        {"/library/a%zz/", std::nullopt, "", 0, {}},
        {"/library/a%00/", std::nullopt, "", 0, {}},
        {std::string("/library/a\0b/", 13), std::nullopt, "", 0, {}},
        {"/Media/x.m4v", std::nullopt, "", 0, {}},
    };
    for (const auto& c : cases) {
        const auto request = HVWebLibrary::parsePageURI(c.uri);
        // An ASSERT, because a refused URI that came back as a request (or the reverse) would make
        // the field checks meaningless. It ends the test at the first mismatch.
        ASSERT_EQ(request.has_value(), c.kind.has_value()) << c.uri;
        if (!request) continue;
        EXPECT_EQ(request->kind, *c.kind) << c.uri;
        EXPECT_EQ(request->package, c.package) << c.uri;
        EXPECT_EQ(request->index, c.index) << c.uri;
        EXPECT_EQ(request->start, c.start) << c.uri;
    }
}

class HVWebLibraryTest : public hvtest::TempHome {
protected:
    // Every test starts with a fresh home, an empty nonce store, a server on its own root, and the
    // packages and sharing index written below.
    void SetUp() override {
        TempHome::SetUp();
        // HTTPNonces::shared() is one store for the process. Clearing it keeps nonces from earlier
        // tests out of this test's digest checks.
        HTTPNonces::shared().clear();
        // Connections are HVCustomHTTPConnection objects, so requests reach the library pages as
        // well as the file paths peers use.
        server_ = std::make_unique<hvtest::TestServer>([](std::shared_ptr<AsyncSocket> s, HTTPConfig c) {
            return std::make_shared<HVCustomHTTPConnection>(std::move(s), std::move(c));
        });
        root_ = server_->root();
        // The media folder inside the data root, as peers ask for it.
        UserDefaults::standard().setString(kRootDirKey, root_);
        UserDefaults::standard().setString(kMediaRootDirKey, root_ + "/Media");
        // Accounts are off, so pages answer without credentials. PagesNeedTheAccountAndAreRecorded
        // turns them on.
        UserDefaults::standard().setBool(kEnableUsersWhenSharingKey, false);
        for (const char* folder : {"/Packages", "/Databases", "/Media"})
            std::filesystem::create_directories(root_ + folder);
        package("Shared", Plist::array({
                              entry("Databases/Shared.halvena", "", 3000, true),
                              entry("Bible/01 Genesis.m4v", "Genesis", 1000),
                              entry("Pictures/<b>.png", "<img src=x onerror=alert(1)>", 20),
                              entry("Bible/02 Exodus.m4v", "", 2000),
                              entry("top.pdf", "Notes & \"more\"", 5),
                              entry("../outside.m4v", "Outside", 7),
                          }));
        package("Unshared", Plist::array({entry("Secret/x.m4v", "Secret title", 1)}));
        package(".Hidden", Plist::array({entry("Hidden/y.m4v", "Hidden title", 1)}));
        package("NotListed", Plist::array({entry("N/z.m4v", "Not listed title", 1)}));
        // Without a size in its entry, a file is measured where it lies.
        package("Wei<rd> & Co", Plist::array({entry("W/w.m4v", "W", -1)}));
        // The "Wei<rd> & Co" entry has no fileSize, so its size comes from this three-byte file.
        // The library page shows this as "1 title · 3 bytes".
        hvtest::writeFile(root_ + "/Media/W/w.m4v", "abc");
        // With no value for `share`, the row gets no shouldShare key at all. This is the NoSwitch
        // case, which must stay unlisted.
        const auto row = [](const std::string& name, std::optional<bool> share) {
            Plist row = Plist::dict({{"packageName", name}});
            if (share) row.set("shouldShare", Plist(*share));
            return row;
        };
        // Unshared is switched off. .Hidden is switched on but hidden. Gone is switched on but has
        // no package file. NoSwitch has no switch. NotListed has a file but no row. Only Shared
        // and "Wei<rd> & Co" are left to list.
        ASSERT_TRUE(Plist::array({row("Unshared", false), row("Shared", true), row(".Hidden", true), row("Gone", true),
                                  row("Wei<rd> & Co", true), row("NoSwitch", std::nullopt)})
                        .writeFile(root_ + "/Packages/PackageSharing.index"));
        package("NoSwitch", Plist::array({entry("S/s.m4v", "No switch title", 1)}));
    }
    // The server is destroyed before TempHome removes the home that holds its root.
    void TearDown() override {
        server_.reset();
        TempHome::TearDown();
    }
    // A negative size leaves out fileSize, so the page measures the file on disk. An empty title
    // leaves out title, so the page falls back to the file name.
    static Plist entry(const std::string& fileName, const std::string& title, std::int64_t size,
                       bool database = false) {
        Plist e = Plist::dict({{"fileName", fileName}, {"hash", "00"}});
        if (size >= 0) e.set("fileSize", Plist(size));
        if (!title.empty()) e.set("title", Plist(title));
        if (database) e.set("iOSDatabase", Plist(true));
        return e;
    }
    // The ASSERT in this void helper returns only from the helper. A failed write is reported, and
    // the caller goes on.
    void package(const std::string& name, const Plist& files) {
        ASSERT_TRUE(
            Plist::dict({{"name", name}, {"files", files}}).writeFile(root_ + "/Packages/" + name + ".sharingpackage"));
    }
    // Sends one request on a fresh connection. If no response arrives, a default Response is
    // returned, and its status then fails the caller's checks.
    RawClient::Response get(const std::string& path) {
        return hvtest::requestOnce(server_->port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")
            .value_or(RawClient::Response{});
    }
    // The texts of the elements matching an expression, in page order.
    static std::vector<std::string> all(const std::string& html, const std::string& expression) {
        // Collects capture group 1 of each match, so every expression passed in must have a group.
        std::vector<std::string> out;
        const std::regex re(expression);
        for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it) {
            out.push_back((*it)[1]);
        }
        return out;
    }

    std::unique_ptr<hvtest::TestServer> server_;
    std::string root_;
};

TEST_F(HVWebLibraryTest, LibraryListsOnlyTheSharedPackages) {
    const auto page = get("/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    // Only the two shared packages are linked, in this order. Each name is percent-encoded in its
    // link.
    EXPECT_EQ(all(page.body, "<li><a href=\"([^\"]*)\">"),
              (std::vector<std::string>{"/library/Shared/", "/library/Wei%3Crd%3E%20%26%20Co/"}));
    EXPECT_NE(page.body.find(">Wei&lt;rd&gt; &amp; Co</a> <span class=\"meta\">1 title · 3 bytes</span>"),
              std::string::npos);
    // Titles (the database is none) and the size of all files.
    EXPECT_NE(page.body.find("5 titles · 5.9 KB"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("href=\"/Packages/.selftest.html\""), std::string::npos);
    EXPECT_NE(page.body.find(HVWebLibrary::escapeHTML(HVWebLibrary::sharingName())), std::string::npos);
    // Searching for "Hidden" also catches ".Hidden" and "Hidden title", so no trace of the hidden
    // packages may reach the page.
    for (const char* hidden : {"Unshared", "Hidden", "NotListed", "Gone", "NoSwitch", "Secret"}) {
        EXPECT_EQ(page.body.find(hidden), std::string::npos) << hidden;
    }
    // Not shared, hidden, not in the index or without a file: no page either.
    struct Case {
        const char* path;
        int status;
    };
    // play/9 is past the six entries, numbered 0 to 5. play/x is not a number. %2e%2e decodes to
    // "..", which names no shared package.
    const Case cases[] = {
        {"/library/Shared/", 200},
        {"/library/Shared", 200},
        {"/library/Wei%3Crd%3E%20%26%20Co/", 200},
        {"/?x=1", 200},
        {"/library/Unshared/", 404},
        {"/library/.Hidden/", 404},
        {"/library/NotListed/", 404},
        {"/library/Gone/", 404},
        {"/library/NoSwitch/", 404},
        {"/library/", 404},
        {"/library/Shared/play/9", 404},
        {"/library/Shared/play/x", 404},
        {"/library/Unshared/play/0", 404},
        {"/library/%2e%2e/Packages/", 404},
        {"/library/Shared/play/2", 404},  // a picture has no player
        {"/library/Shared/play/5", 404},  // nor a file whose name leaves the root
    };
    for (const auto& c : cases) EXPECT_EQ(get(c.path).status, c.status) << c.path;
    // The paths peers use are answered as before.
    hvtest::writeFile(root_ + "/Media/Bible/01 Genesis.m4v", "movie");
    // Files under /Media are served from the media folder whatever the library pages allow.
    // Likewise, the raw package file of Unshared is still served below.
    EXPECT_EQ(get("/Media/Bible/01%20Genesis.m4v").body, "movie");
    EXPECT_EQ(get("/Packages/Unshared.sharingpackage").status, 200);
    // The switch takes effect with the next request.
    ASSERT_TRUE(Plist::array({Plist::dict({{"packageName", "Unshared"}, {"shouldShare", true}})})
                    .writeFile(root_ + "/Packages/PackageSharing.index"));
    // The index is read again for each request. After it is rewritten, only Unshared is listed,
    // and Shared's page is gone.
    EXPECT_EQ(all(get("/").body, "<li><a href=\"([^\"]*)\">"), std::vector<std::string>{"/library/Unshared/"});
    EXPECT_EQ(get("/library/Shared/").status, 404);
}

TEST_F(HVWebLibraryTest, PackagePageGroupsTitlesByFolderInPackageOrder) {
    const auto page = get("/library/Shared/");
    ASSERT_EQ(page.status, 200);
    // One heading per folder, in the order each folder first appears among the entries. top.pdf
    // has no folder and falls under the package's own name. "../outside.m4v" gives "..".
    EXPECT_EQ(all(page.body, "<h2>([^<]*)</h2>"),
              (std::vector<std::string>{"Databases", "Bible", "Pictures", "Shared", ".."}));
    // Titles from the entries, else the file name; names are text, never markup.
    EXPECT_EQ(
        all(page.body, "<li[^>]*>(?:<a href=\"[^\"]*\"><img[^>]*></a>)?<(?:a href=\"[^\"]*\"|span)>([^<]*)<"),
        (std::vector<std::string>{"Shared.halvena", "Genesis", "02 Exodus.m4v", "&lt;img src=x onerror=alert(1)&gt;",
                                  "Notes &amp; &quot;more&quot;", "Outside"}));
    // The picture's title contains a tag, so this checks that the raw tag never reached the page
    // unescaped.
    EXPECT_EQ(page.body.find("<img src=x"), std::string::npos);
    // The figures come from each entry's size: 3000/1024 ≈ 2.93 gives "2.9 KB", 2000 gives "2.0
    // KB", while 1000 stays in bytes. The entry whose name leaves the root is marked not
    // available.
    EXPECT_EQ(all(page.body, "<small>([^<]*)</small>"),
              (std::vector<std::string>{"2.9 KB · iOS database", "1000 bytes · Movie", "2.0 KB · Movie",
                                        "20 bytes · Picture", "5 bytes · File", "7 bytes · Movie · not available"}));
    // Each file is downloaded from the path peers fetch it from; movies open a player, pictures show.
    EXPECT_EQ(
        all(page.body, "href=\"([^\"]*)\" download"),
        (std::vector<std::string>{"/Databases/Shared.halvena", "/Media/Bible/01%20Genesis.m4v",
                                  "/Media/Bible/02%20Exodus.m4v", "/Media/Pictures/%3Cb%3E.png", "/Media/top.pdf"}));
    // Player links use the file's position among all entries, not among movies. That is why the
    // two movies are play/1 and play/3, and outside (5) has none.
    EXPECT_EQ(all(page.body, "<a href=\"(play/[0-9]+)\">"), (std::vector<std::string>{"play/1", "play/3"}));
    EXPECT_EQ(all(page.body, "<img src=\"([^\"]*)\""), std::vector<std::string>{"/Media/Pictures/%3Cb%3E.png"});
    // The base makes the relative play/N links resolve under the package even when the page was
    // asked for without its trailing slash.
    EXPECT_NE(page.body.find("<base href=\"/library/Shared/\">"), std::string::npos);
    // Nothing from elsewhere may run or load, and inline blocks only by their digests.
    const auto policy = page.header("content-security-policy").value_or("");
    // The policy must refuse everything by default and allow scripts only by digest, never inline
    // as a whole.
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("script-src 'sha256-"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    // A package written again is shown as it is now.
    package("Shared", Plist::array({entry("Bible/01 Genesis.m4v", "Genesis, revised", 1000)}));
    // No copy of the package is kept between requests. Both the package page and the library
    // totals follow the rewritten file.
    const auto again = get("/library/Shared/");
    EXPECT_EQ(all(again.body, "<a href=\"play/[0-9]+\">([^<]*)<"), std::vector<std::string>{"Genesis, revised"});
    EXPECT_NE(get("/").body.find("1 title · 1000 bytes"), std::string::npos);
}

TEST_F(HVWebLibraryTest, PlayerListsTheChaptersOfTheDatabase) {
    // Without the database's file: a player, no chapter list.
    auto page = get("/library/Shared/play/1");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<video id=\"player\" controls preload=\"metadata\" playsinline "
                             "src=\"/Media/Bible/01%20Genesis.m4v\">"),
              std::string::npos)
        << page.body;
    EXPECT_EQ(page.body.find("Chapters"), std::string::npos);
    {
        // Opens a store at the database path that the package names, so the page can find the
        // chapters there.
        auto coordinator = std::make_shared<PersistentStoreCoordinator>(HVMediaModel::loadModel());
        ASSERT_TRUE(coordinator->addPersistentStore(root_ + "/Databases/Shared.halvena"));
        ManagedObjectContext context(coordinator);
        auto module = HVMediaModule::insertNewObject(context);
        module.setTitle("Bible");
        // Exodus is inserted first, so the page must look its media up by file name rather than by
        // order.
        for (const char* file : {"Bible/02 Exodus.m4v", "Bible/01 Genesis.m4v"}) {
            auto media = HVMedia::insertNewObject(context);
            media.setFileName(file);
            media.setModule(module);
            // file[7] is the character after "Bible/0", so '1' picks Genesis's two marks. Exodus
            // gets a mark that must not show on Genesis's player.
            const std::vector<std::pair<std::string, double>> marks =
                file[7] == '1' ? std::vector<std::pair<std::string, double>>{{"Later & <on>", 75.5}, {"Start", 0}}
                               : std::vector<std::pair<std::string, double>>{{"Exodus only", 3}};
            for (std::size_t i = 0; i < marks.size(); ++i) {
                auto marker = HVChapterMarker::insertNewObject(context);
                // Indexes run against insertion order: "Later & <on>" gets 2 and "Start" gets 1.
                // Listing in insertion order would therefore fail below.
                marker.setIndex(static_cast<std::int64_t>(marks.size() - i));
                marker.setTitle(marks[i].first);
                marker.setStartTime(marks[i].second);
                marker.setHvMedia(media);
            }
        }
        ASSERT_TRUE(context.save());
    }
    page = get("/library/Shared/play/1");
    ASSERT_EQ(page.status, 200);
    // Each chapter link carries its start time in the form the parser reads back: 0 as "0" and
    // 75.5 with its fraction.
    EXPECT_EQ(all(page.body, "<li><a href=\"([^\"]*)\" data-t="),
              (std::vector<std::string>{"play/1?t=0", "play/1?t=75.5"}));
    EXPECT_EQ(all(page.body, "data-t=\"[^\"]*\">([^<]*)</a><small>([^<]*)"),
              (std::vector<std::string>{"Start", "Later &amp; &lt;on&gt;"}));
    // 75.5 seconds is shown as minutes and whole seconds, 1:15.
    EXPECT_NE(page.body.find("<small>1:15</small>"), std::string::npos);
    // A chapter link opens the player at its time, also without a script.
    page = get("/library/Shared/play/1?t=75.5");
    // The start reaches the video as a #t= fragment in its source, so it works without the page's
    // script.
    EXPECT_NE(page.body.find("src=\"/Media/Bible/01%20Genesis.m4v#t=75.5\""), std::string::npos);
    page = get("/library/Shared/play/1?t=-3");
    // A negative t is dropped, as in RequestsFromURIs, and the video starts from its beginning.
    EXPECT_NE(page.body.find("src=\"/Media/Bible/01%20Genesis.m4v\""), std::string::npos);
    // A chapter added to the database shows with the next request.
    {
        auto coordinator = std::make_shared<PersistentStoreCoordinator>(HVMediaModel::loadModel());
        ASSERT_TRUE(coordinator->addPersistentStore(root_ + "/Databases/Shared.halvena"));
        ManagedObjectContext context(coordinator);
        // The media is found again by file name in a fresh context, so the added mark is saved to
        // the file the page reads.
        const auto found = context.fetchObjectsForEntityName(
            HVMedia::kEntityName, Predicate::comparison("fileName", std::string("Bible/01 Genesis.m4v")));
        ASSERT_EQ(found.size(), 1u);
        auto marker = HVChapterMarker::insertNewObject(context);
        marker.setIndex(3);
        marker.setTitle("Added");
        marker.setStartTime(100);
        marker.setHvMedia(HVMedia::cast(found[0]));
        ASSERT_TRUE(context.save());
    }
    // The page reads the database again on each request, so a chapter saved in between appears.
    EXPECT_EQ(all(get("/library/Shared/play/1").body, "data-t=\"[^\"]*\">([^<]*)</a>"),
              (std::vector<std::string>{"Start", "Later &amp; &lt;on&gt;", "Added"}));
}

// A package file rewritten where it lies, to the same size and with its old modification
// time (as a copy that keeps times does), within the tick the page was made in: on a
// file system with coarse times its status is unchanged, and the page must still show
// it as it is now. (Recent kernels give a file read since its last change a fine change
// time, so here the race is rarely met.)
TEST_F(HVWebLibraryTest, PackageRewrittenInPlaceIsShownAsItIsNow) {
    const std::string path = root_ + "/Packages/Shared.sharingpackage";
    // Uses HVWebLibrary directly on the root, with no server, so the sixty rounds run quickly.
    const HVWebLibrary library(root_);
    // UTIME_OMIT leaves the access time alone, and the second value fixes the modification time.
    // Every round therefore ends with the same modification time.
    const timespec kept[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
    std::string texts[2];
    for (int i = 0; i < 2; ++i) {
        // "Genesis A" and "Genesis B" are the same length, so both texts are the same size. Size
        // cannot reveal the rewrite either.
        const std::string title = i ? "Genesis B" : "Genesis A";
        texts[i] = Plist::dict({{"files", Plist::array({entry("Bible/01 Genesis.m4v", title, 1000)})}}).toXML();
    }
    // Titles alternate between rounds, and each page must show the one just written, never the
    // previous one.
    for (int round = 0; round < 60; ++round) {
        const std::string title = round % 2 ? "Genesis B" : "Genesis A";
        {
            // The inner block closes the stream, so the whole text is on disk before the times are
            // set and the page is made.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << texts[round % 2];
        }
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), kept, 0), 0);
        const auto page = library.pageForURI("/library/Shared/");
        ASSERT_TRUE(page && page->html);
        ASSERT_NE(page->html->find(">" + title + "<"), std::string::npos) << "round " << round;
    }
}

TEST_F(HVWebLibraryTest, PagesNeedTheAccountAndAreRecorded) {
    std::vector<std::string> events;
    std::mutex mutex;
    // Each download-attempt notification carries a record as a Plist. The lock guards `events`,
    // which is read again at the end under the same lock.
    ScopedObserver observer(kFileDownloadAttemptNotification, [&](const Notification& note) {
        const auto* record = std::any_cast<Plist>(&note.object);
        std::lock_guard lock(mutex);
        events.push_back(record->get(HVActivityRecord::kWhoKey)->stringValue() + " " +
                         record->get(HVActivityRecord::kWhatKey)->stringValue());
    });
    ASSERT_TRUE(HVUserCenter::saveUsers(
        Plist::array({Plist::dict({{"name", "Teacher"}, {"userid", "teacher"}, {"password", "secret"}})})));
    NotificationCenter::defaultCenter().post(kUsersChangedNotification);
    // With accounts on, each page needs the saved account's credentials.
    UserDefaults::standard().setBool(kEnableUsersWhenSharingKey, true);
    // curl answers with only the status code. --digest makes it answer the server's challenge with
    // the given user and password.
    const auto curl = [&](const std::string& path, const std::string& credentials) {
        return hvtest::runCommand("curl -s -o /dev/null -w '%{http_code}' --digest -u " + credentials + " " +
                                  hvtest::shellQuoted(server_->url(path)))
            .output;
    };
    // Each page refuses a request with no credentials and one with a wrong password, and answers
    // the right password.
    for (const char* path : {"/", "/library/Shared/", "/library/Shared/play/1"}) {
        EXPECT_EQ(get(path).status, 401) << path;
        EXPECT_EQ(curl(path, "teacher:wrong"), "401") << path;
        EXPECT_EQ(curl(path, "teacher:secret"), "200") << path;
    }
    std::lock_guard lock(mutex);
    // Only the three answered requests are recorded, one per page and in request order. Each is
    // recorded under the userid "teacher", not the display name.
    EXPECT_EQ(events, (std::vector<std::string>{"teacher Downloading: /", "teacher Downloading: /library/Shared/",
                                                "teacher Downloading: /library/Shared/play/1"}));
}

}  // namespace
