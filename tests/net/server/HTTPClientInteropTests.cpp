// Real clients against the server: curl's HTTP/1.0, HEAD and connection reuse,
// and Python's http.client on one persistent connection.
#include "ServerTestSupport.h"

#include <gtest/gtest.h>

namespace {

class HTTPClientInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        hvtest::writeFile(server_.root() + "/a.txt", "alpha");
        // The space in this name is requested as %20, so the server must decode the path.
        hvtest::writeFile(server_.root() + "/b c.txt", "bravo");
    }
    hvtest::TestServer server_;
};

TEST_F(HTTPClientInteropTest, CurlVersionsHeadAndReuse) {
    const std::string a = server_.url("/a.txt");
    EXPECT_EQ(hvtest::runCommand("curl -s --http1.0 " + a).output, "alpha");
    const auto head = hvtest::runCommand("curl -s -I " + a);
    EXPECT_NE(head.output.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    EXPECT_NE(head.output.find("Content-Length: 5\r\n"), std::string::npos);
    // HTTP/1.1 reuses the connection, HTTP/1.0 does not.
    EXPECT_EQ(hvtest::runCommand("curl -s -o /dev/null -o /dev/null -w '%{num_connects}' " + a + " " +
                                 server_.url("/b%20c.txt"))
                  .output,
              "10");
    EXPECT_EQ(
        hvtest::runCommand("curl -s --http1.0 -o /dev/null -o /dev/null -w '%{num_connects}' " + a + " " + a).output,
        "11");
}

TEST_F(HTTPClientInteropTest, PythonHttpClientOnOneConnection) {
    const std::string python = R"(
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=20)
out = []
for method, path, headers in [("GET", "/a.txt", {}), ("HEAD", "/a.txt", {}), ("GET", "/missing", {}),
                              ("GET", "/b%20c.txt", {"Range": "bytes=1-2"})]:
    c.request(method, path, headers=headers)
    r = c.getresponse()
    out.append("%d:%s" % (r.status, r.read().decode()))
sock = c.sock
c.request("GET", "/a.txt")
r = c.getresponse(); r.read()
out.append("same" if c.sock is sock else "new")
print(" ".join(out))
)";
    const auto result =
        hvtest::runCommand("python3 -c " + hvtest::shellQuoted(python) + " " + std::to_string(server_.port()));
    // HEAD and 404 have empty bodies, and bytes 1-2 of "bravo" are "ra". "same" shows that one
    // socket carried all five requests.
    EXPECT_EQ(result.output, "200:alpha 200: 404: 206:ra same\n");
}

}  // namespace
