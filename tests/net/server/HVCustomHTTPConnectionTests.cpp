// The sharing server's request handling: which paths need an account, whose
// password is checked, and the activity records posted for downloads and failed
// logins. Accounts come from the users file in a private home.
#include "ServerTestSupport.h"
#include "core/HVConstants.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "net/server/HTTPNonces.h"
#include "net/server/HVActivityRecord.h"
#include "net/server/HVCustomHTTPConnection.h"
#include "net/server/HVUserCenter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>

namespace {

using namespace hv;
using hvtest::RawClient;

// One activity notification, reduced to fields that can be compared. whenIsDate records only
// whether the record's when value is a date, so expectations do not depend on the clock.
struct Event {
    std::string name, who, what;
    bool whenIsDate;
    // The defaulted == lets EXPECT_EQ compare whole vectors of events, and the operator<< below
    // prints them when a comparison fails.
    bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << e.name << "{" << e.who << ", " << e.what << (e.whenIsDate ? ", date" : ", no date") << "}";
}

// Collects the activity notifications while alive.
class EventLog {
public:
    // One observer is registered for each of the two activity notification names and kept in
    // observers_.
    EventLog() {
        for (const char* name : {kFileDownloadAttemptNotification, kUserLoginAttemptNotification}) {
            observers_.emplace_back(name, [this](const Notification& note) {
                // any_cast to a pointer yields null when the object is not a Plist. Such notes are
                // still recorded, with "?" fields, so they show up as mismatches instead of
                // vanishing.
                const auto* record = std::any_cast<Plist>(&note.object);
                // The mutex keeps these pushes from overlapping take() on the test thread.
                std::lock_guard lock(mutex_);
                if (!record) return events_.push_back({note.name, "?", "?", false});
                const Plist* when = record->get(HVActivityRecord::kWhenKey);
                events_.push_back({note.name, record->get(HVActivityRecord::kWhoKey)->stringValue(),
                                   record->get(HVActivityRecord::kWhatKey)->stringValue(), when && when->isDate()});
            });
        }
    }
    // Returns what has been collected and leaves the list empty, so each take() sees only events
    // since the previous one.
    std::vector<Event> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<ScopedObserver> observers_;
};

Event download(const std::string& who, const std::string& path) {
    return {kFileDownloadAttemptNotification, who, "Downloading: " + path, true};
}
// A login event is expected only for a refused login, always with the what text "Log in (refused)"
// and a date.
Event login(const std::string& who) { return {kUserLoginAttemptNotification, who, "Log in (refused)", true}; }

// A GET of the movie with a Digest credential for user that the server never issued.
std::string movieWithStaleDigest(const std::string& user) {
    // The nonce "x" and response "0" match nothing the server issued, so the request is refused,
    // yet the username is still read from the header.
    return "GET /Media/a%20b.m4v HTTP/1.1\r\nAuthorization: Digest username=\"" + user +
           "\", nonce=\"x\", uri=\"/Media/a%20b.m4v\", nc=00000001, response=\"0\"\r\n\r\n";
}

// TempHome gives every test a private home for the users file and defaults. Clearing the shared
// nonces in SetUp keeps earlier tests' nonces from carrying over.
class HVCustomHTTPConnectionTest : public hvtest::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        HTTPNonces::shared().clear();
        // The factory makes the server build an HVCustomHTTPConnection for each accepted socket,
        // instead of its default connection.
        server_ = std::make_unique<hvtest::TestServer>([](std::shared_ptr<AsyncSocket> s, HTTPConfig c) {
            return std::make_shared<HVCustomHTTPConnection>(std::move(s), std::move(c));
        });
        const std::string root = server_->root();
        hvtest::writeFile(root + "/Packages/.selftest.html", "selftest");
        hvtest::writeFile(root + "/Packages/PackageSharing.index", "index");
        hvtest::writeFile(root + "/Packages/Demo.sharingpackage", "package");
        hvtest::writeFile(root + "/Databases/Demo.halvena", "database");
        hvtest::writeFile(root + "/Media/a b.m4v", "movie");
        // Two accounts share the user id "alice" with different passwords. The tests use this to
        // show that the first listed account is the one checked.
        setAccounts(Plist::array({account("Alice", "alice", "secret"), account("Second Alice", "alice", "other"),
                                  account("Bob", "bobby", "builder")}));
    }
    void TearDown() override {
        // The server is reset first, so its connections end before TempHome removes the home.
        server_.reset();
        TempHome::TearDown();
    }
    static Plist account(const std::string& name, const std::string& userid, const std::string& password) {
        return Plist::dict({{"name", name}, {"userid", userid}, {"password", password}});
    }
    // The tests rely on this post for the server to pick up new accounts. ASSERT_TRUE inside a
    // void helper only returns from the helper, while the test still records the failure.
    static void setAccounts(const Plist& users) {
        ASSERT_TRUE(HVUserCenter::saveUsers(users));
        NotificationCenter::defaultCenter().post(kUsersChangedNotification);
    }
    static void enableUsers(bool on) { UserDefaults::standard().setBool(kEnableUsersWhenSharingKey, on); }
    // Status of a curl GET, with Digest credentials when given.
    std::string curlStatus(const std::string& path, const std::string& credentials = "") {
        // --digest makes curl answer a 401 challenge with Digest credentials. The credentials are
        // shell-quoted because they pass through the shell.
        const std::string auth = credentials.empty() ? "" : "--digest -u " + hvtest::shellQuoted(credentials) + " ";
        // The body goes to /dev/null and -w prints only the status, so output is just e.g. "200".
        return hvtest::runCommand("curl -s -o /dev/null -w '%{http_code}' " + auth +
                                  hvtest::shellQuoted(server_->url(path)))
            .output;
    }
    std::unique_ptr<hvtest::TestServer> server_;
    EventLog events_;
};

// With accounts off, every path is served anonymously. Download events appear only for Media and
// Databases paths, including the missing file that answers 404, and the recorded path is decoded
// ("a b"). Package paths post no event.
TEST_F(HVCustomHTTPConnectionTest, WithoutAccountsEverythingIsOpenAndDownloadsAreAnonymous) {
    enableUsers(false);
    EXPECT_EQ(curlStatus("/Media/a%20b.m4v"), "200");
    EXPECT_EQ(curlStatus("/Databases/Demo.halvena"), "200");
    EXPECT_EQ(curlStatus("/Media/missing.m4v"), "404");
    EXPECT_EQ(curlStatus("/Packages/PackageSharing.index"), "200");
    EXPECT_EQ(curlStatus("/Packages/.selftest.html"), "200");
    EXPECT_EQ(events_.take(), (std::vector<Event>{download("Anonymous", "/Media/a b.m4v"),
                                                  download("Anonymous", "/Databases/Demo.halvena"),
                                                  download("Anonymous", "/Media/missing.m4v")}));
}

// With accounts on, only the self-test is open. The credential-free 401s post no event. With valid
// credentials, only the package fetch posts a download event, not the index fetch.
TEST_F(HVCustomHTTPConnectionTest, WithAccountsOnlyTheSelfTestIsOpen) {
    enableUsers(true);
    EXPECT_EQ(curlStatus("/Packages/.selftest.html"), "200");
    EXPECT_EQ(curlStatus("/Packages/PackageSharing.index"), "401");
    EXPECT_EQ(curlStatus("/Packages/Demo.sharingpackage"), "401");
    EXPECT_EQ(events_.take(), std::vector<Event>{}) << "a first request without credentials is no login";

    EXPECT_EQ(curlStatus("/Packages/PackageSharing.index", "alice:secret"), "200");
    EXPECT_EQ(curlStatus("/Packages/Demo.sharingpackage", "alice:secret"), "200");
    // "alice:other" is refused because the first "alice" account (password "secret") is checked,
    // and the refusal posts login("alice").
    EXPECT_EQ(curlStatus("/Packages/Demo.sharingpackage", "alice:other"), "401") << "the first account wins";
    EXPECT_EQ(curlStatus("/Packages/Demo.sharingpackage", "nobody:secret"), "401");
    EXPECT_EQ(events_.take(), (std::vector<Event>{download("alice", "/Packages/Demo.sharingpackage"), login("alice"),
                                                  login("nobody")}));
    // The switch and the accounts take effect with the next request.
    enableUsers(false);
    // Turning accounts off takes effect on this very next request.
    EXPECT_EQ(curlStatus("/Packages/PackageSharing.index"), "200");
    enableUsers(true);
    // The new list replaces all accounts, so Bob's old password and both alice accounts stop
    // working.
    setAccounts(Plist::array({account("Bob", "bobby", "changed")}));
    EXPECT_EQ(curlStatus("/Packages/PackageSharing.index", "bobby:builder"), "401");
    EXPECT_EQ(curlStatus("/Packages/PackageSharing.index", "bobby:changed"), "200");
    EXPECT_EQ(curlStatus("/Packages/PackageSharing.index", "alice:secret"), "401");
}

// The event is already present once curl returns, which shows it is posted before the answer
// completes.
TEST_F(HVCustomHTTPConnectionTest, DownloadEventComesBeforeTheAnswer) {
    enableUsers(true);
    const auto out = hvtest::runCommand("curl -s --digest -u bobby:builder " + server_->url("/Media/a%20b.m4v"));
    EXPECT_EQ(out.output, "movie");
    EXPECT_EQ(events_.take(), std::vector<Event>{download("bobby", "/Media/a b.m4v")});
    // A stale or foreign credential on a raw connection: 401 and a login event for the named user.
    const auto response = hvtest::requestOnce(server_->port(), movieWithStaleDigest("mallory"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401);
    // The nonce changes from one challenge to the next, so only the fixed prefix of the challenge
    // is compared.
    EXPECT_EQ(response->header("www-authenticate")
                  .value_or("")
                  .rfind("Digest realm=\"Halvena Secure\", qop=\"auth\", nonce=\"", 0),
              0u);
    // The login event names the user from the Authorization header even though no such account
    // exists.
    EXPECT_EQ(events_.take(), std::vector<Event>{login("mallory")});
}

// Any path segment starting with a dot gives 404 even when the file exists. This includes a dot
// encoded as %2e and a hidden file reached through "..". The self-test is served only at its exact
// path, without "./" and without a query.
TEST_F(HVCustomHTTPConnectionTest, HiddenFilesAreNotServedButTheSelfTest) {
    enableUsers(false);
    const std::string root = server_->root();
    for (const char* name : {"/Databases/.DatabasesToLoad.plist", "/Packages/.Demo.sharingpackage.Ab3xYz",
                             "/.hidden/visible.txt", "/Media/.a b.m4v"}) {
        hvtest::writeFile(root + name, "hidden");
    }
    struct Case {
        const char* path;
        int status;
    };
    const Case cases[] = {
        {"/Packages/.selftest.html", 200},
        {"/Media/a%20b.m4v", 200},
        {"/Databases/.DatabasesToLoad.plist", 404},
        {"/Databases/%2eDatabasesToLoad.plist", 404},
        {"/Packages/.Demo.sharingpackage.Ab3xYz", 404},
        {"/.hidden/visible.txt", 404},
        {"/Media/.a%20b.m4v", 404},
        {"/Media/x/../.a%20b.m4v", 404},
        {"/Packages/./.selftest.html", 404},  // the self test only by its own path
        {"/Packages/.selftest.html?x=1", 404},
    };
    // All cases share one keep-alive connection, so a 404 must leave it open for the next request.
    RawClient client(server_->port());
    for (const auto& c : cases) {
        client.send(std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n");
        const auto response = client.readResponse();
        ASSERT_TRUE(response) << c.path;
        EXPECT_EQ(response->status, c.status) << c.path;
    }
}

TEST_F(HVCustomHTTPConnectionTest, ControlCharactersFromClientsAreShownEscaped) {
    enableUsers(true);
    hvtest::LogCapture log;
    // A tab in a user name, and in a path a line break that would forge a log
    // line, escape sequences for the terminal, a C1 control and a byte that is not UTF-8.
    const auto response = hvtest::requestOnce(server_->port(), movieWithStaleDigest("mal\tlory"));
    ASSERT_TRUE(response);
    // Accounts are turned off so that the path request below is served anonymously and posts a
    // download event, not a 401.
    enableUsers(false);
    EXPECT_EQ(curlStatus("/Media/y%0D%0A2026-01-01%20forged%07%1B%5B2J%C2%9B%FF.m4v"), "404");
    const std::string shown = "/Media/y\\r\\n2026-01-01 forged\\x07\\x1b[2J\\u009b\\xff.m4v";
    EXPECT_EQ(events_.take(), (std::vector<Event>{login("mal\\tlory"), download("Anonymous", shown)}));
    bool sawPath = false;
    // No captured log line may hold a byte below 0x20, and at least one line must contain the
    // escaped path.
    for (const std::string& line : log.lines()) {
        for (const char c : line) {
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << "raw control character in: " << line;
        }
        sawPath = sawPath || line.find(shown) != std::string::npos;
    }
    EXPECT_TRUE(sawPath);
}

TEST_F(HVCustomHTTPConnectionTest, UsersFileIsPrivateAndReadBack) {
    const std::string path = HVUserCenter::usersFilePath();
    EXPECT_EQ(path, home() + "/.local/share/Halvena/halvena.userdata");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    ::chmod(path.c_str(), 0644);
    // Saving again after the chmod to 0644 must restore 0600. The surrounding blanks in every
    // value test that they are stored untrimmed.
    setAccounts(Plist::array({account(" Carol ", " carol ", "pw with space ")}));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600) << "a rewrite makes it private again";
    // The published property-list format, values as typed.
    const auto py =
        hvtest::runCommand("python3 -c 'import plistlib,sys; print(plistlib.load(open(sys.argv[1],\"rb\")))' " +
                           hvtest::shellQuoted(path));
    // python3's plistlib reads the file back with every value exactly as typed.
    EXPECT_EQ(py.output, "[{'name': ' Carol ', 'userid': ' carol ', 'password': 'pw with space '}]\n");
    auto& center = HVUserCenter::sharedCenter();
    // Lookup matches the user id exactly, without trimming, so " carol " is found and "carol" is
    // not.
    EXPECT_EQ(center.passwordForUser(" carol "), "pw with space ");
    EXPECT_EQ(center.passwordForUser("carol"), std::nullopt);
    EXPECT_EQ(center.users()->size(), 1u);
    // An unreadable file means no accounts.
    setAccounts(Plist::array({account("D", "dave", "pw12")}));
    EXPECT_EQ(center.passwordForUser("dave"), "pw12");
    // A file that does not parse leaves no accounts. Removing the file afterwards also clears the
    // "dave" loaded before.
    hvtest::writeFile(path, "garbage");
    center.loadUsers();
    EXPECT_TRUE(center.users()->empty());
    std::filesystem::remove(path);
    center.loadUsers();
    EXPECT_EQ(center.passwordForUser("dave"), std::nullopt);
}

// The editor checks accounts with blanks trimmed, characters counted as it counts
// them; the server takes every account of the file that has a user id and a password
// (older and hand-made files hold blank names and short ones).
TEST_F(HVCustomHTTPConnectionTest, AccountsWithoutAUserIDOrPasswordAreIgnored) {
    // An empty optional means the editor finds no problem. problem is what the editor would
    // refuse; logsIn is whether the server accepts the entry.
    const std::optional<std::string> ok;
    const std::string noName = HVUserCenter::kNoNameMessage, shortID = HVUserCenter::kShortUserIDMessage,
                      shortPassword = HVUserCenter::kShortPasswordMessage;
    struct Case {
        std::string userid;
        Plist entry;
        std::optional<std::string> problem;  // the editor's refusal
        bool logsIn;
    };
    // Problems are reported name first: "blankpass" gets noName despite its blank password. Length
    // is counted after trimming, in UTF-16 units: "pw" (2), "p w" (3) and "äöü" (3) are too short,
    // while two emoji count 4 and "pass" counts 4, and both pass. A user id that is not a string,
    // a missing or blank password, and a blank user id make an entry unusable.
    const Case cases[] = {
        {"eveline", account("Eve", "eveline", "pass"), ok, true},
        {"empty1", account("", "empty1", "password"), noName, true},
        {"blank1", account(" \t\u3000", "blank1", "password"), noName, true},
        {" ab ", account("Ann", " ab ", "password"), shortID, true},
        {"abc\u3000", account("Ann", "abc\u3000", "password"), shortID, true},
        {"anna1", account("Ann", "anna1", "pw  "), shortPassword, true},
        {"anna2", account("Ann", "anna2", " p w "), shortPassword, true},
        {"anna3", account("Ann", "anna3", "\u00e4\u00f6\u00fc"), shortPassword, true},  // 6 bytes, 3 characters
        {"anna4", account("Ann", "anna4", "\U0001F600\U0001F600"), ok, true},           // 4 UTF-16 units
        {"1234", Plist::dict({{"name", "N"}, {"userid", 1234}, {"password", "password"}}), shortID, false},
        {"nopass", Plist::dict({{"name", "N"}, {"userid", "nopass"}}), shortPassword, false},
        {"blankpass", account("", "blankpass", " \t\u3000"), noName, false},
        {" \t", account("Ann", " \t", "password"), shortID, false},
        {"listed", Plist::dict({{"name", Plist::array({Plist("N")})}, {"userid", "listed"}, {"password", "pass"}}),
         noName, true},
    };
    // A leading non-dictionary entry must be skipped. With the four unusable cases it makes the 5
    // ignored entries, leaving 14 - 4 = 10 accounts.
    Plist::ArrayItems entries{Plist("not an account")};
    for (const auto& c : cases) {
        EXPECT_EQ(HVUserCenter::accountProblem(c.entry), c.problem) << c.userid;
        EXPECT_EQ(HVUserCenter::canLogIn(c.entry), c.logsIn) << c.userid;
        entries.push_back(c.entry);
    }
    hvtest::LogCapture log;
    setAccounts(Plist::array(entries));
    auto& center = HVUserCenter::sharedCenter();
    for (const auto& c : cases) {
        EXPECT_EQ(center.passwordForUser(c.userid).has_value(), c.logsIn) << c.userid;
    }
    EXPECT_EQ(center.users()->size(), 10u);
    EXPECT_TRUE(log.contains("HVUserCenter: loadUsers: ignored 5 accounts without a user id or password"));
}

// A users file of exactly 1048576 bytes loads, one byte more is refused with a log line, and the
// refusal leaves no accounts.
TEST_F(HVCustomHTTPConnectionTest, UsersFileOverOneMebibyteIsRefused) {
    const std::string path = HVUserCenter::usersFilePath();
    auto& center = HVUserCenter::sharedCenter();
    // One account whose long name brings the file to exactly the given size.
    const auto fileOfSize = [&](std::size_t size) {
        // The XML with an empty name gives the base size, and the name is then padded with 'n' to
        // the target. This relies on each 'n' adding exactly one byte; file_size confirms the
        // result.
        const std::string base = Plist::array({account("", "carol", "secret")}).toXML();
        hvtest::writeFile(path,
                          Plist::array({account(std::string(size - base.size(), 'n'), "carol", "secret")}).toXML());
        return std::filesystem::file_size(path);
    };
    ASSERT_EQ(fileOfSize(1024 * 1024), 1024u * 1024u);
    center.loadUsers();
    EXPECT_EQ(center.passwordForUser("carol"), "secret");
    hvtest::LogCapture log;
    ASSERT_EQ(fileOfSize(1024 * 1024 + 1), 1024u * 1024u + 1);
    center.loadUsers();
    EXPECT_EQ(center.passwordForUser("carol"), std::nullopt);
    EXPECT_TRUE(log.contains(path + " is larger than 1048576 bytes; refused, no accounts"));
}

}  // namespace
