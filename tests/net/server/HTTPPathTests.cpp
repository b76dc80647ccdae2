// Hostile paths: nothing outside the document root is ever served, in any encoding.
#include "ServerTestSupport.h"
#include "net/server/HTTPConnection.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>

namespace {

using hv::HTTPConnection;
using hvtest::RawClient;

// Calls the resolver directly, without a server: each URI must map either to one exact path under
// /srv/root or to nullopt, which means the request is refused.
TEST(HTTPPathTest, ResolvesBelowTheRootOnly) {
    struct Case {
        const char* uri;
        // nullopt where the URI must be refused; otherwise the full joined path, with dot segments
        // folded and escapes decoded.
        std::optional<std::string> path;
    };
    // For example, "/a/./b/../c.txt" drops "." and folds "b/.." to give /srv/root/a/c.txt, and
    // "/%252e%252e/x" decodes %25 once to a literal "%2e%2e" name that stays inside.
    // "/../root/a.txt" climbs above the root and lands back in it, so it is accepted.
    // "/../rootx/a.txt" lands in a name that only starts with "root", so it is refused.
    const Case cases[] = {
        {"/", "/srv/root/"},
        {"/a/b.txt", "/srv/root/a/b.txt"},
        {"/a/./b/../c.txt", "/srv/root/a/c.txt"},
        {"//a//b.txt", "/srv/root/a/b.txt"},
        {"/a%20b.txt?x=1#frag", "/srv/root/a b.txt"},
        {"/%61.txt", "/srv/root/a.txt"},
        {"a.txt", "/srv/root/a.txt"},
        {"http://host:1/a.txt?q", "/srv/root/a.txt"},
        {"/..%5c..%5cetc%5cpasswd", "/srv/root/..\\..\\etc\\passwd"},  // one odd file name, not a path
        {"/%252e%252e/x", "/srv/root/%2e%2e/x"},                       // decoded once only
        {"/..", std::nullopt},
        {"/../root/a.txt", "/srv/root/a.txt"},
        {"/../rootx/a.txt", std::nullopt},
        {"/a/../..", std::nullopt},
        {"/%2e%2e/etc/passwd", std::nullopt},
        {"/%2E%2e/etc/passwd", std::nullopt},
        {"/a/%2e%2e%2f%2e%2e%2fetc/passwd", std::nullopt},
        {"/a/..", std::nullopt},  // the root itself only as "/"
        {"http://host/../../etc/passwd", std::nullopt},
        {"/a.txt%00.jpg", std::nullopt},
        {"/a%zz", std::nullopt},
        {"/a%2", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HTTPConnection::resolvePathBelowRoot("/srv/root", c.uri), c.path) << c.uri;
        // The same table must hold for a root spelled with "." and a trailing slash, so no result
        // may depend on how the root is written.
        EXPECT_EQ(HTTPConnection::resolvePathBelowRoot("/srv/./root/", c.uri), c.path) << c.uri << " (unclean root)";
    }
    // An empty root refuses every URI, even a plain "/a".
    EXPECT_EQ(HTTPConnection::resolvePathBelowRoot("", "/a"), std::nullopt);
}

// Checks the same rule end to end: every escaping form must come back 404 and carry no byte of the
// file placed outside the root.
TEST(HTTPPathTest, TraversalOverTheWireFindsNothingOutside) {
    hvtest::TestServer server;
    hvtest::writeFile(server.outside() + "/secret.txt", "SECRET");
    hvtest::writeFile(server.root() + "/inside.txt", "inside");
    hvtest::writeFile(server.root() + "/sub/inside.txt", "sub");
    const char* attacks[] = {
        "/../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E/secret.txt",
        "/sub/../../secret.txt",
        "/sub/%2e%2e%2f%2e%2e%2fsecret.txt",
        "/%252e%252e/secret.txt",
        "/..%5csecret.txt",
        "/..\\secret.txt",
        "/inside.txt%00/../../secret.txt",
        "http://127.0.0.1/../secret.txt",
        "/./../secret.txt",
        "/sub/.%2e/.%2E/secret.txt",
    };
    // One connection serves all requests, so each refusal must also leave the connection usable
    // for the next request.
    RawClient client(server.port());
    for (const char* path : attacks) {
        ASSERT_TRUE(client.send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n")) << path;
        const auto response = client.readResponse();
        ASSERT_TRUE(response) << path;
        // Every form must answer 404, whether the resolver refuses it or it resolves to an odd
        // name inside the root that does not exist.
        EXPECT_EQ(response->status, 404) << path;
        // The body is checked as well as the status, so an error page that carried the outside
        // file's text would still fail.
        EXPECT_EQ(response->body.find("SECRET"), std::string::npos) << path;
    }
    // These requests look suspicious but stay inside: "../" within the root, a percent-encoded
    // letter, "../" only in the query, and climbing out and back in by the root's own name.
    const std::pair<const char*, const char*> fine[] = {
        {"/inside.txt", "inside"},         {"/sub/../inside.txt", "inside"},
        {"/%69nside.txt", "inside"},       {"/sub/inside.txt?x=../../secret.txt", "sub"},
        {"/../root/inside.txt", "inside"},
    };
    for (const auto& [path, body] : fine) {
        ASSERT_TRUE(client.send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n")) << path;
        const auto response = client.readResponse();
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->status, 200) << path;
        EXPECT_EQ(response->body, body) << path;
    }
    // curl normalizes dot segments itself unless told not to.
    const auto curl = hvtest::runCommand("curl -s --path-as-is -o /dev/null -w '%{http_code}' " +
                                         hvtest::shellQuoted(server.url("/../secret.txt")));
    // With --path-as-is the "/../" reaches the server unchanged, so the 404 comes from the server
    // and not from curl.
    EXPECT_EQ(curl.output, "404");
}

// Only regular files are served: a FIFO is answered 404, and a symlink below the root is followed
// to its target.
TEST(HTTPPathTest, OnlyPlainFilesAreServed) {
    hvtest::TestServer server;
    const std::string fifo = server.root() + "/pipe";
    // Opening a FIFO for reading blocks until a writer appears, so getting any answer at all shows
    // the request did not hang on it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The link is made before its target exists, which create_symlink allows because it does not
    // check the target.
    std::filesystem::create_symlink(server.root() + "/target.txt", server.root() + "/link.txt");
    hvtest::writeFile(server.root() + "/target.txt", "target");
    RawClient client(server.port());
    client.send("GET /pipe HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readResponse()->status, 404);
    // A link the owner placed below the root is followed.
    client.send("GET /link.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readResponse()->body, "target");
}

}  // namespace
