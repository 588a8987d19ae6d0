// followredirects(), judged hop by hop on the wire: one table of chains
// across origins (the same, another port, another host, another scheme, back
// to the first), statuses and maxima, each with and without the caller's
// own lines; then the fields each way of ending leaves, a time limit that
// spans the hops, and a redirect's own body beside bodylimit(). The default
// that does not follow at all is also Transfer.RedirectIsNotFollowed.
#include "ca_files.hpp"
#include "client_test.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tarsek::testbed {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string agent = "tarsek-redirect-test/1";
const std::string token = "Bearer secret-token";
const std::string cookie = "session=secret";

// Where a hop is answered. Two servers give two ports per scheme; localhost
// is another host to the origin rule, though the same server.
enum class Place { a_http, a_https, a_http_name, a_http_name_upper, b_http, b_https };

struct Places {
    bool on_b(Place place) const { return place == Place::b_http || place == Place::b_https; }
    bool tls(Place place) const { return place == Place::a_https || place == Place::b_https; }
    TestServer& server(Place place) { return on_b(place) ? b : a; }

    // The Host line a hop at `place` must carry.
    std::string host(Place place)
    {
        const char* name = place == Place::a_http_name         ? "localhost"
                           : place == Place::a_http_name_upper ? "LocalHost"
                                                               : "127.0.0.1";
        const TestServer& at = server(place);
        return name + (":" + std::to_string(tls(place) ? at.https_port() : at.http_port()));
    }
    std::string url(Place place, const std::string& path)
    {
        return (tls(place) ? "https://" : "http://") + host(place) + path;
    }

    TestServer a;
    TestServer b;
};

// One hop of a chain: a redirect with `status`, or the final answer (200).
struct Hop {
    Place place;
    int status = 302;
    std::string path;     // empty: "/h<index>"
    std::string location; // empty: the next hop's whole address
};

Hop at(Place place, int status = 302)
{
    return {place, status, {}, {}};
}

Hop relative(Place place, std::string path, std::string location)
{
    return {place, 302, std::move(path), std::move(location)};
}

Hop final_at(Place place)
{
    return at(place, 200);
}

enum class Ending {
    answered, // the last hop requested answered, and that answer is returned
    too_many, // one redirect more than the maximum
    downgrade // the next hop would go from https to http
};

struct ChainRow {
    const char* name;
    long max;
    std::vector<Hop> hops;
    // One mark per hop requested, in order: 'y' when the caller's lines
    // must arrive there, '-' when they must not. Hops past it must not be
    // requested at all.
    const char* lines;
    Ending ending;
};

// Rows print as their names in test output.
void PrintTo(const ChainRow& row, std::ostream* out)
{
    *out << row.name;
}

const std::vector<ChainRow>& chain_rows()
{
    using enum Place;
    static const std::vector<ChainRow> rows = {
        {"same_origin", 3, {at(a_http), at(a_http, 301), at(a_http, 307), final_at(a_http)}, "yyyy", Ending::answered},
        {"same_origin_https", 5, {at(a_https), at(a_https, 308), final_at(a_https)}, "yyy", Ending::answered},
        {"max_zero", 0, {at(a_http), final_at(a_http)}, "y", Ending::answered},
        {"max_negative", -1, {at(a_http), final_at(a_http)}, "y", Ending::answered},
        {"max_reached", 2, {at(a_http), at(a_http, 301), at(a_http, 307), final_at(a_http)}, "yyy", Ending::too_many},
        {"max_reached_abroad", 1, {at(a_http), at(b_http), final_at(a_http)}, "y-", Ending::too_many},
        {"other_port", 3, {at(a_http), final_at(b_http)}, "y-", Ending::answered},
        {"other_port_https", 3, {at(a_https), final_at(b_https)}, "y-", Ending::answered},
        {"other_host", 3, {at(a_http), final_at(a_http_name)}, "y-", Ending::answered},
        {"host_case_only", 3, {at(a_http_name), at(a_http_name_upper), final_at(a_http_name)}, "yyy", Ending::answered},
        {"http_to_https", 3, {at(a_http), final_at(a_https)}, "y-", Ending::answered},
        {"back_after_port", 3, {at(a_http), at(b_http), final_at(a_http)}, "y--", Ending::answered},
        {"back_after_host", 3, {at(a_http), at(a_http_name), final_at(a_http)}, "y--", Ending::answered},
        {"back_after_port_https", 3, {at(a_https), at(b_https), final_at(a_https)}, "y--", Ending::answered},
        {"https_to_http", 3, {at(a_https), final_at(a_http)}, "y", Ending::downgrade},
        {"https_to_other_http", 3, {at(a_https), final_at(b_http)}, "y", Ending::downgrade},
        {"http_after_https", 3, {at(a_http), at(a_https), final_at(a_http)}, "y-", Ending::downgrade},
        {"relative",
         3,
         {relative(a_http, "/dir/h0", "h1"), relative(a_http, "/dir/h1", ""), final_at(a_http)},
         "yyy",
         Ending::answered},
        {"dot_segments",
         3,
         {relative(a_http, "/a/b/c/h0", "../../x/./h1"), {a_http, 200, "/a/x/h1", ""}},
         "yy",
         Ending::answered},
        {"relative_abroad", 3, {at(a_http), relative(b_http, "/h1", "/h2"), final_at(b_http)}, "y--", Ending::answered},
        {"status_301", 3, {at(a_http, 301), final_at(a_http)}, "yy", Ending::answered},
        {"status_303", 3, {at(a_http, 303), final_at(a_http)}, "yy", Ending::answered},
        {"status_307", 3, {at(a_http, 307), final_at(a_http)}, "yy", Ending::answered},
        {"status_308", 3, {at(a_http, 308), final_at(a_http)}, "yy", Ending::answered},
        {"final_300", 3, {at(a_http, 300), final_at(a_http)}, "y", Ending::answered},
        {"final_304", 3, {at(a_http, 304), final_at(a_http)}, "y", Ending::answered},
        {"final_305", 3, {at(a_http, 305), final_at(a_http)}, "y", Ending::answered},
        {"final_306", 3, {at(a_http, 306), final_at(a_http)}, "y", Ending::answered},
    };
    return rows;
}

// A 304 carries no body; every other hop's body says which hop it is.
std::string body_of(const Hop& hop, std::size_t index)
{
    return hop.status == 304 ? "" : "body of hop " + std::to_string(index);
}

// What the server sends for a hop, as responseheaders must show it.
HeaderLines lines_of(const Hop& hop, std::size_t index)
{
    HeaderLines lines;
    if (hop.status != 200) {
        lines.emplace_back("Location", hop.location);
    }
    lines.emplace_back("X-Hop", std::to_string(index));
    lines.emplace_back("Content-Length", std::to_string(body_of(hop, index).size()));
    lines.emplace_back("Connection", "close");
    return lines;
}

class Chain : public ::testing::TestWithParam<std::tuple<ChainRow, bool>> {
protected:
    // The row's hops with every path and Location filled in, each routed.
    std::vector<Hop> laid_out(std::vector<Hop> hops)
    {
        for (std::size_t i = 0; i < hops.size(); ++i) {
            if (hops[i].path.empty()) {
                hops[i].path = "/h" + std::to_string(i);
            }
        }
        for (std::size_t i = 0; i + 1 < hops.size(); ++i) {
            if (hops[i].location.empty()) {
                hops[i].location = places.url(hops[i + 1].place, hops[i + 1].path);
            }
        }
        for (std::size_t i = 0; i < hops.size(); ++i) {
            Reply reply = hops[i].status == 200
                              ? Reply::ok(body_of(hops[i], i))
                              : Reply::redirect(hops[i].location, body_of(hops[i], i), hops[i].status);
            places.server(hops[i].place).route(hops[i].path, std::move(reply).with_header("X-Hop", std::to_string(i)));
        }
        return hops;
    }

    Places places;
    CaFiles ca{test_ca()};
};

TEST_P(Chain, HopByHop)
{
    const auto& [row, with_lines] = GetParam();
    const std::vector<Hop> hops = laid_out(row.hops);
    // The checks stay on: every https hop is verified against the test CA.
    Curl client;
    client.cafile(ca.file()).useragent(agent).followredirects(row.max);
    if (with_lines) {
        client.header("Authorization", token).header("Cookie", cookie);
    }
    const std::string got = client.get(places.url(hops[0].place, hops[0].path));

    const std::string_view marks = row.lines;
    EXPECT_EQ(places.a.requests().size() + places.b.requests().size(), marks.size()) << "requests in all";
    for (std::size_t i = 0; i < hops.size(); ++i) {
        std::vector<Request> seen;
        for (const Request& request : places.server(hops[i].place).requests()) {
            if (request.target == hops[i].path) {
                seen.push_back(request);
            }
        }
        if (i >= marks.size()) {
            EXPECT_TRUE(seen.empty()) << "hop " << i << " must not be requested";
            continue;
        }
        ASSERT_EQ(seen.size(), 1U) << "requests of hop " << i << " at " << places.url(hops[i].place, hops[i].path);
        const Request& request = seen[0];
        EXPECT_EQ(request.method, "GET") << "hop " << i;
        EXPECT_EQ(request.tls, places.tls(hops[i].place)) << "hop " << i;
        const auto host = request.header_values("Host");
        EXPECT_TRUE(host.size() == 1 && iequals(host[0], places.host(hops[i].place))) << "hop " << i << '\n'
                                                                                      << request.raw;
        EXPECT_EQ(request.header_values("User-Agent"), std::vector<std::string>{agent}) << "hop " << i;
        const bool caller_lines = with_lines && marks[i] == 'y';
        EXPECT_EQ(request.header_values("Authorization"),
                  caller_lines ? std::vector<std::string>{token} : std::vector<std::string>{})
            << "hop " << i << '\n'
            << request.raw;
        EXPECT_EQ(request.header_values("Cookie"),
                  caller_lines ? std::vector<std::string>{cookie} : std::vector<std::string>{})
            << "hop " << i << '\n'
            << request.raw;
    }

    // The fields describe the last request made.
    ASSERT_FALSE(marks.empty());
    const std::size_t last = marks.size() - 1;
    EXPECT_EQ(client.lasturl, places.url(hops[last].place, hops[last].path));
    EXPECT_EQ(client.httpstatus, hops[last].status);
    EXPECT_EQ(client.responseheaders, lines_of(hops[last], last));
    switch (row.ending) {
    case Ending::answered:
        EXPECT_EQ(got, body_of(hops[last], last));
        EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
        EXPECT_EQ(client.errortext, "");
        break;
    case Ending::too_many:
        // The redirect that is not followed is the last answer, body and all.
        EXPECT_EQ(got, body_of(hops[last], last));
        EXPECT_EQ(client.body, got);
        EXPECT_EQ(client.rescode, CURLE_TOO_MANY_REDIRECTS);
        EXPECT_EQ(client.errortext,
                  "more than " + std::to_string(row.max) + (row.max == 1 ? " redirect" : " redirects"));
        break;
    case Ending::downgrade:
        EXPECT_EQ(got, body_of(hops[last], last));
        EXPECT_EQ(client.rescode, CURLE_UNSUPPORTED_PROTOCOL);
        EXPECT_EQ(client.errortext, "redirect from https to http refused");
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Chain, ::testing::Combine(::testing::ValuesIn(chain_rows()), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_with_lines" : "_without");
                         });

// Only http and https: a redirect must not make the client read a file or
// speak another protocol, and nothing is requested for it.
TEST(Redirects, AnotherSchemeIsRefused)
{
    TestServer server;
    for (const char* location : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/x"}) {
        server.clear_records();
        server.route("/away", Reply::redirect(location, "redirect body"));
        Curl client;
        client.followredirects(3);
        const std::string got = client.get(server.http_url("/away"));
        EXPECT_EQ(got, "redirect body") << location << ": the answer not followed keeps its body";
        EXPECT_EQ(client.rescode, CURLE_UNSUPPORTED_PROTOCOL) << location;
        EXPECT_NE(client.errortext, "") << location;
        EXPECT_EQ(client.httpstatus, 302) << location;
        EXPECT_EQ(client.lasturl, server.http_url("/away")) << location;
        EXPECT_EQ(server.requests().size(), 1U) << location;
    }
}

// A later hop that gets no answer leaves no status and no lines, and names
// itself in lasturl; the redirect before it was received but is not the
// last request made.
struct BrokenHop {
    TestServer server;
    LoopbackSocket closed = loopback_socket(0, false);
    TestServer self_signed{self_signed_options()};
    TestServer other_name{other_name_options()};
    CaFiles ca{test_ca()};
};

struct BrokenHopRow {
    const char* name;
    Scheme first;
    std::string (*next)(BrokenHop&);
    CURLcode code;
};

// Rows print as their names in test output.
void PrintTo(const BrokenHopRow& row, std::ostream* out)
{
    *out << row.name;
}

const BrokenHopRow broken_hop_rows[] = {
    {"refused_port", Scheme::http,
     [](BrokenHop& f) { return "http://127.0.0.1:" + std::to_string(f.closed.port) + "/next"; }, CURLE_COULDNT_CONNECT},
    {"refused_port_https", Scheme::https,
     [](BrokenHop& f) { return "https://127.0.0.1:" + std::to_string(f.closed.port) + "/next"; },
     CURLE_COULDNT_CONNECT},
    {"self_signed", Scheme::https, [](BrokenHop& f) { return f.self_signed.https_url("/next"); },
     CURLE_PEER_FAILED_VERIFICATION},
    {"wrong_name", Scheme::http, [](BrokenHop& f) { return f.other_name.https_url("/next"); },
     CURLE_PEER_FAILED_VERIFICATION},
};

class LaterHop : public ::testing::TestWithParam<BrokenHopRow> {
protected:
    BrokenHop f;
};

TEST_P(LaterHop, FailingLeavesNoStatusNoLinesAndItsAddress)
{
    const BrokenHopRow& row = GetParam();
    const std::string next = row.next(f);
    f.server.route("/go", Reply::redirect(next, "redirect body").with_header("X-Hop", "0"));
    f.server.route("/fine", Reply::ok("fine").with_header("X-Fine", "1"));
    Curl client;
    client.cafile(f.ca.file()).followredirects(3);
    ASSERT_EQ(client.get(f.server.url(row.first, "/fine")), "fine") << "the first hop is trusted";

    EXPECT_EQ(client.get(f.server.url(row.first, "/go")), "");
    EXPECT_EQ(client.rescode, row.code) << client.errortext;
    EXPECT_NE(client.errortext, "");
    EXPECT_EQ(client.httpstatus, 0);
    EXPECT_TRUE(client.responseheaders.empty()) << client.responseheaders.size() << " lines";
    EXPECT_EQ(client.lasturl, next);
    EXPECT_EQ(f.server.requests().size(), 2U);
    EXPECT_TRUE(f.self_signed.requests().empty());
    EXPECT_TRUE(f.other_name.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, LaterHop, ::testing::ValuesIn(broken_hop_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// A setting or address refused before connecting makes no request, so no
// address is the last request's, even right after a chain was followed.
struct RefusalRow {
    const char* name;
    void (*set)(Curl&);
    std::string (*url)(const TestServer&);
    CURLcode code;
};

// Rows print as their names in test output.
void PrintTo(const RefusalRow& row, std::ostream* out)
{
    *out << row.name;
}

const RefusalRow refusal_rows[] = {
    {"header_key", [](Curl& client) { client.header("Bad Key", "v"); },
     [](const TestServer& server) { return server.http_url("/go"); }, CURLE_BAD_FUNCTION_ARGUMENT},
    {"user_agent", [](Curl& client) { client.useragent("a\r\nb"); },
     [](const TestServer& server) { return server.http_url("/go"); }, CURLE_BAD_FUNCTION_ARGUMENT},
    {"no_scheme", [](Curl&) {}, [](const TestServer& server) { return server.http_url("/go").substr(7); },
     CURLE_URL_MALFORMAT},
    {"other_scheme", [](Curl&) {},
     [](const TestServer& server) { return "ftp://127.0.0.1:" + std::to_string(server.http_port()) + "/go"; },
     CURLE_UNSUPPORTED_PROTOCOL},
    {"unreadable_address", [](Curl&) {}, [](const TestServer&) { return std::string("http://[::1"); },
     CURLE_URL_MALFORMAT},
};

class Refused : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(Refused, LeavesLastUrlEmpty)
{
    const RefusalRow& row = GetParam();
    TestServer server;
    server.route("/go", Reply::redirect("/end", "redirect body"));
    server.route("/end", Reply::ok("end"));
    Curl client;
    client.followredirects(3);
    ASSERT_EQ(client.get(server.http_url("/go")), "end");
    ASSERT_EQ(client.lasturl, server.http_url("/end"));
    server.clear_records();

    row.set(client);
    EXPECT_EQ(client.get(row.url(server)), "");
    EXPECT_EQ(client.rescode, row.code) << client.errortext;
    EXPECT_NE(client.errortext, "");
    EXPECT_EQ(client.lasturl, "");
    EXPECT_EQ(client.httpstatus, 0);
    EXPECT_TRUE(client.responseheaders.empty());
    EXPECT_EQ(server.connections(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Table, Refused, ::testing::ValuesIn(refusal_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// timeout() bounds the request as a whole: three hops that each wait 37% of
// the limit run out in the third, though any one of them alone would fit.
// Two hops leave 26% of the limit for the client's own work, room enough
// for a run under valgrind; the third is past the limit whatever the
// machine does.
TEST(RedirectTime, TheLimitSpansTheHops)
{
    constexpr std::int64_t limit_ms = 3000;
    constexpr std::chrono::milliseconds hop_wait{limit_ms * 37 / 100};
    TestServer server;
    server.route("/h0", Reply::redirect("/h1", "first").with_delay(hop_wait));
    server.route("/h1", Reply::redirect("/h2", "second").with_delay(hop_wait));
    server.route("/h2", Reply::ok("the end").with_delay(hop_wait));

    Curl client;
    client.followredirects(5).timeout(limit_ms);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(client.get(server.http_url("/h0")), "");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(client.rescode, CURLE_OPERATION_TIMEDOUT) << client.errortext;
    EXPECT_EQ(client.errortext.rfind("time limit of 3000 ms", 0), 0U) << client.errortext;
    EXPECT_GE(took.count(), limit_ms - 50) << "ms from the call";
    EXPECT_LT(took.count(), limit_ms + 10'000) << "ms from the call";
    EXPECT_GE(server.requests().size(), 2U) << "the second hop ran on what was left";

    // With room for all three, the same chain ends at its final answer.
    server.clear_records();
    client.timeout(limit_ms * 10);
    EXPECT_EQ(client.get(server.http_url("/h0")), "the end");
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_EQ(server.requests().size(), 3U);
}

// A followed redirect's body is never counted against bodylimit(), however
// long and however framed; the final body is.
struct RedirectBodyRow {
    const char* name;
    Reply::Framing framing;
    std::size_t redirect_bytes;
    std::size_t final_bytes;
    CURLcode code;
};

// Rows print as their names in test output.
void PrintTo(const RedirectBodyRow& row, std::ostream* out)
{
    *out << row.name;
}

constexpr std::int64_t body_limit = 100;
constexpr std::size_t mib = std::size_t{1} << 20;

const std::vector<RedirectBodyRow>& redirect_body_rows()
{
    static const std::vector<RedirectBodyRow> rows = {
        {"length_1000", Reply::Framing::length, 1000, body_limit, CURLE_OK},
        {"length_1mib", Reply::Framing::length, mib, body_limit, CURLE_OK},
        {"chunked_1mib", Reply::Framing::chunked, mib, body_limit, CURLE_OK},
        {"close_1mib", Reply::Framing::close, mib, body_limit, CURLE_OK},
        {"final_over", Reply::Framing::length, 1000, body_limit + 1, CURLE_FILESIZE_EXCEEDED},
    };
    return rows;
}

class RedirectBody : public ::testing::TestWithParam<std::tuple<RedirectBodyRow, Scheme>> {};

TEST_P(RedirectBody, IsNotCountedAgainstTheLimit)
{
    const auto& [row, scheme] = GetParam();
    TestServer server;
    Reply redirect = Reply::ok(pattern_body(row.redirect_bytes, 1)).with_header("Location", "/final");
    redirect.status = 302;
    redirect.framing = row.framing;
    redirect.chunk = 4096;
    server.route("/go", std::move(redirect));
    const std::string final_body = pattern_body(row.final_bytes);
    server.route("/final", Reply::ok(final_body));

    Curl client = client_for(scheme);
    client.followredirects(5).bodylimit(body_limit);
    const std::string got = client.get(server.url(scheme, "/go"));
    EXPECT_EQ(client.rescode, row.code) << client.errortext;
    EXPECT_TRUE(got == (row.code == CURLE_OK ? final_body : "")) << got.size() << " bytes";
    EXPECT_EQ(client.httpstatus, 200);
    EXPECT_EQ(client.lasturl, server.url(scheme, "/final"));
    EXPECT_EQ(server.requests().size(), 2U);
}

INSTANTIATE_TEST_SUITE_P(Table, RedirectBody, over_both_schemes(redirect_body_rows()), RowAndSchemeName());

} // namespace
} // namespace tarsek::testbed
