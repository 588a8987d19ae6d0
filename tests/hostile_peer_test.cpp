// A server that piles up header lines: interim answers without end,
// trailers without end, a header block at the ceiling. The client ends the
// transfer once the lines pass 300 KiB in all, and its memory stays small
// while the server would send a gigabyte. The ceiling is per response, so a
// chain of redirects may bring more in all.
#include "client_test.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tarsek::testbed {
namespace {

constexpr std::size_t ceiling = 300 * 1024;
constexpr std::size_t a_gigabyte = std::size_t{1} << 30;

// A 200 answer whose status line, header lines and blank line come to
// exactly `head_bytes`, with a short Content-Length body.
Reply head_of(std::size_t head_bytes)
{
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n";
    const std::string end = "\r\nbody";
    std::string head = start;
    // Lines of 1000 bytes, CRLF included; the last two share what is left.
    std::size_t left = head_bytes - start.size() - 2;
    for (int line = 0; left > 0; ++line) {
        const std::size_t size = left >= 2000 ? 1000 : left >= 1000 ? left / 2 : left;
        const std::string name = "X-Filler-" + std::to_string(line) + ": ";
        head += name + std::string(size - name.size() - 2, 'v') + "\r\n";
        left -= size;
    }
    return Reply::raw_bytes(head + end);
}

struct PeerCase {
    const char* name;
    Reply (*reply)();
    CURLcode code;
    const char* body;
};

// Names the row in gtest's messages.
void PrintTo(const PeerCase& row, std::ostream* out)
{
    *out << row.name;
}

class PilingPeer : public ::testing::TestWithParam<PeerCase> {
protected:
    TestServer server;
};

TEST_P(PilingPeer, EndsAtTheCeilingWithBoundedMemory)
{
    const PeerCase& c = GetParam();
    server.route("/", c.reply());
    Curl client;
    reset_peak();
    const std::size_t before = status_kib("VmRSS");
    const std::string got = client.get(server.http_url("/"));
    const std::size_t peak = status_kib("VmHWM");
    EXPECT_EQ(client.rescode, c.code) << client.errortext;
    EXPECT_EQ(got, c.body);
    ASSERT_GT(peak, 0U) << "no VmHWM in /proc/self/status";
    EXPECT_LT(peak > before ? peak - before : 0, std::size_t{20} << 10) << "KiB of peak resident growth";
    if (c.code == CURLE_OK) {
        EXPECT_EQ(client.errortext, "");
        EXPECT_EQ(client.httpstatus, 200);
    } else {
        EXPECT_NE(client.errortext.find("300 KiB"), std::string::npos) << client.errortext;
    }
}

const PeerCase peer_cases[] = {
    {"EndlessTrailers", [] { return Reply::endless_trailers("hello", a_gigabyte); }, CURLE_RECV_ERROR, "hello"},
    {"EndlessInterimAnswers", [] { return Reply::endless_interim(a_gigabyte); }, CURLE_RECV_ERROR, ""},
    {"HeadAtTheCeiling", [] { return head_of(ceiling); }, CURLE_OK, "body"},
    {"HeadJustOverTheCeiling", [] { return head_of(ceiling + 1); }, CURLE_RECV_ERROR, ""},
    {"TrailersJustUnderTheCeiling",
     [] {
         std::vector<std::string> trailers;
         for (int line = 0; line < 290; ++line) {
             trailers.push_back("X-Trailer-" + std::to_string(line) + ": " + std::string(1000, 't'));
         }
         return Reply::chunked("body", trailers);
     },
     CURLE_OK, "body"},
};

INSTANTIATE_TEST_SUITE_P(Peers, PilingPeer, ::testing::ValuesIn(peer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Under the ceiling every line is kept, as without it.
TEST(HeaderCeiling, AHeadAtTheCeilingIsKeptWhole)
{
    TestServer server;
    server.route("/", head_of(ceiling));
    Curl client;
    ASSERT_EQ(client.get(server.http_url("/")), "body");
    std::size_t bytes = std::string("HTTP/1.1 200 OK\r\n\r\n").size();
    for (const auto& [name, value] : client.responseheaders) {
        bytes += name.size() + 2 + value.size() + 2;
    }
    EXPECT_EQ(bytes, ceiling);
    EXPECT_EQ(client.responseheaders.front(), (std::pair<std::string, std::string>{"Content-Length", "4"}));
}

// The ceiling holds for each response, redirects included, not for the
// request as a whole: hops whose lines add up to more than 300 KiB pass as
// long as no single one does.
struct HopsCase {
    const char* name;
    int redirects;
    std::size_t head_kib; // of header lines in each response, the final one too
    CURLcode code;
};

// Names the row in gtest's messages.
void PrintTo(const HopsCase& row, std::ostream* out)
{
    *out << row.name;
}

// `reply` with header lines of 1 KiB, CRLF included, `kib` of them.
Reply with_lines(Reply reply, std::size_t kib)
{
    for (std::size_t line = 0; line < kib; ++line) {
        const std::string name = "X-Filler-" + std::to_string(line);
        reply = std::move(reply).with_header(name, std::string(1024 - name.size() - 4, 'v'));
    }
    return reply;
}

class HeaderCeilingPerHop : public ::testing::TestWithParam<HopsCase> {
protected:
    TestServer server;
};

TEST_P(HeaderCeilingPerHop, CountsEachResponseAfresh)
{
    const HopsCase& c = GetParam();
    for (int hop = 0; hop < c.redirects; ++hop) {
        server.route("/h" + std::to_string(hop),
                     with_lines(Reply::redirect("/h" + std::to_string(hop + 1), "redirect"), c.head_kib));
    }
    server.route("/h" + std::to_string(c.redirects), with_lines(Reply::ok("final"), c.head_kib));
    Curl client;
    client.followredirects(c.redirects);
    const std::string got = client.get(server.http_url("/h0"));
    EXPECT_EQ(client.rescode, c.code) << client.errortext;
    if (c.code != CURLE_OK) {
        EXPECT_EQ(got, "");
        EXPECT_NE(client.errortext.find("300 KiB"), std::string::npos) << client.errortext;
        EXPECT_EQ(server.requests().size(), 1U) << "the hop over the ceiling is not followed";
        return;
    }
    EXPECT_EQ(got, "final");
    EXPECT_EQ(client.httpstatus, 200);
    EXPECT_EQ(client.responseheaders.size(), c.head_kib + 2) << "the final response's lines, all of them";
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(c.redirects) + 1);
}

const HopsCase hops_cases[] = {
    {"SixResponsesOf60KiB", 5, 60, CURLE_OK},
    {"TwoResponsesOf200KiB", 1, 200, CURLE_OK},
    {"ARedirectOver", 1, 301, CURLE_RECV_ERROR},
};

INSTANTIATE_TEST_SUITE_P(Hops, HeaderCeilingPerHop, ::testing::ValuesIn(hops_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tarsek::testbed
