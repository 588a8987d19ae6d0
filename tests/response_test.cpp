// What came back besides the body: the response's header lines, their
// reset at every get and, for a failure, libcurl's words for it. The status
// of completed transfers is checked with their bodies (transfer_test.cpp).
#include "ca_files.hpp"
#include "client_test.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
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

// Servers for the failures errortext must name.
struct Failures {
    // The CA itself comes with the chain, so the chain ends in a self-signed
    // certificate that nothing here trusts.
    static TestServer::Options self_signed_options()
    {
        static const TestCa stranger("self-signed test CA");
        TestServer::Options options;
        options.credentials = stranger.issue({"localhost"});
        options.credentials.cert_pem += stranger.cert_pem();
        return options;
    }
    // Signed by the CA the client is told to trust, but for another name.
    static TestServer::Options other_name_options()
    {
        TestServer::Options options;
        options.credentials = test_ca().issue({"other-name.test"}, {});
        return options;
    }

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
        {"self_signed_certificate", [](Failures& f, Curl& client) { return client.get(f.self_signed.https_url("/")); },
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

INSTANTIATE_TEST_SUITE_P(Table, ErrorText, ::testing::ValuesIn(error_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tarsek::testbed
