// H2Server checked with the curl program over HTTP/2: it serves what the
// test put, with its trailers, and its log shows the request's fields.
#include "curl_tool.hpp"
#include "h2_server.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace tarsek::testbed {
namespace {

using namespace std::chrono_literals;

// Starts real nghttpd servers through H2Server and looks at them from both ends: what curl
// received and what the server's log recorded. The first case puts files, fetches them over
// HTTP/2, then waits for the log before it parses request fields out of it. The second hands over
// broken credentials and expects the constructor to throw. A case skips when a program it needs is
// absent.
bool curl_speaks_http2()
{
    return have_curl() && run_curl({"--version"}).out.find(" HTTP2") != std::string::npos;
}

TEST(H2Server, ServesPutFilesOverHttp2WithTrailersAndLogsTheRequest)
{
    if (!H2Server::program()) {
        GTEST_SKIP() << "no nghttpd program (Debian: apt-get install nghttp2-server)";
    }
    if (!curl_speaks_http2()) {
        GTEST_SKIP() << "no curl program with HTTP/2";
    }
    H2Server::Options options;
    options.trailers = {"x-sum: 42"};
    const H2Server server(options);
    const std::string body = pattern_body(std::size_t{1} << 20);
    server.put("/big.bin", body);
    server.put("dir/small.txt", "small");
    // The leading slash does not help: the next step climbs out of the served directory, so put
    // has to refuse it.
    EXPECT_THROW(server.put("/../outside", "x"), std::invalid_argument);

    const TempDir dir;
    // Most of a header block nghttpd takes (64 KiB), so one that arrives
    // whole shows in the log.
    const std::string large(60000, 'v');
    // The body and head go to files, which leaves the -w text alone on standard output, so out is
    // exactly "2".
    const ChildResult big = run_curl({"--http2", "-H", "X-Large: " + large, "-D", dir.path() + "/head", "-o",
                                      dir.path() + "/body", "-w", "%{http_version}", server.url("/big.bin")});
    EXPECT_EQ(big.exit_code, 0) << big.err;
    EXPECT_EQ(big.out, "2");
    EXPECT_TRUE(read_file(dir.path() + "/body") == body);
    EXPECT_NE(read_file(dir.path() + "/head").value_or("").find("trailer: x-sum"), std::string::npos);
    EXPECT_TRUE(server.await_log("x-sum: 42", 10s)) << "the trailer field went out after the body";

    // Over the certificate's name too, as a client that checks names sees it.
    const std::string port = std::to_string(server.port());
    EXPECT_EQ(run_curl({"--http2", "--resolve", "localhost:" + port + ":127.0.0.1",
                        "https://localhost:" + port + "/dir/small.txt"})
                  .out,
              "small");

    // The log may trail curl's exit. Once the second request's path is in, the fields of the
    // first, logged earlier, are there to parse too.
    ASSERT_TRUE(server.await_log(":path: /dir/small.txt", 10s));
    const HeaderLines fields = server.request_headers();
    const auto has = [&](const std::string& name, const std::string& value) {
        return std::find(fields.begin(), fields.end(), std::pair(name, value)) != fields.end();
    };
    EXPECT_TRUE(has(":path", "/big.bin"));
    EXPECT_TRUE(has(":method", "GET"));
    // Sent as X-Large, but HTTP/2 carries field names in lower case.
    EXPECT_TRUE(has("x-large", large));
    EXPECT_TRUE(has(":authority", "localhost:" + port));
}

TEST(H2Server, FailsToStartWithWhatNghttpdSaid)
{
    if (!H2Server::program()) {
        GTEST_SKIP() << "no nghttpd program (Debian: apt-get install nghttp2-server)";
    }
    H2Server::Options bad;
    bad.credentials = {"not a certificate", "not a key"};
    try {
        const H2Server server(bad);
        // Reached only if the constructor returned instead of throwing.
        ADD_FAILURE() << "started with a broken key and certificate";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("nghttpd did not start"), std::string::npos) << e.what();
    }
}

} // namespace
} // namespace tarsek::testbed
