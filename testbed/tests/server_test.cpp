// The test server checked on the wire: with the curl program where HTTP and
// TLS must be right, with a bare socket where the exact bytes matter.
#include "curl_tool.hpp"
#include "helpers.hpp"
#include "raw_socket.hpp"
#include "server_process.hpp"
#include "table_rows.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace tarsek::testbed {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Exercises TestServer from the client's side, then the tarsek-test-server program built around
// it. Bare sockets compare replies byte for byte and provoke faults, while curl confirms that an
// independent client reads the same HTTP and TLS. Two tables feed parameterized cases: one pairs a
// reply with its exact bytes, the other with curl's exit code. Records and counters are shared by
// all connections of a server, so cases wait with await_requests before they read them. Servers
// held by unique_ptr are destroyed in mid-test, to show that stopping does not wait for stuck
// connections.
TEST(TestServer, RecordsEachRequestAsItArrivedEvenMalformed)
{
    TestServer server;
    server.route("/a", Reply::ok("A"));
    const std::string first = "GET /a HTTP/1.1\r\nHost: localhost\r\nX-Multi: one\r\nx-multi:  two \r\n\r\n";
    // A byte above ASCII in a name, a control byte in a value and a line without a colon: all
    // three are to be recorded, and the request is still answered.
    const std::string odd = "GET /a HTTP/1.1\r\nbad name\x80: v\x01\r\nno colon\r\n\r\n";
    const std::string garbage = "\x16\x03\x01 not http\r\n\r\n";
    EXPECT_EQ(exchange(server.http_port(), first), "HTTP/1.1 200 \r\nContent-Length: 1\r\nConnection: close\r\n\r\nA");
    EXPECT_NE(exchange(server.http_port(), odd).find("\r\n\r\nA"), std::string::npos);
    EXPECT_EQ(exchange(server.http_port(), garbage).rfind("HTTP/1.1 400 ", 0), 0U);
    // Connects and leaves without a byte, so it counts as a connection but makes no record.
    Socket says_nothing(server.http_port());
    says_nothing.close();
    {
        // The inner block ends this connection in the middle of the head.
        Socket leaves_early(server.http_port());
        leaves_early.send("GET /a HTTP/1.1\r\nHost:");
    }

    // Each connection's record is in before its answer; the one that left
    // early may trail the lines above. Connections are taken in order, so
    // once its record is in, every connection above has been counted.
    ASSERT_TRUE(server.await_requests(4, 10s));
    EXPECT_EQ(server.connections(), 5U) << "one connection sent nothing and left no record";
    const std::vector<Request> requests = server.requests();
    ASSERT_GE(requests.size(), 4U);
    EXPECT_EQ(requests[0].raw, first);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/a");
    EXPECT_EQ(requests[0].version, "HTTP/1.1");
    // Names keep their spelling and order, while blanks around a value are removed: ":  two "
    // gives "two".
    EXPECT_EQ(requests[0].headers, (HeaderLines{{"Host", "localhost"}, {"X-Multi", "one"}, {"x-multi", "two"}}));
    // Lookup ignores case and returns the values of every matching line in order.
    EXPECT_EQ(requests[0].header_values("X-MULTI"), (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(requests[0].tls);
    EXPECT_EQ(requests[1].raw, odd);
    // The line without a colon becomes a name with an empty value.
    EXPECT_EQ(requests[1].headers, (HeaderLines{{"bad name\x80", "v\x01"}, {"no colon", ""}}));
    EXPECT_EQ(requests[2].raw, garbage);
    EXPECT_EQ(requests[2].method, "");
    EXPECT_EQ(requests[3].raw, "GET /a HTTP/1.1\r\nHost:");
    // Ids must grow but need not be consecutive, since the silent connection lies between two of
    // these records.
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_GT(requests[i].connection, requests[i - 1].connection);
    }

    server.clear_records();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(server.connections(), 0U);
    exchange(server.http_port(), first);
    EXPECT_EQ(server.connections(), 1U);
    EXPECT_EQ(server.request_count(), 1U);
    // The vector was fetched before the clear, so it still holds the old ids to compare with.
    EXPECT_GT(server.requests().at(0).connection, requests.back().connection) << "ids stay unique across a clear";

    TestServer::Options unrecorded_options;
    unrecorded_options.record_requests = false;
    TestServer unrecorded(unrecorded_options);
    exchange(unrecorded.http_port(), first);
    // Turning records off drops the details but not the count.
    EXPECT_TRUE(unrecorded.requests().empty());
    EXPECT_EQ(unrecorded.request_count(), 1U);
}

// The reply factories' bytes, exactly.
struct WireCase {
    const char* name;
    Reply reply;
    // All bytes up to the end of the connection; empty where the server sends nothing.
    std::string wire;
};

// Rows print as their names in test output.
void PrintTo(const WireCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<WireCase>& wire_cases()
{
    // Built once, on first use. Three rows worth tracing: 16 bytes in chunks of 7 give 7, 7 and 2;
    // the truncated row announces 10 bytes and sends 4; the raw row passes its length, 9, because
    // the zero byte inside would otherwise end the string after "any".
    static const std::vector<WireCase> cases = {
        {"ok", Reply::ok("hi"), "HTTP/1.1 200 \r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"},
        {"repeated_headers_in_order",
         Reply::status_with(404, "").with_header("Set-Cookie", "a=1").with_header("Set-Cookie", "b=2"),
         "HTTP/1.1 404 \r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"redirect", Reply::redirect("/to", "x", 301),
         "HTTP/1.1 301 \r\nLocation: /to\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx"},
        {"chunked_with_trailers", Reply::chunked("hello", {"X-Sum: 5", "X-More: y"}),
         "HTTP/1.1 200 \r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "5\r\nhello\r\n0\r\nX-Sum: 5\r\nX-More: y\r\n\r\n"},
        {"chunked_in_pieces", Reply::chunked("0123456789abcdef").with_chunks_of(7),
         "HTTP/1.1 200 \r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "7\r\n0123456\r\n7\r\n789abcd\r\n2\r\nef\r\n0\r\n\r\n"},
        {"chunked_empty", Reply::chunked(""),
         "HTTP/1.1 200 \r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n"},
        {"close_delimited", Reply::close_delimited("to the end"),
         "HTTP/1.1 200 \r\nConnection: close\r\n\r\nto the end"},
        {"truncated", Reply::truncated("0123456789", 4),
         "HTTP/1.1 200 \r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123"},
        {"empty_reply", Reply::empty(), ""},
        {"raw", Reply::raw_bytes(std::string("any\0bytes", 9)), std::string("any\0bytes", 9)},
        {"stall_until_server_stops", Reply::stalled(), ""},
        {"trickled", Reply::ok("abc").with_trickle(1, 5ms),
         "HTTP/1.1 200 \r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"},
        {"trickled_chunks", Reply::chunked("abc").with_trickle(4, 5ms),
         "HTTP/1.1 200 \r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"numbered_first", Reply::numbered("n"), "HTTP/1.1 200 \r\nContent-Length: 2\r\nConnection: close\r\n\r\nn1"},
    };
    return cases;
}

// Each row gets its own server, so a numbered reply starts at 1 and a stalled one holds up nothing
// else.
class Wire : public ::testing::TestWithParam<WireCase> {};

TEST_P(Wire, IsExactlyWhatTheFactorySays)
{
    // On the heap so that the stall row can destroy it while the socket is still open.
    auto server = std::make_unique<TestServer>();
    server->route("/", GetParam().reply);
    Socket socket(server->http_port());
    ASSERT_TRUE(socket.send("GET / HTTP/1.1\r\n\r\n"));
    if (GetParam().reply.fault == Reply::Fault::stall) {
        // The end of the connection would count as readable too, so this shows that the server
        // neither sent nor closed.
        EXPECT_FALSE(socket.readable(200ms));
        const auto start = Clock::now();
        server.reset();
        EXPECT_LT(Clock::now() - start, 5s) << "stopping waited for the stalled connection";
    }
    // The stall row comes through here as well: with its server gone, the read ends at once with
    // nothing.
    EXPECT_EQ(socket.read_to_end(), GetParam().wire);
}

INSTANTIATE_TEST_SUITE_P(Factories, Wire, ::testing::ValuesIn(wire_cases()), RowName());

TEST(TestServer, EndlessFaultsStopAtTheirBoundOrWhenThePeerLeaves)
{
    TestServer server;
    server.route("/trailers", Reply::endless_trailers("body", 100000));
    server.route("/interim", Reply::endless_interim(100000));
    const std::string trailers = exchange(server.http_port(), "GET /trailers HTTP/1.1\r\n\r\n");
    const std::string start =
        "HTTP/1.1 200 \r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n4\r\nbody\r\n0\r\n";
    // The last chunk is followed by trailer lines but never by the blank line that would finish
    // the message.
    EXPECT_EQ(trailers.substr(0, start.size()), start);
    // At least the bound, since the total may run past it.
    EXPECT_GE(trailers.size(), 100000U);
    // One trailer line is 17 bytes with its line end, so 34 bytes hold exactly two.
    EXPECT_EQ(trailers.substr(start.size(), 34), "X-Trailer: more\r\nX-Trailer: more\r\n");

    const std::string interim = exchange(server.http_port(), "GET /interim HTTP/1.1\r\n\r\n");
    const std::string one = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
    EXPECT_GE(interim.size(), 100000U);
    // No remainder means that only whole interim answers were sent, and no final one after them.
    EXPECT_EQ(interim.size() % one.size(), 0U);
    EXPECT_EQ(interim.substr(0, 2 * one.size()), one + one);

    // A peer that leaves ends the stream long before the bound.
    server.route("/forever", Reply::endless_interim(std::size_t{1} << 40));
    {
        Socket leaves(server.http_port());
        leaves.send("GET /forever HTTP/1.1\r\n\r\n");
        // Waits until the stream has begun; leaving earlier would not test a departure in its
        // midst.
        EXPECT_TRUE(leaves.readable(10s));
    }
    // The server still answers, and with the same number of bytes as before.
    EXPECT_EQ(exchange(server.http_port(), "GET /interim HTTP/1.1\r\n\r\n").size(), interim.size());
}

TEST(TestServer, TrickleSpacesTheBodyAndStallAfterHoldsMidBodyBothEndingAtStop)
{
    auto server = std::make_unique<TestServer>();
    server->route("/trickle", Reply::ok("12345").with_trickle(1, 40ms));
    // At a byte a minute this body would take over 16 hours, so its connection is sure to be in a
    // wait when the server stops.
    server->route("/forever", Reply::ok(std::string(1000, 'x')).with_trickle(1, 60s));
    server->route("/stall", Reply::stall_after("0123456789", 4));
    const std::string head = "HTTP/1.1 200 \r\nContent-Length: 5\r\nConnection: close\r\n\r\n";

    // Timed from before the request goes out, which is surely before the
    // server starts its first interval: a reader slowed down by a busy
    // machine can only make the wait look longer, never shorter.
    Socket trickle(server->http_port());
    const auto start = Clock::now();
    trickle.send("GET /trickle HTTP/1.1\r\n\r\n");
    // A reader slower than an interval finds body bytes behind the head;
    // the head still comes first and whole.
    std::string got = trickle.read_until("\r\n\r\n");
    ASSERT_EQ(got.substr(0, head.size()), head);
    got += trickle.read_to_end();
    EXPECT_EQ(got.substr(head.size()), "12345");
    // Five bytes with 40 ms before each make at least 200 ms. There is no upper bound, since a
    // busy machine may take longer.
    EXPECT_GE(Clock::now() - start, 5 * 40ms) << "an interval before each byte";

    Socket forever(server->http_port());
    forever.send("GET /forever HTTP/1.1\r\n\r\n");
    EXPECT_NE(forever.read_until("\r\n\r\n").find("Content-Length: 1000"), std::string::npos);
    Socket stall(server->http_port());
    stall.send("GET /stall HTTP/1.1\r\n\r\n");
    // read_until may return more than its marker, so equality also shows that nothing came after
    // the fourth byte.
    EXPECT_EQ(stall.read_until("0123"), "HTTP/1.1 200 \r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123");
    EXPECT_FALSE(stall.readable(100ms)) << "neither more bytes nor the end before the server stops";
    const auto stop = Clock::now();
    // Stopping has to wake two kinds of waiting connection: one between trickled bytes and one
    // stalled for good.
    server.reset();
    EXPECT_LT(Clock::now() - stop, 5s);
    EXPECT_EQ(stall.read_to_end(), "");
    // Cut off early: fewer bytes than the body alone would have had.
    EXPECT_LT(forever.read_to_end().size(), 1000U);
}

TEST(TestServer, HandshakeFaultsTouchOnlyTheHttpsPort)
{
    TestServer server;
    server.route("/", Reply::ok("up"));
    server.set_handshake(TestServer::Handshake::answer_plain, "plain words");
    // The client does not speak TLS either; the server answers whatever bytes arrive with the
    // given text.
    EXPECT_EQ(exchange(server.https_port(), "not a ClientHello"), "plain words");
    // The plain port goes on serving its routes while the fault is set.
    EXPECT_NE(exchange(server.http_port(), "GET / HTTP/1.1\r\n\r\n").find("up"), std::string::npos);
    server.set_handshake(TestServer::Handshake::cut);
    EXPECT_EQ(exchange(server.https_port(), "not a ClientHello"), "");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U) << "a cut handshake records nothing";
    // The bytes sent in place of a handshake are kept as they came, and the record counts as TLS
    // because of the port.
    EXPECT_EQ(requests[0].raw, "not a ClientHello");
    EXPECT_TRUE(requests[0].tls);
    // Two on the HTTPS port and one on the plain port; the cut one is counted although it left no
    // record.
    EXPECT_EQ(server.connections(), 3U);
}

TEST(TestServer, HoldAnswersOnlyOnceAllAreInThenInTheChosenOrder)
{
    TestServer server;
    server.route("/", Reply::ok("held"));
    // The list names arrivals from 0 in the order of their answers: the third to arrive goes
    // first, then the first, then the second.
    server.hold(3, 10s, {2, 0, 1});
    std::vector<std::unique_ptr<Socket>> sockets;
    for (int i = 0; i < 3; ++i) {
        sockets.push_back(std::make_unique<Socket>(server.http_port()));
        ASSERT_TRUE(sockets.back()->send("GET / HTTP/1.1\r\n\r\n"));
        // Sent one by one, so the arrival order is the socket order.
        ASSERT_TRUE(server.await_requests(i + 1, 10s));
        if (i < 2) {
            EXPECT_FALSE(sockets[0]->readable(50ms)) << "answered before all three were in";
        }
    }
    EXPECT_TRUE(server.held_all());
    EXPECT_NE(sockets[2]->read_to_end().find("held"), std::string::npos);
    // The first answer is out, but this socket is last in the order and must stay silent until
    // socket 0 has had its turn.
    EXPECT_FALSE(sockets[1]->readable(50ms)) << "the third place came before the second";
    sockets[2]->close();
    EXPECT_NE(sockets[0]->read_to_end().find("held"), std::string::npos);
    sockets[0]->close();
    EXPECT_NE(sockets[1]->read_to_end().find("held"), std::string::npos);

    // Not all in time: the held ones close unanswered.
    server.hold(2, 100ms);
    EXPECT_EQ(exchange(server.http_port(), "GET / HTTP/1.1\r\n\r\n"), "");
    EXPECT_FALSE(server.held_all());
    // Position 0 appears twice and position 1 not at all, so the second request would have no
    // turn.
    EXPECT_THROW(server.hold(2, 1s, {0, 0}), std::invalid_argument);
}

TEST(TestServer, DelayHoldsTheAnswerBackAndStopIsStillPrompt)
{
    auto server = std::make_unique<TestServer>();
    server->route("/slow", Reply::ok("late").with_delay(300ms));
    server->route("/never", Reply::ok("never").with_delay(60s));
    const auto start = Clock::now();
    EXPECT_NE(exchange(server->http_port(), "GET /slow HTTP/1.1\r\n\r\n").find("late"), std::string::npos);
    // Timed from before the connection was opened, so the delay is a lower limit whatever the
    // machine's load.
    EXPECT_GE(Clock::now() - start, 300ms);

    Socket waiting(server->http_port());
    waiting.send("GET /never HTTP/1.1\r\n\r\n");
    server->hold(2, 60s);
    Socket held(server->http_port());
    held.send("GET /slow HTTP/1.1\r\n\r\n");
    // The slow, the never and the held request are all in, so stopping meets connections that are
    // really waiting.
    ASSERT_TRUE(server->await_requests(3, 10s));
    const auto stop = Clock::now();
    server.reset();
    // Both waits are set to 60 s, so finishing within 5 s shows that they were interrupted.
    EXPECT_LT(Clock::now() - stop, 5s);
    EXPECT_EQ(waiting.read_to_end(), "");
    EXPECT_EQ(held.read_to_end(), "");
}

TEST(TestServer, ClientVanishingMidBodyCannotRaiseSigpipe)
{
    // Default disposition, so a SIGPIPE from any server thread ends the test
    // binary; restored afterwards.
    struct sigaction dfl = {};
    // Keeps the earlier disposition, which is process-wide and matters to tests that run later in
    // this binary.
    struct sigaction old = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    TestServer server;
    // 32 MiB is more than socket buffers usually hold, so the server is still writing when the
    // client goes.
    server.route("/big", Reply::ok(pattern_body(32 << 20)));
    server.route("/small", Reply::ok("ok"));
    for (int i = 0; i < 3; ++i) {
        Socket socket(server.http_port());
        socket.send("GET /big HTTP/1.1\r\n\r\n");
        // The answer has started by now; the socket then closes at the end of each round with most
        // of it unread.
        EXPECT_TRUE(socket.readable(10s));
    }
    // The process is still alive and serves a new client.
    EXPECT_NE(exchange(server.http_port(), "GET /small HTTP/1.1\r\n\r\n").find("ok"), std::string::npos);
    TARSEK_REQUIRE_CURL_TOOL();
    // The same departure during a TLS answer: the limit of 100,000 bytes is far below the
    // 33,554,432 announced.
    const ChildResult over_tls = run_curl({"-o", "/dev/null", "--max-filesize", "100000", server.https_url("/big")});
    EXPECT_EQ(over_tls.exit_code, 63) << over_tls.err; // curl gave up mid-body
    EXPECT_EQ(run_curl({server.https_url("/small")}).out, "ok");
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(TestServer, RejectsUnusableOptions)
{
    TestServer::Options mismatched;
    mismatched.credentials = test_ca().issue({"localhost"});
    // Certificate and key are each valid but come from two separate issues, so they do not belong
    // together.
    mismatched.credentials.key_pem = test_ca().issue({"other"}).key_pem;
    EXPECT_THROW(TestServer{mismatched}, std::runtime_error);
    TestServer first;
    TestServer::Options taken;
    // The first server still listens on this port, so a second bind must fail.
    taken.https_port = first.https_port();
    EXPECT_THROW(TestServer{taken}, std::runtime_error);
    TestServer::Options no_plain;
    no_plain.plain_http = false;
    TestServer tls_only(no_plain);
    // Zero stands for "no plain listener".
    EXPECT_EQ(tls_only.http_port(), 0);
    EXPECT_EQ(tls_only.https_url("/x"), "https://127.0.0.1:" + std::to_string(tls_only.https_port()) + "/x");
    // A path given without its slash gets one.
    EXPECT_EQ(first.url(Scheme::http, "y"), "http://127.0.0.1:" + std::to_string(first.http_port()) + "/y");
}

// The curl program's exit code for each answer: an HTTP client the project
// did not write agrees with the server about HTTP and TLS.
struct CurlCase {
    const char* name;
    Reply (*reply)(); // made by the case: a row holds no large body, which every process would copy
    Scheme scheme;
    // Put before the output file and URL on curl's command line.
    std::vector<std::string> options;
    int exit_code; // curl's documented exit codes
};

// Rows print as their names in test output.
void PrintTo(const CurlCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<CurlCase>& curl_cases()
{
    // The lambdas capture nothing, which lets them convert to plain function pointers. The codes
    // other than 0 are 22 for an HTTP error under -f, 18 for a body that ended short, as with 4096
    // of 10000 bytes, 52 for no answer at all and 28 for a timeout.
    static const std::vector<CurlCase> cases = {
        {"body_https", [] { return Reply::ok(pattern_body(5 << 20)); }, Scheme::https, {}, 0},
        {"body_http", [] { return Reply::ok(pattern_body(5 << 20)); }, Scheme::http, {}, 0},
        {"chunked_https", [] { return Reply::chunked(pattern_body(100000), {"X-Sum: 1"}); }, Scheme::https, {}, 0},
        {"close_delimited_https", [] { return Reply::close_delimited(pattern_body(100000)); }, Scheme::https, {}, 0},
        {"missing_fails_with_f", [] { return Reply::status_with(404, "gone"); }, Scheme::https, {"-f"}, 22},
        {"cut_https", [] { return Reply::truncated(pattern_body(10000), 4096); }, Scheme::https, {}, 18},
        {"cut_http", [] { return Reply::truncated(pattern_body(10000), 4096); }, Scheme::http, {}, 18},
        {"empty_reply_https", [] { return Reply::empty(); }, Scheme::https, {}, 52},
        {"stall_times_out", [] { return Reply::stalled(); }, Scheme::https, {"--max-time", "1"}, 28},
        // curl takes trailer lines up to the bound, then finds the body cut.
        {"endless_trailers", [] { return Reply::endless_trailers("x", std::size_t{1} << 20); }, Scheme::http, {}, 18},
    };
    return cases;
}

class CurlProgram : public ::testing::TestWithParam<CurlCase> {};

TEST_P(CurlProgram, Agrees)
{
    TARSEK_REQUIRE_CURL_TOOL();
    const CurlCase& c = GetParam();
    TestServer server;
    // Kept in a local so that the body curl saved can be compared with the one served.
    const Reply reply = c.reply();
    server.route("/", reply);
    const TempDir dir;
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-o", dir.path() + "/body", server.url(c.scheme, "/")});
    const ChildResult run = run_curl(args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    // On other codes the saved file may be partial or absent, so only the exit code counts.
    if (c.exit_code == 0) {
        EXPECT_TRUE(read_file(dir.path() + "/body") == reply.body);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CurlProgram, ::testing::ValuesIn(curl_cases()), RowName());

TEST(TestServer, CurlProgramSeesTheCertificateAndHandshake)
{
    TARSEK_REQUIRE_CURL_TOOL();
    TestServer server;
    server.route("/", Reply::ok("fine"));
    const std::string port = std::to_string(server.https_port());
    EXPECT_EQ(run_curl({"--resolve", "localhost:" + port + ":127.0.0.1", "https://localhost:" + port + "/"}).out,
              "fine");
    // Same address and certificate as above; only the name asked for differs, so the failure comes
    // from the name check.
    EXPECT_EQ(
        run_curl({"--resolve", "wrong.test:" + port + ":127.0.0.1", "https://wrong.test:" + port + "/"}).exit_code,
        60); // bad peer certificate
    server.set_handshake(TestServer::Handshake::cut);
    // The connection ends before TLS is set up, which curl reports as a failed TLS connect.
    EXPECT_EQ(run_curl({server.https_url("/")}).exit_code, 35);
}

// tarsek-test-server: its flags, its ready line, its count at the end.
TEST(TestServerProgram, ServesItsRoutesWithTheGivenCaAndCountsRequests)
{
    TARSEK_REQUIRE_CURL_TOOL();
    const TempDir dir;
    // A CA made for this test alone, so curl has to be told to trust it with --cacert.
    const TestCa ca("program test CA");
    const std::string ca_file = dir.path() + "/ca.pem";
    write_file(ca_file, ca.pem());
    ServerProcess server(TARSEK_TEST_SERVER_PATH,
                         {"--name", "program.test", "--body-size", "3K", "--delay-ms", "200", "--route", "/small=10",
                          "--ca-file", ca_file, "--ca-out", dir.path() + "/out.pem"});
    // The program writes out the certificate of the CA it was given, not of one it made itself.
    EXPECT_EQ(read_file(dir.path() + "/out.pem"), ca.cert_pem());

    const std::string port = std::to_string(server.https_port());
    const std::string root = "https://program.test:" + port + "/";
    // Shared by both HTTPS runs; --resolve maps the certificate's name to this machine without a
    // DNS query.
    const std::vector<std::string> trust = {"--cacert", dir.path() + "/out.pem", "--resolve",
                                            "program.test:" + port + ":127.0.0.1"};
    std::vector<std::string> args = trust;
    args.insert(args.end(), {"-w", "%{time_total}", "-o", dir.path() + "/root", root});
    const ChildResult slow = run_curl(args);
    EXPECT_EQ(slow.exit_code, 0) << slow.err;
    // time_total is in seconds, so the 200 ms delay shows as at least 0.2.
    EXPECT_GE(std::stod(slow.out), 0.2);
    // "3K" means 3 times 1024, so 3072 bytes.
    EXPECT_TRUE(read_file(dir.path() + "/root") == pattern_body(3 << 10));
    args = trust;
    args.push_back(root + "small");
    EXPECT_TRUE(run_curl(args).out == pattern_body(10));
    // An unknown path gets the body "not found" and a newline, behind which curl writes the
    // status.
    EXPECT_EQ(
        run_curl({"http://127.0.0.1:" + std::to_string(server.http_port()) + "/nothing", "-w", "%{http_code}"}).out,
        "not found\n404");

    const ChildResult end = server.stop();
    EXPECT_EQ(end.exit_code, 0) << end.err;
    // The root, /small and the unknown path: a 404 counts as a request too.
    EXPECT_EQ(end.out, "requests 3\n");
}

TEST(TestServerProgram, RefusesBadFlagsWithTheUsage)
{
    // In turn: an unknown unit, a route without its slash, a port above 65535, an unknown flag, a
    // count that is no number, a redirect from a path without its slash, an encoding without a
    // size, and an unknown encoding.
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"--body-size", "12Q"},
                                               {"--route", "small=1"},
                                               {"--https-port", "70000"},
                                               {"--what"},
                                               {"--route-lines", "/x=many"},
                                               {"--route-redirect", "x=/y"},
                                               {"--route-encoded", "/z=gzip"},
                                               {"--route-encoded", "/z=lzma:10"}}) {
        std::vector<std::string> argv = {TARSEK_TEST_SERVER_PATH};
        argv.insert(argv.end(), bad.begin(), bad.end());
        // This returns because the program exits on a bad flag instead of starting to serve.
        const ChildResult run = run_child(argv);
        EXPECT_EQ(run.exit_code, 2) << bad[0];
        EXPECT_NE(run.err.find("usage: tarsek-test-server"), std::string::npos) << run.err;
    }
}

// The program's later routes: redirects, many header lines, a JSON-like
// body plain and gzip-encoded, every third request answered 503, request
// bodies read and counted, and --keep-alive keeping the connection from one
// request to the next.
TEST(TestServerProgram, ServesRedirectsLinesAndEncodedBodiesOnKeptConnections)
{
    TARSEK_REQUIRE_CURL_TOOL();
    const TempDir dir;
    Child server({TARSEK_TEST_SERVER_PATH, "--keep-alive", "--route", "/small=10", "--route-redirect", "/hop=/small",
                  "--route-lines", "/lines=3", "--route-json", "/json=2000", "--route-encoded", "/json.gz=gzip:2000",
                  "--route-busy", "/busy=5"});
    const std::optional<std::string> ready = server.read_line(30s);
    unsigned https = 0;
    unsigned http = 0;
    // Both ports must be read for sscanf to return 2, and a missing line is ruled out before it is
    // dereferenced.
    ASSERT_TRUE(ready && std::sscanf(ready->c_str(), "ready https=%u http=%u", &https, &http) == 2)
        << ready.value_or("no line");
    const std::string root = "http://127.0.0.1:" + std::to_string(http);

    // Followed on the connection of the first request.
    const ChildResult chain =
        run_curl({"-L", "-o", dir.path() + "/chain", "-w", "%{num_connects} %{num_redirects}", root + "/hop"});
    EXPECT_EQ(chain.exit_code, 0) << chain.err;
    // One connection opened and one redirect followed, so the second request reused the first
    // one's connection.
    EXPECT_EQ(chain.out, "1 1");
    EXPECT_TRUE(read_file(dir.path() + "/chain") == pattern_body(10));

    // The head goes to standard output and the body is thrown away, so out holds the header lines
    // alone.
    const ChildResult lines = run_curl({"-D", "-", "-o", "/dev/null", root + "/lines"});
    EXPECT_EQ(lines.out, "HTTP/1.1 200 \r\na: \r\na: \r\na: \r\nContent-Length: 1024\r\n\r\n");

    const ChildResult json = run_curl({root + "/json"});
    ASSERT_EQ(json.out.size(), 2000U);
    EXPECT_EQ(json.out.substr(0, 2), "[\n");
    EXPECT_EQ(json.out.substr(json.out.size() - 2), "\n]");
    // Without --compressed curl leaves the body encoded, and the header shows what was sent.
    const ChildResult encoded = run_curl({"-D", "-", "-o", "/dev/null", root + "/json.gz"});
    EXPECT_NE(encoded.out.find("Content-Encoding: gzip\r\n"), std::string::npos) << encoded.out;
    // Decoded by curl, the body equals the plain route's, so the 2000 in the flag is the size
    // before compression.
    EXPECT_EQ(run_curl({"--compressed", root + "/json.gz"}).out, json.out);

    std::string statuses;
    for (int i = 0; i < 6; ++i) {
        // Each round is a new curl process and so a new connection, yet every third answer is 503:
        // the route keeps the count.
        statuses += run_curl({"-o", "/dev/null", "-w", "%{http_code} ", root + "/busy"}).out;
    }
    EXPECT_EQ(statuses, "200 200 503 200 200 503 ");

    const std::string upload = dir.path() + "/upload";
    write_file(upload, pattern_body(100000));
    // The server has to read the 100,000 bytes sent; the answer is the route's usual 10.
    EXPECT_TRUE(run_curl({"--data-binary", "@" + upload, root + "/small"}).out == pattern_body(10));

    // The end of its standard input is what tells the program to stop and print its count.
    server.close_stdin();
    const ChildResult end = server.wait();
    EXPECT_EQ(end.exit_code, 0) << end.err;
    // Two for the followed redirect, one for the lines, one for the plain JSON, two for the
    // encoded one, six for the busy route and one for the upload make 13.
    EXPECT_EQ(end.out, "requests 13\n");
}

} // namespace
} // namespace tarsek::testbed
