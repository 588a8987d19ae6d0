// What came back besides the body: the response's header lines (the final
// answer's own, without interim answers or trailers), their reset at every
// get and, for a failure, libcurl's words for it. The status
// of completed transfers is checked with their bodies (transfer_test.cpp).
#include "ca_files.hpp"
#include "client_test.hpp"
#include "h2_server.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tarsek::testbed {
namespace {

TEST(Response, NoAnswerLeavesStatusAndHeadersEmptyEvenAfterAGoodGet)
{
    TestServer server;
    server.route("/", Reply::status_with(404, "gone"));
    const LoopbackSocket closed = loopback_socket(0, false);
    Curl client;
    ASSERT_EQ(client.get(server.http_url("/")), "gone");
    ASSERT_EQ(client.httpstatus, 404);
    ASSERT_FALSE(client.responseheaders.empty());

    EXPECT_EQ(client.get("http://127.0.0.1:" + std::to_string(closed.port) + "/"), "");
    EXPECT_EQ(client.rescode, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(client.httpstatus, 0);
    EXPECT_TRUE(client.responseheaders.empty());
}

TEST(Response, HeadersComeInArrivalOrderWithRepeatsAndNamesAsSent)
{
    TestServer server;
    server.route("/", Reply::ok("with headers")
                          .with_header("set-cookie", "a=1")
                          .with_header("X-Middle", "m")
                          .with_header("Set-Cookie", "b=2; Path=/")
                          .with_header("X-EMPTY", "")
                          .with_header("x-spaced", "  inner  blanks  "));
    for (const Scheme scheme : {Scheme::http, Scheme::https}) {
        Curl client = client_for(scheme);
        EXPECT_EQ(client.get(server.url(scheme, "/")), "with headers") << scheme;
        EXPECT_EQ(client.responseheaders, (HeaderLines{{"set-cookie", "a=1"},
                                                       {"X-Middle", "m"},
                                                       {"Set-Cookie", "b=2; Path=/"},
                                                       {"X-EMPTY", ""},
                                                       {"x-spaced", "inner  blanks"},
                                                       {"Content-Length", "12"},
                                                       {"Connection", "close"}}))
            << scheme;
    }
}

TEST(Response, EachGetStartsOverWithItsOwnHeaders)
{
    TestServer server;
    server.route("/first", Reply::ok("1").with_header("X-First", "yes"));
    server.route("/second", Reply::ok("2"));
    Curl client;
    ASSERT_EQ(client.get(server.http_url("/first")), "1");
    EXPECT_EQ(client.get(server.http_url("/second")), "2");
    EXPECT_EQ(client.responseheaders, (HeaderLines{{"Content-Length", "1"}, {"Connection", "close"}}));
}

// Interim answers (100, 103) come before the final one; only the final
// one's lines are kept.
TEST(Response, InterimAnswersAreNotKept)
{
    TestServer server;
    server.route("/", Reply::raw_bytes("HTTP/1.1 100 Continue\r\nX-Interim: 100\r\n\r\n"
                                       "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
                                       "HTTP/1.1 200 OK\r\nX-Final: yes\r\nContent-Length: 4\r\n\r\nbody"));
    for (const Scheme scheme : {Scheme::http, Scheme::https}) {
        Curl client = client_for(scheme);
        EXPECT_EQ(client.get(server.url(scheme, "/")), "body") << scheme;
        EXPECT_EQ(client.rescode, CURLE_OK) << scheme << ": " << client.errortext;
        EXPECT_EQ(client.httpstatus, 200) << scheme;
        EXPECT_EQ(client.responseheaders, (HeaderLines{{"X-Final", "yes"}, {"Content-Length", "4"}})) << scheme;
    }
}

// Trailers after a chunked body are not header lines of the response.
TEST(Response, TrailersAreNotKept)
{
    TestServer server;
    server.route("/", Reply::chunked("chunked body", {"X-Trailer: t", "X-Checksum: 1234"}).with_chunks_of(5));
    for (const Scheme scheme : {Scheme::http, Scheme::https}) {
        Curl client = client_for(scheme);
        EXPECT_EQ(client.get(server.url(scheme, "/")), "chunked body") << scheme;
        EXPECT_EQ(client.rescode, CURLE_OK) << scheme << ": " << client.errortext;
        EXPECT_EQ(client.responseheaders, (HeaderLines{{"Transfer-Encoding", "chunked"}, {"Connection", "close"}}))
            << scheme;
    }
}

// Over HTTP/2 the names arrive in lower case and are kept so; trailer
// fields are not kept there either (libcurl 7.88 does not even hand them to
// the header callback, so that check holds should a later one start to).
TEST(Response, OverHttp2NamesAreLowerCaseAndTrailersAreNotKept)
{
    if (!H2Server::program()) {
        GTEST_SKIP() << "no nghttpd program (Debian: apt-get install nghttp2-server)";
    }
    H2Server::Options options;
    options.trailers = {"x-trailer: after the body"};
    const H2Server server(options);
    server.put("/page", "an h2 body");
    const CaFiles ca(test_ca());
    Curl client;
    client.cafile(ca.file());
    EXPECT_EQ(client.get(server.url("/page")), "an h2 body");
    ASSERT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_EQ(client.httpstatus, 200);
    ASSERT_FALSE(client.responseheaders.empty());
    for (const auto& [name, value] : client.responseheaders) {
        EXPECT_EQ(name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << name << ": " << value;
        EXPECT_NE(name, "x-trailer") << "a trailer field was kept";
        EXPECT_NE(value, "after the body") << name;
    }
    const auto has = [&client](const std::string& name, const std::string& value) {
        return std::find(client.responseheaders.begin(), client.responseheaders.end(), std::pair(name, value)) !=
               client.responseheaders.end();
    };
    EXPECT_TRUE(has("content-length", "10"));
    EXPECT_TRUE(server.await_log("x-trailer: after the body", std::chrono::seconds(10)))
        << "the trailer field was sent";
}

// Many short lines under the 300 KiB ceiling: kept one by one, each as it
// arrives, so the get completes with all of them or the time limit ends it;
// either way it returns. libcurl looks at the limit between reads, and
// under valgrind on a busy machine reading the lines that came in one read
// takes seconds, so the bound leaves room for that; the benchmark judges
// that the cost per line stays flat.
TEST(Response, SixtyThousandShortLines)
{
    constexpr std::size_t count = 60'000;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n";
    for (std::size_t line = 0; line < count; ++line) {
        head += "a:\r\n";
    }
    TestServer server;
    server.route("/", Reply::raw_bytes(head + "\r\nbody"));
    Curl client;
    client.timeout(1000);
    const auto start = std::chrono::steady_clock::now();
    const std::string got = client.get(server.http_url("/"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "the time limit did not end it";
    if (client.rescode == CURLE_OPERATION_TIMEDOUT) {
        return;
    }
    ASSERT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_EQ(got, "body");
    ASSERT_EQ(client.responseheaders.size(), count + 1);
    EXPECT_EQ(client.responseheaders.front(), (std::pair<std::string, std::string>{"Content-Length", "4"}));
    for (std::size_t line = 1; line <= count; ++line) {
        ASSERT_EQ(client.responseheaders[line], (std::pair<std::string, std::string>{"a", ""})) << "line " << line;
    }
}

// Servers for the failures errortext must name.
struct Failures {

    TestServer server;
    CaFiles ca_files{test_ca()};
    TestServer self_signed{self_signed_options()};
    TestServer other_name{other_name_options()};
    LoopbackSocket closed = loopback_socket(0, false);
};

struct ErrorCase {
    const char* name;
    std::string (*run)(Failures&, Curl&);
    CURLcode code;
    const char* words; // the part of errortext that names the cause
};

// Rows print as their names in test output.
void PrintTo(const ErrorCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<ErrorCase>& error_cases()
{
    static const std::vector<ErrorCase> cases = {
        {"self_signed", [](Failures& f, Curl& client) { return client.get(f.self_signed.https_url("/")); },
         CURLE_PEER_FAILED_VERIFICATION, "self-signed certificate"},
        {"wrong_host_name",
         [](Failures& f, Curl& client) { return client.cafile(f.ca_files.file()).get(f.other_name.https_url("/")); },
         CURLE_PEER_FAILED_VERIFICATION, "'127.0.0.1'"},
        {"refused_port",
         [](Failures& f, Curl& client) {
             return client.get("http://127.0.0.1:" + std::to_string(f.closed.port) + "/");
         },
         CURLE_COULDNT_CONNECT, "Failed to connect"},
        {"refused_header_key",
         [](Failures& f, Curl& client) { return client.header("Bad Key", "v").get(f.server.http_url("/")); },
         CURLE_BAD_FUNCTION_ARGUMENT, "header key holds a character that is not allowed"},
    };
    return cases;
}

class ErrorText : public ::testing::TestWithParam<ErrorCase> {
protected:
    Failures failures;
};

TEST_P(ErrorText, NamesTheCauseAndASuccessClearsIt)
{
    const ErrorCase& c = GetParam();
    Curl client;
    EXPECT_EQ(c.run(failures, client), "");
    EXPECT_EQ(client.rescode, c.code);
    EXPECT_NE(client.errortext.find(c.words), std::string::npos) << client.errortext;
    EXPECT_EQ(client.errortext.find('\n'), std::string::npos) << client.errortext;
    EXPECT_EQ(failures.self_signed.requests().size() + failures.other_name.requests().size(), 0U);

    failures.server.route("/", Reply::ok("fine"));
    client.clearheader().sslvalidate(false);
    EXPECT_EQ(client.get(failures.server.http_url("/")), "fine");
    EXPECT_EQ(client.rescode, CURLE_OK);
    EXPECT_EQ(client.errortext, "");
}

INSTANTIATE_TEST_SUITE_P(Table, ErrorText, ::testing::ValuesIn(error_cases()), RowName());

} // namespace
} // namespace tarsek::testbed
