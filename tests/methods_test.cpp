// Requests of any method, with bodies from memory: what post(), put(),
// patch(), head() and request() put on the wire, what they refuse before
// connecting, what a redirect makes of them, and a kept handle that carries
// nothing of one request over to the next.
#include "client_test.hpp"
#include "h2_server.hpp"
#include "helpers.hpp"
#include "sent_request.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace tarsek::testbed {
namespace {

// Which operation sends the method.
enum class Via { post, put, patch, request };

// For the post, put and patch routes `method` is just what the test expects on the wire, because
// send() never passes it on; it has to agree with `via`, or the row fails against a correct
// client.
struct MethodRow {
    const char* name;
    const char* method;
    Via via;
};

// googletest finds PrintTo() by argument-dependent lookup, so it has to stay in the namespace of
// its row type. Without it a failing case would show the raw bytes of the struct instead of the
// row's name. The same holds for the other row types here.
void PrintTo(const MethodRow& row, std::ostream* out)
{
    *out << row.name;
}

std::string send(Curl& client, const MethodRow& row, const std::string& url, std::string_view body,
                 const std::string& type)
{
    // Just the last branch hands over row.method; the first three leave the method to the named
    // operation. A new Via value needs its own branch, since otherwise it would fall through to
    // the empty string below and send nothing.
    switch (row.via) {
    case Via::post: return client.post(url, body, type);
    case Via::put: return client.put(url, body, type);
    case Via::patch: return client.patch(url, body, type);
    case Via::request: return client.request(row.method, url, body, type);
    }
    return {};
}

// POST, PUT and PATCH always carry a body; other methods only a non-empty one.
bool always_has_body(const MethodRow& row)
{
    // As std::string the comparisons are by content; on the two char pointers == would compare
    // addresses. They are also case-sensitive, so "propfind" and "DELETE" both give false.
    const std::string method = row.method;
    return method == "POST" || method == "PUT" || method == "PATCH";
}

const std::vector<MethodRow>& method_rows()
{
    // Built on the first call and shared afterwards. "POST" and "request_POST" put the same method
    // on the wire by two routes, so they need different names to keep the generated case names
    // unique.
    static const std::vector<MethodRow> rows = {
        {"POST", "POST", Via::post},
        {"PUT", "PUT", Via::put},
        {"PATCH", "PATCH", Via::patch},
        {"request_POST", "POST", Via::request},
        {"DELETE", "DELETE", Via::request},
        // Methods are case-sensitive: sent as given, never upper-cased.
        {"propfind", "propfind", Via::request},
    };
    return rows;
}

// A body, or the size of a pattern body made where it is used: a row holds
// no large body, which every case's process would copy.
struct BodyRow {
    const char* name;
    std::string text;
    std::size_t pattern = 0;
    // A non-zero `pattern` wins over `text`. The pattern is built anew on each call, so a test
    // should call this once and keep the result: the largest row makes 1048577 bytes.
    [[nodiscard]] std::string bytes() const { return pattern > 0 ? pattern_body(pattern) : text; }
};

void PrintTo(const BodyRow& row, std::ostream* out)
{
    *out << row.name;
}

const std::vector<BodyRow>& body_rows()
{
    static const std::vector<BodyRow> rows = {
        {"empty", ""},
        {"text", "name=value&other=1"},
        // One byte past the size from which libcurl would ask Expect: 100-continue.
        {"nul_1MiB", {}, (std::size_t{1} << 20) + 1},
    };
    return rows;
}

// The length is passed because the constructor from a plain literal would stop at the NUL and keep
// four bytes, "made". With it the body has seven: four letters, the NUL and "it". That shows a
// body being received by length and not as a C string.
const std::string answer_body("made\0it", 7);

Reply answer()
{
    // expect_answer() spells out this status, this header line and the body's length of 7, so a
    // change here needs the same change there.
    return Reply::status_with(201, answer_body).with_header("X-Answer", "1");
}

// The answer is taken as get() takes it: body, status, header lines, address.
void expect_answer(const Curl& client, const std::string& got, const std::string& url)
{
    EXPECT_EQ(got, answer_body);
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_EQ(client.errortext, "");
    EXPECT_EQ(client.httpstatus, 201);
    // The comparison covers the full list in order, so a missing, extra or reordered line fails.
    // answer() sets X-Answer alone; the length and the Connection line come from the server, which
    // closes after each answer unless its keep_alive option is set.
    EXPECT_EQ(client.responseheaders,
              (HeaderLines{{"X-Answer", "1"}, {"Content-Length", "7"}, {"Connection", "close"}}));
    EXPECT_EQ(client.lasturl, url);
}

using SendCase = std::tuple<MethodRow, BodyRow, bool, Scheme>; // bool: a type given

// The four tuple members vary independently: 6 methods, 3 bodies, typed or not, and 2 schemes make
// 72 cases. One more method row therefore adds 12.
class Send : public ::testing::TestWithParam<SendCase> {};

TEST_P(Send, GoesOutAsGiven)
{
    const auto& [method, body, typed, scheme] = GetParam();
    // An empty type is how a caller says that no type is given; no Content-Type is then expected,
    // even with a body.
    const std::string type = typed ? "application/x-test; charset=utf-8" : "";
    TestServer server;
    server.route("/target?q=1", answer());
    const std::string url = server.url(scheme, "/target?q=1");
    Curl client = client_for(scheme);
    // One copy serves both as the body sent and as the body expected. send() takes a string_view,
    // so the bytes have to live in a named string for as long as the call runs.
    const std::string bytes = body.bytes();
    const std::string got = send(client, method, url, bytes, type);
    expect_answer(client, got, url);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].target, "/target?q=1");
    // A missing body and an empty one are different expectations. POST with the empty row wants a
    // present body of zero bytes, while DELETE with the same row keeps std::nullopt. In that
    // DELETE case a given type is expected to vanish too, because `types` is filled just when
    // there is a body.
    const bool has_body = always_has_body(method) || !bytes.empty();
    Sent want{method.method, std::nullopt};
    if (has_body) {
        want.body = bytes;
        if (typed) {
            want.types = {type};
        }
    }
    expect_sent(requests[0], want, method.name);
}

std::string send_case_name(const ::testing::TestParamInfo<SendCase>& info)
{
    const auto& [method, body, typed, scheme] = info.param;
    // googletest wants unique names made of letters, digits and underscores, so the row names have
    // to keep to those characters. The first typed case starts with "POST_empty_typed_" and ends
    // with the scheme.
    return std::string(method.name) + "_" + body.name + (typed ? "_typed_" : "_untyped_") +
           ::testing::PrintToString(scheme);
}

INSTANTIATE_TEST_SUITE_P(Table, Send,
                         ::testing::Combine(::testing::ValuesIn(method_rows()), ::testing::ValuesIn(body_rows()),
                                            ::testing::Bool(), ::testing::Values(Scheme::http, Scheme::https)),
                         send_case_name);

// The caller's own Content-Type and Expect lines beside the `type` given.
struct LinesRow {
    const char* name;
    const char* method;
    std::string body;
    std::string type;
    HeaderLines lines; // added with header()
    // The braces in the rows fill this in the order method, body, Content-Type values, Expect
    // values. Those left off at the end stay empty, which means that no such line is expected.
    Sent want;
};

void PrintTo(const LinesRow& row, std::ostream* out)
{
    *out << row.name;
}

const std::vector<LinesRow>& lines_rows()
{
    // In `want`, {} as the body means none at all, while "" means an empty body that is still
    // framed: the DELETE rows use the first, the PATCH and PUT rows the second. Header names are
    // matched without regard to case, so "type_replaces_caller" expects one type to displace both
    // spellings, and "caller_framing" expects neither spelling of Content-Length to get through.
    static const std::vector<LinesRow> rows = {
        {"caller_type", "POST", "b", "", {{"Content-Type", "text/caller"}}, {"POST", "b", {"text/caller"}}},
        {"type_replaces_caller",
         "PUT",
         "b",
         "text/given",
         {{"X-Before", "1"}, {"Content-Type", "text/caller"}, {"content-type", "text/lower"}},
         {"PUT", "b", {"text/given"}}},
        {"caller_type_empty_body", "PATCH", "", "", {{"Content-Type", "text/caller"}}, {"PATCH", "", {"text/caller"}}},
        // No body, so no type of ours; the caller's line is the caller's.
        {"caller_type_no_body", "DELETE", "", "", {{"Content-Type", "text/caller"}}, {"DELETE", {}, {"text/caller"}}},
        {"type_without_body", "DELETE", "", "text/given", {}, {"DELETE", {}}},
        // The body's framing is the client's: a caller's length or coding
        // would let the body be read as another request.
        {"caller_framing",
         "POST",
         "framed",
         "",
         {{"Content-Length", ""}, {"Transfer-Encoding", "chunked"}, {"content-length", "99"}},
         {"POST", "framed"}},
        {"caller_framing_empty_body", "PUT", "", "", {{"Content-Length", "5"}}, {"PUT", ""}},
        // The server answers 100 Continue, so the body goes after it.
        {"caller_expect",
         "POST",
         "waited for",
         "text/given",
         {{"Expect", "100-continue"}},
         {"POST", "waited for", {"text/given"}, {"100-continue"}}},
    };
    return rows;
}

class CallerLines : public ::testing::TestWithParam<std::tuple<LinesRow, Scheme>> {};

TEST_P(CallerLines, BesideTheTypeGiven)
{
    const auto& [row, scheme] = GetParam();
    TestServer server;
    server.route("/", answer());
    const std::string url = server.url(scheme, "/");
    Curl client = client_for(scheme);
    // The lines have to be added before the request is made, in the row's order, since they apply
    // to requests that follow.
    for (const auto& [key, value] : row.lines) {
        client.header(key, value);
    }
    // The client is bound by reference and read inside expect_answer(), so the fields checked
    // there are those left by the request, whichever argument is evaluated first.
    expect_answer(client, client.request(row.method, url, row.body, row.type), url);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    expect_sent(requests[0], row.want, row.name);
}

INSTANTIATE_TEST_SUITE_P(Table, CallerLines, over_both_schemes(lines_rows()), RowAndSchemeName());

class Head : public ::testing::TestWithParam<Scheme> {};

TEST_P(Head, SendsHeadAndKeepsTheAnswersFieldsButNoBody)
{
    const Scheme scheme = GetParam();
    TestServer server;
    // HEAD reports the length a GET would have had: 17 for this text and 8 for "not here" below.
    // The test expects those numbers in the header lines while the returned body is empty, so a
    // client that waited for the promised bytes would fail here.
    server.route("/", Reply::ok("the body of a get").with_header("X-Head", "1"));
    server.route("/missing", Reply::status_with(404, "not here"));
    for (const bool via_request : {false, true}) {
        SCOPED_TRACE(via_request ? "request(\"HEAD\")" : "head()");
        // Both passes share one server. Without this the second pass would find four records, not
        // the two it asserts.
        server.clear_records();
        Curl client = client_for(scheme);
        const std::string url = server.url(scheme, "/");
        EXPECT_EQ(via_request ? client.request("HEAD", url) : client.head(url), "");
        EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
        EXPECT_EQ(client.httpstatus, 200);
        EXPECT_EQ(client.responseheaders,
                  (HeaderLines{{"X-Head", "1"}, {"Content-Length", "17"}, {"Connection", "close"}}));
        EXPECT_EQ(client.lasturl, url);

        // The same client is used again on purpose: the header lines must now be those of the 404
        // alone, with the X-Head line of the first answer gone. The 404 still gives CURLE_OK, as
        // an HTTP error status is not a transfer error.
        EXPECT_EQ(client.head(server.url(scheme, "/missing")), "");
        EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
        EXPECT_EQ(client.httpstatus, 404);
        EXPECT_EQ(client.responseheaders, (HeaderLines{{"Content-Length", "8"}, {"Connection", "close"}}));

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2U);
        for (const Request& request : requests) {
            expect_sent(request, {"HEAD", std::nullopt}, request.target);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothSchemes, Head, ::testing::Values(Scheme::http, Scheme::https),
                         ::testing::PrintToStringParamName());

// Methods, bodies and types that must never reach the wire.
struct RefusedRow {
    const char* name;
    std::string method;
    std::string body;
    std::string type;
    bool upload;      // through upload() of a readable file instead of request()
    // A fragment and not the full message, so the wording may change as long as it still names
    // what was refused.
    const char* says; // in errortext
};

void PrintTo(const RefusedRow& row, std::ostream* out)
{
    *out << row.name;
}

const std::vector<RefusedRow>& refused_rows()
{
    // CONNECT and TRACE are refused in any letter case, although methods are otherwise sent as
    // written, and the message names them in capitals. An upload counts as having a body, so GET
    // and HEAD fail there with the same "body" complaint as in request(). The rows with a NUL pass
    // an explicit length, 5 and 12; without it "GET\0X" would shrink to a valid "GET" and the row
    // would test nothing.
    static const std::vector<RefusedRow> rows = {
        {"empty_method", "", "", "", false, "empty"},
        {"CONNECT", "CONNECT", "", "", false, "CONNECT"},
        {"connect", "connect", "x", "", false, "CONNECT"},
        {"TRACE", "TRACE", "", "", false, "TRACE"},
        {"TrAcE", "TrAcE", "", "", false, "TRACE"},
        {"upload_TRACE", "TRACE", "", "", true, "TRACE"},
        {"space_in_method", "GE T", "", "", false, "method"},
        {"cr_in_method", "GET\r", "", "", false, "method"},
        {"crlf_header_in_method", "GET / HTTP/1.1\r\nX-Injected: 1\r\n", "", "", false, "method"},
        {"nul_in_method", std::string("GET\0X", 5), "", "", false, "method"},
        {"GET_with_body", "GET", "x", "", false, "body"},
        {"HEAD_with_body", "HEAD", "x", "", false, "body"},
        {"upload_GET", "GET", "", "", true, "body"},
        {"upload_HEAD", "HEAD", "", "", true, "body"},
        {"cr_in_type", "POST", "x", "text/plain\rX-Injected: 1", false, "type"},
        {"lf_in_type", "PUT", "x", "text/plain\nX-Injected: 1", false, "type"},
        {"nul_in_type", "PATCH", "x", std::string("text/plain\0x", 12), false, "type"},
        {"upload_crlf_in_type", "PUT", "", "a/b\r\nX-Injected: 1", true, "type"},
    };
    return rows;
}

class Refused : public ::testing::TestWithParam<std::tuple<RefusedRow, Scheme>> {};

TEST_P(Refused, BeforeAnyConnection)
{
    const auto& [row, scheme] = GetParam();
    TestServer server;
    server.route("/", Reply::ok("must not be reached"));
    const TempDir dir;
    const std::string file = dir.path() + "/body";
    // The file really exists, so an upload row cannot fail merely because there is nothing to
    // read. The unnamed stream is destroyed at the end of this statement, which flushes and closes
    // the file before upload() opens it.
    std::ofstream(file, std::ios::binary) << "file body";
    Curl client = client_for(scheme);
    const std::string url = server.url(scheme, "/");
    const std::string got = row.upload ? client.upload(url, file, row.method, row.type)
                                       : client.request(row.method, url, row.body, row.type);
    EXPECT_EQ(got, "");
    EXPECT_EQ(client.rescode, CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_NE(client.errortext.find(row.says), std::string::npos) << client.errortext;
    // The error code alone would not show when the refusal came. A zero status and an empty
    // address show that no answer was recorded, and the server's connection count below shows that
    // it was not even contacted.
    EXPECT_EQ(client.httpstatus, 0);
    EXPECT_EQ(client.lasturl, "");
    EXPECT_EQ(server.connections(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Table, Refused, over_both_schemes(refused_rows()), RowAndSchemeName());

// One redirect, and what the second hop sends: browsers' rules.
struct RedirectRow {
    const char* name;
    int status;
    const char* method;
    const char* next; // the method at the second hop
    // False for the HEAD rows as well, since they have no body at the first hop to keep.
    bool body_kept;
};

void PrintTo(const RedirectRow& row, std::ostream* out)
{
    *out << row.name;
}

const std::vector<RedirectRow>& redirect_rows()
{
    // Five statuses by four methods. 301 and 302 turn POST alone into GET; 303 turns everything
    // here but HEAD into GET; 307 and 308 change nothing. Whenever the method becomes GET the body
    // is dropped, so "303_PUT" ends as a bare GET, while "301_PUT" sends its body twice.
    static const std::vector<RedirectRow> rows = {
        {"301_POST", 301, "POST", "GET", false},  {"301_PUT", 301, "PUT", "PUT", true},
        {"301_HEAD", 301, "HEAD", "HEAD", false}, {"301_DELETE", 301, "DELETE", "DELETE", true},
        {"302_POST", 302, "POST", "GET", false},  {"302_PUT", 302, "PUT", "PUT", true},
        {"302_HEAD", 302, "HEAD", "HEAD", false}, {"302_DELETE", 302, "DELETE", "DELETE", true},
        {"303_POST", 303, "POST", "GET", false},  {"303_PUT", 303, "PUT", "GET", false},
        {"303_HEAD", 303, "HEAD", "HEAD", false}, {"303_DELETE", 303, "DELETE", "GET", false},
        {"307_POST", 307, "POST", "POST", true},  {"307_PUT", 307, "PUT", "PUT", true},
        {"307_HEAD", 307, "HEAD", "HEAD", false}, {"307_DELETE", 307, "DELETE", "DELETE", true},
        {"308_POST", 308, "POST", "POST", true},  {"308_PUT", 308, "PUT", "PUT", true},
        {"308_HEAD", 308, "HEAD", "HEAD", false}, {"308_DELETE", 308, "DELETE", "DELETE", true},
    };
    return rows;
}

// Shared by both redirect tests as the body sent and as the body expected at each hop that keeps
// it, so it must stay unchanged while they run.
const std::string payload = pattern_body(100000, 7);
const std::string payload_type = "application/x-payload";

class MethodAfterRedirect : public ::testing::TestWithParam<std::tuple<RedirectRow, Scheme>> {};

TEST_P(MethodAfterRedirect, FollowsBrowserRules)
{
    const auto& [row, scheme] = GetParam();
    TestServer server;
    server.route("/from", Reply::redirect("/to", "moved", row.status));
    server.route("/to", Reply::ok("arrived"));
    Curl client = client_for(scheme);
    client.followredirects(1);
    // HEAD needs its own call because the other branch passes the payload, and request() refuses a
    // HEAD that has a body.
    const bool head = std::string(row.method) == "HEAD";
    const std::string got = head ? client.head(server.url(scheme, "/from"))
                                 : client.request(row.method, server.url(scheme, "/from"), payload, payload_type);
    EXPECT_EQ(got, head ? "" : "arrived");
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_EQ(client.httpstatus, 200);
    EXPECT_EQ(client.lasturl, server.url(scheme, "/to"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    const Sent first = head ? Sent{"HEAD", std::nullopt} : Sent{row.method, payload, {payload_type}};
    expect_sent(requests[0], first, "first hop");
    EXPECT_EQ(requests[1].target, "/to");
    // The type goes the way of the body. For "307_POST" the second hop must repeat the payload and
    // its type; for "302_POST" it must be a GET with neither, as a Content-Type left over would
    // describe a body that is no longer there.
    const Sent second = row.body_kept ? Sent{row.next, payload, {payload_type}} : Sent{row.next, std::nullopt};
    expect_sent(requests[1], second, "second hop");
}

INSTANTIATE_TEST_SUITE_P(Table, MethodAfterRedirect, over_both_schemes(redirect_rows()), RowAndSchemeName());

// A 307 to another origin: the body and its type belong to the request and
// go along; the caller's header() lines stay with the first origin.
struct OriginRow {
    const char* name;
    bool other_port; // another server on 127.0.0.1, else localhost on the same port
    std::string type;
    HeaderLines lines;
    // The Content-Type values expected at the second origin. Empty means that none may arrive, as
    // when the type came from header() and not from the argument of post().
    std::vector<std::string> types_there;
};

void PrintTo(const OriginRow& row, std::ostream* out)
{
    *out << row.name;
}

const std::vector<OriginRow>& origin_rows()
{
    static const std::vector<OriginRow> rows = {
        {"localhost_typed", false, "text/given", {{"X-Caller", "secret"}}, {"text/given"}},
        {"other_port_typed", true, "text/given", {{"X-Caller", "secret"}}, {"text/given"}},
        // The caller's Content-Type is a header() line like any other.
        {"localhost_caller_type", false, "", {{"X-Caller", "secret"}, {"Content-Type", "text/caller"}}, {}},
    };
    return rows;
}

class CrossOrigin307 : public ::testing::TestWithParam<std::tuple<OriginRow, Scheme>> {};

TEST_P(CrossOrigin307, TakesTheBodyButNotTheCallersLines)
{
    const auto& [row, scheme] = GetParam();
    TestServer first;
    TestServer other;
    // Both servers run in every case, but `there` is the one that gets the second hop. In the
    // localhost rows it is the first server under another host name, which already makes it a
    // different origin although the port is the same.
    TestServer& there = row.other_port ? other : first;
    // Kept apart from the address because the Host line of the second hop is compared with it,
    // port included.
    const std::string authority = std::string(row.other_port ? "127.0.0.1:" : "localhost:") +
                                  std::to_string(scheme == Scheme::http ? there.http_port() : there.https_port());
    const std::string target = (scheme == Scheme::http ? "http://" : "https://") + authority + "/to";
    first.route("/from", Reply::redirect(target, "moved", 307));
    there.route("/to", Reply::ok("arrived"));
    Curl client = client_for(scheme);
    client.followredirects(1);
    for (const auto& [key, value] : row.lines) {
        client.header(key, value);
    }
    EXPECT_EQ(client.post(first.url(scheme, "/from"), payload, row.type), "arrived");
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_EQ(client.lasturl, target);

    std::vector<Request> requests = first.requests();
    // One server records both hops in order, but two servers hold one each. Appending the second
    // list gives the same layout either way: index 0 is the request to /from and index 1 the one
    // to /to. The assertion before the append makes sure that the first server did not get both.
    if (row.other_port) {
        ASSERT_EQ(requests.size(), 1U);
        const std::vector<Request> more = other.requests();
        requests.insert(requests.end(), more.begin(), more.end());
    }
    ASSERT_EQ(requests.size(), 2U);
    // This has to hold for the later check to mean anything: the line was really sent to the first
    // origin, so its absence at the second is the redirect's doing.
    EXPECT_EQ(requests[0].header_values("X-Caller"), std::vector<std::string>{"secret"});
    EXPECT_EQ(requests[1].target, "/to");
    EXPECT_EQ(requests[1].header_values("Host"), std::vector<std::string>{authority});
    EXPECT_TRUE(requests[1].header_values("X-Caller").empty()) << requests[1].raw;
    expect_sent(requests[1], {"POST", payload, row.types_there}, "at the other origin");
}

INSTANTIATE_TEST_SUITE_P(Table, CrossOrigin307, over_both_schemes(origin_rows()), RowAndSchemeName());

// What nghttpd logged of each request, in arrival order: its header fields
// and the bytes of its DATA frames. One request per connection, so the
// connection's log id says which is which.
struct H2Request {
    HeaderLines fields;
    std::size_t body_bytes = 0;
    // Returns each value found and not just the first, so that comparing with a one-element list
    // also catches a field sent twice. The match is exact, and HTTP/2 field names are lower-case,
    // so ask for "content-type".
    std::vector<std::string> values(const std::string& name) const
    {
        std::vector<std::string> found;
        for (const auto& [key, value] : fields) {
            if (key == name) {
                found.push_back(value);
            }
        }
        return found;
    }
};

std::vector<H2Request> h2_requests(const std::string& log)
{
    std::vector<H2Request> requests;
    std::map<std::string, std::size_t> by_connection;
    std::size_t from = 0;
    while (from < log.size()) {
        // Without a final newline find() gives npos, and std::min() caps it at the end of the log.
        // `from` then becomes one past the size and the loop ends after this last piece.
        const std::size_t end = std::min(log.find('\n', from), log.size());
        const std::string line = log.substr(from, end - from);
        from = end + 1;
        if (line.rfind("[id=", 0) != 0) {
            continue;
        }
        // The closing bracket is left out, so "[id=12] ..." gives the key "[id=12". It is used
        // just to tell connections apart, so it need not be a number.
        const std::string id = line.substr(0, line.find(']'));
        const std::size_t field = line.find("] recv (stream_id=");
        const std::size_t data = line.find("] recv DATA frame <length=");
        if (field != std::string::npos) {
            if (by_connection.count(id) == 0) {
                // The index is taken before the entry is added, so the first connection gets 0 and
                // the next 1. Entries thus follow the order in which connections first show a
                // field, which lets the test compare them with its rows by position.
                by_connection[id] = requests.size();
                requests.emplace_back();
            }
            // Skips the two characters of ") " to reach the name. From "recv (stream_id=13)
            // :method: PUT" the next lines take ":method" and "PUT".
            const std::size_t name = line.find(") ", field) + 2;
            // A pseudo-header's name starts with a colon, so look past it.
            const std::size_t colon = line.find(": ", name + 1);
            requests[by_connection[id]].fields.emplace_back(line.substr(name, colon - name), line.substr(colon + 2));
        } else if (data != std::string::npos && by_connection.count(id) != 0) {
            // 26 is the length of the marker searched for above, so the two have to change
            // together. std::stoul() reads the digits after it and stops at the first other
            // character. The lengths are summed because one body may take several frames: 1048577
            // bytes do not fit in one of HTTP/2's default maximum of 16384.
            requests[by_connection[id]].body_bytes += std::stoul(line.substr(data + 26));
        }
    }
    return requests;
}

// https may turn out to be HTTP/2, where libcurl frames a body differently:
// the same method, length and type go out, and every byte of the body.
TEST(MethodsOverHttp2, GoOutAsOverHttp1)
{
    const H2Server server;
    server.put("/x", "answer");
    const std::string url = server.url("/x");
    const std::string large = pattern_body((std::size_t{1} << 20) + 1);
    struct Row {
        const char* name;
        std::string method;
        std::string body;
        std::string type;
        bool has_body;
    };
    const std::vector<Row> rows = {
        {"POST_typed_large", "POST", large, "text/given", true},
        {"PUT_empty", "PUT", "", "", true},
        {"PATCH_text", "PATCH", "patched", "", true},
        {"DELETE_with_body", "DELETE", "gone", "text/given", true},
        {"propfind_no_body", "propfind", "", "text/given", false},
        {"HEAD", "HEAD", "", "", false},
    };
    for (const Row& row : rows) {
        // A new client for each row gives each request its own connection, which h2_requests()
        // depends on: two requests over one connection would be merged into one entry.
        Curl client = client_for(Scheme::https);
        const std::string got = client.request(row.method, url, row.body, row.type);
        EXPECT_EQ(got, row.method == "HEAD" ? "" : "answer") << row.name;
        EXPECT_EQ(client.rescode, CURLE_OK) << row.name << ": " << client.errortext;
        EXPECT_EQ(client.httpstatus, 200) << row.name;
    }
    const std::vector<H2Request> requests = h2_requests(server.log());
    ASSERT_EQ(requests.size(), rows.size()) << server.log();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const H2Request& got = requests[i];
        EXPECT_EQ(got.values(":method"), std::vector<std::string>{row.method}) << row.name;
        // An empty list means that the field must be absent. So "PUT_empty" has to send a length
        // of "0", while "propfind_no_body" may send neither a length nor the type it was given.
        EXPECT_EQ(got.values("content-length"),
                  row.has_body ? std::vector<std::string>{std::to_string(row.body.size())} : std::vector<std::string>{})
            << row.name;
        EXPECT_EQ(got.values("content-type"),
                  row.has_body && !row.type.empty() ? std::vector<std::string>{row.type} : std::vector<std::string>{})
            << row.name;
        EXPECT_TRUE(got.values("expect").empty()) << row.name;
        // The log gives frame lengths and not their contents, so this checks how many bytes
        // arrived, not which.
        EXPECT_EQ(got.body_bytes, row.body.size()) << row.name;
    }
}

// One kept handle for requests of every kind in turn, over one connection:
// each goes out as its own, with nothing of the one before.
class KeptHandle : public ::testing::TestWithParam<Scheme> {};

TEST_P(KeptHandle, EachRequestIsOnlyItsOwn)
{
    const Scheme scheme = GetParam();
    TestServer::Options options;
    // Both ends have to agree to keep the connection: this option on the server and
    // keepalive(true) on the client. With either missing, the check for a single connection at the
    // end would fail.
    options.keep_alive = true;
    TestServer server(options);
    server.route("/put", Reply::ok("put done"));
    server.route("/post", Reply::ok("post done"));
    server.route("/get", Reply::ok("got"));
    // An empty answer: a HEAD on a kept connection must not be followed by
    // body bytes the client does not read.
    server.route("/head", Reply::ok("").with_header("X-Head", "1"));
    server.route("/upload", Reply::ok("upload done"));
    server.route("/delete", Reply::ok("deleted"));
    const TempDir dir;
    const std::string file = dir.path() + "/upload";
    const std::string file_bytes = pattern_body(300000, 5);
    std::ofstream(file, std::ios::binary) << file_bytes;
    const std::string large = pattern_body(200000, 9);

    Curl client = client_for(scheme);
    client.keepalive(true);
    const auto url = [&](const char* path) { return server.url(scheme, path); };
    // Pairs what the call returned with what it should have returned and sent. The requests are
    // compared after the last step, by position in the server's record.
    struct Step {
        std::string got;
        const char* answer;
        Sent sent;
    };
    // Each call runs while its step is being built, so the order of these lines is the order on
    // the wire. Bodies, types and methods alternate so that a leftover would show: a typed PUT
    // before a GET, a HEAD before an upload, a typed upload before one with no type. The last
    // PATCH follows a HEAD and has an empty body, so it must be framed as a body again. It uses
    // the /put route, which answers whatever the method.
    std::vector<Step> steps;
    steps.push_back({client.put(url("/put"), "put body", "text/put"), "put done", {"PUT", "put body", {"text/put"}}});
    steps.push_back({client.get(url("/get")), "got", {"GET", std::nullopt}});
    steps.push_back({client.post(url("/post"), large), "post done", {"POST", large}});
    steps.push_back({client.head(url("/head")), "", {"HEAD", std::nullopt}});
    steps.push_back({client.upload(url("/upload"), file, "POST", "application/octet-stream"),
                     "upload done",
                     {"POST", file_bytes, {"application/octet-stream"}}});
    steps.push_back({client.get(url("/get")), "got", {"GET", std::nullopt}});
    steps.push_back({client.request("DELETE", url("/delete")), "deleted", {"DELETE", std::nullopt}});
    steps.push_back({client.upload(url("/upload"), file), "upload done", {"PUT", file_bytes}});
    steps.push_back({client.head(url("/head")), "", {"HEAD", std::nullopt}});
    steps.push_back({client.patch(url("/put"), ""), "put done", {"PATCH", ""}});
    steps.push_back({client.get(url("/get")), "got", {"GET", std::nullopt}});
    // This covers the last request alone, as each one overwrites the result; the earlier ones are
    // judged by their answers and by the server's record below.
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string what = "request " + std::to_string(i + 1) + " (" + steps[i].sent.method + ")";
        EXPECT_EQ(steps[i].got, steps[i].answer) << what;
        expect_sent(requests[i], steps[i].sent, what);
        EXPECT_EQ(requests[i].connection, requests[0].connection) << what << ": not on the kept connection";
    }
    // The comparison in the loop covers connections that carried a request; this count would also
    // reveal one that was opened and never used.
    EXPECT_EQ(server.connections(), 1U);
}

INSTANTIATE_TEST_SUITE_P(BothSchemes, KeptHandle, ::testing::Values(Scheme::http, Scheme::https),
                         ::testing::PrintToStringParamName());

} // namespace
} // namespace tarsek::testbed
