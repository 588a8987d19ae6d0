// Request bodies at the test server: framing, recording, and the paced
// reads upload tests lean on (a gate, a stop, a slow reader), checked with
// a bare socket that must be seen to block and with the curl program over
// TLS.
#include "curl_tool.hpp"
#include "helpers.hpp"
#include "raw_socket.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarsek::testbed {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// One request's bytes and the server's exact answer (default options: one
// request per connection).
struct BodyCase {
    const char* name;
    std::string request;
    std::string answer;
    std::string body; // as recorded
};

// Rows print as their names in test output.
void PrintTo(const BodyCase& c, std::ostream* out)
{
    *out << c.name;
}

constexpr std::string_view kOk = "HTTP/1.1 200 \r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

const std::vector<BodyCase>& body_cases()
{
    static const std::vector<BodyCase> cases = {
        {"content_length", "POST /up HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", std::string(kOk), "hello"},
        {"binary_with_repeated_equal_lengths",
         "PUT /up HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\n\0\r\n"s, std::string(kOk), "\0\r\n"s},
        {"no_body", "GET /up HTTP/1.1\r\n\r\n", std::string(kOk), ""},
        {"expect_continue", "POST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
         "HTTP/1.1 100 Continue\r\n\r\n" + std::string(kOk), "hi"},
        {"chunked_is_refused", "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.1 411 \r\nContent-Length: 16\r\nConnection: close\r\n\r\nlength required\n", ""},
        {"bad_length", "POST /up HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello",
         "HTTP/1.1 400 \r\nContent-Length: 12\r\nConnection: close\r\n\r\nbad request\n", ""},
        {"conflicting_lengths", "POST /up HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
         "HTTP/1.1 400 \r\nContent-Length: 12\r\nConnection: close\r\n\r\nbad request\n", ""},
    };
    return cases;
}

class Body : public ::testing::TestWithParam<BodyCase> {};

TEST_P(Body, IsReadByItsLengthAndRecorded)
{
    TestServer server;
    server.route("/up", Reply::ok("ok"));
    const BodyCase& c = GetParam();
    EXPECT_EQ(exchange(server.http_port(), c.request), c.answer);
    const std::vector<Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].raw, c.request.substr(0, c.request.find("\r\n\r\n") + 4));
    EXPECT_EQ(requests[0].body, c.body);
    EXPECT_EQ(requests[0].body_size, c.body.size());
}

INSTANTIATE_TEST_SUITE_P(Framing, Body, ::testing::ValuesIn(body_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// curl sends Expect: 100-continue on a large POST; told to wait a minute
// for the 100, it fails at --max-time unless the server sends one.
struct LargeCase {
    const char* name;
    Scheme scheme;
    bool record_bodies;
};

void PrintTo(const LargeCase& c, std::ostream* out)
{
    *out << c.name;
}

class LargeBody : public ::testing::TestWithParam<LargeCase> {};

TEST_P(LargeBody, ArrivesWholeRecordedOrOnlyCounted)
{
    TARSEK_REQUIRE_CURL_TOOL();
    TestServer::Options options;
    options.record_bodies = GetParam().record_bodies;
    TestServer server(options);
    server.route("/up", Reply::ok("ok"));
    const TempDir dir;
    const std::string body = pattern_body(std::size_t{64} << 20);
    std::ofstream(dir.path() + "/body", std::ios::binary) << body;
    const ChildResult run = run_curl({"--expect100-timeout", "60", "--data-binary", "@" + dir.path() + "/body",
                                      server.url(GetParam().scheme, "/up")});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "ok");
    const std::vector<Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].header_values("Expect"), std::vector<std::string>{"100-continue"});
    EXPECT_EQ(requests[0].body_size, body.size());
    if (GetParam().record_bodies) {
        EXPECT_TRUE(requests[0].body == body);
    } else {
        EXPECT_TRUE(requests[0].body.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Uploads, LargeBody,
                         ::testing::Values(LargeCase{"recorded_https", Scheme::https, true},
                                           LargeCase{"counted_http", Scheme::http, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that reads little and a client socket whose sends must back up.
struct Paced {
    static constexpr std::size_t kPause = 100000;
    explicit Paced(Reply reply)
    {
        TestServer::Options options;
        options.receive_buffer = 4096;
        server = std::make_unique<TestServer>(options);
        server->route("/up", std::move(reply));
        body = pattern_body(kPause + server->in_flight_bound() + (std::size_t{1} << 20));
        head = "POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    }
    std::unique_ptr<TestServer> server;
    std::string body;
    std::string head;
};

// Feeds `data` to the server for as long as it reads. Returns the bytes sent
// once `paused()` holds and no room has opened for 100 ms, the sender
// blocked; or all of them, when the server read everything (or 10 s passed).
template <class Paused>
std::size_t push_until_blocked(Socket& socket, std::string_view data, Paused paused)
{
    std::size_t sent = 0;
    const auto deadline = Clock::now() + 10s;
    while (sent < data.size() && Clock::now() < deadline) {
        sent += socket.send_until_blocked(data.substr(sent));
        if (!socket.writable(100ms) && paused()) {
            break;
        }
    }
    return sent;
}

TEST(UploadPacing, GateHoldsTheSenderBackUntilOpened)
{
    auto gate = std::make_shared<Gate>();
    Paced paced(Reply::ok("ok").with_body_gate(Paced::kPause, gate));
    Socket socket(paced.server->http_port());
    ASSERT_TRUE(socket.send(paced.head));
    const std::size_t sent = push_until_blocked(socket, paced.body, [&] { return gate->await_reached(0ms); });
    EXPECT_LT(sent, paced.body.size()) << "the server went on reading at a closed gate";
    EXPECT_TRUE(gate->await_reached(0ms));
    EXPECT_EQ(paced.server->request_count(), 0U);

    gate->open();
    ASSERT_TRUE(socket.send(std::string_view(paced.body).substr(sent)));
    EXPECT_EQ(socket.read_to_end(), kOk);
    const std::vector<Request> requests = paced.server->requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_TRUE(requests[0].body == paced.body);
}

TEST(UploadPacing, StopReadsNoMoreAndHoldsUntilTheServerStops)
{
    Paced paced(Reply::ok("never").with_body_stop(Paced::kPause));
    Socket socket(paced.server->http_port());
    ASSERT_TRUE(socket.send(paced.head));
    const std::size_t sent =
        push_until_blocked(socket, paced.body, [&] { return paced.server->await_requests(1, 0ms); });
    EXPECT_LT(sent, paced.body.size()) << "the server went on reading after its stop";
    EXPECT_FALSE(socket.readable(100ms)) << "no answer and no close";
    const std::vector<Request> requests = paced.server->requests();
    ASSERT_EQ(requests.size(), 1U) << "recorded where it stopped";
    EXPECT_EQ(requests[0].body_size, Paced::kPause);
    EXPECT_TRUE(requests[0].body == paced.body.substr(0, Paced::kPause));

    const auto stop = Clock::now();
    paced.server.reset();
    EXPECT_LT(Clock::now() - stop, 5s);
}

TEST(UploadPacing, SlowReaderTakesItsStepsButTakesItAll)
{
    TestServer server;
    server.route("/up", Reply::ok("ok").with_slow_body(1000, 20ms));
    const std::string body = pattern_body(10000);
    const auto start = Clock::now();
    EXPECT_EQ(exchange(server.http_port(), "POST /up HTTP/1.1\r\nContent-Length: 10000\r\n\r\n" + body), kOk);
    EXPECT_GE(Clock::now() - start, 9 * 20ms) << "a pause after each step but the last";
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_TRUE(server.requests()[0].body == body);
}

// Over TLS, with a client the project did not write: a gate holds the
// upload until opened, then lets it finish; a stop takes its bytes and no
// more, with no answer, until the client is gone.
TEST(UploadPacing, CurlProgramOverTlsSeesTheGateAndTheStop)
{
    TARSEK_REQUIRE_CURL_TOOL();
    auto gate = std::make_shared<Gate>();
    TestServer server;
    server.route("/gate", Reply::ok("through").with_body_gate(Paced::kPause, gate));
    server.route("/stop", Reply::ok("never").with_body_stop(Paced::kPause));
    const TempDir dir;
    const std::string body = pattern_body(std::size_t{4} << 20);
    std::ofstream(dir.path() + "/body", std::ios::binary) << body;
    const std::string upload = "@" + dir.path() + "/body";

    Child through(curl_argv({"--data-binary", upload, server.https_url("/gate")}));
    ASSERT_TRUE(gate->await_reached(10s));
    EXPECT_EQ(server.request_count(), 0U);
    gate->open();
    const ChildResult done = through.wait();
    EXPECT_EQ(done.out, "through") << done.err;
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_TRUE(server.requests()[0].body == body);

    const Child stopped(curl_argv({"--data-binary", upload, server.https_url("/stop")}));
    ASSERT_TRUE(server.await_requests(2, 10s));
    const Request at_stop = server.requests().at(1);
    EXPECT_EQ(at_stop.body_size, Paced::kPause);
    EXPECT_TRUE(at_stop.body == body.substr(0, Paced::kPause));
}

} // namespace
} // namespace tarsek::testbed
