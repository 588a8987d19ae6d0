// followredirects(): chains up to the maximum, to http and https only, with
// the caller's credentials kept to the first host; and the default that
// does not follow at all (Transfer.RedirectIsNotFollowed).
#include "client_test.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsek::testbed {
namespace {

class Redirects : public ::testing::Test {
protected:
    Redirects()
    {
        // /hop1 -> /hop2 -> /hop3 -> /final: three redirects.
        server.route("/hop1", Reply::redirect("/hop2", "first hop").with_header("X-Hop", "1"));
        server.route("/hop2", Reply::redirect("/hop3", "second hop", 301));
        server.route("/hop3", Reply::redirect("/final", "third hop", 307));
        server.route("/final", Reply::status_with(203, "the final body")
                                   .with_header("X-Final", "yes")
                                   .with_header("Set-Cookie", "a=1")
                                   .with_header("Set-Cookie", "b=2"));
    }

    std::vector<std::string> targets() const
    {
        std::vector<std::string> seen;
        for (const Request& request : server.requests()) {
            seen.push_back(request.target);
        }
        return seen;
    }

    TestServer server;
};

TEST_F(Redirects, AChainWithinTheMaximumEndsAtTheFinalResponse)
{
    for (const Scheme scheme : {Scheme::http, Scheme::https}) {
        server.clear_records();
        Curl client = client_for(scheme);
        client.followredirects(3);
        EXPECT_EQ(client.get(server.url(scheme, "/hop1")), "the final body") << scheme;
        EXPECT_EQ(client.rescode, CURLE_OK) << scheme;
        EXPECT_EQ(client.httpstatus, 203) << scheme;
        EXPECT_EQ(client.responseheaders, (HeaderLines{{"X-Final", "yes"},
                                                       {"Set-Cookie", "a=1"},
                                                       {"Set-Cookie", "b=2"},
                                                       {"Content-Length", "14"},
                                                       {"Connection", "close"}}))
            << scheme << ": only the final response's lines";
        EXPECT_EQ(targets(), (std::vector<std::string>{"/hop1", "/hop2", "/hop3", "/final"})) << scheme;
    }
}

TEST_F(Redirects, OneMoreThanTheMaximumFails)
{
    Curl client;
    client.followredirects(2);
    EXPECT_EQ(client.get(server.http_url("/hop1")), "");
    EXPECT_EQ(client.rescode, CURLE_TOO_MANY_REDIRECTS);
    EXPECT_NE(client.errortext, "");
    EXPECT_EQ(targets(), (std::vector<std::string>{"/hop1", "/hop2", "/hop3"}));
}

TEST_F(Redirects, ZeroOrLessDoesNotFollow)
{
    for (const long max : {0L, -1L}) {
        server.clear_records();
        Curl client;
        client.followredirects(5).followredirects(max);
        EXPECT_EQ(client.get(server.http_url("/hop1")), "first hop") << max;
        EXPECT_EQ(client.rescode, CURLE_OK) << max;
        EXPECT_EQ(client.httpstatus, 302) << max;
        EXPECT_EQ(
            client.responseheaders,
            (HeaderLines{{"Location", "/hop2"}, {"X-Hop", "1"}, {"Content-Length", "9"}, {"Connection", "close"}}))
            << max;
        EXPECT_EQ(targets(), std::vector<std::string>{"/hop1"}) << max;
    }
}

// Only http and https: a redirect must not make the client read a file.
TEST_F(Redirects, AnotherSchemeIsRefused)
{
    for (const char* location : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/x"}) {
        server.route("/away", Reply::redirect(location, "redirect body"));
        Curl client;
        client.followredirects(3);
        const std::string got = client.get(server.http_url("/away"));
        EXPECT_EQ(got.find("root:"), std::string::npos) << location;
        EXPECT_EQ(client.rescode, CURLE_UNSUPPORTED_PROTOCOL) << location;
    }
}

// 127.0.0.1 and localhost are different hosts to libcurl, though the same
// server: the caller's Authorization and Cookie lines stay with the first.
TEST_F(Redirects, CredentialsAreNotSentToAnotherHost)
{
    const std::string elsewhere = "http://localhost:" + std::to_string(server.http_port()) + "/final";
    server.route("/cross", Reply::redirect(elsewhere, "cross"));
    server.route("/same", Reply::redirect("/final", "same"));
    for (const char* start : {"/cross", "/same"}) {
        server.clear_records();
        Curl client;
        client.followredirects(1)
            .header("Authorization", "Bearer secret-token")
            .header("Cookie", "session=secret")
            .header("X-Plain", "kept");
        EXPECT_EQ(client.get(server.http_url(start)), "the final body") << start;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2U) << start;
        EXPECT_EQ(requests[0].header_values("Authorization"), std::vector<std::string>{"Bearer secret-token"});
        EXPECT_EQ(requests[0].header_values("Cookie"), std::vector<std::string>{"session=secret"});
        const bool same_host = std::string(start) == "/same";
        EXPECT_EQ(requests[1].header_values("Host").at(0).rfind(same_host ? "127.0.0.1:" : "localhost:", 0), 0U)
            << requests[1].raw;
        EXPECT_EQ(requests[1].header_values("Authorization").size(), same_host ? 1U : 0U) << requests[1].raw;
        EXPECT_EQ(requests[1].header_values("Cookie").size(), same_host ? 1U : 0U) << requests[1].raw;
        EXPECT_EQ(requests[1].header_values("X-Plain").size(), same_host ? 1U : 0U) << requests[1].raw;
    }
}

} // namespace
} // namespace tarsek::testbed
